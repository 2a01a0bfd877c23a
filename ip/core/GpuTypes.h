// The GPU-side objects that filter nodes name: kernel parameters, program
// descriptors, built programs and device layers. Programs and device layers
// free their driver objects through their context when the last reference
// goes (GpuContext.cpp).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpgpu/CompressedBlob.h"
#include "gpgpu/SourceChunks.h"
#include "base/KernelParam.h"
#include "base/PixelFormat.h"
#include "base/Rect.h"

namespace VQ::GPGPU {
struct Buffer;
struct DriverOps;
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

class GPGPULayer;

// A program bound to the output of one launch: what the driver's
// RunProgram takes besides the inputs and the launch values. Made by
// GPGPUProgram::Bind; refers to the output's rectangle, which outlives it.
struct ProgramCall {
    const VQ::GPGPU::DriverOps* ops = nullptr;
    VQ::GPGPU::Host* host = nullptr;
    void* device = nullptr;
    void* program = nullptr;
    const Rect* rect = nullptr;
    VQ::GPGPU::Buffer* output = nullptr;

    // One launch over the rectangle from count inputs with params (ended by
    // the end entry), the one road by which a node runs a program. The
    // driver answers 0 when the launch ran; any other answer leaves the
    // output unwritten and is the node's device failure, thrown as
    // VQ::Exception "<node>: a launch failed" so that the GPU run answers it
    // as any failed device step (the CPU render where the context falls
    // back). The host-memory driver's "interrupted" is the render's cancel:
    // VQ::Interrupted. A program that was not built, or whose context has no
    // driver, is refused with VQ::Exception "<node>: no program to run".
    void Launch(VQ::GPGPU::Buffer* const* inputs, uint64_t count, const KernelParam* params,
                const char* node = "GPU") const;
    void Launch(const std::vector<VQ::GPGPU::Buffer*>& inputs, const KernelParam* params,
                const char* node = "GPU") const
    {
        Launch(inputs.empty() ? nullptr : inputs.data(), inputs.size(), params, node);
    }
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

    // The program bound to a device layer's buffer over its rect, to a
    // buffer over an explicit rectangle, or to a buffer over its own.
    ProgramCall Bind(GPGPULayer& output) const;
    ProgramCall Bind(const Rect& rect, VQ::GPGPU::Buffer* output) const;
    ProgramCall Bind(VQ::GPGPU::Buffer* output) const;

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
