// Generic build of the compound blur: the table passes and the per-pixel box
// means, truncating integer stores.
#include <cmath>
#include <cstring>
#include <limits>

#include "ip/blur/CompoundBlurWalk.h"

namespace VQ::IP {

namespace {

template <Depth D>
using Sample = typename DepthTraits<D>::Sample;

// --- table passes -------------------------------------------------------------

template <Depth D>
void SumRows(const SatView& t, const ImageView& image, const Rect& band, Image::Progress& progress)
{
    using E = SatElement<D>;
    const int64_t height = static_cast<int64_t>(band.y1) - band.y0;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        // The table may start inside the image, so the first sample is offset by the distance
        // between their left edges.
        const Sample<D>* s = reinterpret_cast<const Sample<D>*>(
            image.Row(y) + (static_cast<int64_t>(t.rect.x0) - image.rect.x0) * 4 * int64_t(sizeof(Sample<D>)));
        E* c = reinterpret_cast<E*>(t.data + (static_cast<int64_t>(y) - t.rect.y0) * t.stride);
        // Restarting at zero on each row is what keeps rows independent. Image rows 1 2 and 3 4
        // become 1 3 and 3 7 here; SumColumns then turns them into 1 3 and 4 10.
        E acc[4] = {};
        for (int32_t x = t.rect.x0; x < t.rect.x1; ++x, s += 4, c += 4)
            for (int k = 0; k < 4; ++k) {
                acc[k] += static_cast<E>(s[k]);
                c[k] = acc[k];
            }
        const int64_t row = static_cast<int64_t>(y) - band.y0;
        if ((row & 31) == 0)
            progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
    }
}

template <class E>
void SumColumns(const SatView& t, const Rect& band, Image::Progress& progress)
{
    // The row above must already hold its final sums when it is added, so the walk has to go from
    // top to bottom. Each cell has four elements, hence 4 * cells.
    CompoundBlurColumnWalk(t, band, progress, [](uint8_t* cell, const uint8_t* above, int64_t cells) {
        E* c = reinterpret_cast<E*>(cell);
        const E* a = reinterpret_cast<const E*>(above);
        for (int64_t i = 0; i < 4 * cells; ++i)
            c[i] += a[i];
    });
}

// --- per-pixel means -------------------------------------------------------------

// The control luma on 0..1 (a NaN float control gives NaN).
template <KernelFormat F>
inline float Luma(const uint8_t* p)
{
    using T = FormatTraits<F>;
    constexpr Depth D = T::depth;
    const Sample<D>* s = reinterpret_cast<const Sample<D>*>(p);
    // T maps the channel order, so the weights meet the right samples; alpha plays no part. For 8
    // bits, pure red gives 255 * 0.3 / 255 = 0.3.
    const float r = static_cast<float>(s[T::R]), g = static_cast<float>(s[T::G]), b = static_cast<float>(s[T::B]);
    float pr = r * 0.3f, pg = g * 0.59f, pb = b * 0.11f;
    float y = pr + pg;
    y = y + pb;
    if constexpr (D == Depth::U8)
        y = y / 255.0f;
    else if constexpr (D == Depth::S16)
        y = y * 0x1p-14f;
    else if constexpr (D == Depth::U15)
        y = y * 0x1p-15f;
    else if constexpr (D == Depth::U16)
        y = y / 65535.0f;
    // Not limited yet: signed 16-bit reaches 1 at 16384, so its values span -2 to almost 2, and
    // float samples are unbounded. Pixel does the clamping.
    return y;
}

// Integer means lose their fraction towards zero, so 99.9 stores 99 and -1.5 stores -1.
template <Depth D>
inline Sample<D> StoreMean(float v)
{
    if constexpr (D == Depth::F) {
        return v;
    } else if constexpr (D == Depth::S16) {
        // The negated comparison also catches NaN and sends it to the bottom of the range; v <=
        // -32768.0f would let it reach the cast.
        if (!(v > -32768.0f))
            v = -32768.0f;
        if (v > 32767.0f)
            v = 32767.0f;
        return static_cast<Sample<D>>(static_cast<int32_t>(v));
    } else {
        constexpr float W = static_cast<float>(DepthTraits<D>::hi);
        if (!(v > 0.0f))
            v = 0.0f;
        if (v > W)
            v = W;
        return static_cast<Sample<D>>(static_cast<int32_t>(v));
    }
}

// The per-pixel policy handed to CompoundBlurWalk and MakeCompoundBox. Inv is a template parameter
// so that the choice is made once per band and not per pixel.
template <KernelFormat F, bool Inv>
struct GenericKernel {
    using T = FormatTraits<F>;
    static constexpr Depth D = T::depth;
    using E = SatElement<D>;
    static constexpr int pixelBytes = T::pixelBytes;

    static void Write(uint8_t* out, const float m[4])
    {
        Sample<D>* o = reinterpret_cast<Sample<D>*>(out);
        for (int k = 0; k < 4; ++k)
            o[k] = StoreMean<D>(m[k]);
    }

