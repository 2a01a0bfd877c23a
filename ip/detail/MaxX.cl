// The maximum pass along the rows, the radius given at each launch.
__kernel void kmain(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds,
                    const int radius, __global float4* scratch)
{
    VqMinMaxPass(dst, dst_bounds, src, src_bounds, radius, scratch, 1, 1);
}
