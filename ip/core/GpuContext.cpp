// The compute context's own services (reset, formats, identifier mapping, the
// program cache look-up) and the life of programs, device layers and program
// descriptors.
#include "ip/core/GpuContext.h"

#include <cstring>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "host/Exception.h"
#include "host/NumberText.h"
#include "ip/core/Layer.h"

namespace VQ::IP {

// --- context -----------------------------------------------------------

GPGPUContext::~GPGPUContext()
{
    // Programs first: each frees its driver object through this context while
    // the device is still open.
    programs.clear();
    if (ops && device && ops->DestroyDevice)
        ops->DestroyDevice(host, device);
    ops = nullptr;
    device = nullptr;
    shareContext = nullptr;
}

void GPGPUContext::Reset()
{
    // Goes first because a program's destructor frees its handle through this context's ops and
    // device, which are cleared below.
    programs.clear();
    if (ops && device && ops->DestroyDevice)
        ops->DestroyDevice(host, device);
    // A program still held elsewhere outlives the cleared cache; its destructor then finds ops
    // null and makes no driver call.
    ops = nullptr;
    device = nullptr;
    shareContext = nullptr;
}

int32_t GPGPUContext::Info(int32_t key, void* inout) const
{
    // Callers compare the answer with 0, so a context without a driver reads as one that lacks the
    // feature.
    if (!ops || !ops->GetInfo)
        return 0;
    return ops->GetInfo(host, device, key, inout);
}

PixelFormat GPGPUContext::LayerFormat(const Layer& layer) const
{
    PixelFormat f = Layer::Format(layer);
    if ((swizzle && f.order == format.order) || scaleValues)
        f.clamp = 1;
    return f;
}

float GPGPUContext::PixelScale() const { return scaleValues ? PixelFormat::WhiteScale(format) : 1.0f; }

std::string GPGPUContext::MapIdentifier(const std::string& name, bool obfuscated) const
{
    if (!obfuscated || !ops || !ops->GetInfo)
        return name;
    // The driver reads the name from this buffer and writes the mapped one over it. The size is at
    // least 34 bytes and grows for long names: 40 characters take 41 bytes with the terminator.
    std::vector<char> buf(std::max<size_t>(34, name.size() + 1), '\0');
    std::memcpy(buf.data(), name.c_str(), name.size() + 1);
    if (ops->GetInfo(host, device, VQ::GPGPU::kInfoHashedName, buf.data()) > 0)
        return std::string(buf.data(), strnlen(buf.data(), buf.size()));
    return name;
}

std::string MapIdentifier(void*, GPGPUContext* context, const std::string& name, bool obfuscated)
{
    return context ? context->MapIdentifier(name, obfuscated) : name;
}

bool GPGPUContext::FindProgram(std::shared_ptr<GPGPUProgram>& program, const std::string& key, bool throwOnFailure)
{
    // The prefix separates builds of the same source for different pixel conversions, so a change
    // of target format cannot pick up a program built for another one.
    auto it = programs.find(keyPrefix + key);
    if (it == programs.end())
        return false;
    // Assigned before the throw, so program is null when the exception leaves. Without
    // throwOnFailure a remembered failure returns true with a null program, and the caller has to
    // test for it.
    program = it->second;
    if (throwOnFailure && !it->second)
        throw VQ::Exception("Previous build failure", key.c_str());
    return true;
}

void GPGPUContext::SetTargetFormat(const PixelFormat& target)
{
    using VQ::GPGPU::kInfoBuildConstants;
    using VQ::GPGPU::kInfoDefinesInOptions;
    // Pixel conversion needs a driver that takes either defines or build constants. Past this
    // branch ops is not null, because Info answers 0 without a table.
    if (!convertFormats || (Info(kInfoDefinesInOptions) <= 0 && Info(kInfoBuildConstants) <= 0)) {
        swizzle = false;
        scaleValues = false;
        keyPrefix.clear();
        if (ops && ops->Control)
            ops->Control(host, device, VQ::GPGPU::kControlNativeFormat, 0, nullptr);
        return;
    }
    auto supports = [&](const PixelFormat& f) {
        return ops->SupportsFormat ? ops->SupportsFormat(host, device, &f, 2) : false;
    };
    const bool a = supports(target);
    // A target that differs only in type, with both types supported or both unsupported, does not
    // count as a change: format keeps its old type.
    bool changed = target.order != format.order;
    if (!changed)
        changed = PixelFormat::WhiteScale(target) != PixelFormat::WhiteScale(format) ||
                  (target.type != format.type && a != supports(format));
    if (changed) {
        format = target;
        // swizzle is cleared only on a change; otherwise the earlier decision carries over, and
        // the tests below can only set it.
        swizzle = false;
    }
    if (!a)
        swizzle = true;
    if (target.order == PixelFormat::kOrderBGRA) {
        // For BGRA the target's own type is not enough: the float and half variants must be
        // supported too, or the order is swizzled in the kernels.
        PixelFormat f = target;
        f.type = PixelFormat::kFloat;
        if (!supports(f)) {
            swizzle = true;
        } else {
            f.type = PixelFormat::kHalf;
            if (!supports(f))
                swizzle = true;
        }
    }
    // When the device handles the order itself, kernels see plain RGBA, and PixelDefines then
    // emits no swizzle.
    if (!swizzle)
        format.order = PixelFormat::kOrderRGBA;
    scaleValues = target.white > 0;
    // Built after format has settled, since it is part of each cache key. Swizzling with an order
    // byte of 135 starts the prefix with "swizzle135_".
    keyPrefix.clear();
    if (swizzle)
        keyPrefix += "swizzle" + std::to_string(format.order) + "_";
    if (scaleValues)
        keyPrefix += "scale" + FormatFixed(PixelFormat::WhiteScale(format)) + "_";
    if (ops->Control)
        ops->Control(host, device, VQ::GPGPU::kControlNativeFormat, 1, &format);
}

// --- programs and device layers ------------------------------------------

GPGPUProgram::~GPGPUProgram()
{
    // A build that gave no handle leaves nothing to free.
    if (context && context->ops && handle && context->ops->FreeProgram)
        context->ops->FreeProgram(context->host, context->device, handle);
}

ProgramCall GPGPUProgram::Bind(const Rect& rect, VQ::GPGPU::Buffer* output) const
{
    ProgramCall call;
    if (context) {
        call.ops = context->ops;
        call.host = context->host;
        call.device = context->device;
    }
    call.program = handle;
    // Only the address is kept, so the rectangle has to live until Launch has run.
    call.rect = &rect;
    call.output = output;
    return call;
}

ProgramCall GPGPUProgram::Bind(GPGPULayer& output) const { return Bind(output.rect, output.buffer); }

ProgramCall GPGPUProgram::Bind(VQ::GPGPU::Buffer* output) const
{
    if (!output)
        throw VQ::Exception("GPU", "no output buffer for the program");
    return Bind(output->rect, output);
}

void ProgramCall::Launch(VQ::GPGPU::Buffer* const* inputs, uint64_t count, const KernelParam* params,
                         const char* node) const
{
    const char* who = node ? node : "GPU";
    // A program whose build returned a null handle ends here with an exception instead of reaching
    // the driver.
    if (!ops || !ops->RunProgram || !program)
        throw VQ::Exception(who, "no program to run");
    const int32_t answer = ops->RunProgram(host, device, program, rect, output, inputs, count, params);
    if (answer == VQ::GPGPU::kRunDone)
        return;
    // An interruption has its own exception type, so callers can tell a cancelled run from a
    // failed launch.
    if (answer == VQ::GPGPU::kRunInterrupted)
        throw VQ::Interrupted();
    throw VQ::Exception(who, "a launch failed");
}

GPGPULayer::~GPGPULayer() { FreeBuffer(); }

void GPGPULayer::FreeBuffer()
{
    if (context && context->ops && buffer && context->ops->FreeBuffer)
        context->ops->FreeBuffer(context->host, context->device, buffer);
    // Cleared even when no driver call was made, so a second call, such as the destructor's, does
    // nothing.
    buffer = nullptr;
}

// --- program descriptors -------------------------------------------------

ProgramSource::ProgramSource(const ProgramSource& o)
    : name(o.name), source(o.source), secondText(o.secondText), kernelName(o.kernelName), options(o.options),
      launchCallback(o.launchCallback)
{
    // Only the chunk source is taken over. Definitions set by PrepareDefines stay behind, so a
    // copy has to be prepared again before its Text is asked for.
    chunks.chunks = o.chunks.chunks;
    blob.CopyRef(o.blob);
    hasBlob = o.hasBlob;
}

ProgramSource& ProgramSource::operator=(const ProgramSource& o)
{
    if (this != &o) {
        // The copy is made first: if it throws, this object is still unchanged.
        ProgramSource copy(o);
        *this = std::move(copy);
    }
    return *this;
}

ProgramSource::ProgramSource(ProgramSource&& o) noexcept
    : name(o.name), source(std::move(o.source)), secondText(o.secondText), kernelName(std::move(o.kernelName)),
      options(o.options), launchCallback(o.launchCallback)
{
    // Only source and kernelName are really moved; the moved-from descriptor keeps its name,
    // chunks and blob.
    chunks.chunks = o.chunks.chunks;
    blob.CopyRef(o.blob);
    hasBlob = o.hasBlob;
}

ProgramSource& ProgramSource::operator=(ProgramSource&& o) noexcept
{
    if (this != &o) {
        name = o.name;
        source = std::move(o.source);
        secondText = o.secondText;
        kernelName = std::move(o.kernelName);
        options = o.options;
        launchCallback = o.launchCallback;
        chunks.chunks = o.chunks.chunks;
        // The old definitions belonged to the chunks just replaced.
        chunks.definitions.clear();
        blob.Clear();
        blob.CopyRef(o.blob);
        hasBlob = o.hasBlob;
    }
    return *this;
}

const std::string& ProgramSource::Text()
{
    // The text is looked for in source, then the chunks, then the blob, and the result stays in
    // source, so later calls return it without assembling it again.
    if (source.empty() && chunks.chunks) {
        if (const char* t = chunks.Text())
            source = t;
    }
    if (source.empty() && hasBlob) {
        const uint8_t* d = blob.Data();
        if (d)
            source.assign(reinterpret_cast<const char*>(d), blob.Length());
    }
    return source;
}

void ProgramSource::PrepareDefines(GPGPUContext* context)
{
    // Has to run before Text: once source is filled, new definitions could no longer affect it.
    if (!source.empty() || !chunks.chunks || !context)
        return;
    const bool fake = context->Info(VQ::GPGPU::kInfoWritesImages) == 0;
    chunks.filterDirectives = true;
    chunks.definitions["FAKE_IMAGE_SUPPORT"] = fake;
    // Driver sources may spell the identifier in its mapped form, so the value is set under both
    // names. Without a mapping both lines write the same entry.
    chunks.definitions[context->MapIdentifier("FAKE_IMAGE_SUPPORT", true)] = fake;
}

} // namespace VQ::IP
