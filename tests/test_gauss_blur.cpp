// The cosine-series Gaussian blur: its coefficients, its line kernels in both
// builds, and the node on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/Exception.h"
#include "ip/blur/GaussianBlur.h"
#include "base/HostServices.h"
#include "test_gauss_support.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

GaussianSeriesCoefficients Series(float sigma, int order = 0)
{
    GaussianSeriesCoefficients k;
    ComputeGaussianSeries(k, sigma, order, 1);
    return k;
}

// The filter as the line kernels define it, summed directly in double:
// sum over l of f(c(x + l)) w(l), w from the table (odd for order 1, negated
// for order 2, with the constant term for order 0 only).
std::vector<double> Naive(const std::vector<double>& f, int offset, int m, const GaussianSeriesCoefficients& k)
{
    const int n = static_cast<int>(f.size()), K = k.terms;
    std::vector<double> out;
    for (int x = offset; x < offset + m; ++x) {
        double y = 0;
        for (int l = -K; l <= K; ++l) {
            const int a = std::abs(l);
            double w = double(k.table[2 * a]) + double(k.table[2 * a + 1]);
            if (k.order == 1 && l < 0)
                w = -w;
            if (k.order == 0)
                w += 1;
            y += w * f[static_cast<size_t>(std::clamp(x + l, 0, n - 1))];
        }
        out.push_back((k.order == 2 ? -y : y) / (2 * K + 1));
    }
    return out;
}

// Runs one channel-interleaved line of four channels through a build.
std::vector<double> RunLine(bool sse2, const SampleFormat& fmt, const std::vector<double>& v, int n, int m, int offset,
                            const GaussianSeriesCoefficients& k)
{
    std::vector<uint8_t> src(static_cast<size_t>(n) * 4 * fmt.bytes), dst(static_cast<size_t>(m) * 4 * fmt.bytes + 64, 0xAB);
    for (size_t i = 0; i < v.size(); ++i)
        fmt.Put(src.data() + i * fmt.bytes, v[i]);
    if (sse2)
        GaussianLineFilterSse2(src.data(), dst.data(), fmt.bits, fmt.white, n, m, 4, 4, offset, k);
    else
        for (int c = 0; c < 4; ++c)
            GaussianLineFilter(src.data() + c * fmt.bytes, dst.data() + c * fmt.bytes, fmt.bits, fmt.white, n, m, 4, 4,
                               offset, k);
    for (size_t i = static_cast<size_t>(m) * 4 * fmt.bytes; i < dst.size(); ++i)
        EXPECT_EQ(dst[i], 0xAB) << "wrote past the line";
    std::vector<double> out(static_cast<size_t>(m) * 4);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = fmt.Get(dst.data() + i * fmt.bytes);
    return out;
}

std::shared_ptr<GaussianBlurFilter> Blur(const FilterPtr& in, float sx, float sy, int dx = 0, int dy = 0)
{
    return std::make_shared<GaussianBlurFilter>(in, BlurSigma{sx, sy, 0}, dx, dy);
}

} // namespace

// Window half-widths by sigma, after the lower bound of 1.
TEST(GaussianSeries, WindowSizes)
{
    const std::pair<float, int> cases[] = {{0.0f, 1}, {0.25f, 1}, {0.5f, 1}, {0.6f, 2},  {1.0f, 2},   {1.5f, 4},
                                           {2.0f, 5}, {3.0f, 8},  {5.0f, 14}, {10.0f, 28}, {50.0f, 140}};
    for (auto [sigma, K] : cases)
        EXPECT_EQ(Series(sigma).terms, K) << "sigma " << sigma;
    EXPECT_EQ(GaussianSeriesTerms(0.0), 0);
    EXPECT_EQ(GaussianSeriesTerms(std::nan("")), 0);
}

