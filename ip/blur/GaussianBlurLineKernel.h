// The one skeleton of the cosine-series line kernels. A build supplies an Ops
// type (its vector of floats, loads and stores per depth); every build walks
// a line with the same sums in the same order, so builds differ only in how
// they round the stored value.
//
// Every build's Ops lives in an anonymous namespace of that build's source,
// so the instantiations below never merge across instruction sets.
#pragma once
#include <cstdint>

#include "ip/core/KernelFormat.h"
#include "ip/blur/GaussianBlurLine.h"

namespace VQ::IP::GaussBlurDetail {

// Ops requirements:
//   using V; Set(float); Add, Sub, Mul (V, V);
//   template <Depth D> V Load(const Sample*); template <Depth D> void Store(Sample*, V);
//   template <Depth D> V DetailScale(V); void StoreFloat(float*, V)
//
// Walks positions 0 .. offset + count - 1 of L lines of n samples each
// (L = 2 runs two independent recursions side by side, which hides their
// latency; each line's arithmetic is that of L = 1) and hands sink(line, j, y)
// the filtered value at position offset + j.
template <class Ops, Depth D, int L, class Sink>
void Walk(const typename DepthTraits<D>::Sample* const* lines, int n, int ss, int offset, int count,
          const GaussianSeriesCoefficients& k, Sink&& sink)
{
    using V = typename Ops::V;
    if (n < 1 || count < 1 || offset < 0)
        return;
    const int K = k.terms < 1 ? 1 : k.terms;
    const float* T = k.table.data();
    const bool box = k.order == 0;  // the constant term only blurs
    const bool odd = k.order == 1;  // sine sums: antisymmetric pairs
    const float rs = 1.0f / static_cast<float>(2 * K + 1);
    const V r = Ops::Set(k.order == 2 ? -rs : rs);
    const V a1 = Ops::Set(k.rotation[0]), a2 = Ops::Set(k.rotation[1]);
    const V b1 = Ops::Set(k.tail[0]), b2 = Ops::Set(k.tail[1]);

    auto at = [&](int q, int64_t i) {
        i = i < 0 ? 0 : i >= n ? n - 1 : i;
        return Ops::template Load<D>(lines[q] + i * ss);
    };
    // The window sums at x, summed directly: the centre, then the pairs at
    // distance l = 1 .. K.
    auto direct = [&](int q, int64_t x, V& S, V& C1, V& C2) {
        const V c = at(q, x);
        S = c;
        C1 = Ops::Mul(Ops::Set(T[0]), c);
        C2 = Ops::Mul(Ops::Set(T[1]), c);
        for (int l = 1; l <= K; ++l) {
            const V p = at(q, x + l), m = at(q, x - l);
            const V sum = Ops::Add(p, m);
            const V pair = odd ? Ops::Sub(p, m) : sum;
            S = Ops::Add(S, sum);
            C1 = Ops::Add(C1, Ops::Mul(Ops::Set(T[2 * l]), pair));
            C2 = Ops::Add(C2, Ops::Mul(Ops::Set(T[2 * l + 1]), pair));
        }
    };
    // The sample entering minus the one leaving the window from x to x + 1.
    auto delta = [&](int q, int64_t x) {
        if (x - K >= 0 && x + K + 1 < n)
            return Ops::Sub(Ops::template Load<D>(lines[q] + (x + K + 1) * ss),
                            Ops::template Load<D>(lines[q] + (x - K) * ss));
        return Ops::Sub(at(q, x + K + 1), at(q, x - K));
    };
    auto emit = [&](int q, int64_t x, V S, V C1, V C2) {
        if (x < offset)
            return;
        const V h = Ops::Add(C1, C2);
        sink(q, static_cast<int>(x - offset), Ops::Mul(box ? Ops::Add(Ops::Add(S, C1), C2) : h, r));
    };

    const int64_t end = static_cast<int64_t>(offset) + count;
    V S[L], C1[L], C2[L], C1p[L], C2p[L], dPrev[L];
    for (int q = 0; q < L; ++q) {
        direct(q, 0, S[q], C1[q], C2[q]);
        emit(q, 0, S[q], C1[q], C2[q]);
    }
    if (end == 1)
        return;
    for (int q = 0; q < L; ++q) {
        dPrev[q] = delta(q, 0);
        V unused, C1n, C2n;
        direct(q, 1, unused, C1n, C2n);
        C1p[q] = C1[q], C2p[q] = C2[q];
        C1[q] = C1n, C2[q] = C2n;
        S[q] = Ops::Add(S[q], dPrev[q]);
    }
    for (int64_t x = 1;; ++x) {
        for (int q = 0; q < L; ++q)
            emit(q, x, S[q], C1[q], C2[q]);
        if (x + 1 >= end)
            break;
        for (int q = 0; q < L; ++q) {
            const V d = delta(q, x);
            // The cosine sums step with the difference of the box differences,
            // the sine sums with their sum; the latest sum enters last, which
            // keeps the chain from one position to the next to one
            // multiplication and one addition.
            const V f = odd ? Ops::Add(d, dPrev[q]) : Ops::Sub(d, dPrev[q]);
            const V n1 = Ops::Add(Ops::Sub(Ops::Mul(b1, f), C1p[q]), Ops::Mul(a1, C1[q]));
            const V n2 = Ops::Add(Ops::Sub(Ops::Mul(b2, f), C2p[q]), Ops::Mul(a2, C2[q]));
            C1p[q] = C1[q], C2p[q] = C2[q];
            C1[q] = n1, C2[q] = n2;
            S[q] = Ops::Add(S[q], d);
            dPrev[q] = d;
        }
    }
}

template <class Ops, Depth D>
void BlurLine(const void* src, void* dst, int n, int m, int ss, int ds, int offset, const GaussianSeriesCoefficients& k)
{
    using Sample = typename DepthTraits<D>::Sample;
    auto* out = static_cast<Sample*>(dst);
    const Sample* lines[1] = {static_cast<const Sample*>(src)};
    Walk<Ops, D, 1>(lines, n, ss, offset, m, k, [&](int, int j, typename Ops::V y) {
        Ops::template Store<D>(out + static_cast<int64_t>(j) * ds, y);
    });
}

// Two lines at once: line 1 starts lineStep samples after line 0, in source
// and destination alike.
template <class Ops, Depth D>
void BlurLinePair(const void* src, int sourcePitch, void* dst, int destinationPitch, int n, int m, int ss, int ds,
                  int offset, const GaussianSeriesCoefficients& k)
{
    using Sample = typename DepthTraits<D>::Sample;
    auto* out = static_cast<Sample*>(dst);
    const Sample* s0 = static_cast<const Sample*>(src);
    const Sample* lines[2] = {s0, s0 + sourcePitch};
    Walk<Ops, D, 2>(lines, n, ss, offset, m, k, [&](int q, int j, typename Ops::V y) {
        Ops::template Store<D>(out + static_cast<int64_t>(q) * destinationPitch + static_cast<int64_t>(j) * ds, y);
    });
}

template <class Ops, Depth D>
void DetailLine(const void* src, const void* ref, float* out, int n, int m, int ss, int rs, int os, int offset,
                const GaussianSeriesCoefficients& k)
{
    using Sample = typename DepthTraits<D>::Sample;
    auto* g = static_cast<const Sample*>(ref);
    const Sample* lines[1] = {static_cast<const Sample*>(src)};
    Walk<Ops, D, 1>(lines, n, ss, offset, m, k, [&](int, int j, typename Ops::V y) {
        const auto v = Ops::Sub(Ops::template Load<D>(g + static_cast<int64_t>(j) * rs), y);
        Ops::StoreFloat(out + static_cast<int64_t>(j) * os, Ops::template DetailScale<D>(v));
    });
}

// The sample type from bits and white value.
template <class Fn>
void ForDepth(int bits, int white, Fn&& fn)
{
    if (bits == 16) {
        if (white == 0x8000)
            fn(DepthTag<Depth::U15>{});
        else if (white == 0x4000)
            fn(DepthTag<Depth::S16>{});
        else
            fn(DepthTag<Depth::U16>{});
    } else if (bits == 32) {
        fn(DepthTag<Depth::F>{});
    } else {
        fn(DepthTag<Depth::U8>{});
    }
}

template <class Ops>
void DispatchBlur(const void* s, void* d, int bits, int white, int n, int m, int ss, int ds, int offset,
                  const GaussianSeriesCoefficients& k)
{
    ForDepth(bits, white, [&](auto tag) { BlurLine<Ops, decltype(tag)::depth>(s, d, n, m, ss, ds, offset, k); });
}

template <class Ops>
void DispatchBlurPair(const void* s, int sp, void* d, int dp, int bits, int white, int n, int m, int ss, int ds,
                      int offset, const GaussianSeriesCoefficients& k)
{
    ForDepth(bits, white,
             [&](auto tag) { BlurLinePair<Ops, decltype(tag)::depth>(s, sp, d, dp, n, m, ss, ds, offset, k); });
}

template <class Ops>
void DispatchDetail(const void* s, const void* g, float* o, int bits, int white, int n, int m, int ss, int rs, int os,
                    int offset, const GaussianSeriesCoefficients& k)
{
    ForDepth(bits, white,
             [&](auto tag) { DetailLine<Ops, decltype(tag)::depth>(s, g, o, n, m, ss, rs, os, offset, k); });
}

} // namespace VQ::IP::GaussBlurDetail
