// The difference filter on CUDA: the absolute difference of two layers per
// channel, alpha included (integer results cannot exceed the type's range).
// Entries "kmain_<channels>_<type>" for the kernel-variant rule.
#include "gpgpu/CudaKernelRecords.cuh"

template <class T> __device__ T AbsDiff(T a, T b) { return a > b ? T(a - b) : T(b - a); }
template <> __device__ short AbsDiff(short a, short b)
{
    const int d = int(a) - int(b);
    const int m = d < 0 ? -d : d;
    return short(m > 32767 ? 32767 : m);
}
template <> __device__ __half AbsDiff(__half a, __half b)
{
    return __float2half_rn(fabsf(__half2float(a) - __half2float(b)));
}
template <> __device__ float AbsDiff(float a, float b) { return fabsf(a - b); }

template <class T, int N>
__device__ void Difference(const BufferData& out, const TextureData& a, const TextureData& b)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !Inside(a.data, x, y) || !Inside(b.data, x, y))
        return;
    const T* p = PixelAt<T, N>(a.data, x, y);
    const T* q = PixelAt<T, N>(b.data, x, y);
    T* o = PixelAt<T, N>(out, x, y);
    for (int c = 0; c < N; ++c)
        o[c] = AbsDiff<T>(p[c], q[c]);
}

#define VQ_DIFFERENCE(T, Word)                                                                                         \
    extern "C" __global__ void kmain_1_##Word(BufferData out, TextureData a, TextureData b)                           \
    {                                                                                                                  \
        Difference<T, 1>(out, a, b);                                                                                   \
    }                                                                                                                  \
    extern "C" __global__ void kmain_4_##Word(BufferData out, TextureData a, TextureData b)                           \
    {                                                                                                                  \
        Difference<T, 4>(out, a, b);                                                                                   \
    }

VQ_DIFFERENCE(unsigned char, UInt8)
VQ_DIFFERENCE(unsigned short, UInt16)
VQ_DIFFERENCE(short, SInt16)
VQ_DIFFERENCE(__half, Half)
VQ_DIFFERENCE(float, Float)
