// Every channel moves away from the median of its 3 x 3 neighbourhood by
// scale times its distance from it. Neighbours outside the input image are
// clamped to its edge. The node fuses only into its consumer, so the input
// is always an image here.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float scale)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p);
    float4 v[9];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            v[3 * j + i] = VqReadClamped(src, p + (int2)(i - 1, j - 1));
    const float4 c = v[4];
    const float4 m = VqMedian9(v);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (c - m) * scale + c);
}
