// The edge map, alpha opaque: the magnitude (bright edges on black) or, in
// the inverted program, white minus it (dark edges on white). One program
// each, built from this text and a last line naming the map.
#define EDGES_KERNEL(map)                                                                                           \
    FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), READ_IMAGE_ARG(b), const float4 thresh)  \
    {                                                                                                               \
        GLOBAL_POS_DECL;                                                                                            \
        GLOBAL_POS_CHECK(dst);                                                                                      \
        READ_IMAGE_SAMPLER;                                                                                         \
        READ_IMAGE_DECL(a, dst);                                                                                    \
        READ_IMAGE_POS_DECL(a, pa);                                                                                 \
        READ_IMAGE_DECL(b, dst);                                                                                    \
        READ_IMAGE_POS_DECL(b, pb);                                                                                 \
        const float4 va = read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, pa);                                       \
        const float4 vb = read_imagef_BOUNDS(b, READ_IMAGE_SAMPLER_NAME, pb);                                       \
        const float4 m = VqEdgeMagnitude(va, vb, thresh);                                                           \
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(map(m).xyz, 1.0f));                                 \
    }
#define EDGES_MAGNITUDE(m) (m)
#define EDGES_INVERTED(m) (1.0f - (m))

#ifdef VQ_EDGES_KERNEL /* the map's kernel follows in a chunk of its own */
#endif /* VQ_EDGES_KERNEL */
