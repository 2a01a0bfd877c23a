// The GPU-side objects that filter nodes name: kernel parameters, program
// descriptors, built programs and device layers. The GPU road fills these in;
// on the CPU road a node only describes its program.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ip/core/PixelFormat.h"
#include "ip/core/Rect.h"

namespace VQ::IP {

class GPGPUContext;

// The compute back ends a node describes its program for. Nodes whose
// programs differ by back end (names, CUDA entry points) describe each; any
// other back end gets the empty descriptor and the node runs on the CPU.
enum class GpuBackend : int { Other = 0, OpenCL = 1, Cuda = 2 };

// The back end behind a context: Other without one. Until the compute layer
// tells its drivers apart, every context counts as OpenCL, the back end this
// platform has.
inline GpuBackend GpuBackendOf(const GPGPUContext* context)
{
    return context ? GpuBackend::OpenCL : GpuBackend::Other;
}

// A named kernel argument, 32 bytes as the compute-driver table takes it
// (lists of them cross the exported C table). Kinds 1-4: one to four floats;
// 5-8: one to four signed 32-bit integers; 10: a flag in the first integer;
// 0 with a null name ends a list.
struct KernelParam {
    enum Kind : int32_t { kEnd = 0, kFloat1 = 1, kFloat2, kFloat3, kFloat4, kInt1 = 5, kInt2, kInt3, kInt4, kFlag = 10 };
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
};

static_assert(sizeof(KernelParam) == 32, "a launch value is a 32-byte record");

// A node's GPU program descriptor. Empty (no name, no source) means the node
// has no GPU program.
class ProgramSource {
public:
    ProgramSource() = default;
    ProgramSource(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
    const std::string& Name() const { return name_; }
    const std::string& Text() const { return text_; }
    const std::string& Options() const { return options_; }
    const std::string& ExtraText() const { return extra_; }
    void SetOptions(std::string o) { options_ = std::move(o); }
    void SetExtraText(std::string e) { extra_ = std::move(e); }
    bool IsEmpty() const { return name_.empty() && text_.empty(); }

private:
    std::string name_;
    std::string text_;
    std::string options_;
    std::string extra_;  // the kernel (entry-point) name
};

class GPGPUProgram {
public:
    static std::shared_ptr<GPGPUProgram> MakeShared() { return std::make_shared<GPGPUProgram>(); }
    GPGPUContext* context = nullptr;
    void* handle = nullptr;
};

// The device-side image of a node's result.
class GPGPULayer {
public:
    Rect rect = kEmptyRect;
    PixelFormat format;
    void* buffer = nullptr;
    bool HasDeviceBuffer() const { return buffer != nullptr; }
};

} // namespace VQ::IP
