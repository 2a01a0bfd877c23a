// Per channel, alpha included, the absolute difference of two images.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(a), READ_IMAGE_ARG(b))
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(a, dst);
    READ_IMAGE_POS_DECL(a, pa);
    READ_IMAGE_DECL(b, dst);
    READ_IMAGE_POS_DECL(b, pb);
    const float4 x = read_imagef_BOUNDS(a, READ_IMAGE_SAMPLER_NAME, pa);
    const float4 y = read_imagef_BOUNDS(b, READ_IMAGE_SAMPLER_NAME, pb);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, fabs(x - y));
}
