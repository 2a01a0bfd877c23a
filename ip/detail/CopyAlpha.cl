// The first image's colour with the second image's alpha.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(image), READ_IMAGE_ARG(alpha))
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(image, dst);
    READ_IMAGE_POS_DECL(image, pi);
    READ_IMAGE_DECL(alpha, dst);
    READ_IMAGE_POS_DECL(alpha, pa);
    const float4 c = read_imagef_BOUNDS(image, READ_IMAGE_SAMPLER_NAME, pi);
    const float4 s = read_imagef_BOUNDS(alpha, READ_IMAGE_SAMPLER_NAME, pa);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(c.xyz, s.w));
}
