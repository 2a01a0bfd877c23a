// The domain-transform blur on the device: the planar layout converter, and
// the two program sets of the node itself.
//
// Compact set (DTBlurDX, DTBlurDY, DTBlurAddEdges, DTBlurA, DTBlur, DTBlur2):
// the node makes its distance images, then runs every iteration as a
// horizontal pass on transposed buffers and a vertical pass, each a
// recursive filter along the columns of its output, one work-item per
// column. Its buffers are plain buffers of TYPEENUM elements (0 u8, 1 s8,
// 2 u16, 3 s16, 4 half, 5 float), four channels to a pixel, addressed
// through their rects and pitches (in pixels); the guide and edge images are
// images.
//
// Block set (DTBlurSum*, DTBlurBlock*): the node receives its image in the
// four-row planar layout (planar row 4g + c holds channel c of image rows
// 4g .. 4g + 3) and the two distance images. Block1 and Block2 run the
// horizontal pass forward and backward, one work-item per planar row (four
// image rows of one channel at once); Block3 and Block4 the vertical pass,
// one work-item per column and channel; Block5 stores the result. The
// forward results of a line live in a float scratch buffer, the forward
// state at a line's end in the carry buffers; the Sum kernels copy the
// distance images over the launch rect (clamped) and clear the carries.
//
// Both sets compute what the CPU render computes, operation for operation:
// weights w = e^(d k ln 2) by the Cephes polynomial of the CPU build, the
// step F = (F - x) w + x with each operation rounded on its own (no
// contraction), the forward step into position j weighted by the distance
// at j - 1 and the backward step into j by the distance at j, forward values
// stored at the format's precision (nearest even, saturated) before the
// backward sweep reads them, and the backward sweep started from the
// unrounded forward state.
#pragma OPENCL FP_CONTRACT OFF

#ifndef TYPEENUM
#define TYPEENUM 5
#endif

__constant sampler_t kNearest = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

// ---- shared arithmetic ---------------------------------------------------

inline float ExpCephes(float x)
{
    x = fmin(fmax(x, -88.3762626647949f), 88.3762626647949f);
    const float t = x * 1.44269504088896341f + 0.5f;
    const float tr = (float)(int)t;
    const float n = tr - (tr > t ? 1.0f : 0.0f);
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const float z = r * r;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 0.5f;
    const float y = (p * z + r) + 1.0f;
    return y * as_float(((int)n + 127) << 23);
}

// The feedback weight of distance d for the exponent a (= k of 2^(k d)).
inline float Weight(float d, float a) { return ExpCephes(d * (a * 0.693147182464599609375f)); }

// Integer value of a normalised channel (1 for float images); for read and
// write images alike.
inline float RangeOfType(int t) { return t == CLK_UNORM_INT8 ? 255.0f : t == CLK_UNORM_INT16 ? 65535.0f : 1.0f; }
#define ChannelRange(image) RangeOfType(get_image_channel_data_type(image))

inline float ChannelUnit(float range)
{
    return range == 255.0f ? 0.003921568859368563f : range == 65535.0f ? 1.5259021893143654e-05f : 1.0f;
}

// A value stored at the precision of a channel of that range.
inline float4 StoredAt(float4 v, float range)
{
    if (range == 1.0f)
        return v;
    return rint(fmin(fmax(v, 0.0f), range));
}

inline bool Empty(int4 r) { return r.z <= r.x || r.w <= r.y; }

// Pixel (x, y) of an image over rect r, clamped into r, in integer units.
inline float4 ReadRaw(__read_only image2d_t image, int4 r, int x, int y, float range)
{
    const int2 p = (int2)(clamp(x, r.x, r.z - 1) - r.x, clamp(y, r.y, r.w - 1) - r.y);
    const float4 v = read_imagef(image, kNearest, p);
    return range != 1.0f ? rint(v * range) : v;
}

inline float ReadFloat(__global const float* p, int4 r, int pitch, int x, int y)
{
    x = clamp(x, r.x, r.z - 1);
    y = clamp(y, r.y, r.w - 1);
    return p[(size_t)(y - r.y) * (size_t)pitch + (size_t)(x - r.x)];
}

inline float ScaledSum(float4 t, float scale)
{
    const float a = t.x * scale;
    const float b = t.y * scale;
    const float c = t.z * scale;
    const float d = t.w * scale;
    return (a + b) + (c + d);
}

