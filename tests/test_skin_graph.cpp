// The skin graph as built from parameters: node names and links for the
// default parameters, every output type, a mask layer, the edge map and the
// effects chain; blend-mode names; the context cache and plug-in lifetime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/detail/MinMaxFilter.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/MemoryHost.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::IP::FilterLayer;
using VQ::IP::FilterPtr;
using VQ::IP::Rect;
using VQ::Test::TestSkinPlugin;
using VQ::Test::TestSkinPluginAlpha;

std::shared_ptr<FilterLayer> Placeholder(const Rect& r)
{
    auto n = std::make_shared<FilterLayer>();
    n->storedBounds = r;
    return n;
}

std::string Name(const FilterPtr& n) { return n ? n->Name() : "<none>"; }
const FilterPtr& In(const FilterPtr& n, size_t i)
{
    static const FilterPtr none;
    return n && i < n->inputs.size() ? n->inputs[i] : none;
}

struct GraphFixture : ::testing::Test {
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    std::shared_ptr<FilterLayer> source = Placeholder({0, 0, 540, 540});
    void SetUp() override
    {
        plugin.DefineParameters(params);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
    }
    FilterPtr Build(OutputType type = OutputType::Default, FilterPtr mask = nullptr)
    {
        return BuildFilterGraph(GraphInputs{&plugin, source, mask}, params, false, false, nullptr, nullptr, nullptr,
                                type, nullptr);
    }
};

TEST_F(GraphFixture, DefaultParametersBuildTheSmoothingChain)
{
    FilterPtr root = Build();
    // CopyAlpha(ColorKey(source, Grain(source, BlurLayers)), source)
    ASSERT_EQ(Name(root), "CopyAlpha");
    EXPECT_EQ(In(root, 1), source);
    FilterPtr key = In(root, 0);
    ASSERT_EQ(Name(key), "ColorKey");
    EXPECT_EQ(In(key, 0), source);
    FilterPtr grain = In(key, 1);
    ASSERT_EQ(Name(grain), "grain");
    EXPECT_EQ(In(grain, 0), source);
    FilterPtr blur = In(grain, 1);
    ASSERT_EQ(Name(blur), "blurLayers");
    ASSERT_EQ(blur->inputs.size(), 3u);
    EXPECT_EQ(In(blur, 0), source);
    auto* mix = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(blur.get());
    ASSERT_NE(mix, nullptr);
    EXPECT_FLOAT_EQ(mix->scale1, 0.0f);
    EXPECT_FLOAT_EQ(mix->scale2, 0.85f);
    // Smoothing 20 on a 540-pixel square: factor 540 / 270 = 2, radius 40.
    EXPECT_FLOAT_EQ(mix->blur1->sigmaX, 40.0f);
    EXPECT_FLOAT_EQ(mix->blur2->sigmaX, 40.0f);
    EXPECT_FLOAT_EQ(mix->blur1->sigmaRange, 0.4f);
    EXPECT_FLOAT_EQ(mix->blur2->sigmaRange, 0.1f);
    // Contrast 100: an edge map of radius (40 + 10) + 0.5 -> 50 on the first blur.
    ASSERT_EQ(mix->blur1->inputs.size(), 2u);
    EXPECT_EQ(mix->blur2->inputs.size(), 1u);
    EXPECT_FALSE(mix->blur1->secondInputIsGuide);
    EXPECT_FLOAT_EQ(mix->blur1->edgeScale, 1.0f);
    FilterPtr diff = In(mix->blur1, 1);
    ASSERT_EQ(Name(diff), "difference");
    EXPECT_EQ(Name(In(diff, 0)), "minFilter");
    EXPECT_EQ(Name(In(diff, 1)), "maxFilter");
    EXPECT_EQ(In(In(diff, 0), 0), source);
    EXPECT_EQ(static_cast<VQ::IP::MinFilter&>(*In(diff, 0)).xRadius, 50);
}

