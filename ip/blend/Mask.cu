// The mask filter on CUDA (program "Mask", entries "Mask<mode>[Inv]_<order>_
// <type>"). Per pixel a mask value m from the third input, the mean of its
// colour channels (the integer mean, truncated) or its alpha, with white at
// 1 and 0 outside that input; 1 - m when inverted; then
//   composite: every channel = first + (second - first) x m
//   RGB target: colour channels = m x white, alpha = the first input's
//   alpha target: all four channels = m x white
// Integer results are truncated toward zero and saturated.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/blend/MaskCuda.cuh"

template <int R, int G, int B, int A, class T, bool FromColor, int Target, bool Inv>
__device__ void Mask(const BufferData& out, const TextureData& first, const TextureData& second,
                     const TextureData& mask)
{
    int x, y;
    if (OutputPixel(out, x, y))
        VqMask::MaskPixel<R, G, B, A, T, FromColor, Target, Inv>(out, first, second, mask, x, y);
}

#define VQ_MASK_ENTRY(Name, FromColor, Target, Inv, Order, R, G, B, A, T, Word)                                        \
    extern "C" __global__ void Name##_##Order##_##Word(BufferData out, TextureData first, TextureData second,         \
                                                       TextureData mask)                                               \
    {                                                                                                                  \
        Mask<R, G, B, A, T, FromColor, Target, Inv>(out, first, second, mask);                                        \
    }
#define VQ_MASK_MODES(Order, R, G, B, A, T, Word)                                                                      \
    VQ_MASK_ENTRY(MaskCompRGB, true, 0, false, Order, R, G, B, A, T, Word)                                             \
    VQ_MASK_ENTRY(MaskCompRGBInv, true, 0, true, Order, R, G, B, A, T, Word)                                           \
    VQ_MASK_ENTRY(MaskCompAlpha, false, 0, false, Order, R, G, B, A, T, Word)                                          \
    VQ_MASK_ENTRY(MaskCompAlphaInv, false, 0, true, Order, R, G, B, A, T, Word)                                        \
    VQ_MASK_ENTRY(MaskRGBRGB, true, 1, false, Order, R, G, B, A, T, Word)                                              \
    VQ_MASK_ENTRY(MaskRGBRGBInv, true, 1, true, Order, R, G, B, A, T, Word)                                            \
    VQ_MASK_ENTRY(MaskRGBAlpha, false, 1, false, Order, R, G, B, A, T, Word)                                           \
    VQ_MASK_ENTRY(MaskRGBAlphaInv, false, 1, true, Order, R, G, B, A, T, Word)                                         \
    VQ_MASK_ENTRY(MaskAlphaRGB, true, 2, false, Order, R, G, B, A, T, Word)                                            \
    VQ_MASK_ENTRY(MaskAlphaRGBInv, true, 2, true, Order, R, G, B, A, T, Word)                                          \
    VQ_MASK_ENTRY(MaskAlphaAlpha, false, 2, false, Order, R, G, B, A, T, Word)                                         \
    VQ_MASK_ENTRY(MaskAlphaAlphaInv, false, 2, true, Order, R, G, B, A, T, Word)
#define VQ_MASK_TYPE(T, Word)                                                                                          \
    VQ_MASK_MODES(RGBA, 0, 1, 2, 3, T, Word)                                                                           \
    VQ_MASK_MODES(ARGB, 1, 2, 3, 0, T, Word)                                                                           \
    VQ_MASK_MODES(BGRA, 2, 1, 0, 3, T, Word)

VQ_MASK_TYPE(unsigned char, UInt8)
VQ_MASK_TYPE(short, SInt16)
VQ_MASK_TYPE(unsigned short, UInt16)
VQ_MASK_TYPE(__half, Half)
VQ_MASK_TYPE(float, Float)