inline int LinearId(void) { return (int)(get_global_id(1) * get_global_size(0) + get_global_id(0)); }
inline int LinearCount(void) { return (int)(get_global_size(0) * get_global_size(1)); }

// ---- the planar layout converter ---------------------------------------

// Output pixel (x, y0 + 4g + c) = channel c of input rows y0 + 4g .. + 3;
// rows past the input's last row repeat it; only rows of the output are
// written. Its own inverse. One work-item per column and four-row group.
__kernel void DTBlurPlanar(__write_only image2d_t out, int4 outRect, __read_only image2d_t in, int4 inRect, int offset)
{
    const int gx = (int)get_global_id(0), g = (int)get_global_id(1);
    if (gx >= outRect.z - outRect.x || Empty(inRect))
        return;
    const int x = outRect.x + gx;
    const int y = outRect.y + offset + 4 * g;
    float4 row[4];
    for (int k = 0; k < 4; ++k) {
        const int2 p = (int2)(clamp(x, inRect.x, inRect.z - 1) - inRect.x, clamp(y + k, inRect.y, inRect.w - 1) - inRect.y);
        row[k] = read_imagef(in, kNearest, p);
    }
    const float4 c0 = (float4)(row[0].x, row[1].x, row[2].x, row[3].x);
    const float4 c1 = (float4)(row[0].y, row[1].y, row[2].y, row[3].y);
    const float4 c2 = (float4)(row[0].z, row[1].z, row[2].z, row[3].z);
    const float4 c3 = (float4)(row[0].w, row[1].w, row[2].w, row[3].w);
    if (y >= outRect.y && y < outRect.w)
        write_imagef(out, (int2)(gx, y - outRect.y), c0);
    if (y + 1 >= outRect.y && y + 1 < outRect.w)
        write_imagef(out, (int2)(gx, y + 1 - outRect.y), c1);
    if (y + 2 >= outRect.y && y + 2 < outRect.w)
        write_imagef(out, (int2)(gx, y + 2 - outRect.y), c2);
    if (y + 3 >= outRect.y && y + 3 < outRect.w)
        write_imagef(out, (int2)(gx, y + 3 - outRect.y), c3);
}

// ---- compact set ----------------------------------------------------------

// Distances into a plain float buffer; kind 1 horizontal, 2 vertical.
inline void CompactDistance(__global float* out, int4 outRect, int outPitch, __read_only image2d_t in, int4 inRect,
                            float scale, int kind)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= outRect.z - outRect.x || gy >= outRect.w - outRect.y)
        return;
    float d = 1.0f;
    if (!Empty(inRect)) {
        const int x = outRect.x + gx, y = outRect.y + gy;
        const float range = ChannelRange(in);
        const float unit = ChannelUnit(range);
        const float4 a = ReadRaw(in, inRect, x, y, range) * unit;
        const float4 b = ReadRaw(in, inRect, kind == 1 ? x + 1 : x, kind == 2 ? y + 1 : y, range) * unit;
        d = ScaledSum(fabs(b - a), scale) + 1.0f;
    }
    out[(size_t)gy * (size_t)outPitch + (size_t)gx] = d;
}

__kernel void DTBlurDX(__global float* out, int4 outRect, int outPitch, __read_only image2d_t in, int4 inRect,
                       float scale)
{
    CompactDistance(out, outRect, outPitch, in, inRect, scale, 1);
}

__kernel void DTBlurDY(__global float* out, int4 outRect, int outPitch, __read_only image2d_t in, int4 inRect,
                       float scale)
{
    CompactDistance(out, outRect, outPitch, in, inRect, scale, 2);
}

// Adds scale * the edge image's channel sum to the distances in place.
__kernel void DTBlurAddEdges(__global float* out, int4 outRect, int outPitch, __read_only image2d_t edges,
                             int4 edgesRect, float scale)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= outRect.z - outRect.x || gy >= outRect.w - outRect.y || Empty(edgesRect))
        return;
    const int x = outRect.x + gx, y = outRect.y + gy;
    const float range = ChannelRange(edges);
    const float4 q = ReadRaw(edges, edgesRect, x, y, range) * ChannelUnit(range);
    __global float* o = out + (size_t)gy * (size_t)outPitch + (size_t)gx;
    *o = ScaledSum(q, scale) + *o;
}

