/*
 * Turns a launch request into what cuLaunchKernel takes: a block and grid shape worked out from a
 * region and the parameter list, arguments copied or built from parameters and buffers, and the
 * launch itself. One cursor walks the list for both the NextParam functions and
 * ScratchArg::Create, so they have to be called in the order the list holds its values. The
 * geometry must be settled before scratch buffers are made, since their size can depend on block
 * times grid. Short parameter lists, missing inputs and driver errors end in exceptions.
 */
#include "gpgpu/CudaLaunchKit.h"

#include <cstring>

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLibrary.h"
#include "gpgpu/CudaProgram.h"
#include "host/Exception.h"

namespace VQ::CU {

namespace {

// Subtracts in 64 bits: a = -2000000000 and b = 2000000000 give 4000000000, where signed 32-bit
// arithmetic would overflow. An empty or inverted range gives 0, and with it a grid axis of 0.
uint32_t Extent(int32_t a, int32_t b) { return b > a ? static_cast<uint32_t>(int64_t(b) - a) : 0; }

// The sum is formed in 64 bits, so a value of a near the 32-bit limit does not wrap. CeilDiv(100,
// 64) is 163 / 64 = 2 and CeilDiv(0, 64) is 0; b must not be 0.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t(a) + b - 1) / b); }

// Axes an entry does not give become 1, so a kInt1 of 512 reads as 512, 1, 1. An entry of another
// kind leaves out as the caller preset it.
void ReadSizes(const KernelParam* p, uint32_t out[3])
{
    const auto v = [&](int i) { return static_cast<uint32_t>(p->value[i].i); };
    if (p->kind == KernelParam::kInt1) {
        out[0] = v(0), out[1] = 1, out[2] = 1;
    } else if (p->kind == KernelParam::kInt2) {
        out[0] = v(0), out[1] = v(1), out[2] = 1;
    } else if (p->kind == KernelParam::kInt3) {
        out[0] = v(0), out[1] = v(1), out[2] = v(2);
    }
}

// grid = global / local per axis, rounded up: a global size that is not a
// multiple of the local one keeps its last, partial block (the kernels
// leave the threads past their output alone). A zero local size would
// divide by zero; it counts as 1.
void Overrides(const KernelParam* parameters, uint32_t block[3], uint32_t grid[3])
{
    // The threads covered so far stand in for a missing "global". A list with only "local" 16 x
    // 16, applied to blocks of 64 x 1 on a 10 x 480 grid, keeps 640 x 480 threads and regroups
    // them into a 40 x 30 grid.
    uint32_t global[3] = {block[0] * grid[0], block[1] * grid[1], block[2] * grid[2]};
    uint32_t local[3] = {block[0], block[1], block[2]};
    // Sizes are only collected here and divided after the loop, so "global" and "local" may come
    // in either order; of two entries with the same name the later one wins.
    for (const KernelParam* p = parameters; p && p->kind != KernelParam::kEnd; ++p) {
        if (!p->name)
            continue;
        if (std::strcmp(p->name, "global") == 0)
            ReadSizes(p, global);
        else if (std::strcmp(p->name, "local") == 0)
            ReadSizes(p, local);
    }
    for (int i = 0; i < 3; ++i) {
        block[i] = local[i] ? local[i] : 1;
        grid[i] = CeilDiv(global[i], block[i]);
    }
}

[[noreturn]] void MissingParameter() { throw VQ::Exception("Driver_CU_RunProgram", "missing parameter"); }

// The value slots are copied as raw 4-byte units, so ints and floats take the same path. The
// caller picks n to suit the entry and gives out room for 4 * n bytes; the cursor moves one entry
// on, whatever n is.
void Next(void* out, const KernelParam*& cursor, int n)
{
    SkipLaunchParams(cursor);
    if (!cursor || cursor->kind == KernelParam::kEnd)
        MissingParameter();
    std::memcpy(out, cursor->value, 4 * size_t(n));
    ++cursor;
}

} // namespace

// A 1920 x 1080 region in 16 x 16 blocks gives a grid of 120 x 68, as 67.5 rounds up. Both bx and
// by are divisors here and must not be 0.
LaunchDims OwnLaunchDims(const IP::Rect* region, uint32_t bx, uint32_t by)
{
    const uint32_t w = Extent(region->x0, region->x1), h = Extent(region->y0, region->y1);
    LaunchDims d;
    d.block[0] = bx, d.block[1] = by, d.block[2] = 1;
    d.grid[0] = CeilDiv(w, bx), d.grid[1] = CeilDiv(h, by), d.grid[2] = 1;
    return d;
}

LaunchDims DefaultLaunchDims(const IP::Rect* region, const KernelParam* parameters)
{
    LaunchDims d = OwnLaunchDims(region, 64, 1);
    if (parameters)
        Overrides(parameters, d.block, d.grid);
    return d;
}

LaunchDims LaunchDims16(const IP::Rect* region, const KernelParam* parameters)
{
    LaunchDims d = OwnLaunchDims(region, 16, 16);
    if (parameters)
        Overrides(parameters, d.block, d.grid);
    return d;
}

// Both arrays are read as well as written: the caller fills them with a starting geometry, which
// supplies whatever the list leaves out.
void ApplyLaunchParams(const KernelParam* parameters, uint32_t block[3], uint32_t grid[3])
{
    Overrides(parameters, block, grid);
}

// A null name is not a standard one, so SkipLaunchParams stops at a nameless entry and it is taken
// as a kernel argument.
bool IsStandardName(const char* name)
{
    if (!name)
        return false;
    for (const char* s : {"global", "local", "localmem", "outputs", "writemask"})
        if (std::strcmp(name, s) == 0)
            return true;
    return false;
}

void SkipLaunchParams(const KernelParam*& cursor)
{
    while (cursor && cursor->kind != KernelParam::kEnd && IsStandardName(cursor->name))
        ++cursor;
}

void NextParam(void* out, const KernelParam*& cursor) { Next(out, cursor, 1); }
void NextParam2(void* out, const KernelParam*& cursor) { Next(out, cursor, 2); }
void NextParam3(void* out, const KernelParam*& cursor) { Next(out, cursor, 3); }
void NextParam4(void* out, const KernelParam*& cursor) { Next(out, cursor, 4); }

// Every field except reserved and padding is rewritten, so a record can be filled again for a
// buffer of another type without keeping the old scale or maximum.
void CudaBufferData::Set(CudaBufferData& r, const Buffer* buffer, float scale, bool clamp)
{
    const auto* b = static_cast<const GPGPU::CUDABuffer*>(buffer);
    r.pointer = b->devicePointer;
    r.rect[0] = b->rect.x0, r.rect[1] = b->rect.y0, r.rect[2] = b->rect.x1, r.rect[3] = b->rect.y1;
    const uint64_t pixel = GPGPU::BufferPixelBytes(b);
    // The byte stride becomes a pixel stride: 7680 bytes at 4 bytes a pixel give 1920. A pixel
    // size of 0 gives pitch 0 instead of a division by zero.
    r.pitch = pixel ? static_cast<uint32_t>(uint64_t(b->rowStride) / pixel) : 0;
    r.scale = 1.0f;
    r.maximum = 3.40282347e38f;
    // The scale and clamp arguments matter to 16-bit integer buffers alone; other types keep scale
    // 1 and the largest finite float as maximum.
    if (b->format.type == IP::PixelFormat::kU16 || b->format.type == IP::PixelFormat::kS16) {
        // A buffer that keeps its layer's white (signed 16-bit ones always)
        // carries its own scale.
        r.scale = b->format.white > 0 ? IP::PixelFormat::WhiteScale(b->format) : scale;
        if (clamp)
            r.maximum = 1.0f;
    }
}

// The texture reads the buffer's memory in place, so that memory must outlive the object. The
// caller owns the result and has to destroy it, as AutoCudaTexture does.
void CreateTexture(CUtexObject* out, const Buffer* buffer, int32_t addressMode, int32_t filterMode, bool normalised)
{
    const auto* b = static_cast<const GPGPU::CUDABuffer*>(buffer);
    CUDA_RESOURCE_DESC resource;
    std::memset(&resource, 0, sizeof resource);
    resource.resType = CU_RESOURCE_TYPE_PITCH2D;
    resource.res.pitch2D.devPtr = b->devicePointer;
    // Type 0 and values outside the switch stay unsigned 8-bit.
    int32_t format = CU_AD_FORMAT_UNSIGNED_INT8;
    switch (b->format.type) {
    case 1: format = CU_AD_FORMAT_SIGNED_INT8; break;
    case 2: format = CU_AD_FORMAT_UNSIGNED_INT16; break;
    case 3: format = CU_AD_FORMAT_SIGNED_INT16; break;
    case 4: format = CU_AD_FORMAT_HALF; break;
    case 5: format = CU_AD_FORMAT_FLOAT; break;
    default: break;
    }
    resource.res.pitch2D.format = format;
    resource.res.pitch2D.numChannels = static_cast<uint32_t>(b->format.channels);
    resource.res.pitch2D.width = Extent(b->rect.x0, b->rect.x1);
    resource.res.pitch2D.height = Extent(b->rect.y0, b->rect.y1);
    resource.res.pitch2D.pitchInBytes = static_cast<size_t>(b->rowStride);
    CUDA_TEXTURE_DESC texture;
    std::memset(&texture, 0, sizeof texture);
    texture.addressMode[0] = addressMode;
    texture.addressMode[1] = addressMode;
    texture.filterMode = filterMode;
    // CU_TRSF_READ_AS_INTEGER is not set, so 8-bit and 16-bit integer channels reach the kernel as
    // normalised floats: an unsigned 8-bit 255 reads as 1.0.
    texture.flags = normalised ? uint32_t(CU_TRSF_NORMALIZED_COORDINATES) : 0u;
    *out = 0;
    GPGPU::CudaCheck(api.cuTexObjectCreate(out, &resource, &texture, nullptr));
}

// Uses up one parameter even when no buffer comes of it, so that the reads after it stay in step
// with the list.
void ScratchArg::Create(ScratchArg& arg, const LaunchDims& dims, GPGPU::Host* host, void* device,
                        const KernelParam*& cursor)
{
    SkipLaunchParams(cursor);
    if (!cursor || cursor->kind == KernelParam::kEnd)
        MissingParameter();
    const KernelParam& p = *cursor++;
    // Unsigned, so that a negative product such as -4 wraps to a number far above INT32_MAX and
    // the range test below turns it away along with 0. A parameter of another kind leaves 0 and
    // also ends without a buffer.
    uint64_t size = 0;
    if (p.kind == KernelParam::kInt1)
        size = static_cast<uint64_t>(int64_t(p.value[0].i));
    else if (p.kind == KernelParam::kInt2)
        size = static_cast<uint64_t>(int64_t(p.value[0].i) * int64_t(p.value[1].i));
    // The extent counts whole blocks: 16 bytes a thread under "globalmem0", with 30 blocks of 64,
    // come to 16 * 1920 = 30720 bytes. Any other name leaves the value as a plain byte count.
    if (p.name && std::strcmp(p.name, "globalmem0") == 0)
        size *= uint32_t(dims.grid[0] * dims.block[0]);
    else if (p.name && std::strcmp(p.name, "globalmem1") == 0)
        size *= uint32_t(dims.grid[1] * dims.block[1]);
    else if (p.name && std::strcmp(p.name, "globalmem2") == 0)
        size *= uint32_t(dims.grid[2] * dims.block[2]);
    arg.pointer = 0;
    // A negative product is no size.
    if (size == 0 || size > uint64_t(INT32_MAX)) {
        // When arg is reused, this also drops its hold on the earlier buffer.
        arg.owner.reset();
        return;
    }
    arg.owner = std::make_shared<GPGPU::BufferRef>(&GPGPU::CudaDriver(), host, device);
    // One row of one-byte pixels, so the width equals the byte count; that is why size has to fit
    // an int32_t.
    const IP::Rect rect{0, 0, static_cast<int32_t>(size), 1};
    IP::PixelFormat format;
    format.channels = 1;
    format.scale = 1.0f;
    format.type = IP::PixelFormat::kU8;
    format.order = 27;
    format.flags = 2;
    format.white = 0;
    format.clamp = 0;
    arg.owner->buffer =
        GPGPU::Driver_CU_CreateBuffer(host, device, &rect, &format, nullptr, GPGPU::kStorageLinear, kUsageReadWrite);
    if (arg.owner->buffer)
        arg.pointer = static_cast<GPGPU::CUDABuffer*>(arg.owner->buffer)->devicePointer;
}

// Without an output the inputs shift by one: for inputs A, B, C and count 3, Out() is A, In(0) is
// B, In(1) is C and In(2) throws. The array is kept by pointer and must outlive the Binding.
Binding::Binding(GPGPU::Buffer* output, GPGPU::Buffer* const* inputs, uint64_t count)
    : out_(output), in_(inputs), count_(count)
{
    if (!out_) {
        if (count_ == 0 || !in_ || !in_[0])
            throw VQ::Exception("Driver_CU_RunProgram", "missing input");
        out_ = in_[0];
        ++in_;
        --count_;
    }
}

// The count is tested before the array is touched, since in_ may be null when there are no inputs.
// A null entry counts as missing too.
GPGPU::Buffer* Binding::In(uint64_t k) const
{
    if (k >= count_ || !in_[k])
        throw VQ::Exception("Driver_CU_RunProgram", "missing input");
    return in_[k];
}

// The list holds one pointer per kernel parameter, in the kernel's order. The driver copies the
// values during the call, so they need to live only until it returns, but the kernel runs later on
// the stream: success means the launch was queued, and the device buffers must stay alive until it
// has run.
void LaunchKernel(GPGPU::CUDADevice& device, const GPGPU::CUDAProgram& program, const LaunchDims& d,
                  std::vector<void*>& arguments, uint32_t sharedBytes)
{
    GPGPU::CudaCheck(api.cuLaunchKernel(program.function, d.grid[0], d.grid[1], d.grid[2], d.block[0], d.block[1],
                                        d.block[2], sharedBytes, device.Stream(), arguments.data(), nullptr));
}

} // namespace VQ::CU
