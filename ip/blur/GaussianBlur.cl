// The cosine-series Gaussian blur (or its first or second derivative) along
// one axis on a device, program "GaussBlur": four stages over blocks of WS
// positions, so that a line is filtered by many work items at once while the
// cost per sample stays independent of sigma.
//
// A pass works in its line frame: x counts the lines (the output's columns
// for the pass along y, its rows for the pass along x: "axis" 1 resp. 0) and
// y the positions along them; dst_bounds is the output's rect in that frame.
// Position p of a line is the source sample at the source's first position
// plus p; samples beyond the line repeat its end samples, as on the CPU. The
// state at position x is the window sum S(x) and, per harmonic n, the
// harmonic sums C_n(x) and C_n(x - 1); the CPU line kernels step it by
//   C_n(x + 1) = (tail_n f(x) - C_n(x - 1)) + rot_n C_n(x),   S(x + 1) = S(x) + d(x),
//   d(x) = s(x + K + 1) - s(x - K),   f(x) = d(x) -/+ d(x - 1) (cosine / sine sums),
// which is linear in the state. The output's first position x0 starts the
// line's blocks:
//   GaussBlock0: the direct sums of the state at x0, the distances 0 .. K cut
//                into chunks of WS summed side by side (one chunk per y);
//   GaussBlock1: each block's own response, stepped from a zero state;
//   GaussBlock2: per lane, the chunks added, then block after block the
//                previous state carried over WS steps (the recursion's
//                transfer coefficients cfA, cfB, prepared on the host) plus
//                the block's response;
//   GaussBlock3: each block stepped from its state, the filtered value
//                written at each of its positions.
// The five carry buffers hold a row per block (and one more), the five sum
// buffers a row per chunk; lane 4 c + k of a row is channel k of line c.
//
// LOCK_STEP: the device runs its items in lock-step groups of 8 or more; an
// item then carries one channel of one line, and the four items of a line,
// side by side in one group, read each pixel in one access. Without it (a
// processor's device) the first of the four items carries the line's four
// channels as one vector and the other three stand idle. HAVE_SUBGROUPS: the
// device has sub-groups; no stage exchanges values between items, so the
// stages need none and build alike without them.
//
// No contraction: the steps are the CPU's, operation for operation, so a
// block differs from a walk along the whole line only by the rounding of
// the carried states.
#pragma OPENCL FP_CONTRACT OFF

#ifndef WS
#define WS 32
#endif
#ifndef LOCK_STEP
#define LOCK_STEP 0
#endif
#ifndef HAVE_SUBGROUPS
#define HAVE_SUBGROUPS 0
#endif
#if HAVE_SUBGROUPS && defined(cl_khr_subgroups)
#pragma OPENCL EXTENSION cl_khr_subgroups : enable
#endif

#if LOCK_STEP
typedef float V;
#define VZERO 0.0f
#else
typedef float4 V;
#define VZERO ((float4)(0.0f))
#endif

typedef struct {
    V s, c1, c1p, c2, c2p;
} State;

typedef struct {
    int4 rect;       // the source's rect, image coordinates
    int line;        // the line, in the line frame
    int first, last; // the line's first and last position, frame coordinates
    int channel;
    int axis;
} Line;

// The item's lane (4 x line + channel) and whether it carries a value.
inline bool OwnLane(int lane, int lanes)
{
    if (lane >= lanes)
        return false;
#if LOCK_STEP
    return true;
#else
    return (lane & 3) == 0;
#endif
}

inline V Sample(__read_only image2d_t image, const Line* f, int p)
{
    const sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
    const int y = clamp(p, f->first, f->last);
    const int2 at = f->axis == 0 ? (int2)(y - f->rect.x, f->line - f->rect.y) : (int2)(f->line - f->rect.x, y - f->rect.y);
    const float4 v = read_imagef(image, smp, at);
#if LOCK_STEP
    return f->channel == 0 ? v.x : f->channel == 1 ? v.y : f->channel == 2 ? v.z : v.w;
#else
    return v;
#endif
}