// Weights of the distances at the same coordinates.
__kernel void DTBlurA(__global float* out, int4 outRect, int outPitch, __global const float* distance, int4 dRect,
                      int dPitch, float a)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= outRect.z - outRect.x || gy >= outRect.w - outRect.y || Empty(dRect))
        return;
    const float d = ReadFloat(distance, dRect, dPitch, outRect.x + gx, outRect.y + gy);
    out[(size_t)gy * (size_t)outPitch + (size_t)gx] = Weight(d, a);
}

#if TYPEENUM == 0
typedef uchar4 PIXEL;
#define LOAD(p) convert_float4(p)
#define RANGE_LO 0.0f
#define RANGE_HI 255.0f
#define STORE(v) convert_uchar4(v)
#elif TYPEENUM == 1
typedef char4 PIXEL;
#define LOAD(p) convert_float4(p)
#define RANGE_LO -128.0f
#define RANGE_HI 127.0f
#define STORE(v) convert_char4(v)
#elif TYPEENUM == 2
typedef ushort4 PIXEL;
#define LOAD(p) convert_float4(p)
#define RANGE_LO 0.0f
#define RANGE_HI 65535.0f
#define STORE(v) convert_ushort4(v)
#elif TYPEENUM == 3
typedef short4 PIXEL;
#define LOAD(p) convert_float4(p)
#define RANGE_LO -32768.0f
#define RANGE_HI 32767.0f
#define STORE(v) convert_short4(v)
#elif TYPEENUM == 4
#error "half pixels are not filtered on the device"
#else
typedef float4 PIXEL;
#define LOAD(p) (p)
#define STORE(v) (v)
#endif

// The stored value of the buffer's format: nearest even, saturated (NaN to
// the lower bound).
inline float4 Stored(float4 v)
{
#ifdef RANGE_HI
    return rint(fmin(fmax(v, RANGE_LO), RANGE_HI));
#else
    return v;
#endif
}

#define AT(p_, r_, pitch_, x_, y_) (p_)[(size_t)((y_) - (r_).y) * (size_t)(pitch_) + (size_t)((x_) - (r_).x)]

// One recursive pass along column x of a buffer over rect line (positions
// line.y .. line.w - 1), weights at the same coordinates; forward results
// are stored in src in place; backward results for the rows of out.
inline void ColumnPass(__global PIXEL* out, int4 outRect, int outPitch, __global PIXEL* src, int4 srcRect,
                       int srcPitch, __global const float* w, int4 wRect, int wPitch, int4 line, int x)
{
    const int n = line.w - line.y;
    if (n <= 0)
        return;
    float4 F = LOAD(AT(src, srcRect, srcPitch, x, line.y));
    AT(src, srcRect, srcPitch, x, line.y) = STORE(Stored(F));
    for (int j = 1; j < n; ++j) {
        const float4 v = LOAD(AT(src, srcRect, srcPitch, x, line.y + j));
        const float wt = ReadFloat(w, wRect, wPitch, x, line.y + j - 1);
        F = (F - v) * wt + v;
        AT(src, srcRect, srcPitch, x, line.y + j) = STORE(Stored(F));
    }
    const int b0 = max(outRect.y, line.y) - line.y;
    const int b1 = min(outRect.w, line.w) - line.y;
    if (b1 <= b0)
        return;
    float4 K = F;
    if (b1 == n)
        AT(out, outRect, outPitch, x, line.y + n - 1) = STORE(Stored(K));
    int j = n - 2;
    for (; j >= b1; --j) {
        const float4 s = LOAD(AT(src, srcRect, srcPitch, x, line.y + j));
        K = (K - s) * ReadFloat(w, wRect, wPitch, x, line.y + j) + s;
    }
    for (; j >= b0; --j) {
        const float4 s = LOAD(AT(src, srcRect, srcPitch, x, line.y + j));
        K = (K - s) * ReadFloat(w, wRect, wPitch, x, line.y + j) + s;
        AT(out, outRect, outPitch, x, line.y + j) = STORE(Stored(K));
    }
}

