/*
 * Builds OpenCL programs from source text, a cached binary or an already built program, and keeps
 * the result in an OpenCLProgram record that holds one program handle and one kernel handle.
 * Driver_OpenCL_BuildProgram splits the leading words off the options, then reuses an existing
 * record, stores an uncompiled template, or runs Compile followed by FindKernel. Compile records
 * whether the source uses hashed names, and FindKernel depends on that, so their order matters.
 * Builds share the device's programContext, which carries the cache settings, the language version
 * and the callerBuild flag. Arguments can be set once FindKernel has stored a kernel.
 */
#include "gpgpu/OpenCLProgram.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "gpgpu/Digest.h"
#include "gpgpu/OpenCLDevice.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/ProgramCache.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

// The fixed prefix of every hashed identifier; the stored obfuscated kernel
// sources are hashed with the same one.
constexpr char kHashPrefix[] = "VQGPGPU";
// sizeof counts the terminating zero, hence 8. HashedName passes the length 7 as a literal, so a
// prefix of another length must change both places.
static_assert(sizeof kHashPrefix == 8, "a 7-character prefix");

constexpr char kFixedOptions[] = "-cl-mad-enable -cl-denorms-are-zero";

bool StartsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// The minor number matters only when the majors are equal: 2.0 satisfies a wanted 1.2 although 0
// is less than 2.
bool VersionAtLeast(int major, int minor, int wantMajor, int wantMinor)
{
    return major > wantMajor || (major == wantMajor && minor >= wantMinor);
}

// The part of a build that reads the leading words of the options.
struct LeadingWords {
    // Borrowed from the caller, so that record must stay alive for the duration of the build.
    const OpenCLProgram* built = nullptr;  // "BUILT "
    bool buildOnly = false;               // "BUILD "
    bool hasKernel = false;               // "KERNEL="
    std::string kernel;
    bool hasText = false;
    std::string text;
};

// Recognises the words in one fixed order, BUILD, BOUNDS=, KERNEL=, and treats whatever follows as
// compiler options. For "BUILD KERNEL=blur -D N=4", buildOnly is set, the kernel name spans
// positions 13 to 16, and text becomes "-D N=4". A word out of order is not recognised and stays
// in the text. Null options yield the defaults without looking at the source.
LeadingWords ReadLeadingWords(const char*& source, const char* options)
{
    LeadingWords w;
    if (!options)
        return w;
    std::string text;
    // With this prefix the two arguments swap roles: options is really a pointer to an
    // OpenCLProgram, and the option words follow the prefix in source. Source is then nulled, as
    // it holds no kernel code.
    if (source && std::strncmp(source, "BUILT ", 6) == 0) {
        w.built = reinterpret_cast<const OpenCLProgram*>(options);
        text = source + 6;
        source = nullptr;
    } else {
        text = options;
    }
    size_t pos = 0;
    bool ended = false;
    if (text.compare(pos, 6, "BUILD ") == 0) {
        w.buildOnly = true;
        pos += 6;
    }
    // The value of BOUNDS= is skipped, not stored. Without a space after it the string is used up,
    // and ended stops the later steps from reading the same word as compiler options.
    if (text.compare(pos, 7, "BOUNDS=") == 0) {
        const size_t space = text.find(' ', pos + 7);
        if (space == std::string::npos)
            ended = true;
        else
            pos = space + 1;
    }
    if (!ended && text.compare(pos, 7, "KERNEL=") == 0) {
        w.hasKernel = true;
        const size_t space = text.find(' ', pos + 7);
        if (space == std::string::npos) {
            w.kernel = text.substr(pos + 7);
            ended = true;
        } else {
            w.kernel = text.substr(pos + 7, space - pos - 7);
            pos = space + 1;
        }
    }
    if (!ended && pos < text.size()) {
        w.hasText = true;
        w.text = text.substr(pos);
    }
    return w;
}

} // namespace

