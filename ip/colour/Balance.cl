// The balance map: scale and offset, after the power curve in the gamma
// programs, floored at 0 and, in the clamp programs, capped at 1. One program
// each, built from this text and a last line naming the curve (0 none, 1
// power) and the cap (0, 1).
#define BALANCE_GAMMA_PARAM_0
#define BALANCE_GAMMA_PARAM_1 , const float4 gamma
#define BALANCE_EXPONENT_0 (float4)(1.0f)
#define BALANCE_EXPONENT_1 gamma
#define BALANCE_KERNEL(curve, top)                                                                                  \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float4 scale,                   \
                      const float4 offset BALANCE_GAMMA_PARAM_##curve)                                             \
    {                                                                                                               \
        GLOBAL_POS_DECL;                                                                                            \
        GLOBAL_POS_CHECK(dst);                                                                                      \
        READ_IMAGE_SAMPLER;                                                                                         \
        READ_IMAGE_DECL(src, dst);                                                                                  \
        READ_IMAGE_POS_DECL(src, p);                                                                                \
        const float4 x = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p);                                       \
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME,                                                              \
                            VqBalanceMap(x, scale, offset, BALANCE_EXPONENT_##curve, curve, top));                  \
    }

#ifdef VQ_BALANCE_KERNEL /* the variant's kernel follows in a chunk of its own */
#endif /* VQ_BALANCE_KERNEL */
