// The maximum (fmax) or minimum (fmin) over a window of (2 XRADIUS + 1) x
// (2 YRADIUS + 1) pixels, for radii of 0 or 1 (the build or the fused program
// defines both). Reads clamp to the input image's edge, which cuts the window
// to the input's rectangle. One program each, built from this text and a
// last line naming the operation.
#define MINMAX_KERNEL(extremum)                                                                                     \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src))                                      \
    {                                                                                                               \
        GLOBAL_POS_DECL;                                                                                            \
        GLOBAL_POS_CHECK(dst);                                                                                      \
        READ_IMAGE_DECL(src, dst);                                                                                  \
        READ_IMAGE_POS_DECL(src, p);                                                                                \
        float4 m = VqReadClamped(src, p);                                                                           \
        for (int j = -YRADIUS; j <= YRADIUS; ++j)                                                                   \
            for (int i = -XRADIUS; i <= XRADIUS; ++i)                                                               \
                m = extremum(m, VqReadClamped(src, p + (int2)(i, j)));                                              \
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, m);                                                          \
    }

#ifdef VQ_MINMAX_KERNEL /* the operation's kernel follows in a chunk of its own */
#endif /* VQ_MINMAX_KERNEL */
