// The input's image made defined everywhere: each pixel outside it repeats
// the nearest edge pixel, each coordinate clamped separately. An empty input
// gives zeros. Pixels are copied as the device holds them (no conversion).
__kernel void kmain(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds)
{
    const int2 p = (int2)((int)get_global_id(0), (int)get_global_id(1));
    if (p.x >= dst_bounds.z - dst_bounds.x || p.y >= dst_bounds.w - dst_bounds.y)
        return;
    const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    float4 v = (float4)(0.0f);
    if (src_bounds.z > src_bounds.x && src_bounds.w > src_bounds.y)
        v = read_imagef(src, s, p + dst_bounds.xy - src_bounds.xy);
    write_imagef(dst, p, v);
}
