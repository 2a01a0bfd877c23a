// The distance images of the domain-transform blur on the device, one
// work-item per output pixel: D = 1 + scale * (t0 + t1 + t2 + t3), tc the
// absolute change of channel c to the right neighbour (DX), to the pixel
// below (DY), or the channel's magnitude (DX0, DY0), with 1.0 = white; and
// the edge addition D' = D + scale * (sum of the edge image's channels).
// Inputs and outputs are images addressed in absolute coordinates through
// their rects; reads are clamped into the input rect, so the last column
// (row) of the input gives exactly 1.
//
// The sums follow the CPU render's order (a dot product with the scale: the
// terms scaled one by one, summed in pairs), and integer channels are taken
// back to the CPU's stored levels ("units".x of them to a device value of
// 1.0) before they are scaled by what a level is worth ("units".y: the
// nearest float of 1/255, 1/65535, or 2^-15 and 2^-14 for the two 16-bit
// encodings of white), so device and CPU distances agree to the bit.
#pragma OPENCL FP_CONTRACT OFF

__constant sampler_t kNearest = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

// Pixel (x, y) of an image over rect r, clamped into r, in integer units.
inline float4 ReadRaw(__read_only image2d_t image, int4 r, int x, int y, float range)
{
    const int2 p = (int2)(clamp(x, r.x, r.z - 1) - r.x, clamp(y, r.y, r.w - 1) - r.y);
    float4 v = read_imagef(image, kNearest, p);
    return range != 1.0f ? rint(v * range) : v;
}

// (t0 s + t1 s) + (t2 s + t3 s) + 1.
inline float ScaledSumPlusOne(float4 t, float scale)
{
    const float a = t.x * scale;
    const float b = t.y * scale;
    const float c = t.z * scale;
    const float d = t.w * scale;
    return ((a + b) + (c + d)) + 1.0f;
}

inline float EdgeSum(float4 q, float scale)
{
    const float a = q.x * scale;
    const float b = q.y * scale;
    const float c = q.z * scale;
    const float d = q.w * scale;
    return (a + b) + (c + d);
}

inline bool Outside(int4 outRect, int gx, int gy) { return gx >= outRect.z - outRect.x || gy >= outRect.w - outRect.y; }

// kind: 0 magnitude, 1 horizontal difference, 2 vertical difference.
inline void Distance(__write_only image2d_t out, int4 outRect, __read_only image2d_t in, int4 inRect, float scale,
                     float2 units, int kind)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (Outside(outRect, gx, gy))
        return;
    float d = 1.0f;
    if (inRect.z > inRect.x && inRect.w > inRect.y) {
        const int x = outRect.x + gx, y = outRect.y + gy;
        const float range = units.x;
        const float unit = units.y;
        const float4 a = ReadRaw(in, inRect, x, y, range) * unit;
        float4 t;
        if (kind == 0) {
            t = fabs(a);
        } else {
            const float4 b = ReadRaw(in, inRect, kind == 1 ? x + 1 : x, kind == 2 ? y + 1 : y, range) * unit;
            t = fabs(b - a);
        }
        d = ScaledSumPlusOne(t, scale);
    }
    write_imagef(out, (int2)(gx, gy), (float4)(d, d, d, d));
}

__kernel void DTBlurImageDX(__write_only image2d_t out, int4 outRect, __read_only image2d_t in, int4 inRect, float scale,
                             float2 units)
{
    Distance(out, outRect, in, inRect, scale, units, 1);
}

__kernel void DTBlurImageDY(__write_only image2d_t out, int4 outRect, __read_only image2d_t in, int4 inRect, float scale,
                             float2 units)
{
    Distance(out, outRect, in, inRect, scale, units, 2);
}

__kernel void DTBlurImageDX0(__write_only image2d_t out, int4 outRect, __read_only image2d_t in, int4 inRect,
                             float scale,
                             float2 units)
{
    Distance(out, outRect, in, inRect, scale, units, 0);
}

__kernel void DTBlurImageDY0(__write_only image2d_t out, int4 outRect, __read_only image2d_t in, int4 inRect,
                             float scale,
                             float2 units)
{
    Distance(out, outRect, in, inRect, scale, units, 0);
}

// Inputs: the edge image, the distance image.
__kernel void DTBlurImageAddEdges(__write_only image2d_t out, int4 outRect, __read_only image2d_t edges,
                                  int4 edgesRect, __read_only image2d_t distance, int4 distanceRect, float scale,
                                  float2 units)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (Outside(outRect, gx, gy))
        return;
    const int x = outRect.x + gx, y = outRect.y + gy;
    const float4 q = ReadRaw(edges, edgesRect, x, y, units.x) * units.y;
    const float d = EdgeSum(q, scale) + ReadRaw(distance, distanceRect, x, y, 1.0f).x;
    write_imagef(out, (int2)(gx, gy), (float4)(d, d, d, d));
}
