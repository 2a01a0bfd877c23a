// The CUDA back end's conversion kernels: for every pixel of the output,
// destination channel p = source channel swizzle[p], times scale, written in
// the destination's type. The variants are named after the destination's
// channel count and type ("SwizzleConv_4_UInt8"); the driver picks them per
// launch. Threads map to the output's pixels from its first one; the source
// is read at the same image coordinates.
#include <cuda_fp16.h>

struct BufferData {
    unsigned long long pointer;
    unsigned long long reserved;
    int rect[4];
    unsigned pitch;  // in pixels
    float scale;
    float maximum;
    unsigned padding;
};

struct TextureData {
    BufferData data;
    unsigned long long texture;
};

template <class T> struct Sample;
template <> struct Sample<unsigned char> {
    static __device__ float Load(unsigned char v) { return float(v); }
    static __device__ unsigned char Store(float v) { return (unsigned char)fminf(fmaxf(rintf(v), 0.0f), 255.0f); }
    static constexpr float kMax = 255.0f;
};
template <> struct Sample<signed char> {
    static __device__ float Load(signed char v) { return float(v); }
    static __device__ signed char Store(float v) { return (signed char)fminf(fmaxf(rintf(v), -128.0f), 127.0f); }
    static constexpr float kMax = 127.0f;
};
template <> struct Sample<unsigned short> {
    static __device__ float Load(unsigned short v) { return float(v); }
    static __device__ unsigned short Store(float v)
    {
        return (unsigned short)fminf(fmaxf(rintf(v), 0.0f), 65535.0f);
    }
    static constexpr float kMax = 65535.0f;
};
template <> struct Sample<short> {
    static __device__ float Load(short v) { return float(v); }
    static __device__ short Store(float v) { return (short)fminf(fmaxf(rintf(v), -32768.0f), 32767.0f); }
    static constexpr float kMax = 32767.0f;
};
template <> struct Sample<__half> {
    static __device__ float Load(__half v) { return __half2float(v); }
    static __device__ __half Store(float v) { return __float2half_rn(v); }
    static constexpr float kMax = 65504.0f;
};
template <> struct Sample<float> {
    static __device__ float Load(float v) { return v; }
    static __device__ float Store(float v) { return v; }
    static constexpr float kMax = 3.402823466e38f;
};

// Mode 0 reorders only; 1 scales; 2 scales and keeps results within the
// 15-bit range of a white value of 0x8000.
template <class S, class D, int N, int Mode>
__device__ void Convert(const BufferData& out, const TextureData& in, int4 swizzle, float scale)
{
    const int x = out.rect[0] + int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = out.rect[1] + int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= out.rect[2] || y >= out.rect[3])
        return;
    const BufferData& src = in.data;
    if (x < src.rect[0] || y < src.rect[1] || x >= src.rect[2] || y >= src.rect[3])
        return;
    const S* s = reinterpret_cast<const S*>(src.pointer) +
                 (size_t(y - src.rect[1]) * src.pitch + size_t(x - src.rect[0])) * N;
    D* d = reinterpret_cast<D*>(out.pointer) + (size_t(y - out.rect[1]) * out.pitch + size_t(x - out.rect[0])) * N;
    const int map[4] = {swizzle.x, swizzle.y, swizzle.z, swizzle.w};
    for (int p = 0; p < N; ++p) {
        const int from = map[p] < N ? map[p] : p;
        float v = Sample<S>::Load(s[from]);
        if (Mode != 0)
            v *= scale;
        if (Mode == 2)
            v = fminf(fmaxf(v, 0.0f), 32768.0f);
        d[p] = Sample<D>::Store(v);
    }
}

#define VQ_ENTRY(name, S, D, N, Mode)                                                                                 \
    extern "C" __global__ void name(BufferData out, TextureData in, int4 swizzle, float scale)                        \
    {                                                                                                                  \
        Convert<S, D, N, Mode>(out, in, swizzle, scale);                                                               \
    }
#define VQ_SWIZZLE(name, S, D, N)                                                                                      \
    extern "C" __global__ void name(BufferData out, TextureData in, int4 swizzle)                                      \
    {                                                                                                                  \
        Convert<S, D, N, 0>(out, in, swizzle, 1.0f);                                                                   \
    }

#define VQ_ALL_CHANNELS(prefix, T, Word, Mode)                                                                        \
    VQ_ENTRY(prefix##_1_##Word, T, T, 1, Mode)                                                                         \
    VQ_ENTRY(prefix##_2_##Word, T, T, 2, Mode)                                                                         \
    VQ_ENTRY(prefix##_3_##Word, T, T, 3, Mode)                                                                         \
    VQ_ENTRY(prefix##_4_##Word, T, T, 4, Mode)

#define VQ_TYPE(T, Word)                                                                                               \
    VQ_SWIZZLE(Swizzle_4_##Word, T, T, 4)                                                                              \
    VQ_ALL_CHANNELS(SwizzleConv, T, Word, 1)                                                                           \
    VQ_ALL_CHANNELS(SwizzleConvClamp, T, Word, 2)

VQ_TYPE(unsigned char, UInt8)
VQ_TYPE(signed char, SInt8)
VQ_TYPE(unsigned short, UInt16)
VQ_TYPE(short, SInt16)
VQ_TYPE(__half, Half)
VQ_TYPE(float, Float)

// Half <-> float, named after the destination's type.
VQ_ENTRY(SwizzleConvHalfFloat_1_Half, float, __half, 1, 1)
VQ_ENTRY(SwizzleConvHalfFloat_2_Half, float, __half, 2, 1)
VQ_ENTRY(SwizzleConvHalfFloat_3_Half, float, __half, 3, 1)
VQ_ENTRY(SwizzleConvHalfFloat_4_Half, float, __half, 4, 1)
VQ_ENTRY(SwizzleConvHalfFloat_1_Float, __half, float, 1, 1)
VQ_ENTRY(SwizzleConvHalfFloat_2_Float, __half, float, 2, 1)
VQ_ENTRY(SwizzleConvHalfFloat_3_Float, __half, float, 3, 1)
VQ_ENTRY(SwizzleConvHalfFloat_4_Float, __half, float, 4, 1)
