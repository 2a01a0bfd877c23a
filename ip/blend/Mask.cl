// The mask programs, one per mode, each built from this text and a last line
// naming its mode: the mask value m of the mask image (third input) is the
// mean of its red, green and blue, or its alpha, replaced by 1 - m when
// inverted; then
//   composite (codes 0, 1):     every channel = base + (overlay - base) x m
//   mask in colour (codes 4, 5): red, green, blue = m x white, alpha the base's
//   mask everywhere (8, 9):      all four channels = m x white
// Outside an image's rectangle its pixel is transparent black. Outside the
// mask image's rectangle the colour-output modes write transparent black, or
// opaque white when inverted, as the processor's render does there (the
// other modes give that table from the black mask pixel). Integer results
// are truncated and saturated as the processor's kernels store them; an
// integer mean is the truncated quotient of the exact sum.

inline float mask_value(bool fromColor, float4 p, float W)
{
    if (W > 0.0f)
        return (fromColor ? trunc(((p.x + p.y) + p.z) / 3.0f) : p.w) / W;
    return fromColor ? ((p.x + p.y) + p.z) / 3.0f : p.w;
}

// base, overlay, mask in stored units; inside: the position lies in the
// mask image's rectangle.
inline float4 mask_pixel(int code, bool inv, bool inside, float4 base, float4 overlay, float4 mask, float W)
{
    const float white = W > 0.0f ? W : 1.0f;
    float m = mask_value(code % 4 == 0, mask, W);
    if (inv)
        m = 1.0f - m;
    if (code <= 1)
        return (float4)(vq_truncate_stored((overlay.x - base.x) * m + base.x, W),
                        vq_truncate_stored((overlay.y - base.y) * m + base.y, W),
                        vq_truncate_stored((overlay.z - base.z) * m + base.z, W),
                        vq_truncate_stored((overlay.w - base.w) * m + base.w, W));
    const float v = vq_truncate_stored(m * white, W);
    if (code <= 5) {
        if (!inside)
            return inv ? (float4)(white) : (float4)(0.0f);
        return (float4)(v, v, v, base.w);
    }
    return (float4)(v);
}

#define MASK_BODY(code, inv, inside, white)                                                                         \
    GLOBAL_POS_DECL;                                                                                                \
    GLOBAL_POS_CHECK(dst);                                                                                          \
    READ_IMAGE_SAMPLER_CLAMP;                                                                                       \
    READ_IMAGE_DECL(base, dst);                                                                                     \
    READ_IMAGE_POS_DECL(base, p0);                                                                                  \
    READ_IMAGE_DECL(overlay, dst);                                                                                  \
    READ_IMAGE_POS_DECL(overlay, p1);                                                                               \
    READ_IMAGE_DECL(mask, dst);                                                                                     \
    READ_IMAGE_POS_DECL(mask, p2);                                                                                  \
    const float W = white;                                                                                          \
    const float4 a = units_of(read_imagef_BOUNDS(base, READ_IMAGE_SAMPLER_CLAMP_NAME, p0), W);                     \
    const float4 b = units_of(read_imagef_BOUNDS(overlay, READ_IMAGE_SAMPLER_CLAMP_NAME, p1), W);                  \
    const float4 c = units_of(read_imagef_BOUNDS(mask, READ_IMAGE_SAMPLER_CLAMP_NAME, p2), W);                     \
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, values_of(mask_pixel(code, inv, inside, a, b, c, W), W))

#define MASK_HEAD FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(base), READ_IMAGE_ARG(overlay), READ_IMAGE_ARG(mask))

// The absolute position of the work item lies in the mask image's
// rectangle.
#define MASK_INSIDE                                                                                                 \
    all(as_int2(as_uint2(GLOBAL_POS_DECL_NAME) + as_uint2(dst_bounds.xy)) >= mask_bounds.xy &&                     \
        as_int2(as_uint2(GLOBAL_POS_DECL_NAME) + as_uint2(dst_bounds.xy)) < mask_bounds.zw)

// Inside a fused program the output lies in the mask image wherever the
// colour-output modes run; values are worked in the stored units of the
// program's images, as alone, since its members hand on stored values.
#define MASK_ROAD_1(code, inv) MASK_HEAD { MASK_BODY(code, inv, true, FUSED_WHITE); }
#define MASK_ROAD_FUSED(code, inv) MASK_HEAD { MASK_BODY(code, inv, MASK_INSIDE, OUTPUT_WHITE(dst)); }
#define MASK_KERNEL(code, inv) KERNEL_ROAD(MASK_ROAD_)(code, inv)

#ifdef VELURA_MASK_KERNEL /* the mode's kernel follows in a chunk of its own */
#endif /* VELURA_MASK_KERNEL */