// Either handle may be null: a template has neither, and a build-only record has no kernel.
OpenCLProgram::~OpenCLProgram()
{
    if (kernel)
        CL().clReleaseKernel(kernel);
    if (program)
        CL().clReleaseProgram(program);
}

// The leading "s" keeps the result a valid identifier, since a hex digest may begin with a digit.
std::string HashedName(const std::string& name)
{
    Md5 md5;
    md5.Update(kHashPrefix, 7);
    md5.Update(name.data(), name.size());
    std::string hashed = "s";
    hashed += md5.HexDigest();
    return hashed;
}

// Rewrites the macro names in "-D NAME=VALUE" so that they match the names in a hashed source.
// Spaces and other options pass through unchanged. For "-D TYPE=FLOAT4 -D N=0x10 -D T=float", all
// three names are hashed, but of the values only FLOAT4 is.
std::string HashOptionMacros(const std::string& options)
{
    if (options.size() <= 1 || options.find("-D") == std::string::npos)
        return options;
    std::string out;
    size_t i = 0;
    const size_t n = options.size();
    while (i < n) {
        if (options[i] != '-') {
            out += options[i++];
            continue;
        }
        // Only "-D" followed by a space is rewritten. Any other word starting with a dash,
        // including the joined form "-DNAME", is copied whole up to the next space.
        if (options.compare(i, 3, "-D ") != 0) {
            const size_t end = options.find(' ', i);
            const size_t stop = end == std::string::npos ? n : end;
            out.append(options, i, stop - i);
            i = stop;
            continue;
        }
        out += "-D ";
        i += 3;
        while (i < n && options[i] == ' ')
            ++i;
        size_t end = i;
        while (end < n && options[end] != '=' && options[end] != ' ')
            ++end;
        out += HashedName(options.substr(i, end - i));
        i = end;
        if (i < n && options[i] == '=') {
            out += '=';
            ++i;
            size_t vend = options.find(' ', i);
            if (vend == std::string::npos)
                vend = n;
            const std::string value = options.substr(i, vend - i);
            i = vend;
            bool number = false;
            if (!value.empty()) {
                char* e = nullptr;
                errno = 0;
                // Base 0 accepts decimal, octal and 0x forms. Only the end position is tested, so
                // a number too large for long still counts as a number.
                std::strtol(value.c_str(), &e, 0);
                number = e && *e == '\0';
            }
            bool lower = false;
            for (char c : value)
                if (c >= 'a' && c <= 'z')
                    lower = true;
            // A value with a lowercase letter, such as the built-in type float, is passed on as
            // written. An uppercase word such as FLOAT4 is taken for an identifier that the source
            // holds in hashed form.
            if (value.empty() || number || lower)
                out += value;
            else
                out += HashedName(value);
        }
    }
    return out;
}

std::string StripPragmaUnroll(const std::string& source)
{
    static const std::string kPragma = "#pragma unroll";
    std::string s = source;
    size_t pos = 0;
    while ((pos = s.find(kPragma, pos)) != std::string::npos) {
        size_t end = pos + kPragma.size();
        // The cast is needed because iscntrl is undefined for negative char values, which bytes
        // above 127 can produce.
        while (end < s.size() && !std::iscntrl(static_cast<unsigned char>(s[end])))
            ++end;
        if (end < s.size())
            ++end;  // the control character ending the line
        s.erase(pos, end - pos);
    }
    return s;
}

