// Renders of the skin filter through the plug-in over the small test host:
// the sample portrait smoothed inside the skin and kept elsewhere, the
// stored smoothing result reused or renewed as the settings say, every
// shipped preset, recipes that could break a build, and thread counts.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/HostServices.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/SkinMeasures.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::IP::Rect;
using VQ::Skin::SkinPluginTiled;
using VQ::Test::TestSkinPlugin;
using VQ::Testing::EdgeGradientRatio;
using VQ::Testing::HighFrequency;
using VQ::Testing::Luma;
using VQ::Testing::MaxDifference;

std::unique_ptr<Layer> LoadPortrait(VQ::Host::App::Host& host)
{
    cv::Mat img = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    if (img.empty())
        return nullptr;
    cv::Mat rgba;
    cv::cvtColor(img, rgba, cv::COLOR_BGR2RGBA);
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, rgba.cols, rgba.rows}, 8);
    for (int y = 0; y < rgba.rows; ++y)
        std::memcpy(l->PixelAddress(0, y), rgba.ptr(y), size_t(rgba.cols) * 4);
    return l;
}

std::unique_ptr<Layer> NewLike(VQ::Host::App::Host& host, const Layer& like)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate(like.rect, 8);
    return l;
}

struct RenderFixture : ::testing::Test {
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    std::unique_ptr<Layer> source;

    void SetUp() override
    {
        plugin.DefineParameters(params);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
        params.SetBool(false, kUseGPU);
    }
    // The key colours of this portrait's skin, read off its cheeks and chin,
    // with ranges tight enough to leave the grey wall and the hair out.
    void PortraitKey()
    {
        params.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
        params.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
        params.SetNumber(2, kRangeHue);
        params.SetNumber(2, kRangeSat);
        params.SetNumber(15, kRangeVal);
        // The face box, as the automatic set-up places it: the smoothing
        // radius follows the size of the face.
        params.SetPoint({175 / 512.0, 70 / 512.0}, kBounds1);
        params.SetPoint({270 / 512.0, 190 / 512.0}, kBounds2);
    }
    std::unique_ptr<Layer> Render(const Layer& input)
    {
        auto out = NewLike(plugin, input);
        plugin.Render(params, input, *out, nullptr, nullptr);
        return out;
    }
};

TEST_F(RenderFixture, PortraitSkinIsSmoothedAndEverythingElseKept)
{
    source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    PortraitKey();
    // Strong smoothing: no fine detail carried back.
    params.SetNumber(30, kSmoothingAmount);
    params.SetNumber(100, kBlurring);
    params.SetNumber(0, kGrain);
    auto out = Render(*source);

    // The left cheek and the chin.
    for (Rect skin : {Rect{187, 118, 199, 130}, Rect{211, 154, 235, 166}}) {
        SCOPED_TRACE(skin.x0);
        const double before = HighFrequency(*source, skin), after = HighFrequency(*out, skin);
        EXPECT_GE(before, 2 * after) << before << " -> " << after;
    }
    struct Edge {
        const char* what;
        Rect r;
    } edges[] = {
        {"left eye", {193, 94, 214, 105}},
        {"right eye", {238, 96, 259, 107}},
        {"lips", {202, 138, 242, 156}},
        {"hair", {200, 10, 260, 35}},
    };
    for (const Edge& e : edges)
        EXPECT_NEAR(EdgeGradientRatio(*source, *out, e.r), 1.0, 0.10) << e.what;
    // The dark backdrop on the right: outside the mask, and unchanged.
    const Rect backdrop{470, 290, 505, 330};
    EXPECT_EQ(MaxDifference(*source, *out, backdrop), 0);
    params.SetBool(true, kShowMask);
    auto mask = Render(*source);
    for (int y = backdrop.y0; y < backdrop.y1; ++y)
        for (int x = backdrop.x0; x < backdrop.x1; ++x)
            ASSERT_EQ(mask->PixelAddress(x, y)[0], 0) << x << "," << y;
}

