/*
 * Combines, grows and splits integer rectangles, mostly testing for the empty and infinite ones
 * before touching corners.
 */
#include "base/Rect.h"

#include <algorithm>


namespace VQ::IP {

Rect& IntersectRect(Rect& a, const Rect& b)
{
    if (IsInfinite(b))
        return a;
    if (IsInfinite(a)) {
        a = b;
        return a;
    }
    a = {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return a;
}

Rect& UniteRect(Rect& a, const Rect& b)
{
    // Zero-width or inverted rectangles still have corners, which could stretch the box below.
    if (IsEmpty(b))
        return a;
    if (IsEmpty(a)) {
        a = b;
        return a;
    }
    if (IsInfinite(a))
        return a;
    a = {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
    return a;
}

int64_t RectHeight(const Rect& r)
{
    // Widened first, since the infinite rectangle's height exceeds 32 bits.
    int64_t h = static_cast<int64_t>(r.y1) - r.y0;
    return h < 0 ? 0 : h;
}

namespace {
// Saturating so that a margin can never wrap a coordinate around.
int32_t AddSat(int32_t a, int32_t b)
{
    int64_t s = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>(std::clamp<int64_t>(s, INT_MIN, INT_MAX));
}
} // namespace

Rect GrowRect(const Rect& a, const Rect& m)
{
    // Infinity is recognised by exact value, so moving even one corner would make it an ordinary
    // rectangle.
    if (IsInfinite(a) || IsInfinite(m))
        return a;
    // Margins are signed per corner: {-2, -2, 2, 2} turns {0, 0, 10, 10} into {-2, -2, 12, 12}.
    return {AddSat(a.x0, m.x0), AddSat(a.y0, m.y0), AddSat(a.x1, m.x1), AddSat(a.y1, m.y1)};
}

Rect BandOfRows(const Rect& r, uint64_t i, uint64_t n)
{
    if (IsEmpty(r) || n == 0)
        return {r.x0, r.y0, r.x1, r.y0};
    uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(r.y1) - r.y0);
    // A band ends where the next one starts, so rounding leaves no gap: 10 rows from 0 in 3 bands
    // give 0-3, 3-6 and 6-10.
    return {r.x0, static_cast<int32_t>(r.y0 + static_cast<int64_t>(i * h / n)), r.x1,
            static_cast<int32_t>(r.y0 + static_cast<int64_t>((i + 1) * h / n))};
}

Rect BandOfColumns(const Rect& r, uint64_t i, uint64_t n)
{
    if (IsEmpty(r) || n == 0)
        return {r.x0, r.y0, r.x0, r.y1};
    uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(r.x1) - r.x0);
    return {static_cast<int32_t>(r.x0 + static_cast<int64_t>(i * w / n)), r.y0,
            static_cast<int32_t>(r.x0 + static_cast<int64_t>((i + 1) * w / n)), r.y1};
}

} // namespace VQ::IP
