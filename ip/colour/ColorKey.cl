// The colour keys: one program per mode, named after the mode, each built
// from this text and a last line naming its kernel. The key k of the second
// image's colour is exp(-(dL^2 + dC^2 + dH^2) / 2) of its distances outside
// the key box in normalised LCh, in units of sigma (the kernels get the
// inverse sigmas, "sigma"), 1 - k when inverted; then
//   ColorKey:          every channel = first + (second - first) x k
//   ColorKeyMask:      colour channels = k x white, alpha = the first's
//   ColorKeyMaskAlpha: all four channels = k x white
//   ColorKeyCC:        the second's colour corrected in LCh by "cc" (hue
//                      turns, chroma and lightness factors) laid over the
//                      first by k, alpha too.
// Integer results are rounded to nearest (ties to even) and saturated as the
// processor's vector kernels store them, which is what every processor with
// SSE2 runs (a NaN stores 0); float results are neither. Truncating, as the
// generic build's single pixels do, left the device half a level low on
// average, which the skin filter's two keys in a row made up to three.

// One hue-difference step into [-0.5, 0.5].
inline float key_wrap_hue(float d) { return d < -0.5f ? d + 1.0f : d > 0.5f ? d - 1.0f : d; }

// Signed distance outside [lo, hi] in units of sigma; NaN fails both tests.
inline float key_distance(float v, float lo, float hi, float inv)
{
    if (v < lo)
        return (v - lo) * inv;
    if (v > hi)
        return (v - hi) * inv;
    return 0.0f;
}

// lch: (L, C, H); the bounds and inverse sigmas in (hue, chroma, lightness)
// order.
inline float key_of(float3 lch, float4 fgmin, float4 fgmax, float4 inv)
{
    const float h = fgmin.x + key_wrap_hue(lch.z - fgmin.x);
    const float dH = key_distance(h, fgmin.x, fgmax.x, inv.x);
    const float dC = key_distance(lch.y, fgmin.y, fgmax.y, inv.y);
    const float dL = key_distance(lch.x, fgmin.z, fgmax.z, inv.z);
    return exp((-dL * dL * 0.5f - dC * dC * 0.5f) - dH * dH * 0.5f);
}

// Nearest, ties to even, saturated to the sample type's range (NaN: 0).
inline float key_store(float v, float W)
{
    if (!(W > 0.0f))
        return v;
    if (v != v)
        return 0.0f;
    const float lo = W == 16384.0f ? -32768.0f : 0.0f;
    const float hi = W == 16384.0f ? 32767.0f : W == 255.0f ? 255.0f : 65535.0f;
    return v <= lo ? lo : v >= hi ? hi : rint(v);
}
// The same, 0x8000 white also the largest value.
inline float key_store_in_range(float v, float W)
{
    const float s = key_store(v, W);
    return W == 32768.0f && s > 32768.0f ? 32768.0f : s;
}

// mode: 0 mix, 1 mask keeping alpha, 2 mask everything, 3 corrected mix.
inline float4 key_pixel(int mode, bool inv, float4 p0, float4 p1, float4 fgmin, float4 fgmax, float4 sigma, float4 cc,
                        float W)
{
    const float white = W > 0.0f ? W : 1.0f;
    const float3 rgb1 = p1.xyz / white;
    const float3 lch = rgb_to_lch(rgb1);
    float k = key_of(lch, fgmin, fgmax, sigma);
    if (inv)
        k = 1.0f - k;
    if (mode == 0)
        return (float4)(key_store((p1.x - p0.x) * k + p0.x, W),
                        key_store((p1.y - p0.y) * k + p0.y, W),
                        key_store((p1.z - p0.z) * k + p0.z, W),
                        key_store((p1.w - p0.w) * k + p0.w, W));
    const float g = key_store(k * white, W);
    if (mode == 1)
        return (float4)(g, g, g, p0.w);
    if (mode == 2)
        return (float4)(g, g, g, g);
    float3 rgb = rgb1;
    if (!(cc.x == 0.0f && cc.y == 1.0f && cc.z == 1.0f))
        rgb = lch_to_rgb(lch.x * cc.z, lch.y * cc.y, lch.z + cc.x);
    float3 q = rgb * white;
    if (W > 0.0f) {
        const float lo = W == 16384.0f ? -32768.0f : 0.0f;
        q = (float3)(q.x != q.x ? lo : q.x, q.y != q.y ? lo : q.y, q.z != q.z ? lo : q.z);
    }
    return (float4)(key_store_in_range((q.x - p0.x) * k + p0.x, W), key_store_in_range((q.y - p0.y) * k + p0.y, W),
                    key_store_in_range((q.z - p0.z) * k + p0.z, W), key_store_in_range((p1.w - p0.w) * k + p0.w, W));
}

#define COLOR_KEY_BODY(mode, inv, cc)                                                                               \
    GLOBAL_POS_DECL;                                                                                                \
    GLOBAL_POS_CHECK(dst);                                                                                          \
    READ_IMAGE_SAMPLER_CLAMP;                                                                                       \
    READ_IMAGE_DECL(first, dst);                                                                                    \
    READ_IMAGE_POS_DECL(first, p0);                                                                                 \
    READ_IMAGE_DECL(second, dst);                                                                                   \
    READ_IMAGE_POS_DECL(second, p1);                                                                                \
    const float W = OUTPUT_WHITE(dst);                                                                              \
    const float4 a = mode == 2 ? (float4)(0.0f) : units_of(read_imagef_BOUNDS(first, READ_IMAGE_SAMPLER_CLAMP_NAME, p0), W); \
    const float4 b = units_of(read_imagef_BOUNDS(second, READ_IMAGE_SAMPLER_CLAMP_NAME, p1), W);                   \
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, values_of(key_pixel(mode, inv, a, b, fgmin, fgmax, sigma, cc, W), W))

#define COLOR_KEY_KERNEL(mode, inv)                                                                                 \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(first), READ_IMAGE_ARG(second),            \
                      const float4 fgmin, const float4 fgmax, const float4 sigma)                                   \
    {                                                                                                               \
        COLOR_KEY_BODY(mode, inv, (float4)(0.0f, 1.0f, 1.0f, 0.0f));                                               \
    }
#define COLOR_KEY_CC_KERNEL(inv)                                                                                    \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(first), READ_IMAGE_ARG(second),            \
                      const float4 fgmin, const float4 fgmax, const float4 sigma, const float4 cc)                  \
    {                                                                                                               \
        COLOR_KEY_BODY(3, inv, cc);                                                                                 \
    }
