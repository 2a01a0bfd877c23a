// Levels nodes: map derivation, names, graph answers, and the rendered values
// in every pixel format.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ip/colour/BalanceFilter.h"
#include "ip/colour/BrightnessContrastFilter.h"
#include "test_balance_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// NaN compares unequal to everything, itself included, so results that may be NaN are checked with
// std::isnan or by their bytes, never with EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The node is built from the raw pointer, so the tests hold the LayerPtr in a local for as long as
// the graph is in use.
FilterPtr Leaf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }

// Runs node's CPU render from its single input layer into a fresh layer of
// the format over r.
LayerPtr Render(const FilterPtr& node, const LayerPtr& in, KernelFormat f, const Rect& r, uint64_t threads = 1)
{
    // The pixels come from the layer passed here, not from a walk of the node's graph, so callers
    // pass the same layer that the node's leaf wraps.
    TestHost th(threads);
    LayerPtr out = MakeFormatLayer(f, r);
    std::vector<Layer*> ins{in.get()};
    node->RenderCpu(th.host(), *out, ins);
    return out;
}

// A 1 x n layer whose pixel i has colour v[i] in R, G and B and alpha a.
LayerPtr Row(KernelFormat f, const std::vector<double>& v, double a)
{
    // Rects are x0, y0, x1, y1 with the upper bounds excluded, so pixel i sits at x = i, y = 0.
    // Values are in the format's stored units, for instance 0 to 255 for 8-bit, not fractions of
    // white. Element 3 is alpha whatever the storage order.
    LayerPtr l = MakeFormatLayer(f, {0, 0, static_cast<int32_t>(v.size()), 1});
    for (size_t i = 0; i < v.size(); ++i) {
        for (int e = 0; e < 3; ++e)
            SetSample(*l, static_cast<int32_t>(i), 0, e, v[i]);
        SetSample(*l, static_cast<int32_t>(i), 0, 3, a);
    }
    return l;
}

// Colour outputs of Row through the kernels with scale s, offset o and, for
// the gamma variants, exponent e.
std::vector<double> Apply(KernelFormat f, const std::vector<double>& v, float s, float o, BalanceKernel k,
                          float e = 1, double alpha = 0)
{
    // This bypasses the filter nodes: scale, offset and exponent go to the kernel as given, so e
    // is the power itself and not the gamma a node takes. Reading back element 0 is enough because
    // Uniform gives the colour channels one map and Row gives them one value.
    LayerPtr in = Row(f, v, alpha);
    LayerPtr out = MakeFormatLayer(f, *in->Rect());
    VQ::Image::Progress none;
    BalanceRenderBand(f, k, ImageView::FromLayer(*out), ImageView::FromLayer(*in), *in->Rect(),
                      BalanceParams::Uniform(s, o, e), none);
    std::vector<double> r;
    for (size_t i = 0; i < v.size(); ++i)
        r.push_back(GetSample(*out, static_cast<int32_t>(i), 0, 0));
    return r;
}

} // namespace

// The slope is (th - tl) / (fh - fl) and the offset tl - fl * slope: 0.25..0.75 to 0..1 gives 1 /
// 0.5 = 2 and 0 - 0.25 * 2 = -0.5. An empty source range takes the slope 255, hence 0 - 0.5 * 255
// = -127.5. The limit of 255 holds upwards only: a slope of 1000 is cut to it, while -1000 stays.
TEST(BalanceMap, RangesAndLimits)
{
    struct Case {
        float fl, fh, tl, th, scale, offset;
    } cases[] = {
        {0.5f, 0.5f, 0, 1, 255, -127.5f},
        {0, 1, 0, 1000, 255, 0},
        {0, 1, 0, -1000, -1000, 0},
        {0.25f, 0.75f, 0, 1, 2, -0.5f},
    };
    for (const Case& c : cases) {
        ScaleOffsetPair so = LinearMapFromRanges(c.fl, c.fh, c.tl, c.th);
        EXPECT_FLOAT_EQ(so.scale, c.scale);
        EXPECT_FLOAT_EQ(so.offset, c.offset);
    }
    // A NaN bound has to come through as NaN; the limit on the slope must not turn it into 255.
    EXPECT_TRUE(std::isnan(LinearMapFromRanges(0, 1, kNaN, 1).scale));
}

