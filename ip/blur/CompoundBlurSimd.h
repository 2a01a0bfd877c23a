// The vector builds of the compound blur, written once. Included only by the
// instruction-set translation units (CompoundBlur_sse41.cpp,
// CompoundBlur_sse2.cpp), each compiled with its own flags; everything here
// has internal linkage, so no code of one build can stand in for another's.
//
// Before including, the unit defines in an unnamed namespace of VQ::IP:
//   template <Depth D> void Widen(const uint8_t* pixel, __m128i& lo, __m128i& hi);
//       one image pixel as 64-bit lanes (channels 0-1, 2-3), sign- or zero-extended;
//   float SumPairs(__m128 p);   // (p0 + p1) + (p2 + p3)
// The pixel loads and stores come from ip/blur/BlurSimdSamples.h, in the
// unit's own instruction set.
#pragma once
#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ip/blur/BlurSimdSamples.h"
#include "ip/blur/CompoundBlurWalk.h"

namespace VQ::IP {
namespace {

// Builds a summed-area table of an image and reads from it, for each output pixel, the mean over a
// box whose radius is set by the luma of a control pixel. SimdSumRowsAny must have covered the
// table's rows before SimdSumColumnsAny turns row sums into area sums in place, and SimdBlurAny
// needs the finished table. The format is resolved to a template once per band, outside the pixel
// loops. Cells hold four doubles for float images and four int64 sums otherwise; LoadCell brings
// both to double, so the box arithmetic is shared.
template <Depth D>
using SimdSample = typename DepthTraits<D>::Sample;

// Exact int64 -> double for |v| < 2^51: the integer is added into the
// mantissa of 1.5 * 2^52 and the bias subtracted again.
inline __m128d Int64ToDouble(__m128i v)
{
    // The bias lies in [2^52, 2^53), where neighbouring doubles differ by 1, so adding v to the
    // bit pattern moves the value by exactly v. For v = -3 the bits read as 1.5 * 2^52 - 3, and
    // the subtraction leaves -3.0.
    const __m128i bias = _mm_castpd_si128(_mm_set1_pd(6755399441055744.0));
    return _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(v, bias)), _mm_set1_pd(6755399441055744.0));
}

// A cell as two double vectors (channels 0-1 and 2-3).
template <Depth D>
inline void LoadCell(const uint8_t* p, __m128d& lo, __m128d& hi)
{
    if constexpr (D == Depth::F) {
        lo = _mm_loadu_pd(reinterpret_cast<const double*>(p));
        hi = _mm_loadu_pd(reinterpret_cast<const double*>(p) + 2);
    } else {
        // The conversion is exact only while a sum stays below 2^51 in magnitude; 16-bit samples
        // are below 2^16, so that holds for up to 2^35 summed pixels.
        lo = Int64ToDouble(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        hi = Int64ToDouble(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + 1));
    }
}

// A control pixel on its format's 0..1 scale.
template <KernelFormat F>
inline __m128 ControlToFloat(const uint8_t* p)
{
    constexpr Depth D = FormatTraits<F>::depth;
    if constexpr (D == Depth::F) {
        return LoadFloats<D>(p);
    } else {
        // 255, 16384, 32768 and 65535 map to 1.0 for U8, S16, U15 and U16. S16 can still fall
        // below 0 or come close to 2, which the clamp in Pixel handles.
        const float scale = D == Depth::U8 ? 1.0f / 255.0f : D == Depth::S16 ? 0x1p-14f : D == Depth::U15 ? 0x1p-15f : 1.0f / 65535.0f;
        return _mm_mul_ps(LoadFloats<D>(p), _mm_set1_ps(scale));
    }
}

// A mean stored nearest even, NaN to the bottom of the range, saturated.
template <KernelFormat F>
inline void WriteMean(uint8_t* out, __m128 m)
{
    StoreRounded<FormatTraits<F>::depth>(out, m);
}

// --- table passes -------------------------------------------------------------

