// "Solid": every pixel of the output set to "color" (on the scale where 1.0
// is white), integer samples truncated and saturated as the processor's
// fills store them. The mask's inverted mask-output modes fill opaque white
// with it beside their mask image; the ramp of four equal colours names the
// same program.

inline float solid_store(float v, float W)
{
    if (!(W > 0.0f))
        return v;
    const float t = v * W;
    const float lo = vq_lowest_of_white(W), hi = vq_highest_of_white(W);
    return trunc(t > lo ? (t < hi ? t : hi) : lo) / W;
}

FUSE_KERNEL kmain(CHECK_ARG() WRITE_IMAGE_ARG(dst), const float4 color)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    const float W = OUTPUT_WHITE(dst);
    write_imagef_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(solid_store(color.x, W), solid_store(color.y, W),
                                                            solid_store(color.z, W), solid_store(color.w, W)));
}
