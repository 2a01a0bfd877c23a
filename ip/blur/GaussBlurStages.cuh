// The arithmetic of the cosine-series blur's CUDA stages (program
// "GaussBlur"), written once for the kernels and for the host, where the
// tests run the stages thread by thread over plain arrays.
//
// A stage thread owns one channel of one column of the pass's output and
// filters along the column. Position x of the column's line is the source
// row in.y0 + x; samples beyond the line repeat its end samples. The state
// at x is the window sum S(x) and, per harmonic n, the harmonic sums C_n(x)
// and C_n(x - 1) (cosines for the Gaussian and its second derivative, sines
// for the first); the CPU line kernels step it from x to x + 1 by
//   C_n(x + 1) = (tail_n g(x) - C_n(x - 1)) + rot_n C_n(x),
//   S(x + 1) = S(x) + d(x),   d(x) = f(x + K + 1) - f(x - K),
//   g(x) = d(x) - d(x - 1) for cosine sums, d(x) + d(x - 1) for sine sums,
// which is linear in the state. So the line is cut into blocks of kBlock
// positions from the output's first one, x0:
//   stage 0: the direct sums of the state at x0, the distances 0 .. K cut
//            into D = ceil((K + 1) / kBlock) chunks summed side by side;
//   stage 1: each block's own response, stepped from a zero state;
//   stage 2: per column, the state at every block's start: the chunks
//            added, then block after block the previous state carried over
//            kBlock steps (the recursion's transfer matrix, prepared on the
//            host) plus the block's response;
//   stage 3: each block stepped from its state, the filtered value written
//            at each position: (S + C_1 + C_2) / (2K + 1) for the Gaussian,
//            (C_1 + C_2) / (2K + 1) for the first derivative and its
//            negative for the second.
// The steps are the CPU's operation for operation (no contraction on either
// side), so the blocks differ from a walk along the whole line only by the
// rounding of the carried states.
#pragma once

#if defined(__CUDACC__)
#define VQ_GAUSS_HD __host__ __device__ inline
#else
#include <cmath>
#define VQ_GAUSS_HD inline
#endif