// The weights: a constant term plus two damped cosine harmonics, summing to
// one over the window; the recursion steps by 2 cos(n w).
TEST(GaussianSeries, Weights)
{
    const auto k = Series(2.0f);
    const int K = k.terms;
    const double w = static_cast<float>(2 * M_PI / (2 * K + 1));
    ASSERT_EQ(k.table.size(), static_cast<size_t>(2 * K + 2));
    double total = 0;
    for (int l = -K; l <= K; ++l) {
        const int a = std::abs(l);
        total += (1 + k.table[2 * a] + k.table[2 * a + 1]) / (2.0 * K + 1);
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
    for (int n = 1; n <= 2; ++n) {
        const double g = std::exp(-(n * 2.0 * w) * (n * 2.0 * w) / 2);
        EXPECT_NEAR(k.table[n - 1], 2 * g, 1e-6);
        EXPECT_NEAR(k.table[2 * 3 + n - 1], 2 * g * std::cos(n * w * 3), 1e-6);
        EXPECT_NEAR(k.rotation[n - 1], 2 * std::cos(n * w), 1e-6);
        EXPECT_EQ(k.tail[n - 1], k.table[2 * K + n - 1]);
    }
    // Edge modes as the GPU passes resolve them.
    GaussianSeriesCoefficients e;
    ComputeGaussianSeries(e, 2.0f, 0, 0);
    EXPECT_EQ(e.edgeMode, 4);
    ComputeGaussianSeries(e, 2.0f, 1, 1);
    EXPECT_EQ(e.edgeMode, 2);
    ComputeGaussianSeries(e, 2.0f, 0, 1);
    EXPECT_EQ(e.edgeMode, 3);
}

// Both builds against the directly summed filter, every order and depth,
// short lines and offsets included; the two builds agree to a unit.
TEST(GaussBlurLine, MatchesDirectSumsInBothBuilds)
{
    std::mt19937 rng(3);
    for (const SampleFormat& fmt : kSampleFormats)
        for (int order = 0; order <= 2; ++order)
            for (float sigma : {0.6f, 2.0f, 9.0f})
                for (auto [n, offset, m] : {std::tuple{300, 30, 240}, std::tuple{5, 0, 5}, std::tuple{1, 0, 1},
                                            std::tuple{40, 39, 1}}) {
                    const auto k = Series(sigma, order);
                    std::uniform_real_distribution<double> d(fmt.lo, fmt.hi);
                    std::vector<double> v(static_cast<size_t>(n) * 4);
                    for (double& x : v)
                        x = fmt.isFloat ? d(rng) : std::floor(d(rng));
                    const auto g = RunLine(false, fmt, v, n, m, offset, k);
                    const auto s = RunLine(true, fmt, v, n, m, offset, k);
                    for (int c = 0; c < 4; ++c) {
                        std::vector<double> line;
                        for (int i = 0; i < n; ++i)
                            line.push_back(v[static_cast<size_t>(i * 4 + c)]);
                        const auto want = Naive(line, offset, m, k);
                        for (int j = 0; j < m; ++j) {
                            double e = want[static_cast<size_t>(j)];
                            if (!fmt.isFloat)
                                e = std::clamp(e, fmt.bits == 16 && fmt.white == 0x4000 ? -32768.0 : 0.0,
                                               fmt.bits == 8 ? 255.0 : fmt.white == 0x8000 ? 32768.0 : fmt.white == 0x4000 ? 32767.0 : 65535.0);
                            const double tol = fmt.isFloat ? 1e-4 * (fmt.hi - fmt.lo) : 1.0 + 1e-4 * (fmt.hi - fmt.lo);
                            const size_t i = static_cast<size_t>(j * 4 + c);
                            ASSERT_NEAR(g[i], e, tol) << fmt.name << " order " << order << " sigma " << sigma << " n " << n;
                            ASSERT_NEAR(s[i], g[i], fmt.isFloat ? 1e-5 : 1.0) << fmt.name << " order " << order;
                        }
                    }
                }
}

// Stored values: generic rounds half up (signed: away from zero), SSE2 to
// nearest even; every type clamps to its range.
TEST(GaussBlurLine, RoundingAndClamping)
{
    struct Case {
        int bits, white;
        double x, centre, generic, sse2;
    };
    const Case cases[] = {
        {8, 255, 2, 0.75, 3, 2},          {8, 255, 250, 0.063, 255, 255},    {16, 0xFFFF, 2, 0.75, 3, 2},
        {16, 0x8000, 2, 0.75, 3, 2},      {16, 0x4000, -2, 0.75, -3, -2},    {16, 0x8000, 40000, 0, 32768, 32768},
        {16, 0xFFFF, 40000, 0, 40000, 40000}, {16, 0x4000, -32000, 1.5, -32768, -32768}, {32, 1, 0.25, 0, 0.25, 0.25},
    };
    for (const Case& c : cases) {
        // K = 1, only the constant term and a centre weight: y = (3 + centre) x / 3.
        GaussianSeriesCoefficients k;
        k.terms = 1;
        k.table = {static_cast<float>(c.centre), 0, 0, 0};
        const SampleFormat& fmt = FormatFor(c.bits, c.white);
        const std::vector<double> v(4, c.x);
        for (double r : RunLine(false, fmt, v, 1, 2, 0, k))
            EXPECT_EQ(r, c.generic) << fmt.name << " " << c.x;
        for (double r : RunLine(true, fmt, v, 1, 2, 0, k))
            EXPECT_EQ(r, c.sse2) << fmt.name << " " << c.x;
    }
}

// A constant line stays constant whatever its length, and the detail of a
// constant line is zero; a negative step walks a bottom-up line.
TEST(GaussBlurLine, ConstantLinesDetailAndNegativeSteps)
{
    for (float sigma : {0.6f, 3.0f, 40.0f}) {
        const auto k = Series(sigma);
        for (int n : {1, 3, 2 * k.terms + 5, 500}) {
            const auto r = RunLine(false, FormatFor(32, 1), std::vector<double>(static_cast<size_t>(n) * 4, 0.3), n, n, 0, k);
            for (double x : r)
                ASSERT_NEAR(x, 0.3, 1e-5) << "sigma " << sigma << " n " << n;
            const auto e = RunLine(true, FormatFor(8, 255), std::vector<double>(static_cast<size_t>(n) * 4, 77), n, n, 0, k);
            for (double x : e)
                ASSERT_EQ(x, 77) << "sigma " << sigma << " n " << n;
        }
        const int n = 90;
        std::vector<float> line(n), ref(n, 0.5f), out(n), down(n), up(n);
        for (int i = 0; i < n; ++i)
            line[static_cast<size_t>(i)] = 0.5f;
        GaussDetailDispatchGeneric(line.data(), ref.data(), out.data(), 32, 1, n, n, 1, 1, 1, 0, k);
        for (float x : out)
            ASSERT_NEAR(x, 0.0f, 1e-6f);
        for (int i = 0; i < n; ++i)
            line[static_cast<size_t>(i)] = static_cast<float>(std::sin(i * 0.3));
        GaussBlurDispatchGeneric(line.data(), down.data(), 32, 1, n, n, 1, 1, 0, k);
        std::vector<float> reversed(line.rbegin(), line.rend());
        GaussBlurDispatchGeneric(reversed.data() + n - 1, up.data() + n - 1, 32, 1, n, n, -1, -1, 0, k);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(down[static_cast<size_t>(i)], up[static_cast<size_t>(n - 1 - i)]);
    }
}

// The detail family: (reference - blur) / white as float in both builds.
TEST(GaussBlurLine, DetailIsReferenceMinusBlur)
{
    const auto k = Series(2.0f);
    const int n = 64;
    std::vector<uint8_t> src(n * 4), ref(n * 4);
    for (int i = 0; i < n * 4; ++i) {
        src[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37) % 251);
        ref[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 11) % 241);
    }
    std::vector<float> g(n * 4), s(n * 4);
    for (int c = 0; c < 4; ++c)
        GaussDetailDispatchGeneric(src.data() + c, ref.data() + c, g.data() + c, 8, 255, n, n, 4, 4, 4, 0, k);
    GaussDetailDispatchSse2(src.data(), ref.data(), s.data(), 8, 255, n, n, 4, 4, 4, 0, k);
    for (int c = 0; c < 4; ++c) {
        std::vector<double> line;
        for (int i = 0; i < n; ++i)
            line.push_back(src[static_cast<size_t>(i * 4 + c)]);
        const auto blur = Naive(line, 0, n, k);
        for (int i = 0; i < n; ++i) {
            const size_t j = static_cast<size_t>(i * 4 + c);
            ASSERT_NEAR(g[j], (ref[j] - blur[static_cast<size_t>(i)]) / 255.0, 1e-5);
            ASSERT_NEAR(s[j], g[j], 1e-6);
        }
    }
}

