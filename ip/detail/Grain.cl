// The finest grain of the detail (image - base) that its 3 x 3 median does
// not keep, scaled and added to the base. Neighbours outside either input
// image are clamped to that image's edge.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(image), READ_IMAGE_ARG(base), const float scale)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_DECL(image, dst);
    READ_IMAGE_POS_DECL(image, pi);
    READ_IMAGE_DECL(base, dst);
    READ_IMAGE_POS_DECL(base, pb);
    float4 d[9];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            const int2 o = (int2)(i - 1, j - 1);
            d[3 * j + i] = VqReadClamped(image, pi + o) - VqReadClamped(base, pb + o);
        }
    const float4 dc = d[4];
    const float4 m = VqMedian9(d);
    const float4 v = (dc - m) * scale + VqReadClamped(base, pb);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, v);
}
