// The finest grain of the detail (image - base) that its 3 x 3 median does
// not keep, scaled and added to the base. Neighbours outside either input
// image are clamped to that image's edge (Neighbours3x3). 8-bit results follow the
// processor's vector kernels, which every processor with SSE2 runs: the
// term in 8.8 fixed point (DetailFixedTerm), added in whole levels and
// saturated. Rounding the term in float instead left the device a level or
// two off them, which the skin filter's sharpening after it made up to
// twelve.
FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(image), READ_IMAGE_ARG(base), const float scale)
{
    GLOBAL_POS_DECL;
    READ_IMAGE_DECL(image, dst);
    READ_IMAGE_POS_DECL(image, pi);
    READ_IMAGE_DECL(base, dst);
    READ_IMAGE_POS_DECL(base, pb);
    const float W = vq_white_of_type(get_image_channel_data_type(image));
    const bool levels = W == 255.0f;
    // 8-bit samples in whole levels, others as they are.
    const float U = levels ? W : 0.0f;
    VQ_TILE3X3(a, image, pi, U);
    VQ_TILE3X3(b, base, pb, U);
    VQ_NEIGHBOURS3X3(a, image, pi, U);
    VQ_NEIGHBOURS3X3(b, base, pb, U);
    GLOBAL_POS_CHECK(dst);
    float4 d[9];
    for (int k = 0; k < 9; ++k)
        d[k] = a[k] - b[k];
    const float4 dc = d[4];
    const float4 m = VqMedian9(d);
    const float4 bc = b[4];
    float4 v;
    if (levels)
        v = clamp(bc + DetailFixedTerm(dc - m, scale), 0.0f, W) / W;
    else
        v = (dc - m) * scale + bc;
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, v);
}
