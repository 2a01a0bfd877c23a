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
// The picture is cut into tiles of WS columns by WS planar rows (8 four-row
// groups: WS image rows of all four channels), one work-group of WS * BW
// items per tile. A tile holds WS * 4 horizontal line pieces (image row,
// channel) and as many vertical ones (column, channel): one of each per
// item, walked in local memory.
//
// A recursive pass along a line is split at the tiles: every tile runs its
// piece from a zero state and keeps its end state and the product of its
// weights; a walk along each line then turns these records into the true
// state entering each tile (the pieces before it folded in order), with
// which a tile repeats its piece exactly as the CPU walks the line, so only
// the entering state carries the folds' rounding. Per iteration:
//   Block1  horizontal weights (kept for Block2 and 3); forward
//           pieces                                       -> carryX1
//   WalkX   forward entering states                      in carryX1
//   Block2  horizontal forward, exact; stored forward values into pass;
//           backward pieces                              -> carryX2
//   WalkX   backward entering states                     in carryX2
//   Block3  horizontal backward, exact; results into pass; vertical
//           weights (kept for Block4 and 5); forward pieces -> carryY1
//   WalkY   forward entering states                      in carryY1
//   Block4  vertical forward, exact; stored values into pass; backward
//           pieces                                       -> carryY2
//   WalkY   backward entering states                     in carryY2
//   Block5  vertical backward, exact; the kept rect into the destination.
// A piece's record is {end state, weight product}; the tile holding a
// line's first sample has no entering state, and the backward record of the
// tile holding its last sample keeps the unrounded forward end state (the
// backward sweep starts from it) in place of the product.
//
// Values are in stored units ("units" = {white in stored units, lowest,
// highest, integer}); the planar buffers cover whole four-row groups from
// the launch rect's top. The Sum kernels copy the distance images into plain
// float buffers over the launch rect and clear the carries.

#ifndef WS
#define WS 32
#endif
#ifndef BW
#define BW 4
#endif
#if WS * BW != WS * 4
#error "a tile's work-group walks one line per channel of each row or column"
#endif
#define ITEMS (WS * 4)

inline float Keep(float v, float4 units)
{
    return units.w != 0.0f ? rint(fmin(fmax(v, units.y), units.z)) : v;
}

inline float4 ReadUnits(__read_only image2d_t image, int4 r, int x, int y, float4 units)
{
    const int2 p = (int2)(clamp(x, r.x, r.z - 1) - r.x, clamp(y, r.y, r.w - 1) - r.y);
    const float4 v = read_imagef(image, kNearest, p);
    return units.w != 0.0f ? rint(v * units.x) : v;
}

inline float4 ReadPlanar(__global const float* p, int4 r, int pitch, int x, int y)
{
    x = clamp(x, r.x, r.z - 1);
    y = clamp(y, r.y, r.w - 1);
    return vload4((size_t)(y - r.y) * (size_t)pitch + (size_t)(x - r.x), p);
}

// The tile's cell of planar row rho (from the tile's top), column col and
// lane k (image row 4 * (rho / 4) + k of the group).
#define CELL(rho, col, k) tile[(((rho) * WS) + (col)) * 4 + (k)]

// Tile position and origin.
typedef struct {
    int tx, ty, x0, y0;
} Tile;

inline Tile ThisTile(int4 full)
{
    Tile t;
    t.tx = (int)get_group_id(0);
    t.ty = (int)get_group_id(1);
    t.x0 = full.x + t.tx * WS;
    t.y0 = full.y + t.ty * WS;
    return t;
}

inline void LoadImage(__local float* tile, __read_only image2d_t image, int4 r, Tile t, float4 units)
{
    for (int i = (int)get_local_id(0); i < WS * WS; i += ITEMS) {
        const float4 v = ReadUnits(image, r, t.x0 + i % WS, t.y0 + i / WS, units);
        vstore4(v, i, tile);
    }
}

