// The 256-bin histogram of the brightest colour channel of every input pixel
// (alpha not read), added into the output buffer's bins. A pixel's bin is
// its largest colour sample in the layer's own units times 255 over white,
// held to 0..255 and truncated; integer samples are first recovered exactly
// from the image, so that the bins equal the CPU build's.
//
// WHITE15: the layer's white is 0x8000. A context that converts values on
// the device (PIXEL_CLAMP comes with that white) holds its own samples; any
// other holds them scaled to the full 16-bit range, whose step is finer than
// the layer's, so the nearest whole level of the value scaled back is the
// sample exactly.
inline uint VqHistogramBin(float4 p, int type)
{
#ifdef PIXEL_SWIZZLE
    // A context that keeps the layer's own channel order: red, green, blue
    // first.
    p = p.PIXEL_SWIZZLE;
#endif
    float m = p.x;
    if (p.y > m)
        m = p.y;
    if (p.z > m)
        m = p.z;
    float b;
    if (type == CLK_UNORM_INT8)
        b = (rint(m * 255.0f) * 255.0f) / 255.0f;
#ifdef WHITE15
    else if (type == CLK_UNORM_INT16) {
#ifdef PIXEL_CLAMP
        const float level = rint(m * 65535.0f);
#else
        const float level = rint(rint(m * 65535.0f) * (32768.0f / 65535.0f));
#endif
        b = (level * 255.0f) * 0x1p-15f;
    }
#endif
    else if (type == CLK_UNORM_INT16)
        b = (rint(m * 65535.0f) * 255.0f) / 65535.0f;
    else if (type == CLK_SNORM_INT16)
        b = (rint(m * 32767.0f) * 255.0f) * 0x1p-14f;
    else
        b = m * 255.0f;
    if (b > 255.0f)
        b = 255.0f;
    if (!(b >= 0.0f))
        b = 0.0f;
    return (uint)b;
}

#ifdef NOTHREAD
// One work item per 256 pixels of a row, counting into the bins directly.
__kernel void kmain(__global uint* bins, int4 bins_rect, int bins_stride, __read_only image2d_t src, int4 src_bounds)
{
    const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const int w = src_bounds.z - src_bounds.x, h = src_bounds.w - src_bounds.y;
    const int y = (int)get_global_id(1), x0 = (int)get_global_id(0) * 256;
    if (y >= h)
        return;
    const int type = get_image_channel_data_type(src);
    const int x1 = min(x0 + 256, w);
    for (int x = x0; x < x1; ++x)
        atomic_inc(&bins[VqHistogramBin(read_imagef(src, s, (int2)(x, y)), type)]);
}
#else
// One work item per pixel in groups of 256 along a row: each group counts
// into its own bins in local memory, then adds them to the output's.
__kernel void kmain(__global uint* bins, int4 bins_rect, int bins_stride, __read_only image2d_t src, int4 src_bounds,
                    __local uint* groupBins)
{
    const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const int w = src_bounds.z - src_bounds.x, h = src_bounds.w - src_bounds.y;
    const int x = (int)get_global_id(0), y = (int)get_global_id(1);
    const int i = (int)get_local_id(0);
    groupBins[i] = 0;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (x < w && y < h)
        atomic_inc(&groupBins[VqHistogramBin(read_imagef(src, s, (int2)(x, y)), get_image_channel_data_type(src))]);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (groupBins[i])
        atomic_add(&bins[i], groupBins[i]);
}
#endif // NOTHREAD