// In place: the pass along every column of out over its whole height.
__kernel void DTBlur(__global PIXEL* out, int4 outRect, int outPitch, __global const float* w, int4 wRect, int wPitch)
{
    const int x = outRect.x + (int)get_global_id(0);
    if (x >= outRect.z || Empty(wRect))
        return;
    ColumnPass(out, outRect, outPitch, out, outRect, outPitch, w, wRect, wPitch, outRect, x);
}

// From src (read inside inRect, its forward results kept in src) into the
// rows of out.
__kernel void DTBlur2(__global PIXEL* out, int4 outRect, int outPitch, __global PIXEL* src, int4 srcRect, int srcPitch,
                      __global const float* w, int4 wRect, int wPitch, int4 inRect)
{
    const int x = outRect.x + (int)get_global_id(0);
    if (x >= outRect.z || Empty(wRect))
        return;
    // The line lies inside the source and its weights; columns outside them
    // are not filtered (the launches never ask for such).
    const int4 line = (int4)(inRect.x, max(inRect.y, srcRect.y), inRect.z, min(inRect.w, srcRect.w));
    if (x < srcRect.x || x >= srcRect.z)
        return;
    ColumnPass(out, outRect, outPitch, src, srcRect, srcPitch, w, wRect, wPitch, line, x);
}

// ---- block set ------------------------------------------------------------
// Parameters after the buffers: full_rect (the launch rect IR), size,
// carry_bounds, a (the exponents of the two passes), and the iteration's
// line rect (whose rows and columns the passes filter) and kept rect (what
// the iteration writes). The planar buffers cover whole four-row groups, also
// where the rects end inside a group at the picture's bottom: the horizontal
// pass and the store run over every planar row of the groups they touch.

// The end of the planar rows of the groups that rows .. y1 of r touch.
inline int GroupEnd(int4 full, int y1) { return full.y + ((y1 - full.y + 3) & ~3); }

#define SCRATCH(p_, r_, pitch_, x_, y_) (p_)[(size_t)((y_) - (r_).y) * (size_t)(pitch_) + (size_t)((x_) - (r_).x)]

// The four image rows of planar row y: the weights of column x.
inline float4 RowWeights(__read_only image2d_t d, int4 dRect, int4 full, int x, int y, float a)
{
    const int base = y - ((y - full.y) & 3);
    float4 w;
    w.x = Weight(ReadRaw(d, dRect, x, base, 1.0f).x, a);
    w.y = Weight(ReadRaw(d, dRect, x, base + 1, 1.0f).x, a);
    w.z = Weight(ReadRaw(d, dRect, x, base + 2, 1.0f).x, a);
    w.w = Weight(ReadRaw(d, dRect, x, base + 3, 1.0f).x, a);
    return w;
}

// Copies a distance image over the launch rect, reads clamped.
inline void CopyDistance(__write_only image2d_t out, int4 outRect, __read_only image2d_t d, int4 dRect)
{
    const int w = outRect.z - outRect.x, h = outRect.w - outRect.y;
    if (w <= 0 || h <= 0 || Empty(dRect))
        return;
    for (int i = LinearId(); i < w * h; i += LinearCount()) {
        const int gx = i % w, gy = i / w;
        write_imagef(out, (int2)(gx, gy), ReadRaw(d, dRect, outRect.x + gx, outRect.y + gy, 1.0f));
    }
}

inline void ClearCarries(__global float* carry, int4 rect, int pitch)
{
    const int h = rect.w - rect.y;
    for (int i = LinearId(); i < pitch * h; i += LinearCount())
        carry[i] = 0.0f;
}

__kernel void DTBlurSumX1(__global float* carry, int4 carryRect, int carryPitch, __read_only image2d_t d, int4 dRect,
                          int4 full, int2 size, int2 bounds)
{
    ClearCarries(carry, carryRect, carryPitch);
}

__kernel void DTBlurSumX2(__global float* carry, int4 carryRect, int carryPitch, int2 size, int2 bounds) {}

__kernel void DTBlurSumX3(__write_only image2d_t sum, int4 sumRect, __global const float* carry, int4 carryRect,
                          int carryPitch, __read_only image2d_t d, int4 dRect, int4 full, int2 size, int2 bounds)
{
    CopyDistance(sum, sumRect, d, dRect);
}