template <Depth D>
void SimdSumRows(const SatView& t, const ImageView& image, const Rect& band, Image::Progress& progress)
{
    constexpr int64_t P = 4 * int64_t(sizeof(SimdSample<D>));
    const int64_t height = static_cast<int64_t>(band.y1) - band.y0;
    // The band gives only the rows; each row spans the table's full width and starts from zero, so
    // bands of rows are independent. A cell holds the sum up to and including its own pixel:
    // samples 3, 5, 2 become 3, 8, 10.
    for (int32_t y = band.y0; y < band.y1; ++y) {
        // The image has to cover the table's columns, since nothing is clipped here. Widening
        // first keeps the coordinate difference from overflowing 32 bits.
        const uint8_t* s = image.Row(y) + (static_cast<int64_t>(t.rect.x0) - image.rect.x0) * P;
        uint8_t* c = t.data + (static_cast<int64_t>(y) - t.rect.y0) * t.stride;
        if constexpr (D == Depth::F) {
            // Summed in double, because a box is later found as the small difference of large sums
            // and float would lose its low bits.
            __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
            for (int32_t x = t.rect.x0; x < t.rect.x1; ++x, s += P, c += kSatCellBytes) {
                __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(s));
                a0 = _mm_add_pd(a0, _mm_cvtps_pd(v));
                // The conversion takes the two low floats only, so channels 2-3 are moved down
                // first.
                a1 = _mm_add_pd(a1, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
                _mm_storeu_pd(reinterpret_cast<double*>(c), a0);
                _mm_storeu_pd(reinterpret_cast<double*>(c) + 2, a1);
            }
        } else {
            __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
            for (int32_t x = t.rect.x0; x < t.rect.x1; ++x, s += P, c += kSatCellBytes) {
                __m128i lo, hi;
                Widen<D>(s, lo, hi);
                a0 = _mm_add_epi64(a0, lo);
                a1 = _mm_add_epi64(a1, hi);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(c), a0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(c) + 1, a1);
            }
        }
        const int64_t row = static_cast<int64_t>(y) - band.y0;
        // Goes out after rows 0, 32, 64, ... of the band, with the number of rows before the
        // current one.
        if ((row & 31) == 0)
            progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
    }
}

// Adds to each cell the finished cell above it, so the row pass must be complete for these
// columns. Row sums 3, 8, 10 over 1, 2, 3 turn the lower row into 4, 10, 13. Bands with separate
// columns touch separate cells.
template <bool IsDouble>
void SimdSumColumns(const SatView& t, const Rect& band, Image::Progress& progress)
{
    CompoundBlurColumnWalk(t, band, progress, [](uint8_t* c, const uint8_t* a, int64_t cells) {
        // Two 16-byte vectors make up one cell of four 8-byte channels.
        for (int64_t i = 0; i < 2 * cells; ++i, c += 16, a += 16) {
            if constexpr (IsDouble) {
                __m128d v = _mm_add_pd(_mm_loadu_pd(reinterpret_cast<const double*>(c)),
                                       _mm_loadu_pd(reinterpret_cast<const double*>(a)));
                _mm_storeu_pd(reinterpret_cast<double*>(c), v);
            } else {
                __m128i v = _mm_add_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(c), v);
            }
        }
    });
}

// --- per-pixel means -------------------------------------------------------------

// The luma weights in memory order, alpha 0, summed in memory-order pairs.
template <KernelFormat F>
inline float SimdLuma(const uint8_t* p)
{
    using T = FormatTraits<F>;
    // Starts as zeros so that alpha, whose index is not assigned below, gets weight 0; the
    // alignment is required by _mm_load_ps.
    alignas(16) float w[4] = {};
    w[T::R] = 0.3f;
    w[T::G] = 0.59f;
    w[T::B] = 0.11f;
    // Float addition depends on its order, so the pairing is part of the result: every build has
    // to sum as (p0 + p1) + (p2 + p3) to give the same radius.
    return SumPairs(_mm_mul_ps(ControlToFloat<F>(p), _mm_load_ps(w)));
}

// The policy K that CompoundBlurWalk calls per pixel. Format and inversion are template
// parameters, so neither is tested inside the walk.
template <KernelFormat F, bool Inv>
struct SimdKernel {
    using T = FormatTraits<F>;
    static constexpr Depth D = T::depth;
    static constexpr int pixelBytes = T::pixelBytes;