    // Computes one output pixel; cell is the byte offset of the table cell at (x, y), and box
    // edges are relative to that pixel. Without Clip there are no bounds tests, so each cell the
    // four corners read must lie inside the table.
    template <bool Clip>
    static void Pixel(const CompoundBlurBand& b, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl)
    {
        const Rect& t = b.table.rect;
        if constexpr (Clip) {
            // Nothing of the image lies here.
            if (x < t.x0 || x >= t.x1 || y < t.y0 || y >= t.y1) {
                const float zero[4] = {0, 0, 0, 0};
                Write(out, zero);
                return;
            }
        }
        float c = Luma<F>(ctrl);
        c = c >= 0.0f ? c : 0.0f;  // NaN counts as black
        c = c > 1.0f ? 1.0f : c;
        // With a luma of 0.25 and a radius of 8, d is 2, or 6 when inverted. A NaN control, taken
        // as black, therefore gives the full radius when inverted.
        const float d = Inv ? (1.0f - c) * b.radius : c * b.radius;
        const CompoundBox box = MakeCompoundBox<GenericKernel, Clip>(d, x, y, t);
        // The area divides here, so MakeCompoundBox has to return a box whose sides are not zero.
        const float inv = 1.0f / ((box.right - box.left) * (box.bottom - box.top));
        const float edges[4] = {box.left, box.top, box.right, box.bottom};
        int32_t n[4];
        double f[4];
        for (int e = 0; e < 4; ++e) {
            // Edges left of or above the pixel are negative, so floor is needed to keep the
            // fraction in 0..1: -1.5 splits into -2 and 0.5, where truncation would give -1 and
            // -0.5.
            const float fl = std::floor(edges[e]);
            n[e] = static_cast<int32_t>(fl);
            f[e] = static_cast<double>(edges[e] - static_cast<float>(n[e]));
        }
        static const E kZero[4] = {};
        auto at = [&](int32_t i, int32_t j) -> const E* {
            if constexpr (Clip) {
                const int64_t X = int64_t(x) + i, Y = int64_t(y) + j;
                // Left of or above the table the sum is truly zero. A right edge exactly on the
                // table's end also reads one column too far, but with weight 0, so that zero
                // changes nothing.
                if (X < t.x0 || X >= t.x1 || Y < t.y0 || Y >= t.y1)
                    return kZero;
            }
            return reinterpret_cast<const E*>(b.table.data + cell + int64_t(j) * b.table.stride +
                                              int64_t(i) * kSatCellBytes);
        };
        // The table interpolated at a corner: along rows j - 1 and j, then
        // between them.
        auto corner = [&](int xe, int ye, double out4[4]) {
            // A cell includes its own pixel, so the sum up to an edge at i is in cell i - 1. For
            // an edge at 1.25, cells 0 and 1 are blended 0.75 to 0.25, which counts a quarter of
            // pixel 1.
            const int32_t i = n[xe], j = n[ye];
            const double h = f[xe], g = f[ye];
            const E *a0 = at(i - 1, j - 1), *a1 = at(i, j - 1), *b0 = at(i - 1, j), *b1 = at(i, j);
            for (int k = 0; k < 4; ++k) {
                const double A = (double(a1[k]) - double(a0[k])) * h + double(a0[k]);
                const double B = (double(b1[k]) - double(b0[k])) * h + double(b0[k]);
                out4[k] = (B - A) * g + A;
            }
        };
        double tl[4], tr[4], bl[4], br[4];
        // The arguments index edges: 0 is left, 1 top, 2 right and 3 bottom.
        corner(0, 1, tl);
        corner(2, 1, tr);
        corner(0, 3, bl);
        corner(2, 3, br);
        float m[4];
        for (int k = 0; k < 4; ++k) {
            // Taking away the strips above and to the left removes their overlap twice, so tl is
            // added back. In the table 1 3 / 4 10, the box on the last pixel gives 10 + 1 - 3 - 4
            // = 4.
            const double s = ((br[k] + tl[k]) - tr[k]) - bl[k];
            m[k] = static_cast<float>(s * static_cast<double>(inv));
        }
        Write(out, m);
    }

    // For pixels whose whole box can be read without leaving the table.
    static void Interior(const CompoundBlurBand& b, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl)
    {
        Pixel<false>(b, x, y, out, cell, ctrl);
    }
    // For the remaining pixels, including those outside the table.
    static void Border(const CompoundBlurBand& b, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl)
    {
        Pixel<true>(b, x, y, out, cell, ctrl);
    }
};

} // namespace

void CompoundBlurSumRowsGeneric(Depth d, const SatView& table, const ImageView& image, const Rect& band,
                                Image::Progress& progress)
{
    DispatchDepth(d, [&](auto tag) { SumRows<decltype(tag)::depth>(table, image, band, progress); });
}

void CompoundBlurSumColumnsGeneric(Depth d, const SatView& table, const Rect& band, Image::Progress& progress)
{
    // Only the element type matters once the samples are summed, and it must match the SatElement
    // that SumRows wrote, or the cells' bits would be misread.
    if (d == Depth::F)
        SumColumns<double>(table, band, progress);
    else
        SumColumns<int64_t>(table, band, progress);
}

void CompoundBlurRowGeneric(KernelFormat f, const CompoundBlurBand& b, Image::Progress& progress)
{
    // Dispatches on the full format, not just the depth, because Luma depends on the channel
    // order.
    DispatchKernelFormat(f, [&](auto tag) {
        constexpr KernelFormat F = decltype(tag)::format;
        if (b.invert)
            CompoundBlurWalk<GenericKernel<F, true>>::Run(b, progress);
        else
            CompoundBlurWalk<GenericKernel<F, false>>::Run(b, progress);
    });
}

} // namespace VQ::IP
