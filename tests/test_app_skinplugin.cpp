// The skin plug-in joined to the application host: the batch over a copy of
// the sample portrait writes what a direct render of the plug-in gives (skin
// smoothed, backdrop kept), also for photographs whose smoothing reaches
// further than a tile, the host's tile size, the analysis copy read from the
// image file, and the host's layer requests.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "app/wx/ImageFile.h"
#include "ip/blur/DomainTransformBlur.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/ImageFixtures.h"
#include "support/SkinMeasures.h"
#include "support/TempFolder.h"

using VQ::Host::App::Layer;
using VQ::Host::App::LayerRequest;
using VQ::Host::App::SkinPluginApp;
using VQ::IP::Rect;
using namespace VQ::Skin;
using VQ::Testing::HighFrequency;
using VQ::Testing::Luma;
using VQ::Testing::MaxDifference;

namespace {

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

struct PortraitCopy : ::testing::Test {
    VQ::Testing::TempFolder dir;
    std::string path;
    SkinPluginApp plugin;

    void SetUp() override
    {
        path = dir.File("portrait.png");
        std::filesystem::copy_file(kPortrait, path);
        // The stored sample may be read-only; the batch refuses to replace a
        // read-only file.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        plugin.AddImage(path);
        plugin.ResizeParameterSets();
        ASSERT_NE(plugin.CurrentParameters(), nullptr);
    }
    VQ::Host::Param::Parameters& Set() { return *plugin.CurrentParameters(); }
    // Skin key of this portrait with strong smoothing, and no automatic step,
    // so that both roads render the same settings.
    void StrongSmoothing()
    {
        auto& p = Set();
        p.SetBool(false, kAutoMask);
        p.SetBool(false, kAutoSetup);
        p.SetBool(false, kUseGPU);
        p.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
        p.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
        p.SetNumber(2, kRangeHue);
        p.SetNumber(2, kRangeSat);
        p.SetNumber(15, kRangeVal);
        p.SetPoint({175 / 512.0, 70 / 512.0}, kBounds1);
        p.SetPoint({270 / 512.0, 190 / 512.0}, kBounds2);
        p.SetNumber(30, kSmoothingAmount);
        p.SetNumber(100, kBlurring);
        p.SetNumber(0, kGrain);
    }
};

TEST_F(PortraitCopy, BatchWritesWhatTheDirectRenderGives)
{
    StrongSmoothing();
    Layer original(&plugin);
    ASSERT_TRUE(original.LoadImage(Layer::kCurrentImage, 1.0f, true));
    ASSERT_EQ(original.rect, (Rect{0, 0, 512, 512}));

    // The plug-in's own render of the whole image.
    Layer direct(&plugin);
    direct.AllocateLike(original);
    plugin.PrepareRender(Set(), original.rect);
    plugin.PrepareRegion(Set(), original.rect);
    plugin.Render(Set(), original, direct, nullptr, nullptr);

    plugin.RunBatch();
    EXPECT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();

    Layer written(&plugin);
    ASSERT_TRUE(written.LoadImage(Layer::kCurrentImage, 1.0f, true));
    ASSERT_EQ(written.rect, original.rect);
    EXPECT_EQ(MaxDifference(written, direct, written.rect, 3), 0);

    // The left cheek and the chin lost their fine detail; the dark backdrop
    // on the right, outside the skin, is unchanged.
    for (Rect skin : {Rect{187, 118, 199, 130}, Rect{211, 154, 235, 166}}) {
        const double before = HighFrequency(original, skin), after = HighFrequency(written, skin);
        EXPECT_GE(before, 2 * after) << skin.x0 << ": " << before << " -> " << after;
    }
    EXPECT_EQ(MaxDifference(original, written, {470, 290, 505, 330}, 3), 0);
}

// The host's own road (a pointer to its set, the extra layer) renders what
// the plug-in's form renders, into a tile of a larger output as well.
TEST_F(PortraitCopy, HostRenderFormMatchesThePluginForm)
{
    StrongSmoothing();
    Layer input(&plugin), whole(&plugin), output(&plugin), tile(&plugin), extra(&plugin);
    ASSERT_TRUE(input.LoadImage(Layer::kCurrentImage, 1.0f, true));
    whole.AllocateLike(input);
    plugin.Render(Set(), input, whole, nullptr, nullptr);
    output.AllocateLike(input);
    for (Rect t : {Rect{0, 0, 300, 200}, Rect{300, 0, 512, 200}, Rect{0, 200, 512, 512}}) {
        tile.ViewOf(output, t);
        plugin.RenderRect(plugin.CurrentParameters(), input, tile, extra, 0);
    }
    EXPECT_EQ(MaxDifference(whole, output, input.rect, 3), 0);
}

TEST_F(PortraitCopy, AnalysisCopyIsReadFromTheFileAtTheReducedScale)
{
    auto& p = Set();
    p.SetBool(false, kAutoMask);
    p.SetBool(true, kAutoSetup);
    struct Case {
        float renderScale;
        Rect expected;
    } cases[] = {{1.0f, {0, 0, 512, 512}}, {0.5f, {0, 0, 256, 256}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderScale);
        plugin.ResetRenderState();
        plugin.renderScale.store(c.renderScale);
        plugin.PrepareRender(plugin.CurrentParameters(), plugin.GetImageBounds());
        ASSERT_NE(plugin.analysis.data, nullptr);
        EXPECT_EQ(plugin.analysis.rect, c.expected);
        EXPECT_FLOAT_EQ(plugin.analysisScale, c.renderScale);
    }
    // The analysis found a histogram of the image.
    plugin.PrepareRegion(plugin.CurrentParameters(), plugin.GetImageBounds());
    EXPECT_TRUE(plugin.analysisValid);
}

TEST_F(PortraitCopy, UnreadableImageLeavesNoAnalysisCopy)
{
    std::filesystem::resize_file(path, 100);
    plugin.ClearImageBoundsKnown();
    Set().SetBool(true, kAutoSetup);
    VQ::IP::Rect r{0, 0, 512, 512};
    plugin.PrepareRender(plugin.CurrentParameters(), r);
    EXPECT_EQ(plugin.analysis.data, nullptr);
    EXPECT_NE(plugin.TakeMessages().find("Unable to read"), std::string::npos);
}

TEST(SkinPluginApp, TilesAreFixedAt1024WhateverTheRectangle)
{
    SkinPluginApp plugin;
    for (Rect r : {Rect{0, 0, 10, 10}, Rect{0, 0, 5000, 3000}, Rect{-7, 3, 2000, 9}, Rect{0, 0, 0, 0}}) {
        int32_t w = 256, h = 256;
        EXPECT_TRUE(plugin.GetLayerSize(r, w, h));
        EXPECT_EQ(w, 1024);
        EXPECT_EQ(h, 1024);
    }
}

TEST(SkinPluginApp, AnswersForTheHostAndFollowsItsInteractiveFlag)
{
    SkinPluginApp plugin;
    EXPECT_TRUE(plugin.HostAction());
    EXPECT_FALSE(plugin.Interactive());
    plugin.interactive = true;
    EXPECT_TRUE(plugin.Interactive());
    plugin.batchRunning.store(true);
    EXPECT_FALSE(plugin.Interactive());
    plugin.batchRunning.store(false);
    plugin.renderScale.store(0.25f);
    EXPECT_FLOAT_EQ(plugin.RenderScale(), 0.25f);
}

TEST(SkinPluginApp, MaskChoiceAsksForTheMaskLayerOverTheNeededRegion)
{
    SkinPluginApp plugin;
    plugin.ResizeParameterSets();
    auto* set = plugin.CurrentParameters();
    set->SetBool(false, kUseGPU);
    std::vector<LayerRequest> requests;
    Rect region;
    const Rect out{100, 100, 200, 200}, image{0, 0, 1000, 800};
    plugin.GetLayersInRect(region, set, out, image, requests);
    EXPECT_TRUE(requests.empty());
    // The graph reads around the output, inside the image.
    EXPECT_LE(region.x0, out.x0);
    EXPECT_GE(region.x1, out.x1);
    EXPECT_GE(region.x0, image.x0);
    EXPECT_LE(region.x1, image.x1);

    set->SetInt(1, kMask);
    plugin.GetLayersInRect(region, set, out, image, requests);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].layer, 2u);
}

