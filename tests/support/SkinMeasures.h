// Measures of how much a render smoothed: the fine detail left in a patch
// and how much of a feature's edges survived. They read luma through
// LumaOf<Image>, so the same measure serves the host's layers and the
// toolkit's images (tests/support/ui/ImageMeasures.h).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>

#include "app/core/AppHost.h"
#include "ip/core/ImageView.h"

namespace VQ::Testing {

template <class Image>
struct LumaOf;

template <>
struct LumaOf<VQ::Host::App::Layer> {
    static double At(const VQ::Host::App::Layer& l, int x, int y)
    {
        const uint8_t* p = l.PixelAddress(x, y);
        return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
};

template <class Image>
double Luma(const Image& im, int x, int y)
{
    return LumaOf<Image>::At(im, x, y);
}

// Energy of what a 3x3 box mean removes: the finest detail of the patch.
template <class Image>
double HighFrequency(const Image& im, const VQ::IP::Rect& r)
{
    double sum = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            double m = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    m += Luma(im, x + dx, y + dy);
            const double d = Luma(im, x, y) - m / 9;
            sum += d * d;
        }
    return sum;
}

// Central-difference luma gradient.
template <class Image>
double GradientAt(const Image& im, int x, int y)
{
    const double gx = Luma(im, x + 1, y) - Luma(im, x - 1, y);
    const double gy = Luma(im, x, y + 1) - Luma(im, x, y - 1);
    return std::sqrt(gx * gx + gy * gy);
}

// The mean gradient of out over the pixels of r that are edges of the
// source (a gradient of at least 40), over that of the source: how much of
// the feature's edges the render kept.
template <class Image>
double EdgeGradientRatio(const Image& source, const Image& out, const VQ::IP::Rect& r)
{
    double a = 0, b = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            const double g = GradientAt(source, x, y);
            if (g >= 40) {
                a += g;
                b += GradientAt(out, x, y);
            }
        }
    return a > 0 ? b / a : 0.0;
}

// The largest difference of the first channels of two layers over r.
inline int MaxDifference(const VQ::Host::App::Layer& a, const VQ::Host::App::Layer& b, const VQ::IP::Rect& r,
                         int channels = 4)
{
    int m = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < channels; ++c)
                m = std::max(m, std::abs(int(a.PixelAddress(x, y)[c]) - int(b.PixelAddress(x, y)[c])));
    return m;
}

} // namespace VQ::Testing
