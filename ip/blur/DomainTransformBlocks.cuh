// The arithmetic of the domain-transform blur's block programs on CUDA
// (DomainTransform.cu), written once for the device and the host: the host
// tests run these same functions to check that the staged computation
// (blocks, sums, carries, final pass) gives the one-pass recursive filter.
//
// One pass along a line of n values v with distances d:
//   forward   F[0] = v[0],      F[j] = (F[j-1] - v[j]) * W(d[j-1]) + v[j]
//   backward  K[n-1] = F[n-1],  K[j] = (K[j+1] - F[j]) * W(d[j]) + F[j]
// with W(d) = 2^(a d), each operation rounded on its own, as the CPU pass.
//
// Lines are cut into blocks. Both recursions are linear in what enters a
// block, so each block is first filtered with nothing entering (its local
// results), the carries are then chained along the line block by block, and
// a final pass filters each block again from its carries:
// - the forward carry into a block is the previous position's value times
//   the weight of the step into the block ("pre-weighted"); from block b to
//   b + 1 it is  end(b) + P(b) * carry(b), where end(b) is block b's local
//   forward end times the weight of the step out of it, and P(b) the product
//   of the weights of block b's distances, 2^(a * S(b)), S(b) the block's
//   distance sum;
// - the backward carry of a block is K at the next block's first position:
//   start(b + 1) + G(b + 1) * forward carry(b + 1) + P(b + 1) * its carry,
//   where start is the local backward result at the block's first position
//   and G the same for the response to a forward carry of 1 (the line's last
//   block takes no backward carry: its backward state starts from F).
// Weights w[i] of a block of n positions starting at s are those of the
// distances d[s - 1 + i], i = 0 .. n: w[j] weighs the forward step into j,
// w[j + 1] the backward step into j.
#pragma once

#if defined(__CUDACC__)
#define VQ_DT_HD __host__ __device__
#else
#define VQ_DT_HD
#include <cstring>
#endif

// Block width in positions (lines of a tile) and the parts of a block's
// distance sum (one per thread row of the sum launches).
#define VQ_DT_WS 32
#define VQ_DT_DW 4
#define VQ_DT_PART (VQ_DT_WS / VQ_DT_DW)

VQ_DT_HD inline float DTFloatFromBits(int bits)
{
#if defined(__CUDA_ARCH__)
    return __int_as_float(bits);
#else
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
#endif
}

// e^x by the Cephes polynomial of the CPU's vector builds, with their clamp
// to the range of a float: 2^n is built in the exponent field, which is zero
// (a weight of 0) at the lowest n the clamp leaves, -127.
VQ_DT_HD inline float DTExp(float x)
{
    x = x < -88.3762626647949f ? -88.3762626647949f : x > 88.3762626647949f ? 88.3762626647949f : x;
    const float t = x * 1.44269504088896341f + 0.5f;
    const float tr = float(int(t));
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
    return y * DTFloatFromBits((int(n) + 127) << 23);
}

// The feedback weight 2^(a d) of a distance d (a < 0).
VQ_DT_HD inline float DTWeight(float d, float a) { return DTExp(d * (a * 0.693147182464599609375f)); }

// Forward over one block: v with stride vs (0: one value everywhere), w as
// above, n >= 1. A line's first block starts at its first value; a later
// block from its pre-weighted carry. Results into f (stride fs; f may be v
// with the same stride); returns the last one.
VQ_DT_HD inline float DTForward(const float* v, int vs, const float* w, int n, bool lineStart, float carry,
                                float* f, int fs)
{
    float F = lineStart ? v[0] : ((0.0f - v[0]) * w[0] + v[0]) + carry;
    f[0] = F;
    for (int j = 1; j < n; ++j) {
        const float x = v[j * vs];
        F = (F - x) * w[j] + x;
        f[j * fs] = F;
    }
    return F;
}

// Backward over one block from its forward results f: at a line's end from
// the last forward value, else from the carry (K at the next position).
// Results into k (may be f with the same stride); returns K at position 0.
VQ_DT_HD inline float DTBackward(const float* f, int fs, const float* w, int n, bool lineEnd, float carry, float* k,
                                 int ks)
{
    float K = f[(n - 1) * fs];
    if (!lineEnd)
        K = (carry - K) * w[n] + K;
    k[(n - 1) * ks] = K;
    for (int j = n - 2; j >= 0; --j) {
        const float s = f[j * fs];
        K = (K - s) * w[j + 1] + s;
        k[j * ks] = K;
    }
    return K;
}

// What a block hands on when nothing enters it: the pre-weighted forward
// end and the backward start. The local result (both recursions) is left
// in f (stride fs, may be v).
struct DTLocalEnds {
    float forwardEnd;
    float backwardStart;
};