// Contrast turns the line about mid-grey, so offset = 0.5 - 0.5 * scale when brightness is 0. A
// contrast of 0.5 gives the slope 1 / (1 - 0.5) = 2 and offset -0.5; a negative one gives 1 + c,
// so -0.5 yields 0.5 and 0.25. Contrast 1 would divide by zero and ends at the slope limit of 255.
// Brightness moves the offset alone, and not one for one: 0.51 shifts by 0.2.
TEST(BalanceMap, BrightnessContrast)
{
    struct Case {
        float b, c, scale, offset;
    } cases[] = {{0, 0.5f, 2, -0.5f}, {0.51f, 0, 1, 0.2f}, {0, -0.5f, 0.5f, 0.25f}, {0, 1, 255, -127.5f}};
    for (const Case& c : cases) {
        BrightnessContrastFilter n(nullptr, c.b, c.c, false);
        EXPECT_FLOAT_EQ(n.ScaleOffset().scale, c.scale) << c.b << " " << c.c;
        EXPECT_FLOAT_EQ(n.ScaleOffset().offset, c.offset) << c.b << " " << c.c;
    }
}

// The global map is x * 0.8 + 0.1, and the channel's own map is applied to its result. Channel 1
// maps to 0.5..1, so its scale is 0.8 * 0.5 = 0.4 and its offset 0.1 * 0.5 + 0.5 = 0.55. The
// opposite order would give the offset 0.5 * 0.8 + 0.1 = 0.5, which is how this test tells the two
// apart.
TEST(BalanceMap, PerChannelComposesGlobalFirst)
{
    const float fl[3] = {0, 0, 0}, fh[3] = {1, 1, 1}, tl[3] = {0, 0.5f, 0}, th[3] = {1, 1, 2};
    BalanceRGBFilter n(nullptr, 0, 1, 0.1f, 0.9f, fl, fh, tl, th, 1, false);
    auto so = n.ScaleOffset();
    EXPECT_FLOAT_EQ(so.scale[0], 0.8f);
    EXPECT_FLOAT_EQ(so.offset[0], 0.1f);
    EXPECT_FLOAT_EQ(so.scale[1], 0.4f);
    EXPECT_FLOAT_EQ(so.offset[1], 0.55f);
    EXPECT_FLOAT_EQ(so.scale[2], 1.6f);
    EXPECT_FLOAT_EQ(so.offset[2], 0.2f);
    // The fourth entry belongs to alpha and must be the exact identity, so it is compared without
    // tolerance.
    EXPECT_EQ(so.scale[3], 1.0f);
    EXPECT_EQ(so.offset[3], 0.0f);
}

// The kernel gets the exponent 1 / gamma: gamma 2 gives 0.5 and gamma 4 gives 0.25. Gamma 0 and
// NaN both end at the limit of 1000. Gamma exactly 1 selects the program without a power and drops
// the "gamma" entry. Per-channel nodes share the programs of the uniform ones, since the
// parameters already have one component per channel.
TEST(BalanceNode, NamesAndKernelParams)
{
    const float z[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    struct Case {
        FilterPtr node;
        const char* name;
        const char* program;
        float exponent;  // 0: no "gamma" entry
    } cases[] = {
        {std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 1, 1, false), "balance", "Balance", 0},
        {std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 1, 1, true), "balance clamp", "BalanceClamp", 0},
        {std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 1, 2, false), "balance gamma", "BalanceGamma", 0.5f},
        {std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 1, 0, true), "balance gamma clamp", "BalanceGammaClamp",
         1000},
        {std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 1, kNaN, false), "balance gamma", "BalanceGamma", 1000},
        {std::make_shared<BalanceRGBFilter>(nullptr, 0, 1, 0, 1, z, one, z, one, 1, false), "balance RGB", "Balance",
         0},
        {std::make_shared<BalanceRGBFilter>(nullptr, 0, 1, 0, 1, z, one, z, one, 1, true), "balance RGB clamp",
         "BalanceClamp", 0},
        {std::make_shared<BalanceRGBFilter>(nullptr, 0, 1, 0, 1, z, one, z, one, 0.5f, false), "balance RGB gamma",
         "BalanceGamma", 2},
        {std::make_shared<BalanceRGBFilter>(nullptr, 0, 1, 0, 1, z, one, z, one, 4, true), "balance RGB gamma clamp",
         "BalanceGammaClamp", 0.25f},
        {std::make_shared<BrightnessContrastFilter>(nullptr, 0, 0.5f, true), "brightness/contrast", "BalanceClamp", 0},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.node->Name(), c.name);
        EXPECT_EQ(c.node->ProgramSource(nullptr, nullptr, PixelFormat{}).Name(), c.program) << c.name;
        // The clamp and gamma variants give the same answer as the plain map, as none of them
        // looks beyond the pixel being written.
        EXPECT_EQ(c.node->FuseFlags(), 3);
        std::vector<KernelParam> p;
        c.node->KernelParams(p);
        // This has to be fatal, because the lines below index p[0], p[1] and, with gamma, p[2].
        ASSERT_EQ(p.size(), c.exponent == 0 ? 2u : 3u) << c.name;
        EXPECT_STREQ(p[0].name, "scale");
        EXPECT_STREQ(p[1].name, "offset");
        EXPECT_EQ(p[0].kind, KernelParam::kFloat4);
        // Alpha goes through the same vector arithmetic as colour, so its scale of 1, offset of 0
        // and exponent of 1 are what leave it unchanged.
        EXPECT_EQ(p[0].value[3].f, 1.0f);
        EXPECT_EQ(p[1].value[3].f, 0.0f);
        if (c.exponent != 0) {
            EXPECT_STREQ(p[2].name, "gamma");
            EXPECT_FLOAT_EQ(p[2].value[0].f, c.exponent);
            EXPECT_EQ(p[2].value[3].f, 1.0f);
        }
    }
    // The brightness/contrast map reaches the kernel parameters.
    std::vector<KernelParam> p;
    BrightnessContrastFilter(nullptr, 0, 0.5f, false).KernelParams(p);
    EXPECT_FLOAT_EQ(p[0].value[0].f, 2.0f);
    EXPECT_FLOAT_EQ(p[1].value[2].f, -0.5f);
}

