// Rectangle helpers of the drivers. They treat empty and inverted rectangles
// as plain numbers (no special cases), as the back ends expect.
#pragma once
#include "base/Rect.h"

namespace VQ::GPGPU {

struct Point {
    int32_t x, y;
};

inline bool IsEmptyRect(const IP::Rect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }
// b lies inside a (an empty b gets no special treatment).
inline bool RectContains(const IP::Rect& a, const IP::Rect& b)
{
    return b.x0 >= a.x0 && a.x1 >= b.x1 && b.y0 >= a.y0 && a.y1 >= b.y1;
}
// a grows to cover b.
inline void UnionRect(IP::Rect& a, const IP::Rect& b)
{
    a.x0 = a.x0 < b.x0 ? a.x0 : b.x0;
    a.y0 = a.y0 < b.y0 ? a.y0 : b.y0;
    a.x1 = a.x1 > b.x1 ? a.x1 : b.x1;
    a.y1 = a.y1 > b.y1 ? a.y1 : b.y1;
}
// r in the coordinates of a buffer whose origin is p.
inline void OffsetRect(const IP::Rect& r, IP::Rect& out, Point p)
{
    out = IP::Rect{r.x0 - p.x, r.y0 - p.y, r.x1 - p.x, r.y1 - p.y};
}
inline void TransposeRect(const IP::Rect& r, IP::Rect& out) { out = IP::Rect{r.y0, r.x0, r.y1, r.x1}; }

} // namespace VQ::GPGPU
