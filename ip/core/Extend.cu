// The edge extension on CUDA (program "Extend"): every output pixel is the
// input's nearest pixel, so the input's edges repeat outward; an input
// without pixels gives zeros. Samples move as their bits. Entries
// "kmain_<channels>_<type>" for the kernel-variant rule.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/core/ExtendCuda.cuh"

template <class T, int N>
__device__ void Extend(const BufferData& out, const TextureData& in)
{
    int x, y;
    if (OutputPixel(out, x, y))
        ExtendPixel<T, N>(out, in, x, y);
}

#define VQ_EXTEND(T, Word)                                                                                             \
    extern "C" __global__ void kmain_1_##Word(BufferData out, TextureData in) { Extend<T, 1>(out, in); }              \
    extern "C" __global__ void kmain_4_##Word(BufferData out, TextureData in) { Extend<T, 4>(out, in); }

VQ_EXTEND(unsigned char, UInt8)
VQ_EXTEND(unsigned char, SInt8)
VQ_EXTEND(unsigned short, UInt16)
VQ_EXTEND(unsigned short, SInt16)
VQ_EXTEND(unsigned short, Half)
VQ_EXTEND(unsigned int, Float)