// PassThroughInput gives the index of the input that can stand in for the node, or -1 when the
// node has to render. Clamping rules a pass-through out even for the identity map, because float
// values above 1 would change.
TEST(BalanceNode, PassThroughAndEquality)
{
    const float z[3] = {0, 0, 0}, one[3] = {1, 1, 1}, half[3] = {0.5f, 0.5f, 0.5f};
    EXPECT_EQ(BalanceFilter(nullptr, 0, 1, 0, 1, 1, false).PassThroughInput(), 0);
    EXPECT_EQ(BalanceFilter(nullptr, 0, 1, 0, 1, 1, true).PassThroughInput(), -1);
    // This literal is the next float above 1, so gamma is compared with 1 exactly and without a
    // tolerance.
    EXPECT_EQ(BalanceFilter(nullptr, 0, 1, 0, 1, 1.0000001f, false).PassThroughInput(), -1);
    // The same empty range in and out renders with slope 255: kept.
    EXPECT_EQ(BalanceFilter(nullptr, 0.5f, 0.5f, 0.5f, 0.5f, 1, false).PassThroughInput(), -1);
    EXPECT_EQ(BrightnessContrastFilter(nullptr, 0, 0, false).PassThroughInput(), 0);
    EXPECT_EQ(BrightnessContrastFilter(nullptr, 0.1f, 0, false).PassThroughInput(), -1);
    EXPECT_EQ(BrightnessContrastFilter(nullptr, 0, 0, true).PassThroughInput(), -1);
    EXPECT_EQ(BalanceRGBFilter(nullptr, 0, 1, 0, 1, z, one, z, one, 1, false).PassThroughInput(), 0);
    EXPECT_EQ(BalanceRGBFilter(nullptr, 0, 1, 0, 1, z, one, z, half, 1, false).PassThroughInput(), -1);
    // Equal ranges in and out do not make an identity here either: an empty channel range has
    // slope 255, as in the uniform node.
    EXPECT_EQ(BalanceRGBFilter(nullptr, 0, 1, 0, 1, half, half, half, half, 1, false).PassThroughInput(), -1);

    BalanceFilter a(nullptr, 0, 1, 0, 1, 2, false), b(nullptr, 0, 1, 0, 1, 3, false);
    BalanceFilter c(nullptr, 0, 1, 0, 1, 2, false), n(nullptr, kNaN, 1, 0, 1, 2, false);
    EXPECT_FALSE(a.Equals(b));
    EXPECT_TRUE(a.Equals(c));
    // A node holding a NaN is not even equal to itself, so Equals compares the float values and
    // must not take a shortcut on the address.
    EXPECT_FALSE(n.Equals(n));
    BalanceFilter bal(nullptr, 0, 1, 0, 1, 1, false), balc(nullptr, 0, 1, 0, 1, 1, true);
    EXPECT_FALSE(bal.Equals(balc));
    BrightnessContrastFilter bc1(nullptr, 0.1f, 0.2f, false), bc2(nullptr, 0.1f, 0.3f, false);
    EXPECT_FALSE(bc1.Equals(bc2));
    EXPECT_TRUE(bc1.Equals(BrightnessContrastFilter(nullptr, 0.1f, 0.2f, false)));
}

