// The arithmetic of the CUDA program "Blend", for the device and the host:
// the backdrop (first input) and the source (second input) laid over each
// other in one of the blend modes, with the source's alpha times the
// opacity. Inputs read transparent black outside their rectangles. It
// follows the CPU kernels step by step in single precision, through the
// channel and colour functions they use (BlendPixel.h): integer colours are
// composited in stored units and only the alphas normalised, the channel
// functions work on 0..1, integer stores round half up (floor(x + 0.5)) and
// saturate, float stores are unrounded.
#pragma once
#include "gpgpu/CudaSamples.cuh"
#include "ip/blend/BlendMode.h"
#include "ip/blend/BlendPixel.h"

namespace VQ::IP::CudaBlend {

// The channel function of a separable mode on 0..1, backdrop first (HardLight
// and Glow are called with the source first).
VQ_HD inline float ChannelFn(int mode, float cb, float cs)
{
    switch (mode) {
    case kBlendMultiply: return BlendChannel_Multiply(cb, cs);
    case kBlendColorBurn: return BlendChannel_ColorBurn(cb, cs);
    case kBlendLinearBurn: return BlendChannel_LinearBurn(cb, cs);
    case kBlendAdd: return BlendChannel_Add(cb, cs);
    case kBlendScreen: return BlendChannel_Screen(cb, cs);
    case kBlendColorDodge: return BlendChannel_ColorDodge(cb, cs);
    case kBlendLinearDodge: return BlendChannel_LinearDodge(cb, cs);
    case kBlendOverlay:
    case kBlendHardLight: return BlendChannel_Overlay(cb, cs);
    case kBlendLinearLight: return BlendChannel_LinearLight(cb, cs);
    case kBlendVividLight: return BlendChannel_VividLight(cb, cs);
    case kBlendHardMix: return BlendChannel_HardMix(cb, cs);
    case kBlendPinLight: return BlendChannel_PinLight(cb, cs);
    case kBlendDifference: return BlendChannel_Difference(cb, cs);
    case kBlendExclusion: return BlendChannel_Exclusion(cb, cs);
    case kBlendSubtract: return BlendChannel_Subtract(cb, cs);
    case kBlendDivide: return BlendChannel_Divide(cb, cs);
    case kBlendAverage: return BlendChannel_Average(cb, cs);
    case kBlendNegation: return BlendChannel_Negation(cb, cs);
    case kBlendReflect:
    case kBlendGlow: return BlendChannel_Reflect(cb, cs);
    case kBlendPhoenix: return BlendChannel_Phoenix(cb, cs);
    default: return cs;
    }
}

// The stored units of one buffer format: white W, the limits of integer
// stores, and whether samples are floating point.
struct Units {
    float W, lo, hi;
    bool isFloat;
    VQ_HD float Unit(float v) const { return isFloat ? v : v / W; }
    VQ_HD float Clamp(float t) const
    {
        t = t > lo ? t : lo;  // a NaN takes the lower bound
        return t < hi ? t : hi;
    }
    VQ_HD float Round(float x) const { return isFloat ? x : floorf(Clamp(x + 0.5f)); }
    VQ_HD float RoundUnit(float y) const { return isFloat ? y : Round(y * W); }
    VQ_HD float Trunc(float x) const { return isFloat ? x : truncf(Clamp(x)); }
    VQ_HD float ClampUnit(float y) const { return isFloat ? y : truncf(Clamp(y * W)); }
};

template <class T> VQ_HD inline Units UnitsOf(const BufferData& b)
{
    Units u;
    u.isFloat = SampleRange<T>::lo < -1.0e38f;
    u.W = SampleRange<T>::full * b.scale;
    u.lo = SampleRange<T>::lo;
    u.hi = fminf(SampleRange<T>::full, b.maximum * SampleRange<T>::full * b.scale);
    return u;
}

template <class T> VQ_HD inline T Store(float v) { return T(int(v)); }
template <> VQ_HD inline float Store<float>(float v) { return v; }
template <> VQ_HD inline SampleHalf Store<SampleHalf>(float v) { return HalfOf(v); }

// A pixel in stored units, channels in memory order.
struct Px {
    float c[4];
};

template <class T> VQ_HD inline Px LoadPixel(const BufferData& b, int x, int y)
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
VQ_HD inline Px Composite(const Units& u, const Px& b, const Px& s, const Px& t, const int* k, float o)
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

VQ_HD inline float Multiply8(float b, float s)
{
    const int x = int(b * s) + 128;
    return float((x + (x >> 8)) >> 8);
}

VQ_HD inline Px BlendPixel(int mode, const Units& u, const Px& b, const Px& s, const int* k, float o)
{
    const int R = k[0], G = k[1], B = k[2], A = k[3];
    Px out = b;
    switch (mode) {
    case kBlendMultiply: case kBlendColorBurn: case kBlendLinearBurn: case kBlendScreen: case kBlendColorDodge: case kBlendLinearDodge:
    case kBlendOverlay: case kBlendLinearLight: case kBlendVividLight: case kBlendPinLight: case kBlendHardMix: case kBlendDifference:
    case kBlendExclusion: case kBlendAverage: case kBlendNegation: case kBlendReflect: case kBlendPhoenix: case kBlendAdd: case kBlendSubtract:
    case kBlendDivide: case kBlendHardLight: case kBlendGlow: {
        const bool exchanged = mode == kBlendHardLight || mode == kBlendGlow;
        const bool clamped = mode == kBlendAdd || mode == kBlendSubtract || mode == kBlendDivide;
        const bool byte = mode == kBlendMultiply && !u.isFloat && u.W == 255.0f;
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
    case kBlendDarkerColor:
    case kBlendLighterColor: {
        // The weighted sum of the channel differences, not two lumas.
        const float d = ((s.c[R] - b.c[R]) * 0.3f + (s.c[G] - b.c[G]) * 0.59f) + (s.c[B] - b.c[B]) * 0.11f;
        const bool backdrop = mode == kBlendDarkerColor ? d > 0.0f : d < 0.0f;
        Px t = backdrop ? b : s;
        t.c[A] = s.c[A];
        return Composite(u, b, s, t, k, o);
    }
    case kBlendHue: case kBlendSaturation: case kBlendColor: case kBlendLuminosity: {
        const BlendColorF cb{u.Unit(b.c[R]), u.Unit(b.c[G]), u.Unit(b.c[B]), 0.0f};
        const BlendColorF cs{u.Unit(s.c[R]), u.Unit(s.c[G]), u.Unit(s.c[B]), 0.0f};
        BlendColorF m;
        if (mode == kBlendHue)
            m = BlendSetLumInline(BlendSetSatInline(cs, BlendSat(cb)), BlendLum(cb));
        else if (mode == kBlendSaturation)
            m = BlendSetLumInline(BlendSetSatInline(cb, BlendSat(cs)), BlendLum(cb));
        else if (mode == kBlendColor)
            m = BlendSetLumInline(cs, BlendLum(cb));
        else
            m = BlendSetLumInline(cb, BlendLum(cs));
        Px t;
        t.c[R] = u.RoundUnit(m.r);
        t.c[G] = u.RoundUnit(m.g);
        t.c[B] = u.RoundUnit(m.b);
        t.c[A] = s.c[A];
        return Composite(u, b, s, t, k, o);
    }
    case kBlendStencilAlpha: case kBlendStencilLuma: case kBlendSilhouetteAlpha: case kBlendSilhouetteLuma: {
        // Only the backdrop's alpha changes.
        const float sa = u.Unit(s.c[A] * o), ab = u.Unit(b.c[A]);
        float m = sa;
        if (mode == kBlendStencilLuma || mode == kBlendSilhouetteLuma)
            m = u.Unit((s.c[R] * 0.3f + s.c[G] * 0.59f) + s.c[B] * 0.11f) * sa;
        if (mode == kBlendSilhouetteAlpha || mode == kBlendSilhouetteLuma)
            m = 1.0f - m;
        out.c[A] = u.RoundUnit(m * ab);
        return out;
    }
    case kBlendReplace:
        for (int i = 0; i < 3; ++i)
            out.c[k[i]] = u.Trunc((s.c[k[i]] - b.c[k[i]]) * o + b.c[k[i]]);
        out.c[A] = s.c[A];
        return out;
    case kBlendClassicColorBurn: case kBlendClassicColorDodge: case kBlendClassicDifference: {
        // Colours weighted by their alphas; the source alpha is normalised
        // before the opacity multiplies it.
        const float as = u.Unit(s.c[A]) * o, ab = u.Unit(b.c[A]);
        const float ao = (as + ab) - as * ab;
        const float inv = 1.0f / ao;
        const float r = ao > 0.0f ? inv : 0.0f;
        for (int i = 0; i < 3; ++i) {
            const float cb = u.Unit(b.c[k[i]]), cs = u.Unit(s.c[k[i]]);
            const float v = mode == kBlendClassicColorBurn    ? BlendClassicColorBurn(cb, cs, as, ab, ao, r)
                            : mode == kBlendClassicColorDodge ? BlendClassicColorDodge(cb, cs, as, ab, ao, r)
                                                              : BlendClassicDifference(cb, cs, as, ab, ao, r);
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
        if (mode == kBlendAlphaAdd) {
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
            if (mode == kBlendLuminescentPremul) {
                const float r = ao > 0.0f ? inv : 0.0f;
                const float w = ao > 0.0f ? 1.0f - as * r : 1.0f - as;
                out.c[c] = u.Round(vb * w + vs * r);
            } else if (mode == kBlendLighten) {
                const float m = BlendMax(vb * ab, vs);
                out.c[c] = u.Round((m - vb) * f + vb);
            } else if (mode == kBlendDarken) {
                const float cb = u.Unit(vb), cs = u.Unit(vs);
                const float m = BlendMin((cb - 1.0f) * ab + 1.0f, cs);
                out.c[c] = u.RoundUnit((m - cb) * f + cb);
            } else if (mode == kBlendSoftLight) {
                out.c[c] = u.RoundUnit(BlendSoftLightChannelInline(u.Unit(vb), u.Unit(vs), ab, f));
            } else {
                out.c[c] = u.Round((vs - vb) * f + vb);
            }
        }
        out.c[A] = u.RoundUnit(ao);
        return out;
    }
    }
}

// Output pixel (x, y) in the given mode; k holds the memory positions of R,
// G, B and A.
template <class T>
VQ_HD inline void BlendAt(int mode, const int* k, const BufferData& out, const BufferData& first,
                          const BufferData& second, int x, int y, float opacity)
{
    const Units u = UnitsOf<T>(out);
    const Px b = LoadPixel<T>(first, x, y);
    const Px s = LoadPixel<T>(second, x, y);
    const Px r = BlendPixel(mode, u, b, s, k, opacity);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int i = 0; i < 4; ++i)
        o[i] = Store<T>(r.c[i]);
}

} // namespace VQ::IP::CudaBlend
