// Preset recipes turned into graphs: the chain of layers, names and inputs,
// the layers that add nothing, the product and smoothing layers sharing the
// smoothing base and the mask, automatic levels, and recipes that could
// break a build or a render.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ip/colour/AutoBalanceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::IP::FilterLayer;
using VQ::IP::FilterPtr;
using VQ::Test::TestSkinPlugin;

std::string Name(const FilterPtr& n) { return n ? n->Name() : "<none>"; }
FilterPtr In(const FilterPtr& n, size_t i) { return n && i < n->inputs.size() ? n->inputs[i] : nullptr; }

struct RecipeFixture : ::testing::Test {
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    std::shared_ptr<FilterLayer> source = std::make_shared<FilterLayer>();

    void SetUp() override
    {
        plugin.DefineParameters(params);
        params.SetBool(false, kUseGPU);
        source->storedBounds = {0, 0, 400, 300};
    }
    FilterPtr Build(const std::string& text)
    {
        Presets::Preset preset;
        preset.Parse(text);
        return BuildRecipeGraph(preset, ReadGraphSettings(params), source, RecipeContext{&plugin, nullptr, &params, false});
    }
};

TEST_F(RecipeFixture, LayersChainAndNameTheirResults)
{
    EXPECT_EQ(Build(""), source);
    FilterPtr root = Build("Sharpen A input Amount=20\nBlur B A Radius=3\n");
    EXPECT_EQ(Name(root), "gaussianBlur");
    EXPECT_EQ(Name(In(root, 0)), "sharpen");
    EXPECT_EQ(In(In(root, 0), 0), source);
    // A layer reading "input" starts again from the source.
    root = Build("Sharpen A input Amount=20\nBlur B input Radius=3\nBlend C A Layer=B \"Blend Mode\"=\"Classic Difference\"\n");
    EXPECT_EQ(Name(root), "ClassicDifference");
    EXPECT_EQ(Name(In(root, 0)), "sharpen");
    EXPECT_EQ(Name(In(root, 1)), "gaussianBlur");
    EXPECT_EQ(Name(Build("Blend C input Layer=input \"Blend Mode\"=Difference\n")), "Difference");
    // Two layers of one name: later layers read the second.
    root = Build("Sharpen A input\nBlur A input Radius=2\nCIE\\ CC C input\nBlend D C Layer=A\n");
    EXPECT_EQ(Name(In(root, 1)), "gaussianBlur");
}