// The comparisons are between pointers: the optimiser has to hand back the very leaf or node it
// was given, not an equal copy.
TEST(BalanceNode, OptimiserRemovesIdentity)
{
    LayerPtr in = Row(KernelFormat::Rgba8, {10, 20}, 255);
    FilterPtr leaf = Leaf(in);
    FilterPtr id = std::make_shared<BalanceFilter>(leaf, 0, 1, 0, 1, 1, false);
    TestHost th;
    EXPECT_EQ(FilterBase::PrepareGraph(id, th.host(), nullptr, nullptr), leaf);
    FilterPtr kept = std::make_shared<BalanceFilter>(leaf, 0, 1, 0, 1, 1, true);
    EXPECT_EQ(FilterBase::PrepareGraph(kept, th.host(), nullptr, nullptr), kept);
}

// Merge folds the input's map into this node in place and returns 1, or returns 0 and leaves the
// node alone. It may accept only if one line gives the same result as two rendered steps,
// including the floor at 0 that the input's render applies to its output.
TEST(BalanceNode, MergeOnlyWhenExact)
{
    auto inner = [] { return std::make_shared<BalanceFilter>(nullptr, 0, 1, 0.1f, 0.9f, 1, false); };
    {
        BalanceFilter outer(nullptr, 0, 1, 0, 0.5f, 1, false);
        EXPECT_EQ(outer.Merge(inner()), 1);
        // The input's output range is sent through the outer map x * 0.5: 0.1 becomes 0.05 and 0.9
        // becomes 0.45, while the source range stays 0..1.
        EXPECT_FLOAT_EQ(outer.toLow, 0.05f);
        EXPECT_FLOAT_EQ(outer.toHigh, 0.45f);
        EXPECT_EQ(outer.fromLow, 0.0f);
        EXPECT_EQ(outer.fromHigh, 1.0f);
    }
    // Each pair breaks one condition for an exact merge. A clamped input cuts values above 1 that
    // a single line would carry on. Gamma on the outer node puts a power between the two lines.
    // With a lifted floor, x = -1 gives -0.7 from the input, floored to 0 and raised to 0.2,
    // whereas one line gives about -0.01. Slopes of 200 and 2 make 400, which the limit of 255
    // would cut.
    struct Case {
        const char* why;
        FilterPtr outer, input;
    } refused[] = {
        {"clamped input", std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 0.5f, 1, false),
         std::make_shared<BalanceFilter>(nullptr, 0, 1, 0.1f, 0.9f, 1, true)},
        {"gamma on this node", std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 0.5f, 2, false), inner()},
        {"empty own range", std::make_shared<BalanceFilter>(nullptr, 0.5f, 0.5f, 0, 1, 1, false), inner()},
        {"empty input range", std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 0.5f, 1, false),
         std::make_shared<BalanceFilter>(nullptr, 0.5f, 0.5f, 0, 1, 1, false)},
        {"lifted floor", std::make_shared<BalanceFilter>(nullptr, 0, 1, 0.2f, 0.5f, 1, false), inner()},
        {"composed slope above 255", std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 200, 1, false),
         std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 2, 1, false)},
        {"brightness/contrast", std::make_shared<BrightnessContrastFilter>(nullptr, 0.1f, 0, false), inner()},
        {"derived input", std::make_shared<BalanceFilter>(nullptr, 0, 1, 0, 0.5f, 1, false),
         std::make_shared<BrightnessContrastFilter>(nullptr, 0.1f, 0, false)},
    };
    for (const Case& c : refused) {
        // The cast is unchecked, so an outer node added to the table must be a BalanceFilter or
        // derive from it.
        auto& o = static_cast<BalanceFilter&>(*c.outer);
        // The range is saved first because a refusal must not leave a half-changed node; the
        // comparison below is exact.
        float lo = o.toLow, hi = o.toHigh;
        EXPECT_EQ(o.Merge(c.input), 0) << c.why;
        EXPECT_EQ(o.toLow, lo) << c.why;
        EXPECT_EQ(o.toHigh, hi) << c.why;
    }
}

