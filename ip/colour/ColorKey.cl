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
//
// The arithmetic is that of the processor's vector kernels, which every
// processor with SSE2 runs over the body of each row (ColorCurves.clh): with
// the device's own exp, atan2 and cbrt a key could part from the processor's
// by a level, which the skin filter's contrast after its keys carried across
// one more. Float results are not rounded.

// The key of an (L, C, H) colour; the bounds and inverse sigmas come in
// (hue, chroma, lightness) order. The hue is wrapped to within half a turn
// of the lower hue bound first.
inline float key_of(float3 lch, float4 fgmin, float4 fgmax, float4 inv)
{
    float d = lch.z - fgmin.x;
    d = d < -0.5f ? d + 1.0f : d > 0.5f ? d - 1.0f : d;
    const float x[3] = {fgmin.x + d, lch.y, lch.x};
    const float lo[3] = {fgmin.x, fgmin.y, fgmin.z}, hi[3] = {fgmax.x, fgmax.y, fgmax.z}, s[3] = {inv.x, inv.y, inv.z};
    float sq[3];
    for (int i = 0; i < 3; ++i) {
        const float dist = vc_max(vc_max(lo[i] - x[i], x[i] - hi[i]), 0.0f) * s[i];
        sq[i] = (dist * dist) * -0.5f;
    }
    return vc_exp((sq[2] + sq[1]) + sq[0]);
}

// p0, p1 in stored units (white W; float: W 0); the result too.
// mode: 0 mix, 1 mask keeping alpha, 2 mask everything, 3 corrected mix.
inline float4 key_pixel(int mode, bool inv, float4 p0, float4 p1, float4 fgmin, float4 fgmax, float4 sigma, float4 cc,
                        float W)
{
    const float4 a = vc_unit(p0, W);
    float4 b = vc_unit(p1, W);
    const float3 lch = vc_lch_of(b.xyz);
    float k = key_of(lch, fgmin, fgmax, sigma);
    if (inv)
        k = 1.0f - k;
    if (mode == 1 || mode == 2) {
        const float g = vc_store(k, W);
        return (float4)(g, g, g, mode == 1 ? p0.w : g);
    }
    if (mode == 3 && !(cc.x == 0.0f && cc.y == 1.0f && cc.z == 1.0f))
        b.xyz = vc_rgb_of_lch(lch.x * cc.z, lch.y * cc.y, lch.z + cc.x);
    return vc_store4((b - a) * k + a, W);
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