// The stored smoothing result: the store counts its fills, which are the
// renders of the smoothing (a freed layer's address may come back at once,
// so the stored layer's address counts nothing).
TEST_F(RenderFixture, OnlySmoothingSettingsRenderTheSmoothingAgain)
{
    source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    PortraitKey();
    params.SetNumber(8, kSmoothingAmount);
    Render(*source);
    ASSERT_NE(plugin.smoothingStore.layer, nullptr);
    EXPECT_EQ(plugin.smoothingStore.fills, 1u);
    uint64_t fills = plugin.smoothingStore.fills;

    int smoothingRenders = 0;
    auto renderAndCount = [&] {
        Render(*source);
        smoothingRenders += static_cast<int>(plugin.smoothingStore.fills - fills);
        fills = plugin.smoothingStore.fills;
    };
    struct Change {
        const char* what;
        int index;
        double value;
        bool rendersSmoothing;
    } changes[] = {
        {"grain", kGrain, 40, false},
        {"sharpening", kSharpenAmount, 30, false},
        {"colour correction", kCcSat, 20, false},
        {"softness", kRangeHue, 4, false},
        {"shine", kShineAmount, 50, false},
        {"smoothing amount", kSmoothingAmount, 9, true},
        {"blurring", kBlurring, 40, true},
        {"contrast", kContrast, 50, true},
        {"edge width", kEdgeWidth, 2, true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const int before = smoothingRenders;
        params.SetNumber(c.value, c.index);
        renderAndCount();
        EXPECT_EQ(smoothingRenders - before, c.rendersSmoothing ? 1 : 0);
    }
    // Colours of the key change nothing in the smoothing either.
    params.SetColour({0.7, 0.5, 0.4}, kDarkColor);
    int before = smoothingRenders;
    renderAndCount();
    EXPECT_EQ(smoothingRenders, before);

    // A source of another size.
    auto smaller = std::make_unique<Layer>(&plugin);
    smaller->Allocate({0, 0, 256, 256}, 8);
    for (int y = 0; y < 256; ++y)
        std::memcpy(smaller->PixelAddress(0, y), source->PixelAddress(128, 128 + y), 256 * 4);
    before = smoothingRenders;
    auto out = NewLike(plugin, *smaller);
    plugin.Render(params, *smaller, *out, nullptr, nullptr);
    EXPECT_EQ(plugin.smoothingStore.fills, fills + 1);

    // A cached render equals a cold one.
    plugin.ReleaseCachedGraphs();
    auto cold = NewLike(plugin, *smaller);
    plugin.Render(params, *smaller, *cold, nullptr, nullptr);
    auto warm = NewLike(plugin, *smaller);
    plugin.Render(params, *smaller, *warm, nullptr, nullptr);
    EXPECT_EQ(MaxDifference(*cold, *warm, smaller->rect), 0);
}

TEST_F(RenderFixture, NoStoredResultOutsideInteractiveWork)
{
    source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    plugin.interactive = false;
    Render(*source);
    EXPECT_EQ(plugin.smoothingStore.layer, nullptr);
}

TEST_F(RenderFixture, InPlaceRenderEqualsRenderIntoAnotherLayer)
{
    source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    auto expected = Render(*source);
    auto inPlace = NewLike(plugin, *source);
    inPlace->CopyOverlap(*source);
    Layer empty(&plugin);
    plugin.Render(params, empty, *inPlace, nullptr, nullptr);
    EXPECT_EQ(MaxDifference(*expected, *inPlace, source->rect), 0);
}

// The generic kernels give every pixel the same arithmetic wherever a tile
// starts. The vector colour key truncates in a row's head and tail where its
// four-pixel body rounds, so a tile edge that moves a pixel between the two
// may move it by one level, never more.
TEST_F(RenderFixture, TilesOfTheImageEqualTheWholeRender)
{
    source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    PortraitKey();
    params.SetNumber(20, kSharpenAmount);
    params.SetNumber(30, kShineAmount);
    plugin.interactive = false;
    struct Build {
        bool generic;
        int tolerance;
    };
    for (Build build : {Build{true, 0}, Build{false, 1}}) {
        SCOPED_TRACE(build.generic ? "generic" : "host");
        std::unique_ptr<VQ::Testing::ScopedCpuFeatures> force;
        if (build.generic)
            force = std::make_unique<VQ::Testing::ScopedCpuFeatures>(0);
        auto whole = Render(*source);
        // Tiles of uneven sizes, each an output layer of its own rectangle.
        for (Rect tile :
             {Rect{0, 0, 200, 256}, Rect{200, 0, 512, 256}, Rect{0, 256, 333, 512}, Rect{333, 256, 512, 512}}) {
            SCOPED_TRACE(tile.x0 * 1000 + tile.y0);
            Layer out(&plugin);
            out.Allocate(tile, 8);
            plugin.Render(params, *source, out, nullptr, nullptr);
            EXPECT_LE(MaxDifference(*whole, out, tile), build.tolerance);
        }
    }
}

std::unique_ptr<Layer> Pattern(VQ::Host::App::Host& host, int w, int h)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, w, h}, 8);
    uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            uint8_t* p = l->PixelAddress(x, y);
            const int skin = ((x / 97 + y / 61) & 1) != 0;
            p[0] = uint8_t((skin ? 215 : 90) + (s >> 28));
            p[1] = uint8_t((skin ? 170 : 120) + ((s >> 24) & 15));
            p[2] = uint8_t((skin ? 145 : 60) + ((s >> 20) & 15));
            p[3] = 255;
        }
    return l;
}