inline Line LineOf(int4 rect, int lane, int firstLine, int axis)
{
    Line f;
    f.rect = rect;
    f.line = firstLine + lane / 4;
    f.channel = lane & 3;
    f.axis = axis;
    // The source's positions along the line, in the frame.
    f.first = axis == 0 ? rect.x : rect.y;
    f.last = (axis == 0 ? rect.z : rect.w) - 1;
    return f;
}

inline size_t At(int row, int pitch, int lane) { return (size_t)row * (size_t)(4 * pitch) + (size_t)lane; }

inline V LoadV(__global const float* p, size_t i)
{
#if LOCK_STEP
    return p[i];
#else
    return vload4(0, p + i);
#endif
}

inline void StoreV(__global float* p, size_t i, V v)
{
#if LOCK_STEP
    p[i] = v;
#else
    vstore4(v, 0, p + i);
#endif
}

#define PLANE_ARG(n, k) __global float *n##k, int4 n##k##Rect, int n##k##Pitch

inline void Store(__global float* p0, __global float* p1, __global float* p2, __global float* p3, __global float* p4,
                  size_t i, State s)
{
    StoreV(p0, i, s.s);
    StoreV(p1, i, s.c1);
    StoreV(p2, i, s.c1p);
    StoreV(p3, i, s.c2);
    StoreV(p4, i, s.c2p);
}

inline State Load(__global const float* p0, __global const float* p1, __global const float* p2,
                  __global const float* p3, __global const float* p4, size_t i)
{
    State s;
    s.s = LoadV(p0, i);
    s.c1 = LoadV(p1, i);
    s.c1p = LoadV(p2, i);
    s.c2 = LoadV(p3, i);
    s.c2p = LoadV(p4, i);
    return s;
}

inline State Zero()
{
    State s;
    s.s = s.c1 = s.c1p = s.c2 = s.c2p = VZERO;
    return s;
}

inline float Weight(int order, float amplitude, float phase) { return amplitude * (order == 1 ? sin(phase) : cos(phase)); }

inline V Delta(__read_only image2d_t image, const Line* f, int x, int K)
{
    return Sample(image, f, x + K + 1) - Sample(image, f, x - K);
}

// One step from x to x + 1; cf = {rot_1, tail_1, rot_2, tail_2}.
inline void Step(State* s, V d, V dPrev, float4 cf, bool odd)
{
    const V g = odd ? d + dPrev : d - dPrev;
    const V n1 = (g * cf.y - s->c1p) + s->c1 * cf.x;
    const V n2 = (g * cf.w - s->c2p) + s->c2 * cf.z;
    s->c1p = s->c1;
    s->c2p = s->c2;
    s->c1 = n1;
    s->c2 = n2;
    s->s = s->s + d;
}

// Stage 1: chunk y of the state at x0, summed directly over the distances
// y WS .. min(y WS + WS - 1, K), into row y of the sums.
__kernel void GaussBlock0(PLANE_ARG(s, 0), PLANE_ARG(s, 1), PLANE_ARG(s, 2), PLANE_ARG(s, 3), PLANE_ARG(s, 4),
                          __read_only image2d_t src, int4 srcRect, int4 dst_bounds, int2 carry_bounds, int r,
                          float omega, float2 ak, int order, int axis)
{
    const int lane = (int)get_global_id(0), chunk = (int)get_global_id(1);
    const int K = max(r, 1);
    if (!OwnLane(lane, min(carry_bounds.x, 4 * (dst_bounds.z - dst_bounds.x))) || chunk * WS > K)
        return;
    const Line f = LineOf(srcRect, lane, dst_bounds.x, axis);
    const int x0 = dst_bounds.y;
    const bool odd = order == 1;
    const int lo = chunk * WS, hi = min(lo + WS - 1, K);
    State s = Zero();
    for (int l = lo; l <= hi; ++l) {
        const float w1 = Weight(order, ak.x, omega * (float)l);
        const float w2 = Weight(order, ak.y, omega * (float)(2 * l));
        V p0, p1;
        if (l == 0) {
            p0 = Sample(src, &f, x0);
            p1 = Sample(src, &f, x0 - 1);
        } else {
            const V a = Sample(src, &f, x0 + l), b = Sample(src, &f, x0 - l);
            const V c = Sample(src, &f, x0 - 1 + l), e = Sample(src, &f, x0 - 1 - l);
            s.s = s.s + (a + b);
            p0 = odd ? a - b : a + b;
            p1 = odd ? c - e : c + e;
        }
        if (l == 0)
            s.s = s.s + p0;
        s.c1 = s.c1 + p0 * w1;
        s.c1p = s.c1p + p1 * w1;
        s.c2 = s.c2 + p0 * w2;
        s.c2p = s.c2p + p1 * w2;
    }
    Store(s0, s1, s2, s3, s4, At(chunk, s0Pitch, lane), s);
}

