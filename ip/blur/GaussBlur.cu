// The cosine-series blur on CUDA (program "GaussBlur"): one pass along the
// columns of its output in four stages over blocks of 32 rows (the stage
// arithmetic and the buffers' layout are in GaussBlurStages.cuh). A block of
// 128 threads covers 32 columns, one channel per thread; the node runs the
// pass along rows over transposed copies.
//   GaussBlock0_4_<type>: the first state's direct sums, chunk per y index;
//   GaussBlock1_4_<type>: each block's response, block per y index;
//   GaussBlock2_4_Float:  the states at the blocks' starts, per column;
//   GaussBlock3_4_<type>: the filtered pass output, block per y index;
//   GaussBlock3_Hi_4_<type>: the reference (the last input) sharpened by
//                        amount x (reference - blurred), for a pass whose
//                        caller asks for the detail lifted instead.
// The stages that read samples take the derivative order (0, 1 or 2) last.
// Samples are read and written as unit values through the records; the
// five carry and five sum buffers hold four floats per column (carry_bounds
// and sum_bounds: their row pitch in floats first).
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/GaussBlurStages.cuh"

using VqGaussBlur::Planes;

namespace {

// One channel of one column of a texture record, clamped to its rectangle.
template <class T>
struct TextureLine {
    const BufferData* b;
    int column;
    int channel;
    __device__ float operator()(int i) const
    {
        return ToUnit<T>(*b, ClampedPixel<T, 4>(*b, column, b->rect[1] + i)[channel]);
    }
};

__device__ inline int Lane() { return int(blockIdx.x * blockDim.x + threadIdx.x); }
__device__ inline int Row() { return int(blockIdx.y * blockDim.y + threadIdx.y); }

__device__ inline Planes Five(unsigned long long p0, unsigned long long p1, unsigned long long p2,
                              unsigned long long p3, unsigned long long p4, int pitch)
{
    Planes b;
    b.p[0] = reinterpret_cast<float*>(p0);
    b.p[1] = reinterpret_cast<float*>(p1);
    b.p[2] = reinterpret_cast<float*>(p2);
    b.p[3] = reinterpret_cast<float*>(p3);
    b.p[4] = reinterpret_cast<float*>(p4);
    b.pitch = pitch;
    return b;
}

// Writes the blurred values of a block into the output, or with a
// reference the reference lifted by its difference from them.
template <class T, bool Hi>
struct OutputSink {
    const BufferData* out;
    const BufferData* reference;
    int column;
    int row;
    int channel;
    float amount;
    __device__ void operator()(int j, float v) const
    {
        if (Hi) {
            const float r = ToUnit<T>(*reference, ClampedPixel<T, 4>(*reference, column, row + j)[channel]);
            v = r + amount * (r - v);
        }
        PixelAt<T, 4>(*out, column, row + j)[channel] = FromUnit<T>(*out, v);
    }
};

template <class T>
__device__ void Block0(unsigned long long s0, unsigned long long s1, unsigned long long s2, unsigned long long s3,
                       unsigned long long s4, const TextureData& in, int4 dst, int2 carryBounds, int K, float omega,
                       float2 ak, int order)
{
    const int lane = Lane(), chunk = Row();
    if (lane >= carryBounds.x || chunk >= VqGaussBlur::Chunks(K) || !HasPixels(in.data))
        return;
    const TextureLine<T> f{&in.data, dst.x + lane / 4, lane % 4};
    const float a[2] = {ak.x, ak.y};
    VqGaussBlur::Stage0(Five(s0, s1, s2, s3, s4, carryBounds.x), lane, chunk, f, dst.y - in.data.rect[1], K, omega,
                        a, order);
}

template <class T>
__device__ void Block1(unsigned long long c0, unsigned long long c1, unsigned long long c2, unsigned long long c3,
                       unsigned long long c4, const TextureData& in, int4 dst, int2 carryBounds, int K, float4 cf,
                       int order)
{
    const int lane = Lane(), block = Row();
    if (lane >= carryBounds.x || block >= VqGaussBlur::Blocks(dst.w - dst.y) || !HasPixels(in.data))
        return;
    const TextureLine<T> f{&in.data, dst.x + lane / 4, lane % 4};
    const float c[4] = {cf.x, cf.y, cf.z, cf.w};
    VqGaussBlur::Stage1(Five(c0, c1, c2, c3, c4, carryBounds.x), lane, block, f, dst.y - in.data.rect[1], K, c,
                        order);
}

template <class T, bool Hi>
__device__ void Block3(const BufferData& out, unsigned long long c0, unsigned long long c1, unsigned long long c2,
                       unsigned long long c3, unsigned long long c4, const TextureData& in,
                       const TextureData* reference, int2 carryBounds, int K, float4 cf, float scale, float amount,
                       int order)
{
    const int lane = Lane(), block = Row();
    const int column = out.rect[0] + lane / 4;
    const int height = out.rect[3] - out.rect[1];
    if (lane >= carryBounds.x || column >= out.rect[2] || block >= VqGaussBlur::Blocks(height) ||
        !HasPixels(in.data))
        return;
    const int first = block * VqGaussBlur::kBlock;
    const int count = min(VqGaussBlur::kBlock, height - first);
    const TextureLine<T> f{&in.data, column, lane % 4};
    const float c[4] = {cf.x, cf.y, cf.z, cf.w};
    OutputSink<T, Hi> sink{&out, reference ? &reference->data : nullptr, column, out.rect[1] + first, lane % 4,
                           amount};
    VqGaussBlur::Stage3(Five(c0, c1, c2, c3, c4, carryBounds.x), lane, block, f, out.rect[1] - in.data.rect[1],
                        count, K, c, scale, order, sink);
}

} // namespace

