// Integer regions, image views and kernel views.
//
// A Rect is half-open. Two values are special: the canonical empty rectangle
// and the infinite one, which is recognised by exact value only, is neutral
// in intersections and absorbs unions. Intersections are never normalised:
// disjoint inputs give an inverted rectangle, which counts as empty.
#pragma once
#include <climits>
#include <cstdint>

namespace VQ::IP {

struct Rect {
    int32_t x0, y0, x1, y1;
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr Rect kEmptyRect{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
inline constexpr Rect kInfiniteRect{INT_MIN, INT_MIN, INT_MAX, INT_MAX};

inline constexpr bool IsEmpty(const Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }
inline constexpr bool IsInfinite(const Rect& r) { return r == kInfiniteRect; }

// a = a ∩ b, in place.
Rect& IntersectRect(Rect& a, const Rect& b);
inline Rect Intersection(Rect a, const Rect& b) { return IntersectRect(a, b); }
// a = bounding box of a and b, in place (region accumulation).
Rect& UniteRect(Rect& a, const Rect& b);
// Height, or 0 when negative.
int64_t RectHeight(const Rect& r);
// Width and height as 32-bit differences taken with wrap-around, as the
// memory estimates count them (the empty and infinite rects are 1 x 1).
inline int64_t WrappedWidth(const Rect& r) { return static_cast<int32_t>(static_cast<uint32_t>(r.x1) - static_cast<uint32_t>(r.x0)); }
inline int64_t WrappedHeight(const Rect& r) { return static_cast<int32_t>(static_cast<uint32_t>(r.y1) - static_cast<uint32_t>(r.y0)); }
// a + m corner by corner, skipped when either is infinite.
Rect GrowRect(const Rect& a, const Rect& m);

// Band i of n of r: the rows y0 + i * h / n up to y0 + (i + 1) * h / n (the
// columns likewise). Bands may be empty when n exceeds the height.
Rect BandOfRows(const Rect& r, uint64_t i, uint64_t n);
Rect BandOfColumns(const Rect& r, uint64_t i, uint64_t n);

// What a pixel kernel receives of one layer.
struct ImageView {
    Rect rect = kEmptyRect;
    uint8_t* data = nullptr;  // pixel (rect.x0, rect.y0)
    int64_t stride = 0;       // negative for bottom-up rows

    static ImageView FromLayer(const class Layer& layer);
    uint8_t* Row(int32_t y) const { return data + (static_cast<int64_t>(y) - rect.y0) * stride; }
};

// The head of every row kernel's per-layer cursor.
struct KernelView {
    Rect rect = kEmptyRect;
    uint8_t* position = nullptr;
    int64_t stride = 0;
    // The kernel's read window relative to a pixel: {0,0,1,0} when it also
    // reads its right neighbour, {0,0,0,1} when it reads the pixel below.
    Rect offset{0, 0, 0, 0};
};

// The pixels of clip whose whole read window lies inside the view.
Rect ClipViewRect(const KernelView& view, const Rect& clip);

} // namespace VQ::IP
