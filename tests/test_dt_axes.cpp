// The domain-transform blur's spatial behaviour on each axis, against the
// recursion worked in double precision: with a range sigma so large that
// edges weigh nothing, every step of a line has distance 1, so iteration i
// of N filters rows with the feedback weight exp(-sqrt(2) / (f_i sigmaX)) and
// then columns with exp(-sqrt(2) / (f_i sigmaY)), f_i = 2^(N-i-1) sqrt(3) /
// sqrt(4^N - 1), each line forward from its first pixel and back from the
// end of the forward sweep. The x and y sigmas differ, so a pass that takes
// the other axis's sigma shows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ip/blur/DomainTransformBlur.h"
#include "test_detail_util.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

using Plane = std::vector<double>;

// One line of n values at stride s, filtered forward and backward with the
// constant weight w.
void FilterLine(double* v, int n, int s, double w)
{
    std::vector<double> fwd(static_cast<size_t>(n));
    double f = v[0];
    fwd[0] = f;
    for (int i = 1; i < n; ++i) {
        f = (f - v[i * s]) * w + v[i * s];
        fwd[static_cast<size_t>(i)] = f;
    }
    double k = f;
    v[(n - 1) * s] = k;
    for (int i = n - 2; i >= 0; --i) {
        k = (k - fwd[static_cast<size_t>(i)]) * w + fwd[static_cast<size_t>(i)];
        v[i * s] = k;
    }
}

Plane Reference(Plane p, int width, int height, double sx, double sy, int n)
{
    for (int i = 0; i < n; ++i) {
        const double f = std::pow(2.0, n - i - 1) * std::sqrt(3.0) / std::sqrt(std::pow(4.0, n) - 1);
        const double wx = std::exp(-std::sqrt(2.0) / (f * sx)), wy = std::exp(-std::sqrt(2.0) / (f * sy));
        for (int y = 0; y < height; ++y)
            FilterLine(&p[static_cast<size_t>(y * width)], width, 1, wx);
        for (int x = 0; x < width; ++x)
            FilterLine(&p[static_cast<size_t>(x)], height, width, wy);
    }
    return p;
}

// The second moment of an impulse response about the impulse, along x or y.
double Spread(const Plane& p, int width, int height, int cx, int cy, bool alongX)
{
    double sum = 0, m2 = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double v = p[static_cast<size_t>(y * width + x)];
            const double t = alongX ? x - cx : y - cy;
            sum += v;
            m2 += v * t * t;
        }
    return m2 / sum;
}

double ImpulseVariance(double sigma, uint64_t n)
{
    double v = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double f = std::pow(2.0, double(n - i - 1)) * std::sqrt(3.0) / std::sqrt(std::pow(4.0, double(n)) - 1);
        const double w = std::exp(-std::sqrt(2.0) / (f * sigma));
        v += 2 * w / ((1 - w) * (1 - w));
    }
    return v;
}

struct AxisCase {
    float sx, sy;
    uint64_t iterations;
};

TEST(DomainTransformAxes, ImpulseAndStepsFollowTheRecursionOnEachAxis)
{
    const int width = 97, height = 83, cx = 48, cy = 41;
    const Rect r{0, 0, width, height};
    // Channel 0 an impulse, 1 a step across x, 2 a step across y, 3 flat.
    auto input = [&](int x, int y, int c) -> double {
        switch (c) {
        case 0: return x == cx && y == cy ? 1.0 : 0.0;
        case 1: return x >= cx ? 1.0 : 0.0;
        case 2: return y >= cy ? 1.0 : 0.0;
        default: return 0.5;
        }
    };
    const AxisCase cases[] = {{2.0f, 5.0f, 1}, {5.0f, 2.0f, 3}, {1.5f, 4.0f, 2}};
    for (const AxisCase& k : cases)
        for (VQ::CpuFeatures build : AllBuilds()) {
            LayerPtr in = MakeLayer(KernelFormat::RgbaF, r, input);
            auto node = std::make_shared<DomainTransformBlurFilter>(
                Leaf(in), DomainTransformParams(k.sx, k.sy, DomainTransformBlurFilter::kMaxRange, k.iterations), true);
            LayerPtr got = RenderWith(node, KernelFormat::RgbaF, r, build);
            for (int c = 0; c < 4; ++c) {
                Plane p(static_cast<size_t>(width * height));
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        p[static_cast<size_t>(y * width + x)] = input(x, y, c);
                const Plane want = Reference(p, width, height, k.sx, k.sy, static_cast<int>(k.iterations));
                double worst = 0;
                Plane g(p.size());
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        const double v = Sample(*got, x, y, c, Depth::F);
                        g[static_cast<size_t>(y * width + x)] = v;
                        worst = std::max(worst, std::fabs(v - want[static_cast<size_t>(y * width + x)]));
                    }
                // Single-precision passes against double: the impulse's peak
                // is below 0.1, the steps' values below 1.
                EXPECT_LE(worst, 2e-5) << "sigmas " << k.sx << "," << k.sy << " n " << k.iterations << " channel "
                                       << c << " build " << build;
                if (c == 0) {
                    // On an endless line the forward and backward sweeps with
                    // weight w spread an impulse as w^|n|, of variance
                    // 2w / (1 - w)^2; the iterations add their variances.
                    EXPECT_NEAR(Spread(g, width, height, cx, cy, true), ImpulseVariance(k.sx, k.iterations),
                                0.01 * k.sx * k.sx);
                    EXPECT_NEAR(Spread(g, width, height, cx, cy, false), ImpulseVariance(k.sy, k.iterations),
                                0.01 * k.sy * k.sy);
                }
            }
        }
}

} // namespace