VQ_DT_HD inline DTLocalEnds DTBlockLocal(const float* v, int vs, const float* w, int n, bool lineStart, bool lineEnd,
                                         float* f, int fs)
{
    DTLocalEnds e;
    e.forwardEnd = DTForward(v, vs, w, n, lineStart, 0.0f, f, fs) * w[n];
    e.backwardStart = DTBackward(f, fs, w, n, lineEnd, 0.0f, f, fs);
    return e;
}

// G: the backward start of the block's response to a forward carry of 1
// (no value, no backward carry); scratch holds n floats. A line's first
// block takes no forward carry: 0.
VQ_DT_HD inline float DTBlockResponse(const float* w, int n, bool lineStart, bool lineEnd, float* scratch)
{
    if (lineStart)
        return 0.0f;
    const float zero = 0.0f;
    DTForward(&zero, 0, w, n, false, 1.0f, scratch, 1);
    return DTBackward(scratch, 1, w, n, lineEnd, 0.0f, scratch, 1);
}

// The final pass of a block from its carries, into out (may be v).
VQ_DT_HD inline void DTBlockFinal(const float* v, int vs, const float* w, int n, bool lineStart, bool lineEnd,
                                  float forwardCarry, float backwardCarry, float* out, int os)
{
    DTForward(v, vs, w, n, lineStart, forwardCarry, out, os);
    DTBackward(out, os, w, n, lineEnd, backwardCarry, out, os);
}

// The final pass as the CPU walks a line: each forward value kept at the
// stored precision (keep) before the backward sweep reads it, the sweep
// started at a line's end from the unrounded forward state, each result
// kept as well. In place over v (stride vs).
template <class Keep>
VQ_DT_HD inline void DTBlockFinalKept(float* v, int vs, const float* w, int n, bool lineStart, bool lineEnd,
                                      float forwardCarry, float backwardCarry, const Keep& keep)
{
    const float x0 = v[0];
    float F = lineStart ? x0 : ((0.0f - x0) * w[0] + x0) + forwardCarry;
    v[0] = keep(F);
    for (int j = 1; j < n; ++j) {
        const float x = v[j * vs];
        F = (F - x) * w[j] + x;
        v[j * vs] = keep(F);
    }
    const float last = v[(n - 1) * vs];
    float K = lineEnd ? F : (backwardCarry - last) * w[n] + last;
    v[(n - 1) * vs] = keep(K);
    for (int j = n - 2; j >= 0; --j) {
        const float s = v[j * vs];
        K = (K - s) * w[j + 1] + s;
        v[j * vs] = keep(K);
    }
}

// The carries of one line of nb blocks, chained in place; entries of block
// k at fwd[k * st], bwd[k * st], response[k * st]. In: fwd[k] (k >= 1) the
// forward end of block k - 1, bwd[k] and response[k] (k >= 1) block k's
// backward start and G. Out: fwd[k] the forward carry into block k (0 for
// the first), bwd[k] (k >= 1) K at block k's first position, the backward
// carry of block k - 1. product(b) gives P(b).
template <class Product>
VQ_DT_HD inline void DTChainCarries(float* fwd, float* bwd, const float* response, int st, int nb,
                                    const Product& product)
{
    float c = 0.0f;
    fwd[0] = 0.0f;
    for (int k = 1; k < nb; ++k) {
        c = fwd[k * st] + product(k - 1) * c;
        fwd[k * st] = c;
    }
    float K = 0.0f;
    for (int k = nb - 1; k >= 1; --k) {
        float x = bwd[k * st] + response[k * st] * fwd[k * st];
        if (k < nb - 1)
            x = x + product(k) * K;
        K = x;
        bwd[k * st] = K;
    }
}

// --- distance sums: each block's distances in VQ_DT_DW parts --------------
// The sum of n distances (stride ds).
VQ_DT_HD inline float DTPartSum(const float* d, int ds, int n)
{
    float s = 0.0f;
    for (int j = 0; j < n; ++j)
        s = s + d[j * ds];
    return s;
}

// A block's part sums (stride ps) become the sums of the parts before each.
VQ_DT_HD inline void DTScanParts(float* p, int ps)
{
    float s = 0.0f;
    for (int k = 0; k < VQ_DT_DW; ++k) {
        const float t = p[k * ps];
        p[k * ps] = s;
        s = s + t;
    }
}

// The block's running sums over one part, from the sum before the part:
// S at the block's last position is the block's distance sum S(b).
VQ_DT_HD inline void DTPartPrefix(const float* d, int ds, int n, float before, float* out, int os)
{
    float s = before;
    for (int j = 0; j < n; ++j) {
        s = s + d[j * ds];
        out[j * os] = s;
    }
}
