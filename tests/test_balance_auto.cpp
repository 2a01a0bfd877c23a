// Automatic levels: binning, the levels map of a histogram, graph answers and
// a rendered stretch.
#include <gtest/gtest.h>

#include "ip/colour/AutoBalanceFilter.h"
#include "test_balance_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

FilterPtr Leaf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }

Histogram256 Gather(const LayerPtr& l, uint64_t threads = 1)
{
    TestHost th(threads);
    Histogram256 h;
    h.bins[7] = 99;  // overwritten
    AutoBalanceFilter::GatherHistogram(th.host(), h, *l);
    return h;
}

// One pixel of format f with the given elements (R, G, B, A).
LayerPtr Pixel(KernelFormat f, std::array<double, 4> v)
{
    LayerPtr l = MakeFormatLayer(f, {3, 4, 4, 5});
    for (int e = 0; e < 4; ++e)
        SetSample(*l, 3, 4, e, v[static_cast<size_t>(e)]);
    return l;
}

int OnlyBin(const Histogram256& h)
{
    int found = -1;
    for (int b = 0; b < 256; ++b)
        if (h.bins[b]) {
            if (found >= 0)
                return -2;
            found = b;
        }
    return found;
}

} // namespace

TEST(AutoBalance, BinsTheBrightestColourChannel)
{
    struct Case {
        KernelFormat f;
        std::array<double, 4> rgba;
        int bin;
    } cases[] = {
        {KernelFormat::Bgra8, {10, 200, 30, 0}, 200},
        {KernelFormat::Abgr8, {10, 200, 30, 255}, 200},
        {KernelFormat::Rgba8, {255, 0, 0, 0}, 255},
        {KernelFormat::RgbaF, {0.5, 1.5, -1, 1}, 255},
        {KernelFormat::ArgbF, {-0.5, -1, -2, 1}, 0},
        {KernelFormat::BgraS16, {-100, 8192, 0, 0}, 127},
        {KernelFormat::AbgrS16, {-100, -8192, -1, 0x4000}, 0},
        {KernelFormat::ArgbU15, {0x9000, 0, 0, 0}, 255},
        {KernelFormat::BgraU15, {0, 0x4000, 0, 0}, 127},
        {KernelFormat::RgbaU16, {0, 0, 65535, 0}, 255},
        {KernelFormat::RgbaU16, {0, 0, 32768, 65535}, 127},
    };
    for (const Case& c : cases) {
        Histogram256 h = Gather(Pixel(c.f, c.rgba));
        EXPECT_EQ(h.count, 1u) << KernelFormatName(c.f);
        EXPECT_EQ(OnlyBin(h), c.bin) << KernelFormatName(c.f);
    }
}

TEST(AutoBalance, GatherCountsEveryPixelOnAnyThreadCount)
{
    const Rect r{-5, 2, 61, 93};
    LayerPtr l = MakeFormatLayer(KernelFormat::Rgba8, r);
    uint32_t expect[256] = {};
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            int v = (x * 3 + y * 5 + 1000) & 255;
            SetSample(*l, x, y, 1, v);
            ++expect[v];
        }
    for (uint64_t threads : {1u, 3u, 8u}) {
        Histogram256 h = Gather(l, threads);
        EXPECT_EQ(h.count, 66u * 91u);
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(h.bins[b], expect[b]) << b << " threads " << threads;
    }
    // No pixels: nothing binned.
    LayerPtr empty = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 0, 0});
    EXPECT_EQ(Gather(empty).count, 0u);
    EXPECT_EQ(OnlyBin(Gather(empty)), -1);
}

TEST(AutoBalance, LevelsMap)
{
    Histogram256 h;
    for (int b = 0; b < 100; ++b)
        h.bins[b] = 1;
    h.count = 100;
    ScaleOffsetPair so = h.LevelsMap(0.1f, 0.9f, 0, 1);
    EXPECT_FLOAT_EQ(so.scale, 255.0f / 79.0f);
    EXPECT_FLOAT_EQ(so.offset, -10.0f / 79.0f);
    // highFraction 1: the high level is 255 whatever the image.
    so = h.LevelsMap(0.1f, 1.0f, 0, 1);
    EXPECT_FLOAT_EQ(so.scale, 255.0f / 245.0f);
    // A negative fraction is a huge threshold: low level 255, above high.
    so = h.LevelsMap(-0.1f, 1.0f, 0, 1);
    EXPECT_EQ(so.scale, 1.0f);
    // Empty histogram, and every pixel in one bin: left unchanged.
    Histogram256 empty;
    EXPECT_EQ(empty.LevelsMap(0.1f, 0.9f, 0, 1).scale, 1.0f);
    EXPECT_EQ(empty.LevelsMap(0.1f, 0.9f, 0, 1).offset, 0.0f);
    for (int k : {0, 1, 128, 255}) {
        Histogram256 one;
        one.bins[k] = 50;
        one.count = 50;
        ScaleOffsetPair m = one.LevelsMap(0.1f, 0.9f, 0.2f, 0.7f);
        EXPECT_EQ(m.scale, 1.0f) << k;
        EXPECT_EQ(m.offset, 0.0f) << k;
    }
}

