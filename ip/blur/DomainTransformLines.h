// The skeletons of the domain-transform kernels, written once over an
// arithmetic type (Ops) that each build supplies: the generic build in plain
// scalar code, the vector builds with SSE intrinsics in their own sources.
//
// Everything here has internal linkage on purpose: the same template compiled
// under different instruction-set flags must never be merged by the linker.
// This header holds no intrinsics.
#pragma once
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"
#include "ip/blur/DomainTransformKernels.h"

namespace VQ::IP::DTLines {
namespace {

// Positions fetched ahead on lines across rows.
inline constexpr int32_t kPrefetchAhead = 12;

// Lines filtered in lock-step: G independent recursions interleave, which
// hides the latency of each one's serial chain. Results per line do not
// depend on G.
template <int G>
struct LineGroup {
    const uint8_t* in[G];   // picture at line position 0
    const uint8_t* w[G];    // weights at line position 0
    uint8_t* out[G];        // output at line position b0
    int64_t inStep = 0;     // bytes from one line position to the next
    int64_t wStep = 0;
    int64_t outStep = 0;
    int32_t n = 0;          // line length
    int32_t b0 = 0, b1 = 0; // positions written: [b0, b1)
    uint8_t* scratch = nullptr;  // n * G pixels, position-major
};

inline float LoadFloat(const uint8_t* p)
{
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// Forward over the whole line; backward from its end, writing [b0, b1).
// F = (F - I) * W + I per channel, each operation rounded on its own.
// A distance is stored at the left (upper) pixel of the pair it measures, so
// the step between positions j - 1 and j uses the weight stored at j - 1 in
// both directions: smoothing stops exactly at the pair that forms an edge.
template <class Ops, int G>
void RecurseLines(const LineGroup<G>& L)
{
    using V = typename Ops::Vec;
    constexpr int64_t PB = Ops::kPixelBytes;
    const int32_t n = L.n;
    V F[G];
    for (int g = 0; g < G; ++g) {
        F[g] = Ops::Load(L.in[g]);
        Ops::StoreFirst(L.scratch + g * PB, L.in[g], F[g]);
    }
    // Lines that cross rows (columns) touch a new cache line per position,
    // beyond what the hardware prefetcher follows: fetch ahead.
    const bool strided = L.inStep > 256 || L.inStep < -256;
    const int64_t groupBytes = static_cast<int64_t>(G) * PB - 1;
    for (int32_t j = 1; j < n; ++j) {
        uint8_t* s = L.scratch + static_cast<int64_t>(j) * G * PB;
        if (strided && j + kPrefetchAhead < n) {
            const uint8_t* a = L.in[0] + (j + kPrefetchAhead) * L.inStep;
            __builtin_prefetch(a);
            __builtin_prefetch(a + groupBytes);
        }
        for (int g = 0; g < G; ++g) {
            V x = Ops::Load(L.in[g] + j * L.inStep);
            V w = Ops::SplatAt(L.w[g] + (j - 1) * L.wStep);
            F[g] = Ops::Step(F[g], x, w);
            Ops::Store(s + g * PB, F[g]);
        }
    }
    V* K = F;  // the backward state starts from the unrounded forward state
    if (L.b1 == n)
        for (int g = 0; g < G; ++g)
            Ops::Store(L.out[g] + static_cast<int64_t>(n - 1 - L.b0) * L.outStep, K[g]);
    int32_t j = n - 2;
    for (; j >= L.b1; --j) {
        const uint8_t* s = L.scratch + static_cast<int64_t>(j) * G * PB;
        for (int g = 0; g < G; ++g) {
            V w = Ops::SplatAt(L.w[g] + j * L.wStep);
            K[g] = Ops::Step(K[g], Ops::Load(s + g * PB), w);
        }
    }
    for (; j >= L.b0; --j) {
        const uint8_t* s = L.scratch + static_cast<int64_t>(j) * G * PB;
        if (strided && j - kPrefetchAhead >= L.b0) {
            uint8_t* a = L.out[0] + static_cast<int64_t>(j - kPrefetchAhead - L.b0) * L.outStep;
            __builtin_prefetch(a, 1);
            __builtin_prefetch(a + groupBytes, 1);
        }
        for (int g = 0; g < G; ++g) {
            V w = Ops::SplatAt(L.w[g] + j * L.wStep);
            K[g] = Ops::Step(K[g], Ops::Load(s + g * PB), w);
            Ops::Store(L.out[g] + static_cast<int64_t>(j - L.b0) * L.outStep, K[g]);
        }
    }
}

// Lines grouped per pass: rows in fours (pass 1); for pass 2 as many
// neighbouring columns as fill two cache lines of each row, so that each row
// visited brings in more than one line's worth.
inline constexpr int kRowGroup = 4;
inline constexpr int kColumnBytes = 128;
// The AVX2 build holds two rows to a vector and runs eight in lock-step.
inline constexpr int kWideRowGroup = 8;

inline uint8_t* At(const ImageView& v, int32_t x, int32_t y, int64_t pixelBytes)
{
    return v.data + (static_cast<int64_t>(y) - v.rect.y0) * v.stride + (static_cast<int64_t>(x) - v.rect.x0) * pixelBytes;
}

// G rows of a row pass from line on: the lines' geometry and the picture's
// and output's rows (the weights are the caller's).
template <int G>
void SetRowLines(LineGroup<G>& L, const DTPassViews& v, const Rect& band, int32_t line, int64_t pixelBytes)
{
    const Rect& ir = v.picture.rect;
    L.n = ir.x1 - ir.x0;
    L.b0 = band.x0 - ir.x0;
    L.b1 = band.x1 - ir.x0;
    L.inStep = pixelBytes;
    L.wStep = 4;
    L.outStep = pixelBytes;
    for (int g = 0; g < G; ++g) {
        L.in[g] = At(v.picture, ir.x0, line + g, pixelBytes);
        L.out[g] = At(v.output, band.x0, line + g, pixelBytes);
    }
}

// Weights of count positions of a line from its distances, four at a time.
template <class Ops>
void LineWeights(float* w, const uint8_t* d, int64_t dStep, int32_t count, float k)
{
    int32_t j = 0;
    float t[4];
    if (dStep == 4) {
        for (; j + 4 <= count; j += 4)
            Ops::Weights(reinterpret_cast<const float*>(d) + j, w + j, k);
    }
    for (; j + 4 <= count; j += 4) {
        for (int q = 0; q < 4; ++q)
            t[q] = LoadFloat(d + (j + q) * dStep);
        Ops::Weights(t, w + j, k);
    }
    if (j < count) {
        float o[4];
        for (int q = 0; q < 4; ++q)
            t[q] = j + q < count ? LoadFloat(d + (j + q) * dStep) : 0.0f;
        Ops::Weights(t, o, k);
        for (int q = 0; j + q < count; ++q)
            w[j + q] = o[q];
    }
}

template <class Ops, int G>
void PassGroup(int pass, const DTPassViews& v, const Rect& band, int32_t line, uint8_t* scratch, float* weights)
{
    constexpr int64_t PB = Ops::kPixelBytes;
    LineGroup<G> L;
    const Rect& ir = v.picture.rect;
    const bool own = v.weights.data == nullptr;
    if (pass == 1) {
        SetRowLines(L, v, band, line, PB);
        if (!own)
            for (int g = 0; g < G; ++g)
                L.w[g] = At(v.weights, ir.x0, line + g, 4);
    } else {
        L.n = ir.y1 - ir.y0;
        L.b0 = band.y0 - ir.y0;
        L.b1 = band.y1 - ir.y0;
        L.inStep = v.picture.stride;
        L.wStep = own ? 4 : v.weights.stride;
        L.outStep = v.output.stride;
        for (int g = 0; g < G; ++g) {
            L.in[g] = At(v.picture, line + g, ir.y0, PB);
            L.out[g] = At(v.output, line + g, band.y0, PB);
            if (!own)
                L.w[g] = At(v.weights, line + g, ir.y0, 4);
        }
    }
    if (own) {
        // Only positions 0 .. n - 2 carry a step.
        if (pass == 2 && G % 4 == 0) {
            // Neighbouring columns: each row's distances are contiguous, so
            // the weights go position by position, G to a row.
            for (int32_t j = 0; j + 1 < L.n; ++j) {
                const uint8_t* d = At(v.distance, line, ir.y0 + j, 4);
                if (j + kPrefetchAhead < L.n)
                    __builtin_prefetch(d + kPrefetchAhead * v.distance.stride);
                for (int q = 0; q < G; q += 4)
                    Ops::Weights(reinterpret_cast<const float*>(d) + q, weights + static_cast<int64_t>(j) * G + q, v.k);
            }
            for (int g = 0; g < G; ++g)
                L.w[g] = reinterpret_cast<const uint8_t*>(weights + g);
            L.wStep = 4 * G;
        } else {
            for (int g = 0; g < G; ++g) {
                float* w = weights + static_cast<int64_t>(g) * L.n;
                const uint8_t* d = pass == 1 ? At(v.distance, ir.x0, line + g, 4) : At(v.distance, line + g, ir.y0, 4);
                LineWeights<Ops>(w, d, pass == 1 ? 4 : v.distance.stride, L.n - 1, v.k);
                L.w[g] = reinterpret_cast<const uint8_t*>(w);
            }
            L.wStep = 4;
        }
    }
    L.scratch = scratch;
    RecurseLines<Ops, G>(L);
}

template <class Ops>
constexpr int ColumnGroup()
{
    return std::min(kColumnBytes / Ops::kPixelBytes, 16);
}

// Scratch of a band call: the forward results of one line group, then the
// group's weights when the pass makes them.
inline uint64_t PassScratchBytes(int64_t pixelBytes, int pass, int64_t lineLength)
{
    const int64_t group = pass == 1 ? std::max(kRowGroup, kWideRowGroup) : std::min<int64_t>(kColumnBytes / pixelBytes, 16);
    const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(lineLength, 1));
    return n * static_cast<uint64_t>(group) * (static_cast<uint64_t>(pixelBytes) + 4) + 64;
}

// One band of a pass: pass 1 runs the band's rows, pass 2 its columns.
template <class Ops>
void PassBand(int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch, Image::Progress& progress)
{
    if (IsEmpty(band))
        return;
    const int32_t first = pass == 1 ? band.y0 : band.x0;
    const int32_t end = pass == 1 ? band.y1 : band.x1;
    const int32_t total = end - first;
    const int group = pass == 1 ? kRowGroup : ColumnGroup<Ops>();
    const int64_t n = pass == 1 ? int64_t(v.picture.rect.x1) - v.picture.rect.x0
                                : int64_t(v.picture.rect.y1) - v.picture.rect.y0;
    float* weights = reinterpret_cast<float*>(scratch + ((n * group * Ops::kPixelBytes + 63) & ~int64_t(63)));
    int32_t line = first;
    auto report = [&](int32_t from, int32_t to) {
        // Every line whose index from the band's start is a multiple of 32.
        for (int32_t i = ((from - first + 31) / 32) * 32; i < to - first; i += 32)
            progress.Update(static_cast<uint64_t>(i), static_cast<uint64_t>(total));
    };
    for (; end - line >= group; line += group) {
        if (pass == 1)
            PassGroup<Ops, kRowGroup>(pass, v, band, line, scratch, weights);
        else
            PassGroup<Ops, ColumnGroup<Ops>()>(pass, v, band, line, scratch, weights);
        report(line, line + group);
    }
    for (; line < end; ++line) {
        PassGroup<Ops, 1>(pass, v, band, line, scratch, weights);
        report(line, line + 1);
    }
}

// Builds that take whole runs of interior pixels at a time answer how many
// of count they wrote (the rest go pixel by pixel, with the same values).
template <class Ops>
concept DistanceRuns = requires(const Ops& ops, float* o, const uint8_t* p, int32_t n) {
    { ops.MagnitudeRun(o, p, n) } -> std::same_as<int32_t>;
    { ops.DifferenceRun(o, p, p, n) } -> std::same_as<int32_t>;
};
template <class Ops>
concept EdgeRuns = requires(const Ops& ops, uint8_t* o, const uint8_t* p, int32_t n) {
    { ops.EdgeRun(o, p, p, n) } -> std::same_as<int32_t>;
};

// The distance-image walk. Interior pixels read their window directly; the
// border clamps coordinates into the input rect. Both give the same value.
template <DTImageKernel K, class Ops>
void ImageWalk(const Ops& ops, const ImageView& out, const ImageView& in, const Rect& band, Image::Progress& progress)
{
    if (IsEmpty(band))
        return;
    constexpr int64_t PB = Ops::kPixelBytes;
    const Rect r = in.rect;
    const bool noInput = IsEmpty(r) || !in.data;
    auto cx = [&](int64_t u) { return static_cast<int32_t>(std::clamp<int64_t>(u, r.x0, int64_t(r.x1) - 1)); };
    auto cy = [&](int64_t u) { return static_cast<int32_t>(std::clamp<int64_t>(u, r.y0, int64_t(r.y1) - 1)); };
    // Interior columns: the read window lies inside the rect.
    const int32_t ix0 = std::max(band.x0, r.x0);
    const int32_t ix1 = std::max(ix0, std::min(band.x1, K == DTImageKernel::X ? r.x1 - 1 : r.x1));
    const uint64_t total = static_cast<uint64_t>(int64_t(band.y1) - band.y0);
    for (int32_t y = band.y0; y < band.y1; ++y) {
        float* o = reinterpret_cast<float*>(At(out, band.x0, y, 4));
        if (noInput) {
            // Nothing to compare with: a flat step.
            for (int32_t x = band.x0; x < band.x1; ++x)
                *o++ = 1.0f;
        } else {
            const int32_t y0 = cy(y);
            const int32_t y1 = K == DTImageKernel::Y ? cy(int64_t(y) + 1) : y0;
            const uint8_t* row0 = At(in, r.x0, y0, PB);
            const uint8_t* row1 = At(in, r.x0, y1, PB);
            auto pixel = [&](int32_t xa, int32_t xb) {
                const uint8_t* a = row0 + (int64_t(xa) - r.x0) * PB;
                if constexpr (K == DTImageKernel::Magnitude)
                    return ops.Magnitude(a);
                else
                    return ops.Difference(a, (K == DTImageKernel::X ? row0 : row1) + (int64_t(xb) - r.x0) * PB);
            };
            auto clamped = [&](int32_t x) {
                int32_t xa = cx(x);
                int32_t xb = K == DTImageKernel::X ? cx(int64_t(x) + 1) : xa;
                return pixel(xa, xb);
            };
            const int32_t lx = std::min(ix0, band.x1);
            int32_t x = band.x0;
            for (; x < lx; ++x)
                *o++ = clamped(x);
            if (ix1 > ix0) {
                const uint8_t* a = row0 + (int64_t(ix0) - r.x0) * PB;
                const uint8_t* b = K == DTImageKernel::X ? a + PB : row1 + (int64_t(ix0) - r.x0) * PB;
                if constexpr (DistanceRuns<Ops>) {
                    const int32_t done = K == DTImageKernel::Magnitude ? ops.MagnitudeRun(o, a, ix1 - x)
                                                                       : ops.DifferenceRun(o, a, b, ix1 - x);
                    x += done;
                    o += done;
                    a += int64_t(done) * PB;
                    b += int64_t(done) * PB;
                }
                for (; x < ix1; ++x, a += PB, b += PB) {
                    if constexpr (K == DTImageKernel::Magnitude)
                        *o++ = ops.Magnitude(a);
                    else
                        *o++ = ops.Difference(a, b);
                }
            }
            for (; x < band.x1; ++x)
                *o++ = clamped(x);
        }
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), total);
    }
}

