// The GPU-side objects that filter nodes name: kernel parameters, program
// descriptors, built programs and device layers. Programs and device layers
// free their driver objects through their context when the last reference
// goes (GpuContext.cpp).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "gpgpu/CompressedBlob.h"
#include "gpgpu/SourceChunks.h"
#include "ip/core/PixelFormat.h"
#include "ip/core/Rect.h"

namespace VQ::GPGPU {
struct Buffer;
class Host;
}

namespace VQ::IP {

class GPGPUContext;

// The compute back ends a node describes its program for. Nodes whose
// programs differ by back end (names, CUDA entry points) describe each; any
// other back end gets the empty descriptor and the node runs on the CPU.
enum class GpuBackend : int { Other = 0, OpenCL = 1, Cuda = 2 };

// The back end behind a context, told by its driver table: CUDA for the
// CUDA driver's, Other without a table or for the OpenGL and host-memory
// drivers, whose devices run no filter programs. Every other table (the
// OpenCL driver's, or one that forwards to it) counts as OpenCL.
GpuBackend GpuBackendOf(const GPGPUContext* context);

// A named kernel argument, 32 bytes as the compute-driver table takes it
// (lists of them cross the exported C table). Kinds 1-4: one to four floats;
// 5-8: one to four signed 32-bit integers; 9: a C-string pointer over the
// first two slots; 10: a flag in the first slot; 0 ends a list.
struct KernelParam {
    enum Kind : int32_t {
        kEnd = 0, kFloat1 = 1, kFloat2, kFloat3, kFloat4, kInt1 = 5, kInt2, kInt3, kInt4, kText = 9, kFlag = 10
    };
    const char* name = nullptr;
    int32_t kind = kEnd;
    union Value {
        float f;
        int32_t i;
    } value[4] = {};

    static KernelParam Floats(const char* name, float a, float b = 0, float c = 0, float d = 0, int n = 1)
    {
        KernelParam p;
        p.name = name;
        p.kind = kFloat1 + (n - 1);
        p.value[0].f = a;
        p.value[1].f = b;
        p.value[2].f = c;
        p.value[3].f = d;
        return p;
    }
    static KernelParam Ints(const char* name, int32_t a, int32_t b = 0, int32_t c = 0, int32_t d = 0, int n = 1)
    {
        KernelParam p;
        p.name = name;
        p.kind = kInt1 + (n - 1);
        p.value[0].i = a;
        p.value[1].i = b;
        p.value[2].i = c;
        p.value[3].i = d;
        return p;
    }
    // A colour: r, g, b and an opaque alpha.
    static KernelParam MakeColor(const char* name, float r, float g, float b)
    {
        return Floats(name, r, g, b, 1.0f, 4);
    }
};

static_assert(sizeof(KernelParam) == 32, "a launch value is a 32-byte record");

// The CUDA back end starts a kernel through such a routine (registered with
// the driver after the build): the driver's launch-callback shape, with the
// program record of the launch, its region, output, inputs and the node's
// launch values.
using LaunchRoutine = int32_t (*)(VQ::GPGPU::Host* host, void* device, void* program, const Rect* region,
                                  VQ::GPGPU::Buffer* output, VQ::GPGPU::Buffer* const* inputs, uint64_t count,
                                  const KernelParam* params);

// A node's GPU program descriptor: stored source chunks, a stored blob or
// plain source text, the program name its cache keys start with, and the
// kernel (entry point) to take from it. A descriptor without chunks, blob
// or text describes no program.
class ProgramSource {
public:
    ProgramSource() = default;
    ProgramSource(std::string n, std::string text) : name(std::move(n)), source(std::move(text)) {}
    ProgramSource(std::string n, const VQ::GPGPU::SourceChunk* table) : name(std::move(n)) { chunks.chunks = table; }
    ProgramSource(std::string n, const VQ::GPGPU::CompressedBlob& b) : name(std::move(n))
    {
        blob.CopyRef(b);
        hasBlob = true;
    }
    // A copy assembles its own text: it takes the stored references only.
    ProgramSource(const ProgramSource& o);
    ProgramSource& operator=(const ProgramSource& o);
    ProgramSource(ProgramSource&& o) noexcept;
    ProgramSource& operator=(ProgramSource&& o) noexcept;
    ~ProgramSource() = default;

    ProgramSource& SetKernelName(const std::string& k)
    {
        if (&k != &kernelName)
            kernelName = k;
        return *this;
    }
    // The source: the plain text when there is one, else the assembled
    // chunks, else the blob's bytes.
    const std::string& Text();
    bool IsEmpty() const { return chunks.chunks == nullptr && !hasBlob && source.empty(); }
    bool HasChunks() const { return chunks.chunks != nullptr; }
    // Asks the context which "#ifdef" sections the chunks keep.
    void PrepareDefines(GPGPUContext* context);

    // Older names of the same fields.
    const std::string& Name() const { return name; }
    const std::string& ExtraText() const { return kernelName; }
    void SetExtraText(std::string e) { kernelName = std::move(e); }
    const std::string& Options() const { return options; }
    void SetOptions(std::string o) { options = std::move(o); }

    VQ::GPGPU::SourceChunks chunks;
    VQ::GPGPU::CompressedBlob blob;
    bool hasBlob = false;
    std::string name;
    std::string source;
    std::string secondText;
    std::string kernelName;
    // Options a filter hands its own builds.
    std::string options;
    LaunchRoutine launchCallback = nullptr;
};

// A built program of a context, shared by every node that uses its key.
class GPGPUProgram {
public:
    static std::shared_ptr<GPGPUProgram> MakeShared() { return std::make_shared<GPGPUProgram>(); }
    GPGPUProgram() = default;
    GPGPUProgram(const GPGPUProgram&) = delete;
    GPGPUProgram& operator=(const GPGPUProgram&) = delete;
    // Frees the driver's program through the context while it has a table.
    ~GPGPUProgram();
    GPGPUContext* context = nullptr;
    void* handle = nullptr;
};

// The device-side image of a node's result.
class GPGPULayer {
public:
    GPGPULayer() = default;
    explicit GPGPULayer(GPGPUContext* c) : context(c) {}
    GPGPULayer(const GPGPULayer&) = delete;
    GPGPULayer& operator=(const GPGPULayer&) = delete;
    // Frees the buffer through the context while it has a table.
    ~GPGPULayer();
    // Frees the buffer now (the layer stays, empty).
    void FreeBuffer();

    GPGPUContext* context = nullptr;
    VQ::GPGPU::Buffer* buffer = nullptr;
    Rect rect{0, 0, 0, 0};
    PixelFormat format;
    bool HasDeviceBuffer() const { return buffer != nullptr; }
};

} // namespace VQ::IP