__kernel void DTBlurSumY1(__global float* carry, int4 carryRect, int carryPitch, __read_only image2d_t d, int4 dRect,
                          int4 full, int2 size, int2 bounds)
{
    ClearCarries(carry, carryRect, carryPitch);
}

__kernel void DTBlurSumY2(__global float* carry, int4 carryRect, int carryPitch, int2 size, int2 bounds) {}

__kernel void DTBlurSumY3(__write_only image2d_t sum, int4 sumRect, __global const float* carry, int4 carryRect,
                          int carryPitch, __read_only image2d_t d, int4 dRect, int4 full, int2 size, int2 bounds)
{
    CopyDistance(sum, sumRect, d, dRect);
}

// Horizontal pass, forward: planar row y over the columns of the line rect.
__kernel void DTBlurBlock1(__global float* carry, int4 carryRect, int carryPitch, __global float4* scratch,
                           int4 scratchRect, int scratchPitch, __read_only image2d_t image, int4 imageRect,
                           __read_only image2d_t sumX, int4 sumRect, int4 full, int2 size, int2 bounds, float2 a,
                           int4 line, int4 keep)
{
    const int y = line.y + LinearId();
    const int n = line.z - line.x;
    if (y >= GroupEnd(full, line.w) || n <= 0 || Empty(imageRect))
        return;
    const float range = ChannelRange(image);
    float4 F = ReadRaw(image, imageRect, line.x, y, range);
    SCRATCH(scratch, scratchRect, scratchPitch, line.x, y) = StoredAt(F, range);
    for (int j = 1; j < n; ++j) {
        const float4 v = ReadRaw(image, imageRect, line.x + j, y, range);
        F = (F - v) * RowWeights(sumX, sumRect, full, line.x + j - 1, y, a.x) + v;
        SCRATCH(scratch, scratchRect, scratchPitch, line.x + j, y) = StoredAt(F, range);
    }
    vstore4(F, y - full.y, carry);
}

// Horizontal pass, backward: the kept columns of planar row y into the
// pass's image (columns outside the kept rect are not written).
__kernel void DTBlurBlock2(__write_only image2d_t pass, int4 passRect, __global const float4* scratch,
                           int4 scratchRect, int scratchPitch, __global const float* carry, int4 carryRect,
                           int carryPitch, __read_only image2d_t sumX, int4 sumRect, int4 full, int2 size,
                           int2 bounds, float2 a, int4 line, int4 keep)
{
    const int y = line.y + LinearId();
    const int n = line.z - line.x;
    if (y >= GroupEnd(full, line.w) || n <= 0)
        return;
    const float range = ChannelRange(pass);
    const int b0 = max(keep.x, line.x) - line.x;
    const int b1 = min(keep.z, line.z) - line.x;
    if (b1 <= b0 || y < passRect.y || y >= passRect.w)
        return;
    float4 K = vload4(y - full.y, carry);
    if (b1 == n && line.x + n - 1 >= passRect.x && line.x + n - 1 < passRect.z)
        write_imagef(pass, (int2)(line.x + n - 1 - passRect.x, y - passRect.y), StoredAt(K, range) / range);
    int j = n - 2;
    for (; j >= b1; --j) {
        const float4 s = SCRATCH(scratch, scratchRect, scratchPitch, line.x + j, y);
        K = (K - s) * RowWeights(sumX, sumRect, full, line.x + j, y, a.x) + s;
    }
    for (; j >= b0; --j) {
        const float4 s = SCRATCH(scratch, scratchRect, scratchPitch, line.x + j, y);
        K = (K - s) * RowWeights(sumX, sumRect, full, line.x + j, y, a.x) + s;
        const int x = line.x + j;
        if (x >= passRect.x && x < passRect.z)
            write_imagef(pass, (int2)(x - passRect.x, y - passRect.y), StoredAt(K, range) / range);
    }
}

inline float Element(float4 v, int e) { return e == 0 ? v.x : e == 1 ? v.y : e == 2 ? v.z : v.w; }

// Planar row and element of image row Y, channel c.
inline int PlanarRow(int4 full, int Y, int c) { return Y - ((Y - full.y) & 3) + c; }