namespace VqGaussBlur {

// Positions per block; a block of threads covers kBlock columns, four
// channels each.
constexpr int kBlock = 32;

enum { kS, kC1, kC1Prev, kC2, kC2Prev, kValues };

struct State {
    float v[kValues];
};

VQ_GAUSS_HD State Zero()
{
    State s;
    for (int k = 0; k < kValues; ++k)
        s.v[k] = 0.0f;
    return s;
}

// The chunks of the first state's direct sums: ceil((K + 1) / kBlock).
VQ_GAUSS_HD int Chunks(int K) { return (K + kBlock) / kBlock; }
VQ_GAUSS_HD int Blocks(int length) { return (length + kBlock - 1) / kBlock; }

// Five planes of floats (the carry or the sum buffers), lane l of row r at
// r * pitch + l; a thread's lane is 4 x its column + its channel.
struct Planes {
    float* p[kValues];
    int pitch;
};

VQ_GAUSS_HD State Load(const Planes& b, int row, int lane)
{
    State s;
    for (int k = 0; k < kValues; ++k)
        s.v[k] = b.p[k][(long long)row * b.pitch + lane];
    return s;
}

VQ_GAUSS_HD void Store(const Planes& b, int row, int lane, const State& s)
{
    for (int k = 0; k < kValues; ++k)
        b.p[k][(long long)row * b.pitch + lane] = s.v[k];
}

// The weight of a harmonic of amplitude a at phase n omega l, as the CPU's
// table holds it: a sine for the first derivative, else a cosine.
VQ_GAUSS_HD float Weight(int order, float a, float phase) { return a * (order == 1 ? sinf(phase) : cosf(phase)); }

// Stage 0, chunk c: the state at x0 summed over the distances
// c kBlock .. min(c kBlock + kBlock - 1, K): the centre, then the pairs at
// each distance (their sum, or for the first derivative the far sample less
// the near one), weighted as the CPU's table.
template <class Line>
VQ_GAUSS_HD State WindowChunk(const Line& f, int x0, int K, float omega, float a1, float a2, int chunk, int order)
{
    State s = Zero();
    const int lo = chunk * kBlock;
    const int hi = lo + kBlock - 1 < K ? lo + kBlock - 1 : K;
    const bool odd = order == 1;
    for (int l = lo; l <= hi; ++l) {
        const float w1 = Weight(order, a1, omega * float(l));
        const float w2 = Weight(order, a2, omega * float(2 * l));
        float p0, p1;
        if (l == 0) {
            p0 = f(x0);
            p1 = f(x0 - 1);
            s.v[kS] = s.v[kS] + p0;
        } else {
            const float a = f(x0 + l), b = f(x0 - l), c = f(x0 - 1 + l), e = f(x0 - 1 - l);
            s.v[kS] = s.v[kS] + (a + b);
            p0 = odd ? a - b : a + b;
            p1 = odd ? c - e : c + e;
        }
        s.v[kC1] = s.v[kC1] + w1 * p0;
        s.v[kC1Prev] = s.v[kC1Prev] + w1 * p1;
        s.v[kC2] = s.v[kC2] + w2 * p0;
        s.v[kC2Prev] = s.v[kC2Prev] + w2 * p1;
    }
    return s;
}

// The sample entering minus the one leaving the window from x to x + 1.
template <class Line>
VQ_GAUSS_HD float Delta(const Line& f, int x, int K)
{
    return f(x + K + 1) - f(x - K);
}

// One step from x to x + 1; cf = {rot_1, tail_1, rot_2, tail_2}.
VQ_GAUSS_HD void Step(State& s, float d, float dPrev, const float cf[4], bool odd)
{
    const float g = odd ? d + dPrev : d - dPrev;
    const float n1 = (cf[1] * g - s.v[kC1Prev]) + cf[0] * s.v[kC1];
    const float n2 = (cf[3] * g - s.v[kC2Prev]) + cf[2] * s.v[kC2];
    s.v[kC1Prev] = s.v[kC1];
    s.v[kC2Prev] = s.v[kC2];
    s.v[kC1] = n1;
    s.v[kC2] = n2;
    s.v[kS] = s.v[kS] + d;
}

// Stage 1: the response of the block starting at xb, stepped kBlock times
// from a zero state.
template <class Line>
VQ_GAUSS_HD State BlockResponse(const Line& f, int xb, int K, const float cf[4], int order)
{
    State s = Zero();
    float dPrev = Delta(f, xb - 1, K);
    for (int j = 0; j < kBlock; ++j) {
        const float d = Delta(f, xb + j, K);
        Step(s, d, dPrev, cf, order == 1);
        dPrev = d;
    }
    return s;
}

// Stage 2: the state kBlock positions after s, given the block's response
// r. Over kBlock steps the recursion without input maps (C, C') to
// (p C - s C', t C' - q C) with A = {p, s} and B = {q, t} as the host
// prepares them (cfA0, cfB0 for the first harmonic, cfA1, cfB1 for the
// second).
VQ_GAUSS_HD State Advance(const State& s, const State& r, const float A0[2], const float A1[2], const float B0[2],
                          const float B1[2])
{
    State n;
    n.v[kS] = s.v[kS] + r.v[kS];
    n.v[kC1] = (A0[0] * s.v[kC1] - A0[1] * s.v[kC1Prev]) + r.v[kC1];
    n.v[kC1Prev] = (B0[1] * s.v[kC1Prev] - B0[0] * s.v[kC1]) + r.v[kC1Prev];
    n.v[kC2] = (A1[0] * s.v[kC2] - A1[1] * s.v[kC2Prev]) + r.v[kC2];
    n.v[kC2Prev] = (B1[1] * s.v[kC2Prev] - B1[0] * s.v[kC2]) + r.v[kC2Prev];
    return n;
}

// The filtered value of a state, as the CPU emits it.
VQ_GAUSS_HD float Filtered(const State& s, float scale, int order)
{
    if (order == 0)
        return ((s.v[kS] + s.v[kC1]) + s.v[kC2]) * scale;
    return (s.v[kC1] + s.v[kC2]) * (order == 2 ? -scale : scale);
}

// --- the stage threads -----------------------------------------------------
// Each takes its lane (4 x column + channel), its chunk or block, the line
// of its column and channel, and the buffers as planes.

// Stage 0: chunk c of the first state into row c of the sums.
template <class Line>
VQ_GAUSS_HD void Stage0(const Planes& sums, int lane, int chunk, const Line& f, int x0, int K, float omega,
                        const float ak[2], int order)
{
    Store(sums, chunk, lane, WindowChunk(f, x0, K, omega, ak[0], ak[1], chunk, order));
}

// Stage 1: block b's response into row b + 1 of the carries.
template <class Line>
VQ_GAUSS_HD void Stage1(const Planes& carry, int lane, int block, const Line& f, int x0, int K, const float cf[4],
                        int order)
{
    Store(carry, block + 1, lane, BlockResponse(f, x0 + block * kBlock, K, cf, order));
}

// Stage 2: the chunks added in order into row 0, then row b the state at
// block b's start.
VQ_GAUSS_HD void Stage2(const Planes& carry, const Planes& sums, int lane, int blocks, int chunks, const float A0[2],
                        const float A1[2], const float B0[2], const float B1[2])
{
    State s = Load(sums, 0, lane);
    for (int c = 1; c < chunks; ++c) {
        const State t = Load(sums, c, lane);
        for (int k = 0; k < kValues; ++k)
            s.v[k] = s.v[k] + t.v[k];
    }
    Store(carry, 0, lane, s);
    for (int b = 1; b < blocks; ++b) {
        s = Advance(s, Load(carry, b, lane), A0, A1, B0, B1);
        Store(carry, b, lane, s);
    }
}

// Stage 3: block b stepped from its state; sink(j, value) for the count
// positions of the block inside the output.
template <class Line, class Sink>
VQ_GAUSS_HD void Stage3(const Planes& carry, int lane, int block, const Line& f, int x0, int count, int K,
                        const float cf[4], float scale, int order, Sink& sink)
{
    State s = Load(carry, block, lane);
    const int xb = x0 + block * kBlock;
    float dPrev = Delta(f, xb - 1, K);
    for (int j = 0; j < count; ++j) {
        sink(j, Filtered(s, scale, order));
        if (j + 1 == count)
            break;
        const float d = Delta(f, xb + j, K);
        Step(s, d, dPrev, cf, order == 1);
        dPrev = d;
    }
}

} // namespace VqGaussBlur
