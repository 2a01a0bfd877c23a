// The edge map, alpha opaque: the magnitude (bright edges on black) or, in
// the inverted program, white minus it (dark edges on white). One program
// each, built from this text and a last line naming the map.

// On signed 16-bit layers (white 0x4000) the magnitude is limited to the
// largest sample, 32767, before white minus it is taken, as the processor's
// signed build does: without it a length beyond twice white stored as
// -32768 where the processor stores -16383. Such layers held as floats come
// to a program built for them with VQ_EDGES_SIGNED 1; a fused program knows
// them by its channel type.
#ifndef VQ_EDGES_SIGNED
#define VQ_EDGES_SIGNED 0
#endif /* VQ_EDGES_SIGNED */
inline float4 vq_edges_limit(float4 m, int type)
{
    const float most = 32767.0f / 16384.0f;
    return (VQ_EDGES_SIGNED || type == CLK_SNORM_INT16) ? select(m, (float4)(most), isless((float4)(most), m)) : m;
}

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
        const float4 m = vq_edges_limit(VqEdgeMagnitude(va, vb, thresh), VQ_INPUT_TYPE(a));                         \
        write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(map(m).xyz, 1.0f));                                 \
    }
#define EDGES_MAGNITUDE(m) (m)
#define EDGES_INVERTED(m) (1.0f - (m))

#ifdef VQ_EDGES_KERNEL /* the map's kernel follows in a chunk of its own */
#endif /* VQ_EDGES_KERNEL */