// The maps are 1.1x - 0.2 and then about 0.556x - 0.056, together about 0.611x - 0.167. The second
// offset is not positive, so whatever the first map floors to 0 ends at 0 either way: 0.1 gives
// -0.09, then 0, then 0, and the merged line is below 0 there too.
TEST(BalanceNode, MergedGraphRendersLikeTheChain)
{
    // Float values below 0 and above 1: the merged line must agree with the
    // floor of the absorbed map everywhere.
    std::vector<double> v = {-2, -0.3, 0, 0.1, 0.5, 0.9, 1, 1.7, 40};
    LayerPtr in = Row(KernelFormat::RgbaF, v, 0.5);
    // Merging changes nodes in place, so the chain is built fresh here and the stepwise render
    // below uses nodes of its own.
    auto chain = [&] {
        auto a = std::make_shared<BalanceFilter>(Leaf(in), 0, 1, -0.2f, 0.9f, 1, false);
        return std::make_shared<BalanceFilter>(a, 0.1f, 1, 0, 0.5f, 1, false);
    };
    TestHost th;
    FilterPtr merged = FilterBase::PrepareGraph(chain(), th.host(), nullptr, nullptr);
    // The two nodes became one, reading the image directly.
    ASSERT_EQ(merged->GraphPassCount(), 1u);
    ASSERT_TRUE(merged->inputs[0]->IsLayerNode());
    LayerPtr a = Render(merged, in, KernelFormat::RgbaF, *in->Rect());
    // The same two maps applied one after the other.
    auto first = std::make_shared<BalanceFilter>(Leaf(in), 0, 1, -0.2f, 0.9f, 1, false);
    LayerPtr mid = Render(first, in, KernelFormat::RgbaF, *in->Rect());
    auto second = std::make_shared<BalanceFilter>(Leaf(mid), 0.1f, 1, 0, 0.5f, 1, false);
    LayerPtr b = Render(second, mid, KernelFormat::RgbaF, *in->Rect());
    // Two steps round twice and the merged line once, so equality holds only within a tolerance.
    for (int32_t x = 0; x < static_cast<int32_t>(v.size()); ++x)
        EXPECT_NEAR(GetSample(*a, x, 0, 0), GetSample(*b, x, 0, 0), 1e-5) << v[static_cast<size_t>(x)];
}

// White and black through every variant in every format: colour becomes
// scale + offset or offset alone, alpha keeps its stored value.
TEST(BalanceRender, WhiteAndBlackInEveryFormat)
{
    struct Variant {
        float gamma;
        bool clamp;
        BalanceKernel k;
    } variants[] = {{1, false, BalanceKernel::Balance}, {1, true, BalanceKernel::BalanceClamp}, {2, false, BalanceKernel::BalanceGamma}, {2, true, BalanceKernel::BalanceGammaClamp}};
    for (KernelFormat f : kAllFormats) {
        const double W = WhiteOf(f);
        const bool isFloat = Describe(f).bits == 32;
        // Alpha is chosen to show any processing: above white for white 0x8000, negative for the
        // signed and float formats, and a third of white elsewhere. Clamping, flooring or scaling
        // it would change the stored value.
        const double alpha = Describe(f).white == 0x8000 ? 0x9000 : Describe(f).white == 0x4000 ? -100 : isFloat ? -3 : W / 3;
        for (const Variant& var : variants) {
            std::vector<double> white = Apply(f, {W}, 0.5f, 0.25f, var.k, 0.5f, alpha);
            std::vector<double> black = Apply(f, {0}, 2.0f, 0.1f, var.k, 0.5f, alpha);
            // A power leaves 0 and 1 where they are, so one expectation serves all four variants.
            // In 8 bits white gives 0.75 * 255 = 191.25, stored as 191, and black gives 0.1 * 255
            // = 25.5, which rounds up to 26.
            double expWhite = isFloat ? 0.75 : std::floor(0.75 * W + 0.5);
            double expBlack = isFloat ? 0.1f : std::floor(0.1f * static_cast<float>(W) + 0.5f);
            ASSERT_EQ(white.size(), 1u);
            EXPECT_NEAR(white[0], expWhite, isFloat ? 1e-7 : 0) << KernelFormatName(f);
            EXPECT_NEAR(black[0], expBlack, isFloat ? 1e-7 : 0) << KernelFormatName(f);
            // Every colour channel is mapped and alpha is untouched.
            LayerPtr in = Row(f, {W}, alpha);
            // The range 0..1 to 0.25..0.75 is again scale 0.5 and offset 0.25, and gamma 2 is
            // exponent 0.5, so the node must match the direct kernel call exactly.
            auto node = std::make_shared<BalanceFilter>(Leaf(in), 0, 1, 0.25f, 0.75f, var.gamma, var.clamp);
            LayerPtr out = Render(node, in, f, *in->Rect());
            for (int e = 0; e < 3; ++e)
                EXPECT_EQ(GetSample(*out, 0, 0, e), white[0]) << KernelFormatName(f) << " element " << e;
            EXPECT_EQ(GetSample(*out, 0, 0, 3), alpha) << KernelFormatName(f);
        }
    }
}

