// What the CUDA launchers share: launch geometry and its "global"/"local"
// overrides, the walk over a launch's parameter list, the image records the
// kernels take (their layout is the kernels' parameter types), texture
// objects over device buffers, scratch buffers, and the launch step.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "gpgpu/CudaApi.h"
#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverScopes.h"
#include "base/KernelParam.h"

namespace VQ::GPGPU {
class CUDADevice;
class CUDAProgram;
} // namespace VQ::GPGPU

namespace VQ::CU {

using VQ::IP::KernelParam;
using VQ::GPGPU::Buffer;
using VQ::GPGPU::kUsageReadWrite;

// Block x, y, z, then grid x, y, z (grid counted in blocks).
struct LaunchDims {
    uint32_t block[3] = {1, 1, 1};
    uint32_t grid[3] = {1, 1, 1};
};

// 64 x 1 x 1 blocks over the region, then the overrides.
LaunchDims DefaultLaunchDims(const IP::Rect* region, const KernelParam* parameters);
// 16 x 16 x 1 blocks over the region, then the overrides.
LaunchDims LaunchDims16(const IP::Rect* region, const KernelParam* parameters);
// A callback's own shape: blocks of bx x by over the region.
LaunchDims OwnLaunchDims(const IP::Rect* region, uint32_t bx, uint32_t by);
// Applies "global" and "local" entries to a geometry: grid = global / local,
// rounded up, so that every thread the global size names is launched.
void ApplyLaunchParams(const KernelParam* parameters, uint32_t block[3], uint32_t grid[3]);

// "global", "local", "localmem", "outputs", "writemask".
bool IsStandardName(const char* name);
void SkipLaunchParams(const KernelParam*& cursor);
// Copies value slots of the next entry that is not a standard name and
// moves past it. A list that ends first is refused ("Driver_CU_RunProgram:
// missing parameter"): a kernel never reads values that were not given.
void NextParam(void* out, const KernelParam*& cursor);
void NextParam2(void* out, const KernelParam*& cursor);
void NextParam3(void* out, const KernelParam*& cursor);
void NextParam4(void* out, const KernelParam*& cursor);

// The kernels' buffer argument, 48 bytes.
struct CudaBufferData {
    uint64_t pointer = 0;
    uint64_t reserved = 0;
    int32_t rect[4] = {0, 0, 0, 0};
    uint32_t pitch = 0;  // in pixels
    float scale = 1.0f;
    float maximum = 3.40282347e38f;
    uint32_t padding = 0;

    // Pointer, rectangle and pitch of the buffer; 16-bit integer buffers get
    // the program's scale and, with the clamp flag, maximum 1.
    static void Set(CudaBufferData& record, const Buffer* buffer, float scale, bool clamp);
};
static_assert(sizeof(CudaBufferData) == 48, "the kernels' buffer record is 48 bytes");

// The kernels' texture argument: the buffer record and a texture object.
struct CudaTextureData {
    CudaBufferData data;
    CUtexObject texture = 0;
};
static_assert(sizeof(CudaTextureData) == 56, "the kernels' texture record is 56 bytes");

// A texture object over a buffer's pitched memory.
void CreateTexture(CUtexObject* out, const Buffer* buffer, int32_t addressMode, int32_t filterMode, bool normalised);

// The owning form of a texture record: its object is destroyed when the
// record is filled again and when it goes.
template <class T, int N>
class AutoCudaTexture {
public:
    AutoCudaTexture() = default;
    ~AutoCudaTexture() { Destroy(); }
    AutoCudaTexture(const AutoCudaTexture&) = delete;
    AutoCudaTexture& operator=(const AutoCudaTexture&) = delete;

    void SetData(const Buffer* buffer, float scale, bool clamp)
    {
        Destroy();
        CudaBufferData::Set(record.data, buffer, scale, clamp);
    }
    void SetClamp(const Buffer* buffer, int32_t major, int32_t filterMode, bool normalised, float scale, bool clamp)
    {
        SetData(buffer, scale, clamp);
        if (major >= 3)
            CreateTexture(&record.texture, buffer, CU_TR_ADDRESS_MODE_CLAMP, filterMode, normalised);
    }
    void SetBorder(const Buffer* buffer, int32_t major, int32_t filterMode, bool normalised, float scale, bool clamp)
    {
        SetData(buffer, scale, clamp);
        if (major >= 3)
            CreateTexture(&record.texture, buffer, CU_TR_ADDRESS_MODE_BORDER, filterMode, normalised);
    }
    void Destroy()
    {
        if (record.texture)
            api.cuTexObjectDestroy(record.texture);
        record.texture = 0;
    }

    CudaTextureData record;
};
using Texture = AutoCudaTexture<float, 1>;

// A scratch buffer argument: its owner and the device pointer the kernel
// gets (0 without a buffer).
struct ScratchArg {
    std::shared_ptr<GPGPU::BufferRef> owner;
    uint64_t pointer = 0;
    // Sizes a scratch buffer from the next parameter (kind 5: its value,
    // kind 6: the product of two) times the launch's extent on the axis a
    // "globalmem0/1/2" name gives, and makes it.
    static void Create(ScratchArg& arg, const LaunchDims& dims, GPGPU::Host* host, void* device,
                       const KernelParam*& cursor);
};

// The buffers a callback binds: the output, or inputs[0] when the output is
// null (the inputs then start at inputs[1]). Asking for an input the array
// does not hold is refused ("Driver_CU_RunProgram: missing input").
class Binding {
public:
    Binding(GPGPU::Buffer* output, GPGPU::Buffer* const* inputs, uint64_t count);
    GPGPU::Buffer* Out() const { return out_; }
    GPGPU::Buffer* In(uint64_t k) const;

private:
    GPGPU::Buffer* out_;
    GPGPU::Buffer* const* in_;
    uint64_t count_;
};

// The launch step: one cuLaunchKernel of the program's function on the
// device's stream, no dynamic shared memory, through CudaCheck.
void LaunchKernel(GPGPU::CUDADevice& device, const GPGPU::CUDAProgram& program, const LaunchDims& dims,
                  std::vector<void*>& arguments, uint32_t sharedBytes = 0);

} // namespace VQ::CU
