/*
 * Paints each pixel as a normalised blend of four colours, weighted by its distances to four
 * points. RenderBand picks the sample format, works out one falloff from the points and runs
 * GradientRow on the band's rows. The falloff depends on the parameters alone and pixels are
 * placed by their absolute coordinates, so a pixel's value does not depend on how the image is cut
 * into bands.
 */
#include "ip/colour/GradientFilter.h"

#include <algorithm>
#include <cmath>

#include "ip/core/PointConvert.h"

namespace VQ::IP {

namespace {

struct Falloff {
    float f;        // 1 / ((s + s) s), s = R / 2
    bool nearest;   // no finite falloff: the mean of the nearest points
};

// With the farthest point 20 pixels from point 1, s is 10 and f is 1 / 200: a point whose squared
// distance exceeds the nearest one's by 200 weighs exp(-1), about 0.37. Coinciding points give r =
// 0 and an infinite f, which sets nearest.
Falloff FalloffOf(const GradientParams& p)
{
    float r = 0;
    for (int k = 1; k < 4; ++k) {
        float dy = p.point[k][1] - p.point[0][1], dx = p.point[k][0] - p.point[0][0];
        r = std::max(r, std::sqrt(dy * dy + dx * dx));
    }
    const float s = r * 0.5f;
    const float f = 1.0f / ((s + s) * s);
    return {f, !std::isfinite(f)};
}

template <KernelFormat KF>
void GradientRow(const GradientParams& p, Falloff fo, int32_t y, int32_t x0, int32_t x1, uint8_t* o)
{
    using F = FormatTraits<KF>;
    using T = typename F::Sample;
    const float Y = static_cast<float>(y);
    for (int32_t x = x0; x < x1; ++x, o += F::pixelBytes) {
        const float X = static_cast<float>(x);
        float d2[4], dmin = INFINITY;
        for (int k = 0; k < 4; ++k) {
            const float dy = p.point[k][1] - Y, dx = p.point[k][0] - X;
            d2[k] = dy * dy + dx * dx;
            dmin = std::min(dmin, d2[k]);
        }
        // The nearest point's weight is exp(0) = 1, so the sum is never 0:
        // far pixels keep the mixture instead of dividing 0 by 0.
        float w[4];
        // An infinite f would turn the nearest point's exponent into 0 x infinity, a NaN, so that
        // case compares distances instead. Points tied at dmin weigh 1 each and share the pixel
        // equally.
        for (int k = 0; k < 4; ++k)
            w[k] = fo.nearest ? (d2[k] == dmin ? 1.0f : 0.0f) : std::exp(-(d2[k] - dmin) * fo.f);
        const float S = ((w[0] + w[1]) + w[2]) + w[3];
        float v[3];
        for (int c = 0; c < 3; ++c) {
            const float q0 = w[0] / S, q1 = w[1] / S, q2 = w[2] / S, q3 = w[3] / S;
            v[c] = ((q0 * p.color[0][c] + q1 * p.color[1][c]) + q2 * p.color[2][c]) + q3 * p.color[3][c];
        }
        Point::Store<T>(o, F::R, Point::FromFloatTrunc<F::depth>(v[0]));
        Point::Store<T>(o, F::G, Point::FromFloatTrunc<F::depth>(v[1]));
        Point::Store<T>(o, F::B, Point::FromFloatTrunc<F::depth>(v[2]));
        Point::Store<T>(o, F::A, static_cast<T>(F::white));
    }
}

} // namespace

bool GradientFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const GradientFilter*>(&other);
    if (!o || !IsSameKind(other))
        return false;
    // The negated equality makes a NaN component count as a difference.
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c)
            if (!(o->params.color[k][c] == params.color[k][c]))
                return false;
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 2; ++c)
            if (!(o->params.point[k][c] == params.point[k][c]))
                return false;
    return true;
}

void GradientFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    DispatchKernelFormat(KernelFormatOf(Output()), [&](auto tag) {
        constexpr KernelFormat KF = decltype(tag)::format;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const GradientParams p = params;
        const Falloff fo = FalloffOf(p);
        Point::ForEachRow(ImageView::FromLayer(Output()), band, FormatTraits<KF>::pixelBytes, progress,
                          [&](int32_t y, uint8_t* o) { GradientRow<KF>(p, fo, y, band.x0, band.x1, o); });
    });
}

} // namespace VQ::IP