inline void LoadPass(__local float* tile, __global const float* pass, int4 r, int pitch, Tile t)
{
    for (int i = (int)get_local_id(0); i < WS * WS; i += ITEMS)
        vstore4(ReadPlanar(pass, r, pitch, t.x0 + i % WS, t.y0 + i / WS), i, tile);
}

inline void StorePass(__global float* pass, int4 r, int pitch, __local const float* tile, Tile t)
{
    for (int i = (int)get_local_id(0); i < WS * WS; i += ITEMS) {
        const int x = t.x0 + i % WS, y = t.y0 + i / WS;
        if (x < r.z && y < r.w)
            vstore4(vload4(i, tile), (size_t)(y - r.y) * (size_t)pitch + (size_t)(x - r.x), pass);
    }
}

// Horizontal weights: wh[row * (WS + 1) + j] is the weight of the distance
// at column x0 - 1 + j of image row y0 + row. Block1 forms them from the
// distances and keeps the tile's own columns in a weight buffer, from which
// the later launches of the pass read them (the column left of the tile
// comes from its neighbour's).
inline void FormWeightsX(__local float* wh, __global float* wx, int4 wr, int wpitch, __global const float* d, int4 r,
                         int pitch, Tile t, float a)
{
    for (int i = (int)get_local_id(0); i < WS * (WS + 1); i += ITEMS) {
        const int row = i / (WS + 1), j = i % (WS + 1);
        const int x = t.x0 - 1 + j, y = t.y0 + row;
        const float w = Weight(ReadFloat(d, r, pitch, x, y), a);
        wh[i] = w;
        if (j > 0 && x < wr.z && y < wr.w)
            wx[(size_t)(y - wr.y) * (size_t)wpitch + (size_t)(x - wr.x)] = w;
    }
}

inline void LoadWeightsX(__local float* wh, __global const float* wx, int4 r, int pitch, Tile t)
{
    for (int i = (int)get_local_id(0); i < WS * (WS + 1); i += ITEMS) {
        const int row = i / (WS + 1), j = i % (WS + 1);
        wh[i] = ReadFloat(wx, r, pitch, t.x0 - 1 + j, t.y0 + row);
    }
}

// Vertical weights: wv[j * WS + col] is the weight of the distance at row
// y0 - 1 + j of column x0 + col; formed in Block3, kept for Block4 and 5.
inline void FormWeightsY(__local float* wv, __global float* wy, int4 wr, int wpitch, __global const float* d, int4 r,
                         int pitch, Tile t, float a)
{
    for (int i = (int)get_local_id(0); i < (WS + 1) * WS; i += ITEMS) {
        const int j = i / WS, col = i % WS;
        const int x = t.x0 + col, y = t.y0 - 1 + j;
        const float w = Weight(ReadFloat(d, r, pitch, x, y), a);
        wv[i] = w;
        if (j > 0 && x < wr.z && y < wr.w)
            wy[(size_t)(y - wr.y) * (size_t)wpitch + (size_t)(x - wr.x)] = w;
    }
}

inline void LoadWeightsY(__local float* wv, __global const float* wy, int4 r, int pitch, Tile t)
{
    for (int i = (int)get_local_id(0); i < (WS + 1) * WS; i += ITEMS) {
        const int j = i / WS, col = i % WS;
        wv[i] = ReadFloat(wy, r, pitch, t.x0 + col, t.y0 - 1 + j);
    }
}

// One line piece of a work-item: where it lies in the tile and on the line.
typedef struct {
    bool on;               // the item has a piece in this tile
    int p0, p1;            // its positions (absolute), p0 < p1
    int first, last;       // the line's tiles
    int tile;              // this tile's index along the line
    __local float* cell;   // its sample at position p: cell[(p - origin) * step]
    int origin, step;
    __local const float* w; // weight of the distance at p: w[(p - origin + 1) * wstep]
    int wstep;
    __global float* rec;   // its record in a carry buffer, tile u: rec[u * recStep], rec[u * recStep + other]
    int recStep, other;
} Piece;

inline float W(const Piece* q, int p) { return q->w[(p - q->origin + 1) * q->wstep]; }