// Returns true when the source needs image types that the device lacks, which makes the build keep
// a template instead of compiling. A TYPEENUM definition in the options turns the answer to false
// whatever the source holds.
bool SourceUsesImages(OpenCLDevice& device, const std::string& source, const std::string* options)
{
    if (device.ImageSupport || (options && options->find("-D TYPEENUM=") != std::string::npos))
        return false;
    std::string word = "image2d_t";
    size_t start = 0;
    // A hashed source may use image2d_t through a macro. The loop looks for the first "#define
    // NAME image2d_t" and then searches for NAME instead. If there is no such line, the plain type
    // name is searched from the start.
    if (StartsWith(source, "//OBFUSCATE")) {
        size_t line = 0;
        const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
        while (line < source.size()) {
            size_t lineEnd = source.find('\n', line);
            if (lineEnd == std::string::npos)
                lineEnd = source.size();
            if (source.compare(line, 8, "#define ") == 0) {
                size_t p = line + 8;
                while (p < source.size() && isSpace(source[p]) && source[p] != '\n')
                    ++p;
                size_t q = p;
                while (q < source.size() && !isSpace(source[q]))
                    ++q;
                const std::string macro = source.substr(p, q - p);
                const bool function = macro.find('(', 1) != std::string::npos;
                // Without this test the scan for the value would run on into the next line and
                // take its first word.
                const bool noValue = q >= source.size() || source[q] == '\n';
                if (!macro.empty() && !function && !noValue) {
                    size_t v = q;
                    while (v < source.size() && isSpace(source[v]))
                        ++v;
                    size_t ve = v;
                    while (ve < source.size() && !isSpace(source[ve]))
                        ++ve;
                    if (source.compare(v, ve - v, word) == 0 && ve - v == word.size()) {
                        // The spaces stop the macro from matching inside a longer identifier.
                        // Starting at ve leaves out the definition itself, so a macro that is
                        // defined but not used afterwards does not count.
                        word = " " + macro + " ";
                        start = ve;
                        break;
                    }
                }
            }
            line = lineEnd + 1;
        }
    }
    return source.find(word, start) != std::string::npos;
}

// Turns the record into a template: source, options and kernel name are stored and nothing is
// compiled. The key is a digest of all three, so the same source with other options normally gets
// another key.
void OpenCLProgram::SetSource(OpenCLProgram& r, const std::string& src, const std::string* opts, const std::string& name)
{
    r.source = src;
    r.kernelName = name;
    if (opts)
        r.options = *opts;
    Md5 md5;
    md5.Update(src.data(), src.size());
    if (opts && !opts->empty())
        md5.Update(opts->data(), opts->size());
    if (!name.empty())
        md5.Update(name.data(), name.size());
    r.key = "TEMPLATE_" + md5.HexDigest();
}

// Joins the caller's options, the image macro, the fixed options and the language version. Hashing
// must come after the image macro is added, or a hashed source would not recognise
// FAKE_IMAGE_SUPPORT.
std::string OpenCLProgram::CompilerOptions(OpenCLDevice& device, const OpenCLBuildAttributes& a, bool obfuscated)
{
    std::string text;
    if (a.hasOptions && !a.options.empty())
        text = a.options;
    if (!a.imageSupport)
        text += (text.empty() ? "" : " ") + std::string("-D FAKE_IMAGE_SUPPORT");
    text += (text.empty() ? "" : " ") + std::string(kFixedOptions);
    if (obfuscated)
        text = HashOptionMacros(text);
    // The highest matching step wins, so the tests run from new to old: 3.0 gets CL2.0, 1.2 gets
    // CL1.2, and 1.0 gets no version option.
    const auto& pc = device.programContext;
    if (VersionAtLeast(pc.clcMajor, pc.clcMinor, 2, 0))
        text += " -cl-std=CL2.0";
    else if (VersionAtLeast(pc.clcMajor, pc.clcMinor, 1, 2))
        text += " -cl-std=CL1.2";
    else if (VersionAtLeast(pc.clcMajor, pc.clcMinor, 1, 1))
        text += " -cl-std=CL1.1";
    return text;
}

// Turns a failed build into an exception. The first device whose status is an error supplies the
// log; if no device reports one, the result code itself is thrown. r.program must already be set,
// since the log is read from it.
void OpenCLProgram::CheckBuild(OpenCLProgram& r, OpenCLDevice& device, cl_int result)
{
    if (result == CL_SUCCESS)
        return;
    for (cl_device_id d : device.ContextDevices()) {
        cl_build_status status = CL_BUILD_NONE;
        CheckCL(CL().clGetProgramBuildInfo(r.program, d, CL_PROGRAM_BUILD_STATUS, sizeof status, &status, nullptr));
        if (status != CL_BUILD_ERROR)
            continue;
        size_t size = 0;
        CheckCL(CL().clGetProgramBuildInfo(r.program, d, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size));
        std::string log(size, '\0');
        if (size)
            CheckCL(CL().clGetProgramBuildInfo(r.program, d, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr));
        // The size reported by OpenCL includes the terminating zero, which is cut off here.
        log.resize(std::strlen(log.c_str()));
        throw VQ::Exception("OpenCL compile error", log);
    }
    ThrowOpenCLError(result);
}

