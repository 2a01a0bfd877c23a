// The band walk of the compound blur, shared by its builds: an interior zone
// where a box of any radius up to the maximum stays inside the table (no
// bounds tests), and border zones for every other pixel.
//
// Everything here is a template over the build's kernel policy K, which the
// build's own translation unit defines in an unnamed namespace, so that no
// code compiled for one instruction set is shared with another.
//
// K provides:
//   static constexpr int pixelBytes;
//   static void Interior(const CompoundBlurBand&, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl);
//   static void Border(const CompoundBlurBand&, int32_t x, int32_t y, uint8_t* out, int64_t cell, const uint8_t* ctrl);
// where cell is the byte offset of (x, y)'s cell from the table's data
// pointer (meaningful only inside the table).
#pragma once
#include <algorithm>
#include <cmath>

#include "ip/blur/CompoundBlurKernels.h"

namespace VQ::IP {

// The largest maximum radius: the margins and the grown regions stay far from
// the 32-bit limits, and a box this large already covers any table.
inline constexpr float kCompoundBlurMaxRadius = 1048576.0f;

template <class K>
struct CompoundBlurWalk {
    // The pixels whose box, for any radius up to R, reads only cells inside
    // the table and whose control pixel exists. The rounding of x + d + 1 can
    // reach the cell at offset floor(R) + 2 on the right and at the bottom.
    static Rect InteriorZone(const CompoundBlurBand& b)
    {
        const Rect& t = b.table.rect;
        const int64_t lo = static_cast<int64_t>(std::floor(-b.radius - 1.0f));  // reads reach lo .. hi
        const int64_t hi = static_cast<int64_t>(std::floor(b.radius)) + 2;
        auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
        Rect z{clamp32(t.x0 - lo), clamp32(t.y0 - lo), clamp32(t.x1 - hi), clamp32(t.y1 - hi)};
        if (IsEmpty(t))
            z = kEmptyRect;
        IntersectRect(z, b.band);
        if (!IsInfinite(b.control.rect))
            IntersectRect(z, b.control.rect);
        if (IsEmpty(z))
            z = {b.band.x0, b.band.y0, b.band.x0, b.band.y0};
        return z;
    }

    static void Run(const CompoundBlurBand& b, Image::Progress& progress)
    {
        constexpr int P = K::pixelBytes;
        const Rect band = b.band;
        if (band.y1 <= band.y0)
            return;
        const Rect z = InteriorZone(b);
        const int64_t height = static_cast<int64_t>(band.y1) - band.y0;
        for (int32_t y = band.y0; y < band.y1; ++y) {
            uint8_t* out = b.out.Row(y) + (static_cast<int64_t>(band.x0) - b.out.rect.x0) * P;
            const uint8_t* ctrl = b.control.Row(y) + (static_cast<int64_t>(band.x0) - b.control.rect.x0) * P;
            int64_t cell = (static_cast<int64_t>(y) - b.table.rect.y0) * b.table.stride +
                           (static_cast<int64_t>(band.x0) - b.table.rect.x0) * kSatCellBytes;
            const bool inner = y >= z.y0 && y < z.y1;
            const int32_t ix0 = inner ? z.x0 : band.x1, ix1 = inner ? z.x1 : band.x1;
            int32_t x = band.x0;
            for (; x < ix0; ++x, out += P, ctrl += P, cell += kSatCellBytes)
                K::Border(b, x, y, out, cell, ctrl);
            for (; x < ix1; ++x, out += P, ctrl += P, cell += kSatCellBytes)
                K::Interior(b, x, y, out, cell, ctrl);
            for (; x < band.x1; ++x, out += P, ctrl += P, cell += kSatCellBytes)
                K::Border(b, x, y, out, cell, ctrl);
            const int64_t row = static_cast<int64_t>(y) - band.y0;
            if ((row & 31) == 0)
                progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
        }
    }
};

// The column pass over the columns of band, in place: each row of the band's
// columns adds the row above it, top to bottom, so that memory is walked in
// rows. Progress goes out as for a walk column by column, once per 32
// columns, spread over the rows: (0, w), (32, w), ...
template <class AddRow>
inline void CompoundBlurColumnWalk(const SatView& t, const Rect& band, Image::Progress& progress, AddRow addRow)
{
    const int64_t w = static_cast<int64_t>(band.x1) - band.x0;
    if (w <= 0)
        return;
    const int64_t reports = (w + 31) / 32;
    const int64_t h = static_cast<int64_t>(t.rect.y1) - t.rect.y0;
    const int64_t off = (static_cast<int64_t>(band.x0) - t.rect.x0) * kSatCellBytes;
    int64_t k = 0;
    for (int64_t r = 0; r < h; ++r) {
        if (r > 0) {
            uint8_t* c = t.data + r * t.stride + off;
            addRow(c, c - t.stride, w);
        }
        for (; k < reports && (k + 1) * h <= (r + 1) * reports; ++k)
            progress.Update(static_cast<uint64_t>(32 * k), static_cast<uint64_t>(w));
    }
    for (; k < reports; ++k)
        progress.Update(static_cast<uint64_t>(32 * k), static_cast<uint64_t>(w));
}

// The box of a pixel in offsets from it, as the kernels of every build form
// it: in absolute coordinates first (which fixes the last bits of the
// fractions), cut to the table for the border kernels, then taken back.
struct CompoundBox {
    float left, top, right, bottom;
};

template <class K, bool Clip>
inline CompoundBox MakeCompoundBox(float d, int32_t x, int32_t y, const Rect& t)
{
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float a = -d, bb = d + 1.0f;
    CompoundBox box{a + fx, a + fy, bb + fx, bb + fy};
    if constexpr (Clip) {
        const float X0 = static_cast<float>(t.x0), Y0 = static_cast<float>(t.y0);
        const float X1 = static_cast<float>(t.x1), Y1 = static_cast<float>(t.y1);
        box.left = X0 > box.left ? X0 : box.left;
        box.top = Y0 > box.top ? Y0 : box.top;
        box.right = box.right > X1 ? X1 : box.right;
        box.bottom = box.bottom > Y1 ? Y1 : box.bottom;
    }
    box.left -= fx;
    box.right -= fx;
    box.top -= fy;
    box.bottom -= fy;
    return box;
}

} // namespace VQ::IP