TEST(BalanceRender, QuotedValues8Bit)
{
    // The generic build's values (ties round up); the vector builds have
    // their own tests.
    VQ::Testing::ScopedCpuFeatures generic(0);
    const KernelFormat f = KernelFormat::Bgra8;
    auto all = [] {
        std::vector<double> v(256);
        for (int i = 0; i < 256; ++i)
            v[static_cast<size_t>(i)] = i;
        return v;
    }();
    // The identity map must bring back all 256 codes despite the trip through fractions of white.
    EXPECT_EQ(Apply(f, all, 1, 0, BalanceKernel::Balance), all);
    EXPECT_EQ(Apply(f, {0}, 2, 0.1f, BalanceKernel::BalanceClamp), std::vector<double>{26});
    // An offset of half a level lands on ties: 0 becomes 0.5 and is stored as 1, and 254 becomes
    // 254.5 and is stored as 255.
    EXPECT_EQ(Apply(f, {0, 254}, 1, 0.5f / 255, BalanceKernel::Balance), (std::vector<double>{1, 255}));
    // Exponent 0.5 is a square root on fractions of white: 16 gives sqrt(16 / 255) * 255 = 63.9,
    // stored as 64.
    EXPECT_EQ(Apply(f, {16, 64, 128}, 1, 0, BalanceKernel::BalanceGamma, 0.5f), (std::vector<double>{64, 128, 181}));
    // Gamma 0.001 is exponent 1000, under which white alone survives: (254 / 255)^1000 is about
    // 0.0197, or 5 of 255, and 253 already rounds to 0.
    EXPECT_EQ(Apply(f, {255, 254, 253, 0}, 1, 0, BalanceKernel::BalanceGamma, BalanceExponent(0.001f)), (std::vector<double>{255, 5, 0, 0}));
    // At the other end the exponent is 0.001: code 1 rises to about 253.6 and is stored as 254,
    // while 0 has to stay 0.
    EXPECT_EQ(Apply(f, {1, 0}, 1, 0, BalanceKernel::BalanceGamma, BalanceExponent(1000)), (std::vector<double>{254, 0}));
    // With slope 255 the step from black to white is about one code wide: 127 gives -0.5 and is
    // floored, 128 gives 0.5 and is stored as 128, and 129 gives 1.5 and is clamped to white.
    std::vector<double> steep = Apply(f, all, 255, -127.5f, BalanceKernel::BalanceClamp);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(steep[static_cast<size_t>(i)], i <= 127 ? 0 : i == 128 ? 128 : 255) << i;
}

// White is 16384 in the signed format, so without clamp values may pass it until the type ends:
// 16384 * 2 = 32768 is stored as 32767, and -50 is floored to 0. With clamp the top is white
// itself. The 0x8000 format stops at white even without clamp, so 0x9000 comes back as 0x8000.
TEST(BalanceRender, QuotedValues16Bit)
{
    EXPECT_EQ(Apply(KernelFormat::RgbaS16, {12000, 16384, -50, 300}, 2, 0, BalanceKernel::Balance),
              (std::vector<double>{24000, 32767, 0, 600}));
    EXPECT_EQ(Apply(KernelFormat::RgbaS16, {12000, 16384}, 2, 0, BalanceKernel::BalanceClamp), (std::vector<double>{16384, 16384}));
    EXPECT_EQ(Apply(KernelFormat::ArgbU15, {0x9000, 0x8000, 1234}, 1, 0, BalanceKernel::Balance),
              (std::vector<double>{0x8000, 0x8000, 1234}));
    // The neighbours of both ends and the middle are included because an inexact conversion to
    // float and back would show there as a shift by one.
    std::vector<double> u16 = {0, 1, 32767, 65534, 65535};
    EXPECT_EQ(Apply(KernelFormat::RgbaU16, u16, 1, 0, BalanceKernel::Balance), u16);
}