// The bare host needs no further layers and maps rectangles unchanged.
TEST(AppHostLayers, HostAsksForNothingAndCopiesRectangles)
{
    VQ::Host::App::Host host;
    std::vector<LayerRequest> requests;
    host.GetLayers(nullptr, requests);
    EXPECT_TRUE(requests.empty());
    Rect result;
    const Rect r{3, 4, 50, 60};
    EXPECT_EQ(host.GetLayersInRect(result, nullptr, r, {0, 0, 9, 9}, requests), r);
    EXPECT_EQ(result, r);
    host.MapRectInverse(result, nullptr, {1, 2, 3, 4}, r, requests);
    EXPECT_EQ(result, (Rect{1, 2, 3, 4}));
    EXPECT_TRUE(requests.empty());
}

TEST(AppHostState, ResetStateStartsAFreshApplication)
{
    VQ::Host::App::Host host;
    host.renderScale.store(0.3f);
    host.currentImage = 4;
    host.imageBounds = {0, 0, 10, 10};
    host.imageBoundsKnown = true;
    host.Progress(0, 3, 10);
    ASSERT_EQ(host.Total(), 10u);
    host.preview8Bit.store(true);
    host.cancelled.store(true);
    host.ResetState();
    EXPECT_FLOAT_EQ(host.renderScale.load(), 1.0f);
    EXPECT_EQ(host.currentImage, 0u);
    EXPECT_EQ(host.imageBounds, (Rect{0, 0, 0, 0}));
    EXPECT_FALSE(host.imageBoundsKnown);
    EXPECT_FALSE(host.preview8Bit.load());
    EXPECT_FALSE(host.cancelled.load());
    EXPECT_EQ(host.Done(), 0u);
    EXPECT_EQ(host.Total(), 0u);
    EXPECT_EQ(host.messageParent, nullptr);
}