    // Turns the control luma into a radius, forms the box, interpolates the table at its four
    // corners and divides the enclosed sum by the area. Clip adds the bounds tests that pixels
    // outside the interior zone need.
    template <bool Clip>
    static void Pixel(const CompoundBlurBand& b, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl)
    {
        const Rect& t = b.table.rect;
        if constexpr (Clip) {
            // Nothing of the image lies here.
            if (x < t.x0 || x >= t.x1 || y < t.y0 || y >= t.y1) {
                // All four channels become zero, alpha included. The return must come before any
                // table access, as cell has no meaning out here.
                WriteMean<F>(out, _mm_setzero_ps());
                return;
            }
        }
        const float luma = SimdLuma<F>(ctrl);
        // The operand order lets NaN through both comparisons: -0.2 becomes 0 and 1.5 becomes 1,
        // but NaN stays NaN for the test below.
        float L = 0.0f > luma ? 0.0f : luma;
        L = 1.0f < L ? 1.0f : L;
        // With radius 8 and luma 0.25, d is 2, or 6 when inverted.
        const float d = Inv ? (1.0f - L) * b.radius : L * b.radius;
        // NaN has to leave here, before the edges are cast to int32_t, where its conversion is
        // undefined.
        if (!(d == d)) {
            // A control without a luma: no box at all.
            WriteMean<F>(out, _mm_set1_ps(std::numeric_limits<float>::quiet_NaN()));
            return;
        }
        const CompoundBox box = MakeCompoundBox<SimdKernel, Clip>(d, x, y, t);
        // An unclipped box is 2d + 1 wide, so d = 0 is the pixel itself and d = 2 covers 25
        // pixels. A clipped box divides by its remaining area, which keeps border means from
        // darkening.
        const float inv = 1.0f / ((box.right - box.left) * (box.bottom - box.top));
        const float edges[4] = {box.left, box.top, box.right, box.bottom};
        int32_t n[4];
        __m128d f[4];
        for (int e = 0; e < 4; ++e) {
            // Floor, not truncation, keeps the fraction in 0..1 for negative offsets: -1.5 splits
            // into -2 and 0.5.
            const float fl = std::floor(edges[e]);
            n[e] = static_cast<int32_t>(fl);
            f[e] = _mm_set1_pd(static_cast<double>(edges[e] - static_cast<float>(n[e])));
        }
        // Zero is the true sum left of and above the table. Past the right or bottom, the clipped
        // edge falls on a whole number, so that cell gets weight 0. All-zero bytes read as 0 in
        // both int64 and double cells.
        static const uint8_t kZero[kSatCellBytes] = {};
        auto at = [&](int32_t i, int32_t j) -> const uint8_t* {
            if constexpr (Clip) {
                const int64_t X = int64_t(x) + i, Y = int64_t(y) + j;
                if (X < t.x0 || X >= t.x1 || Y < t.y0 || Y >= t.y1)
                    return kZero;
            }
            return b.table.data + cell + int64_t(j) * b.table.stride + int64_t(i) * kSatCellBytes;
        };
        // The table interpolated at a corner: along rows j - 1 and j, then
        // between them.
        auto corner = [&](int xe, int ye, __m128d& lo, __m128d& hi) {
            // Cells include their own pixel, so the sum up to a whole edge i is in cell i - 1, and
            // the fraction blends towards cell i. With cells 3, 8, 10 an edge at 1.5 gives 3 + 0.5
            // * (8 - 3) = 5.5, the first pixel and half the second.
            const int32_t i = n[xe], j = n[ye];
            const __m128d h = f[xe], g = f[ye];
            __m128d a0l, a0h, a1l, a1h, b0l, b0h, b1l, b1h;
            LoadCell<D>(at(i - 1, j - 1), a0l, a0h);
            LoadCell<D>(at(i, j - 1), a1l, a1h);
            LoadCell<D>(at(i - 1, j), b0l, b0h);
            LoadCell<D>(at(i, j), b1l, b1h);
            __m128d Al = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(a1l, a0l), h), a0l);
            __m128d Ah = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(a1h, a0h), h), a0h);
            __m128d Bl = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(b1l, b0l), h), b0l);
            __m128d Bh = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(b1h, b0h), h), b0h);
            lo = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(Bl, Al), g), Al);
            hi = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(Bh, Ah), g), Ah);
        };
        __m128d tlL, tlH, trL, trH, blL, blH, brL, brH;
        // The indices follow edges[]: 0 left, 1 top, 2 right, 3 bottom.
        corner(0, 1, tlL, tlH);
        corner(2, 1, trL, trH);
        corner(0, 3, blL, blH);
        corner(2, 3, brL, brH);
        const __m128d k = _mm_set1_pd(static_cast<double>(inv));
        // The top-left area is in both subtracted corners, so it is added back once. In an image
        // of ones, a box from 1 to 3 both ways gives 9 + 1 - 3 - 3 = 4, and a mean of 1.
        __m128d sL = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(brL, tlL), trL), blL);
        __m128d sH = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(brH, tlH), trH), blH);
        // Each conversion leaves its two floats in the low half, so the halves are joined to
        // restore channel order.
        __m128 m = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(sL, k)), _mm_cvtpd_ps(_mm_mul_pd(sH, k)));
        WriteMean<F>(out, m);
    }

    // Valid only inside InteriorZone, because the table reads are unchecked.
    static void Interior(const CompoundBlurBand& b, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl)
    {
        Pixel<false>(b, x, y, out, cell, ctrl);
    }
    // Takes any pixel of the band, including those outside the table.
    static void Border(const CompoundBlurBand& b, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl)
    {
        Pixel<true>(b, x, y, out, cell, ctrl);
    }
};

