// The tint by luma, the stops held (mode 0), linear (1) or smoothstep (2)
// between them; alpha is the input's. One program per mode, each built from
// this text and a last line naming its mode.
#define TINT_KERNEL(mode)                                                                                           \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float amount1, const float amount2, \
                      const float amount3, const float amount4, const float4 color1, const float4 color2,          \
                      const float4 color3, const float4 color4)                                                    \
    {                                                                                                               \
        GLOBAL_POS_DECL;                                                                                            \
        GLOBAL_POS_CHECK(dst);                                                                                      \
        READ_IMAGE_SAMPLER;                                                                                         \
        READ_IMAGE_DECL(src, dst);                                                                                  \
        READ_IMAGE_POS_DECL(src, p);                                                                                \
        const float4 v = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p);                                       \
        const float3 c = VqTint(v.xyz, amount1, amount2, amount3, amount4, color1, color2, color3, color4, mode);   \
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(c, v.w));                                           \
    }

#ifdef VQ_TINT_KERNEL /* the mode's kernel follows in a chunk of its own */
#endif /* VQ_TINT_KERNEL */