TEST_F(GraphFixture, EveryOutputTypeWithoutAMaskLayer)
{
    struct Case {
        OutputType type;
        const char* root;
        const char* under;  // name of the root's first input
    } cases[] = {
        {OutputType::Result, "CopyAlpha", "ColorKey"},
        {OutputType::Mask, "CopyAlpha", "ColorKeyMask"},
        {OutputType::QuickMask, "CopyAlpha", "ColorKeyMask"},
        {OutputType::BlurOnly, "blurLayers", "layer"},
        {OutputType::Transparent, "CopyAlpha", "grain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        FilterPtr root = Build(c.type);
        EXPECT_EQ(Name(root), c.root);
        EXPECT_EQ(Name(In(root, 0)), c.under);
    }
    // Quick mask keys the source against itself: no smoothing at all.
    FilterPtr quick = In(Build(OutputType::QuickMask), 0);
    EXPECT_EQ(In(quick, 0), source);
    EXPECT_EQ(In(quick, 1), source);
    // Transparent: the smoothed layer takes the key as its transparency.
    FilterPtr t = Build(OutputType::Transparent);
    EXPECT_EQ(Name(In(t, 1)), "ColorKeyMaskAlpha");
    EXPECT_EQ(In(In(t, 1), 1), In(t, 0));
    // "Show Mask" turns the default output into the mask.
    params.SetBool(true, kShowMask);
    EXPECT_EQ(Name(In(Build(), 0)), "ColorKeyMask");
}

TEST_F(GraphFixture, AMaskLayerReplacesTheColourKey)
{
    auto mask = Placeholder({0, 0, 540, 540});
    FilterPtr root = Build(OutputType::Result, mask);
    ASSERT_EQ(Name(root), "CopyAlpha");
    FilterPtr m = In(root, 0);
    EXPECT_EQ(Name(m), "MaskCompRGB");
    EXPECT_EQ(In(m, 0), source);
    EXPECT_EQ(Name(In(m, 1)), "grain");
    EXPECT_EQ(In(m, 2), mask);
    EXPECT_EQ(Name(In(Build(OutputType::Mask, mask), 0)), "MaskRGBRGB");
    FilterPtr t = Build(OutputType::Transparent, mask);
    EXPECT_EQ(Name(t), "CopyAlpha");
    EXPECT_EQ(Name(In(t, 1)), "MaskAlphaRGB");
    params.SetBool(true, kMaskInvert);
    EXPECT_EQ(Name(In(Build(OutputType::Result, mask), 0)), "MaskCompRGBInv");
    // A mask layer with empty bounds counts as none.
    EXPECT_EQ(Name(In(Build(OutputType::Result, Placeholder({0, 0, 0, 0})), 0)), "ColorKeyInv");
}

TEST(SkinGraph, TransparencyPolicyReadsTheChosenChannel)
{
    TestSkinPluginAlpha plugin;
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    auto source = Placeholder({0, 0, 300, 300}), mask = Placeholder({0, 0, 300, 300});
    auto build = [&](OutputType t) {
        return BuildFilterGraph(GraphInputs{&plugin, source, mask}, params, false, false, nullptr, nullptr, nullptr, t,
                                nullptr);
    };
    EXPECT_EQ(Name(In(build(OutputType::Result), 0)), "MaskCompRGB");
    params.SetInt(1, kMaskChannel);
    EXPECT_EQ(Name(In(build(OutputType::Result), 0)), "MaskCompAlpha");
    EXPECT_EQ(Name(In(build(OutputType::Mask), 0)), "MaskRGBAlpha");
}

TEST_F(GraphFixture, AllEffectsInTheirOrder)
{
    params.SetNumber(30, kSharpenAmount);
    params.SetNumber(50, kShineAmount);
    params.SetNumber(10, kCcSat);
    FilterPtr root = Build();
    // CopyAlpha <- CC <- ColorKey(sharpen, shine) <- sharpen <- ColorKey(skin)
    ASSERT_EQ(Name(root), "CopyAlpha");
    FilterPtr cc = In(root, 0);
    ASSERT_EQ(Name(cc), "CC");
    FilterPtr shineKey = In(cc, 0);
    ASSERT_EQ(Name(shineKey), "ColorKey");
    EXPECT_EQ(Name(In(shineKey, 1)), "shine");
    FilterPtr sharpen = In(shineKey, 0);
    ASSERT_EQ(Name(sharpen), "sharpen");
    EXPECT_EQ(In(In(shineKey, 1), 0), sharpen);
    EXPECT_EQ(Name(In(sharpen, 0)), "ColorKey");

    // Inside the mask: sharpening of the smoothed layer, correction in the key.
    params.SetBool(true, kSharpenMask);
    params.SetBool(true, kCcUseMask);
    root = Build();
    FilterPtr keyCc = In(In(root, 0), 0);
    ASSERT_EQ(Name(keyCc), "ColorKeyCC");
    EXPECT_EQ(Name(In(keyCc, 1)), "sharpen");
    EXPECT_EQ(Name(In(In(keyCc, 1), 0)), "grain");
}

TEST_F(GraphFixture, NoSmoothingLeavesOnlyTheTail)
{
    params.SetNumber(0, kSmoothingAmount);
    params.SetNumber(30, kSharpenAmount);
    params.SetBool(true, kSharpenMask);
    FilterPtr root = Build();
    ASSERT_EQ(Name(root), "CopyAlpha");
    EXPECT_EQ(In(root, 0), source);  // sharpening restricted to the mask is not applied
    params.SetBool(false, kSharpenMask);
    EXPECT_EQ(Name(In(Build(), 0)), "sharpen");
}

TEST_F(GraphFixture, ContrastZeroBuildsNoEdgeMapAndTheRenderScaleShrinksRadii)
{
    params.SetNumber(0, kContrast);
    FilterPtr kept = Build(OutputType::BlurOnly);
    auto* mix = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(kept.get());
    ASSERT_NE(mix, nullptr);
    EXPECT_EQ(mix->blur1->inputs.size(), 1u);
    // A preview at half scale of the same image: half the pixels, half the radius.
    plugin.renderScale = 0.5f;
    source = Placeholder({0, 0, 270, 270});
    params.SetNumber(100, kContrast);
    kept = Build(OutputType::BlurOnly);
    mix = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(kept.get());
    ASSERT_NE(mix, nullptr);
    EXPECT_FLOAT_EQ(mix->blur1->sigmaX, 20.0f);
    EXPECT_EQ(static_cast<VQ::IP::MinFilter&>(*In(In(mix->blur1, 1), 0)).xRadius, 25);
}

TEST_F(GraphFixture, EdgeWidthReachesBothBlurs)
{
    params.SetNumber(3, kEdgeWidth);
    FilterPtr kept = Build(OutputType::BlurOnly);
    auto* mix = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(kept.get());
    ASSERT_NE(mix, nullptr);
    EXPECT_FLOAT_EQ(mix->blur1->derivativeSigma, 3.0f);
    EXPECT_FLOAT_EQ(mix->blur2->derivativeSigma, 3.0f);
}

// The two smoothing blurs differ only in their range sigma, so in the scale
// of their derivative distances: once the graph is prepared for the CPU,
// the blurs across the axes that the derivative stages start from are one
// node per axis, and each blur keeps its own two derivative stages.
TEST_F(GraphFixture, BothBlursShareTheBlursAcrossOfTheirEdgePass)
{
    for (double contrast : {100.0, 0.0}) {
        SCOPED_TRACE(testing::Message() << "contrast " << contrast);
        params.SetNumber(1, kEdgeWidth);
        params.SetNumber(contrast, kContrast);
        FilterPtr root = Build();
        VQ::Test::MemoryLayerHost host;
        FilterPtr top = VQ::IP::FilterBase::PrepareGraph(root, host, nullptr, nullptr);
        int across = 0, derivatives = 0;
        for (VQ::IP::FilterGraphWalker w(top); w; w.Next()) {
            across += std::strcmp(w.Current()->Name(), "gaussianConvolve") == 0;
            derivatives += std::strcmp(w.Current()->Name(), "domainTransformBlur Gaussian Deriv") == 0;
        }
        EXPECT_EQ(across, 2);
        EXPECT_EQ(derivatives, 4);
    }
}

// Sizes a preview zoomed far out would round away are held at one pixel of
// the preview: the edge width (a Gaussian derivative of under a pixel
// samples to nearly nothing, and the smoothing then crosses the edges of
// eyes and lips) and the edge window (a window of none drops the edge map).
TEST_F(GraphFixture, EdgeSizesStayAtLeastAPixelAtSmallRenderScales)
{
    struct Case {
        float scale;
        double edgeWidth, contrast;
        float derivativeSigma;  // 0: none set
        int32_t window;         // 0: no edge map
    } cases[] = {
        {1.0f, 1, 100, 1.0f, 50},        // the full render: as given
        {0.5f, 3, 100, 1.5f, 25},        // 3 x 0.5; 50 x 0.5
        {0.5f, 1, 100, 1.0f, 25},        // 0.5 -> 1
        {0.125f, 1, 100, 1.0f, 6},       // 0.125 -> 1; 6.25 + 0.5 -> 6
        {0.125f, 0, 100, 0.0f, 6},       // no edge width stays none
        {0.02f, 2, 1, 1.0f, 1},          // 0.04 -> 1; 10.4 x 0.02 + 0.5 -> 0 -> 1
        {0.02f, 0, 0, 0.0f, 0},          // no contrast: no edge map
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", edge width " << c.edgeWidth);
        plugin.renderScale = c.scale;
        source = Placeholder({0, 0, 4000, 3000});
        params.SetNumber(c.edgeWidth, kEdgeWidth);
        params.SetNumber(c.contrast, kContrast);
        FilterPtr kept = Build(OutputType::BlurOnly);
        auto* mix = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(kept.get());
        ASSERT_NE(mix, nullptr);
        EXPECT_FLOAT_EQ(mix->blur1->derivativeSigma, c.derivativeSigma);
        EXPECT_FLOAT_EQ(mix->blur2->derivativeSigma, c.derivativeSigma);
        if (c.window == 0) {
            EXPECT_EQ(mix->blur1->inputs.size(), 1u);
        } else {
            ASSERT_EQ(mix->blur1->inputs.size(), 2u);
            EXPECT_EQ(static_cast<VQ::IP::MinFilter&>(*In(In(mix->blur1, 1), 0)).xRadius, c.window);
        }
    }
}