// Fills r.program from the cache or by compiling, but leaves the kernel to FindKernel. The source
// and options are brought to their final form first, so that the cache read, the compiler and the
// cache write all work with the same strings.
void OpenCLProgram::Compile(OpenCLProgram& r, OpenCLDevice& device, const std::string& source0,
                            const OpenCLBuildAttributes& attributes)
{
    auto& pc = device.programContext;
    std::string source = source0;
    if (!HasWord("cl_nv_pragma_unroll", pc.extensions.c_str()) && source.find("#pragma unroll") != std::string::npos)
        source = StripPragmaUnroll(source);
    // Must be set before CompilerOptions, which hashes macro names by it, and before FindKernel,
    // which hashes the kernel name by it.
    r.obfuscated = StartsWith(source, "//OBFUSCATE");
    const std::string options = CompilerOptions(device, attributes, r.obfuscated);
    r.compiledOptions = options;

    if (pc.cacheEnabled) {
        if (pc.openMutexOnFirstUse && !pc.cacheMutex.IsOpen())
            pc.cacheMutex.Open();
        pc.cacheMutex.Lock();
        try {
            if (pc.purgePending) {
                // Cleared before the purge, so a purge that throws is not tried again by the next
                // build. The catch block swallows the error, which lets the unlock below run.
                pc.purgePending = false;
                ProgramCache::Purge("VQ_OpenCL_Cache", std::time(nullptr) - kProgramCacheMaxAge);
            }
        } catch (...) {
        }
        pc.cacheMutex.Unlock();
        try {
            ProgramCache::Read(r, device, source, options);
        } catch (...) {
            // A cached binary that cannot be used is dropped: the build
            // compiles from source and the store replaces the file.
            if (r.program)
                CL().clReleaseProgram(r.program);
            // A non-null program is the sign of a cache hit just below, so leaving the released
            // handle here would return it as a valid result.
            r.program = nullptr;
        }
        if (r.program) {
            r.fromCache = true;
            return;
        }
    }
    // Placed after the cache lookup, so a caller's program still loads from the cache when
    // compiling from source is off. With the cache disabled as well, such a build is refused every
    // time.
    if (!pc.compileFromSource && pc.callerBuild) {
        ++pc.refusedCompiles;
        throw VQ::Exception("OpenCL", "the program is not in the program cache");
    }
    const char* text = source.c_str();
    cl_int rc = CL_SUCCESS;
    cl_program p = CL().clCreateProgramWithSource(pc.context, 1, &text, nullptr, &rc);
    CheckCL(rc);
    if (r.program)
        CL().clReleaseProgram(r.program);
    // Stored before the build starts, so CheckBuild can read the log from it and the record's
    // destructor releases it if the build throws.
    r.program = p;
    r.fromCache = false;
    ++device.sourceCompiles;
    CheckBuild(r, device, CL().clBuildProgram(r.program, 0, nullptr, options.c_str(), nullptr, nullptr));
    // The program is usable by now, so a failed cache write is ignored and does not fail the
    // build.
    try {
        ProgramCache::Write(r, device, source, options);
    } catch (...) {
    }
}

