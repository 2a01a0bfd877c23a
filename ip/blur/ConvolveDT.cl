// The domain-transform blur's distances from a Gaussian first derivative
// (programs "ConvolveDT[Blend]X_1" and "ConvolveDT[Blend]Y_1"): along the
// axis (CONVOLVE_AXIS 0 for x, 1 for y) each channel's sampled derivative
// of the Gaussian, then D = 1 + thresh * (the sum of their magnitudes), one
// float per output pixel. The variants that may sample images are the same
// text: nothing here filters between pixels.
//
// The weights come from "ksetup" = {W(1), W(2) / W(1), ratio step, W(0)}
// over the offsets 1 .. support - 1, each weighted by its offset. Reads are
// clamped into "window" (the output grown by the node's margins, within the
// input): the CPU render filters exactly that part of its input and repeats
// its end samples beyond it, and the input image may hold more.
#pragma OPENCL FP_CONTRACT OFF

#if CONVOLVE_AXIS == 0
#define DT_STEP ((int2)(1, 0))
#else
#define DT_STEP ((int2)(0, 1))
#endif

// (a s + b s) + (c s + d s) + 1, the order of the CPU's distance sums.
inline float DistanceOf(float4 t, float s)
{
    const float a = t.x * s;
    const float b = t.y * s;
    const float c = t.z * s;
    const float d = t.w * s;
    return ((a + b) + (c + d)) + 1.0f;
}

__kernel void kmain(WRITE_IMAGE_ARG(dst), READ_IMAGE_ARG(src), const int support, const int subsample,
                    const float4 ksetup, const float thresh, const int4 window)
{
    GLOBAL_POS_DECL;
    GLOBAL_POS_CHECK(dst);
    const int4 w = (int4)(max(window.x, src_bounds.x), max(window.y, src_bounds.y), min(window.z, src_bounds.z),
                          min(window.w, src_bounds.w));
    if (w.z <= w.x || w.w <= w.y) {
        write_imagef_raw_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(1.0f, 0.0f, 0.0f, 0.0f));
        return;
    }
    const int2 step = DT_STEP;
    const int2 stride = (int2)(1, 1) + step * (subsample - 1);
    const int2 centre = dst_bounds.xy + GLOBAL_POS_DECL_NAME * stride;
    float4 sum = (float4)(0.0f);
    float weight = ksetup.x, ratio = ksetup.y;
    for (int i = 1; i < support; ++i) {
        const int2 a = clamp(centre + step * i, w.xy, w.zw - 1) - src_bounds.xy;
        const int2 b = clamp(centre - step * i, w.xy, w.zw - 1) - src_bounds.xy;
        sum += (VqReadClamped(src, a) - VqReadClamped(src, b)) * (weight * (float)i);
        weight *= ratio;
        ratio *= ksetup.z;
    }
    write_imagef_raw_BOUNDS(dst, GLOBAL_POS_DECL_NAME, (float4)(DistanceOf(fabs(sum), thresh), 0.0f, 0.0f, 0.0f));
}