TEST(AutoBalance, GraphAnswers)
{
    LayerPtr l = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 8, 8});
    FilterPtr leaf = Leaf(l);
    AutoBalanceFilter plain(leaf, 0.1f, 0.9f, 0.1f, 0.9f, false), clamped(leaf, 0.1f, 0.9f, 0.1f, 0.9f, true);
    EXPECT_STREQ(plain.Name(), "auto-balance");
    EXPECT_STREQ(clamped.Name(), "auto-balance clamp");
    // The recipe defaults count as a pass-through.
    EXPECT_EQ(plain.PassThroughInput(), 0);
    EXPECT_EQ(clamped.PassThroughInput(), -1);
    EXPECT_EQ(clamped.ProgramSource(nullptr, nullptr, {}).Name(), "BalanceClamp");
    EXPECT_EQ(plain.ProgramSource(nullptr, nullptr, {}).Name(), "Balance");

    AutoBalanceFilter a(leaf, 0.2f, 0.8f, 0, 1, false), b(leaf, 0.2f, 0.8f, 0, 1, false);
    Histogram256 h;
    h.bins[3] = 10;
    h.bins[200] = 10;
    h.count = 20;
    b.SetHistogram(h);
    EXPECT_TRUE(a.Equals(b));
    EXPECT_FALSE(a.Equals(AutoBalanceFilter(leaf, 0.2f, 0.8f, 0, 1, true)));
    // Without a histogram: the whole input, never fused; with one: the
    // requested region, fused like a point filter.
    const Rect req{2, 2, 5, 5};
    EXPECT_EQ(a.InputRegion(req, 0), (Rect{0, 0, 8, 8}));
    EXPECT_EQ(a.FuseFlags(), 0);
    EXPECT_EQ(b.InputRegion(req, 0), req);
    EXPECT_EQ(b.FuseFlags(), 3);
    // An input without bounds: the request, not an infinite region.
    AutoBalanceFilter overClear(std::make_shared<ClearFilter>(), 0.2f, 0.8f, 0, 1, false);
    EXPECT_EQ(overClear.InputRegion(req, 0), req);
    std::vector<KernelParam> p;
    b.KernelParams(p);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_STREQ(p[0].name, "scale");
    EXPECT_FLOAT_EQ(p[0].value[0].f, b.LevelsMap().scale);
    EXPECT_EQ(p[0].value[3].f, 1.0f);
    EXPECT_STREQ(p[1].name, "offset");
}

TEST(AutoBalance, RendersTheStretchAndKeepsAlpha)
{
    // Grey levels 10..89 once each on a 10 x 8 image: low 18, high 81 for
    // the fractions 0.1 and 0.9 (of 80 pixels: thresholds 8 and 72).
    const Rect r{0, 0, 10, 8};
    for (KernelFormat f : {KernelFormat::Rgba8, KernelFormat::AbgrF}) {
        LayerPtr in = MakeFormatLayer(f, r);
        const double W = WhiteOf(f);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 10; ++x) {
                double v = (10 + y * 10 + x) * W / 255.0;
                for (int e = 0; e < 3; ++e)
                    SetSample(*in, x, y, e, v);
                SetSample(*in, x, y, 3, W * 0.5);
            }
        auto node = std::make_shared<AutoBalanceFilter>(Leaf(in), 0.1f, 0.9f, 0, 1, true);
        LayerPtr out = MakeFormatLayer(f, r);
        TestHost th(3);
        std::vector<Layer*> ins{in.get()};
        node->RenderCpu(th.host(), *out, ins);
        EXPECT_EQ(node->histogram.count, 80u);
        ScaleOffsetPair so = node->LevelsMap();
        EXPECT_FLOAT_EQ(so.scale, 255.0f / 63.0f);
        // Level 18 is the darkest, 81 the brightest: 0 and 1 after the map.
        const double tol = W == 1.0 ? 1e-5 : 0.0;
        EXPECT_NEAR(GetSample(*out, 8, 0, 0), 0, tol);   // level 18
        EXPECT_NEAR(GetSample(*out, 1, 7, 2), W, tol);   // level 81
        EXPECT_NEAR(GetSample(*out, 9, 7, 1), W, tol);   // level 89, clamped
        EXPECT_EQ(GetSample(*out, 4, 4, 3), GetSample(*in, 4, 4, 3));
    }
}