// The next photograph of the same size, read into the same memory of the same
// layer object, is smoothed anew: what the plug-in stored of the first image
// while previewing is not used for it.
TEST_F(PortraitCopy, TheNextImageReadIntoTheSameMemoryIsSmoothedAnew)
{
    StrongSmoothing();
    plugin.interactive = true;
    std::string error;
    void* profile = nullptr;
    VQ::Host::App::ImageReadSettings settings;
    settings.reuseMemory = true;
    Layer input(&plugin);
    ASSERT_TRUE(VQ::Host::App::ReadImagePath(input, path, true, settings, &profile, &error)) << error;
    if (profile)
        cmsCloseProfile(profile);

    // The second photograph: the portrait mirrored, in a file of its own.
    const std::string mirroredPath = dir.File("mirrored.png");
    std::filesystem::copy_file(path, mirroredPath);
    Layer mirrored(&plugin);
    mirrored.AllocateLike(input);
    const size_t pixel = static_cast<size_t>(input.PixelBytes());
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            std::memcpy(mirrored.PixelAddress(511 - x, y), input.PixelAddress(x, y), pixel);
    ASSERT_TRUE(VQ::Host::App::WriteImagePath(mirrored, mirroredPath, &error)) << error;

    Layer first(&plugin), second(&plugin), expected(&plugin);
    first.AllocateLike(input);
    plugin.PrepareRender(Set(), input.rect);
    plugin.PrepareRegion(Set(), input.rect);
    plugin.Render(Set(), input, first, nullptr, nullptr);

    const uint8_t* memory = input.data;
    ASSERT_TRUE(VQ::Host::App::ReadImagePath(input, mirroredPath, true, settings, &profile, &error)) << error;
    if (profile)
        cmsCloseProfile(profile);
    ASSERT_EQ(input.data, memory);
    second.AllocateLike(input);
    plugin.PrepareRegion(Set(), input.rect);
    plugin.Render(Set(), input, second, nullptr, nullptr);

    // The same pixels in another layer object, which the plug-in has never
    // seen, give the render the second image must have.
    expected.AllocateLike(mirrored);
    plugin.PrepareRegion(Set(), mirrored.rect);
    plugin.Render(Set(), mirrored, expected, nullptr, nullptr);
    EXPECT_EQ(MaxDifference(second, expected, input.rect, 3), 0);
    EXPECT_GT(MaxDifference(first, second, input.rect, 3), 0);
}

