// "Solid": every pixel of the output set to "color" (on the scale where 1.0
// is white), the fill of the inverted mask-output modes beside their mask.

FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), const float4 color)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, color);
}
