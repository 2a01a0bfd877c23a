// The alpha-copy filter on CUDA: the first layer's colour with the second
// layer's alpha. The alpha's place follows the channel order, so the entries
// are "kmain_<order>_<type>" for the kernel-variant rule.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/detail/CopyAlphaCuda.cuh"

template <class T, int Alpha>
__device__ void CopyAlpha(const BufferData& out, const TextureData& image, const TextureData& source)
{
    int x, y;
    if (OutputPixel(out, x, y))
        CopyAlphaPixel<T, Alpha>(out, image, source, x, y);
}

#define VQ_COPY_ALPHA(Order, Alpha, T, Word)                                                                           \
    extern "C" __global__ void kmain_##Order##_##Word(BufferData out, TextureData image, TextureData source)          \
    {                                                                                                                  \
        CopyAlpha<T, Alpha>(out, image, source);                                                                       \
    }
#define VQ_COPY_ALPHA_ORDERS(T, Word)                                                                                  \
    VQ_COPY_ALPHA(RGBA, 3, T, Word)                                                                                    \
    VQ_COPY_ALPHA(BGRA, 3, T, Word)                                                                                    \
    VQ_COPY_ALPHA(ARGB, 0, T, Word)

VQ_COPY_ALPHA_ORDERS(unsigned char, UInt8)
VQ_COPY_ALPHA_ORDERS(unsigned short, UInt16)
VQ_COPY_ALPHA_ORDERS(short, SInt16)
VQ_COPY_ALPHA_ORDERS(__half, Half)
VQ_COPY_ALPHA_ORDERS(float, Float)