// Stage 2: block y's response, stepped WS times from a zero state, into row
// y + 1 of the carries.
__kernel void GaussBlock1(PLANE_ARG(c, 0), PLANE_ARG(c, 1), PLANE_ARG(c, 2), PLANE_ARG(c, 3), PLANE_ARG(c, 4),
                          __read_only image2d_t src, int4 srcRect, int4 dst_bounds, int2 carry_bounds, int r,
                          float4 cf, int order, int axis)
{
    const int lane = (int)get_global_id(0), block = (int)get_global_id(1);
    const int K = max(r, 1);
    if (!OwnLane(lane, min(carry_bounds.x, 4 * (dst_bounds.z - dst_bounds.x))) ||
        block * WS >= dst_bounds.w - dst_bounds.y)
        return;
    const Line f = LineOf(srcRect, lane, dst_bounds.x, axis);
    const bool odd = order == 1;
    const int xb = dst_bounds.y + block * WS;
    State s = Zero();
    V dPrev = Delta(src, &f, xb - 1, K);
    for (int j = 0; j < WS; ++j) {
        const V d = Delta(src, &f, xb + j, K);
        Step(&s, d, dPrev, cf, odd);
        dPrev = d;
    }
    Store(c0, c1, c2, c3, c4, At(block + 1, c0Pitch, lane), s);
}

inline V Carry(float a, float b, V s, V t) { return a * s - b * t; }

// Stage 3: per lane, the chunks added in order into row 0, then row b the
// state at block b's start. Over WS steps the recursion without input maps
// (C, C') to (p C - s C', t C' - q C), A = {p, s}, B = {q, t}.
__kernel void GaussBlock2(PLANE_ARG(c, 0), PLANE_ARG(c, 1), PLANE_ARG(c, 2), PLANE_ARG(c, 3), PLANE_ARG(c, 4),
                          PLANE_ARG(s, 0), PLANE_ARG(s, 1), PLANE_ARG(s, 2), PLANE_ARG(s, 3), PLANE_ARG(s, 4),
                          int2 size, int2 carry_bounds, int2 sum_size, int2 sum_bounds, float2 cfA0, float2 cfA1,
                          float2 cfB0, float2 cfB1)
{
    const int lane = (int)get_global_id(0);
    if (!OwnLane(lane, min(carry_bounds.x, sum_bounds.x)))
        return;
    State s = Load(s0, s1, s2, s3, s4, At(0, s0Pitch, lane));
    for (int k = 1; k < sum_size.y; ++k) {
        const State t = Load(s0, s1, s2, s3, s4, At(k, s0Pitch, lane));
        s.s = s.s + t.s;
        s.c1 = s.c1 + t.c1;
        s.c1p = s.c1p + t.c1p;
        s.c2 = s.c2 + t.c2;
        s.c2p = s.c2p + t.c2p;
    }
    Store(c0, c1, c2, c3, c4, At(0, c0Pitch, lane), s);
    for (int b = 1; b < size.y; ++b) {
        const State q = Load(c0, c1, c2, c3, c4, At(b, c0Pitch, lane));
        State n;
        n.s = s.s + q.s;
        n.c1 = Carry(cfA0.x, cfA0.y, s.c1, s.c1p) + q.c1;
        n.c1p = Carry(cfB0.y, cfB0.x, s.c1p, s.c1) + q.c1p;
        n.c2 = Carry(cfA1.x, cfA1.y, s.c2, s.c2p) + q.c2;
        n.c2p = Carry(cfB1.y, cfB1.x, s.c2p, s.c2) + q.c2p;
        s = n;
        Store(c0, c1, c2, c3, c4, At(b, c0Pitch, lane), s);
    }
}

