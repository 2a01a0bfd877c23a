// The OpenCL back end's program record: a compiled program and its kernel, or
// a program kept as source and compiled per pixel format; and the text rules
// of a build (leading option words, hashed identifiers, image use).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gpgpu/OpenCLApi.h"

namespace VQ::GPGPU {

class OpenCLDevice;

// What a build hands its compile step.
struct OpenCLBuildAttributes {
    bool hasOptions = false;
    std::string options;  // "compile options"
    bool hasKernel = false;
    std::string kernel;  // "kernel"
    bool imageSupport = true;
};

class OpenCLProgram {
public:
    OpenCLProgram() = default;
    ~OpenCLProgram();
    OpenCLProgram(const OpenCLProgram&) = delete;
    OpenCLProgram& operator=(const OpenCLProgram&) = delete;

    static void Compile(OpenCLProgram& record, OpenCLDevice& device, const std::string& source,
                        const OpenCLBuildAttributes& attributes);
    static void CheckBuild(OpenCLProgram& record, OpenCLDevice& device, cl_int result);
    static void FindKernel(OpenCLProgram& record, OpenCLDevice& device, std::string name);
    static void SetSource(OpenCLProgram& record, const std::string& source, const std::string* options,
                          const std::string& kernelName);
    static void CreateFromBinaries(OpenCLProgram& record, OpenCLDevice& device, const std::vector<cl_device_id>& devices,
                                   const std::vector<size_t>& sizes, const std::vector<const unsigned char*>& binaries);
    // The compiler options of a build: the caller's, the image fallback, the
    // fixed math words and the language version.
    static std::string CompilerOptions(OpenCLDevice& device, const OpenCLBuildAttributes& attributes, bool obfuscated);

    void SetIntArg(cl_uint index, int32_t value);
    void SetVectorArg(cl_uint index, const void* sixteenBytes);
    void SetLocalArg(cl_uint index, size_t size);
    void SetMemArg(cl_uint index, cl_mem memory);
    bool IsTemplate() const { return !source.empty() && !key.empty() && !program; }

    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
    uint64_t kernelWorkGroupSize = 0;
    uint64_t compileWorkGroupSize[3] = {0, 0, 0};
    uint64_t preferredMultiple = 32;
    uint64_t bufferInputMask = 0;
    int32_t formatSelection = -1;
    bool obfuscated = false;
    bool readsImages = true;
    std::string source;
    std::string key;
    std::string options;
    std::string kernelName;
    // The option text the compiler was last given (what the cache keys on).
    std::string compiledOptions;
    bool fromCache = false;
};

// "s" and the MD5 of the fixed prefix and the name, in lower-case hex.
std::string HashedName(const std::string& name);
// Macro names (and upper-case values) of "-D" words replaced by their hashed
// names.
std::string HashOptionMacros(const std::string& options);
// Whether a source needs images on a device without them.
bool SourceUsesImages(OpenCLDevice& device, const std::string& source, const std::string* options);
// The source with every "#pragma unroll" line removed.
std::string StripPragmaUnroll(const std::string& source);

} // namespace VQ::GPGPU