TEST_F(RenderFixture, FullHdRenderIsTheSameOnOneAndFifteenThreads)
{
    source = Pattern(plugin, 1920, 1080);
    params.SetNumber(30, kSharpenAmount);
    params.SetNumber(40, kShineAmount);
    params.SetNumber(10, kCcBrightness);
    plugin.interactive = false;
    plugin.threadCount.store(1);
    auto one = Render(*source);
    plugin.threadCount.store(15);
    auto fifteen = Render(*source);
    EXPECT_EQ(MaxDifference(*one, *fifteen, source->rect), 0);
}

std::filesystem::path PresetFolder() { return std::filesystem::path(VELURA_RESOURCES_DIR) / "presets"; }

// Detail between the finest and the coarse: the energy of a 3 x 3 box mean
// less a 9 x 9 box mean, which smoothing takes out and the grain the presets
// carry back does not restore.
double MidDetail(const Layer& l, const Rect& r)
{
    auto box = [&](int x, int y, int k) {
        double m = 0;
        for (int dy = -k; dy <= k; ++dy)
            for (int dx = -k; dx <= k; ++dx)
                m += Luma(l, x + dx, y + dy);
        return m / ((2 * k + 1) * (2 * k + 1));
    };
    double sum = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            const double d = box(x, y, 1) - box(x, y, 4);
            sum += d * d;
        }
    return sum;
}

// Mean luma and mean chroma (largest minus smallest channel) of a region.
double MeanLuma(const Layer& l, const Rect& r)
{
    double sum = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            sum += Luma(l, x, y);
    return sum / (double(r.x1 - r.x0) * (r.y1 - r.y0));
}

double MeanChroma(const Layer& l, const Rect& r)
{
    double sum = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            const uint8_t* p = l.PixelAddress(x, y);
            sum += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        }
    return sum / (double(r.x1 - r.x0) * (r.y1 - r.y0));
}