TEST_F(GraphFixture, EmptyAndDegenerateSourcesBuildWithoutSmoothing)
{
    source = Placeholder({0, 0, 0, 0});
    FilterPtr root = Build();
    EXPECT_EQ(In(root, 0), source);
    // One-pixel-wide and one-pixel-high images: the edge window, (40 c + 10)
    // + 0.5 truncated, is held to the image's longer side, beyond which a
    // wider window measures nothing more.
    struct Case {
        Rect bounds;
        double contrast;
        int32_t radius;
    } cases[] = {
        {{0, 0, 1, 4000}, 100, 50},  // 50.5 -> 50, far inside the image
        {{0, 0, 1, 4000}, 37, 25},   // 24.8 + 0.5 -> 25
        {{0, 0, 1, 30}, 100, 30},    // held to the 30 rows
        {{0, 0, 30, 1}, 100, 30},    // held to the 30 columns
        {{0, 0, 1, 50}, 100, 50},    // exactly the image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bounds.x1 << " x " << c.bounds.y1 << ", contrast " << c.contrast);
        source = Placeholder(c.bounds);
        params.SetNumber(c.contrast, kContrast);
        FilterPtr kept = Build(OutputType::BlurOnly);
        auto* mix = dynamic_cast<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>*>(kept.get());
        ASSERT_NE(mix, nullptr);
        ASSERT_EQ(mix->blur1->inputs.size(), 2u);
        const auto& lo = static_cast<VQ::IP::MinFilter&>(*In(In(mix->blur1, 1), 0));
        const auto& hi = static_cast<VQ::IP::MaxFilter&>(*In(In(mix->blur1, 1), 1));
        EXPECT_EQ(lo.xRadius, c.radius);
        EXPECT_EQ(lo.yRadius, c.radius);
        EXPECT_EQ(hi.xRadius, c.radius);
        EXPECT_EQ(hi.yRadius, c.radius);
    }
}