// Impulse responses against the directly sampled Gaussian (and its true
// derivatives) for sigmas 0.5 to 100, relative to the peak: two harmonics
// give the Gaussian within 2.5 %; derivatives weigh the missing harmonics
// more (n w per order).
TEST(GaussianBlurFilter, MatchesSampledGaussian)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(32, 1);
    struct Case {
        double sigma;
        int order;
        double tol;
    };
    const Case cases[] = {{0.5, 0, 0.025}, {1, 0, 0.025}, {2, 0, 0.025}, {5, 0, 0.025}, {20, 0, 0.025}, {100, 0, 0.025},
                          {2, 1, 0.1},     {10, 1, 0.1},  {3, 2, 0.15},  {12, 2, 0.15}};
    for (const Case& c : cases) {
        const int half = static_cast<int>(std::ceil(6 * c.sigma)) + 4;
        const Rect r{-half, 0, half + 1, 1};
        LayerPtr in = MakeFilledLayer(f, r, [](int32_t x, int32_t, int) { return x == 0 ? 1.0 : 0.0; });
        LayerPtr out = MakeMemoryLayer(r, 32, 1);
        GaussianBlurWorker w(th.host(), *in, *out, static_cast<float>(c.sigma), 0.0f, c.order, 0);
        w.Run();
        double total = 0;
        for (int j = -half; j <= half; ++j)
            total += SampledGaussian(c.sigma, 0, j);
        double peak = 0, err = 0;
        for (int j = -half; j <= half; ++j) {
            const double want = SampledGaussian(c.sigma, c.order, j) / total;
            peak = std::max(peak, std::fabs(want));
            err = std::max(err, std::fabs(SampleAt(f, *out, j, 0, 0) - want));
        }
        EXPECT_LT(err / peak, c.tol) << "sigma " << c.sigma << " order " << c.order << " error " << err / peak;
    }
}