// Each shipped preset, chosen as the user chooses it (its values go into the
// parameters), rendered on the portrait with a flash highlight painted on the
// left cheek, and judged by what the preset says it does: the smoothing
// presets smooth the cheek (the strong one more than the light one) and keep
// the backdrop; the finish changes brightness and contrast everywhere; the
// shine preset takes the highlight down; the glow brightens the picture; the
// warm preset brightens and saturates the skin and keeps the backdrop.
TEST(SkinPresets, EveryShippedPresetDoesWhatItsNameSays)
{
    VQ::Test::SkinTestHost::presetFolder = PresetFolder().string() + "/";
    TestSkinPlugin plugin;
    VQ::Test::SkinTestHost::presetFolder.clear();
    ASSERT_NE(plugin.PresetStore(), nullptr);
    const auto names = plugin.PresetStore()->GetNames();
    ASSERT_EQ(names.size(), 6u);

    auto source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    // A soft flash highlight, near white with a warm cast, on the cheek.
    const Rect highlight{186, 114, 204, 132};
    const double hx = 195, hy = 123;
    for (int y = highlight.y0 - 6; y < highlight.y1 + 6; ++y)
        for (int x = highlight.x0 - 6; x < highlight.x1 + 6; ++x) {
            const double d2 = ((x - hx) * (x - hx) + (y - hy) * (y - hy)) / (12.0 * 12.0);
            const double w = std::exp(-d2 * d2);
            uint8_t* p = source->PixelAddress(x, y);
            const uint8_t white[3] = {255, 240, 232};
            for (int c = 0; c < 3; ++c)
                p[c] = uint8_t(std::lround(p[c] * (1 - w) + white[c] * w));
        }
    const Rect cheek{186, 136, 204, 150}, chin{211, 154, 235, 166}, backdrop{100, 15, 145, 60};

    struct Look {
        double cheekDetail, chinDetail, chinLuma, chinChroma, highlightLuma, backdropLuma;
        int backdropChange;
    };
    auto render = [&](const std::string& name) {
        VQ::Host::Param::Parameters params;
        plugin.DefineParameters(params);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
        params.SetBool(false, kUseGPU);
        params.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
        params.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
        params.SetNumber(2, kRangeHue);
        params.SetNumber(2, kRangeSat);
        params.SetNumber(15, kRangeVal);
        params.SetPoint({175 / 512.0, 70 / 512.0}, kBounds1);
        params.SetPoint({270 / 512.0, 190 / 512.0}, kBounds2);
        params.SetText(name, kPreset);
        plugin.ParameterChanged(params, kPreset);
        auto out = NewLike(plugin, *source);
        plugin.Render(params, *source, *out, nullptr, nullptr);
        return Look{MidDetail(*out, cheek), MidDetail(*out, chin), MeanLuma(*out, chin),
                    MeanChroma(*out, chin), MeanLuma(*out, highlight), MeanLuma(*out, backdrop),
                    MaxDifference(*source, *out, backdrop)};
    };
    const Look before{MidDetail(*source, cheek), MidDetail(*source, chin), MeanLuma(*source, chin),
                      MeanChroma(*source, chin), MeanLuma(*source, highlight), MeanLuma(*source, backdrop), 0};
    const Look light = render("Light Smoothing"), strong = render("Strong Smoothing");
    const Look finish = render("Portrait Finish"), shine = render("Shine Control");
    const Look glow = render("Soft Glow"), warm = render("Warm Skin");

    // Smoothing: less detail on the skin, much less with the strong preset;
    // the wall behind stays as it was (within a level where the soft edge of
    // the key reaches it; the strong preset sharpens what is outside the
    // skin, the wall's mottle too, and keeps its brightness). Shine removal
    // also calms the bright grey wall.
    EXPECT_LT(light.cheekDetail, before.cheekDetail);
    EXPECT_LT(strong.chinDetail, 0.8 * before.chinDetail);
    EXPECT_LT(strong.chinDetail, 0.8 * light.chinDetail);
    // No cheek check for the strong preset: much of the cheek box lies outside this narrow key,
    // where it sharpens (strong below light there came from renders that lost its mask).
    for (const Look* l : {&light, &strong, &warm})
        EXPECT_NEAR(l->backdropLuma, before.backdropLuma, 0.5);
    for (const Look* l : {&light, &warm})
        EXPECT_LE(l->backdropChange, 8);
    // Light smoothing leaves the highlight's brightness alone.
    EXPECT_NEAR(light.highlightLuma, before.highlightLuma, 2.0);

    // The finish works on the whole picture: the wall gets brighter too.
    EXPECT_GT(finish.backdropLuma, before.backdropLuma + 3) << before.backdropLuma;

    // Shine removal takes the highlight down, well beyond what smoothing does.
    EXPECT_LT(shine.highlightLuma, before.highlightLuma - 15) << before.highlightLuma;
    EXPECT_LT(shine.highlightLuma, light.highlightLuma - 15);

    // The glow screens a blur over the picture: skin and wall get brighter.
    EXPECT_GT(glow.backdropLuma, before.backdropLuma + 5) << before.backdropLuma;
    EXPECT_GT(glow.chinLuma, before.chinLuma + 3);

    // Warm skin: a brighter, more saturated chin than light smoothing gives.
    EXPECT_GT(warm.chinLuma, light.chinLuma + 2);
    EXPECT_GT(warm.chinChroma, light.chinChroma + 2);
}

