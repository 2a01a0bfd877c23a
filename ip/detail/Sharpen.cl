// Every channel moves away from the median of its 3 x 3 neighbourhood by
// scale times its distance from it. Neighbours outside the input image are
// clamped to its edge (Neighbours3x3). The node fuses only into its
// consumer, so the input is always an image here. 8-bit results follow the processor's vector
// kernels: the move in 8.8 fixed point (DetailFixedTerm), added in whole
// levels and saturated.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const float scale)
{
    GLOBAL_POS_DECL;
    READ_IMAGE_DECL(src, dst);
    READ_IMAGE_POS_DECL(src, p);
    const float W = vq_white_of_type(get_image_channel_data_type(src));
    const bool levels = W == 255.0f;
    // 8-bit samples in whole levels, others as they are.
    const float U = levels ? W : 0.0f;
    VQ_TILE3X3(v, src, p, U);
    VQ_NEIGHBOURS3X3(v, src, p, U);
    GLOBAL_POS_CHECK(dst);
    const float4 c = v[4];
    const float4 m = VqMedian9(v);
    const float4 r = levels ? clamp(c + DetailFixedTerm(c - m, scale), 0.0f, W) / W : (c - m) * scale + c;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, r);
}