template <class Ops>
void ImageBand(const Ops& ops, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
               Image::Progress& progress)
{
    switch (k) {
    case DTImageKernel::Magnitude: ImageWalk<DTImageKernel::Magnitude>(ops, out, in, band, progress); break;
    case DTImageKernel::X: ImageWalk<DTImageKernel::X>(ops, out, in, band, progress); break;
    case DTImageKernel::Y: ImageWalk<DTImageKernel::Y>(ops, out, in, band, progress); break;
    }
}

// Edge addition: both inputs are read at the pixel's own coordinates.
template <class Ops>
void AddEdgesBand(const Ops& ops, const ImageView& out, const ImageView& edges, const ImageView& distance,
                  const Rect& band, Image::Progress& progress)
{
    if (IsEmpty(band))
        return;
    const uint64_t total = static_cast<uint64_t>(int64_t(band.y1) - band.y0);
    for (int32_t y = band.y0; y < band.y1; ++y) {
        const uint8_t* e = At(edges, band.x0, y, Ops::kPixelBytes);
        const uint8_t* d = At(distance, band.x0, y, 4);
        uint8_t* o = At(out, band.x0, y, 4);
        int32_t x = band.x0;
        if constexpr (EdgeRuns<Ops>) {
            const int32_t done = ops.EdgeRun(o, e, d, band.x1 - x);
            x += done;
            e += int64_t(done) * Ops::kPixelBytes;
            d += int64_t(done) * 4;
            o += int64_t(done) * 4;
        }
        for (; x < band.x1; ++x, e += Ops::kPixelBytes, d += 4, o += 4) {
            float v = ops.EdgeSum(e) + LoadFloat(d);
            std::memcpy(o, &v, sizeof v);
        }
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), total);
    }
}

} // namespace
} // namespace VQ::IP::DTLines
