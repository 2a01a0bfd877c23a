// The per-channel blend functions and the colour functions of the
// non-separable modes, on values of the 0..1 scale in single precision.
//
// The constants and the order of operations are part of the results: integer
// pixels are truncated after these, so a reordered sum or a fused
// multiply-add changes stored values. The CUDA program "Blend" runs the same
// functions on the device.
#pragma once
#include <math.h>

#include "gpgpu/CudaHostDevice.h"

namespace VQ::IP {

// A colour on the 0..1 scale; the alpha is carried, never used.
struct BlendColorF {
    float r, g, b, a;
};

// min and max as comparisons: a NaN operand yields the second operand.
VQ_HD inline float BlendMin(float x, float y) { return x < y ? x : y; }
VQ_HD inline float BlendMax(float x, float y) { return x > y ? x : y; }

// ---- channel functions B(cb, cs): backdrop first, source second ----------------

VQ_HD inline float BlendChannel_Multiply(float cb, float cs) { return cb * cs; }
VQ_HD inline float BlendChannel_ColorBurn(float cb, float cs)
{
    return cs <= 0.0f ? cs : 1.0f - BlendMin(1.0f, (1.0f - cb) / cs);
}
VQ_HD inline float BlendChannel_LinearBurn(float cb, float cs) { return BlendMax(0.0f, (cb + cs) - 1.0f); }
VQ_HD inline float BlendChannel_Add(float cb, float cs) { return cb + cs; }
VQ_HD inline float BlendChannel_Screen(float cb, float cs) { return 1.0f - (1.0f - cb) * (1.0f - cs); }
VQ_HD inline float BlendChannel_ColorDodge(float cb, float cs)
{
    return cs >= 1.0f ? cs : BlendMin(1.0f, cb / (1.0f - cs));
}
VQ_HD inline float BlendChannel_LinearDodge(float cb, float cs) { return BlendMin(1.0f, cb + cs); }
// The threshold is on the first operand; HardLight passes the source first.
VQ_HD inline float BlendChannel_Overlay(float cb, float cs)
{
    return cb < 0.5f ? (cb + cb) * cs : 1.0f - ((1.0f - cb) + (1.0f - cb)) * (1.0f - cs);
}
VQ_HD inline float BlendChannel_LinearLight(float cb, float cs)
{
    return cs < 0.5f ? BlendMax(0.0f, ((cs + cs) + cb) - 1.0f) : BlendMin(1.0f, ((cs - 0.5f) + (cs - 0.5f)) + cb);
}
VQ_HD inline float BlendChannel_VividLight(float cb, float cs)
{
    if (cs < 0.5f) {
        float d = cs + cs;
        return d <= 0.0f ? d : 1.0f - BlendMin(1.0f, (1.0f - cb) / d);
    }
    float e = (cs - 0.5f) + (cs - 0.5f);
    return e >= 1.0f ? e : BlendMin(1.0f, cb / (1.0f - e));
}
VQ_HD inline float BlendChannel_PinLight(float cb, float cs)
{
    return cs < 0.5f ? BlendMin(cb, cs + cs) : BlendMax(cb, (cs - 0.5f) + (cs - 0.5f));
}
VQ_HD inline float BlendChannel_HardMix(float cb, float cs)
{
    return BlendChannel_VividLight(cb, cs) < 0.5f ? 0.0f : 1.0f;
}
VQ_HD inline float BlendChannel_Difference(float cb, float cs) { return fabsf(cb - cs); }
VQ_HD inline float BlendChannel_Exclusion(float cb, float cs) { return (cb + cs) - (cb + cb) * cs; }
VQ_HD inline float BlendChannel_Subtract(float cb, float cs) { return cb - cs; }
// The quotient is kept finite: a tiny source would give an infinity that a
// transparent backdrop's zero alpha then turns into NaN.
VQ_HD inline float BlendChannel_Divide(float cb, float cs)
{
    if (cs == 0.0f)
        return cs;
    const float q = cb / cs;
    return q > 3.40282347e+38f ? 3.40282347e+38f : q < -3.40282347e+38f ? -3.40282347e+38f : q;
}
VQ_HD inline float BlendChannel_Average(float cb, float cs) { return (cb + cs) * 0.5f; }
VQ_HD inline float BlendChannel_Negation(float cb, float cs) { return 1.0f - fabsf((1.0f - cb) - cs); }
// Glow passes the source first.
VQ_HD inline float BlendChannel_Reflect(float cb, float cs)
{
    return cs >= 1.0f ? cs : BlendMin(1.0f, (cb * cb) / (1.0f - cs));
}
// The smaller minus the larger, plus one; a NaN in either operand stays NaN.
VQ_HD inline float BlendChannel_Phoenix(float cb, float cs)
{
    float m = cs, M = cb;
    if (cb < cs) {
        m = cb;
        M = cs;
    }
    return (m - M) + 1.0f;
}

// ---- the classic modes: colours weighted by their alphas ------------------------

// One channel of ClassicColorBurn, ClassicColorDodge and ClassicDifference:
// backdrop cb with alpha ab, source cs with alpha as (the opacity in it), ao
// the alpha of the result and r its reciprocal (0 for a transparent result).
VQ_HD inline float BlendClassicColorBurn(float cb, float cs, float as, float ab, float ao, float r)
{
    float h = (1.0f - cs) * as;
    if (!(h >= 1.0f))
        h = BlendMin(1.0f, ((1.0f - cb) * ab) / (1.0f - h));
    if (ao > 0.0f)
        h = r * h;
    return 1.0f - h;
}
VQ_HD inline float BlendClassicColorDodge(float cb, float cs, float as, float ab, float ao, float r)
{
    float h = as * cs;
    if (!(h >= 1.0f))
        h = BlendMin(1.0f, (ab * cb) / (1.0f - h));
    return ao > 0.0f ? r * h : h;
}
VQ_HD inline float BlendClassicDifference(float cb, float cs, float as, float ab, float ao, float r)
{
    const float d = fabsf(cb * ab - cs * as);
    return ao > 0.0f ? r * d : d;
}

// ---- soft light and the non-separable colour functions ---------------------------

// One channel of SoftLight, compositing included: the soft light of cs over a
// backdrop first pulled toward 0.5 by its transparency, mixed by f.
VQ_HD inline float BlendSoftLightChannelInline(float cb, float cs, float ab, float f)
{
    float c = (cb - 0.5f) * ab + 0.5f;
    float d = c < 0.25f ? ((c * 16.0f - 12.0f) * c + 4.0f) * c : sqrtf(c);
    float r = cs < 0.5f ? c - ((1.0f - (cs + cs)) * c) * (1.0f - c) : (d - c) * ((cs + cs) - 1.0f) + c;
    return (r - cb) * f + cb;
}

// The luminosity a colour is given: integer weights over 100.
VQ_HD inline float BlendLum(const BlendColorF& c)
{
    return ((c.r * 30.0f + c.g * 59.0f) + c.b * 11.0f) / 100.0f;
}

VQ_HD inline float BlendSat(const BlendColorF& c)
{
    float h = c.g > c.r ? c.g : c.r;
    float mx = c.b > h ? c.b : h;
    float k = c.r > c.g ? c.g : c.r;
    float mn = k > c.b ? c.b : k;
    return mx - mn;
}

// Shifts the colour to luminosity l, then pulls the channels toward their
// (decimal-weighted) luma until none lies outside 0..1. Where the spread to
// scale by is not positive (a grey the shift leaves just outside the range,
// whose luma equals its minimum or maximum) every channel becomes the luma:
// no 0 / 0 reaches the pixel, and a transparent source leaves it alone.
VQ_HD inline BlendColorF BlendSetLumInline(const BlendColorF& c, float l)
{
    float d = l - BlendLum(c);
    float r = c.r + d, g = c.g + d, b = c.b + d;
    float L = (r * 0.3f + g * 0.59f) + b * 0.11f;
    float m = r > g ? g : r;
    float n = b < m ? b : m;
    float M = g > r ? g : r;
    float x = b > M ? b : M;
    if (n < 0.0f) {
        float span = L - n;
        if (!(span > 0.0f)) {
            r = g = b = L;
        } else {
            r = ((r - L) * L) / span + L;
            g = ((g - L) * L) / span + L;
            b = ((b - L) * L) / span + L;
        }
    }
    if (x > 1.0f) {
        float span = x - L;
        if (!(span > 0.0f)) {
            r = g = b = L;
        } else {
            r = ((r - L) * (1.0f - L)) / span + L;
            g = ((g - L) * (1.0f - L)) / span + L;
            b = ((b - L) * (1.0f - L)) / span + L;
        }
    }
    return {r, g, b, c.a};
}

// Gives the largest channel s, the smallest 0 and the middle one its place
// between them; a colour without spread becomes black.
VQ_HD inline BlendColorF BlendSetSatInline(const BlendColorF& c, float s)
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
    if (!(mx > mn))
        return {0.0f, 0.0f, 0.0f, c.a};
    float m = ((mid - mn) * s) / (mx - mn);
    BlendColorF o{0.0f, 0.0f, 0.0f, c.a};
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

// The same three, out of line, for the builds that blend single pixels.
BlendColorF BlendSetLum(const BlendColorF& colour, const float& luminosity);
BlendColorF BlendSetSat(const BlendColorF& colour, const float& saturation);
// object: the caller's (empty) operator object; never read.
float BlendSoftLightChannel(const void* object, float cb, float cs, float ab, float f);

} // namespace VQ::IP