// Vertical pass, forward: column x, channel c, along the image rows of the
// line rect; reads the horizontal pass's image.
__kernel void DTBlurBlock3(__global float* carry, int4 carryRect, int carryPitch, __global float* scratch,
                           int4 scratchRect, int scratchPitch, __read_only image2d_t pass, int4 passRect,
                           __read_only image2d_t sumY, int4 sumRect, int4 full, int2 size, int2 bounds, float2 a,
                           int4 line, int4 keep)
{
    const int id = LinearId();
    const int x = keep.x + id / 4, c = id % 4;
    const int n = line.w - line.y;
    if (x >= keep.z || n <= 0 || Empty(passRect))
        return;
    const float range = ChannelRange(pass);
    float F = 0.0f;
    for (int j = 0; j < n; ++j) {
        const int Y = line.y + j;
        const int p = PlanarRow(full, Y, c);
        const float v = Element(ReadRaw(pass, passRect, x, p, range), (Y - full.y) & 3);
        if (j == 0)
            F = v;
        else
            F = (F - v) * Weight(ReadRaw(sumY, sumRect, x, Y - 1, 1.0f).x, a.y) + v;
        const float s = range == 1.0f ? F : rint(fmin(fmax(F, 0.0f), range));
        scratch[((size_t)(p - scratchRect.y) * (size_t)scratchPitch + (size_t)(x - scratchRect.x)) * 4 +
                ((Y - full.y) & 3)] = s;
    }
    carry[(x - full.x) * 4 + c] = F;
}

// Vertical pass, backward: the kept rows of column x, channel c, stored in
// the scratch buffer in place of their forward values.
__kernel void DTBlurBlock4(__global float* scratch, int4 scratchRect, int scratchPitch, __global const float* carry,
                           int4 carryRect, int carryPitch, __read_only image2d_t sumY, int4 sumRect,
                           __read_only image2d_t image, int4 imageRect, int4 full, int2 size, int2 bounds, float2 a,
                           int4 line, int4 keep)
{
    const int id = LinearId();
    const int x = keep.x + id / 4, c = id % 4;
    const int n = line.w - line.y;
    if (x >= keep.z || n <= 0)
        return;
    const float range = ChannelRange(image);
    const int b0 = max(keep.y, line.y) - line.y;
    const int b1 = min(keep.w, line.w) - line.y;
    if (b1 <= b0)
        return;
#define CELL(Y)                                                                                                 \
    scratch[((size_t)(PlanarRow(full, (Y), c) - scratchRect.y) * (size_t)scratchPitch + (size_t)(x - scratchRect.x)) * \
                4 +                                                                                             \
            (((Y) - full.y) & 3)]
    float K = carry[(x - full.x) * 4 + c];
    if (b1 == n)
        CELL(line.y + n - 1) = range == 1.0f ? K : rint(fmin(fmax(K, 0.0f), range));
    int j = n - 2;
    for (; j >= b1; --j) {
        const float s = CELL(line.y + j);
        K = (K - s) * Weight(ReadRaw(sumY, sumRect, x, line.y + j, 1.0f).x, a.y) + s;
    }
    for (; j >= b0; --j) {
        const float s = CELL(line.y + j);
        K = (K - s) * Weight(ReadRaw(sumY, sumRect, x, line.y + j, 1.0f).x, a.y) + s;
        CELL(line.y + j) = range == 1.0f ? K : rint(fmin(fmax(K, 0.0f), range));
    }
#undef CELL
}

// The kept rect of the scratch buffer into the destination, clipped to it.
__kernel void DTBlurBlock5(__write_only image2d_t out, int4 outRect, __global const float4* scratch, int4 scratchRect,
                           int scratchPitch, int4 full, int2 size, int2 bounds, float2 a, int4 line, int4 keep)
{
    const int4 r = (int4)(max(keep.x, outRect.x), max(keep.y, outRect.y), min(keep.z, outRect.z),
                          min(GroupEnd(full, keep.w), outRect.w));
    const int w = r.z - r.x, h = r.w - r.y;
    if (w <= 0 || h <= 0)
        return;
    const float range = ChannelRange(out);
    for (int i = LinearId(); i < w * h; i += LinearCount()) {
        const int x = r.x + i % w, y = r.y + i / w;
        write_imagef(out, (int2)(x - outRect.x, y - outRect.y), SCRATCH(scratch, scratchRect, scratchPitch, x, y) / range);
    }
}
