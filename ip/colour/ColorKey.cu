// The colour keys on CUDA (program "ColorKey", entries "ColorKey[Inv]",
// "ColorKeyMask[Inv]", "ColorKeyMaskAlpha[Inv]", "ColorKeyCC[Inv]",
// variants "<entry>_<order>_<type>"). The key k of the second input's
// colour is exp(-(dL^2 + dC^2 + dH^2) / 2) of its distances outside the key
// range in LCh (in units of sigma; the kernels get the inverse sigmas),
// 1 - k when inverted; then
//   ColorKey: every channel = first + (second - first) x k
//   ColorKeyMask: colour channels = k x white, alpha = the first's
//   ColorKeyMaskAlpha: all four channels = k x white
//   ColorKeyCC: the second's colour corrected in LCh by cc (hue turns,
//     chroma and lightness factors) mixed over the first by k, alpha too.
// The arithmetic and the levels are the processor's vector builds' (see
// ColorKeyCuda.cuh).
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/ColorKeyCuda.cuh"

// Mode 0 mix, 1 mask keeping alpha, 2 mask everything, 3 corrected mix.
template <int R, int G, int B, int A, class T, int Mode, bool Inv>
__device__ void ColorKey(const BufferData& out, const TextureData& first, const TextureData& second, float3 fgmin,
                         float3 fgmax, float3 inverseSigma, float3 cc)
{
    int x, y;
    const VqColorKey::KeyRange range = {{fgmin.x, fgmin.y, fgmin.z},
                                        {fgmax.x, fgmax.y, fgmax.z},
                                        {inverseSigma.x, inverseSigma.y, inverseSigma.z}};
    const float correction[3] = {cc.x, cc.y, cc.z};
    if (OutputPixel(out, x, y))
        VqColorKey::ColorKeyPixel<R, G, B, A, T, Mode, Inv>(out, first, second, x, y, range, correction);
}

#define VQ_KEY_ENTRY(Name, Mode, Inv, Order, R, G, B, A, T, Word)                                                      \
    extern "C" __global__ void Name##_##Order##_##Word(BufferData out, TextureData first, TextureData second,         \
                                                       float3 fgmin, float3 fgmax, float3 sigma)                       \
    {                                                                                                                  \
        ColorKey<R, G, B, A, T, Mode, Inv>(out, first, second, fgmin, fgmax, sigma, make_float3(0, 1, 1));            \
    }
#define VQ_KEY_CC_ENTRY(Name, Inv, Order, R, G, B, A, T, Word)                                                         \
    extern "C" __global__ void Name##_##Order##_##Word(BufferData out, TextureData first, TextureData second,         \
                                                       float3 fgmin, float3 fgmax, float3 sigma, float3 cc)            \
    {                                                                                                                  \
        ColorKey<R, G, B, A, T, 3, Inv>(out, first, second, fgmin, fgmax, sigma, cc);                                  \
    }
#define VQ_KEY_MODES(Order, R, G, B, A, T, Word)                                                                       \
    VQ_KEY_ENTRY(ColorKey, 0, false, Order, R, G, B, A, T, Word)                                                       \
    VQ_KEY_ENTRY(ColorKeyInv, 0, true, Order, R, G, B, A, T, Word)                                                     \
    VQ_KEY_ENTRY(ColorKeyMask, 1, false, Order, R, G, B, A, T, Word)                                                   \
    VQ_KEY_ENTRY(ColorKeyMaskInv, 1, true, Order, R, G, B, A, T, Word)                                                 \
    VQ_KEY_ENTRY(ColorKeyMaskAlpha, 2, false, Order, R, G, B, A, T, Word)                                              \
    VQ_KEY_ENTRY(ColorKeyMaskAlphaInv, 2, true, Order, R, G, B, A, T, Word)                                            \
    VQ_KEY_CC_ENTRY(ColorKeyCC, false, Order, R, G, B, A, T, Word)                                                     \
    VQ_KEY_CC_ENTRY(ColorKeyCCInv, true, Order, R, G, B, A, T, Word)
#define VQ_KEY_TYPE(T, Word)                                                                                           \
    VQ_KEY_MODES(RGBA, 0, 1, 2, 3, T, Word)                                                                            \
    VQ_KEY_MODES(ARGB, 1, 2, 3, 0, T, Word)                                                                            \
    VQ_KEY_MODES(BGRA, 2, 1, 0, 3, T, Word)

VQ_KEY_TYPE(unsigned char, UInt8)
VQ_KEY_TYPE(short, SInt16)
VQ_KEY_TYPE(unsigned short, UInt16)
VQ_KEY_TYPE(__half, Half)
VQ_KEY_TYPE(float, Float)