// Replaces r.kernel and refreshes the work-group data from the context's devices. The name "all"
// creates every kernel in the program, keeps the first one and releases the others. Any other
// non-empty name is hashed first when the source uses hashed names.
void OpenCLProgram::FindKernel(OpenCLProgram& r, OpenCLDevice& device, std::string name)
{
    if (name == "all") {
        cl_uint n = 0;
        CheckCL(CL().clCreateKernelsInProgram(r.program, 0, nullptr, &n));
        if (n == 0)
            ThrowOpenCLError(CL_INVALID_KERNEL_NAME);
        std::vector<cl_kernel> kernels(n);
        CheckCL(CL().clCreateKernelsInProgram(r.program, n, kernels.data(), nullptr));
        if (r.kernel)
            CL().clReleaseKernel(r.kernel);
        r.kernel = kernels[0];
        for (cl_uint i = 1; i < n; ++i)
            CL().clReleaseKernel(kernels[i]);
    } else {
        if (r.obfuscated && !name.empty())
            name = HashedName(name);
        cl_int rc = CL_SUCCESS;
        cl_kernel k = CL().clCreateKernel(r.program, name.c_str(), &rc);
        // The old kernel is released and the field overwritten before the error check, so after a
        // failed lookup the record holds null and not a released handle.
        if (r.kernel)
            CL().clReleaseKernel(r.kernel);
        r.kernel = rc == CL_SUCCESS ? k : nullptr;
        CheckCL(rc);
    }
    r.kernelWorkGroupSize = 0;
    r.compileWorkGroupSize[0] = r.compileWorkGroupSize[1] = r.compileWorkGroupSize[2] = 0;
    const auto& pc = device.programContext;
    bool firstDevice = true;
    for (cl_device_id d : device.ContextDevices()) {
        // Three zeros mean that the kernel declares no required work-group size.
        size_t required[3] = {0, 0, 0};
        CL().clGetKernelWorkGroupInfo(r.kernel, d, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof required, required, nullptr);
        size_t wg = 0;
        if (CL().clGetKernelWorkGroupInfo(r.kernel, d, CL_KERNEL_WORK_GROUP_SIZE, sizeof wg, &wg, nullptr) == CL_SUCCESS) {
            // A required size beyond the device's limits could not be launched, so it is reported
            // as a build failure. For example, a required size of 128 in the first dimension
            // throws when the kernel's limit is 64. If the limit query fails, this check is
            // skipped.
            for (int i = 0; i < 3; ++i)
                if (required[i] != 0 &&
                    (required[i] > wg || required[i] > pc.maxWorkGroupSize || required[i] > pc.maxWorkItemSizes[i]))
                    ThrowOpenCLError(CL_BUILD_PROGRAM_FAILURE);
        }
        // The stored sizes come from the first device; later devices are still checked against the
        // limits above.
        if (firstDevice) {
            r.kernelWorkGroupSize = wg;
            for (int i = 0; i < 3; ++i)
                r.compileWorkGroupSize[i] = required[i];
            firstDevice = false;
        }
        // The preferred multiple can be queried from OpenCL 1.1 on; older versions and failed
        // queries use 32. This is written on each pass, so the last device's value remains.
        if (!VersionAtLeast(pc.clcMajor, pc.clcMinor, 1, 1)) {
            r.preferredMultiple = 32;
        } else {
            size_t m = 0;
            r.preferredMultiple = CL().clGetKernelWorkGroupInfo(r.kernel, d, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE,
                                                                sizeof m, &m, nullptr) == CL_SUCCESS
                                      ? m
                                      : 32;
        }
    }
}