// What the batch writes over a photograph: the whole render of the same
// settings, pixel for pixel, however the tiles cut the image. A case names
// the image's shape (a photograph's 6000 x 4000 at 0.4, 3 x 2 tiles; shapes
// whose sides are no whole number of tiles), the detail settings and the
// preset. Without a preset the graph keeps each image's smoothing for its
// tiles: there the tone factor makes the smoothing's margin wider than a
// tile, and a second image (the first one mirrored) gets its own smoothing.
// A preset's recipe keeps nothing per image, and every tile renders its
// margin. The images carry sensor noise as photographs do.
struct BatchCase {
    const char* name;
    int width, height;
    double sharpen, shine;
    bool sharpenInsideMask;
    const char* preset;  // empty: none
    bool twoImages;
    // Also renders the tiles one by one with nothing kept between them.
    bool tileByTile;
    // The automatic set-up finds the face and the skin colours: the batch
    // analyses a copy of the pixels it read, the whole render one read from
    // the file.
    bool autoSetup = false;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class SkinPluginAppBatch : public ::testing::TestWithParam<BatchCase> {
protected:
    void SetUp() override { presetFolder_ = VQ::Host::App::Host::presetFolder; }
    void TearDown() override { VQ::Host::App::Host::presetFolder = presetFolder_; }

private:
    std::string presetFolder_;
};

TEST_P(SkinPluginAppBatch, WritesTheWholeRender)
{
    const BatchCase& c = GetParam();
    VQ::Testing::TempFolder dir;
    const int w = c.width, h = c.height;
    const int images = c.twoImages ? 2 : 1;
    const std::string paths[2] = {dir.File("photo.png"), dir.File("mirrored.png")};
    {
        FIBITMAP* rgb = VQ::Testing::NoisyPortrait(w, h, 3);
        ASSERT_NE(rgb, nullptr);
        if (images == 2) {
            FIBITMAP* mirrored = FreeImage_Clone(rgb);
            ASSERT_TRUE(FreeImage_FlipHorizontal(mirrored));
            ASSERT_TRUE(VQ::Testing::SaveAndUnload(mirrored, FIF_PNG, paths[1]));
        }
        ASSERT_TRUE(VQ::Testing::SaveAndUnload(rgb, FIF_PNG, paths[0]));
    }

    VQ::Host::App::Host::presetFolder = std::string(VELURA_RESOURCES_DIR) + "/presets/";
    SkinPluginApp plugin;
    plugin.AddImages(std::vector<std::string>(paths, paths + images));
    plugin.ResizeParameterSets();
    auto& set = *plugin.CurrentParameters();
    set.SetBool(c.autoSetup, kAutoMask);
    set.SetBool(c.autoSetup, kAutoSetup);
    set.SetBool(false, kUseGPU);
    set.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
    set.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
    set.SetNumber(100, kSmoothingAmount);
    set.SetNumber(c.sharpen, kSharpenAmount);
    set.SetBool(c.sharpenInsideMask, kSharpenMask);
    set.SetNumber(c.shine, kShineAmount);
    const bool preset = c.preset[0] != '\0';
    if (preset) {
        ASSERT_NE(plugin.PresetStore(), nullptr);
        ASSERT_GT(plugin.PresetStore()->Find(c.preset), 0u) << c.preset;
        set.SetText(c.preset, kPreset);
        plugin.ParameterChanged(set, kPreset);
    }
    const Rect image{0, 0, w, h};
    Layer originals[2] = {Layer(&plugin), Layer(&plugin)}, wholes[2] = {Layer(&plugin), Layer(&plugin)};
    Layer analysed(&plugin);
    for (int i = 0; i < images; ++i) {
        plugin.SwitchParameters(uint64_t(i));
        ASSERT_TRUE(originals[i].LoadImage(Layer::kCurrentImage, 1.0f, true));
        ASSERT_EQ(originals[i].rect, image);
        wholes[i].AllocateLike(originals[i]);
        plugin.PrepareRender(&set, image);
        plugin.PrepareRegion(&set, image);
        plugin.Render(set, originals[i], wholes[i], nullptr, nullptr);
    }
    if (c.autoSetup) {
        ASSERT_NE(plugin.analysis.data, nullptr);
        analysed.AllocateLike(plugin.analysis);
        for (int y = 0; y < analysed.rect.y1; ++y)
            std::memcpy(analysed.PixelAddress(0, y), plugin.analysis.PixelAddress(0, y), size_t(analysed.rect.x1) * 4);
        // The face was found: the bounds are no longer the whole image.
        EXPECT_GT(set.GetPoint(kBounds1).x, 0.0);
    }
    if (!preset) {
        const SmoothingSettings smoothing =
            ComputeSmoothingSettings(set, float(set.GetNumber(kSmoothingAmount)), float(set.GetNumber(kBlurring) / 100),
                                     float(set.GetNumber(kContrast) / 100), image, 1.0f);
        ASSERT_GT(int64_t(smoothing.iterations) * VQ::IP::DomainTransformBlurFilter::Margin(smoothing.radius),
                  SkinPluginApp::kTileSize);
    }

    if (c.tileByTile) {
        Layer tiled(&plugin), tile(&plugin), extra(&plugin);
        tiled.AllocateLike(originals[0]);
        for (int32_t y = 0; y < h; y += SkinPluginApp::kTileSize)
            for (int32_t x = 0; x < w; x += SkinPluginApp::kTileSize) {
                tile.ViewOf(tiled, {x, y, std::min(x + SkinPluginApp::kTileSize, w), std::min(y + SkinPluginApp::kTileSize, h)});
                plugin.RenderRect(&set, originals[0], tile, extra, 0);
            }
        EXPECT_EQ(MaxDifference(tiled, wholes[0], image, 4), 0) << "tile by tile";
    }

    const uint64_t fills = plugin.smoothingStore.fills;
    plugin.RunBatch();
    ASSERT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();
    // Each image's smoothing is rendered once for all of its tiles; a
    // preset's recipe keeps nothing.
    EXPECT_EQ(plugin.smoothingStore.fills, fills + (preset ? 0 : uint64_t(images)));
    // Nothing of the images is kept once they are written.
    EXPECT_FALSE(plugin.smoothingStore.layer);
    EXPECT_FALSE(plugin.tilingImage.load());
    if (c.autoSetup) {
        ASSERT_EQ(plugin.analysis.rect, analysed.rect);
        EXPECT_EQ(MaxDifference(plugin.analysis, analysed, analysed.rect, 4), 0) << "the analysis copy";
    }

    for (int i = 0; i < images; ++i) {
        SCOPED_TRACE(paths[i]);
        plugin.SwitchParameters(uint64_t(i));
        Layer written(&plugin);
        ASSERT_TRUE(written.LoadImage(Layer::kCurrentImage, 1.0f, true));
        ASSERT_EQ(written.rect, image);
        EXPECT_EQ(MaxDifference(written, wholes[i], image, 3), 0);
        // The skin was retouched: the written file is not the original.
        EXPECT_GT(MaxDifference(written, originals[i], image, 3), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Photographs, SkinPluginAppBatch,
    ::testing::Values(
        BatchCase{"sharpened and shine removed", 2400, 1600, 60, 70, false, "", true, false},
        BatchCase{"defaults, sides of no whole tiles", 1900, 1100, 0, 0, false, "", false, true},
        BatchCase{"automatic set-up, a portrait", 1700, 2100, 0, 0, false, "", false, false, true},
        BatchCase{"sides of no whole tiles, sharpened inside the mask", 1900, 1100, 60, 70, true, "", false, false},
        BatchCase{"Light Smoothing", 1100, 300, 60, 70, false, "Light Smoothing", false, false},
        BatchCase{"Warm Skin", 1100, 300, 60, 70, false, "Warm Skin", false, false},
        BatchCase{"Shine Control", 1100, 300, 60, 70, false, "Shine Control", false, false},
        BatchCase{"Portrait Finish", 1100, 300, 60, 70, false, "Portrait Finish", false, false},
        BatchCase{"Soft Glow", 1100, 300, 60, 70, false, "Soft Glow", false, false},
        BatchCase{"Strong Smoothing", 1100, 300, 60, 70, false, "Strong Smoothing", false, false}),
    [](const ::testing::TestParamInfo<BatchCase>& info) {
        std::string n;
        for (const char* p = info.param.name; *p && *p != ','; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

} // namespace