// The horizontal piece of item id: planar row id / 4 of the tile, lane id % 4.
inline Piece PieceX(__local float* tile, __local const float* wh, __global float* carry, int pitch, int4 full,
                    int4 line, Tile t)
{
    const int id = (int)get_local_id(0);
    const int rho = id / 4, k = id % 4;
    const int row = (rho & ~3) + k;  // image row within the tile
    const int Y = t.y0 + row;
    Piece q;
    q.first = (line.x - full.x) / WS;
    q.last = (line.z - 1 - full.x) / WS;
    q.tile = t.tx;
    q.p0 = max(t.x0, line.x);
    q.p1 = min(t.x0 + WS, line.z);
    q.on = Y >= line.y && Y < line.w && q.p0 < q.p1;
    q.cell = &CELL(rho, 0, k);
    q.origin = t.x0;
    q.step = 4;
    q.w = wh + row * (WS + 1);
    q.wstep = 1;
    q.rec = carry + (size_t)(t.y0 - full.y + rho) * (size_t)pitch + k;
    q.recStep = 8;
    q.other = 4;
    return q;
}

// The vertical piece of item id: column id / 4 of the tile, channel id % 4.
inline Piece PieceY(__local float* tile, __local const float* wv, __global float* carry, int pitch, int4 full,
                    int4 line, int4 keep, Tile t)
{
    const int id = (int)get_local_id(0);
    const int col = id / 4, c = id % 4;
    const int x = t.x0 + col;
    Piece q;
    q.first = (line.y - full.y) / WS;
    q.last = (line.w - 1 - full.y) / WS;
    q.tile = t.ty;
    q.p0 = max(t.y0, line.y);
    q.p1 = min(t.y0 + WS, line.w);
    q.on = x >= keep.x && x < keep.z && q.p0 < q.p1;
    // Image row r of the tile, channel c: planar row 4 (r / 4) + c, lane r % 4.
    q.cell = &CELL(c, col, 0);
    q.origin = t.y0;
    q.step = 0;
    q.w = wv + col;
    q.wstep = WS;
    q.rec = carry + ((size_t)(x - full.x) * 4 + (size_t)c) * (size_t)pitch;
    q.recStep = 2;
    q.other = 1;
    return q;
}

// Vertical cells are not evenly spaced: row r sits at planar row 4 (r / 4)
// + c, lane r % 4 (c from the piece's origin cell).
inline __local float* CellY(const Piece* q, int p)
{
    const int r = p - q->origin;
    return q->cell + (r & ~3) * WS * 4 + (r & 3);
}
#define PIECE_AT(q, p) (*((q)->step ? &(q)->cell[((p) - (q)->origin) * (q)->step] : CellY((q), (p))))

inline void WriteRecord(const Piece* q, float state, float product)
{
    q->rec[q->tile * q->recStep] = state;
    q->rec[q->tile * q->recStep + q->other] = product;
}

// The forward piece from a zero state (the line's first tile: from its
// first sample).
inline void ForwardPiece(const Piece* q)
{
    float F, P = 1.0f;
    int p = q->p0;
    if (q->tile == q->first) {
        F = PIECE_AT(q, p);
        ++p;
        P = 0.0f;
    } else {
        F = 0.0f;
    }
    for (; p < q->p1; ++p) {
        const float v = PIECE_AT(q, p);
        const float w = W(q, p - 1);
        F = (F - v) * w + v;
        P = P * w;
    }
    WriteRecord(q, F, P);
}

// The forward state entering this tile, which the walk left in its record.
inline float ForwardEntering(const Piece* q) { return q->rec[q->tile * q->recStep]; }

// The exact forward walk of the tile's piece, its samples replaced by their
// stored forward values; answers the unrounded end state.
inline float ForwardExact(const Piece* q, float4 units)
{
    int p = q->p0;
    float F;
    if (q->tile == q->first) {
        F = PIECE_AT(q, p);
    } else {
        F = ForwardEntering(q);
        const float v = PIECE_AT(q, p);
        F = (F - v) * W(q, p - 1) + v;
    }
    PIECE_AT(q, p) = Keep(F, units);
    for (++p; p < q->p1; ++p) {
        const float v = PIECE_AT(q, p);
        F = (F - v) * W(q, p - 1) + v;
        PIECE_AT(q, p) = Keep(F, units);
    }
    return F;
}