// A host layer that says when it holds other pixels: the host bumps the
// generation whenever it puts another image into the same object.
struct GenerationLayer : Layer {
    using Layer::Layer;
    uint64_t generation = 0;
};
struct GenerationHost : VQ::Test::SkinTestHost {
    using LayerType = GenerationLayer;
};
using GenerationPlugin = SkinPluginTiled<GenerationHost, VQ::IP::MaskGetRGB, VQ::Image::Plugin::NoPath>;

// The portrait, or its mirror image: other pixels at the same size.
void FillPortrait(Layer& l, const Layer& portrait, bool mirrored)
{
    const int w = portrait.rect.x1;
    for (int y = 0; y < portrait.rect.y1; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(l.PixelAddress(x, y), portrait.PixelAddress(mirrored ? w - 1 - x : x, y), 4);
}

// Smoothing alone, on the CPU, without the automatic steps or grain: what
// the stored-smoothing tests below vary is only the source's pixels.
template <class Plugin>
void DefineSmoothingOnly(Plugin& plugin, VQ::Host::Param::Parameters& params)
{
    plugin.DefineParameters(params);
    params.SetBool(false, kAutoMask);
    params.SetBool(false, kAutoSetup);
    params.SetBool(false, kUseGPU);
    params.SetNumber(30, kSmoothingAmount);
    params.SetNumber(0, kGrain);
}

// The next image of the same size read into the same layer object and the
// same memory: the stored smoothing of the first must not be reused for it.
TEST(SkinSource, TwoImagesOfOneSizeInOneLayerObject)
{
    GenerationPlugin plugin;
    VQ::Host::Param::Parameters params;
    DefineSmoothingOnly(plugin, params);
    ASSERT_TRUE(plugin.interactive);
    auto portrait = LoadPortrait(plugin);
    ASSERT_TRUE(portrait);

    GenerationLayer image(&plugin);
    image.Allocate(portrait->rect, 8);
    const uint8_t* memory = image.data;
    auto render = [&](GenerationPlugin& p, const GenerationLayer& in) {
        auto out = std::make_unique<GenerationLayer>(&p);
        out->Allocate(in.rect, 8);
        p.Render(params, in, *out, nullptr, nullptr);
        return out;
    };
    FillPortrait(image, *portrait, false);
    auto first = render(plugin, image);
    FillPortrait(image, *portrait, true);
    ++image.generation;
    auto second = render(plugin, image);
    ASSERT_EQ(image.data, memory);
    EXPECT_EQ(plugin.smoothingStore.fills, 2u);

    // What a plug-in that never saw the first image renders of the second.
    GenerationPlugin fresh;
    auto expected = render(fresh, image);
    EXPECT_EQ(MaxDifference(*expected, *second, image.rect), 0);
    EXPECT_GT(MaxDifference(*first, *second, image.rect), 0);

    // The same pixels again (no new generation) reuse the stored smoothing.
    auto again = render(plugin, image);
    EXPECT_EQ(plugin.smoothingStore.fills, 2u);
    EXPECT_EQ(MaxDifference(*expected, *again, image.rect), 0);
}

// A host layer that carries no generation, as the plug-in's layers do: the
// application layer's own is out of the plug-in's reach.
struct BareLayer : Layer {
    using Layer::Layer;

private:
    using Layer::generation;
};
struct BareHost : VQ::Test::SkinTestHost {
    using LayerType = BareLayer;
};
using BarePlugin = SkinPluginTiled<BareHost, VQ::IP::MaskGetRGB, VQ::Image::Plugin::NoPath>;

// The same layer object pointed at other pixels of the same geometry at
// another address (as an editor hands over the next document's buffer):
// without a generation to tell, the new pixels are rendered, not the stored
// smoothing of the old ones; the old address back brings the old image back.
TEST(SkinSource, ALayerWithoutAGenerationPointedAtOtherPixels)
{
    BarePlugin plugin;
    VQ::Host::Param::Parameters params;
    DefineSmoothingOnly(plugin, params);
    ASSERT_TRUE(plugin.interactive);
    auto portrait = LoadPortrait(plugin);
    ASSERT_TRUE(portrait);

    BareLayer upright(&plugin), mirrored(&plugin), image(&plugin);
    upright.Allocate(portrait->rect, 8);
    mirrored.Allocate(portrait->rect, 8);
    FillPortrait(upright, *portrait, false);
    FillPortrait(mirrored, *portrait, true);
    auto render = [&](BarePlugin& p, const BareLayer& in) {
        auto out = std::make_unique<BareLayer>(&p);
        out->Allocate(in.rect, 8);
        p.Render(params, in, *out, nullptr, nullptr);
        return out;
    };
    image.ViewOf(upright, upright.rect);
    auto first = render(plugin, image);
    image.ViewOf(mirrored, mirrored.rect);
    ASSERT_NE(image.data, upright.data);
    ASSERT_EQ(image.rowStride, upright.rowStride);
    auto second = render(plugin, image);
    EXPECT_EQ(plugin.smoothingStore.fills, 2u);

    BarePlugin fresh;
    auto expected = render(fresh, mirrored);
    EXPECT_EQ(MaxDifference(*expected, *second, image.rect), 0);
    EXPECT_GT(MaxDifference(*first, *second, image.rect), 0);

    // The same pixels again reuse the stored smoothing.
    auto again = render(plugin, image);
    EXPECT_EQ(plugin.smoothingStore.fills, 2u);
    EXPECT_EQ(MaxDifference(*expected, *again, image.rect), 0);

    // Back at the first address: the first image's render.
    image.ViewOf(upright, upright.rect);
    auto back = render(plugin, image);
    EXPECT_EQ(MaxDifference(*first, *back, image.rect), 0);
}

} // namespace

