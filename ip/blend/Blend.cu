// The blend filter on CUDA: the backdrop (first input) and the source
// (second input) laid over each other in one of the 43 modes, with the
// source's alpha times the opacity. Inputs read transparent black outside
// their rectangles. The arithmetic follows the CPU kernels step by step in
// single precision: integer colours are composited in stored units and only
// the alphas normalised, the channel functions work on 0..1, integer stores
// round half up (floor(x + 0.5)) and saturate, float stores are unrounded.
//
// Entries "k<Mode>_<ORDER>_<type>" for the kernel-variant rule, plus
// "kBehind": Normal with the layers exchanged (the first input over the
// second). Each entry hands its mode and channel order to one shared
// per-type routine.
#include "gpgpu/CudaKernelRecords.cuh"

namespace {

enum Mode {
    kNormal, kDarken, kMultiply, kColorBurn, kClassicColorBurn, kLinearBurn, kDarkerColor, kAdd, kLighten, kScreen,
    kColorDodge, kClassicColorDodge, kLinearDodge, kLighterColor, kOverlay, kSoftLight, kHardLight, kLinearLight,
    kVividLight, kPinLight, kHardMix, kDifference, kClassicDifference, kExclusion, kSubtract, kDivide, kHue,
    kSaturation, kColor, kLuminosity, kStencilAlpha, kStencilLuma, kSilhouetteAlpha, kSilhouetteLuma, kAlphaAdd,
    kLuminescentPremul, kAverage, kNegation, kReflect, kGlow, kPhoenix, kBehind, kReplace
};

// min and max as comparisons: a NaN operand yields the second operand.
__device__ inline float Min(float x, float y) { return x < y ? x : y; }
__device__ inline float Max(float x, float y) { return x > y ? x : y; }

// ---- channel functions B(cb, cs) on 0..1: backdrop first, source second ----

__device__ float ChannelFn(int mode, float cb, float cs)
{
    switch (mode) {
    case kMultiply: return cb * cs;
    case kColorBurn: return cs <= 0.0f ? cs : 1.0f - Min(1.0f, (1.0f - cb) / cs);
    case kLinearBurn: return Max(0.0f, (cb + cs) - 1.0f);
    case kAdd: return cb + cs;
    case kScreen: return 1.0f - (1.0f - cb) * (1.0f - cs);
    case kColorDodge: return cs >= 1.0f ? cs : Min(1.0f, cb / (1.0f - cs));
    case kLinearDodge: return Min(1.0f, cb + cs);
    case kOverlay:
    case kHardLight:  // called with the source first
        return cb < 0.5f ? (cb + cb) * cs : 1.0f - ((1.0f - cb) + (1.0f - cb)) * (1.0f - cs);
    case kLinearLight:
        return cs < 0.5f ? Max(0.0f, ((cs + cs) + cb) - 1.0f) : Min(1.0f, ((cs - 0.5f) + (cs - 0.5f)) + cb);
    case kVividLight:
    case kHardMix: {
        float v;
        if (cs < 0.5f) {
            const float d = cs + cs;
            v = d <= 0.0f ? d : 1.0f - Min(1.0f, (1.0f - cb) / d);
        } else {
            const float e = (cs - 0.5f) + (cs - 0.5f);
            v = e >= 1.0f ? e : Min(1.0f, cb / (1.0f - e));
        }
        return mode == kHardMix ? (v < 0.5f ? 0.0f : 1.0f) : v;
    }
    case kPinLight: return cs < 0.5f ? Min(cb, cs + cs) : Max(cb, (cs - 0.5f) + (cs - 0.5f));
    case kDifference: return fabsf(cb - cs);
    case kExclusion: return (cb + cs) - (cb + cb) * cs;
    case kSubtract: return cb - cs;
    case kDivide: {
        // Kept finite: a transparent backdrop's zero alpha would turn an
        // infinity into NaN.
        if (cs == 0.0f)
            return cs;
        const float q = cb / cs;
        return q > 3.40282347e+38f ? 3.40282347e+38f : q < -3.40282347e+38f ? -3.40282347e+38f : q;
    }
    case kAverage: return (cb + cs) * 0.5f;
    case kNegation: return 1.0f - fabsf((1.0f - cb) - cs);
    case kReflect:
    case kGlow:  // called with the source first
        return cs >= 1.0f ? cs : Min(1.0f, (cb * cb) / (1.0f - cs));
    case kPhoenix: {
        float m = cs, M = cb;
        if (cb < cs) {
            m = cb;
            M = cs;
        }
        return (m - M) + 1.0f;
    }
    default: return cs;
    }
}

struct Colour {
    float r, g, b;
};

__device__ inline float Lum(const Colour& c) { return ((c.r * 30.0f + c.g * 59.0f) + c.b * 11.0f) / 100.0f; }

__device__ inline float Sat(const Colour& c)
{
    const float h = c.g > c.r ? c.g : c.r;
    const float mx = c.b > h ? c.b : h;
    const float k = c.r > c.g ? c.g : c.r;
    const float mn = k > c.b ? c.b : k;
    return mx - mn;
}

// Shifts the colour to luminosity l, then pulls the channels toward their
// luma until none lies outside 0..1 (a spread that is not positive makes
// every channel the luma).
__device__ Colour SetLum(const Colour& c, float l)
{
    const float d = l - Lum(c);
    float r = c.r + d, g = c.g + d, b = c.b + d;
    const float L = (r * 0.3f + g * 0.59f) + b * 0.11f;
    const float m = r > g ? g : r;
    const float n = b < m ? b : m;
    const float M = g > r ? g : r;
    const float x = b > M ? b : M;
    if (n < 0.0f) {
        const float span = L - n;
        if (!(span > 0.0f)) {
            r = g = b = L;
        } else {
            r = ((r - L) * L) / span + L;
            g = ((g - L) * L) / span + L;
            b = ((b - L) * L) / span + L;
        }
    }
    if (x > 1.0f) {
        const float span = x - L;
        if (!(span > 0.0f)) {
            r = g = b = L;
        } else {
            r = ((r - L) * (1.0f - L)) / span + L;
            g = ((g - L) * (1.0f - L)) / span + L;
            b = ((b - L) * (1.0f - L)) / span + L;
        }
    }
    return {r, g, b};
}

// The largest channel becomes s, the smallest 0, the middle one its place
// between them; a colour without spread becomes black.
__device__ Colour SetSat(const Colour& c, float s)
{
    const float c0 = c.r, c1 = c.g, c2 = c.b;
    float lo = c0, hi = c1;
    if (c0 > c1) {
        lo = c1;
        hi = c0;
    }
    float mn = lo, t = c2;
    if (lo > c2) {
        mn = c2;
        t = lo;
    }
    float mid = hi, mx = t;
    if (hi > t) {
        mid = t;
        mx = hi;
    }
    Colour o{0.0f, 0.0f, 0.0f};
    if (!(mx > mn))
        return o;
    const float m = ((mid - mn) * s) / (mx - mn);
    if (c0 == mx) {
        o.r = s;
        (c1 > c2 ? o.g : o.b) = m;
    } else if (c1 == mx) {
        o.g = s;
        (c0 > c2 ? o.r : o.b) = m;
    } else {
        o.b = s;
        (c0 > c1 ? o.r : o.g) = m;
    }
    return o;
}

__device__ float SoftLightChannel(float cb, float cs, float ab, float f)
{
    const float c = (cb - 0.5f) * ab + 0.5f;
    const float d = c < 0.25f ? ((c * 16.0f - 12.0f) * c + 4.0f) * c : sqrtf(c);
    const float r = cs < 0.5f ? c - ((1.0f - (cs + cs)) * c) * (1.0f - c) : (d - c) * ((cs + cs) - 1.0f) + c;
    return (r - cb) * f + cb;
}

// The stored units of one buffer format: white W, the limits of integer
// stores, and whether samples are floating point.
struct Units {
    float W, lo, hi;
    bool isFloat;
    __device__ float Unit(float v) const { return isFloat ? v : v / W; }
    __device__ float Clamp(float t) const
    {
        t = t > lo ? t : lo;  // a NaN takes the lower bound
        return t < hi ? t : hi;
    }
    __device__ float Round(float x) const { return isFloat ? x : floorf(Clamp(x + 0.5f)); }
    __device__ float RoundUnit(float y) const { return isFloat ? y : Round(y * W); }
    __device__ float Trunc(float x) const { return isFloat ? x : truncf(Clamp(x)); }
    __device__ float ClampUnit(float y) const { return isFloat ? y : truncf(Clamp(y * W)); }
};

template <class T> __device__ Units UnitsOf(const BufferData& b)
{
    Units u;
    u.isFloat = SampleRange<T>::lo < -1.0e38f;
    u.W = SampleRange<T>::full * b.scale;
    u.lo = SampleRange<T>::lo;
    u.hi = fminf(SampleRange<T>::full, b.maximum * SampleRange<T>::full * b.scale);
    return u;
}

template <class T> __device__ inline T Store(float v) { return T(int(v)); }
template <> __device__ inline float Store<float>(float v) { return v; }
template <> __device__ inline __half Store<__half>(float v) { return __float2half_rn(v); }

// A pixel in stored units, channels in memory order.
struct Px {
    float c[4];
};


template <class T> __device__ Px LoadPixel(const BufferData& b, int x, int y)
{
    Px p{{0.0f, 0.0f, 0.0f, 0.0f}};
    if (Inside(b, x, y)) {
        const T* s = PixelAt<const T, 4>(b, x, y);
        for (int i = 0; i < 4; ++i)
            p.c[i] = SampleValue(s[i]);
    }
    return p;
}

// Lays the blended colour t (alpha the source's) over the backdrop.
__device__ Px Composite(const Units& u, const Px& b, const Px& s, const Px& t, const int* k, float o)
{
    const float as = u.Unit(t.c[k[3]] * o), ab = u.Unit(b.c[k[3]]);
    const float ao = (as + ab) - as * ab;
    const float q = as / ao;
    const float f = ao > 0.0f ? q : as;
    Px out;
    for (int i = 0; i < 3; ++i) {
        const int c = k[i];
        const float v = (t.c[c] - s.c[c]) * ab + s.c[c];
        out.c[c] = u.Round((v - b.c[c]) * f + b.c[c]);
    }
    out.c[k[3]] = u.RoundUnit(ao);
    return out;
}

__device__ inline float Multiply8(float b, float s)
{
    const int x = int(b * s) + 128;
    return float((x + (x >> 8)) >> 8);
}

__device__ Px BlendPixel(int mode, const Units& u, const Px& b, const Px& s, const int* k, float o)
{
    const int R = k[0], G = k[1], B = k[2], A = k[3];
    Px out = b;
    switch (mode) {
    case kMultiply: case kColorBurn: case kLinearBurn: case kScreen: case kColorDodge: case kLinearDodge:
    case kOverlay: case kLinearLight: case kVividLight: case kPinLight: case kHardMix: case kDifference:
    case kExclusion: case kAverage: case kNegation: case kReflect: case kPhoenix: case kAdd: case kSubtract:
    case kDivide: case kHardLight: case kGlow: {
        const bool exchanged = mode == kHardLight || mode == kGlow;
        const bool clamped = mode == kAdd || mode == kSubtract || mode == kDivide;
        const bool byte = mode == kMultiply && !u.isFloat && u.W == 255.0f;
        const Px& first = exchanged ? s : b;
        const Px& second = exchanged ? b : s;
        Px t;
        for (int i = 0; i < 3; ++i) {
            const int c = k[i];
            if (byte) {
                t.c[c] = Multiply8(first.c[c], second.c[c]);
            } else {
                const float y = ChannelFn(mode, u.Unit(first.c[c]), u.Unit(second.c[c]));
                t.c[c] = clamped ? u.ClampUnit(y) : u.RoundUnit(y);
            }
        }
        t.c[A] = s.c[A];
        return Composite(u, b, s, t, k, o);
    }
    case kDarkerColor:
    case kLighterColor: {
        // The weighted sum of the channel differences, not two lumas.
        const float d = ((s.c[R] - b.c[R]) * 0.3f + (s.c[G] - b.c[G]) * 0.59f) + (s.c[B] - b.c[B]) * 0.11f;
        const bool backdrop = mode == kDarkerColor ? d > 0.0f : d < 0.0f;
        Px t = backdrop ? b : s;
        t.c[A] = s.c[A];
        return Composite(u, b, s, t, k, o);
    }
    case kHue: case kSaturation: case kColor: case kLuminosity: {
        const Colour cb{u.Unit(b.c[R]), u.Unit(b.c[G]), u.Unit(b.c[B])};
        const Colour cs{u.Unit(s.c[R]), u.Unit(s.c[G]), u.Unit(s.c[B])};
        Colour m;
        if (mode == kHue)
            m = SetLum(SetSat(cs, Sat(cb)), Lum(cb));
        else if (mode == kSaturation)
            m = SetLum(SetSat(cb, Sat(cs)), Lum(cb));
        else if (mode == kColor)
            m = SetLum(cs, Lum(cb));
        else
            m = SetLum(cb, Lum(cs));
        Px t;
        t.c[R] = u.RoundUnit(m.r);
        t.c[G] = u.RoundUnit(m.g);
        t.c[B] = u.RoundUnit(m.b);
        t.c[A] = s.c[A];
        return Composite(u, b, s, t, k, o);
    }
    case kStencilAlpha: case kStencilLuma: case kSilhouetteAlpha: case kSilhouetteLuma: {
        // Only the backdrop's alpha changes.
        const float sa = u.Unit(s.c[A] * o), ab = u.Unit(b.c[A]);
        float m = sa;
        if (mode == kStencilLuma || mode == kSilhouetteLuma)
            m = u.Unit((s.c[R] * 0.3f + s.c[G] * 0.59f) + s.c[B] * 0.11f) * sa;
        if (mode == kSilhouetteAlpha || mode == kSilhouetteLuma)
            m = 1.0f - m;
        out.c[A] = u.RoundUnit(m * ab);
        return out;
    }
    case kReplace:
        for (int i = 0; i < 3; ++i)
            out.c[k[i]] = u.Trunc((s.c[k[i]] - b.c[k[i]]) * o + b.c[k[i]]);
        out.c[A] = s.c[A];
        return out;
    case kClassicColorBurn: case kClassicColorDodge: case kClassicDifference: {
        // Colours weighted by their alphas; the source alpha is normalised
        // before the opacity multiplies it.
        const float as = u.Unit(s.c[A]) * o, ab = u.Unit(b.c[A]);
        const float ao = (as + ab) - as * ab;
        const float inv = 1.0f / ao;
        const float r = ao > 0.0f ? inv : 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float cb = u.Unit(b.c[k[i]]), cs = u.Unit(s.c[k[i]]);
            float v;
            if (mode == kClassicColorBurn) {
                float h = (1.0f - cs) * as;
                if (!(h >= 1.0f))
                    h = Min(1.0f, ((1.0f - cb) * ab) / (1.0f - h));
                if (ao > 0.0f)
                    h = r * h;
                v = 1.0f - h;
            } else if (mode == kClassicColorDodge) {
                float h = as * cs;
                if (!(h >= 1.0f))
                    h = Min(1.0f, (ab * cb) / (1.0f - h));
                v = ao > 0.0f ? r * h : h;
            } else {
                const float d = fabsf(cb * ab - cs * as);
                v = ao > 0.0f ? r * d : d;
            }
            out.c[k[i]] = u.RoundUnit(v);
        }
        out.c[A] = u.RoundUnit(ao);
        return out;
    }
    default: {
        // Normal, AlphaAdd, LuminescentPremul, Darken, Lighten and SoftLight
        // fold the alphas in themselves.
        const float as = u.Unit(s.c[A] * o), ab = u.Unit(b.c[A]);
        float ao;
        if (mode == kAlphaAdd) {
            const float sum = ab + as;
            ao = 1.0f < sum ? 1.0f : sum;
        } else {
            ao = (as + ab) - as * ab;
        }
        const float q = as / ao, inv = 1.0f / ao;
        const float f = ao > 0.0f ? q : as;
        for (int i = 0; i < 3; ++i) {
            const int c = k[i];
            const float vb = b.c[c], vs = s.c[c];
            if (mode == kLuminescentPremul) {
                const float r = ao > 0.0f ? inv : 0.0f;
                const float w = ao > 0.0f ? 1.0f - as * r : 1.0f - as;
                out.c[c] = u.Round(vb * w + vs * r);
            } else if (mode == kLighten) {
                const float m = Max(vb * ab, vs);
                out.c[c] = u.Round((m - vb) * f + vb);
            } else if (mode == kDarken) {
                const float cb = u.Unit(vb), cs = u.Unit(vs);
                const float m = Min((cb - 1.0f) * ab + 1.0f, cs);
                out.c[c] = u.RoundUnit((m - cb) * f + cb);
            } else if (mode == kSoftLight) {
                out.c[c] = u.RoundUnit(SoftLightChannel(u.Unit(vb), u.Unit(vs), ab, f));
            } else {
                out.c[c] = u.Round((vs - vb) * f + vb);
            }
        }
        out.c[A] = u.RoundUnit(ao);
        return out;
    }
    }
}

