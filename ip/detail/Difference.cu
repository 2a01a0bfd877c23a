// The difference filter on CUDA: the absolute difference of two layers per
// channel, alpha included (integer results cannot exceed the type's range).
// Entries "kmain_<channels>_<type>" for the kernel-variant rule.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/detail/DifferenceCuda.cuh"

template <class T, int N>
__device__ void Difference(const BufferData& out, const TextureData& a, const TextureData& b)
{
    int x, y;
    if (OutputPixel(out, x, y))
        VqDifference::DifferencePixel<T, N>(out, a, b, x, y);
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
