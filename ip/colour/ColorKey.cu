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
// Integer results are truncated and saturated.
#include "gpgpu/CudaKernelRecords.cuh"
#include "ip/colour/ColorConvert.cuh"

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

// Mode 0 mix, 1 mask keeping alpha, 2 mask everything, 3 corrected mix.
template <int R, int G, int B, int A, class T, int Mode, bool Inv>
__device__ void ColorKey(const BufferData& out, const TextureData& first, const TextureData& second, float3 fgmin,
                         float3 fgmax, float3 inverseSigma, float3 cc)
{
    int x, y;
    if (!OutputPixel(out, x, y) || !HasPixels(second.data) || (Mode != 2 && !HasPixels(first.data)))
        return;
    const T* p1 = ClampedPixel<T, 4>(second.data, x, y);
    float r = ToUnit<T>(second.data, p1[R]), g = ToUnit<T>(second.data, p1[G]), b = ToUnit<T>(second.data, p1[B]);
    float L, C, H;
    RgbToLch(r, g, b, L, C, H);
    float k = Key(fgmin, fgmax, inverseSigma, H, C, L);
    if (Inv)
        k = 1.0f - k;
    T* o = PixelAt<T, 4>(out, x, y);
    const float white = SampleRange<T>::full * out.scale;
    if (Mode == 2) {
        const T v = StoreTruncated<T>(k * white);
        o[0] = o[1] = o[2] = o[3] = v;
        return;
    }
    const T* p0 = ClampedPixel<T, 4>(first.data, x, y);
    if (Mode == 0) {
        for (int c = 0; c < 4; ++c) {
            const float a = SampleValue(p0[c]), s = SampleValue(p1[c]);
            o[c] = StoreTruncated<T>((s - a) * k + a);
        }
    } else if (Mode == 1) {
        const T v = StoreTruncated<T>(k * white);
        const T alpha = p0[A];
        o[R] = o[G] = o[B] = v;
        o[A] = alpha;
    } else {
        float rgb[3] = {r, g, b};
        if (!(cc.x == 0.0f && cc.y == 1.0f && cc.z == 1.0f))
            LchToRgb(L * cc.z, C * cc.y, H + cc.x, rgb[0], rgb[1], rgb[2]);
        const int pos[3] = {R, G, B};
        const float a1 = SampleValue(p1[A]), a0 = SampleValue(p0[A]);
        for (int i = 0; i < 3; ++i) {
            float q = rgb[i] * white;
            if (SampleRange<T>::full != 1.0f && q != q)
                q = SampleRange<T>::lo;
            const float a = SampleValue(p0[pos[i]]);
            o[pos[i]] = StoreTruncated<T>((q - a) * k + a);
        }
        o[A] = StoreTruncated<T>((a1 - a0) * k + a0);
    }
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