TEST_F(RecipeFixture, LayersThatAddNothingKeepTheirInput)
{
    struct Case {
        const char* recipe;
        const char* root;
    } cases[] = {
        {"Sharpen A input Amount=20\nSharpen B A Radius=3\n", "sharpen"},  // unknown setting: skipped
        {"Sharpen A input\nFrobnicate B A Amount=3\n", "sharpen"},        // unknown keyword
        {"Sharpen A input\nBlur B A Radius=0\n", "sharpen"},
        {"Sharpen A input\nBlend B A Opacity=50\n", "sharpen"},           // no layer to blend
        {"Sharpen A input\nMin B A Radius=0\n", "sharpen"},
        {"Sharpen A input\nGlow B A\n", "sharpen"},
        {"Sharpen A input\nBlur B A Radius=abc\n", "sharpen"},            // a value that does not read
        {"Sharpen A input\nBlur B \"\" Radius=2\nSharpen C B\n", "sharpen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe);
        FilterPtr root = Build(c.recipe);
        EXPECT_EQ(Name(root), c.root);
    }
    // An empty or unknown input name goes on from the previous layer.
    FilterPtr root = Build("Sharpen A input\nBlur B \"\" Radius=2\n");
    EXPECT_EQ(Name(In(root, 0)), "sharpen");
    root = Build("Sharpen A input\nBlur B nowhere Radius=2\n");
    EXPECT_EQ(Name(In(root, 0)), "sharpen");
}

TEST_F(RecipeFixture, MinMaxRadiiFollowTheRenderScaleAndTheImage)
{
    plugin.renderScale = 0.25f;
    EXPECT_EQ(Build("Min A input Radius=3\n"), source);  // 0.75 truncates to 0
    FilterPtr root = Build("Max A input Radius=8\n");
    ASSERT_EQ(Name(root), "maxFilter");
    EXPECT_EQ(static_cast<VQ::IP::MaxFilter&>(*root).xRadius, 2);
    plugin.renderScale = 1;
    root = Build("Min A input Radius=2147483647\n");
    ASSERT_EQ(Name(root), "minFilter");
    EXPECT_EQ(static_cast<VQ::IP::MinFilter&>(*root).xRadius, 400);
}

TEST_F(RecipeFixture, EdgesWithRadiusZeroStillBuildsItsDerivatives)
{
    FilterPtr root = Build("Edges E input Radius=0\n");
    ASSERT_EQ(Name(root), "Edges");
    EXPECT_EQ(Name(In(root, 0)), "gaussianConvolve");
    EXPECT_EQ(Name(In(root, 1)), "gaussianConvolve");
}

TEST_F(RecipeFixture, ProductAndSmoothingLayersShareTheBaseAndTheMask)
{
    // An unlocked smoothing layer on the source is the shared base; the same
    // layer on another layer builds a stage of its own.
    FilterPtr a = Build("Smoothing S input\nVelura P S\n");
    FilterPtr base = Build("Smoothing S input\n");
    EXPECT_EQ(Name(base), "blurLayers");
    FilterPtr other = Build("Sharpen X input\nSmoothing S X\n");
    ASSERT_EQ(Name(other), "blurLayers");
    EXPECT_EQ(Name(In(other, 0)), "sharpen");

    // A product layer asking only for the mask gives the shared mask result.
    FilterPtr mask = Build("Velura M input \"Output Type\"=Mask\n");
    ASSERT_EQ(Name(mask), "CopyAlpha");
    EXPECT_EQ(Name(In(mask, 0)), "ColorKeyMask");
    ASSERT_EQ(Name(In(In(mask, 0), 1)), "grain");
    EXPECT_EQ(Name(In(In(In(mask, 0), 1), 1)), "blurLayers");  // grain over the shared base
    // Locked with other smoothing values: a nested graph of its own.
    FilterPtr locked = Build("Velura M input Locked=true \"Smoothing Amount\"=50 \"Output Type\"=Mask\n");
    EXPECT_EQ(Name(locked), "CopyAlpha");
    EXPECT_NE(In(In(locked, 0), 1), nullptr);

    // A plain product layer on the source: the retouched image keyed over
    // it, its smoothing the shared base.
    FilterPtr product = Build("Smoothing S input\nVelura R input \"Preserve Small Detail\"=70\n");
    ASSERT_EQ(Name(product), "CopyAlpha");
    EXPECT_EQ(Name(In(product, 0)), "ColorKey");
    FilterPtr grain = In(In(product, 0), 1);
    ASSERT_EQ(Name(grain), "grain");
    EXPECT_EQ(Name(In(grain, 1)), "blurLayers");
}

TEST_F(RecipeFixture, ColorPresetsChoosesTheNearestColoursAndKeepsItsInputWithoutALayer)
{
    params.SetColour({0.8, 0.6, 0.5}, kDarkColor);
    params.SetColour({1.0, 0.8, 0.7}, kLightColor);
    const std::string layers = "Blur Soft input Radius=2\nSharpen Crisp input\n";
    // Preset 2 is nearest and names "Soft".
    FilterPtr root = Build(layers + "\"Color Presets\" C Crisp \"Preset 1/Dark Color\"=0 0 0 \"Preset 2/Dark Color\"=0.8 0.6 0.5 "
                                    "\"Preset 2/Light Color\"=1 0.8 0.7 \"Preset 2/Layer\"=Soft\n");
    EXPECT_EQ(Name(root), "gaussianBlur");
    // Preset 3 is nearest but has no layer: the layer keeps its input.
    root = Build(layers + "\"Color Presets\" C Crisp \"Preset 3/Dark Color\"=0.8 0.6 0.5 \"Preset 3/Light Color\"=1 0.8 0.7\n"
                          "Blur After C Radius=1\n");
    ASSERT_EQ(Name(root), "gaussianBlur");
    EXPECT_EQ(Name(In(root, 0)), "sharpen");
}

TEST(SkinRecipeLevels, AutomaticLevelsTakeTheWholeImagesHistogramOnlyWhenOneWasCounted)
{
    const std::string folder = ::testing::TempDir() + "/velura_levels_presets/";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "Levels.txt") << "\"Auto Balance\" L input\nSharpen S L\n";
    VQ::Test::SkinTestHost::presetFolder = folder;
    TestSkinPlugin plugin;
    VQ::Test::SkinTestHost::presetFolder.clear();
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    params.SetText("Levels", kPreset);
    auto source = std::make_shared<FilterLayer>();
    source->storedBounds = {0, 0, 64, 64};
    auto levels = [&]() {
        FilterPtr root = BuildFilterGraph(GraphInputs{&plugin, source, nullptr}, params, false, false, nullptr,
                                          nullptr, nullptr, OutputType::Default, nullptr);
        // The recipe's result, with the source's transparency.
        EXPECT_EQ(Name(root), "CopyAlpha");
        EXPECT_EQ(In(root, 1), source);
        FilterPtr sharpen = In(root, 0);
        EXPECT_EQ(Name(sharpen), "sharpen");
        return std::dynamic_pointer_cast<VQ::IP::AutoBalanceFilter>(In(sharpen, 0));
    };
    auto own = levels();
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->histogramValid);  // no analysis: measures its own input
    plugin.histogram.bins[10] = 7;
    plugin.histogram.count = 7;
    plugin.analysisValid = true;
    auto given = levels();
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->histogramValid);
    EXPECT_EQ(given->histogram.bins[10], 7u);
    // A histogram that counted nothing does not stand for the image.
    plugin.histogram = VQ::IP::Histogram256();
    EXPECT_FALSE(levels()->histogramValid);
}

