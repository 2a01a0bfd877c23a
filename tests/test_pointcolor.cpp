/*
 * Checks the CPU kernels and graph-side answers of the filters for edges, HSV correction, tint,
 * ramp, gradient, light burst and edge extension. Most tests build small layers, wrap them with
 * Leaf, render a node through RenderWith for a chosen format and CPU build, then compare samples
 * with numbers worked out by hand. WhiteOf, Trunc, Pixels and Channel let one expectation in units
 * of white serve several depths and channel orders. Other checks ask the nodes themselves for
 * names, program sources, kernel parameters, equality, merging and input regions, since those
 * answers have to agree with what the node computes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ip/colour/EdgesFilter.h"
#include "ip/core/ExtendFilter.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/colour/GradientFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/LightBurstFilter.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/colour/HSVCCKernels.h"
#include "support/CpuBuilds.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// No feature bits set selects the generic build, which the tests also use as the reference when a
// vector build may round differently.
const CpuFeatures kGeneric = 0;

// White is not the largest storable value in every depth: S16 has its white at 16384 but can hold
// up to 32767, so results brighter than white survive there, while U8, U15 and U16 stop at white.
double WhiteOf(Depth d) { return d == Depth::F ? 1 : d == Depth::U8 ? 255 : d == Depth::S16 ? 16384 : d == Depth::U15 ? 32768 : 65535; }

// v in units of white, stored by truncation (saturated).
double Trunc(double v, Depth d)
{
    // Float results are neither clamped nor truncated. The cast drops the extra precision of the
    // double, so that an exact comparison with a stored float sample can succeed.
    if (d == Depth::F)
        return static_cast<float>(v);
    // S16 is the one depth here with a negative lower bound and an upper bound above white. A
    // value of 2.0 therefore becomes 32767 in S16 but 255 in U8.
    double lo = d == Depth::S16 ? -32768 : 0, hi = d == Depth::U8 ? 255 : d == Depth::S16 ? 32767 : d == Depth::U15 ? 32768 : 65535;
    // Clamping comes before truncation. For example 0.5 in U8 is 127.5 and gives 127, while -0.1
    // is first raised to 0.
    return std::trunc(std::clamp(v * WhiteOf(d), lo, hi));
}

// A pixel of colour (r, g, b, a) in white units, in format f.
LayerPtr Pixels(KernelFormat f, const Rect& r, const std::function<std::array<double, 4>(int, int)>& rgba)
{
    const FormatInfo i = InfoOf(f);
    // The layer callback is asked by memory channel c, but the colour is given as r, g, b, a. The
    // loop looks for the colour component k that the format keeps at position c, so one lambda can
    // describe the same picture in any channel order.
    return MakeLayer(f, r, [&](int x, int y, int c) {
        auto v = rgba(x, y);
        // Integer samples are rounded here, unlike in Trunc, so that a fraction such as 77 / 255.0
        // comes back as exactly 77 even if the product falls a hair short.
        for (int k = 0; k < 4; ++k)
            if (i.order[k] == c)
                return i.depth == Depth::F ? v[k] : std::round(v[k] * WhiteOf(i.depth));
        return 0.0;
    });
}

// The counterpart of Pixels: k counts r, g, b, a, and the format's order turns it into the memory
// channel to read. Sample alone takes the memory channel.
double Channel(const Layer& l, KernelFormat f, int x, int y, int k) { return Sample(l, x, y, InfoOf(f).order[k], InfoOf(f).depth); }

} // namespace

// --- Edges -------------------------------------------------------------------

TEST(Edges, QuotedValuesInEveryFormat)
{
    // inv is the length of (a, b), held to 255, and plain is 255 minus it: 3 and 4 give 5 and 250.
    // A threshold of 0.02 is 5.1 in 8-bit steps, so the same length 5 drops to 0. For 255 and 255
    // the length 360.6 saturates, and 100 and 100 give 141.4, stored as 141.
    struct Row {
        double a, b;  // raw 8-bit values
        float threshold;
        double inv, plain;
    } rows8[] = {{3, 4, 0, 5, 250}, {3, 4, 0.02f, 0, 255}, {255, 255, 0, 255, 0}, {100, 100, 0, 141, 114}};
    for (CpuFeatures b : AllBuilds())
        for (KernelFormat f : {KernelFormat::Abgr8, KernelFormat::Argb8, KernelFormat::Bgra8, KernelFormat::Rgba8})
            for (const Row& r : rows8) {
                LayerPtr la = MakeLayer(f, {0, 0, 2, 1}, [&](int, int, int) { return r.a; });
                LayerPtr lb = MakeLayer(f, {0, 0, 2, 1}, [&](int, int, int) { return r.b; });
                for (bool inv : {true, false}) {
                    LayerPtr got = RenderWith(std::make_shared<EdgesFilter>(Leaf(la), Leaf(lb), inv, r.threshold), f, {0, 0, 2, 1}, b);
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(Channel(*got, f, 1, 0, k), inv ? r.inv : r.plain) << KernelFormatName(f);
                    // The inputs hold a or b in their alpha too, so 255 here shows that alpha is
                    // set to white and not computed like the colours.
                    EXPECT_EQ(Channel(*got, f, 1, 0, 3), 255);
                }
            }
    // Float is not held to 0..1, so the plain result may go negative, and the row with -0.5 shows
    // a negative input counting as 0 rather than being squared to 0.5. S16 keeps 16384 x 1.41421 =
    // 23170 above its white, which takes plain down to -6786. U15 stops at 32768, and U16 gives
    // 65535 - 50000 = 15535.
    struct Wide {
        KernelFormat f;
        double a, b, inv, plain;
    } wide[] = {{KernelFormat::RgbaF, 1, 1, 1.4142135f, -0.41421354f}, {KernelFormat::AbgrF, -0.5, 0, 0, 1},
                {KernelFormat::ArgbS16, 16384, 16384, 23170, 16384 - 23170}, {KernelFormat::BgraU15, 32768, 32768, 32768, 0},
                {KernelFormat::RgbaU16, 30000, 40000, 50000, 15535}};
    for (const Wide& w : wide)
        for (bool inv : {true, false}) {
            LayerPtr la = MakeLayer(w.f, {0, 0, 1, 1}, [&](int, int, int) { return w.a; });
            LayerPtr lb = MakeLayer(w.f, {0, 0, 1, 1}, [&](int, int, int) { return w.b; });
            LayerPtr got = RenderWith(std::make_shared<EdgesFilter>(Leaf(la), Leaf(lb), inv, 0.0f), w.f, {0, 0, 1, 1}, kGeneric);
            EXPECT_EQ(Channel(*got, w.f, 0, 0, 0), inv ? w.inv : w.plain) << KernelFormatName(w.f);
            EXPECT_EQ(Channel(*got, w.f, 0, 0, 3), WhiteOf(InfoOf(w.f).depth));
        }
}

TEST(Edges, GraphAnswers)
{
    // The pixels play no part in this test; the layer exists because the filter needs two inputs.
    LayerPtr l = MakeLayer(KernelFormat::Rgba8, {0, 0, 1, 1}, [](int, int, int) { return 0.0; });
    auto plain = std::make_shared<EdgesFilter>(Leaf(l), Leaf(l), false, 0.1f);
    auto inv = std::make_shared<EdgesFilter>(Leaf(l), Leaf(l), true, 0.1f);
    EXPECT_STREQ(plain->Name(), "Edges");
    EXPECT_STREQ(inv->Name(), "EdgesInv");
    // The program names run opposite to Name(): the node called "Edges" asks for "EdgesInv" and
    // the other way round. CUDA carries that name in the extra text instead.
    EXPECT_EQ(plain->ProgramSourceFor(GpuBackend::OpenCL).Name(), "EdgesInv");
    EXPECT_EQ(inv->ProgramSourceFor(GpuBackend::OpenCL).Name(), "Edges");
    EXPECT_EQ(plain->ProgramSourceFor(GpuBackend::Cuda).ExtraText(), "EdgesInv");
    std::vector<KernelParam> p;
    plain->KernelParams(p);
    EXPECT_STREQ(p[0].name, "thresh");
    EXPECT_EQ(p[0].kind, KernelParam::kFloat4);
    // The threshold travels as four floats. Looking at the last one shows that the value is
    // repeated there and not just put in the first.
    EXPECT_EQ(p[0].value[3].f, 0.1f);
    EXPECT_TRUE(plain->Equals(*std::make_shared<EdgesFilter>(Leaf(l), Leaf(l), false, 0.1f)));
    EXPECT_FALSE(plain->Equals(*inv));
    // NaN differs from itself, so two nodes with a NaN threshold do not compare equal even when
    // everything else matches.
    EXPECT_FALSE(std::make_shared<EdgesFilter>(Leaf(l), Leaf(l), false, NAN)->Equals(*std::make_shared<EdgesFilter>(Leaf(l), Leaf(l), false, NAN)));
    EXPECT_THROW(std::make_shared<EdgesFilter>(Leaf(l), nullptr, false, 0.0f), Exception);
}

TEST(Edges, FromAnImageThroughGaussianDerivatives)
{
    // A bright square on black: the inverted map is dark far from its border
    // and bright along it.
    const Rect r{0, 0, 40, 40};
    LayerPtr in = MakeLayer(KernelFormat::RgbaF, r, [](int x, int y, int c) {
        return c == 3 ? 1.0 : (x >= 12 && x < 28 && y >= 12 && y < 28) ? 1.0 : 0.0;
    });
    // The factory builds two Gaussian nodes and makes them the inputs of the edges node, so the
    // test can walk from the result back to its derivatives.
    FilterPtr e = MakeEdgesFilter(Leaf(in), 2.0f, true, 0.0f);
    ASSERT_EQ(e->inputs.size(), 2u);
    auto* gx = dynamic_cast<GaussianConvolveFilter*>(e->inputs[0].get());
    auto* gy = dynamic_cast<GaussianConvolveFilter*>(e->inputs[1].get());
    // A cast to the wrong type gives null, so this must stop the test before the derivative fields
    // are read.
    ASSERT_TRUE(gx && gy);
    EXPECT_EQ(gx->derivativeX, 2);
    EXPECT_EQ(gx->derivativeY, 0);
    EXPECT_EQ(gy->derivativeX, 0);
    EXPECT_EQ(gy->derivativeY, 2);
    LayerPtr got = RenderWith(e, KernelFormat::RgbaF, r, kGeneric);
    // Both points lie in flat areas, (2, 2) ten pixels outside the square's corner and (20, 20) in
    // its middle. The tolerance leaves room for rounding when a derivative of a constant is
    // summed.
    EXPECT_NEAR(Sample(*got, 2, 2, 0, Depth::F), 0.0, 1e-4);
    EXPECT_NEAR(Sample(*got, 20, 20, 0, Depth::F), 0.0, 1e-4);
    double border = 0;
    // The maximum over x 8..15 spans the left border at x = 12, so the check does not depend on
    // which pixel holds the peak.
    for (int x = 8; x < 16; ++x)
        border = std::max(border, Sample(*got, x, 20, 0, Depth::F));
    EXPECT_GT(border, 0.01);
    EXPECT_EQ(Sample(*got, 20, 20, 3, Depth::F), 1.0);
}

// --- HSV correction ----------------------------------------------------------

TEST(HSVCC, QuotedValuesInEveryBuild)
{
    // h is in turns, while s and v act as factors 1 + s and 1 + v. Half a turn takes red to cyan,
    // and grey has no hue to turn. With s = 1 the distances from the largest channel double: (200,
    // 150, 100) has distances 0, 50, 100 and becomes (200, 100, 0). With s = -1 they vanish and
    // all three channels become 200.
    struct Row {
        float h, s, v;
        std::array<double, 3> in, want;
    } rows[] = {{0.5f, 0, 0, {255, 0, 0}, {0, 255, 255}},
                {0.5f, 0, 0, {128, 128, 128}, {128, 128, 128}},
                {0, 1, 0, {200, 150, 100}, {200, 100, 0}},
                {0, -1, 0, {200, 150, 100}, {200, 200, 200}},
                {1.5f, 0, 0, {255, 0, 0}, {0, 255, 255}}};  // beyond a turn: wraps
    for (CpuFeatures b : AllBuilds())
        for (KernelFormat f : {KernelFormat::Abgr8, KernelFormat::Argb8, KernelFormat::Bgra8, KernelFormat::Rgba8})
            for (const Row& r : rows) {
                // 10 pixels starting 4 bytes past an aligned address mix
                // single pixels and groups of four.
                LayerPtr in = Pixels(f, {0, 0, 10, 2}, [&](int, int) {
                    return std::array<double, 4>{r.in[0] / 255, r.in[1] / 255, r.in[2] / 255, 77 / 255.0};
                });
                LayerPtr got = RenderWith(std::make_shared<HSVCCFilter>(Leaf(in), r.h, r.s, r.v), f, {1, 0, 10, 2}, b);
                for (int x = 1; x < 10; ++x) {
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(Channel(*got, f, x, 1, k), r.want[k]) << KernelFormatName(f) << " build " << b << " x " << x;
                    EXPECT_EQ(Channel(*got, f, x, 1, 3), 77);
                }
            }
}

TEST(HSVCC, VectorBuildsAgreeWithGenericInEveryFormat)
{
    // A width of 23 is five groups of four and three pixels over, so both the group code and the
    // leftover pixels are compared.
    const Rect r{0, 0, 23, 7};
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        LayerPtr in = MakeLayer(f, r, [&](int x, int y, int c) {
            double v = Noise(x, y, c, d, 21);
            // S16 samples are made non-negative and halved, so this comparison does not cover
            // negative S16 colours.
            return d == Depth::S16 ? std::fabs(v) / 2 : v;
        });
        for (auto [h, s, v] : {std::array<float, 3>{0.3f, 0.4f, -0.2f}, {-0.7f, -0.5f, 0.6f}, {0.05f, 1.5f, 0}}) {
            // The generic result is rendered once per setting and serves as the reference for the
            // builds in the inner loop.
            LayerPtr gen = RenderWith(std::make_shared<HSVCCFilter>(Leaf(in), h, s, v), f, r, kGeneric);
            for (CpuFeatures b : AllBuilds()) {
                LayerPtr got = RenderWith(std::make_shared<HSVCCFilter>(Leaf(in), h, s, v), f, r, b);
                // Reciprocals and ties to even: one step; float to rounding.
                EXPECT_LE(MaxDiff(*got, *gen, r, d), d == Depth::F ? 2e-6 : 1.0) << KernelFormatName(f) << " build " << b;
                // Alpha passes bit for bit.
                for (int x = 0; x < r.x1; ++x)
                    ASSERT_EQ(Channel(*got, f, x, 3, 3), Channel(*in, f, x, 3, 3));
            }
        }
    }
}

TEST(HSVCC, HalvesRoundByBuild)
{
    // Grey at -2 / 16384 times 0.25 is y = -0.5: the generic build rounds
    // half away from zero (-1), the vector builds to even (0). White x 0.5 is
    // y = 127.5 in 8-bit: 128 in both.
    LayerPtr s16 = MakeLayer(KernelFormat::RgbaS16, {0, 0, 1, 1}, [](int, int, int c) { return c == 3 ? 16384.0 : -2.0; });
    LayerPtr u8 = MakeLayer(KernelFormat::Rgba8, {0, 0, 1, 1}, [](int, int, int c) { return c == 0 || c == 3 ? 255.0 : 0.0; });
    for (CpuFeatures b : AllBuilds()) {
        // A hue of 1 is a whole turn and leaves the colour where it was, so the value factor 1 -
        // 0.75 = 0.25 alone decides the result.
        LayerPtr a = RenderWith(std::make_shared<HSVCCFilter>(Leaf(s16), 1.0f, 0.0f, -0.75f), KernelFormat::RgbaS16, {0, 0, 1, 1}, b);
        EXPECT_EQ(Sample(*a, 0, 0, 0, Depth::S16), b == kGeneric ? -1 : 0) << b;
        // A lone pixel gets the arithmetic of a row's body in every build.
        LayerPtr c = RenderWith(std::make_shared<HSVCCFilter>(Leaf(u8), 1.0f, 0.0f, -0.5f), KernelFormat::Rgba8, {0, 0, 1, 1}, b);
        EXPECT_EQ(Sample(*c, 0, 0, 0, Depth::U8), 128) << b;
    }
}

TEST(PointColour, NaNColoursStoreTheLowerBound)
{
    TintParams p;
    for (int k = 0; k < 4; ++k) {
        p.amount[k] = 0.25f * k;
        p.color[k][0] = p.color[k][1] = p.color[k][2] = NAN;
    }
    LayerPtr in = MakeLayer(KernelFormat::RgbaS16, {0, 0, 1, 1}, [](int, int, int) { return 5000.0; });
    LayerPtr t = RenderWith(std::make_shared<TintFilter>(Leaf(in), p), KernelFormat::RgbaS16, {0, 0, 1, 1}, kGeneric);
    // The lower bound is that of the type, so NaN becomes -32768 in S16 and 0 in the U16 case
    // below, not black in both.
    EXPECT_EQ(Sample(*t, 0, 0, 0, Depth::S16), -32768);
    GradientParams g{{{NAN, 0, 0}, {NAN, 0, 0}, {NAN, 0, 0}, {NAN, 0, 0}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
    LayerPtr gr = RenderWith(std::make_shared<GradientFilter>(g), KernelFormat::RgbaU16, {0, 0, 1, 1}, kGeneric);
    EXPECT_EQ(Sample(*gr, 0, 0, 0, Depth::U16), 0);
    // NaN in the colours does not reach the alpha, which the gradient writes as white.
    EXPECT_EQ(Sample(*gr, 0, 0, 3, Depth::U16), 65535);
}

TEST(HSVCC, RowEdgesMatchTheBody)
{
    // One colour everywhere: whatever the alignment of the output row, the
    // single pixels at its edges give what the four-pixel body gives.
    for (KernelFormat f : {KernelFormat::Argb8, KernelFormat::RgbaU16, KernelFormat::BgraU15, KernelFormat::AbgrS16, KernelFormat::RgbaF}) {
        // Four channels of bits / 8 bytes make bits / 2 bytes per pixel: 4 for 8-bit, 8 for 16-bit
        // and 16 for float.
        const int px = InfoOf(f).bits / 2;
        LayerPtr in = Pixels(f, {0, 0, 10, 1}, [](int, int) { return std::array<double, 4>{0.63, 0.2, 0.41, 1}; });
        // The kernels are called directly rather than through RenderWith, because the test has to
        // choose the address of the output row itself.
        for (HSVCCEntry e : {HSVCCSsse3Entry(f), HSVCCSse2BuildOfSsse3Entry(f)}) {
            // An entry can be null for a format, and calling it would crash, so it is passed over.
            if (!e)
                continue;
            // The shift moves in whole pixels through one 16-byte block: 0, 4, 8 and 12 for 8-bit
            // formats, 0 and 8 for 16-bit ones, and just 0 for float.
            for (int shift = 0; shift < 16; shift += px) {
                // The alignment makes shift the true offset from a 16-byte boundary. The largest
                // row, ten float pixels, takes 160 of the 272 bytes.
                alignas(16) uint8_t buf[16 * 16 + 16];
                ImageView out{{0, 0, 10, 1}, buf + shift, 10 * px};
                Image::Progress p;
                ASSERT_TRUE(e(out, ImageView::FromLayer(*in), {0, 0, 10, 1}, p, 0.37f, 1.3f, 1.1f));
                // The input is one colour, so any byte that differs from pixel 0 can come only
                // from the path that handled the pixel.
                for (int x = 1; x < 10; ++x)
                    ASSERT_EQ(std::memcmp(out.data + x * px, out.data, px), 0) << KernelFormatName(f) << " shift " << shift;
            }
        }
    }
}

TEST(HSVCC, GraphAnswers)
{
    LayerPtr l = MakeLayer(KernelFormat::Rgba8, {0, 0, 2, 2}, [](int, int, int c) { return 40.0 * (c + 1); });
    // With hue and saturation at 0 the node presents itself as a levels node: its name is
    // "balance", and its value 0.5 becomes the scale 1.5 with alpha scaled by 1.
    auto neutral = std::make_shared<HSVCCFilter>(Leaf(l), 0.0f, 0.0f, 0.5f);
    EXPECT_STREQ(neutral->Name(), "balance");
    std::vector<KernelParam> p;
    neutral->KernelParams(p);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_STREQ(p[0].name, "scale");
    EXPECT_EQ(p[0].value[0].f, 1.5f);
    EXPECT_EQ(p[0].value[3].f, 1.0f);
    EXPECT_EQ(p[1].value[0].f, 0.0f);
    // On the CPU the levels kernels multiply the colour by 1.5; alpha stays.
    LayerPtr got = RenderWith(neutral, KernelFormat::Rgba8, {0, 0, 2, 2}, kGeneric);
    // The layer holds 40, 80, 120 and 160 in its four channels: 40 x 1.5 = 60 and 120 x 1.5 = 180,
    // while the alpha 160 stays.
    EXPECT_EQ(Sample(*got, 0, 0, 0, Depth::U8), 60);
    EXPECT_EQ(Sample(*got, 0, 0, 2, Depth::U8), 180);
    EXPECT_EQ(Sample(*got, 0, 0, 3, Depth::U8), 160);
    // Identity leaves the graph.
    EXPECT_EQ(std::make_shared<HSVCCFilter>(Leaf(l), 0.0f, 0.0f, 0.0f)->PassThroughInput(), 0);
    auto hsv = std::make_shared<HSVCCFilter>(Leaf(l), 0.1f, 0.2f, 0.3f);
    EXPECT_STREQ(hsv->Name(), "HSVCC");
    p.clear();
    hsv->KernelParams(p);
    EXPECT_STREQ(p[0].name, "ccH");
    EXPECT_STREQ(p[1].name, "ccSV");
    EXPECT_EQ(p[1].value[1].f, 1.3f);
    // A hue-neutral node is no levels node for the levels filter.
    auto plain = std::make_shared<BalanceFilter>(Leaf(l), 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, false);
    auto hueless = std::make_shared<HSVCCFilter>(Leaf(l), 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(plain->Equals(*hueless));
    EXPECT_FALSE(hueless->Equals(*plain));
    EXPECT_EQ(plain->Merge(std::make_shared<HSVCCFilter>(Leaf(l), 0.0f, 0.0f, 0.5f)), 0);
    // HSV merges HSV only; hues add and wrap, factors multiply.
    auto a = std::make_shared<HSVCCFilter>(Leaf(l), 0.75f, 0.5f, 1.0f);
    // Merge returns 1 and folds the other node into a; it returns 0 when it refuses. The hues give
    // 0.75 + 0.75 = 1.5, wrapped to 0.5; saturation is 1.5 x 2 = 3; value is 2 x 0.5 = 1.
    EXPECT_EQ(a->Merge(std::make_shared<HSVCCFilter>(Leaf(l), 0.75f, 1.0f, -0.5f)), 1);
    EXPECT_EQ(a->hueOffset, 0.5f);
    EXPECT_EQ(a->saturationFactor, 3.0f);
    EXPECT_EQ(a->valueFactor, 1.0f);
    EXPECT_EQ(a->Merge(plain), 0);
    EXPECT_FALSE(hsv->Equals(*std::make_shared<HSVCCFilter>(Leaf(l), 0.2f, 0.2f, 0.3f)));
    EXPECT_TRUE(hsv->Equals(*std::make_shared<HSVCCFilter>(Leaf(l), 0.1f, 0.2f, 0.3f)));
    EXPECT_EQ(hsv->ProgramSourceFor(GpuBackend::Cuda).Name(), "HSVCC");
}

// --- Tint --------------------------------------------------------------------

TEST(Tint, StopsAndModes)
{
    TintParams p;
    const float amounts[4] = {0.0f, 0.4f, 0.7f, 1.0f};
    const float colours[4][3] = {{0, 0, 0}, {1, 0.5f, 0.25f}, {0.2f, 0.2f, 0.2f}, {1, 1, 1}};
    std::memcpy(p.amount, amounts, sizeof amounts);
    std::memcpy(p.color, colours, sizeof colours);
    // Grey 0.1: a quarter into band 1.
    struct {
        // w is the share of colour 1 over the black colour 0. Grey 0.1 between stops 0 and 0.4
        // lies at 0.25; smoothstep makes that 0.25 x 0.25 x (3 - 0.5) = 0.15625, and the constant
        // mode stays at the lower stop. Mode 7 is not one of the named ones and behaves as linear.
        int mode;
        double w;
        const char* name;
    } modes[] = {{TintConst, 0, "tintConst"}, {TintLinear, 0.25, "tint"}, {TintSmoothstep, 0.15625, "tintSmoothstep"}, {7, 0.25, "tint"}};
    LayerPtr in = Pixels(KernelFormat::BgraF, {0, 0, 1, 1}, [](int, int) { return std::array<double, 4>{0.1, 0.1, 0.1, 5.0}; });
    for (auto& m : modes) {
        p.mode = m.mode;
        auto node = std::make_shared<TintFilter>(Leaf(in), p);
        EXPECT_STREQ(node->Name(), m.name);
        for (CpuFeatures b : AllBuilds()) {
            LayerPtr got = RenderWith(node, KernelFormat::BgraF, {0, 0, 1, 1}, b);
            EXPECT_NEAR(Channel(*got, KernelFormat::BgraF, 0, 0, 0), m.w, 1e-5) << m.name;
            EXPECT_NEAR(Channel(*got, KernelFormat::BgraF, 0, 0, 1), 0.5 * m.w, 1e-5);
            // Alpha passes through unchanged, even at 5.0, far above white.
            EXPECT_EQ(Channel(*got, KernelFormat::BgraF, 0, 0, 3), 5.0);
        }
    }
    // Ties: a luma on a stop takes that stop's colour; stores truncate and
    // saturate in every format.
    p.mode = TintLinear;
    // Red 0.5 at stop 1 makes truncation visible (127.5 in 8-bit), and red 2.0 at the last stop
    // makes saturation visible.
    p.color[1][0] = 0.5f;
    p.color[3][0] = 2.0f;
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        LayerPtr stops = Pixels(f, {0, 0, 3, 1}, [](int x, int) {
            double g = x == 0 ? 0.0 : x == 1 ? 0.4 : 1.0;
            return std::array<double, 4>{g, g, g, 1};
        });
        auto node = std::make_shared<TintFilter>(Leaf(stops), p);
        for (CpuFeatures b : AllBuilds()) {
            LayerPtr got = RenderWith(node, f, {0, 0, 3, 1}, b);
            EXPECT_EQ(Channel(*got, f, 0, 0, 0), Trunc(0, d)) << KernelFormatName(f);
            // The vector builds sum the luma products in memory order: for
            // orders other than RGBA the luma of grey 0.4 may fall an ulp
            // short of the stop.
            if (d == Depth::F && b != kGeneric) {
                EXPECT_NEAR(Channel(*got, f, 1, 0, 0), 0.5, 1e-6) << KernelFormatName(f);
            } else if (d == Depth::F || d == Depth::U8) {
                // The middle pixel is compared exactly only where it can sit on the stop: 0.4 of
                // white is 102 in 8-bit, whereas in S16 it is 6553.6, and the rounded sample lies
                // beside the stop.
                EXPECT_EQ(Channel(*got, f, 1, 0, 0), Trunc(0.5, d)) << KernelFormatName(f);
            }
            EXPECT_EQ(Channel(*got, f, 2, 0, 0), d == Depth::F ? 2.0 : Trunc(2.0, d)) << KernelFormatName(f);
        }
    }
    // NaN never equal.
    TintParams q = p;
    q.amount[2] = NAN;
    auto n = std::make_shared<TintFilter>(Leaf(in), q);
    // Even a node compared with itself is unequal here, so Equals goes by the values and takes no
    // shortcut on the address.
    EXPECT_FALSE(n->Equals(*n));
    std::vector<KernelParam> kp;
    n->KernelParams(kp);
    ASSERT_EQ(kp.size(), 8u);
    EXPECT_STREQ(kp[4].name, "color1");
    EXPECT_EQ(kp[7].value[3].f, 1.0f);
    p.mode = TintSmoothstep;
    auto sm = std::make_shared<TintFilter>(Leaf(in), p);
    // CUDA uses one program for the modes and picks the mode by extra text, while OpenCL has a
    // program named after the mode.
    EXPECT_EQ(sm->ProgramSourceFor(GpuBackend::Cuda).Name(), "Tint");
    EXPECT_EQ(sm->ProgramSourceFor(GpuBackend::Cuda).ExtraText(), "TintSmoothstep");
    EXPECT_EQ(sm->ProgramSourceFor(GpuBackend::OpenCL).Name(), "TintSmoothstep");
}

// --- Ramp and solid ------------------------------------------------------------

TEST(Ramp, PositionsAndColours)
{
    RampParams p{0.25f, 0.75f, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5f, 0.5f, 0.5f}, {0, 16}, {64, 16}};
    auto node = std::make_shared<RampFilter>(p);
    EXPECT_STREQ(node->Name(), "ramp");
    float dir[2];
    ComputeRampDirection(p, dir);
    // The direction is the vector between the points divided by its squared length, 64 / 4096 = 1
    // / 64, so a product with the offset from point 1 gives t directly. The pixel at x = 16 has t
    // = 0.25, which is amount1, and x = 64 has t = 1.
    EXPECT_EQ(dir[0], 0.015625f);
    EXPECT_EQ(dir[1], 0.0f);
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        for (CpuFeatures b : AllBuilds()) {
            // Starting at x = -4 and ending past 64 includes pixels outside both points. At -4 the
            // position is before point 1, and colour 1 is held.
            LayerPtr got = RenderWith(node, f, {-4, 0, 70, 3}, b);
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(Channel(*got, f, -4, y, 0), Trunc(1, d));
                EXPECT_EQ(Channel(*got, f, 16, y, 1), Trunc(1, d)) << KernelFormatName(f);  // t = amount1: colour 2
                EXPECT_EQ(Channel(*got, f, 16, y, 0), Trunc(0, d));
                // Colour 4: 0.5 truncates in the generic build and goes to
                // the nearest (ties to even) in the vector builds.
                EXPECT_EQ(Channel(*got, f, 64, y, 2), b == kGeneric ? Trunc(0.5, d) : d == Depth::F ? 0.5 : std::nearbyint(0.5 * WhiteOf(d)));
                EXPECT_EQ(Channel(*got, f, 64, y, 3), WhiteOf(d));
            }
        }
    }
    std::vector<KernelParam> kp;
    node->KernelParams(kp);
    ASSERT_EQ(kp.size(), 8u);
    EXPECT_STREQ(kp[3].name, "direction");
    EXPECT_EQ(kp[3].value[0].f, 0.015625f);
    // Four equal colours: solid, whatever the points.
    RampParams s{0.25f, 0.75f, {0.2f, 0.4f, 2}, {0.2f, 0.4f, 2}, {0.2f, 0.4f, 2}, {0.2f, 0.4f, 2}, {5, 5}, {5, 5}};
    // The two points coincide, which would leave a ramp without a direction, but a solid node
    // needs none and sends just its colour.
    auto solid = std::make_shared<RampFilter>(s);
    EXPECT_STREQ(solid->Name(), "solid");
    EXPECT_EQ(solid->ProgramSourceFor(GpuBackend::OpenCL).Name(), "Solid");
    kp.clear();
    solid->KernelParams(kp);
    ASSERT_EQ(kp.size(), 1u);
    EXPECT_STREQ(kp[0].name, "color");
    LayerPtr got = RenderWith(solid, KernelFormat::ArgbU15, {0, 0, 3, 3}, kGeneric);
    EXPECT_EQ(Channel(*got, KernelFormat::ArgbU15, 2, 2, 2), 32768);  // 2.0 saturates at white
    // 0.2 x 32768 = 6553.6 is stored as 6553; the float product is used so that the expectation
    // rounds as single precision does.
    EXPECT_EQ(Channel(*got, KernelFormat::ArgbU15, 2, 2, 0), std::trunc(0.2f * 32768.0f));
    // Coinciding points with different colours: a ramp, all colour 1.
    RampParams c = p;
    // The vector between the points has length 0 now, so dividing by its square has to be avoided;
    // the expected result is colour 1 all over.
    c.point2[0] = c.point1[0];
    c.point2[1] = c.point1[1];
    got = RenderWith(std::make_shared<RampFilter>(c), KernelFormat::Rgba8, {0, 0, 4, 4}, kGeneric);
    EXPECT_EQ(Sample(*got, 3, 3, 0, Depth::U8), 255);
    RampParams nan = p;
    nan.point1[0] = NAN;
    EXPECT_FALSE(std::make_shared<RampFilter>(nan)->Equals(*std::make_shared<RampFilter>(nan)));
    EXPECT_TRUE(node->Equals(*std::make_shared<RampFilter>(p)));
}

// --- Gradient ----------------------------------------------------------------

TEST(Gradient, WeightsAndFarPixels)
{
    // Points 2, 3 and 4 each lie 10 pixels from point 1, so at (10, 10) the three share one
    // weight.
    GradientParams g{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, {{10, 10}, {20, 10}, {10, 20}, {0, 10}}};
    auto node = std::make_shared<GradientFilter>(g);
    // Relative to point 1 the others weigh exp(-2) = 0.135, and dividing by the sum 1.406 gives
    // 0.711 and 0.096.
    const double w1 = 1 / (1 + 3 * std::exp(-2.0)), w2 = std::exp(-2.0) / (1 + 3 * std::exp(-2.0));
    EXPECT_NEAR(w1, 0.711, 5e-4);
    EXPECT_NEAR(w2, 0.096, 5e-4);
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        for (CpuFeatures b : GenericOnly()) {
            LayerPtr got = RenderWith(node, f, {9, 9, 11, 11}, b);
            // One step of tolerance for integers, because a tiny difference in the exponentials
            // can push a truncated value over a whole number.
            EXPECT_NEAR(Channel(*got, f, 10, 10, 0), Trunc(w1, d), d == Depth::F ? 1e-6 : 1) << KernelFormatName(f);
            EXPECT_NEAR(Channel(*got, f, 10, 10, 1), Trunc(w2, d), d == Depth::F ? 1e-6 : 1);
            EXPECT_EQ(Channel(*got, f, 10, 10, 3), WhiteOf(d));
        }
    }
    // Far beyond every point: no 0 / 0, the nearest point's colour.
    LayerPtr far = RenderWith(node, KernelFormat::RgbaF, {1000, 10, 1001, 11}, kGeneric);
    // The second point is the nearest at 980 pixels, so green comes out as 1.
    EXPECT_NEAR(Sample(*far, 1000, 10, 1, Depth::F), 1.0, 1e-6);
    // All points on one spot (R = 0): the mean of the tied colours.
    GradientParams same = g;
    for (auto& pt : same.point)
        pt[0] = pt[1] = 3;
    LayerPtr mean = RenderWith(std::make_shared<GradientFilter>(same), KernelFormat::RgbaF, {0, 0, 2, 2}, kGeneric);
    // Red is 1 in one of the four colours and 0 in the others, so equal weights give 0.25.
    EXPECT_NEAR(Sample(*mean, 1, 1, 0, Depth::F), 0.25, 1e-6);
    // 254.9 truncates to 254.
    GradientParams flat = g;
    for (auto& col : flat.color)
        col[0] = 0.9996f, col[1] = col[2] = 0;
    LayerPtr t = RenderWith(std::make_shared<GradientFilter>(flat), KernelFormat::Rgba8, {0, 0, 2, 2}, kGeneric);
    EXPECT_EQ(Sample(*t, 1, 1, 0, Depth::U8), 254);
    GradientParams other = g;
    other.color[2][1] = 0.5f;
    EXPECT_TRUE(node->Equals(*std::make_shared<GradientFilter>(g)));
    EXPECT_FALSE(node->Equals(*std::make_shared<GradientFilter>(other)));
}

// --- Light burst -------------------------------------------------------------

TEST(LightBurst, SamplesAndRegions)
{
    LayerPtr l = MakeLayer(KernelFormat::Rgba8, {0, 0, 20, 20}, [](int, int, int) { return 0.0; });
    auto n = [&](float r) { return std::make_shared<LightBurstFilter>(Leaf(l), r, 0, 0, 1)->Samples(); };
    // The sample count is the radius rounded up, with negative and NaN radii giving 0 and huge
    // ones held to kMaxSamples, so that no out-of-range float is turned into a count.
    EXPECT_EQ(n(2.0f), 2);
    EXPECT_EQ(n(2.1f), 3);
    EXPECT_EQ(n(-0.5f), 0);
    EXPECT_EQ(n(-5.0f), 0);
    EXPECT_EQ(n(NAN), 0);
    EXPECT_EQ(n(1e30f), LightBurstFilter::kMaxSamples);
    // Radius 2.1 means 3 samples, so the region grows by 3 on each side: 5 - 3 = 2 and 8 + 3 = 11.
    // The negative radius below adds nothing.
    EXPECT_EQ(std::make_shared<LightBurstFilter>(Leaf(l), 2.1f, 0, 0, 1)->InputRegion({5, 5, 8, 8}, 0), (Rect{2, 2, 11, 11}));
    EXPECT_EQ(std::make_shared<LightBurstFilter>(Leaf(l), -9.0f, 0, 0, 1)->InputRegion({5, 5, 8, 8}, 0), (Rect{5, 5, 8, 8}));
    EXPECT_THROW(std::make_shared<LightBurstFilter>(nullptr, 1, 0, 0, 1), Exception);
}

TEST(LightBurst, StreaksAwayFromTheCentre)
{
    // A bright pixel at (5, 5), centre (0, 5), radius 4: pixels behind it
    // (x 6..8) see it; the one toward the centre does not.
    for (KernelFormat f : {KernelFormat::Rgba8, KernelFormat::ArgbS16, KernelFormat::BgraU15, KernelFormat::RgbaF}) {
        const Depth d = InfoOf(f).depth;
        const double hi = d == Depth::F ? 0.75 : 200;
        LayerPtr in = MakeLayer(f, {0, 0, 12, 11}, [&](int x, int y, int) { return x == 5 && y == 5 ? hi : 0.0; });
        for (CpuFeatures b : GenericOnly()) {
            LayerPtr got = RenderWith(std::make_shared<LightBurstFilter>(Leaf(in), 4.0f, 0.0f, 5.0f, 1.0f), f, {0, 0, 12, 11}, b);
            EXPECT_EQ(Sample(*got, 4, 5, 0, d), 0);
            for (int x = 5; x <= 8; ++x)
                EXPECT_EQ(Sample(*got, x, 5, 0, d), hi) << KernelFormatName(f) << " x " << x;
            // Four samples are the pixel itself and three steps toward the centre, so x = 8 still
            // reaches 5 but x = 9 stops at 6. The streak keeps the full brightness because the
            // samples are not averaged.
            EXPECT_EQ(Sample(*got, 9, 5, 0, d), 0);
            // Amount 0 is the identity.
            LayerPtr same = RenderWith(std::make_shared<LightBurstFilter>(Leaf(in), 4.0f, 0.0f, 5.0f, 0.0f), f, {0, 0, 12, 11}, b);
            EXPECT_EQ(MaxDiff(*same, *in, {0, 0, 12, 11}, d), 0.0);
        }
    }
    // (209 - 200) x 0.1 + 200 = 200.9 truncates; an amount of 2 saturates.
    LayerPtr in = MakeLayer(KernelFormat::Rgba8, {0, 0, 3, 1}, [](int x, int, int) { return x == 1 ? 209.0 : 200.0; });
    LayerPtr got = RenderWith(std::make_shared<LightBurstFilter>(Leaf(in), 2.0f, 0.0f, 0.0f, 0.1f), KernelFormat::Rgba8, {0, 0, 3, 1}, kGeneric);
    EXPECT_EQ(Sample(*got, 2, 0, 0, Depth::U8), 200);
    // The brighter neighbour is 9 above the pixel: 200 + 9 x 12 = 308, held to 255.
    got = RenderWith(std::make_shared<LightBurstFilter>(Leaf(in), 2.0f, 0.0f, 0.0f, 12.0f), KernelFormat::Rgba8, {0, 0, 3, 1}, kGeneric);
    EXPECT_EQ(Sample(*got, 2, 0, 0, Depth::U8), 255);
}

// --- Edge extension ----------------------------------------------------------

TEST(Extend, ProgramAndBounds)
{
    // The value encodes x + y and the channel, so a sample tells which pixel it was copied from:
    // -4001 is channel 1 of (2, 2) and -6001 that of (3, 3).
    LayerPtr l = MakeLayer(KernelFormat::ArgbS16, {2, 2, 4, 4}, [](int x, int y, int c) { return -1000.0 * (x + y) - c; });
    auto e = std::make_shared<ExtendFilter>(Leaf(l));
    EXPECT_EQ(e->ProgramSourceFor(GpuBackend::OpenCL).Name(), "Extend");
    EXPECT_EQ(e->ProgramSourceFor(GpuBackend::Cuda).Name(), "Extend");
    EXPECT_TRUE(e->ProgramSourceFor(GpuBackend::Other).IsEmpty());
    EXPECT_EQ(e->BoundsExpression(), "infinite");
    // The request is cut to the input's own bounds, since pixels outside it are filled from its
    // border: x becomes 2..4 and y becomes 2..3.
    EXPECT_EQ(e->InputRegion({0, 0, 10, 3}, 0), (Rect{2, 2, 4, 3}));
    // Beyond a corner: the corner pixel, signed samples as they are.
    LayerPtr got = RenderWith(e, KernelFormat::ArgbS16, {0, 0, 6, 6}, kGeneric);
    EXPECT_EQ(Sample(*got, 0, 0, 1, Depth::S16), -4001);
    EXPECT_EQ(Sample(*got, 5, 5, 1, Depth::S16), -6001);
}

TEST(LightBurst, EmptyInputGivesZeros)
{
    // Nothing to clamp to: zeros, no read outside the input.
    LayerPtr some = MakeLayer(KernelFormat::Rgba8, {0, 0, 4, 4}, [](int, int, int) { return 9.0; });
    LayerPtr none = MakeLayer(KernelFormat::Rgba8, {0, 0, 0, 0}, [](int, int, int) { return 0.0; });
    // The output starts at 7, so a pixel the kernel leaves unwritten shows up as a difference from
    // zero.
    LayerPtr out = MakeLayer(KernelFormat::Rgba8, {0, 0, 4, 4}, [](int, int, int) { return 7.0; });
    auto node = std::make_shared<LightBurstFilter>(Leaf(some), 3.0f, 1.0f, 1.0f, 0.5f);
    MemoryHost host(1);
    // The node is built on a filled layer, and its render fields are then set by hand so that
    // RenderBand sees the empty one instead. The node keeps plain pointers to these locals, which
    // must live until the band is done.
    std::vector<Layer*> ins{none.get()};
    node->host = &host;
    node->outputLayer = out.get();
    node->inputLayers = &ins;
    node->RenderBand({0, 0, 4, 4}, 0, 4);
    EXPECT_EQ(MaxDiff(*out, *MakeLayer(KernelFormat::Rgba8, {0, 0, 4, 4}, [](int, int, int) { return 0.0; }), {0, 0, 4, 4}, Depth::U8), 0.0);
}