// --- entries -------------------------------------------------------------------

inline void SimdSumRowsAny(Depth d, const SatView& table, const ImageView& image, const Rect& band,
                           Image::Progress& progress)
{
    // Each depth needs its own widening of samples, hence one instantiation per depth.
    switch (d) {
    case Depth::F: SimdSumRows<Depth::F>(table, image, band, progress); break;
    case Depth::U8: SimdSumRows<Depth::U8>(table, image, band, progress); break;
    case Depth::S16: SimdSumRows<Depth::S16>(table, image, band, progress); break;
    case Depth::U15: SimdSumRows<Depth::U15>(table, image, band, progress); break;
    case Depth::U16: SimdSumRows<Depth::U16>(table, image, band, progress); break;
    }
}

inline void SimdSumColumnsAny(Depth d, const SatView& table, const Rect& band, Image::Progress& progress)
{
    // Only the cell type matters by now: signed and unsigned integer depths share the int64
    // addition.
    if (d == Depth::F)
        SimdSumColumns<true>(table, band, progress);
    else
        SimdSumColumns<false>(table, band, progress);
}

inline void SimdBlurAny(KernelFormat f, const CompoundBlurBand& b, Image::Progress& progress)
{
    // The tag carries the format as a compile-time constant, which lets it select the kernel type.
    DispatchKernelFormat(f, [&](auto tag) {
        constexpr KernelFormat F = decltype(tag)::format;
        if (b.invert)
            CompoundBlurWalk<SimdKernel<F, true>>::Run(b, progress);
        else
            CompoundBlurWalk<SimdKernel<F, false>>::Run(b, progress);
    });
}

} // namespace
} // namespace VQ::IP

// The three entries of a build, each handing the band to the skeleton above
// and reporting it handled.
#define VELURA_COMPOUND_BLUR_ENTRIES(Build)                                                                        \
    namespace VQ::IP {                                                                                             \
    bool CompoundBlurSumRows##Build(Depth d, const SatView& table, const ImageView& image, const Rect& band,       \
                                    Image::Progress& progress)                                                     \
    {                                                                                                              \
        SimdSumRowsAny(d, table, image, band, progress);                                                           \
        return true;                                                                                               \
    }                                                                                                              \
    bool CompoundBlurSumColumns##Build(Depth d, const SatView& table, const Rect& band, Image::Progress& progress) \
    {                                                                                                              \
        SimdSumColumnsAny(d, table, band, progress);                                                               \
        return true;                                                                                               \
    }                                                                                                              \
    bool CompoundBlurEntry##Build(KernelFormat f, const CompoundBlurBand& b, Image::Progress& progress)            \
    {                                                                                                              \
        SimdBlurAny(f, b, progress);                                                                               \
        return true;                                                                                               \
    }                                                                                                              \
    }
