#include "ip/core/RectPredicates.h"

namespace VQ::IP {

bool RectsOverlap(const Rect& a, const Rect& b)
{
    if (IsInfinite(a) || IsInfinite(b))
        return true;
    if (b.x1 < a.x0 || a.x1 < b.x0 || b.y1 < a.y0 || a.y1 < b.y0)
        return false;
    return true;
}

bool RectContains(const Rect& a, const Rect& b)
{
    if (IsInfinite(a))
        return true;
    return !(b.x0 < a.x0 || a.x1 < b.x1 || b.y0 < a.y0 || a.y1 < b.y1);
}

} // namespace VQ::IP
