// The HSV correction: hue turned by ccH, saturation and value multiplied by
// ccSV; alpha is the input's.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float ccH, const float2 ccSV)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p);
    const float4 v = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(VqHsvCorrect(v.xyz, ccH, ccSV.x, ccSV.y), v.w));
}
