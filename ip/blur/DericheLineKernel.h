// The one skeleton of every Deriche line kernel build. A build supplies an
// Ops type (its vector of doubles, loads and stores per depth, and how a term
// is accumulated); the skeleton runs the two recursions and the output.
//
// Every build's Ops lives in an anonymous namespace of that build's source,
// so the instantiations below never merge across instruction sets.
#pragma once
#include <cstdint>

#include "ip/core/KernelFormat.h"
#include "ip/blur/DericheLine.h"
#include "ip/blur/SampleUnit.h"

namespace VQ::IP::DericheDetail {

// Ops requirements:
//   using V; static constexpr int kChannels; static constexpr bool kFarthestFirst;
//   V Set(double); V Zero(); V Add(V, V); V Mul(V, V);
//   V Acc(V acc, V c, V x)  -> acc + c*x;  V Dec(V acc, V c, V y) -> acc - c*y
//   template <Depth D> V Load(const Sample*);  template <Depth D> void Store(Sample*, V)
//   template <Depth D> V LoadUnit(const Sample*)  -> the samples as floats with white 1.0 (SampleUnit.h)
//   V Fetch(const double*); void Stash(double*, V)

// A sample as the line reads it: as it is, or (kUnit) as the float with
// white 1.0 that the domain transform's float conversion would have made of it,
// for a float derivative of integer samples without a float copy of them.
template <class Ops, Depth D, bool kUnit>
inline typename Ops::V LoadAs(const typename DepthTraits<D>::Sample* p)
{
    if constexpr (kUnit && D != Depth::F)
        return Ops::template LoadUnit<D>(p);
    else
        return Ops::template Load<D>(p);
}

// The weighted mean of the first samples walking from end by step: the
// weights are taken in index order and the sum divided by their total (left
// undivided when the total is exactly zero).
template <class Ops, Depth D, bool kUnit = false>
typename Ops::V BorderMean(const typename DepthTraits<D>::Sample* end, int step, int n, const DericheCoefficients& k)
{
    using V = typename Ops::V;
    constexpr int C = Ops::kChannels;
    const int count = k.borderWeights ? (k.borderWeightCount < n ? k.borderWeightCount : n) : 0;
    V sum = Ops::Zero();
    double total = 0;
    for (int j = 0; j < count; ++j) {
        sum = Ops::Acc(sum, Ops::Set(k.borderWeights[j]), LoadAs<Ops, D, kUnit>(end + static_cast<int64_t>(j) * step));
        total += k.borderWeights[j];
    }
    if (total == 0.0)
        return sum;
    double lanes[C];
    Ops::Stash(lanes, sum);
    for (double& v : lanes)
        v /= total;
    return Ops::Fetch(lanes);
}

// One step of either recursion: the four input taps c[j] * x[j] less the
// four fed-back outputs d[j] * y[j], accumulated nearest tap first, or
// farthest first where the build's Ops says so.
template <class Ops>
inline typename Ops::V Recursion(const typename Ops::V (&c)[4], const typename Ops::V (&x)[4],
                                 const typename Ops::V (&d)[4], const typename Ops::V (&y)[4])
{
    typename Ops::V t;
    if constexpr (Ops::kFarthestFirst) {
        t = Ops::Mul(c[3], x[3]);
        for (int j = 2; j >= 0; --j)
            t = Ops::Acc(t, c[j], x[j]);
        for (int j = 3; j >= 0; --j)
            t = Ops::Dec(t, d[j], y[j]);
    } else {
        t = Ops::Mul(c[0], x[0]);
        for (int j = 1; j < 4; ++j)
            t = Ops::Acc(t, c[j], x[j]);
        for (int j = 0; j < 4; ++j)
            t = Ops::Dec(t, d[j], y[j]);
    }
    return t;
}

// Samples of depth D in, DO out; kUnit reads them as LoadAs does.
template <class Ops, Depth D, Depth DO = D, bool kUnit = false>
void Line(const typename DepthTraits<D>::Sample* src, typename DepthTraits<DO>::Sample* dst, double* scratch, int n,
          int m, int ss, int ds, int offset, const DericheCoefficients& k)
{
    using V = typename Ops::V;
    constexpr int C = Ops::kChannels;
    if (n < 1)
        return;
    const V n0 = Ops::Set(k.N0), n1 = Ops::Set(k.N1), n2 = Ops::Set(k.N2), n3 = Ops::Set(k.N3);
    const V m1 = Ops::Set(k.M1), m2 = Ops::Set(k.M2), m3 = Ops::Set(k.M3), m4 = Ops::Set(k.M4);
    const V d1 = Ops::Set(k.D1), d2 = Ops::Set(k.D2), d3 = Ops::Set(k.D3), d4 = Ops::Set(k.D4);

    // History beyond the ends: with replication, the samples repeat the end
    // sample and each recursion sits at its own steady state for it, so a
    // flat line has no transient at either end; otherwise all zero.
    V xs = Ops::Zero(), xe = Ops::Zero(), ys = Ops::Zero(), ze = Ops::Zero();
    if (k.edgeMode == 3 || k.edgeMode == 4) {
        const double den = 1.0 + k.D1 + k.D2 + k.D3 + k.D4;
        const double gc = (k.N0 + k.N1 + k.N2 + k.N3) / den;
        const double ga = (k.M1 + k.M2 + k.M3 + k.M4) / den;
        if (k.edgeMode == 3) {
            xs = LoadAs<Ops, D, kUnit>(src);
            xe = LoadAs<Ops, D, kUnit>(src + static_cast<int64_t>(n - 1) * ss);
        } else {
            xs = BorderMean<Ops, D, kUnit>(src, ss, n, k);
            xe = BorderMean<Ops, D, kUnit>(src + static_cast<int64_t>(n - 1) * ss, -ss, n, k);
        }
        ys = Ops::Mul(Ops::Set(gc), xs);
        ze = Ops::Mul(Ops::Set(ga), xe);
    }

    // Causal pass, every sample.
    {
        V x1 = xs, x2 = xs, x3 = xs;
        V y1 = ys, y2 = ys, y3 = ys, y4 = ys;
        const auto* p = src;
        for (int i = 0; i < n; ++i, p += ss) {
            const V x0 = LoadAs<Ops, D, kUnit>(p);
            const V y = Recursion<Ops>({n0, n1, n2, n3}, {x0, x1, x2, x3}, {d1, d2, d3, d4}, {y1, y2, y3, y4});
            Ops::Stash(scratch + static_cast<int64_t>(i) * C, y);
            x3 = x2, x2 = x1, x1 = x0;
            y4 = y3, y3 = y2, y2 = y1, y1 = y;
        }
    }

    // Anti-causal pass down to the first output sample; it leaves out the
    // centre sample, which the causal pass holds.
    {
        const int lo = offset > 0 ? offset : 0;
        const bool dropCentre = k.centre != 0.0;
        const V centre = Ops::Set(k.centre);
        V x1 = xe, x2 = xe, x3 = xe, x4 = xe;
        V z1 = ze, z2 = ze, z3 = ze, z4 = ze;
        const auto* p = src + static_cast<int64_t>(n - 1) * ss;
        for (int i = n - 1; i >= lo; --i, p -= ss) {
            const V z = Recursion<Ops>({m1, m2, m3, m4}, {x1, x2, x3, x4}, {d1, d2, d3, d4}, {z1, z2, z3, z4});
            const V x0 = LoadAs<Ops, D, kUnit>(p);
            double* b = scratch + static_cast<int64_t>(i) * C;
            V sum = Ops::Add(Ops::Fetch(b), z);
            if (dropCentre)
                sum = Ops::Dec(sum, centre, x0);
            Ops::Stash(b, sum);
            x4 = x3, x3 = x2, x2 = x1, x1 = x0;
            z4 = z3, z3 = z2, z2 = z1, z1 = z;
        }
    }

    // Output: the scale comes last.
    const V norm = Ops::Set(k.norm);
    auto* q = dst;
    for (int t = 0; t < m; ++t, q += ds)
        Ops::template Store<DO>(q, Ops::Mul(norm, Ops::Fetch(scratch + static_cast<int64_t>(offset + t) * C)));
}

// The depth of a line from the output layer's bits and white value.
template <class Ops>
void Dispatch(const void* s, void* d, double* scratch, int bits, int white, int n, int m, int ss, int ds, int offset,
              const DericheCoefficients& k)
{
    if (bits == 16) {
        if (white == 0x8000)
            Line<Ops, Depth::U15>(static_cast<const uint16_t*>(s), static_cast<uint16_t*>(d), scratch, n, m, ss, ds,
                                  offset, k);
        else if (white == 0x4000)
            Line<Ops, Depth::S16>(static_cast<const int16_t*>(s), static_cast<int16_t*>(d), scratch, n, m, ss, ds,
                                  offset, k);
        else
            Line<Ops, Depth::U16>(static_cast<const uint16_t*>(s), static_cast<uint16_t*>(d), scratch, n, m, ss, ds,
                                  offset, k);
    } else if (bits == 32) {
        Line<Ops, Depth::F>(static_cast<const float*>(s), static_cast<float*>(d), scratch, n, m, ss, ds, offset, k);
    } else {
        Line<Ops, Depth::U8>(static_cast<const uint8_t*>(s), static_cast<uint8_t*>(d), scratch, n, m, ss, ds, offset,
                             k);
    }
}

// Samples of the depth the bits and white value choose, as floats with white
// 1.0, into floats: the derivative stage's line straight from its guide.
template <class Ops>
void DispatchToUnitFloat(const void* s, void* d, double* scratch, int bits, int white, int n, int m, int ss, int ds,
                         int offset, const DericheCoefficients& k)
{
    float* f = static_cast<float*>(d);
    if (bits == 16) {
        if (white == 0x8000)
            Line<Ops, Depth::U15, Depth::F, true>(static_cast<const uint16_t*>(s), f, scratch, n, m, ss, ds, offset, k);
        else if (white == 0x4000)
            Line<Ops, Depth::S16, Depth::F, true>(static_cast<const int16_t*>(s), f, scratch, n, m, ss, ds, offset, k);
        else
            Line<Ops, Depth::U16, Depth::F, true>(static_cast<const uint16_t*>(s), f, scratch, n, m, ss, ds, offset, k);
    } else if (bits == 32) {
        Line<Ops, Depth::F, Depth::F, true>(static_cast<const float*>(s), f, scratch, n, m, ss, ds, offset, k);
    } else {
        Line<Ops, Depth::U8, Depth::F, true>(static_cast<const uint8_t*>(s), f, scratch, n, m, ss, ds, offset, k);
    }
}

} // namespace VQ::IP::DericheDetail