// Long lines: the sliding sums stay close to the direct sums over a 24 MP
// image's row length.
TEST(GaussBlurLine, LongLinesKeepTheirAccuracy)
{
    for (float sigma : {2.0f, 50.0f}) {
        const auto k = Series(sigma);
        const int n = 6000;
        std::vector<double> v(static_cast<size_t>(n) * 4);
        for (int i = 0; i < n * 4; ++i)
            v[static_cast<size_t>(i)] = 0.5 + 0.4 * std::sin(i * 0.0137) + 0.1 * std::sin(i * 1.7);
        const auto got = RunLine(true, FormatFor(32, 1), v, n, n, 0, k);
        std::vector<double> line;
        for (int i = 0; i < n; ++i)
            line.push_back(v[static_cast<size_t>(i * 4)]);
        const auto want = Naive(line, 0, n, k);
        double worst = 0;
        for (int i = 0; i < n; ++i)
            worst = std::max(worst, std::fabs(got[static_cast<size_t>(i * 4)] - want[static_cast<size_t>(i)]));
        EXPECT_LT(worst, 2e-4) << "sigma " << sigma;
    }
}

// Every depth through the node's CPU render, both builds: a flat image stays
// flat up to its borders.
TEST(GaussianBlurFilter, FlatImageStaysFlatInEveryDepth)
{
    TestHost th(3);
    const Rect r{0, 0, 61, 47};
    for (const SampleFormat& f : kSampleFormats)
        for (VQ::CpuFeatures word : {VQ::CpuFeatures(0), VQ::CpuFeatures(VQ::kCpuSSE2)})
            for (auto [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 2}}) {
                VQ::Testing::ScopedCpuFeatures force(word);
                const double v = f.isFloat ? 0.6 : std::floor(0.6 * f.hi);
                LayerPtr in = MakeFilledLayer(f, r, [&](int32_t, int32_t, int) { return v; });
                LayerPtr out = MakeMemoryLayer(r, f.bits, f.white);
                Blur(std::make_shared<FilterLayer>(in.get()), 4.0f, 2.5f, dx, dy)->RenderCpu(th.host(), *out, {in.get()});
                const double want = (dx || dy) ? 0.0 : v;  // derivatives of a flat image vanish
                for (int32_t y = r.y0; y < r.y1; ++y)
                    for (int32_t x = r.x0; x < r.x1; ++x)
                        for (int c = 0; c < 4; ++c)
                            ASSERT_NEAR(SampleAt(f, *out, x, y, c), want, f.isFloat ? 1e-5 : 0.0)
                                << f.name << " word " << word << " orders " << dx << dy << " at " << x << "," << y;
            }
}

