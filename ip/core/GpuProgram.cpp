// Program builds and the program cache of a context.
#include "ip/core/GpuProgram.h"

#include <cstring>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "host/NumberText.h"
#include "ip/core/Filter.h"

namespace VQ::IP {

namespace {

// Turns program descriptors into driver programs and caches them in the context.
// FilterBase::BuildProgram gets the node's descriptor and hands it to BuildGpuProgram, which may
// first build a whole program and then take one kernel from it through two calls to itself. Each
// plain build forms a key, looks it up and, when absent, goes on to BuildProgramFromSource, which
// adds the pixel conversion settings and calls the driver. The bool results tell whether the cache
// answered, not whether a build succeeded; for that, look at the program's handle.
bool StartsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

void Append(std::string& text, const std::string& word)
{
    if (!text.empty())
        text += ' ';
    text += word;
}

} // namespace

std::string PixelDefines(const GPGPUContext& context)
{
    const PixelFormat& f = context.format;
    const uint8_t o = f.order;
    static const char kXyzw[] = "xyzw";
    std::string out;
    if (o != PixelFormat::kOrderRGBA) {
        // The order byte holds four 2-bit channel positions, highest bits first. 0x87 is 10 00 01
        // 11, so pos is 2, 0, 1, 3 and the swizzle reads "zxyw".
        const int pos[4] = {(o >> 6) & 3, (o >> 4) & 3, (o >> 2) & 3, o & 3};
        std::string a = "-D PIXEL_SWIZZLE=";
        for (int p : pos)
            a += kXyzw[p];
        // The inverse undoes the first swizzle: for pos 2, 0, 1, 3 it is 1, 2, 0, 3, or "yzxw".
        // The two differ for such rotations, so both are passed.
        int inv[4] = {0, 1, 2, 3};
        for (int i = 0; i < 4; ++i)
            inv[pos[i]] = i;
        std::string b = "-D PIXEL_SWIZZLE1=";
        for (int i : inv)
            b += kXyzw[i];
        Append(out, a);
        Append(out, b);
    }
    const float scale = PixelFormat::WhiteScale(f);
    if (scale != 1.0f) {
        Append(out, "-D PIXEL_SCALE=" + FormatFixed(scale) + "f");
        // A 16-bit value reaches 65535 while white is 32768 here, so stored values can exceed
        // white.
        if (f.type == PixelFormat::kU16 && f.white == 0x8000)
            out += " -D PIXEL_CLAMP";
    }
    return out;
}

bool BuildProgramFromSource(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& program, const std::string& key,
                            const std::string& source, const std::string& secondText, const char* options,
                            LaunchRoutine callback, bool convert, bool throwOnFailure)
{
    // True means the key was known, which includes a remembered failure that leaves program null.
    if (context->FindProgram(program, key, throwOnFailure))
        return true;
    if (!program)
        program = GPGPUProgram::MakeShared();
    // Recorded before the build: a build that throws stays remembered as
    // failed until the context is reset.
    context->programs[context->keyPrefix + key] = nullptr;

    std::string optionText;
    // Passed on untouched unless defines are added; for a "BUILT " source it is a program handle
    // and must not be read as text, hence the StartsWith test below.
    const char* driverOptions = options;
    std::vector<KernelParam> params;
    if ((context->swizzle || context->scaleValues) && convert) {
        const PixelFormat& f = context->format;
        const float scale = PixelFormat::WhiteScale(f);
        if (context->Info(VQ::GPGPU::kInfoBuildConstants) <= 0) {
            if (context->Info(VQ::GPGPU::kInfoDefinesInOptions) > 0 && !StartsWith(source, "BUILT ")) {
                const std::string defines = PixelDefines(*context);
                if (!defines.empty()) {
                    optionText = options ? options : "";
                    if (!optionText.empty())
                        optionText += ' ';
                    // PIXEL_CLAMP brings its own blank.
                    optionText += defines;
                    // Points into optionText, which is declared outside these blocks so that it
                    // lives until the driver call.
                    driverOptions = optionText.c_str();
                }
            }
        } else {
            // The order is sent along whenever a scale is, even for plain RGBA. A 16-bit RGBA
            // format with white 0x8000 and a scale other than 1 gives pixel_order, pixel_scale,
            // pixel_clamp and the end entry.
            if (f.order != PixelFormat::kOrderRGBA || scale != 1.0f)
                params.push_back(KernelParam::Ints("pixel_order", f.order));
            if (scale != 1.0f) {
                params.push_back(KernelParam::Floats("pixel_scale", scale));
                if (f.type == PixelFormat::kU16 && f.white == 0x8000) {
                    KernelParam c;
                    c.name = "pixel_clamp";
                    c.kind = KernelParam::kFlag;
                    c.value[0].i = 1;
                    params.push_back(c);
                }
            }
            if (!params.empty())
                params.push_back(KernelParam{});
        }
    }
    // The program's destructor frees the handle through this context, so it has to be set along
    // with the handle.
    program->context = context;
    const KernelParam* constants = params.empty() ? nullptr : params.data();
    const VQ::GPGPU::DriverOps& ops = *context->ops;
    void* handle;
    if (!secondText.empty())
        handle = ops.BuildProgramText(context->host, context->device, source.c_str(), secondText.c_str(), driverOptions,
                                      constants);
    else
        handle = ops.BuildProgram(context->host, context->device, source.c_str(), source.size(), driverOptions,
                                  constants);
    program->handle = handle;
    if (callback && handle && ops.SetProgramInfo)
        ops.SetProgramInfo(context->host, context->device, handle, VQ::GPGPU::kProgramLaunchCallback, 0,
                           reinterpret_cast<void*>(callback));
    // Replaces the null record made above; a build that throws does not get here.
    context->programs[context->keyPrefix + key] = program;
    return false;
}

bool BuildGpuProgram(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& program, ProgramSource descriptor,
                     const char* options, bool convert, bool throwOnFailure, bool selectKernel)
{
    if (selectKernel && !descriptor.kernelName.empty()) {
        std::string k = descriptor.kernelName;
        std::string rest = options ? options : "";
        // For kernelName "run" and options "KERNEL=blur -D N=4", k becomes "runblur" and rest " -D
        // N=4", with its leading blank. The kernel's name part then ends in "_runblur: -D N=4".
        if (options && std::strncmp(options, "KERNEL=", 7) == 0) {
            const std::string text = options + 7;
            const size_t blank = text.find(' ');
            k += text.substr(0, blank);
            rest = blank == std::string::npos ? std::string() : text.substr(blank);
        }
        // This kernel needs no extraction; passing selectKernel as false ends the recursion.
        if (k == "kmain")
            return BuildGpuProgram(context, program, std::move(descriptor), options, convert, throwOnFailure, false);
        const std::string whole = "BUILD " + rest;
        std::shared_ptr<GPGPUProgram> local;
        // The descriptor is copied, not moved, because its name and launch callback are still
        // needed below.
        const bool c = BuildGpuProgram(context, local, descriptor, whole.c_str(), convert, throwOnFailure, false);
        if (!local || !local->handle)
            return c;
        // The kernel's key names the options of the program it comes from:
        // the same kernel of two option sets is two programs.
        std::string name = descriptor.name + "_" + k;
        if (!rest.empty())
            name += ":" + rest;
        ProgramSource one(name, "BUILT KERNEL=" + k + " ");
        one.launchCallback = descriptor.launchCallback;
        // The whole program's handle travels in the options parameter. The context's cache also
        // holds that program, so the handle stays valid after local is gone.
        const bool d = BuildGpuProgram(context, program, std::move(one), static_cast<const char*>(local->handle),
                                       convert, throwOnFailure, false);
        return c && d;
    }
    descriptor.PrepareDefines(context);
    // A "BUILT " source passes a program handle where options stand: no
    // option text belongs in its key.
    std::string key = descriptor.name;
    if (options && !StartsWith(descriptor.source, "BUILT "))
        key += std::string(":") + options;
    // Looked up before Text, so a cached program costs no assembling of source.
    if (context->FindProgram(program, key, throwOnFailure))
        return true;
    const std::string& source = descriptor.Text();
    return BuildProgramFromSource(context, program, key, source, descriptor.secondText, options,
                                  descriptor.launchCallback, convert, throwOnFailure);
}

void FilterBase::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    VQ::IP::ProgramSource d = ProgramSource(&host, context, f);
    if (d.IsEmpty())
        return;
    // Pointwise nodes get the conversion settings in each case; others need a nonzero input access
    // and scaled values, so swizzling alone does not bring them in.
    const bool convert = IsPointwise() || ((InputAccess(-1) != 0 || InputAccess(0) != 0) && context->scaleValues);
    // With throwOnFailure false, a remembered failure leaves the node's program null instead of
    // throwing.
    BuildGpuProgram(context, program, std::move(d), nullptr, convert, false, true);
}

} // namespace VQ::IP
