// The CUDA back end's conversion kernels: for every pixel of the output,
// destination channel p = source channel swizzle[p], times scale, written in
// the destination's type. The variants are named after the destination's
// channel count and type ("SwizzleConv_4_UInt8"); the driver picks them per
// launch. Threads map to the output's pixels from its first one; the source
// is read at the same image coordinates (CudaConvert.cuh).
#include "gpgpu/CudaConvert.cuh"
#include "gpgpu/CudaKernelRecords.cuh"

template <class S, class D, int N, int Mode>
__device__ void Convert(const BufferData& out, const TextureData& in, int4 swizzle, float scale)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    const int map[4] = {swizzle.x, swizzle.y, swizzle.z, swizzle.w};
    VqConvert::ConvertPixel<S, D, N, Mode>(out, in.data, x, y, map, scale);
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