// Small sigmas never sharpen: the window of K = 1 is used only while its
// weights stay positive (sigma 0.5 blurs), below that the axis is left as it
// is, and zero sigmas copy.
TEST(GaussianBlurFilter, SmallSigmasNeverSharpen)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(32, 1);
    const Rect r{0, 0, 30, 30};
    LayerPtr in = MakeFilledLayer(f, r, [](int32_t x, int32_t y, int) { return (x == 15 && y == 15) ? 1.0 : 0.0; });
    for (auto [sx, sy] : {std::pair{0.25f, 0.25f}, std::pair{0.01f, 0.3f}, std::pair{0.0f, 0.2f}}) {
        LayerPtr out = MakeMemoryLayer(r, 32, 1);
        Blur(std::make_shared<FilterLayer>(in.get()), sx, sy)->RenderCpu(th.host(), *out, {in.get()});
        EXPECT_EQ(MaxDifference(f, *in, *out, r), 0.0) << sx << " " << sy;
    }
    LayerPtr out = MakeMemoryLayer(r, 32, 1);
    Blur(std::make_shared<FilterLayer>(in.get()), 0.5f, 0.0f)->RenderCpu(th.host(), *out, {in.get()});
    EXPECT_NEAR(SampleAt(f, *out, 15, 15, 0), 0.79, 0.01);
    EXPECT_NEAR(SampleAt(f, *out, 16, 15, 0), 0.105, 0.01);
    EXPECT_EQ(SampleAt(f, *out, 15, 16, 0), 0.0);
    for (int32_t x = 0; x < 30; ++x)
        EXPECT_GE(SampleAt(f, *out, x, 15, 0), -1e-6);  // float rounding of the sums
}

TEST(GaussianBlurFilter, EveryBuildAgreesWithGeneric)
{
    TestHost th(4);
    const Rect r{-3, 2, 150, 91};
    for (const SampleFormat* f : {&FormatFor(8, 255), &FormatFor(16, 0xFFFF), &FormatFor(32, 1)}) {
        AppImage in = MakeAppImage(th, *f, r, PatternOf(*f));
        AppImage ref;
        {
            VQ::Testing::ScopedCpuFeatures force(0);
            ref = Render(th, Blur(Leaf(in), 3.0f, 7.0f), *f, r);
        }
        VQ::Testing::ScopedCpuFeatures force(VQ::kCpuSSE2);
        AppImage got = Render(th, Blur(Leaf(in), 3.0f, 7.0f), *f, r);
        EXPECT_LE(MaxDifference(*f, *ref.layer, *got.layer, r), f->isFloat ? 1e-6 : 1.0) << f->name;
    }
}

// A 256 x 256 tiled render equals the whole render: the window (K < the
// margin) sees the same pixels; only the float rounding of the sums, carried
// from different line starts, differs.
TEST(GaussianBlurFilter, TiledRenderEqualsWholeRender)
{
    // Tiles of other widths than heights at odd offsets, so that a tile's
    // lines start anywhere in the whole render's lines: each pixel must come
    // out as in the whole render, to the bit, in the generic and the vector
    // build.
    TestHost th(4);
    const Rect r{0, 0, 600, 530};
    for (const SampleFormat* f : {&FormatFor(8, 255), &FormatFor(32, 1)}) {
        AppImage in = MakeAppImage(th, *f, r, PatternOf(*f));
        for (VQ::CpuFeatures build : {VQ::CpuFeatures(0), VQ::CpuFeatures(VQ::kCpuSSE2)})
            for (auto [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}}) {
                VQ::Testing::ScopedCpuFeatures force(build);
                auto make = [&] { return Blur(Leaf(in), 6.0f, 4.0f, dx, dy); };
                AppImage whole = Render(th, make(), *f, r);
                double worst = 0;
                for (int32_t ty = r.y0 + 3; ty < r.y1; ty += 61)
                    for (int32_t tx = r.x0 + 5; tx < r.x1; tx += 97) {
                        const Rect t{tx, ty, std::min(tx + 97, r.x1), std::min(ty + 61, r.y1)};
                        AppImage tile = Render(th, make(), *f, t);
                        worst = std::max(worst, MaxDifference(*f, *whole.layer, *tile.layer, t));
                    }
                EXPECT_EQ(worst, 0.0) << f->name << ", build " << build << ", orders " << dx << dy;
            }
    }
}