TEST(SkinGraph, SkinToneFactorFollowsTheFaceBounds)
{
    VQ::Host::Param::Parameters params;
    TestSkinPlugin plugin;
    plugin.DefineParameters(params);
    // Default bounds: the whole image, relative: the smaller side over 270.
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(params, {0, 0, 1080, 540}, 1, 1), 2.0f);
    params.SetPoint({0.25, 0.25}, kBounds1);
    params.SetPoint({0.5, 0.75}, kBounds2);
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(params, {0, 0, 1080, 1080}, 1, 1), 1.0f);
    // A zero-size box falls back to the image: the smaller side over 1080.
    params.SetPoint({0.5, 0.75}, kBounds1);
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(params, {0, 0, 2160, 1080}, 1, 1), 1.0f);
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(params, {0, 0, 0, 0}, 1, 1), 0.0f);
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(params, {0, 0, 100, 100}, 0, 1), 0.0f);
}

TEST(SkinGraph, BlendModeNames)
{
    EXPECT_EQ(ParseBlendMode("Normal"), 0);
    EXPECT_EQ(ParseBlendMode("Color Burn"), 3);
    EXPECT_EQ(ParseBlendMode("Classic Difference"), 22);
    EXPECT_EQ(ParseBlendMode("Difference"), 21);
    EXPECT_EQ(ParseBlendMode("Luminescent Premul"), 35);
    EXPECT_EQ(ParseBlendMode("Replace"), 42);
    for (const char* other : {"", "color burn", "ColorBurn", "Color  Burn", " Screen", "Screen "})
        EXPECT_EQ(ParseBlendMode(other), 0) << other;
}

TEST(SkinGraph, BlurLayersHasTheImageAndBothBlursAsInputs)
{
    auto src = Placeholder({0, 0, 10, 10});
    auto n = std::make_shared<VQ::IP::BlurLayersFilter<VQ::IP::DomainTransformBlurFilter>>(
        src, VQ::IP::DomainTransformParams(2, 2, 0.4f, 3), VQ::IP::DomainTransformParams(2, 2, 0.1f, 3), 0.0f, 1.0f);
    ASSERT_EQ(n->inputs.size(), 3u);
    EXPECT_EQ(n->inputs[0], src);
    EXPECT_EQ(n->inputs[1], n->blur1);
    EXPECT_EQ(n->inputs[2], n->blur2);
    EXPECT_EQ(n->blur1->inputs[0], src);
    EXPECT_EQ(n->blur2->inputs[0], src);
}

} // namespace