// The backward piece over stored forward values, from a zero state; the
// line's last tile from the unrounded forward end state, whose record keeps
// that state.
inline void BackwardPiece(const Piece* q, float end)
{
    float K, Q = 1.0f;
    int p = q->p1 - 1;
    if (q->tile == q->last) {
        K = end;
        --p;
        Q = end;
    } else {
        K = 0.0f;
    }
    for (; p >= q->p0; --p) {
        const float s = PIECE_AT(q, p);
        const float w = W(q, p);
        K = (K - s) * w + s;
        if (q->tile != q->last)
            Q = Q * w;
    }
    WriteRecord(q, K, Q);
}

// The exact backward walk of the tile's piece, its samples replaced by the
// stored results.
inline void BackwardExact(const Piece* q, float4 units)
{
    int p = q->p1 - 1;
    float K;
    if (q->tile == q->last) {
        K = q->rec[q->last * q->recStep + q->other];
    } else {
        K = q->rec[q->tile * q->recStep];
        const float s = PIECE_AT(q, p);
        K = (K - s) * W(q, p) + s;
    }
    PIECE_AT(q, p) = Keep(K, units);
    for (--p; p >= q->p0; --p) {
        const float s = PIECE_AT(q, p);
        K = (K - s) * W(q, p) + s;
        PIECE_AT(q, p) = Keep(K, units);
    }
}

// The walk along the tiles of a line (records rec[u * step], the product or
// end state beside each at + other): each record's state becomes the true
// state entering its tile, the pieces before it folded in order; walking
// backward, the state entering from the tile after it. The line's first
// (forward) or last (backward) record keeps what it held.
inline void Walk(__global float* rec, int step, int other, int first, int last, int backward)
{
    if (!backward) {
        float F = rec[first * step];
        for (int u = first + 1; u <= last; ++u) {
            const float state = rec[u * step], product = rec[u * step + other];
            rec[u * step] = F;
            F = state + product * F;
        }
    } else {
        float K = rec[last * step];
        for (int u = last - 1; u >= first; --u) {
            const float state = rec[u * step], product = rec[u * step + other];
            rec[u * step] = K;
            K = state + product * K;
        }
    }
}

// One work-item per horizontal line: planar row id / 4, lane id % 4.
__kernel void DTBlurWalkX(__global float* carry, int4 cRect, int cPitch, int4 full, int4 line, int backward)
{
    const int id = LinearId();
    const int rho = id / 4, k = id % 4;
    const int Y = full.y + (rho & ~3) + k;
    if (rho >= cRect.w - cRect.y || Y < line.y || Y >= line.w || line.z <= line.x)
        return;
    Walk(carry + (size_t)rho * (size_t)cPitch + k, 8, 4, (line.x - full.x) / WS, (line.z - 1 - full.x) / WS,
         backward);
}

// One work-item per vertical line of the kept columns: column id / 4,
// channel id % 4.
__kernel void DTBlurWalkY(__global float* carry, int4 cRect, int cPitch, int4 full, int4 line, int4 keep,
                          int backward)
{
    const int id = LinearId();
    const int x = full.x + id / 4, c = id % 4;
    if (id >= cRect.w - cRect.y || x < keep.x || x >= keep.z || line.w <= line.y)
        return;
    Walk(carry + ((size_t)(x - full.x) * 4 + (size_t)c) * (size_t)cPitch, 2, 1, (line.y - full.y) / WS,
         (line.w - 1 - full.y) / WS, backward);
}

// Copies a distance image into a plain float buffer over the launch rect,
// reads clamped (an empty image reads as distance 1).
inline void CopyDistance(__global float* out, int4 outRect, int pitch, __read_only image2d_t d, int4 dRect)
{
    const int w = outRect.z - outRect.x, h = outRect.w - outRect.y;
    for (int i = LinearId(); i < w * h; i += LinearCount()) {
        const int gx = i % w, gy = i / w;
        out[(size_t)gy * (size_t)pitch + (size_t)gx] =
            Empty(dRect) ? 1.0f : ReadRaw(d, dRect, outRect.x + gx, outRect.y + gy, 1.0f).x;
    }
}

