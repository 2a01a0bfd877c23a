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
// Samples turn into unit values and back as the processor's vector builds
// turn them (ColorKeyLevels.cuh): the mixes in unit values, integer results
// rounded to their nearest level, ties to even, and saturated.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/ColorConvert.cuh"
#include "ip/colour/ColorKeyLevels.cuh"

__device__ inline float WrapHue(float d) { return d < -0.5f ? d + 1.0f : d > 0.5f ? d - 1.0f : d; }

// Signed distance outside [lo, hi] in units of sigma; NaN fails both tests.
__device__ inline float Distance(float v, float lo, float hi, float inv)
{
    if (v < lo)
        return (v - lo) * inv;
    if (v > hi)
        return (v - hi) * inv;
    return 0.0f;
}

__device__ float Key(float3 fgmin, float3 fgmax, float3 inverseSigma, float H, float C, float L)
{
    const float h = fgmin.x + WrapHue(H - fgmin.x);
    const float dH = Distance(h, fgmin.x, fgmax.x, inverseSigma.x);
    const float dC = Distance(C, fgmin.y, fgmax.y, inverseSigma.y);
    const float dL = Distance(L, fgmin.z, fgmax.z, inverseSigma.z);
    return expf((-dL * dL * 0.5f - dC * dC * 0.5f) - dH * dH * 0.5f);
}

// A unit value stored in T: integer types as their level (ColorKeyLevels.cuh),
// floating-point types as they are.
template <class T> __device__ inline T Stored(const VqColorKey::Levels& l, float unit)
{
    return T(int(VqColorKey::Level(l, unit)));
}
template <> __device__ inline float Stored<float>(const VqColorKey::Levels& l, float unit) { return unit * l.white; }
template <> __device__ inline __half Stored<__half>(const VqColorKey::Levels& l, float unit)
{
    return __float2half_rn(unit * l.white);
}

// Mode 0 mix, 1 mask keeping alpha, 2 mask everything, 3 corrected mix.
template <int R, int G, int B, int A, class T, int Mode, bool Inv>
__device__ void ColorKey(const BufferData& out, const TextureData& first, const TextureData& second, float3 fgmin,
                         float3 fgmax, float3 inverseSigma, float3 cc)
{
    using VqColorKey::Unit;
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(second.data) || (Mode != 2 && !HasPixels(first.data)))
        return;
    const VqColorKey::Levels l = VqColorKey::LevelsOf(SampleRange<T>::full * out.scale, SampleRange<T>::lo < 0.0f);
    const T* p1 = ClampedPixel<T, 4>(second.data, x, y);
    float u1[4];
    for (int c = 0; c < 4; ++c)
        u1[c] = Unit(l, SampleValue(p1[c]));
    float L, C, H;
    RgbToLch(u1[R], u1[G], u1[B], L, C, H);
    float k = Key(fgmin, fgmax, inverseSigma, H, C, L);
    if (Inv)
        k = 1.0f - k;
    T* o = PixelAt<T, 4>(out, x, y);
    if (Mode == 1 || Mode == 2) {
        const T v = Stored<T>(l, k);
        const T alpha = Mode == 1 ? ClampedPixel<T, 4>(first.data, x, y)[A] : v;
        o[R] = o[G] = o[B] = v;
        o[A] = alpha;
        return;
    }
    const T* p0 = ClampedPixel<T, 4>(first.data, x, y);
    if (Mode == 3 && !(cc.x == 0.0f && cc.y == 1.0f && cc.z == 1.0f))
        LchToRgb(L * cc.z, C * cc.y, H + cc.x, u1[R], u1[G], u1[B]);
    for (int c = 0; c < 4; ++c)
        o[c] = Stored<T>(l, VqColorKey::Mix(Unit(l, SampleValue(p0[c])), u1[c], k));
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
