// The balance map: power curve, scale and offset, floored at 0 and capped at 1.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float4 scale, const float4 offset, const float4 gamma)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p);
    const float4 x = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, VqBalanceMap(x, scale, offset, gamma, 1, 1));
}