inline void ClearCarries(__global float* carry, int4 rect, int pitch)
{
    const int h = rect.w - rect.y;
    for (int i = LinearId(); i < pitch * h; i += LinearCount())
        carry[i] = 0.0f;
}

__kernel void DTBlurSumX1(__global float* carry, int4 carryRect, int carryPitch, int4 full, int2 size, int2 bounds)
{
    ClearCarries(carry, carryRect, carryPitch);
}

__kernel void DTBlurSumX2(__global float* carry, int4 carryRect, int carryPitch, int2 size, int2 bounds)
{
    ClearCarries(carry, carryRect, carryPitch);
}

__kernel void DTBlurSumX3(__global float* sum, int4 sumRect, int sumPitch, __read_only image2d_t d, int4 dRect,
                          int4 full, int2 size, int2 bounds)
{
    CopyDistance(sum, sumRect, sumPitch, d, dRect);
}

__kernel void DTBlurSumY1(__global float* carry, int4 carryRect, int carryPitch, int4 full, int2 size, int2 bounds)
{
    ClearCarries(carry, carryRect, carryPitch);
}

__kernel void DTBlurSumY2(__global float* carry, int4 carryRect, int carryPitch, int2 size, int2 bounds)
{
    ClearCarries(carry, carryRect, carryPitch);
}

__kernel void DTBlurSumY3(__global float* sum, int4 sumRect, int sumPitch, __read_only image2d_t d, int4 dRect,
                          int4 full, int2 size, int2 bounds)
{
    CopyDistance(sum, sumRect, sumPitch, d, dRect);
}

// The common parameters after the buffers: full_rect (the launch rect),
// size, carry_bounds, a (the two passes' exponents), line_rect (the rows and
// columns the iteration filters), keep_rect (what it keeps) and units.
#define BLOCK_PARAMS int4 full, int2 size, int2 bounds, float2 a, int4 line, int4 keep, float4 units

__kernel void DTBlurBlock1(__global float* carryX1, int4 cRect, int cPitch, __global float* wX, int4 wxRect,
                           int wxPitch, __read_only image2d_t image, int4 imageRect, __global const float* sumX,
                           int4 sRect, int sPitch, BLOCK_PARAMS)
{
    __local float tile[WS * WS * 4];
    __local float wh[WS * (WS + 1)];
    const Tile t = ThisTile(full);
    LoadImage(tile, image, imageRect, t, units);
    FormWeightsX(wh, wX, wxRect, wxPitch, sumX, sRect, sPitch, t, a.x);
    barrier(CLK_LOCAL_MEM_FENCE);
    const Piece q = PieceX(tile, wh, carryX1, cPitch, full, line, t);
    if (q.on)
        ForwardPiece(&q);
}

