// The resampling passes of the reduced-resolution Gaussian on CUDA (program
// "GaussResize": "GaussResizeX", "GaussResizeY" and their "Blend" forms):
// each full-resolution target pixel is a weighted mean of the reduced
// source's pixels near its position. "filtParams" = {source pixels per
// target pixel, the weight's exponent factor, the window's half width in
// source pixels, the source's origin relative to the target's in target
// pixels}; a source pixel at distance d (times "ratio") weighs
// exp(factor x d^2); at most "maxLen" taps. Reads clamp to the source.
// Entries "GaussResizeX_<channels>_<type>".
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blur/ConvolveKernels.cuh"

template <class T, int N, int AX>
__device__ void Resize(const BufferData& out, const TextureData& in, int maxLen, float ratio, const Floats4& p)
{
    int x, y;
    if (OutputPixel(out, x, y))
        ResizePixel<T, N, AX>(out, in, x, y, maxLen, ratio, p);
}

#define VQ_RESIZE(Name, AX, T, N, Word)                                                                                \
    extern "C" __global__ void Name##_##N##_##Word(BufferData out, TextureData in, int maxLen, float ratio,           \
                                                   Floats4 p)                                                          \
    {                                                                                                                  \
        Resize<T, N, AX>(out, in, maxLen, ratio, p);                                                                   \
    }
#define VQ_RESIZE_TYPE(T, Word)                                                                                        \
    VQ_RESIZE(GaussResizeX, 0, T, 1, Word)                                                                             \
    VQ_RESIZE(GaussResizeX, 0, T, 4, Word)                                                                             \
    VQ_RESIZE(GaussResizeY, 1, T, 1, Word)                                                                             \
    VQ_RESIZE(GaussResizeY, 1, T, 4, Word)                                                                             \
    VQ_RESIZE(GaussResizeBlendX, 0, T, 1, Word)                                                                        \
    VQ_RESIZE(GaussResizeBlendX, 0, T, 4, Word)                                                                        \
    VQ_RESIZE(GaussResizeBlendY, 1, T, 1, Word)                                                                        \
    VQ_RESIZE(GaussResizeBlendY, 1, T, 4, Word)

VQ_RESIZE_TYPE(unsigned char, UInt8)
VQ_RESIZE_TYPE(unsigned short, UInt16)
VQ_RESIZE_TYPE(short, SInt16)
VQ_RESIZE_TYPE(__half, Half)
VQ_RESIZE_TYPE(float, Float)
