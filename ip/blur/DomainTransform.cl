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
                            float scale, float2 units, int kind)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= outRect.z - outRect.x || gy >= outRect.w - outRect.y)
        return;
    float d = 1.0f;
    if (!Empty(inRect)) {
        const int x = outRect.x + gx, y = outRect.y + gy;
        const float4 a = ReadRaw(in, inRect, x, y, units.x) * units.y;
        const float4 b = ReadRaw(in, inRect, kind == 1 ? x + 1 : x, kind == 2 ? y + 1 : y, units.x) * units.y;
        d = ScaledSum(fabs(b - a), scale) + 1.0f;
    }
    out[(size_t)gy * (size_t)outPitch + (size_t)gx] = d;
}

__kernel void DTBlurDX(__global float* out, int4 outRect, int outPitch, __read_only image2d_t in, int4 inRect,
                       float scale, float2 units)
{
    CompactDistance(out, outRect, outPitch, in, inRect, scale, units, 1);
}

__kernel void DTBlurDY(__global float* out, int4 outRect, int outPitch, __read_only image2d_t in, int4 inRect,
                       float scale, float2 units)
{
    CompactDistance(out, outRect, outPitch, in, inRect, scale, units, 2);
}

// Adds scale * the edge image's channel sum to the distances in place.
__kernel void DTBlurAddEdges(__global float* out, int4 outRect, int outPitch, __read_only image2d_t edges,
                             int4 edgesRect, float scale, float2 units)
{
    const int gx = (int)get_global_id(0), gy = (int)get_global_id(1);
    if (gx >= outRect.z - outRect.x || gy >= outRect.w - outRect.y || Empty(edgesRect))
        return;
    const int x = outRect.x + gx, y = outRect.y + gy;
    const float4 q = ReadRaw(edges, edgesRect, x, y, units.x) * units.y;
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
#elif TYPEENUM == 2 && defined(LEVELS)
// A layer whose white is LEVELS (0x8000) held rescaled to the full range:
// filtered and rounded on its own levels, as the CPU does.
typedef ushort4 PIXEL;
#define LOAD(p) rint(convert_float4(p) * (LEVELS / 65535.0f))
#define RANGE_LO 0.0f
#define RANGE_HI 65535.0f
#define STORE(v) convert_ushort4_sat_rte((v) * (65535.0f / LEVELS))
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
// The picture is cut into tiles of WS columns by WS image rows (WS planar
// rows: eight four-row groups of all four channels), one work-group of
// WS * BW = 128 items per tile. A horizontal line is one image row of one
// channel (one sample of a planar row), a vertical line one column of one
// channel. One pass along a line of values v with distances d is
//   forward   F[0] = v[0],      F[j] = (F[j-1] - v[j]) * W(d[j-1]) + v[j]
//   backward  K[n-1] = F[n-1],  K[j] = (K[j+1] - F[j]) * W(d[j]) + F[j]
// Both recursions are linear in what enters a block, so each block is
// filtered with nothing entering it, the carries are chained along the line
// block by block, and every block is filtered again from its carries:
// - the forward carry into a block is the previous position's value times
//   the weight of the step into the block; from block b to b + 1 it is
//   end(b) + P(b) * carry(b), end(b) the block's local forward end times the
//   weight of the step out of it, P(b) = 2^(a * S(b)), S(b) the block's
//   distance sum;
// - the backward carry of a block is K at the next block's first position:
//   start(b + 1) + G(b + 1) * forward carry(b + 1) + P(b + 1) * its carry,
//   start the local backward result at the block's first position, G the
//   same for the response to a forward carry of 1.
// The kernels, once per render:
//   SumX1..3 (SumY1..3): each block's running distance sums along the rows
//     (columns) in four parts per block: part sums into carryX1 (carryY1),
//     their scan, the running sums into the sum image;
// and per iteration:
//   Block1: every tile filtered with nothing entering, rows then columns:
//     forward ends, backward starts and responses into the six carries;
//   Block2: the row carries chained along each line (products from sumX);
//   Block3: what the row carries change in the tile's rows, filtered along
//     its columns and added to the column carries;
//   Block4: the column carries chained (products from sumY);
//   Block5: every tile filtered again from its carries, rows then columns,
//     stored.
// The carries are plain float buffers: row 4 k + l holds, for each line,
// the entry of block boundary k; l is the line's sample (rows) or channel
// (columns), the column the line's planar row (rows) or column (columns).
// "carry_bounds" = {WS nx, WS ny} are the widths the lines need: the rows'
// buffers WS ny, the columns' WS nx. Values are the images' own (read_imagef).

#ifndef WS
#define WS 32
#endif
#ifndef DW
#define DW 4
#endif
#ifndef BW
#define BW 4
#endif
#if WS != 32 || DW != 4 || BW != 4
#error "the block kernels are written for tiles of 32 lines, sums in four parts and four channels"
#endif
#define PART (WS / DW)

// A distance, zero outside its image.
inline float DistanceAt(__read_only image2d_t d, int4 r, int x, int y)
{
    if (x < r.x || x >= r.z || y < r.y || y >= r.w)
        return 0.0f;
    return read_imagef(d, kNearest, (int2)(x - r.x, y - r.y)).x;
}

inline float Component(float4 v, int l) { return l == 0 ? v.x : l == 1 ? v.y : l == 2 ? v.z : v.w; }

// Sample l of a planar pixel, reads clamped to the picture.
inline float PlanarSample(__read_only image2d_t image, int4 r, int x, int y, int l)
{
    if (Empty(r))
        return 0.0f;
    const int2 p = (int2)(clamp(x, r.x, r.z - 1) - r.x, clamp(y, r.y, r.w - 1) - r.y);
    return Component(read_imagef(image, kNearest, p), l);
}

typedef struct {
    int x0, y0, w, h, nx, ny, rowsWidth, columnsWidth;
} Grid;

inline Grid GridOf(int4 full, int2 bounds)
{
    Grid g;
    g.x0 = full.x;
    g.y0 = full.y;
    g.w = max(full.z - full.x, 0);
    g.h = max(full.w - full.y, 0);
    g.nx = (g.w + WS - 1) / WS;
    g.ny = (g.h + WS - 1) / WS;
    g.rowsWidth = bounds.y;
    g.columnsWidth = bounds.x;
    return g;
}

// The carry buffers must hold every line of the launch rect, and their
// rows every block boundary.
inline bool CarriesFit(Grid g, int4 rowsRect, int4 columnsRect)
{
    return g.w > 0 && g.h > 0 && g.rowsWidth >= g.ny * WS && g.columnsWidth >= g.nx * WS &&
           rowsRect.z - rowsRect.x >= g.rowsWidth && rowsRect.w - rowsRect.y >= 4 * (g.nx + 1) &&
           columnsRect.z - columnsRect.x >= g.columnsWidth && columnsRect.w - columnsRect.y >= 4 * (g.ny + 1);
}

// Entry of boundary k, sample or channel l, line at p, in a buffer of pitch.
inline size_t At(int pitch, int k, int l, int p) { return (size_t)(4 * k + l) * (size_t)pitch + (size_t)p; }

// --- line arithmetic (each operation rounded on its own) ---

// Forward over one block in place (values v, stride vs; zero: the values
// are all 0), weights w[0 .. n] (w[j] weighs the step into j). A line's
// first block starts at its first value, a later one from its carry.
inline float ForwardLocal(__local float* v, int vs, const float* w, int n, bool lineStart, float carry, bool zero)
{
    const float x0 = zero ? 0.0f : v[0];
    float F = lineStart ? x0 : ((0.0f - x0) * w[0] + x0) + carry;
    v[0] = F;
    for (int j = 1; j < n; ++j) {
        const float x = zero ? 0.0f : v[j * vs];
        F = (F - x) * w[j] + x;
        v[j * vs] = F;
    }
    return F;
}

// Backward in place over forward results: at a line's end from the last of
// them, else from the carry (K at the next position). Answers K at 0.
inline float BackwardLocal(__local float* f, int fs, const float* w, int n, bool lineEnd, float carry)
{
    float K = f[(n - 1) * fs];
    if (!lineEnd)
        K = (carry - K) * w[n] + K;
    f[(n - 1) * fs] = K;
    for (int j = n - 2; j >= 0; --j) {
        const float s = f[j * fs];
        K = (K - s) * w[j + 1] + s;
        f[j * fs] = K;
    }
    return K;
}

// The final pass of a block as the CPU walks a line: forward values kept at
// the stored precision (levels per unit; 0: not rounded) before the
// backward sweep reads them, which starts at a line's end from the
// unrounded forward state; the results kept as well.
inline float Kept(float v, float levels)
{
    return levels > 0.0f ? rint(fmin(fmax(v * levels, 0.0f), levels)) / levels : v;
}

inline void FinalLocal(__local float* v, int vs, const float* w, int n, bool lineStart, bool lineEnd, float forward,
                       float backward, float levels)
{
    const float x0 = v[0];
    float F = lineStart ? x0 : ((0.0f - x0) * w[0] + x0) + forward;
    v[0] = Kept(F, levels);
    for (int j = 1; j < n; ++j) {
        const float x = v[j * vs];
        F = (F - x) * w[j] + x;
        v[j * vs] = Kept(F, levels);
    }
    float K = lineEnd ? F : (backward - v[(n - 1) * vs]) * w[n] + v[(n - 1) * vs];
    v[(n - 1) * vs] = Kept(K, levels);
    for (int j = n - 2; j >= 0; --j) {
        const float s = v[j * vs];
        K = (K - s) * w[j + 1] + s;
        v[j * vs] = Kept(K, levels);
    }
}

// Levels per unit of an image's samples as read_imagef gives them (0 for
// floating-point samples); signed samples are not filtered here.
inline float LevelsOf(__write_only image2d_t image)
{
    const int t = get_image_channel_data_type(image);
    return t == CLK_UNORM_INT8 ? 255.0f : t == CLK_UNORM_INT16 ? 65535.0f : 0.0f;
}

// G: the backward start of the block's response to a forward carry of 1.
inline float Response(const float* w, int n, bool lineStart, bool lineEnd)
{
    if (lineStart)
        return 0.0f;
    float f[WS];
    float F = ((0.0f - 0.0f) * w[0] + 0.0f) + 1.0f;
    f[0] = F;
    for (int j = 1; j < n; ++j) {
        F = (F - 0.0f) * w[j] + 0.0f;
        f[j] = F;
    }
    float K = f[n - 1];
    if (!lineEnd)
        K = (0.0f - K) * w[n] + K;
    for (int j = n - 2; j >= 0; --j) {
        const float s = f[j];
        K = (K - s) * w[j + 1] + s;
    }
    return K;
}

// The carries of one line chained in place (entries of block k at k * st).
// In: fwd[k] (k >= 1) the forward end of block k - 1, bwd[k] and resp[k]
// (k >= 1) block k's backward start and G. Out: fwd[k] the forward carry
// into block k, bwd[k] (k >= 1) K at block k's first position. The product
// of block b is the weight of its distance sum, read at the block's end.
inline void ChainCarries(__global float* fwd, __global float* bwd, __global const float* resp, size_t st, int nb,
                         __read_only image2d_t sum, int4 sRect, int ax, int line, int length, float a)
{
#define PRODUCT(b_)                                                                                                  \
    Weight(ax == 0 ? DistanceAt(sum, sRect, sRect.x + min(length, ((b_) + 1) * WS) - 1, sRect.y + line)            \
                   : DistanceAt(sum, sRect, sRect.x + line, sRect.y + min(length, ((b_) + 1) * WS) - 1),           \
           a)
    float c = 0.0f;
    fwd[0] = 0.0f;
    for (int k = 1; k < nb; ++k) {
        c = fwd[k * st] + PRODUCT(k - 1) * c;
        fwd[k * st] = c;
    }
    float K = 0.0f;
    for (int k = nb - 1; k >= 1; --k) {
        float x = bwd[k * st] + resp[k * st] * fwd[k * st];
        if (k < nb - 1)
            x = x + PRODUCT(k) * K;
        K = x;
        bwd[k * st] = K;
    }
#undef PRODUCT
}

// --- sums: each block's distances in DW parts ---
// Item (tx, ty) of group (bx, by): line tx of the tile, part ty of the
// block. ax 0 along rows (line = image row), 1 along columns.

inline float PartDistance(__read_only image2d_t d, int4 dRect, Grid g, int ax, int line, int p)
{
    return ax == 0 ? DistanceAt(d, dRect, g.x0 + p, g.y0 + line) : DistanceAt(d, dRect, g.x0 + line, g.y0 + p);
}

typedef struct {
    bool on;
    int block, line, start, n;
} PartOf;

inline PartOf ThisPart(Grid g, int ax)
{
    PartOf q;
    q.block = ax == 0 ? (int)get_group_id(0) : (int)get_group_id(1);
    q.line = (ax == 0 ? (int)get_group_id(1) : (int)get_group_id(0)) * WS + (int)get_local_id(0);
    const int length = ax == 0 ? g.w : g.h, lines = ax == 0 ? g.h : g.w;
    q.on = q.line < lines && (int)get_local_id(1) < DW;
    q.start = q.block * WS + (int)get_local_id(1) * PART;
    q.n = min(PART, max(0, length - q.start));
    return q;
}

inline void Sum1(__global float* carry, int4 cRect, int cPitch, __read_only image2d_t d, int4 dRect, int4 full,
                 int2 bounds, int ax)
{
    const Grid g = GridOf(full, bounds);
    if (!CarriesFit(g, ax == 0 ? cRect : (int4)(0, 0, g.rowsWidth, 4 * (g.nx + 1)),
                    ax == 1 ? cRect : (int4)(0, 0, g.columnsWidth, 4 * (g.ny + 1))))
        return;
    const PartOf q = ThisPart(g, ax);
    if (!q.on)
        return;
    float s = 0.0f;
    for (int j = 0; j < q.n; ++j)
        s = s + PartDistance(d, dRect, g, ax, q.line, q.start + j);
    carry[At(cPitch, q.block, (int)get_local_id(1), q.line)] = s;
}

// A block's part sums become the sums of the parts before each.
inline void Sum2(__global float* carry, int4 cRect, int cPitch, int2 size, int2 bounds, int ax)
{
    const int blocks = ax == 0 ? size.x : size.y;
    const int width = ax == 0 ? bounds.y : bounds.x;
    const int line = (ax == 0 ? (int)get_group_id(1) : (int)get_group_id(0)) * WS + (int)get_local_id(0);
    if (line >= width || blocks * WS > (ax == 0 ? bounds.x : bounds.y) || cRect.z - cRect.x < width ||
        cRect.w - cRect.y < 4 * blocks)
        return;
    for (int b = (int)get_local_id(1); b < blocks; b += (int)get_local_size(1)) {
        float s = 0.0f;
        for (int k = 0; k < DW; ++k) {
            __global float* p = carry + At(cPitch, b, k, line);
            const float t = *p;
            *p = s;
            s = s + t;
        }
    }
}

// The running sums of the block's part into the sum image.
inline void Sum3(__write_only image2d_t sum, int4 sumRect, __global const float* carry, int4 cRect, int cPitch,
                 __read_only image2d_t d, int4 dRect, int4 full, int2 bounds, int ax)
{
    const Grid g = GridOf(full, bounds);
    if (!CarriesFit(g, ax == 0 ? cRect : (int4)(0, 0, g.rowsWidth, 4 * (g.nx + 1)),
                    ax == 1 ? cRect : (int4)(0, 0, g.columnsWidth, 4 * (g.ny + 1))))
        return;
    const PartOf q = ThisPart(g, ax);
    if (!q.on)
        return;
    float s = carry[At(cPitch, q.block, (int)get_local_id(1), q.line)];
    for (int j = 0; j < q.n; ++j) {
        s = s + PartDistance(d, dRect, g, ax, q.line, q.start + j);
        const int x = ax == 0 ? g.x0 + q.start + j : g.x0 + q.line;
        const int y = ax == 0 ? g.y0 + q.line : g.y0 + q.start + j;
        if (x >= sumRect.x && x < sumRect.z && y >= sumRect.y && y < sumRect.w)
            write_imagef(sum, (int2)(x - sumRect.x, y - sumRect.y), (float4)(s, 0.0f, 0.0f, 1.0f));
    }
}

__kernel void DTBlurSumX1(__global float* carry, int4 cRect, int cPitch, __read_only image2d_t d, int4 dRect,
                          int4 full, int2 size, int2 bounds)
{
    Sum1(carry, cRect, cPitch, d, dRect, full, bounds, 0);
}

__kernel void DTBlurSumY1(__global float* carry, int4 cRect, int cPitch, __read_only image2d_t d, int4 dRect,
                          int4 full, int2 size, int2 bounds)
{
    Sum1(carry, cRect, cPitch, d, dRect, full, bounds, 1);
}

__kernel void DTBlurSumX2(__global float* carry, int4 cRect, int cPitch, int2 size, int2 bounds)
{
    Sum2(carry, cRect, cPitch, size, bounds, 0);
}

__kernel void DTBlurSumY2(__global float* carry, int4 cRect, int cPitch, int2 size, int2 bounds)
{
    Sum2(carry, cRect, cPitch, size, bounds, 1);
}

__kernel void DTBlurSumX3(__write_only image2d_t sum, int4 sumRect, __global const float* carry, int4 cRect,
                          int cPitch, __read_only image2d_t d, int4 dRect, int4 full, int2 size, int2 bounds)
{
    Sum3(sum, sumRect, carry, cRect, cPitch, d, dRect, full, bounds, 0);
}

__kernel void DTBlurSumY3(__write_only image2d_t sum, int4 sumRect, __global const float* carry, int4 cRect,
                          int cPitch, __read_only image2d_t d, int4 dRect, int4 full, int2 size, int2 bounds)
{
    Sum3(sum, sumRect, carry, cRect, cPitch, d, dRect, full, bounds, 1);
}

// --- blocks ---
// The tile in local memory: [channel][image row][column], so that rows and
// columns are both lines of a fixed stride (1 and WS). Item t of 128 walks
// one row line (planar row t % 32 of the tile, sample t / 32: image row
// (t % 32 & ~3) + t / 32 of channel t % 4) and one column line (column t %
// 32, channel t / 32).
#define TILE_AT(c_, r_, x_) ((c_) * WS * WS + (r_) * WS + (x_))

typedef struct {
    int bx, by, s, n, sY, nY;
    int planarRow, sample, channel, tileRow, imageRow;
    int column, columnChannel;
    bool first, last, top, bottom;
} Lines;

inline Lines LinesOf(Grid g)
{
    Lines t;
    const int id = (int)get_local_id(0);
    t.bx = (int)get_group_id(0);
    t.by = (int)get_group_id(1);
    t.s = t.bx * WS;
    t.n = min(WS, g.w - t.s);
    t.sY = t.by * WS;
    t.nY = min(WS, g.h - t.sY);
    const int pr = id & (WS - 1);
    t.planarRow = t.sY + pr;
    t.sample = id >> 5;
    t.channel = pr & 3;
    t.tileRow = (pr & ~3) + t.sample;
    t.imageRow = t.sY + t.tileRow;
    t.column = t.s + (id & (WS - 1));
    t.columnChannel = id >> 5;
    t.first = t.bx == 0;
    t.last = t.bx == g.nx - 1;
    t.top = t.by == 0;
    t.bottom = t.by == g.ny - 1;
    return t;
}

inline bool TileFits(Grid g, int4 rowsRect, int4 columnsRect)
{
    return CarriesFit(g, rowsRect, columnsRect) && get_local_size(0) == 4 * WS && (int)get_group_id(0) < g.nx &&
           (int)get_group_id(1) < g.ny;
}

// The weights of a block's positions from the distances before and in it.
inline void RowWeights(__read_only image2d_t hd, int4 hRect, Grid g, Lines t, float a, float* w)
{
    for (int i = 0; i <= t.n; ++i)
        w[i] = Weight(DistanceAt(hd, hRect, g.x0 + t.s - 1 + i, g.y0 + t.imageRow), a);
}

inline void ColumnWeights(__read_only image2d_t vd, int4 vRect, Grid g, Lines t, float a, float* w)
{
    for (int i = 0; i <= t.nY; ++i)
        w[i] = Weight(DistanceAt(vd, vRect, g.x0 + t.column, g.y0 + t.sY - 1 + i), a);
}

inline void LoadRow(__local float* row, __read_only image2d_t image, int4 iRect, Grid g, Lines t)
{
    for (int j = 0; j < t.n; ++j)
        row[j] = PlanarSample(image, iRect, g.x0 + t.s + j, g.y0 + t.planarRow, t.sample);
}

__kernel void DTBlurBlock1(__global float* cx1, int4 cx1Rect, int cx1Pitch, __global float* cx2, int4 cx2Rect,
                           int cx2Pitch, __global float* cy1, int4 cy1Rect, int cy1Pitch, __global float* cy2,
                           int4 cy2Rect, int cy2Pitch, __global float* cx3, int4 cx3Rect, int cx3Pitch,
                           __global float* cy3, int4 cy3Rect, int cy3Pitch, __read_only image2d_t image, int4 iRect,
                           __read_only image2d_t hd, int4 hRect, __read_only image2d_t vd, int4 vRect, int4 full,
                           int2 size, int2 bounds, float2 a)
{
    const Grid g = GridOf(full, bounds);
    if (!TileFits(g, cx1Rect, cy1Rect))
        return;
    __local float tile[4 * WS * WS];
    const Lines t = LinesOf(g);
    float w[WS + 1];

    // Rows: the local pass of the picture's values.
    __local float* row = tile + TILE_AT(t.channel, t.tileRow, 0);
    LoadRow(row, image, iRect, g, t);
    RowWeights(hd, hRect, g, t, a.x, w);
    const float forwardEnd = ForwardLocal(row, 1, w, t.n, t.first, 0.0f, false) * w[t.n];
    const float backwardStart = BackwardLocal(row, 1, w, t.n, t.last, 0.0f);
    if (!t.last)
        cx1[At(cx1Pitch, t.bx + 1, t.sample, t.planarRow)] = forwardEnd;
    if (!t.first) {
        cx2[At(cx2Pitch, t.bx, t.sample, t.planarRow)] = backwardStart;
        cx3[At(cx3Pitch, t.bx, t.sample, t.planarRow)] = Response(w, t.n, t.first, t.last);
    }
    barrier(CLK_LOCAL_MEM_FENCE);

    // Columns: the local pass of the rows' local results.
    if (t.column >= t.s + t.n)
        return;
    __local float* column = tile + TILE_AT(t.columnChannel, 0, t.column - t.s);
    ColumnWeights(vd, vRect, g, t, a.y, w);
    const float down = ForwardLocal(column, WS, w, t.nY, t.top, 0.0f, false) * w[t.nY];
    const float up = BackwardLocal(column, WS, w, t.nY, t.bottom, 0.0f);
    if (!t.bottom)
        cy1[At(cy1Pitch, t.by + 1, t.columnChannel, t.column)] = down;
    if (!t.top) {
        cy2[At(cy2Pitch, t.by, t.columnChannel, t.column)] = up;
        cy3[At(cy3Pitch, t.by, t.columnChannel, t.column)] = Response(w, t.nY, t.top, t.bottom);
    }
}

// The carries of one line chained along it; ax 0 a row (its sample's image
// row), 1 a column. 128 items a group: item id handles sample or channel
// id / 32 of line id % 32 of the group's 32.
inline void Chain(__global float* c1, int4 c1Rect, int c1Pitch, __global float* c2, __global const float* c3,
                  __read_only image2d_t sum, int4 sRect, int2 bounds, float2 a, int ax)
{
    const Grid g = GridOf(sRect, bounds);
    const int4 rows = (int4)(0, 0, g.rowsWidth, 4 * (g.nx + 1)), columns = (int4)(0, 0, g.columnsWidth, 4 * (g.ny + 1));
    if (!CarriesFit(g, ax == 0 ? c1Rect : rows, ax == 1 ? c1Rect : columns) ||
        get_local_size(0) * get_local_size(1) != 4 * WS)
        return;
    const int id = (int)(get_local_id(1) * get_local_size(0) + get_local_id(0));
    const int l = id >> 5, k = id & (WS - 1);
    const int lineAt = (ax == 0 ? (int)get_group_id(1) : (int)get_group_id(0)) * WS + k;
    if (lineAt >= (ax == 0 ? g.ny : g.nx) * WS)
        return;
    const int imageRow = lineAt - (lineAt & 3) + l;
    const size_t first = At(c1Pitch, 0, l, lineAt);
    ChainCarries(c1 + first, c2 + first, c3 + first, (size_t)4 * (size_t)c1Pitch, ax == 0 ? g.nx : g.ny, sum, sRect,
                 ax, ax == 0 ? imageRow : lineAt, ax == 0 ? g.w : g.h, ax == 0 ? a.x : a.y);
}

// (The three carries of a chain are made alike: one pitch serves them.)
__kernel void DTBlurBlock2(__global float* c1, int4 c1Rect, int c1Pitch, __global float* c2, int4 c2Rect, int c2Pitch,
                           __global float* c3, int4 c3Rect, int c3Pitch, __read_only image2d_t sum, int4 sRect,
                           int2 size, int2 bounds, float2 a)
{
    if (c2Pitch != c1Pitch || c3Pitch != c1Pitch)
        return;
    Chain(c1, c1Rect, c1Pitch, c2, c3, sum, sRect, bounds, a, 0);
}

__kernel void DTBlurBlock4(__global float* c1, int4 c1Rect, int c1Pitch, __global float* c2, int4 c2Rect, int c2Pitch,
                           __global float* c3, int4 c3Rect, int c3Pitch, __read_only image2d_t sum, int4 sRect,
                           int2 size, int2 bounds, float2 a)
{
    if (c2Pitch != c1Pitch || c3Pitch != c1Pitch)
        return;
    Chain(c1, c1Rect, c1Pitch, c2, c3, sum, sRect, bounds, a, 1);
}

__kernel void DTBlurBlock3(__global float* cy1, int4 cy1Rect, int cy1Pitch, __global float* cy2, int4 cy2Rect,
                           int cy2Pitch, __global const float* cx1, int4 cx1Rect, int cx1Pitch,
                           __global const float* cx2, int4 cx2Rect, int cx2Pitch, __read_only image2d_t hd, int4 hRect,
                           __read_only image2d_t vd, int4 vRect, int4 full, int2 size, int2 bounds, float2 a)
{
    const Grid g = GridOf(full, bounds);
    if (!TileFits(g, cx1Rect, cy1Rect))
        return;
    __local float tile[4 * WS * WS];
    const Lines t = LinesOf(g);
    float w[WS + 1];

    // Rows: what the row carries add to the rows' local results.
    __local float* row = tile + TILE_AT(t.channel, t.tileRow, 0);
    RowWeights(hd, hRect, g, t, a.x, w);
    const float in = t.first ? 0.0f : cx1[At(cx1Pitch, t.bx, t.sample, t.planarRow)];
    const float back = t.last ? 0.0f : cx2[At(cx2Pitch, t.bx + 1, t.sample, t.planarRow)];
    ForwardLocal(row, 1, w, t.n, t.first, in, true);
    BackwardLocal(row, 1, w, t.n, t.last, back);
    barrier(CLK_LOCAL_MEM_FENCE);

    // Columns: the same filtered locally, added to the column carries.
    if (t.column >= t.s + t.n)
        return;
    __local float* column = tile + TILE_AT(t.columnChannel, 0, t.column - t.s);
    ColumnWeights(vd, vRect, g, t, a.y, w);
    const float down = ForwardLocal(column, WS, w, t.nY, t.top, 0.0f, false) * w[t.nY];
    const float up = BackwardLocal(column, WS, w, t.nY, t.bottom, 0.0f);
    if (!t.bottom)
        cy1[At(cy1Pitch, t.by + 1, t.columnChannel, t.column)] += down;
    if (!t.top)
        cy2[At(cy2Pitch, t.by, t.columnChannel, t.column)] += up;
}

// Every tile again from its carries, stored: item t's column, channel
// t / 32, as whole planar pixels (the four samples of a group; samples
// below the launch rect repeat its last row).
__kernel void DTBlurBlock5(__write_only image2d_t out, int4 outRect, __global const float* cx1, int4 cx1Rect,
                           int cx1Pitch, __global const float* cx2, int4 cx2Rect, int cx2Pitch,
                           __global const float* cy1, int4 cy1Rect, int cy1Pitch, __global const float* cy2,
                           int4 cy2Rect, int cy2Pitch, __read_only image2d_t image, int4 iRect,
                           __read_only image2d_t hd, int4 hRect, __read_only image2d_t vd, int4 vRect, int4 full,
                           int2 size, int2 bounds, float2 a)
{
    const Grid g = GridOf(full, bounds);
    if (!TileFits(g, cx1Rect, cy1Rect))
        return;
    __local float tile[4 * WS * WS];
    const Lines t = LinesOf(g);
    float w[WS + 1];

    // Rows from their carries. The picture is read whole before any of the
    // tile is written, so the destination may be the picture's buffer.
    __local float* row = tile + TILE_AT(t.channel, t.tileRow, 0);
    LoadRow(row, image, iRect, g, t);
    RowWeights(hd, hRect, g, t, a.x, w);
    const float levels = LevelsOf(out);
    const float in = t.first ? 0.0f : cx1[At(cx1Pitch, t.bx, t.sample, t.planarRow)];
    const float back = t.last ? 0.0f : cx2[At(cx2Pitch, t.bx + 1, t.sample, t.planarRow)];
    FinalLocal(row, 1, w, t.n, t.first, t.last, in, back, levels);
    barrier(CLK_LOCAL_MEM_FENCE);

    // Columns from theirs.
    if (t.column >= t.s + t.n)
        return;
    __local float* column = tile + TILE_AT(t.columnChannel, 0, t.column - t.s);
    ColumnWeights(vd, vRect, g, t, a.y, w);
    const float down = t.top ? 0.0f : cy1[At(cy1Pitch, t.by, t.columnChannel, t.column)];
    const float up = t.bottom ? 0.0f : cy2[At(cy2Pitch, t.by + 1, t.columnChannel, t.column)];
    FinalLocal(column, WS, w, t.nY, t.top, t.bottom, down, up, levels);
    const int x = g.x0 + t.column;
    if (x < outRect.x || x >= outRect.z)
        return;
    for (int i = 0; i < t.nY; i += 4) {
        const int y = g.y0 + t.sY + i + t.columnChannel;
        float v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = column[min(i + k, t.nY - 1) * WS];
        if (y >= outRect.y && y < outRect.w)
            write_imagef(out, (int2)(x - outRect.x, y - outRect.y), (float4)(v[0], v[1], v[2], v[3]));
    }
}