// The three vectors run in parallel: entry i of each describes the same device, and the count is
// taken from devices. The new program is created before the old one is released, so a rejected
// binary leaves the record unchanged.
void OpenCLProgram::CreateFromBinaries(OpenCLProgram& r, OpenCLDevice& device, const std::vector<cl_device_id>& devices,
                                       const std::vector<size_t>& sizes,
                                       const std::vector<const unsigned char*>& binaries)
{
    cl_int rc = CL_SUCCESS;
    cl_program p = CL().clCreateProgramWithBinary(device.programContext.context, static_cast<cl_uint>(devices.size()),
                                                  devices.data(), sizes.data(),
                                                  const_cast<const unsigned char**>(binaries.data()), nullptr, &rc);
    CheckCL(rc);
    if (r.program)
        CL().clReleaseProgram(r.program);
    r.program = p;
    // Macro definitions are not needed here, because the binary has already been through the
    // preprocessor.
    std::string options = kFixedOptions;
    const auto& pc = device.programContext;
    if (VersionAtLeast(pc.clcMajor, pc.clcMinor, 1, 2))
        options += " -cl-std=CL1.2";
    else if (VersionAtLeast(pc.clcMajor, pc.clcMinor, 1, 1))
        options += " -cl-std=CL1.1";
    // OpenCL requires a build step even for a program made from binaries before kernels can be
    // created from it.
    CheckBuild(r, device, CL().clBuildProgram(r.program, 0, nullptr, options.c_str(), nullptr, nullptr));
}

// OpenCL copies the value during the call, so passing the address of a parameter is enough.
// SetMemArg relies on the same rule.
void OpenCLProgram::SetIntArg(cl_uint index, int32_t value) { CheckCL(CL().clSetKernelArg(kernel, index, 4, &value)); }
// Reads 16 bytes from p, enough for four 32-bit values, so p must point to at least that many.
void OpenCLProgram::SetVectorArg(cl_uint index, const void* p) { CheckCL(CL().clSetKernelArg(kernel, index, 16, p)); }
// A null value with a size reserves that many bytes of local memory for each work-group.
void OpenCLProgram::SetLocalArg(cl_uint index, size_t size) { CheckCL(CL().clSetKernelArg(kernel, index, size, nullptr)); }
void OpenCLProgram::SetMemArg(cl_uint index, cl_mem m) { CheckCL(CL().clSetKernelArg(kernel, index, sizeof(cl_mem), &m)); }

// ---- table operations ----

void* Driver_OpenCL_BuildProgram(Host* host, void* dev, const void* src, uint64_t, const char* options,
                                 const KernelParam*)
{
    auto& device = *static_cast<OpenCLDevice*>(dev);
    auto record = std::make_unique<OpenCLProgram>();
    const char* source = static_cast<const char*>(src);
    // The length argument is ignored, so the source must end with a zero byte. This call sets
    // source to null when it names a built program.
    LeadingWords w = ReadLeadingWords(source, options);

    bool hasText = w.hasText;
    std::string text = w.text;
    // The macro goes in front of the caller's options and is not added twice when they already
    // contain it.
    if (device.allGpu && (!hasText || text.find("-D USE_NATIVE=1") == std::string::npos)) {
        text = hasText ? "-D USE_NATIVE=1 " + text : "-D USE_NATIVE=1";
        hasText = true;
    }
    OpenCLBuildAttributes attributes;
    attributes.hasOptions = hasText;
    attributes.options = text;
    attributes.hasKernel = w.hasKernel;
    attributes.kernel = w.kernel;
    attributes.imageSupport = device.ImageSupport;

    // Makes a new record from an existing one. A template is instantiated with its own stored
    // source and options; a compiled program is shared, and just the kernel is looked up anew.
    if (w.built) {
        const OpenCLProgram& p = *w.built;
        if (p.IsTemplate()) {
            OpenCLProgram::SetSource(*record, p.source, &p.options, w.hasKernel ? w.kernel : std::string());
            VQ::IP::PixelFormat f;
            InstantiateTemplate(host, device, *record, f);
        } else {
            // Each record releases its program in its destructor, so sharing the handle needs a
            // reference of its own. Either record can then be freed first.
            record->program = p.program;
            if (record->program)
                CL().clRetainProgram(record->program);
            record->obfuscated = p.obfuscated;
            OpenCLProgram::FindKernel(*record, device, w.hasKernel ? w.kernel : std::string("kmain"));
        }
        return record.release();
    }
    const std::string sourceText = source ? source : "";
    // The source cannot be compiled as it stands on a device without images, so the caller gets a
    // template, which a later "BUILT " call can instantiate.
    if (!device.ImageSupport && SourceUsesImages(device, sourceText, hasText ? &text : nullptr)) {
        OpenCLProgram::SetSource(*record, sourceText, hasText ? &text : nullptr, w.hasKernel ? w.kernel : std::string());
        return record.release();
    }
    OpenCLProgram::Compile(*record, device, sourceText, attributes);
    // A build-only record keeps a null kernel and can serve as the source of later "BUILT " calls,
    // each picking its own kernel. Here a missing or empty name means "kmain".
    if (!w.buildOnly)
        OpenCLProgram::FindKernel(*record, device, w.hasKernel && !w.kernel.empty() ? w.kernel : std::string("kmain"));
    return record.release();
}