inline int2 PixelAt(int4 dstRect, int axis, int line, int p)
{
    return axis == 0 ? (int2)(p - dstRect.x, line - dstRect.y) : (int2)(line - dstRect.x, p - dstRect.y);
}

// Stage 4: block y stepped from its state; the filtered values written at
// its positions.
__kernel void GaussBlock3(__write_only image2d_t dst, int4 dstRect, PLANE_ARG(c, 0), PLANE_ARG(c, 1),
                          PLANE_ARG(c, 2), PLANE_ARG(c, 3), PLANE_ARG(c, 4), __read_only image2d_t src, int4 srcRect,
                          int2 carry_bounds, int r, float4 cf, float scale, int order, int axis)
{
    const int lane = (int)get_global_id(0), block = (int)get_global_id(1);
    const int K = max(r, 1);
    // The output's rect in the line frame.
    const int4 frame = axis == 0 ? (int4)(dstRect.y, dstRect.x, dstRect.w, dstRect.z) : dstRect;
    const int height = frame.w - frame.y;
    const int lanes = min(carry_bounds.x, 4 * (frame.z - frame.x));
    const bool odd = order == 1, box = order == 0;
    const float rs = order == 2 ? -scale : scale;
    const int xb = frame.y + block * WS;
    const int count = min(WS, height - block * WS);
#if LOCK_STEP
    // An image takes whole pixels: the group's items leave their channels
    // in local memory, then write the block's pixels together. Every item
    // of the group reaches the barrier.
    __local float tile[WS][4 * WS];
    const int item = (int)get_local_id(0);
    const bool active = lane < lanes && count > 0;
#else
    if (!OwnLane(lane, lanes) || count <= 0)
        return;
    const bool active = true;
#endif
    if (active) {
        const Line f = LineOf(srcRect, lane, frame.x, axis);
        State s = Load(c0, c1, c2, c3, c4, At(block, c0Pitch, lane));
        V dPrev = Delta(src, &f, xb - 1, K);
        for (int j = 0; j < count; ++j) {
            const V h = s.c1 + s.c2;
            const V v = (box ? (s.s + s.c1) + s.c2 : h) * rs;
#if LOCK_STEP
            tile[j][item] = v;
#else
            write_imagef(dst, PixelAt(dstRect, axis, f.line, xb + j), v);
#endif
            if (j + 1 == count)
                break;
            const V d = Delta(src, &f, xb + j, K);
            Step(&s, d, dPrev, cf, odd);
            dPrev = d;
        }
    }
#if LOCK_STEP
    barrier(CLK_LOCAL_MEM_FENCE);
    // Pixel i of the block: line i % WS of the group, position i / WS.
    const int groupLine = lane / (4 * WS) * WS;
    for (int i = item; i < WS * WS; i += 4 * WS) {
        const int l = i % WS, j = i / WS;
        const int line = frame.x + groupLine + l;
        if (j < count && line < frame.z && 4 * (groupLine + l) < lanes) {
            const float4 v = (float4)(tile[j][4 * l], tile[j][4 * l + 1], tile[j][4 * l + 2], tile[j][4 * l + 3]);
            write_imagef(dst, PixelAt(dstRect, axis, line, xb + j), v);
        }
    }
#endif
}