// Opening the portrait with the automatic steps on finds its face, places the
// bounds around it and takes the skin colours from it: measured colours, not
// the table's defaults, and a face box inside the hand-placed one's area.
TEST_F(RenderFixture, AutomaticSetUpFindsTheFaceAndItsSkin)
{
    source = LoadPortrait(plugin);
    ASSERT_TRUE(source);
    plugin.image = source.get();
    params.SetBool(true, kAutoMask);
    params.SetBool(true, kAutoSetup);
    const auto darkDefault = params.GetColour(kDarkColor), lightDefault = params.GetColour(kLightColor);
    plugin.PrepareRender(params, source->rect);
    plugin.PrepareRegion(params, source->rect);
    EXPECT_TRUE(plugin.autoMaskDone);
    EXPECT_TRUE(plugin.autoSetupDone);
    EXPECT_NE(params.GetColour(kDarkColor), darkDefault);
    EXPECT_NE(params.GetColour(kLightColor), lightDefault);
    // The face of this portrait spans about x 175..270 and y 70..190.
    const auto b1 = params.GetPoint(kBounds1), b2 = params.GetPoint(kBounds2);
    const double cx = (b1.x + b2.x) / 2 * 512, cy = (b1.y + b2.y) / 2 * 512;
    EXPECT_GT(cx, 175);
    EXPECT_LT(cx, 270);
    EXPECT_GT(cy, 70);
    EXPECT_LT(cy, 190);
    EXPECT_EQ(params.GetNumber(kEdgeWidth), 0.0);  // 512 pixels wide: below one edge step
    // The measured values are the new defaults: a reset keeps them.
    const auto dark = params.GetColour(kDarkColor);
    params.ResetToDefaults();
    EXPECT_EQ(params.GetColour(kDarkColor), dark);
}