// Two blurs merge into one with the sigmas in quadrature (orders add), and
// the merged node renders what the cascade renders.
TEST(GaussianBlurFilter, MergeInQuadratureRendersLikeTheCascade)
{
    TestHost th(4);
    const SampleFormat& f = FormatFor(32, 1);
    const Rect r{0, 0, 200, 160};
    AppImage in = MakeAppImage(th, f, r, PatternOf(f));
    const Rect inner{30, 30, r.x1 - 30, r.y1 - 30};
    for (auto [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}}) {
        AppImage first = Render(th, Blur(Leaf(in), 3.0f, 3.0f), f, r);
        AppImage cascade = Render(th, Blur(Leaf(first), 4.0f, 4.0f, dx, dy), f, r);
        auto outer = Blur(Blur(Leaf(in), 3.0f, 3.0f), 4.0f, 4.0f, dx, dy);
        AppImage merged = Render(th, outer, f, r);
        EXPECT_EQ(outer->sigma.sigmaY, 5.0f);
        EXPECT_LE(MaxDifference(f, *cascade.layer, *merged.layer, inner), 2e-3) << "orders " << dx << dy;
    }
    auto a = Blur(Leaf(in), 2.0f, 0.0f, 1, 0);
    EXPECT_EQ(a->Merge(Blur(Leaf(in), 3.0f, 1.0f, 1, 1)), 1);
    EXPECT_EQ(a->sigma.sigmaX, static_cast<float>(std::sqrt(13.0)));
    EXPECT_EQ(a->sigma.sigmaY, 1.0f);
    EXPECT_EQ(a->derivativeX, 2);
    EXPECT_EQ(a->derivativeY, 1);
    EXPECT_EQ(a->Merge(Blur(Leaf(in), 1.0f, 1.0f, 1, 0)), 0);  // order 3
    auto split = Blur(Leaf(in), 1.0f, 1.0f);
    split->passSelector = 1;
    EXPECT_EQ(split->Merge(Blur(Leaf(in), 1.0f, 1.0f)), 0);
}

// Graph behaviour: pass-through at zero sigmas, the CPU split, the name,
// clamped parameters and margins, refused in-place rendering.
TEST(GaussianBlurFilter, GraphBehaviour)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(8, 255);
    const Rect r{0, 0, 40, 30};
    AppImage in = MakeAppImage(th, f, r, PatternOf(f));
    auto zero = Blur(Leaf(in), 0.0f, 0.001f);
    EXPECT_EQ(zero->PassThroughInput(), 0);
    EXPECT_EQ(Blur(Leaf(in), 0.0f, 0.0f, 1, 0)->PassThroughInput(), -1);
    EXPECT_EQ(MaxDifference(f, *in.layer, *Render(th, zero, f, r).layer, r), 0.0);

    FilterPtr leaf = Leaf(in);
    auto node = std::make_shared<GaussianBlurFilter>(leaf, BlurSigma{2.0f, 3.0f, 0.25f}, 1, 0);
    node->Expand(th.host(), nullptr, nullptr);
    auto* h = dynamic_cast<GaussianBlurFilter*>(node->inputs[0].get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->passSelector, 1);
    EXPECT_EQ(node->passSelector, 2);
    EXPECT_EQ(h->sigma, (BlurSigma{2.0f, 0.0f, 0.25f}));
    EXPECT_EQ(h->derivativeX, 1);
    EXPECT_EQ(node->sigma, (BlurSigma{0.0f, 3.0f, 0.25f}));
    EXPECT_EQ(node->derivativeX, 0);
    EXPECT_EQ(h->inputs[0], leaf);
    EXPECT_STREQ(node->Name(), "gaussianBlur");
    EXPECT_FALSE(node->CanFuseInput());
    EXPECT_FALSE(Blur(Leaf(in), 2.0f, 2.0f)->CanFuseInput());
    EXPECT_EQ(node->ExtraMemory(nullptr, r, PixelFormat{}), 0u);

    auto bad = Blur(Leaf(in), std::nanf(""), 1e9f, 5, -1);
    EXPECT_EQ(bad->sigma.sigmaX, 0.0f);
    EXPECT_EQ(bad->sigma.sigmaY, kMaxBlurSigma);
    EXPECT_EQ(bad->derivativeX, 2);
    EXPECT_EQ(bad->derivativeY, 0);
    auto big = Blur(std::make_shared<ClearFilter>(), 2.0f, 0.5f);
    // The Gaussian's margin (ceil(3.5 sigma): 7 and 2), and on the low side
    // back to the start of the line's run (at 0, runs of 64 here) less the
    // window's half width (K = 5 and 1).
    EXPECT_EQ(big->InputRegion({10, 10, 20, 20}, 0), (Rect{-5, -1, 27, 22}));
    EXPECT_EQ(big->InputRegion({300, 300, 310, 310}, 0), (Rect{251, 255, 317, 312}));
    EXPECT_EQ(big->InputRegion(kInfiniteRect, 0), kInfiniteRect);
}

