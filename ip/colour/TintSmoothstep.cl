// The tint by luma, smoothstep between the stops; alpha is the input's.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float amount1, const float amount2,
                  const float amount3, const float amount4, const float4 color1, const float4 color2,
                  const float4 color3, const float4 color4)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_SAMPLER;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p);
    const float4 v = read_imagef_BOUNDS(src, READ_IMAGE_SAMPLER_NAME, p);
    const float3 c = VqTint(v.xyz, amount1, amount2, amount3, amount4, color1, color2, color3, color4, 2);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(c, v.w));
}
