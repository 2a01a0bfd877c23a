// The input's image made defined everywhere: each pixel outside it repeats
// the nearest edge pixel, each coordinate clamped separately. An empty input
// gives zeros.
__kernel void kmain(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds)
{
    const int2 p = (int2)((int)get_global_id(0), (int)get_global_id(1));
    if (p.x >= dst_bounds.z - dst_bounds.x || p.y >= dst_bounds.w - dst_bounds.y)
        return;
    float4 v = (float4)(0.0f);
    if (src_bounds.z > src_bounds.x && src_bounds.w > src_bounds.y)
        v = VqReadClamped(src, p + dst_bounds.xy - src_bounds.xy);
    write_imagef(dst, p, v);
}