// Rendering straight into the input's pixels gives what a separate output
// gets; a depth without kernels is an error.
TEST(GaussianBlurFilter, InPlaceAndUnsupportedDepth)
{
    TestHost th(3);
    const SampleFormat& f = FormatFor(8, 255);
    const Rect r{0, 0, 70, 50};
    LayerPtr a = MakeFilledLayer(f, r, PatternOf(f));
    LayerPtr b = MakeFilledLayer(f, r, PatternOf(f));
    LayerPtr out = MakeMemoryLayer(r, 8, 255);
    Blur(std::make_shared<FilterLayer>(a.get()), 5.0f, 0.0f)->RenderCpu(th.host(), *out, {a.get()});
    Blur(std::make_shared<FilterLayer>(b.get()), 5.0f, 0.0f)->RenderCpu(th.host(), *b, {b.get()});
    EXPECT_EQ(MaxDifference(f, *out, *b, r), 0.0);

    for (int bits : {12, 64}) {
        LayerPtr in = MakeMemoryLayer(r, bits, 255), o = MakeMemoryLayer(r, bits, 255);
        EXPECT_THROW(Blur(std::make_shared<FilterLayer>(in.get()), 2.0f, 2.0f)->RenderCpu(th.host(), *o, {in.get()}),
                     VQ::Exception);
    }
}

// The host-side launch values and program descriptors of the GPU passes.
TEST(GaussianBlurFilter, PassParams)
{
    TestHost th(1);
    auto node = Blur(std::make_shared<ClearFilter>(), 2.0f, 2.0f);
    const auto prog = node->StageProgram(3);
    EXPECT_EQ(prog.Name(), "GaussBlur");
    EXPECT_EQ(prog.Options(), "-D WS=32 -D LOCK_STEP=0 -D HAVE_SUBGROUPS=0");
    EXPECT_EQ(prog.ExtraText(), "GaussBlock3");

    const auto p = GaussianBlurFilter::PassParams(2.0f, 0, 32, {0, 0, 100, 40});
    std::vector<std::string> names;
    for (const KernelParam& q : p)
        names.push_back(q.name ? q.name : "");
    const std::vector<std::string> want = {"dst_bounds", "carry_bounds", "r",    "omega", "ak",   "cf",   "size",  "sum_size",
                                           "sum_bounds", "cfA0",         "cfB0", "cfA1",  "cfB1", "scale", ""};
    EXPECT_EQ(names, want);
    EXPECT_EQ(p.back().kind, KernelParam::kEnd);
    EXPECT_EQ(p[2].value[0].i, 5);
    EXPECT_FLOAT_EQ(p[13].value[0].f, 1.0f / 11.0f);
    EXPECT_EQ(p[1].value[0].i, 4 * 128);
    EXPECT_EQ(p[1].value[1].i, 32 * 3);
}

// Two lines at once give exactly what two single calls give, in both builds.
TEST(GaussBlurLine, PairEqualsTwoSingleLines)
{
    const int n = 120, m = 100, offset = 11;
    std::vector<uint8_t> src(2 * n * 4), a(2 * m * 4), b(2 * m * 4);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>((i * 53) % 256);
    for (bool sse2 : {false, true})
        for (int order = 0; order <= 2; ++order) {
            const auto ko = Series(3.0f, order);
            auto single = sse2 ? GaussianLineFilterSse2 : GaussianLineFilter;
            auto pair = sse2 ? GaussBlurPairSse2 : GaussBlurPairGeneric;
            const int lanes = sse2 ? 1 : 4;
            for (int c = 0; c < lanes; ++c) {
                for (int line = 0; line < 2; ++line)
                    single(src.data() + line * n * 4 + c, a.data() + line * m * 4 + c, 8, 255, n, m, 4, 4, offset, ko);
                pair(src.data() + c, n * 4, b.data() + c, m * 4, 8, 255, n, m, 4, 4, offset, ko);
            }
            EXPECT_EQ(a, b) << (sse2 ? "SSE2" : "generic") << " order " << order;
        }
}
