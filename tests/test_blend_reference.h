// An independent model of the blend arithmetic, written mode by mode from
// the formulas (not by calling the kernels), for bit-exact comparisons.
// Pixels are held as four floats in R, G, B, A order, in stored units.
#pragma once
#include <array>
#include <cmath>
#include <limits>
#include <cstdint>

#include "ip/core/KernelFormat.h"

namespace BlendRef {

using Pix = std::array<float, 4>;  // R, G, B, A
enum class Dep { F, U8, S16, U15, U16 };

struct Format {
    VQ::IP::KernelFormat kf;
    const char* name;
    Dep dep;
    std::array<int32_t, 4> order;  // memory position of R, G, B, A
    int bits;
    int white;
};

inline const std::array<Format, 15>& Formats()
{
    using K = VQ::IP::KernelFormat;
    static const std::array<Format, 15> f = {{
        {K::AbgrF, "AbgrF", Dep::F, {3, 2, 1, 0}, 32, 1},
        {K::Abgr8, "Abgr8", Dep::U8, {3, 2, 1, 0}, 8, 255},
        {K::AbgrS16, "AbgrS16", Dep::S16, {3, 2, 1, 0}, 16, 0x4000},
        {K::ArgbF, "ArgbF", Dep::F, {1, 2, 3, 0}, 32, 1},
        {K::Argb8, "Argb8", Dep::U8, {1, 2, 3, 0}, 8, 255},
        {K::ArgbU15, "ArgbU15", Dep::U15, {1, 2, 3, 0}, 16, 0x8000},
        {K::ArgbS16, "ArgbS16", Dep::S16, {1, 2, 3, 0}, 16, 0x4000},
        {K::BgraF, "BgraF", Dep::F, {2, 1, 0, 3}, 32, 1},
        {K::Bgra8, "Bgra8", Dep::U8, {2, 1, 0, 3}, 8, 255},
        {K::BgraU15, "BgraU15", Dep::U15, {2, 1, 0, 3}, 16, 0x8000},
        {K::BgraS16, "BgraS16", Dep::S16, {2, 1, 0, 3}, 16, 0x4000},
        {K::RgbaF, "RgbaF", Dep::F, {0, 1, 2, 3}, 32, 1},
        {K::Rgba8, "Rgba8", Dep::U8, {0, 1, 2, 3}, 8, 255},
        {K::RgbaU16, "RgbaU16", Dep::U16, {0, 1, 2, 3}, 16, 0xFFFF},
        {K::RgbaS16, "RgbaS16", Dep::S16, {0, 1, 2, 3}, 16, 0x4000},
    }};
    return f;
}

inline float Wf(Dep d)
{
    switch (d) {
    case Dep::U8: return 255.0f;
    case Dep::S16: return 16384.0f;
    case Dep::U15: return 32768.0f;
    case Dep::U16: return 65535.0f;
    default: return 1.0f;
    }
}
inline double Lo(Dep d) { return d == Dep::S16 ? -32768.0 : 0.0; }
inline double Hi(Dep d)
{
    switch (d) {
    case Dep::U8: return 255.0;
    case Dep::S16: return 32767.0;
    case Dep::U15: return 32768.0;
    default: return 65535.0;
    }
}

inline float Unit(Dep d, float v)
{
    switch (d) {
    case Dep::U8: return v / 255.0f;
    case Dep::U16: return v / 65535.0f;
    case Dep::S16: return v * 0.00006103515625f;
    case Dep::U15: return v * 0.000030517578125f;
    default: return v;
    }
}

// Truncation toward zero, then the channel's range; NaN stores the lower bound.
inline float Fit(Dep d, float t)
{
    if (d == Dep::F)
        return t;
    if (std::isnan(t))
        return static_cast<float>(Lo(d));
    double v = std::trunc(static_cast<double>(t)) + 0.0;  // integers have no -0
    return static_cast<float>(v < Lo(d) ? Lo(d) : v > Hi(d) ? Hi(d) : v);
}
// Half up: floor(x + 0.5), so that signed values keep their place too.
inline float Rnd(Dep d, float x) { return d == Dep::F ? x : Fit(d, std::floor(x + 0.5f)); }
inline float RndU(Dep d, float y) { return d == Dep::F ? y : Rnd(d, y * Wf(d)); }
inline float ClampU(Dep d, float y)
{
    if (d == Dep::F)
        return y;
    float t = y * Wf(d);
    if (!(t > Lo(d)))
        return static_cast<float>(Lo(d));
    if (t > Hi(d))
        return static_cast<float>(Hi(d));
    return static_cast<float>(std::trunc(static_cast<double>(t)) + 0.0);
}

inline float Mn(float x, float y) { return x < y ? x : y; }
inline float Mx(float x, float y) { return x > y ? x : y; }

// B(cb, cs) of the separable modes, as the table of channel functions reads.
inline float Channel(int mode, float a, float b)
{
    switch (mode) {
    case 2: return a * b;
    case 3: return b <= 0 ? b : 1 - Mn(1, (1 - a) / b);
    case 5: return Mx(0, (a + b) - 1);
    case 7: return a + b;
    case 9: return 1 - (1 - a) * (1 - b);
    case 10: return b >= 1 ? b : Mn(1, a / (1 - b));
    case 12: return Mn(1, a + b);
    case 14:
    case 16: return a < 0.5f ? (a + a) * b : 1 - ((1 - a) * 2) * (1 - b);
    case 17: return b < 0.5f ? Mx(0, ((b + b) + a) - 1) : Mn(1, (b - 0.5f) * 2 + a);
    case 18:
    case 20: {
        float v;
        if (b < 0.5f) {
            float c = b + b;
            v = c <= 0 ? c : 1 - Mn(1, (1 - a) / c);
        } else {
            float c = (b - 0.5f) * 2;
            v = c >= 1 ? c : Mn(1, a / (1 - c));
        }
        return mode == 18 ? v : (v < 0.5f ? 0.0f : 1.0f);
    }
    case 19: return b < 0.5f ? Mn(a, b + b) : Mx(a, (b - 0.5f) * 2);
    case 21: return std::fabs(a - b);
    case 23: return (a + b) - (a + a) * b;
    case 24: return a - b;
    case 25: {
        if (b == 0)
            return b;
        const float q = a / b, big = std::numeric_limits<float>::max();
        return q > big ? big : q < -big ? -big : q;
    }
    case 36: return (a + b) * 0.5f;
    case 37: return 1 - std::fabs((1 - a) - b);
    case 38:
    case 39: return b >= 1 ? b : Mn(1, (a * a) / (1 - b));
    case 40: return a == b ? 1.0f : (Mn(a, b) - Mx(a, b)) + 1;
    }
    return NAN;
}

struct C3 {
    float r, g, b;
};
inline float Lum(C3 c) { return ((30 * c.r + 59 * c.g) + 11 * c.b) / 100; }
inline float Sat(C3 c) { return Mx(Mx(c.r, c.g), c.b) - Mn(Mn(c.r, c.g), c.b); }
inline C3 SetLum(C3 c, float l)
{
    float d = l - Lum(c);
    C3 p{c.r + d, c.g + d, c.b + d};
    float L = (p.r * 0.3f + p.g * 0.59f) + p.b * 0.11f;
    float n = Mn(Mn(p.r, p.g), p.b), x = Mx(Mx(p.r, p.g), p.b);
    auto low = [&](float v) { return ((v - L) * L) / (L - n) + L; };
    auto high = [&](float v) { return ((v - L) * (1 - L)) / (x - L) + L; };
    if (n < 0)
        p = L - n <= 0 ? C3{0, 0, 0} : C3{low(p.r), low(p.g), low(p.b)};
    if (x > 1)
        p = x - L <= 0 ? C3{1, 1, 1} : C3{high(p.r), high(p.g), high(p.b)};
    return p;
}
inline C3 SetSat(C3 c, float s)
{
    float v[3] = {c.r, c.g, c.b};
    int hi = v[0] >= v[1] && v[0] >= v[2] ? 0 : v[1] >= v[2] ? 1 : 2;  // first maximum in R, G, B order
    float mx = v[hi];
    float mn = Mn(Mn(v[0], v[1]), v[2]);
    if (!(mx > mn))
        return {0, 0, 0};
    int o1 = hi == 0 ? 1 : 0, o2 = hi == 2 ? 1 : 2;  // the other two, in order
    int mid = v[o1] > v[o2] ? o1 : o2;
    float midv = v[mid];
    float out[3] = {0, 0, 0};
    out[hi] = s;
    out[mid] = ((midv - mn) * s) / (mx - mn);
    return {out[0], out[1], out[2]};
}

// The output pixel (stored units, R G B A) of mode for backdrop b, source s.
inline Pix Blend(Dep d, int mode, Pix b, Pix s, float o)
{
    if (mode == 41) {  // Behind: Normal with the layers exchanged
        std::swap(b, s);
        mode = 0;
    }
    if (mode < 0 || mode > 42)
        mode = 0;
    const float as = Unit(d, s[3] * o), ab = Unit(d, b[3]);
    const float ao = (as + ab) - as * ab;
    const float f = ao > 0 ? as / ao : as;
    Pix out{};
    auto composite = [&](const Pix& t) {
        Pix r;
        for (int k = 0; k < 3; ++k)
            r[k] = Rnd(d, ((((t[k] - s[k]) * ab + s[k]) - b[k]) * f + b[k]));
        r[3] = RndU(d, ao);
        return r;
    };
    auto U = [&](float v) { return Unit(d, v); };
    switch (mode) {
    case 0:
        for (int k = 0; k < 3; ++k)
            out[k] = Rnd(d, (s[k] - b[k]) * f + b[k]);
        out[3] = RndU(d, ao);
        return out;
    case 1:
        for (int k = 0; k < 3; ++k)
            out[k] = RndU(d, (Mn((U(b[k]) - 1) * ab + 1, U(s[k])) - U(b[k])) * f + U(b[k]));
        out[3] = RndU(d, ao);
        return out;
    case 8:
        for (int k = 0; k < 3; ++k)
            out[k] = Rnd(d, (Mx(b[k] * ab, s[k]) - b[k]) * f + b[k]);
        out[3] = RndU(d, ao);
        return out;
    case 15:
        for (int k = 0; k < 3; ++k) {
            float cb = U(b[k]), cs = U(s[k]);
            float c = (cb - 0.5f) * ab + 0.5f;
            float dd = c < 0.25f ? ((c * 16 - 12) * c + 4) * c : std::sqrt(c);
            float r = cs < 0.5f ? c - ((1 - (cs + cs)) * c) * (1 - c) : (dd - c) * ((cs + cs) - 1) + c;
            out[k] = RndU(d, (r - cb) * f + cb);
        }
        out[3] = RndU(d, ao);
        return out;
    case 4:
    case 11:
    case 22: {
        const float cas = U(s[3]) * o;
        const float cao = (cas + ab) - cas * ab;
        for (int k = 0; k < 3; ++k) {
            float cb = U(b[k]), cs = U(s[k]), v;
            if (mode == 4) {
                float h = (1 - cs) * cas;
                if (!(h >= 1))
                    h = Mn(1, ((1 - cb) * ab) / (1 - h));
                if (cao > 0)
                    h = (1 / cao) * h;
                v = 1 - h;
            } else if (mode == 11) {
                float h = cas * cs;
                if (!(h >= 1))
                    h = Mn(1, (ab * cb) / (1 - h));
                v = cao > 0 ? (1 / cao) * h : h;
            } else {
                float dd = std::fabs(cb * ab - cs * cas);
                v = cao > 0 ? (1 / cao) * dd : dd;
            }
            out[k] = RndU(d, v);
        }
        out[3] = RndU(d, cao);
        return out;
    }
    case 6:
    case 13: {
        float dd = ((s[0] - b[0]) * 0.3f + (s[1] - b[1]) * 0.59f) + (s[2] - b[2]) * 0.11f;
        bool takeBackdrop = mode == 6 ? dd > 0 : dd < 0;
        Pix t = takeBackdrop ? b : s;
        t[3] = s[3];
        return composite(t);
    }
    case 26:
    case 27:
    case 28:
    case 29: {
        C3 cb{U(b[0]), U(b[1]), U(b[2])}, cs{U(s[0]), U(s[1]), U(s[2])};
        C3 m = mode == 26   ? SetLum(SetSat(cs, Sat(cb)), Lum(cb))
               : mode == 27 ? SetLum(SetSat(cb, Sat(cs)), Lum(cb))
               : mode == 28 ? SetLum(cs, Lum(cb))
                            : SetLum(cb, Lum(cs));
        return composite({RndU(d, m.r), RndU(d, m.g), RndU(d, m.b), s[3]});
    }
    case 30:
    case 31:
    case 32:
    case 33: {
        float L = (s[0] * 0.3f + s[1] * 0.59f) + s[2] * 0.11f;
        float m = (mode == 31 || mode == 33) ? U(L) * as : as;
        if (mode >= 32)
            m = 1 - m;
        out = b;
        out[3] = RndU(d, m * ab);
        return out;
    }
    case 34: {
        float sum = ab + as;
        float a2 = sum > 1 ? 1.0f : sum;
        float g = a2 > 0 ? as / a2 : as;
        for (int k = 0; k < 3; ++k)
            out[k] = Rnd(d, (s[k] - b[k]) * g + b[k]);
        out[3] = RndU(d, a2);
        return out;
    }
    case 35: {
        float r = ao > 0 ? 1 / ao : 0;
        float w = ao > 0 ? 1 - as * r : 1 - as;
        for (int k = 0; k < 3; ++k)
            out[k] = Rnd(d, b[k] * w + s[k] * r);
        out[3] = RndU(d, ao);
        return out;
    }
    case 42:
        for (int k = 0; k < 3; ++k)
            out[k] = Fit(d, (s[k] - b[k]) * o + b[k]);
        out[3] = s[3];
        return out;
    default: {
        // The channel-function modes; Add, Subtract and Divide clamp the
        // blended value, HardLight and Glow take the source first.
        bool exchanged = mode == 16 || mode == 39;
        bool clamped = mode == 7 || mode == 24 || mode == 25;
        Pix t;
        for (int k = 0; k < 3; ++k) {
            float y = exchanged ? Channel(mode, U(s[k]), U(b[k])) : Channel(mode, U(b[k]), U(s[k]));
            t[k] = clamped ? ClampU(d, y) : RndU(d, y);
        }
        t[3] = s[3];
        return composite(t);
    }
    }
}

// ---- the SSE4.1 build where its arithmetic is its own -----------------------
//
// The four-pixel steps take every channel to the scale where white is 1 by
// one multiplication (8-bit and 65535-white by the float nearest 1/white),
// compute in single precision in the order below, and store rounding to
// nearest (ties to even), saturating to the channel's range (a NaN to its
// minimum); floats as computed. Their blend is never limited before it is
// composited, so in these modes they part from the generic build:
// - Add, Subtract, Divide: B = cb + cs, cb - cs, and cb / cs only where
//   0 < cs (else 0; the quotient kept finite), composited unlimited;
// - ClassicDifference: |cb ab - cs as| r, with r = 1 / ao, or 0 where ao is
//   not positive;
// - LuminescentPremul: cs r + cb (1 - as r), the same r;
// - Replace: every channel, alpha included, (s - b) op + b, rounded;
// - the stencils and silhouettes: the backdrop's colours through the load
//   and the store (U15 codes above white come back as white).
// Sse41Blend answers false for the modes it leaves to the generic model.
inline float Sse41In(Dep d, float v)
{
    switch (d) {
    case Dep::U8: return v * (1.0f / 255.0f);
    case Dep::U16: return v * (1.0f / 65535.0f);
    case Dep::S16: return v * 0x1p-14f;
    case Dep::U15: return v * 0x1p-15f;
    default: return v;
    }
}
inline float Sse41Out(Dep d, float y)
{
    if (d == Dep::F)
        return y;
    const float t = y * Wf(d);
    if (std::isnan(t) || t <= static_cast<float>(Lo(d)))
        return static_cast<float>(Lo(d));
    if (t >= static_cast<float>(Hi(d)))
        return static_cast<float>(Hi(d));
    return std::nearbyint(t) + 0.0f;
}

inline bool Sse41Blend(Dep d, int mode, const Pix& b, const Pix& s, float o, Pix& out)
{
    const bool separable = mode == 7 || mode == 24 || mode == 25;
    const bool stencil = mode >= 30 && mode <= 33;
    if (!separable && !stencil && mode != 22 && mode != 35 && mode != 42)
        return false;
    Pix cb, cs;
    for (int k = 0; k < 4; ++k)
        cb[k] = Sse41In(d, b[k]), cs[k] = Sse41In(d, s[k]);
    if (mode == 42) {
        for (int k = 0; k < 4; ++k)
            out[k] = Sse41Out(d, (cs[k] - cb[k]) * o + cb[k]);
        return true;
    }
    const float ab = cb[3], as = cs[3] * o;
    if (stencil) {
        float m = as;
        if (mode == 31 || mode == 33)
            m = ((cs[1] * 0.59f + cs[2] * 0.11f) + cs[0] * 0.3f) * as;
        if (mode == 32 || mode == 33)
            m = 1.0f - m;
        for (int k = 0; k < 3; ++k)
            out[k] = Sse41Out(d, cb[k]);
        out[3] = Sse41Out(d, m * ab);
        return true;
    }
    const float ao = (ab + as) - ab * as;
    const float r = ao > 0 ? 1.0f / ao : 0.0f;
    const float f = ao > 0 ? as / ao : as;
    for (int k = 0; k < 3; ++k) {
        const float x = cb[k], y = cs[k];
        float c;
        if (mode == 22) {
            c = std::fabs(x * ab - y * as) * r;
        } else if (mode == 35) {
            c = y * r + x * (1.0f - as * r);
        } else {
            float B;
            if (mode == 7)
                B = y + x;
            else if (mode == 24)
                B = x - y;
            else {
                const float big = std::numeric_limits<float>::max();
                float q = x / y;
                q = q > big ? big : q < -big ? -big : q;
                B = y > 0 ? q : 0.0f;
            }
            float t = B - y;
            t = t * ab;
            t = t + y;
            t = t - x;
            t = t * f;
            c = t + x;
        }
        out[k] = Sse41Out(d, c);
    }
    out[3] = Sse41Out(d, ao);
    return true;
}

// The other modes that composite a blend B (the channel functions, the
// colour modes): the generic build stores B as a value of the integer format
// before compositing it, the SSE4.1 build composites B as computed. Where B
// leaves what the format can hold (the signed and 15-bit formats' values
// beyond white, a negative opacity...), Sse41Unlimited answers true with the
// SSE4.1 composite of the unlimited B; elsewhere false, and both builds agree
// within their roundings. B is taken from the generic formulas, so the colour
// modes' last bits (their luminance is summed another way there) may differ.
inline bool Sse41Unlimited(Dep d, int mode, const Pix& b, const Pix& s, float o, Pix& out)
{
    const bool colour = mode >= 26 && mode <= 29;
    const bool channel = (mode >= 2 && mode <= 40) && !colour && mode != 4 && mode != 6 && mode != 8 && mode != 11 &&
                         mode != 13 && mode != 15 && mode != 22 && !(mode >= 30 && mode <= 35) && mode != 7 &&
                         mode != 24 && mode != 25;
    if (d == Dep::F || (!channel && !colour))
        return false;
    auto U = [&](float v) { return Unit(d, v); };
    float B[3];
    if (colour) {
        C3 cb{U(b[0]), U(b[1]), U(b[2])}, cs{U(s[0]), U(s[1]), U(s[2])};
        C3 m = mode == 26   ? SetLum(SetSat(cs, Sat(cb)), Lum(cb))
               : mode == 27 ? SetLum(SetSat(cb, Sat(cs)), Lum(cb))
               : mode == 28 ? SetLum(cs, Lum(cb))
                            : SetLum(cb, Lum(cs));
        B[0] = m.r, B[1] = m.g, B[2] = m.b;
    } else {
        const bool exchanged = mode == 16 || mode == 39;
        for (int k = 0; k < 3; ++k)
            B[k] = exchanged ? Channel(mode, U(s[k]), U(b[k])) : Channel(mode, U(b[k]), U(s[k]));
    }
    const float W = Wf(d);
    bool beyond = false;
    for (float v : B)
        beyond = beyond || !(v * W >= Lo(d) - 0.5 && v * W < Hi(d) + 0.5);
    if (!beyond)
        return false;
    const float ab = Sse41In(d, b[3]), as = Sse41In(d, s[3]) * o;
    const float ao = (ab + as) - ab * as;
    const float f = ao > 0 ? as / ao : as;
    for (int k = 0; k < 3; ++k) {
        const float x = Sse41In(d, b[k]), y = Sse41In(d, s[k]);
        out[k] = Sse41Out(d, (((B[k] - y) * ab + y) - x) * f + x);
    }
    out[3] = Sse41Out(d, ao);
    return true;
}

} // namespace BlendRef
