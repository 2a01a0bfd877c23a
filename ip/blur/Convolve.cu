// The Gaussian convolution passes on CUDA (program "Convolve" and the
// first- and second-derivative programs "ConvolveX_1" ... "ConvolveY_2"):
// one target pixel per thread, the weights generated from "ksetup" (see
// ConvolveKernels.cuh). The "Blend" entries are those built where the device
// samples images of the format; these read the same records.
//
// Entries by the kernel-variant rule: the Gaussian "ConvolveX_<channels>_
// <type>" (one channel for the distance images of the domain-transform
// blur), the derivatives four-channel only and named with the channel order
// ("ConvolveX_1_RGBA_UInt8"), so that no derivative name is taken for a
// one-channel Gaussian one.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/ConvolveKernels.cuh"

template <class T, int N, int AX, int ORDER>
__device__ void Convolve(const BufferData& out, const TextureData& in, float radius, int support, int subsample,
                         const Floats4& k)
{
    int x, y;
    if (OutputPixel(out, x, y))
        ConvolvePixel<T, N, AX, ORDER>(out, in, x, y, radius, support, subsample, k);
}

#define VQ_GAUSS(Name, AX, T, N, Word)                                                                                 \
    extern "C" __global__ void Name##_##N##_##Word(BufferData out, TextureData in, int support, int subsample,         \
                                                   Floats4 k)                                                          \
    {                                                                                                                  \
        Convolve<T, N, AX, 0>(out, in, 1.0f, support, subsample, k);                                                   \
    }
#define VQ_DERIV1(Name, AX, T, Order, Word)                                                                            \
    extern "C" __global__ void Name##_1_##Order##_##Word(BufferData out, TextureData in, int support, int subsample,   \
                                                         Floats4 k)                                                    \
    {                                                                                                                  \
        Convolve<T, 4, AX, 1>(out, in, 1.0f, support, subsample, k);                                                   \
    }
#define VQ_DERIV2(Name, AX, T, Order, Word)                                                                            \
    extern "C" __global__ void Name##_2_##Order##_##Word(BufferData out, TextureData in, float radius, int support,    \
                                                         int subsample, Floats4 k)                                     \
    {                                                                                                                  \
        Convolve<T, 4, AX, 2>(out, in, radius, support, subsample, k);                                                 \
    }
#define VQ_ORDERS(M, Name, AX, T, Word)                                                                                \
    M(Name, AX, T, RGBA, Word) M(Name, AX, T, ARGB, Word) M(Name, AX, T, BGRA, Word) M(Name, AX, T, ABGR, Word)
#define VQ_AXIS(Name, AX, T, Word)                                                                                     \
    VQ_GAUSS(Name, AX, T, 1, Word)                                                                                     \
    VQ_GAUSS(Name, AX, T, 4, Word)                                                                                     \
    VQ_ORDERS(VQ_DERIV1, Name, AX, T, Word)                                                                            \
    VQ_ORDERS(VQ_DERIV2, Name, AX, T, Word)
#define VQ_CONVOLVE(T, Word)                                                                                           \
    VQ_AXIS(ConvolveX, 0, T, Word)                                                                                     \
    VQ_AXIS(ConvolveY, 1, T, Word)                                                                                     \
    VQ_AXIS(ConvolveBlendX, 0, T, Word)                                                                                \
    VQ_AXIS(ConvolveBlendY, 1, T, Word)

VQ_CONVOLVE(unsigned char, UInt8)
VQ_CONVOLVE(unsigned short, UInt16)
VQ_CONVOLVE(short, SInt16)
VQ_CONVOLVE(__half, Half)
VQ_CONVOLVE(float, Float)