extern "C" __global__ void GaussBlock2_4_Float(unsigned long long c0, unsigned long long c1, unsigned long long c2,
                                               unsigned long long c3, unsigned long long c4, unsigned long long s0,
                                               unsigned long long s1, unsigned long long s2, unsigned long long s3,
                                               unsigned long long s4, int2 size, int2 carryBounds, int2 sumSize,
                                               int2 sumBounds, float2 cfA0, float2 cfA1, float2 cfB0, float2 cfB1)
{
    const int lane = Lane();
    if (lane >= carryBounds.x || lane >= sumBounds.x || Row() > 0)
        return;
    const float a0[2] = {cfA0.x, cfA0.y}, a1[2] = {cfA1.x, cfA1.y};
    const float b0[2] = {cfB0.x, cfB0.y}, b1[2] = {cfB1.x, cfB1.y};
    VqGaussBlur::Stage2(Five(c0, c1, c2, c3, c4, carryBounds.x), Five(s0, s1, s2, s3, s4, sumBounds.x), lane, size.y,
                        sumSize.y, a0, a1, b0, b1);
}

#define VQ_GAUSS_BLOCKS(T, Word)                                                                                       \
    extern "C" __global__ void GaussBlock0_4_##Word(unsigned long long s0, unsigned long long s1,                     \
                                                    unsigned long long s2, unsigned long long s3,                     \
                                                    unsigned long long s4, TextureData in, int4 dst,                   \
                                                    int2 carryBounds, int r, float omega, float2 ak, int order)        \
    {                                                                                                                  \
        Block0<T>(s0, s1, s2, s3, s4, in, dst, carryBounds, r, omega, ak, order);                                      \
    }                                                                                                                  \
    extern "C" __global__ void GaussBlock1_4_##Word(unsigned long long c0, unsigned long long c1,                     \
                                                    unsigned long long c2, unsigned long long c3,                     \
                                                    unsigned long long c4, TextureData in, int4 dst,                   \
                                                    int2 carryBounds, int r, float4 cf, int order)                     \
    {                                                                                                                  \
        Block1<T>(c0, c1, c2, c3, c4, in, dst, carryBounds, r, cf, order);                                             \
    }                                                                                                                  \
    extern "C" __global__ void GaussBlock3_4_##Word(BufferData out, unsigned long long c0, unsigned long long c1,     \
                                                    unsigned long long c2, unsigned long long c3,                     \
                                                    unsigned long long c4, TextureData in, int2 carryBounds, int r,    \
                                                    float4 cf, float scale, int order)                                 \
    {                                                                                                                  \
        Block3<T, false>(out, c0, c1, c2, c3, c4, in, nullptr, carryBounds, r, cf, scale, 0.0f, order);                \
    }                                                                                                                  \
    extern "C" __global__ void GaussBlock3_Hi_4_##Word(BufferData out, unsigned long long c0, unsigned long long c1,  \
                                                       unsigned long long c2, unsigned long long c3,                  \
                                                       unsigned long long c4, TextureData in, TextureData reference,   \
                                                       int2 carryBounds, int r, float4 cf, float scale, float amount,  \
                                                       int order)                                                      \
    {                                                                                                                  \
        Block3<T, true>(out, c0, c1, c2, c3, c4, in, &reference, carryBounds, r, cf, scale, amount, order);            \
    }

VQ_GAUSS_BLOCKS(unsigned char, UInt8)
VQ_GAUSS_BLOCKS(short, SInt16)
VQ_GAUSS_BLOCKS(unsigned short, UInt16)
VQ_GAUSS_BLOCKS(__half, Half)
VQ_GAUSS_BLOCKS(float, Float)
