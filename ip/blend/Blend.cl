// The blend program: one kernel per mode, "k" followed by the mode's name,
// each laying the source (second image) over the backdrop (first image)
// with the opacity "opacity", as the processor's generic kernels do. Behind
// has no kernel of its own: its node runs "kNormal" with the two images
// exchanged. Inside a fused program the node's key names its one kernel,
// "kBehind" included, which exchanges the values itself.
//
// Outside an image's rectangle its pixel is transparent black. Integer
// images are worked in stored units and rounded where the processor's
// kernels round (half up, saturated to the channel's range; Replace
// truncates); float images are neither rounded nor clamped. Inside a fused
// program a blend is worked unrounded, and what it hands on to a consumer
// is the value as a store would leave it (the kernel interface's binding).

#define BLEND_MODE_kNormal 0
#define BLEND_MODE_kDarken 1
#define BLEND_MODE_kMultiply 2
#define BLEND_MODE_kColorBurn 3
#define BLEND_MODE_kClassicColorBurn 4
#define BLEND_MODE_kLinearBurn 5
#define BLEND_MODE_kDarkerColor 6
#define BLEND_MODE_kAdd 7
#define BLEND_MODE_kLighten 8
#define BLEND_MODE_kScreen 9
#define BLEND_MODE_kColorDodge 10
#define BLEND_MODE_kClassicColorDodge 11
#define BLEND_MODE_kLinearDodge 12
#define BLEND_MODE_kLighterColor 13
#define BLEND_MODE_kOverlay 14
#define BLEND_MODE_kSoftLight 15
#define BLEND_MODE_kHardLight 16
#define BLEND_MODE_kLinearLight 17
#define BLEND_MODE_kVividLight 18
#define BLEND_MODE_kPinLight 19
#define BLEND_MODE_kHardMix 20
#define BLEND_MODE_kDifference 21
#define BLEND_MODE_kClassicDifference 22
#define BLEND_MODE_kExclusion 23
#define BLEND_MODE_kSubtract 24
#define BLEND_MODE_kDivide 25
#define BLEND_MODE_kHue 26
#define BLEND_MODE_kSaturation 27
#define BLEND_MODE_kColor 28
#define BLEND_MODE_kLuminosity 29
#define BLEND_MODE_kStencilAlpha 30
#define BLEND_MODE_kStencilLuma 31
#define BLEND_MODE_kSilhouetteAlpha 32
#define BLEND_MODE_kSilhouetteLuma 33
#define BLEND_MODE_kAlphaAdd 34
#define BLEND_MODE_kLuminescentPremul 35
#define BLEND_MODE_kAverage 36
#define BLEND_MODE_kNegation 37
#define BLEND_MODE_kReflect 38
#define BLEND_MODE_kGlow 39
#define BLEND_MODE_kPhoenix 40
#define BLEND_MODE_kBehind 41
#define BLEND_MODE_kReplace 42

// min and max as comparisons: a NaN operand yields the second operand.
inline float blend_min(float x, float y) { return x < y ? x : y; }
inline float blend_max(float x, float y) { return x > y ? x : y; }

// ---- stored units: W is white in stored units, 0 for float pixels ----------

inline float bu_scale(float W) { return W > 0.0f ? W : 1.0f; }
inline float bu_unit(float v, float W) { return W > 0.0f ? v / W : v; }
// floor(x + 0.5) kept in the channel's range; a NaN stores the lower bound.
inline float bu_round(float x, float W)
{
    if (!(W > 0.0f))
        return x;
    const float lo = vq_lowest_of_white(W), hi = vq_highest_of_white(W);
    float t = x + 0.5f;
    t = t > lo ? t : lo;
    t = t < hi ? t : hi;
    return floor(t);
}
// trunc(x) kept in the channel's range.
inline float bu_trunc(float x, float W)
{
    if (!(W > 0.0f))
        return x;
    const float lo = vq_lowest_of_white(W), hi = vq_highest_of_white(W);
    float t = x > lo ? x : lo;
    t = t < hi ? t : hi;
    return trunc(t);
}
inline float bu_round_unit(float y, float W) { return bu_round(y * bu_scale(W), W); }
inline float bu_clamp_unit(float y, float W) { return bu_trunc(y * bu_scale(W), W); }

// ---- channel functions B(cb, cs) on 0..1 -------------------------------------

