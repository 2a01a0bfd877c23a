// Resampling of a reduced-resolution convolution back to full resolution
// along one axis: program "GaussResize[Blend]X" along x when RESIZE_AXIS is
// 0, "GaussResize[Blend]Y" along y when it is 1, stored once per axis and
// sampling variant like the convolution passes.
//
// Source sample j stands for target position source origin + j / step
// ("filtParams" = {step, -4, 1, origin}, the step being 1 / the reduction
// factor and the origin relative to the target's first position). A target
// pixel takes the straight line through the two samples around it, and past
// the last sample the line through the last two: the convolution's result is
// smooth at the scale of the reduction (its sigma is at least four times the
// factor), so the line follows it closely and no edge is held flat.
#pragma OPENCL FP_CONTRACT OFF

__kernel void kmain(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds,
                    const int maxLen, const float ratio, const float4 filtParams)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= dst_bounds.z - dst_bounds.x || gy >= dst_bounds.w - dst_bounds.y)
        return;
    const sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const int2 at = dst_bounds.xy + (int2)(gx, gy) - src_bounds.xy;
#if RESIZE_AXIS == 0
    const int along = gx, count = src_bounds.z - src_bounds.x;
    const int2 step = (int2)(1, 0);
    const int2 base = (int2)(0, at.y);
#else
    const int along = gy, count = src_bounds.w - src_bounds.y;
    const int2 step = (int2)(0, 1);
    const int2 base = (int2)(at.x, 0);
#endif
    const float s = ((float)along - filtParams.w) * filtParams.x;
    int j = (int)floor(s);
    j = clamp(j, 0, max(count - 2, 0));
    const float f = s - (float)j;
    const float4 a = read_imagef(src, smp, base + step * j);
    const float4 b = count > 1 ? read_imagef(src, smp, base + step * (j + 1)) : a;
    write_imagef(dst, (int2)(gx, gy), a + (b - a) * f);
}
