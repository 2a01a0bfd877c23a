/*
 * Streaks bright areas along lines through a centre point: each pixel looks at samples one pixel
 * apart towards the centre, takes the maximum of each channel and mixes it with its own value by
 * amount. Samples turns the radius into the step count, which InputRegion uses to widen the input
 * and LightBurstRow uses to walk, so the two must keep using the same number. The four channels
 * are treated alike, so RenderBand dispatches on depth and not on channel order.
 */
#include "ip/colour/LightBurstFilter.h"

#include "ip/core/KernelFormat.h"

#include <algorithm>
#include <cmath>

#include "ip/core/PointConvert.h"

namespace VQ::IP {

namespace {

template <Depth D>
void LightBurstRow(const ImageView& in, int32_t n, float cx, float cy, float amount, int32_t y, int32_t x0, int32_t x1,
                   uint8_t* o)
{
    using T = Point::SampleOf<D>;
    constexpr int px = 4 * sizeof(T);
    const Rect r = in.rect;
    // Pixels at least N inside the input read their samples unclamped.
    const bool rowInside = static_cast<int64_t>(y) - n >= r.y0 && static_cast<int64_t>(y) + n < r.y1;
    const float Y = static_cast<float>(y);
    for (int32_t x = x0; x < x1; ++x, o += px) {
        const bool inside = rowInside && static_cast<int64_t>(x) - n >= r.x0 && static_cast<int64_t>(x) + n < r.x1;
        auto at = [&](int64_t sx, int64_t sy) {
            // Near the border, coordinates clamp to the edge pixels. This needs a non-empty input
            // rectangle, which RenderBand checks before calling.
            if (!inside) {
                sx = std::min<int64_t>(std::max<int64_t>(sx, r.x0), r.x1 - 1);
                sy = std::min<int64_t>(std::max<int64_t>(sy, r.y0), r.y1 - 1);
            }
            return in.data + (sy - r.y0) * in.stride + (sx - r.x0) * px;
        };
        const float X = static_cast<float>(x);
        const float dx = cx - X, dy = cy - Y, L = std::sqrt(dx * dx + dy * dy);
        T m[4] = {0, 0, 0, 0};
        for (int32_t t = 0; t < n; ++t) {
            int64_t ox = 0, oy = 0;
            // At the centre itself there is no direction to divide out, so every step reads the
            // pixel itself.
            if (L > 0) {
                // With dx = 30, dy = 40 and L = 50, step t = 5 lands at offset (3, 4). Offsets
                // stay below n on both axes, which is why the inside test needs a margin of only
                // n. The walk does not stop at the centre: steps longer than L go past it.
                ox = static_cast<int64_t>(dx / L * static_cast<float>(t));
                oy = static_cast<int64_t>(dy / L * static_cast<float>(t));
            }
            const uint8_t* s = at(x + ox, y + oy);
            for (int c = 0; c < 4; ++c) {
                const T v = Point::Load<T>(s, c);
                if (v > m[c])
                    m[c] = v;
            }
        }
        const uint8_t* p = at(x, y);
        for (int c = 0; c < 4; ++c) {
            const float P = static_cast<float>(Point::Load<T>(p, c));
            // With P = 100, a maximum of 180 and amount 0.5 the result is 140; amount 0 keeps the
            // pixel and 1 gives the maximum.
            const float v = (static_cast<float>(m[c]) - P) * amount + P;
            if constexpr (D == Depth::F) {
                Point::Store<T>(o, c, v);
            } else {
                // Truncated and saturated (an amount outside [0, 1] can leave
                // the channel's range).
                constexpr float lo = static_cast<float>(DepthTraits<D>::lo);
                constexpr float hi = static_cast<float>(DepthTraits<D>::hi);
                // Clamping precedes the integer conversion, which is undefined for floats out of
                // range; a NaN fails the comparison and becomes lo.
                float w = v > lo ? v : lo;
                w = w < hi ? w : hi;
                Point::Store<T>(o, c, static_cast<T>(static_cast<int32_t>(w)));
            }
        }
    }
}

} // namespace

LightBurstFilter::LightBurstFilter(const FilterPtr& input, float r, float cx, float cy, float a)
    : radius(r), centreX(cx), centreY(cy), amount(a)
{
    if (!input)
        throw Exception("Missing input.");
    AddInput(input);
}

int32_t LightBurstFilter::Samples() const
{
    const float c = std::ceil(radius);
    // A zero, negative or NaN radius gives no samples, while 2.3 gives 3. The cap is tested on the
    // float, so a huge radius never reaches the cast.
    if (!(c > 0))
        return 0;
    return c >= static_cast<float>(kMaxSamples) ? kMaxSamples : static_cast<int32_t>(c);
}

bool LightBurstFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const LightBurstFilter*>(&other);
    return o && IsSameKind(other) && o->radius == radius && o->centreX == centreX && o->centreY == centreY &&
           o->amount == amount;
}

Rect LightBurstFilter::InputRegion(const Rect& region, int input)
{
    const int32_t n = Samples();
    return ExpandedInputRegion(region, {-n, -n, n, n}, input);
}

void LightBurstFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    // The unsigned 16-bit row serves both white values; each saturates to
    // its own white.
    DispatchDepth(DepthOf(Output()), [&](auto tag) {
        constexpr Depth D = decltype(tag)::depth;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const ImageView in = ImageView::FromLayer(InputLayer(0));
        const ImageView out = ImageView::FromLayer(Output());
        constexpr int px = 4 * sizeof(Point::SampleOf<D>);
        const bool empty = IsEmpty(in.rect) || !in.data;
        Point::ForEachRow(out, band, px, progress, [&](int32_t y, uint8_t* o) {
            // With no input pixels to read, the band becomes zero in all four channels, alpha
            // included.
            if (empty)
                std::memset(o, 0, static_cast<size_t>((static_cast<int64_t>(band.x1) - band.x0) * px));
            else
                LightBurstRow<D>(in, Samples(), centreX, centreY, amount, y, band.x0, band.x1, o);
        });
    });
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void LightBurstFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
