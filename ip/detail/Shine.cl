// The shine mix: every channel where the lightly blurred value b exceeds the
// floor and the heavily blurred value c is scaled by (c / b x scale +
// (1 - scale)); elsewhere the image value a is kept. The floor is 0.001 of
// white for float and 8-bit images (the smallest 8-bit step is above it) and
// zero for 16-bit images, whose steps are finer: what the CPU build's
// threshold in the layer's own units means. Signed 16-bit layers held as
// floats come to a program built for them with VQ_SHINE_SIGNED 1.
#ifndef VQ_SHINE_SIGNED
#define VQ_SHINE_SIGNED 0
#endif /* VQ_SHINE_SIGNED */
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), READ_IMAGE_ARG(b), READ_IMAGE_ARG(c),
                  const float scale)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(a, dst);
    READ_IMAGE_POS_DECL(a, pa);
    READ_IMAGE_DECL(b, dst);
    READ_IMAGE_POS_DECL(b, pb);
    READ_IMAGE_DECL(c, dst);
    READ_IMAGE_POS_DECL(c, pc);
    const float4 va = read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, pa);
    const float4 vb = read_imagef_BOUNDS(b, READ_IMAGE_SAMPLER_NAME, pb);
    const float4 vc = read_imagef_BOUNDS(c, READ_IMAGE_SAMPLER_NAME, pc);
    const int type = VQ_INPUT_TYPE(b);
    const float floorValue = (VQ_SHINE_SIGNED || type == CLK_UNORM_INT16 || type == CLK_SNORM_INT16) ? 0.0f : 0.001f;
    const float4 mixed = va * (vc / vb * scale + (1.0f - scale));
    const int4 use = isgreater(vb, (float4)(floorValue)) & isgreater(vb, vc);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, select(va, mixed, use));
}