inline float blend_channel(int mode, float cb, float cs)
{
    switch (mode) {
    case 2: return cb * cs;
    case 3: return cs <= 0.0f ? cs : 1.0f - blend_min(1.0f, (1.0f - cb) / cs);
    case 5: return blend_max(0.0f, (cb + cs) - 1.0f);
    case 7: return cb + cs;
    case 9: return 1.0f - (1.0f - cb) * (1.0f - cs);
    case 10: return cs >= 1.0f ? cs : blend_min(1.0f, cb / (1.0f - cs));
    case 12: return blend_min(1.0f, cb + cs);
    case 14:
    case 16: return cb < 0.5f ? (cb + cb) * cs : 1.0f - ((1.0f - cb) + (1.0f - cb)) * (1.0f - cs);
    case 17:
        return cs < 0.5f ? blend_max(0.0f, ((cs + cs) + cb) - 1.0f) : blend_min(1.0f, ((cs - 0.5f) + (cs - 0.5f)) + cb);
    case 18:
    case 20: {
        float v;
        if (cs < 0.5f) {
            const float d = cs + cs;
            v = d <= 0.0f ? d : 1.0f - blend_min(1.0f, (1.0f - cb) / d);
        } else {
            const float e = (cs - 0.5f) + (cs - 0.5f);
            v = e >= 1.0f ? e : blend_min(1.0f, cb / (1.0f - e));
        }
        return mode == 18 ? v : (v < 0.5f ? 0.0f : 1.0f);
    }
    case 19: return cs < 0.5f ? blend_min(cb, cs + cs) : blend_max(cb, (cs - 0.5f) + (cs - 0.5f));
    case 21: return fabs(cb - cs);
    case 23: return (cb + cs) - (cb + cb) * cs;
    case 24: return cb - cs;
    case 25: {
        // Kept finite: an infinity would meet a zero alpha and give NaN.
        if (cs == 0.0f)
            return cs;
        const float q = cb / cs;
        return q > 3.40282347e+38f ? 3.40282347e+38f : q < -3.40282347e+38f ? -3.40282347e+38f : q;
    }
    case 36: return (cb + cs) * 0.5f;
    case 37: return 1.0f - fabs((1.0f - cb) - cs);
    case 38:
    case 39: return cs >= 1.0f ? cs : blend_min(1.0f, (cb * cb) / (1.0f - cs));
    case 40: {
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

// ---- soft light and the colour functions of the non-separable modes ----------

inline float blend_soft_light(float cb, float cs, float ab, float f)
{
    const float c = (cb - 0.5f) * ab + 0.5f;
    const float d = c < 0.25f ? ((c * 16.0f - 12.0f) * c + 4.0f) * c : sqrt(c);
    const float r = cs < 0.5f ? c - ((1.0f - (cs + cs)) * c) * (1.0f - c) : (d - c) * ((cs + cs) - 1.0f) + c;
    return (r - cb) * f + cb;
}

inline float blend_lum(float3 c) { return ((c.x * 30.0f + c.y * 59.0f) + c.z * 11.0f) / 100.0f; }

inline float blend_sat(float3 c)
{
    const float h = c.y > c.x ? c.y : c.x;
    const float mx = c.z > h ? c.z : h;
    const float k = c.x > c.y ? c.y : c.x;
    const float mn = k > c.z ? c.z : k;
    return mx - mn;
}

// Moves the colour to luminosity l, then pulls it toward its luma until every
// channel lies in 0..1; where the spread to scale by is not positive every
// channel becomes the luma (no 0 / 0).
inline float3 blend_set_lum(float3 c, float l)
{
    const float d = l - blend_lum(c);
    float r = c.x + d, g = c.y + d, b = c.z + d;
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
    return (float3)(r, g, b);
}

inline float3 blend_set_sat(float3 c, float s)
{
    const float c0 = c.x, c1 = c.y, c2 = c.z;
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
        return (float3)(0.0f, 0.0f, 0.0f);
    const float m = ((mid - mn) * s) / (mx - mn);
    float3 o = (float3)(0.0f, 0.0f, 0.0f);
    if (c0 == mx) {
        o.x = s;
        if (c1 > c2)
            o.y = m;
        else
            o.z = m;
    } else if (c1 == mx) {
        o.y = s;
        if (c0 > c2)
            o.x = m;
        else
            o.z = m;
    } else {
        o.z = s;
        if (c0 > c1)
            o.x = m;
        else
            o.y = m;
    }
    return o;
}

// ---- compositing ---------------------------------------------------------------

// Lays the blended pixel t (colour B(cb, cs), the source's alpha) over the
// backdrop; b, s and t in stored units.
inline float4 blend_composite(float4 b, float4 s, float4 t, float o, float W)
{
    const float as = bu_unit(t.w * o, W), ab = bu_unit(b.w, W);
    const float ao = (as + ab) - as * ab;
    const float q = as / ao;
    const float f = ao > 0.0f ? q : as;
    const float3 u = (t.xyz - s.xyz) * ab + s.xyz;
    const float3 x = (u - b.xyz) * f + b.xyz;
    return (float4)(bu_round(x.x, W), bu_round(x.y, W), bu_round(x.z, W), bu_round_unit(ao, W));
}

// The separable modes' blended pixel: fn on each colour channel of
// (first, second), alpha the second's; Add, Subtract and Divide are limited
// to the range and truncated, the others rounded.
inline float4 blend_apply(int mode, float4 first, float4 second, float W)
{
    const bool clamped = mode == 7 || mode == 24 || mode == 25;
    float4 t;
    for (int k = 0; k < 3; ++k) {
        const float y = blend_channel(mode, bu_unit(first[k], W), bu_unit(second[k], W));
        t[k] = clamped ? bu_clamp_unit(y, W) : bu_round_unit(y, W);
    }
    t.w = second.w;
    return t;
}

inline float3 blend_unit3(float4 p, float W) { return (float3)(bu_unit(p.x, W), bu_unit(p.y, W), bu_unit(p.z, W)); }

// The output pixel of mode for backdrop b and source s (stored units).
inline float4 blend_pixel(int mode, float4 b, float4 s, float o, float W)
{
    if (mode == 41) {
        // Behind: Normal with the layers exchanged.
        const float4 e = b;
        b = s;
        s = e;
        mode = 0;
    }
    switch (mode) {
    case 2: case 3: case 5: case 7: case 9: case 10: case 12: case 14: case 17: case 18: case 19: case 20:
    case 21: case 23: case 24: case 25: case 36: case 37: case 38: case 40:
        return blend_composite(b, s, blend_apply(mode, b, s, W), o, W);
    case 16:
    case 39: {
        // The source first; its alpha replaces the backdrop's.
        float4 t = blend_apply(mode, s, b, W);
        t.w = s.w;
        return blend_composite(b, s, t, o, W);
    }
    case 6:
    case 13: {
        // The weighted sum of the channel differences, not two lumas.
        const float d = ((s.x - b.x) * 0.3f + (s.y - b.y) * 0.59f) + (s.z - b.z) * 0.11f;
        const bool backdrop = mode == 6 ? d > 0.0f : d < 0.0f;
        float4 t = backdrop ? b : s;
        t.w = s.w;
        return blend_composite(b, s, t, o, W);
    }
    case 26: case 27: case 28: case 29: {
        const float3 cb = blend_unit3(b, W), cs = blend_unit3(s, W);
        float3 m;
        if (mode == 26)
            m = blend_set_lum(blend_set_sat(cs, blend_sat(cb)), blend_lum(cb));
        else if (mode == 27)
            m = blend_set_lum(blend_set_sat(cb, blend_sat(cs)), blend_lum(cb));
        else if (mode == 28)
            m = blend_set_lum(cs, blend_lum(cb));
        else
            m = blend_set_lum(cb, blend_lum(cs));
        const float4 t = (float4)(bu_round_unit(m.x, W), bu_round_unit(m.y, W), bu_round_unit(m.z, W), s.w);
        return blend_composite(b, s, t, o, W);
    }
    case 30: case 31: case 32: case 33: {
        // Only the backdrop's alpha changes.
        const float sa = bu_unit(s.w * o, W), ab = bu_unit(b.w, W);
        float m = sa;
        if (mode == 31 || mode == 33)
            m = bu_unit((s.x * 0.3f + s.y * 0.59f) + s.z * 0.11f, W) * sa;
        if (mode == 32 || mode == 33)
            m = 1.0f - m;
        float4 out = b;
        out.w = bu_round_unit(m * ab, W);
        return out;
    }
    case 42:
        return (float4)(bu_trunc((s.x - b.x) * o + b.x, W), bu_trunc((s.y - b.y) * o + b.y, W),
                        bu_trunc((s.z - b.z) * o + b.z, W), s.w);
    case 4: case 11: case 22: {
        // Colours weighted by their alphas; the source alpha normalised
        // before the opacity multiplies it.
        const float as = bu_unit(s.w, W) * o, ab = bu_unit(b.w, W);
        const float ao = (as + ab) - as * ab;
        const float inv = 1.0f / ao;
        const float r = ao > 0.0f ? inv : 0.0f;
        float4 out;
        for (int k = 0; k < 3; ++k) {
            const float cb = bu_unit(b[k], W), cs = bu_unit(s[k], W);
            float v;
            if (mode == 4) {
                float h = (1.0f - cs) * as;
                if (!(h >= 1.0f))
                    h = blend_min(1.0f, ((1.0f - cb) * ab) / (1.0f - h));
                if (ao > 0.0f)
                    h = r * h;
                v = 1.0f - h;
            } else if (mode == 11) {
                float h = as * cs;
                if (!(h >= 1.0f))
                    h = blend_min(1.0f, (ab * cb) / (1.0f - h));
                v = ao > 0.0f ? r * h : h;
            } else {
                const float d = fabs(cb * ab - cs * as);
                v = ao > 0.0f ? r * d : d;
            }
            out[k] = bu_round_unit(v, W);
        }
        out.w = bu_round_unit(ao, W);
        return out;
    }
    default: {
        // Normal, AlphaAdd, LuminescentPremul, Darken, Lighten and SoftLight.
        const float as = bu_unit(s.w * o, W), ab = bu_unit(b.w, W);
        float ao;
        if (mode == 34) {
            const float sum = ab + as;
            ao = 1.0f < sum ? 1.0f : sum;
        } else {
            ao = (as + ab) - as * ab;
        }
        const float q = as / ao, inv = 1.0f / ao;
        const float f = ao > 0.0f ? q : as;
        float4 out;
        for (int k = 0; k < 3; ++k) {
            const float vb = b[k], vs = s[k];
            if (mode == 35) {
                // The source colour counts as premultiplied.
                const float r = ao > 0.0f ? inv : 0.0f;
                const float w = ao > 0.0f ? 1.0f - as * r : 1.0f - as;
                out[k] = bu_round(vb * w + vs * r, W);
            } else if (mode == 8) {
                const float m = blend_max(vb * ab, vs);
                out[k] = bu_round((m - vb) * f + vb, W);
            } else if (mode == 1) {
                const float cb = bu_unit(vb, W), cs = bu_unit(vs, W);
                const float m = blend_min((cb - 1.0f) * ab + 1.0f, cs);
                out[k] = bu_round_unit((m - cb) * f + cb, W);
            } else if (mode == 15) {
                out[k] = bu_round_unit(blend_soft_light(bu_unit(vb, W), bu_unit(vs, W), ab, f), W);
            } else {
                out[k] = bu_round((vs - vb) * f + vb, W);
            }
        }
        out.w = bu_round_unit(ao, W);
        return out;
    }
    }
}

// The pixel on the 0..1 scale: to stored units, blended, back.
inline float4 blend_values(int mode, float4 b, float4 s, float o, float W)
{
    if (W > 0.0f) {
        b = rint(b * W);
        s = rint(s * W);
    }
    return blend_pixel(mode, b, s, o, W) / bu_scale(W);
}

#define BLEND_KERNEL(name, white) BLEND_KERNEL_(name, white)
#define BLEND_KERNEL_(name, white)                                                                                  \
    FUSE_KERNEL name(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(backdrop), READ_IMAGE_ARG(source),          \
                     const float opacity)                                                                           \
    {                                                                                                               \
        GLOBAL_POS_DECL;                                                                                            \
        GLOBAL_POS_CHECK(dst);                                                                                      \
        READ_IMAGE_SAMPLER_CLAMP;                                                                                   \
        READ_IMAGE_DECL(backdrop, dst);                                                                             \
        READ_IMAGE_POS_DECL(backdrop, pb);                                                                          \
        READ_IMAGE_DECL(source, dst);                                                                               \
        READ_IMAGE_POS_DECL(source, ps);                                                                            \
        const float4 b = read_imagef_BOUNDS(backdrop, READ_IMAGE_SAMPLER_CLAMP_NAME, pb);                          \
        const float4 s = read_imagef_BOUNDS(source, READ_IMAGE_SAMPLER_CLAMP_NAME, ps);                            \
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, blend_values(BLEND_MODE_##name, b, s, opacity, white));    \
    }

// Inside a fused program the node's key names its one kernel; a program of
// its own holds every mode's.
#define BLEND_ROAD_1() BLEND_KERNEL(kmain, 0.0f)
#define BLEND_ROAD_FUSED() \
    BLEND_KERNEL(kNormal, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kDarken, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kMultiply, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kColorBurn, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kClassicColorBurn, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLinearBurn, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kDarkerColor, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kAdd, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLighten, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kScreen, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kColorDodge, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kClassicColorDodge, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLinearDodge, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLighterColor, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kOverlay, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kSoftLight, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kHardLight, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLinearLight, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kVividLight, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kPinLight, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kHardMix, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kDifference, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kClassicDifference, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kExclusion, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kSubtract, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kDivide, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kHue, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kSaturation, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kColor, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLuminosity, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kStencilAlpha, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kStencilLuma, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kSilhouetteAlpha, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kSilhouetteLuma, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kAlphaAdd, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kLuminescentPremul, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kAverage, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kNegation, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kReflect, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kGlow, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kPhoenix, OUTPUT_WHITE(dst)) \
    BLEND_KERNEL(kReplace, OUTPUT_WHITE(dst))

#ifdef VELURA_BLEND_KERNELS /* the kernels follow in a chunk of their own */
#endif /* VELURA_BLEND_KERNELS */
KERNEL_ROAD(BLEND_ROAD_)()
