// Rectangle helpers of the hosts, over the engine's half-open rectangles.
#pragma once
#include <algorithm>

#include "ip/core/ImageView.h"

namespace VQ::Host {

// An empty intersection has zero width or height at the larger start, never
// a negative size.
inline VQ::IP::Rect IntersectRect(const VQ::IP::Rect& a, const VQ::IP::Rect& b)
{
    VQ::IP::Rect r;
    r.x0 = std::max(a.x0, b.x0);
    r.y0 = std::max(a.y0, b.y0);
    r.x1 = std::max(r.x0, std::min(a.x1, b.x1));
    r.y1 = std::max(r.y0, std::min(a.y1, b.y1));
    return r;
}

inline bool RectContains(const VQ::IP::Rect& outer, const VQ::IP::Rect& inner)
{
    return IntersectRect(outer, inner) == inner;
}

// Each coordinate times the factor in single precision, truncated toward zero.
inline void ScaleRect(VQ::IP::Rect& r, float s)
{
    r.x0 = static_cast<int32_t>(static_cast<float>(r.x0) * s);
    r.y0 = static_cast<int32_t>(static_cast<float>(r.y0) * s);
    r.x1 = static_cast<int32_t>(static_cast<float>(r.x1) * s);
    r.y1 = static_cast<int32_t>(static_cast<float>(r.y1) * s);
}

} // namespace VQ::Host