void* Driver_OpenCL_BuildProgramText(Host* host, void* device, const char* text, const char*, const char* options,
                                     const KernelParam* constants)
{
    return Driver_OpenCL_BuildProgram(host, device, text, text ? std::strlen(text) : 0, options, constants);
}

namespace {
// The builds of the table's callers, apart from the small programs the
// driver writes for itself (conversions, clears): only a caller's own
// program is refused while compiling from source is off.
struct CallerBuild {
    // Saves the previous flag so that the destructor restores it, also when the build throws.
    // Nested marks therefore leave the outer one in force.
    explicit CallerBuild(void* device)
        : pc(static_cast<OpenCLDevice*>(device)->programContext), was(pc.callerBuild)
    {
        pc.callerBuild = true;
    }
    ~CallerBuild() { pc.callerBuild = was; }
    // Must stay declared before was: members are initialised in declaration order, and was is read
    // through this reference.
    OpenCLProgramContext& pc;
    bool was;
};
} // namespace

void* Driver_OpenCL_BuildCallerProgram(Host* host, void* device, const void* source, uint64_t length,
                                       const char* options, const KernelParam* constants)
{
    CallerBuild mark(device);
    return Driver_OpenCL_BuildProgram(host, device, source, length, options, constants);
}

void* Driver_OpenCL_BuildCallerProgramText(Host* host, void* device, const char* text, const char* second,
                                           const char* options, const KernelParam* constants)
{
    CallerBuild mark(device);
    return Driver_OpenCL_BuildProgramText(host, device, text, second, options, constants);
}

// Ends the ownership that the build functions hand out through release(). Deleting null does
// nothing.
void Driver_OpenCL_FreeProgram(Host*, void*, void* program) { delete static_cast<OpenCLProgram*>(program); }

// The size of out depends on the key: 8 bytes for key 1 and 4 bytes for keys 2 and 3. Key 1
// returns just the low half of the mask, so 0x100000003 is returned as 3 while out receives it
// whole. An unknown key returns -1 and leaves out untouched.
int32_t Driver_OpenCL_GetProgramInfo(Host* host, void* device, void* program, int32_t key, void* out)
{
    auto* p = static_cast<OpenCLProgram*>(program);
    switch (key) {
    case 1:
        if (out)
            *static_cast<uint64_t*>(out) = p->bufferInputMask;
        return static_cast<int32_t>(static_cast<uint32_t>(p->bufferInputMask));
    case 2:
        if (out)
            *static_cast<int32_t*>(out) = p->formatSelection;
        return p->formatSelection;
    case 3: {
        // Answered by the device rather than by the program record.
        const int32_t v = Driver_OpenCL_GetInfo(host, device, 1067, nullptr);
        if (out)
            *static_cast<int32_t*>(out) = v;
        return v;
    }
    default: return -1;
    }
}

void Driver_OpenCL_SetProgramInfo(Host*, void*, void* program, int32_t key, int32_t value, void*)
{
    auto* p = static_cast<OpenCLProgram*>(program);
    // The value is sign-extended to 64 bits, so 5 sets bits 0 and 2, while -1 sets all 64 bits.
    // Keys other than 1 and 2 are ignored.
    if (key == 1)
        p->bufferInputMask = static_cast<uint64_t>(static_cast<int64_t>(value));
    else if (key == 2)
        p->formatSelection = value;
}

} // namespace VQ::GPGPU
