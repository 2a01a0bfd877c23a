// One pass of the sampled Gaussian convolution (or of its first or second
// derivative) along one axis: program "Convolve[Blend]X[_1|_2]" along x when
// CONVOLVE_AXIS is 0, "Convolve[Blend]Y[_1|_2]" along y when it is 1. The
// build stores this text once per axis and sampling variant, each copy
// opening with its own CONVOLVE_AXIS (and CONVOLVE_BLEND for the variants
// built where the device samples images of the format).
//
// Target pixel i along the axis sits on source position target origin +
// i * subsample (the reduced-resolution passes write every subsample-th
// position; the resampling kernels read them there). The weights come from
// "ksetup" = {W(1), W(2) / W(1), ratio step, W(0)}: each next weight is the
// previous one times a ratio that is multiplied by the step at every offset,
// over the offsets -(support - 1) .. support - 1. Order 1 weights offset i by
// i (odd), order 2 by (i / radius)^2 - 1.
//
// Reads stay inside the source image: the Gaussian repeats its edge pixels,
// as the CPU filter extends a line by its end samples; the derivatives read
// zero beyond the source, as the CPU filter starts their recursions from
// zero. A support wider than the margins the node asked for (order 2) so
// never reads outside its input.
#ifndef DERIV
#define DERIV 0
#endif
#pragma OPENCL FP_CONTRACT OFF

#if CONVOLVE_AXIS == 0
#define AXIS_STEP ((int2)(1, 0))
#else
#define AXIS_STEP ((int2)(0, 1))
#endif
#if DERIV == 0
#define EDGE_MODE CLK_ADDRESS_CLAMP_TO_EDGE
#else
#define EDGE_MODE CLK_ADDRESS_CLAMP
#endif

// A work group of TILE_GROUP items along the axis first copies the source
// samples its items read into local memory (when they fit in TILE_LIMIT
// samples), so that each sample is read from the image once per group, not
// once per tap; the launch gives that group size exactly when they fit.
#define TILE_GROUP 64
#define TILE_LIMIT 1024

__kernel void kmain(__write_only image2d_t dst, int4 dst_bounds, __read_only image2d_t src, int4 src_bounds,
#if DERIV == 2
                    const float radius,
#endif
                    const int support, const int subsample, const float4 ksetup, __local float4* tile)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    const bool inside = gx < dst_bounds.z - dst_bounds.x && gy < dst_bounds.w - dst_bounds.y;
    const sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | EDGE_MODE | CLK_FILTER_NEAREST;
    const int2 step = AXIS_STEP;
    const int2 stride = (int2)(1, 1) + step * (subsample - 1);
    const int2 pos = dst_bounds.xy + (int2)(gx, gy) * stride - src_bounds.xy;

#if CONVOLVE_AXIS == 0
    const int along = (int)get_local_id(0), group = (int)get_local_size(0), across = (int)get_local_size(1);
#else
    const int along = (int)get_local_id(1), group = (int)get_local_size(1), across = (int)get_local_size(0);
#endif
    const int length = (TILE_GROUP - 1) * subsample + 2 * support - 1;
    const bool tiled = group == TILE_GROUP && across == 1 && length <= TILE_LIMIT;
    // The tile starts support - 1 samples before the group's first centre.
    const int base = along * subsample + support - 1;
    if (tiled) {
        const int2 first = pos - step * base;
        for (int i = along; i < length; i += TILE_GROUP)
            tile[i] = read_imagef(src, smp, first + step * i);
        barrier(CLK_LOCAL_MEM_FENCE);
    }
#define SAMPLE(k) (tiled ? tile[base + (k)] : read_imagef(src, smp, pos + step * (k)))

    const float4 centre = SAMPLE(0);
#if DERIV == 0
    float4 sum = centre * ksetup.w;
#elif DERIV == 1
    float4 sum = (float4)(0.0f);
#else
    float4 sum = centre * -ksetup.w;
#endif
    float w = ksetup.x, ratio = ksetup.y;
    for (int i = 1; i < support; ++i) {
        const float4 ahead = SAMPLE(i);
        const float4 behind = SAMPLE(-i);
#if DERIV == 0
        sum += (ahead + behind) * w;
#elif DERIV == 1
        sum += (ahead - behind) * (w * (float)i);
#else
        const float t = (float)i / radius;
        sum += (ahead + behind) * (w * (t * t - 1.0f));
#endif
        w *= ratio;
        ratio *= ksetup.z;
    }
    if (inside)
        write_imagef(dst, (int2)(gx, gy), sum);
}
