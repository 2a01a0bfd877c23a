// The cosine-series Gaussian blur along one axis on a device (program
// "GaussBlur", entry "GaussBlock3"): every output pixel sums its window of
// 2r + 1 source samples with the weights of the series, as the CPU line
// kernels do with their sliding sums:
//   order 0: (sum of f + sum of ak.n cos(n omega l) f) * scale
//   order 1: sum of ak.n sin(n omega l) (f(x + l) - f(x - l)) * scale
//   order 2: sum of ak.n cos(n omega l) f * scale (scale negative)
// for the harmonics n = 1, 2 at distances l = 0 .. r. Source positions
// beyond the source image repeat its edge samples, as the CPU kernels repeat
// a line's end samples; the node hands over a source cut to the window the
// CPU filter reads.
#pragma OPENCL FP_CONTRACT OFF

__kernel void GaussBlock3(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds,
                          const int r, const float omega, const float2 ak, const float scale, const int order,
                          const int axis)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= dst_bounds.z - dst_bounds.x || gy >= dst_bounds.w - dst_bounds.y)
        return;
    const sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const int2 pos = dst_bounds.xy + (int2)(gx, gy) - src_bounds.xy;
    const int2 step = axis == 0 ? (int2)(1, 0) : (int2)(0, 1);
    const float4 centre = read_imagef(src, smp, pos);
    float4 s = centre;
    float4 c1 = order == 1 ? (float4)(0.0f) : centre * ak.x;
    float4 c2 = order == 1 ? (float4)(0.0f) : centre * ak.y;
    for (int l = 1; l <= r; ++l) {
        const float4 ahead = read_imagef(src, smp, pos + step * l);
        const float4 behind = read_imagef(src, smp, pos - step * l);
        const float4 both = ahead + behind;
        const float4 pair = order == 1 ? ahead - behind : both;
        const float a = omega * (float)l;
        const float w1 = order == 1 ? sin(a) : cos(a);
        const float w2 = order == 1 ? sin(2.0f * a) : cos(2.0f * a);
        s += both;
        c1 += pair * (ak.x * w1);
        c2 += pair * (ak.y * w2);
    }
    const float4 h = c1 + c2;
    write_imagef(dst, (int2)(gx, gy), (order == 0 ? (s + c1) + c2 : h) * scale);
}
