// One colour everywhere, alpha opaque.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), const float4 color)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(color.xyz, 1.0f));
}
