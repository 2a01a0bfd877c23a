// Integer regions: what every layer of the engine and every GPU driver addresses.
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

} // namespace VQ::IP