TEST(BalanceRender, QuotedValuesFloat)
{
    // The generic build's values (a NaN passes the power); the vector builds
    // have their own tests.
    VQ::Testing::ScopedCpuFeatures generic(0);
    const KernelFormat f = KernelFormat::ArgbF;
    // A fatal assertion needs a function returning void and leaves only this lambda, so the checks
    // after a failed call still run.
    auto near = [](const std::vector<double>& a, const std::vector<double>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_NEAR(a[i], b[i], 1e-7) << i;
    };
    // Float output is floored at 0 but has no upper bound unless the kernel clamps: 0.1 - 0.25
    // gives 0, and 2 - 0.25 stays 1.75.
    near(Apply(f, {0.1, 0.5, 2.0}, 1, -0.25f, BalanceKernel::Balance), {0, 0.25, 1.75});
    near(Apply(f, {-0.5}, 1, 0.25f, BalanceKernel::BalanceClamp), {0});
    // The gamma kernels floor the input before the power, so -0.5 counts as 0 and gives 0.25. The
    // kernel without gamma above computes -0.5 + 0.25 and floors the sum to 0.
    near(Apply(f, {-0.5}, 1, 0.25f, BalanceKernel::BalanceGamma, 1), {0.25});
    // Without gamma a negative input is not floored first: -1 times -1 is 1.
    near(Apply(f, {-1, 0.25}, -1, 0, BalanceKernel::BalanceClamp), {1, 0});
    std::vector<double> nan = Apply(f, {kNaN}, 2, 0.1f, BalanceKernel::BalanceGammaClamp);
    EXPECT_TRUE(std::isnan(nan[0]));
    EXPECT_EQ(Apply(f, {kInf}, 1, 0, BalanceKernel::BalanceClamp)[0], 1.0);
    EXPECT_EQ(Apply(f, {kInf}, 1, 0, BalanceKernel::Balance)[0], kInf);
    // Alpha copied bit for bit, NaN included.
    for (float a : {-3.0f, 7.0f, kNaN}) {
        LayerPtr in = Row(f, {0.5}, a);
        auto node = std::make_shared<BalanceFilter>(Leaf(in), 0, 1, 0.3f, 0.2f, 2, true);
        LayerPtr out = Render(node, in, f, *in->Rect());
        // Alpha comes first in this format, so the pixel's first four bytes are the alpha float.
        // Comparing bytes is what allows NaN in the list.
        EXPECT_EQ(std::memcmp(out->PixelAddress(0, 0), in->PixelAddress(0, 0), 4), 0);
    }
}

// White gives 0.5, 1 and 0.2 in the three channels. Since these differ, a kernel that mixes up the
// storage order fails in at least two of them. The third channel maps to the empty range 0.2..0.2,
// a slope of 0, which is valid on the output side.
TEST(BalanceRender, PerChannelMapsFollowTheChannelOrder)
{
    const float fl[3] = {0, 0, 0}, fh[3] = {1, 1, 1}, tl[3] = {0, 0.5f, 0.2f}, th[3] = {0.5f, 1, 0.2f};
    for (KernelFormat f : kAllFormats) {
        const double W = WhiteOf(f);
        LayerPtr in = Row(f, {W, W}, W);
        auto node = std::make_shared<BalanceRGBFilter>(Leaf(in), 0, 1, 0, 1, fl, fh, tl, th, 1, false);
        LayerPtr out = Render(node, in, f, *in->Rect());
        const double expect[3] = {0.5, 1, 0.2};
        for (int e = 0; e < 3; ++e) {
            double want = Describe(f).bits == 32 ? expect[e] : std::floor(static_cast<float>(expect[e]) * static_cast<float>(W) + 0.5f);
            // The second pixel is checked so that the step from one pixel to the next counts as
            // well.
            EXPECT_NEAR(GetSample(*out, 1, 0, e), want, Describe(f).bits == 32 ? 1e-7 : 0) << KernelFormatName(f) << e;
        }
        EXPECT_EQ(GetSample(*out, 1, 0, 3), W);
    }
}