TEST(SkinRecipeRender, HostileRecipesRenderWithoutACrash)
{
    VQ::Test::SkinTestHost::presetFolder = ::testing::TempDir() + "/velura_hostile_presets/";
    std::filesystem::create_directories(VQ::Test::SkinTestHost::presetFolder);
    const char* recipes[] = {
        "Min A input Radius=2147483647\nMax B A Radius=99999999\n",
        "Sharpen A input Amount=4300\n\"Velura\" B A \"Sharpen/Amount\"=4300 \"Smoothing Amount\"=1e30 Locked=true "
        "\"Contrast Enhance\"=1e9 \"Preserve Small Detail\"=-500\n",
        "Blur A input Radius=1e30\n\"Compound Blur\" B A \"Blur Layer\"=A \"Maximum Radius\"=1e30\n",
        "\"Light Burst\" L input Radius=1e9 Center=0.5 0.5 Amount=100\nEdges E L Radius=1e20\n",
        "Smoothing S \"\" Locked=true \"Smoothing Amount\"=-1e30 \"Skin Detail Smoothing\"=1e30\n",
        "Gradient G input\nRamp R G\nSolid S R\nTint T S\nClear C T\n\"Color Presets\" P input\n",
        "Frobnicate X input Whatever=1\n\"Velura\" V nowhere \"Key Source\"=nobody Foreground=\"\" \"Output Type\"=Transparent\n",
        "\"Balance RGB\" B input Gamma=0 \"From Low RGB\"=1 1 1 \"From High RGB\"=1 1 1\n\"Auto Balance\" A B\n",
    };
    int n = 0;
    for (const char* r : recipes) {
        std::ofstream(VQ::Test::SkinTestHost::presetFolder + "Hostile " + std::to_string(n++) + ".txt") << r;
    }
    TestSkinPlugin plugin;
    VQ::Test::SkinTestHost::presetFolder.clear();
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    params.SetBool(false, kUseGPU);
    VQ::Host::App::Layer in(&plugin), out(&plugin);
    in.Allocate({0, 0, 64, 48}, 8);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* p = in.PixelAddress(x, y);
            p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t((x ^ y) * 3), p[3] = 255;
        }
    out.Allocate(in.rect, 8);
    ASSERT_EQ(plugin.PresetStore()->GetNames().size(), std::size(recipes));
    for (const std::string& name : plugin.PresetStore()->GetNames()) {
        SCOPED_TRACE(name);
        params.SetText(name, kPreset);
        EXPECT_NO_THROW(plugin.Render(params, in, out, nullptr, nullptr));
    }
}

TEST(SkinPrepare, HistogramIsValidOnlyWhenItCountedPixels)
{
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    params.SetBool(false, kAutoMask);
    params.SetBool(false, kAutoSetup);
    VQ::Host::App::Layer image(&plugin);
    image.Allocate({0, 0, 40, 30}, 8);
    plugin.image = &image;
    // Nothing automatic pending: no analysis image, an empty histogram that
    // must not stand for the image.
    plugin.PrepareRender(params, image.rect);
    plugin.PrepareRegion(params, image.rect);
    EXPECT_FALSE(plugin.analysisValid);
    EXPECT_EQ(plugin.histogram.count, 0u);
    // With the automatic steps on, the reduced copy is made once and measured.
    params.SetBool(true, kAutoMask);
    plugin.PrepareRender(params, image.rect);
    plugin.PrepareRegion(params, image.rect);
    EXPECT_TRUE(plugin.analysisValid);
    EXPECT_EQ(plugin.histogram.count, 40u * 30u);
    EXPECT_FLOAT_EQ(plugin.analysisScale, 1.0f);
    EXPECT_EQ(plugin.analysisLoads, 1);
    plugin.PrepareRender(params, image.rect);
    EXPECT_EQ(plugin.analysisLoads, 1);
    // An empty image renders nothing to analyse.
    VQ::Host::App::Layer empty(&plugin);
    plugin.image = &empty;
    plugin.ResetRenderState();
    plugin.PrepareRender(params, {0, 0, 0, 0});
    plugin.PrepareRegion(params, {0, 0, 0, 0});
    EXPECT_FALSE(plugin.analysisValid);
}

} // namespace