// Channel positions of R, G, B, A by order code: 0 RGBA, 1 ARGB, 2 BGRA.
__constant__ int kPositions[3][4] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 1, 0, 3}};

template <class T>
__device__ __noinline__ void Blend(int mode, int order, const BufferData& out, const TextureData& first,
                                   const TextureData& second, float opacity)
{
    int x, y;
    if (!OutputPixel(out, x, y))
        return;
    const Units u = UnitsOf<T>(out);
    const bool behind = mode == kBehind;
    const Px b = LoadPixel<T>(behind ? second.data : first.data, x, y);
    const Px s = LoadPixel<T>(behind ? first.data : second.data, x, y);
    const Px r = BlendPixel(behind ? int(kNormal) : mode, u, b, s, kPositions[order], opacity);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int i = 0; i < 4; ++i)
        o[i] = Store<T>(r.c[i]);
}

} // namespace

#define VQ_BLEND_ENTRY(Name, Order, OrderCode, T, Word)                                                                \
    extern "C" __global__ void k##Name##_##Order##_##Word(BufferData out, TextureData first, TextureData second,      \
                                                          float opacity)                                               \
    {                                                                                                                  \
        Blend<T>(k##Name, OrderCode, out, first, second, opacity);                                                     \
    }
#define VQ_BLEND_ORDERS(Name, T, Word)                                                                                 \
    VQ_BLEND_ENTRY(Name, RGBA, 0, T, Word) VQ_BLEND_ENTRY(Name, ARGB, 1, T, Word) VQ_BLEND_ENTRY(Name, BGRA, 2, T, Word)
#define VQ_BLEND_MODES(T, Word)                                                                                        \
    VQ_BLEND_ORDERS(Normal, T, Word) VQ_BLEND_ORDERS(Darken, T, Word) VQ_BLEND_ORDERS(Multiply, T, Word)              \
    VQ_BLEND_ORDERS(ColorBurn, T, Word) VQ_BLEND_ORDERS(ClassicColorBurn, T, Word)                                    \
    VQ_BLEND_ORDERS(LinearBurn, T, Word) VQ_BLEND_ORDERS(DarkerColor, T, Word) VQ_BLEND_ORDERS(Add, T, Word)          \
    VQ_BLEND_ORDERS(Lighten, T, Word) VQ_BLEND_ORDERS(Screen, T, Word) VQ_BLEND_ORDERS(ColorDodge, T, Word)           \
    VQ_BLEND_ORDERS(ClassicColorDodge, T, Word) VQ_BLEND_ORDERS(LinearDodge, T, Word)                                 \
    VQ_BLEND_ORDERS(LighterColor, T, Word) VQ_BLEND_ORDERS(Overlay, T, Word) VQ_BLEND_ORDERS(SoftLight, T, Word)      \
    VQ_BLEND_ORDERS(HardLight, T, Word) VQ_BLEND_ORDERS(LinearLight, T, Word) VQ_BLEND_ORDERS(VividLight, T, Word)    \
    VQ_BLEND_ORDERS(PinLight, T, Word) VQ_BLEND_ORDERS(HardMix, T, Word) VQ_BLEND_ORDERS(Difference, T, Word)         \
    VQ_BLEND_ORDERS(ClassicDifference, T, Word) VQ_BLEND_ORDERS(Exclusion, T, Word)                                   \
    VQ_BLEND_ORDERS(Subtract, T, Word) VQ_BLEND_ORDERS(Divide, T, Word) VQ_BLEND_ORDERS(Hue, T, Word)                 \
    VQ_BLEND_ORDERS(Saturation, T, Word) VQ_BLEND_ORDERS(Color, T, Word) VQ_BLEND_ORDERS(Luminosity, T, Word)         \
    VQ_BLEND_ORDERS(StencilAlpha, T, Word) VQ_BLEND_ORDERS(StencilLuma, T, Word)                                      \
    VQ_BLEND_ORDERS(SilhouetteAlpha, T, Word) VQ_BLEND_ORDERS(SilhouetteLuma, T, Word)                                \
    VQ_BLEND_ORDERS(AlphaAdd, T, Word) VQ_BLEND_ORDERS(LuminescentPremul, T, Word) VQ_BLEND_ORDERS(Average, T, Word)  \
    VQ_BLEND_ORDERS(Negation, T, Word) VQ_BLEND_ORDERS(Reflect, T, Word) VQ_BLEND_ORDERS(Glow, T, Word)               \
    VQ_BLEND_ORDERS(Phoenix, T, Word) VQ_BLEND_ORDERS(Behind, T, Word) VQ_BLEND_ORDERS(Replace, T, Word)

VQ_BLEND_MODES(unsigned char, UInt8)
VQ_BLEND_MODES(unsigned short, UInt16)
VQ_BLEND_MODES(short, SInt16)
VQ_BLEND_MODES(__half, Half)
VQ_BLEND_MODES(float, Float)