TEST(BalanceRender, BandsThreadsAndBottomUpRows)
{
    // A 37 x 70 image rendered with 4 bands, read bottom-up and offset,
    // equals the same image rendered in one band from a top-down copy.
    const Rect r{5, -3, 42, 67};
    LayerPtr up = MakeFormatLayer(KernelFormat::Rgba8, r, true);
    LayerPtr down = MakeFormatLayer(KernelFormat::Rgba8, r);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int e = 0; e < 4; ++e) {
                // The value depends on column, row and element, so a misplaced one shows up. The
                // mask keeps it in 0..255 for negative sums too: x = 5, y = -3, e = 0 gives -4,
                // stored as 252.
                double v = (x * 7 + y * 13 + e * 31) & 255;
                SetSample(*up, x, y, e, v);
                SetSample(*down, x, y, e, v);
            }
    auto b = Render(std::make_shared<BalanceFilter>(Leaf(down), 0.1f, 0.8f, 0, 1, 1.5f, false), down, KernelFormat::Rgba8, r, 1);
    // Every feature word gives the same pixels (the instruction-set builds
    // of these kernels fall through to the generic one).
    for (VQ::CpuFeatures cpu : {0u, uint32_t(VQ::kCpuSSE2), uint32_t(VQ::kCpuSSE2 | VQ::kCpuSSE41)}) {
        // The override ends with each pass of the loop, so the next feature word starts from the
        // machine's own set, as does the render after the loop.
        VQ::Testing::ScopedCpuFeatures force(cpu);
        auto a = Render(std::make_shared<BalanceFilter>(Leaf(up), 0.1f, 0.8f, 0, 1, 1.5f, false), up, KernelFormat::Rgba8, r, 4);
        EXPECT_TRUE(SamePixels(*a, *b, r)) << cpu;
    }
    auto a = Render(std::make_shared<BalanceFilter>(Leaf(up), 0.1f, 0.8f, 0, 1, 1.5f, false), up, KernelFormat::Rgba8, r, 4);
    EXPECT_EQ(GetSample(*a, 10, 10, 3), GetSample(*down, 10, 10, 3));
}

TEST(BalanceRender, RefusesFormatsWithoutKernel)
{
    // A 16-bit layer with white 0x8000 in RGBA order has no kernel format.
    LayerPtr in = MakeMemoryLayer({0, 0, 4, 4}, 16, 0x8000, {0, 1, 2, 3});
    LayerPtr out = MakeMemoryLayer({0, 0, 4, 4}, 16, 0x8000, {0, 1, 2, 3});
    auto node = std::make_shared<BalanceFilter>(Leaf(in), 0.1f, 0.8f, 0, 1, 1, false);
    TestHost th;
    std::vector<Layer*> ins{in.get()};
    EXPECT_THROW(node->RenderCpu(th.host(), *out, ins), VQ::Exception);
    // An input that does not cover the output is refused, not read past.
    LayerPtr small = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 4, 3});
    LayerPtr big = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 4, 4});
    std::vector<Layer*> smallIn{small.get()};
    EXPECT_THROW(node->RenderCpu(th.host(), *big, smallIn), VQ::Exception);
}

// A report is due before row 0 and then every 32 rows, counted from the top of the region and not
// of the image. Rows 2 to 35 are 33 rows, giving (0, 33) and (32, 33), with no closing call at 33.
// A region without rows reports nothing, while one without columns still reports its 40 rows.
TEST(BalanceRender, ProgressEvery32RowsOfTheRegion)
{
    struct Rec : VQ::Image::Progress {
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        void Update(uint64_t d, uint64_t t) override { calls.emplace_back(d, t); }
    };
    using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
    for (KernelFormat f : {KernelFormat::Rgba8, KernelFormat::BgraF}) {
        LayerPtr l = MakeFormatLayer(f, {0, 0, 4, 40});
        struct Case {
            Rect region;
            Calls calls;
        } cases[] = {{{0, 2, 4, 35}, {{0, 33}, {32, 33}}}, {{0, 0, 4, 1}, {{0, 1}}}, {{0, 5, 4, 5}, {}},
                     {{2, 0, 2, 40}, {{0, 40}, {32, 40}}}};
        for (const Case& c : cases) {
            Rec p;
            // Input and output are the same layer, which suits a kernel that needs just the pixel
            // it is writing; the calls are checked here, not the pixels.
            BalanceRenderBand(f, BalanceKernel::BalanceGamma, ImageView::FromLayer(*l), ImageView::FromLayer(*l),
                              c.region, BalanceParams::Uniform(1, 0, 2), p);
            EXPECT_EQ(p.calls, c.calls);
        }
    }
}
