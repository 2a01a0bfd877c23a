// Rectangle predicates used by the graph run and the result cache.
#pragma once
#include "ip/core/ImageView.h"

namespace VQ::IP {

// Touching edges count as overlap; the infinite rect overlaps everything.
bool RectsOverlap(const Rect& a, const Rect& b);
// b lies inside a; the infinite a contains everything.
bool RectContains(const Rect& a, const Rect& b);

} // namespace VQ::IP
