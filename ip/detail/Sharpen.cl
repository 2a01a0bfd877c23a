// Every channel moves away from the median of its 3 x 3 neighbourhood by
// scale times its distance from it. Neighbours outside the input image are
// clamped to its edge. The node fuses only into its consumer, so the input
// is always an image here. 8-bit results follow the processor's vector
// kernels: the move in 8.8 fixed point (DetailFixedTerm), added in whole
// levels and saturated.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float scale)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p);
    const float W = vq_white_of_type(get_image_channel_data_type(src));
    const bool levels = W == 255.0f;
    float4 v[9];
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            const float4 s = VqReadClamped(src, p + (int2)(i - 1, j - 1));
            v[3 * j + i] = levels ? rint(s * W) : s;
        }
    const float4 c = v[4];
    const float4 m = VqMedian9(v);
    const float4 r = levels ? clamp(c + DetailFixedTerm(c - m, scale), 0.0f, W) / W : (c - m) * scale + c;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, r);
}