__kernel void DTBlurBlock2(__global float* carryX2, int4 cRect, int cPitch, __global float* pass, int4 pRect,
                           int pPitch, __global float* carryX1, int4 c1Rect, int c1Pitch, __global const float* wX,
                           int4 wxRect, int wxPitch, __read_only image2d_t image, int4 imageRect, BLOCK_PARAMS)
{
    __local float tile[WS * WS * 4];
    __local float wh[WS * (WS + 1)];
    const Tile t = ThisTile(full);
    LoadImage(tile, image, imageRect, t, units);
    LoadWeightsX(wh, wX, wxRect, wxPitch, t);
    barrier(CLK_LOCAL_MEM_FENCE);
    const Piece f = PieceX(tile, wh, carryX1, c1Pitch, full, line, t);
    if (f.on) {
        const float end = ForwardExact(&f, units);
        const Piece b = PieceX(tile, wh, carryX2, cPitch, full, line, t);
        BackwardPiece(&b, end);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    StorePass(pass, pRect, pPitch, tile, t);
}

__kernel void DTBlurBlock3(__global float* carryY1, int4 cRect, int cPitch, __global float* pass, int4 pRect,
                           int pPitch, __global float* wY, int4 wyRect, int wyPitch, __global float* carryX2,
                           int4 c2Rect, int c2Pitch, __global const float* wX, int4 wxRect, int wxPitch,
                           __global const float* sumY, int4 syRect, int syPitch, BLOCK_PARAMS)
{
    __local float tile[WS * WS * 4];
    __local float wh[WS * (WS + 1)];
    __local float wv[(WS + 1) * WS];
    const Tile t = ThisTile(full);
    LoadPass(tile, pass, pRect, pPitch, t);
    LoadWeightsX(wh, wX, wxRect, wxPitch, t);
    FormWeightsY(wv, wY, wyRect, wyPitch, sumY, syRect, syPitch, t, a.y);
    barrier(CLK_LOCAL_MEM_FENCE);
    const Piece b = PieceX(tile, wh, carryX2, c2Pitch, full, line, t);
    if (b.on)
        BackwardExact(&b, units);
    barrier(CLK_LOCAL_MEM_FENCE);
    const Piece f = PieceY(tile, wv, carryY1, cPitch, full, line, keep, t);
    if (f.on)
        ForwardPiece(&f);
    StorePass(pass, pRect, pPitch, tile, t);
}

__kernel void DTBlurBlock4(__global float* carryY2, int4 cRect, int cPitch, __global float* pass, int4 pRect,
                           int pPitch, __global float* carryY1, int4 c1Rect, int c1Pitch, __global const float* wY,
                           int4 wyRect, int wyPitch, BLOCK_PARAMS)
{
    __local float tile[WS * WS * 4];
    __local float wv[(WS + 1) * WS];
    const Tile t = ThisTile(full);
    LoadPass(tile, pass, pRect, pPitch, t);
    LoadWeightsY(wv, wY, wyRect, wyPitch, t);
    barrier(CLK_LOCAL_MEM_FENCE);
    const Piece f = PieceY(tile, wv, carryY1, c1Pitch, full, line, keep, t);
    if (f.on) {
        const float end = ForwardExact(&f, units);
        const Piece b = PieceY(tile, wv, carryY2, cPitch, full, line, keep, t);
        BackwardPiece(&b, end);
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    StorePass(pass, pRect, pPitch, tile, t);
}

// The kept rect of the tile into the destination, clipped to it: whole
// planar pixels (all four rows of a group) down to the group of the kept
// rect's last row.
__kernel void DTBlurBlock5(__write_only image2d_t out, int4 outRect, __global const float* pass, int4 pRect,
                           int pPitch, __global float* carryY2, int4 c2Rect, int c2Pitch, __global const float* wY,
                           int4 wyRect, int wyPitch, BLOCK_PARAMS)
{
    __local float tile[WS * WS * 4];
    __local float wv[(WS + 1) * WS];
    const Tile t = ThisTile(full);
    LoadPass(tile, pass, pRect, pPitch, t);
    LoadWeightsY(wv, wY, wyRect, wyPitch, t);
    barrier(CLK_LOCAL_MEM_FENCE);
    const Piece b = PieceY(tile, wv, carryY2, c2Pitch, full, line, keep, t);
    if (b.on)
        BackwardExact(&b, units);
    barrier(CLK_LOCAL_MEM_FENCE);
    const int groupEnd = full.y + ((keep.w - full.y + 3) & ~3);
    const float scale = units.w != 0.0f ? 1.0f / units.x : 1.0f;
    for (int i = (int)get_local_id(0); i < WS * WS; i += ITEMS) {
        const int x = t.x0 + i % WS, y = t.y0 + i / WS;
        if (x >= max(keep.x, outRect.x) && x < min(keep.z, outRect.z) && y >= max(keep.y, outRect.y) &&
            y < min(groupEnd, outRect.w))
            write_imagef(out, (int2)(x - outRect.x, y - outRect.y), vload4(i, tile) * scale);
    }
}
