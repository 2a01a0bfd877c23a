// The skin filter through the plug-in: the built Velura.8bf loaded as an
// editor loads it, run and unloaded again; and the plug-in's object over the
// test editor against the application's render of the same portrait and
// settings, through advanceState and through the channel ports.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <FreeImage.h>

#include "app/core/SkinPluginApp.h"
#include "editor/TestEditor.h"
#include "ps/DescriptorKeys.h"
#include "ps/PluginEntry.h"
#include "ps/SkinPluginPS.h"
#include "skin/SkinParameters.h"
#include "support/EveryTileAlone.h"
#include "support/MirroredDocument.h"
#include "support/OpenCLTestSupport.h"
#include "support/ProgressReports.h"
#include "support/ImageFixtures.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;
using namespace VQ::Skin;

namespace {

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

// PoCL fixes its kernel cache under $XDG_CACHE_HOME at the process's first
// OpenCL call, which a test without a device makes too (its "Use GPU" looks
// for one) in a folder it deletes as it ends: a later device test's builds
// would then fail and its nodes render on the CPU inside the device's road.
// The folder is fixed for the whole process before any test runs.
const bool kPoclCacheFixed = (VQ::Testing::KeepPoclCacheFixed(), true);

void StrongSmoothing(VQ::Host::Param::Parameters& p)
{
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

std::function<void(SkinPluginPS&)> configure;

template <class P = SkinPluginPS>
void InProcess(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    P plugin;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    plugin.descriptorKeys = SkinDescriptorKeys;
    plugin.descriptorKeyCount = kSkinDescriptorKeyCount;
    if (configure)
        configure(plugin);
    plugin.Dispatch(selector);
}

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess<>, selector, record, data, result);
}

// The plug-in as it runs, counting the smoothing's renders of each run.
class CountingFills : public SkinPluginPS {
public:
    static inline std::vector<uint64_t> fills;
    void ImageTilesDone() override
    {
        fills.push_back(smoothingStore.fills);
        SkinPluginPS::ImageTilesDone();
    }
};

void EntryAlone(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess<VQ::Testing::EveryTileAlone<>>, selector, record, data, result);
}

void EntryCounting(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess<CountingFills>, selector, record, data, result);
}

struct Portrait : ::testing::Test {
    VQ::Host::App::SkinPluginApp app;
    VQ::Host::App::Layer original{&app}, rendered{&app};
    Document doc;

    void SetUp() override
    {
        app.AddImage(kPortrait);
        app.ResizeParameterSets();
        ASSERT_TRUE(original.LoadImage(VQ::Host::App::Layer::kCurrentImage, 1.0f, true));
        ASSERT_EQ(original.bits, 8);
        StrongSmoothing(*app.CurrentParameters());
        rendered.AllocateLike(original);
        app.PrepareRender(*app.CurrentParameters(), original.rect);
        app.PrepareRegion(*app.CurrentParameters(), original.rect);
        app.Render(*app.CurrentParameters(), original, rendered, nullptr, nullptr);
        doc.width = original.rect.x1;
        doc.height = original.rect.y1;
        doc.planes = 3;
        doc.pixels.resize(size_t(doc.width) * size_t(doc.height) * 3);
        for (int32_t y = 0; y < doc.height; ++y)
            for (int32_t x = 0; x < doc.width; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    *doc.At(x, y, c) = original.PixelAddress(x, y)[c];
        configure = [](SkinPluginPS& p) { StrongSmoothing(p.CurrentParameters()); };
    }
    void TearDown() override { configure = nullptr; }

    int MaxDifference()
    {
        int worst = 0;
        for (int32_t y = 0; y < doc.height; ++y)
            for (int32_t x = 0; x < doc.width; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(*doc.At(x, y, c)) - int(rendered.PixelAddress(x, y)[c])));
        return worst;
    }
    int Changed()
    {
        int n = 0;
        for (int32_t y = 0; y < doc.height; ++y)
            for (int32_t x = 0; x < doc.width; ++x)
                n += *doc.At(x, y, 0) != original.PixelAddress(x, y)[0];
        return n;
    }
};

TEST_F(Portrait, ThroughAdvanceStateTheApplicationsRender)
{
    TestEditor editor(doc);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    EXPECT_GT(Changed(), 1000);
    EXPECT_EQ(MaxDifference(), 0);
    EXPECT_EQ(editor.liveBuffers, 0);
}

TEST_F(Portrait, ThroughChannelPortsTheApplicationsRender)
{
    TestEditor editor(doc);
    editor.offerChannelPorts = true;
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    EXPECT_GT(Changed(), 1000);
    EXPECT_EQ(MaxDifference(), 0);
    EXPECT_NE(std::find(editor.calls.begin(), editor.calls.end(), "ReadPixelsFromLevel"), editor.calls.end());
}

// A float document renders in float: the same picture as the 8-bit render,
// within the rounding of 8 bits at each kernel step.
TEST_F(Portrait, FloatDocumentsRenderInFloat)
{
    Document deep = doc;
    deep.bits = 32;
    deep.mode = plugInModeRGB96;
    deep.pixels.assign(doc.pixels.size() * 4, 0);
    for (size_t i = 0; i < doc.pixels.size(); ++i) {
        const float v = doc.pixels[i] / 255.0f;
        std::memcpy(&deep.pixels[i * 4], &v, 4);
    }
    TestEditor editor(deep);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    // Against the 8-bit render, within the rounding of 8 bits.
    int worst = 0, changed = 0;
    for (int32_t y = 0; y < doc.height; ++y)
        for (int32_t x = 0; x < doc.width; ++x) {
            const double v = deep.Value(x, y, 1) * 255;
            worst = std::max(worst, int(std::lround(std::abs(v - rendered.PixelAddress(x, y)[1]))));
            changed += std::abs(v - original.PixelAddress(x, y)[1]) > 1.5;
        }
    EXPECT_LE(worst, 6);
    EXPECT_GT(changed, 1000);
}

// A document of four tiles (the portrait mirrored out to 1300 x 1100): each
// tile reads its margin from the document as the run found it, so the
// result is the application's render of the whole image, within one level
// where the vector colour key meets a tile edge.
TEST_F(Portrait, SeveralTilesTheApplicationsRender)
{
    const int32_t w = 1300, h = 1100;
    auto mirror = [](int32_t v) {
        v %= 1024;
        return v < 512 ? v : 1023 - v;
    };
    VQ::Testing::TempFolder folder;
    const std::string path = folder.File("wide.png");
    FIBITMAP* bitmap = FreeImage_Allocate(w, h, 24);
    ASSERT_NE(bitmap, nullptr);
    Document wide;
    wide.width = w;
    wide.height = h;
    wide.planes = 3;
    wide.pixels.resize(size_t(w) * size_t(h) * 3);
    for (int32_t y = 0; y < h; ++y) {
        BYTE* row = FreeImage_GetScanLine(bitmap, h - 1 - y);
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = original.PixelAddress(mirror(x), mirror(y));
            row[3 * x + FI_RGBA_RED] = p[0];
            row[3 * x + FI_RGBA_GREEN] = p[1];
            row[3 * x + FI_RGBA_BLUE] = p[2];
            for (int32_t c = 0; c < 3; ++c)
                *wide.At(x, y, c) = p[c];
        }
    }
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(bitmap, FIF_PNG, path));

    VQ::Host::App::SkinPluginApp wideApp;
    wideApp.AddImage(path);
    wideApp.ResizeParameterSets();
    VQ::Host::App::Layer source{&wideApp}, expected{&wideApp};
    ASSERT_TRUE(source.LoadImage(VQ::Host::App::Layer::kCurrentImage, 1.0f, true));
    StrongSmoothing(*wideApp.CurrentParameters());
    expected.AllocateLike(source);
    wideApp.PrepareRender(*wideApp.CurrentParameters(), source.rect);
    wideApp.PrepareRegion(*wideApp.CurrentParameters(), source.rect);
    wideApp.Render(*wideApp.CurrentParameters(), source, expected, nullptr, nullptr);

    for (bool ports : {false, true}) {
        Document d = wide;
        TestEditor editor(d);
        editor.offerChannelPorts = ports;
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        int worst = 0, changed = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t c = 0; c < 3; ++c) {
                    worst = std::max(worst, std::abs(int(*d.At(x, y, c)) - int(expected.PixelAddress(x, y)[c])));
                    changed += *d.At(x, y, c) != *wide.At(x, y, c);
                }
        EXPECT_LE(worst, 1) << (ports ? "ports" : "requests");
        EXPECT_GT(changed, 4000);
    }
}

// A document of four tiles renders its smoothing once, with the first tile,
// which is given the whole document and renders all of it; the later tiles
// ask the editor for no input, and the document comes out byte for byte as
// when every tile smoothed alone: flat and transparent, 8 and 16 bits,
// through requests and channel ports.
TEST_F(Portrait, TilesShareOneSmoothingAndWriteWhatEachTileAloneWrote)
{
    const int32_t w = 1300, h = 1100;
    auto mirror = [](int32_t v) {
        v %= 1024;
        return v < 512 ? v : 1023 - v;
    };
    struct Case {
        const char* name;
        bool transparency;
        int32_t bits;
        bool ports;
    };
    const Case cases[] = {
        {"RGBA 8", true, 8, false},    {"RGB 8", false, 8, false},  {"RGBA 16", true, 16, false},
        {"RGB 16", false, 16, false},  {"RGB 8, ports", false, 8, true}, {"RGBA 16, ports", true, 16, true},
    };
    for (const Case& c : cases) {
        Document d;
        d.width = w;
        d.height = h;
        d.bits = c.bits;
        d.mode = c.bits == 16 ? plugInModeRGB48 : plugInModeRGBColor;
        d.transparency = c.transparency;
        d.planes = c.transparency ? 4 : 3;
        d.pixels.resize(size_t(w) * size_t(h) * size_t(d.planes) * d.Sample());
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t p = 0; p < d.planes; ++p) {
                    const int v = p < 3 ? original.PixelAddress(mirror(x), mirror(y))[p] : 150 + (x * 7 + y) % 106;
                    if (c.bits == 8) {
                        *d.At(x, y, p) = uint8_t(v);
                    } else {
                        const uint16_t deep = uint16_t(std::lround(v * 32768.0 / 255));
                        std::memcpy(d.At(x, y, p), &deep, 2);
                    }
                }
        // The rows of input each run asks for, over every request.
        auto run = [&](PluginEntry entry, Document& out, uint64_t& rowsAsked) {
            TestEditor editor(out);
            editor.offerChannelPorts = c.ports;
            rowsAsked = 0;
            editor.answer = [&](FilterRecord& f) {
                const VRect& r = f.bigDocumentData->inRect32;
                if (f.inData && r.bottom > r.top)
                    rowsAsked += uint64_t(r.bottom - r.top) * uint64_t(r.right - r.left);
            };
            ASSERT_EQ(editor.RunFilter(entry), 0) << c.name << ": " << editor.ErrorString();
            EXPECT_EQ(editor.liveBuffers, 0) << c.name;
        };
        Document alone = d, shared = d;
        uint64_t askedAlone = 0, askedShared = 0;
        run(EntryAlone, alone, askedAlone);
        CountingFills::fills.clear();
        run(EntryCounting, shared, askedShared);
        EXPECT_EQ(CountingFills::fills, std::vector<uint64_t>{1}) << c.name;
        ASSERT_EQ(alone.pixels.size(), shared.pixels.size());
        size_t first = alone.pixels.size();
        for (size_t i = 0; i < alone.pixels.size() && first == alone.pixels.size(); ++i)
            if (alone.pixels[i] != shared.pixels[i])
                first = i;
        EXPECT_EQ(first, alone.pixels.size()) << c.name << ": first differing byte";
        EXPECT_NE(shared.pixels, d.pixels) << c.name;
        // Through requests: the first tile asks for the whole document, the
        // later ones for nothing (an input used in place is served again
        // with the output request: twice as many rows).
        if (!c.ports) {
            const uint64_t expected = uint64_t(w) * uint64_t(h);
            EXPECT_TRUE(askedShared == expected || askedShared == 2 * expected)
                << c.name << ": " << askedShared << " of " << expected;
            EXPECT_LT(askedShared, askedAlone) << c.name;
        }
    }
}

// A mask layer chosen for the render, over a document of four tiles: the
// first tile, given the whole document and the whole mask layer, renders all
// of it, and the document comes out byte for byte as when every tile
// smoothed alone over its own part of the mask; what the mask leaves out
// stays as it was. The mask's edge runs slantwise across the tile borders.
TEST_F(Portrait, AMaskLayerOverSeveralTilesMasksAsWhenEveryTileRenderedAlone)
{
    const int32_t w = 1300, h = 1100;
    auto mirror = [](int32_t v) {
        v %= 1024;
        return v < 512 ? v : 1023 - v;
    };
    auto inside = [](int32_t x, int32_t y) { return x + 2 * y < 2100; };
    Document d, mask;
    d.width = mask.width = w;
    d.height = mask.height = h;
    d.planes = mask.planes = 3;
    d.pixels.resize(size_t(w) * size_t(h) * 3);
    mask.pixels.resize(d.pixels.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                *d.At(x, y, c) = original.PixelAddress(mirror(x), mirror(y))[c];
                *mask.At(x, y, c) = inside(x, y) ? 255 : 0;
            }
    configure = [](SkinPluginPS& p) {
        StrongSmoothing(p.CurrentParameters());
        p.CurrentParameters().SetInt(1, kMask);
    };
    // The channel reads after the first tile was reported.
    auto run = [&](PluginEntry entry, Document& out, int& readsAfterFirst) {
        TestEditor editor(out);
        editor.offerChannelPorts = true;
        editor.layers.push_back({"Skin", u"", mask});
        ASSERT_EQ(editor.RunFilter(entry), 0) << editor.ErrorString();
        EXPECT_EQ(editor.liveBuffers, 0);
        readsAfterFirst = 0;
        bool reported = false;
        for (const std::string& call : editor.calls) {
            reported = reported || call == "progressProc";
            readsAfterFirst += reported && (call == "ReadPixelsFromLevel" || call == "ReadScaledPixels");
        }
    };
    Document alone = d, shared = d;
    int readsAlone = 0, readsShared = 0;
    run(EntryAlone, alone, readsAlone);
    CountingFills::fills.clear();
    run(EntryCounting, shared, readsShared);
    EXPECT_GT(readsAlone, 0);
    EXPECT_EQ(readsShared, 0);
    EXPECT_EQ(CountingFills::fills, std::vector<uint64_t>{1});
    EXPECT_TRUE(alone.pixels == shared.pixels);
    int changedInside = 0, changedOutside = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Away from the edge the mask is 0 or 1 whatever its smoothing.
            const int32_t side = x + 2 * y - 2100;
            if (std::abs(side) < 40)
                continue;
            const bool changed = *shared.At(x, y, 0) != *d.At(x, y, 0) || *shared.At(x, y, 1) != *d.At(x, y, 1) ||
                                 *shared.At(x, y, 2) != *d.At(x, y, 2);
            (side < 0 ? changedInside : changedOutside) += changed;
        }
    EXPECT_EQ(changedOutside, 0);
    EXPECT_GT(changedInside, 20000);
}

// 16-bit documents (the editor's white is 32768), flat and with
// transparency, on both roads: the picture of the float render within the
// rounding of 16 bits at each kernel step (16 of 32768, a sixteenth of one
// 8-bit level), and the transparency kept.
TEST_F(Portrait, SixteenBitDocumentsRenderAsTheFloatOne)
{
    Document flt = doc;
    flt.bits = 32;
    flt.mode = plugInModeRGB96;
    flt.pixels.assign(doc.pixels.size() * 4, 0);
    for (size_t i = 0; i < doc.pixels.size(); ++i) {
        const float v = float(std::lround(doc.pixels[i] * 32768.0 / 255)) / 32768.0f;
        std::memcpy(&flt.pixels[i * 4], &v, 4);
    }
    {
        TestEditor editor(flt);
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    }
    struct Case {
        bool transparency;
        bool ports;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        Document deep;
        deep.width = doc.width;
        deep.height = doc.height;
        deep.bits = 16;
        deep.mode = plugInModeRGB48;
        deep.transparency = c.transparency;
        deep.planes = c.transparency ? 4 : 3;
        deep.pixels.assign(size_t(doc.width) * size_t(doc.height) * size_t(deep.planes) * 2, 0);
        for (int32_t y = 0; y < doc.height; ++y)
            for (int32_t x = 0; x < doc.width; ++x) {
                for (int32_t p = 0; p < 3; ++p) {
                    const uint16_t v = uint16_t(std::lround(*doc.At(x, y, p) * 32768.0 / 255));
                    std::memcpy(deep.At(x, y, p), &v, 2);
                }
                if (c.transparency) {
                    const uint16_t opaque = 32768;
                    std::memcpy(deep.At(x, y, 3), &opaque, 2);
                }
            }
        TestEditor editor(deep);
        editor.offerChannelPorts = c.ports;
        const std::string what = std::string(c.transparency ? "RGBA" : "RGB") + (c.ports ? " ports" : " requests");
        ASSERT_EQ(editor.RunFilter(Entry), 0) << what << ": " << editor.ErrorString();
        double worst = 0;
        int changed = 0;
        for (int32_t y = 0; y < doc.height; ++y)
            for (int32_t x = 0; x < doc.width; ++x) {
                for (int32_t p = 0; p < 3; ++p) {
                    const double v = deep.Value(x, y, p);
                    worst = std::max(worst, std::abs(v - flt.Value(x, y, p)));
                    changed += std::abs(v * 255 - original.PixelAddress(x, y)[p]) > 1.5;
                }
                if (c.transparency) {
                    ASSERT_EQ(deep.Value(x, y, 3), 1.0) << what << " " << x << "," << y;
                }
            }
        EXPECT_LE(worst * 32768, 16) << what;
        EXPECT_GT(changed, 1000) << what;
        EXPECT_EQ(editor.liveBuffers, 0) << what;
    }
}

// Flat colours worked by hand: smoothing a flat area gives the same area, so
// every 16-bit value comes back as it was, odd values and 32768 included (a
// road through 8 bits would move them), with each channel in its place and
// the transparency as it was; on documents of one and several tiles.
TEST(PluginSixteenBits, FlatColoursComeBackValueForValue)
{
    struct Case {
        const char* name;
        int32_t width, height;
        std::array<uint16_t, 4> rgba;
        bool transparency;
        bool ports;
    };
    const std::vector<Case> cases = {
        {"skin, flat", 70, 50, {30001, 22001, 17001, 32768}, false, false},
        {"skin, transparent", 70, 50, {30001, 22001, 17001, 20001}, true, false},
        {"skin, ports", 70, 50, {30001, 22001, 17001, 12345}, true, true},
        {"blue, white alpha", 33, 61, {257, 4099, 32768, 32768}, true, false},
        {"two tiles", 1030, 3, {32768, 1, 16385, 9}, true, true},
    };
    for (const Case& c : cases) {
        Document d;
        d.width = c.width;
        d.height = c.height;
        d.bits = 16;
        d.mode = plugInModeRGB48;
        d.transparency = c.transparency;
        d.planes = c.transparency ? 4 : 3;
        d.pixels.resize(size_t(c.width) * size_t(c.height) * size_t(d.planes) * 2);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                for (int32_t p = 0; p < d.planes; ++p)
                    std::memcpy(d.At(x, y, p), &c.rgba[size_t(p)], 2);
        TestEditor editor(d);
        editor.offerChannelPorts = c.ports;
        configure = [](SkinPluginPS& p) { StrongSmoothing(p.CurrentParameters()); };
        ASSERT_EQ(editor.RunFilter(Entry), 0) << c.name << ": " << editor.ErrorString();
        configure = nullptr;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                for (int32_t p = 0; p < d.planes; ++p) {
                    uint16_t v;
                    std::memcpy(&v, d.At(x, y, p), 2);
                    ASSERT_EQ(v, c.rgba[size_t(p)]) << c.name << " at " << x << "," << y << " plane " << p;
                }
        EXPECT_EQ(editor.liveBuffers, 0) << c.name;
    }
}

// With the automatic set-up on, the analysis copy of a 16-bit document is
// read by the engine as well.
TEST_F(Portrait, SixteenBitDocumentsRunTheAutomaticSetUp)
{
    Document deep;
    deep.width = doc.width;
    deep.height = doc.height;
    deep.bits = 16;
    deep.mode = plugInModeRGB48;
    deep.planes = 3;
    deep.pixels.resize(doc.pixels.size() * 2);
    for (size_t i = 0; i < doc.pixels.size(); ++i) {
        const uint16_t v = uint16_t(std::lround(doc.pixels[i] * 32768.0 / 255));
        std::memcpy(&deep.pixels[i * 2], &v, 2);
    }
    configure = [](SkinPluginPS& p) {
        StrongSmoothing(p.CurrentParameters());
        p.CurrentParameters().SetBool(true, kAutoSetup);
        p.CurrentParameters().SetBool(true, kAutoMask);
    };
    TestEditor editor(deep);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    int changed = 0;
    for (int32_t y = 0; y < doc.height; ++y)
        for (int32_t x = 0; x < doc.width; ++x)
            changed += std::abs(deep.Value(x, y, 1) * 255 - original.PixelAddress(x, y)[1]) > 1.5;
    EXPECT_GT(changed, 1000);
}

// The index of the first byte where two documents differ (their size when
// none does).
size_t FirstDifference(const Document& a, const Document& b)
{
    if (a.pixels.size() != b.pixels.size())
        return 0;
    for (size_t i = 0; i < a.pixels.size(); ++i)
        if (a.pixels[i] != b.pixels[i])
            return i;
    return a.pixels.size();
}

// The settings as a user meets them (the automatic set-up and mask on, "Use
// GPU" on where there is no device), with the device settings kept out of
// the user's folders.
struct DefaultSettings {
    VQ::Testing::TempFolder home;
    VQ::Testing::ScopedEnv data{"XDG_DATA_HOME", home.Path() + "/data"};
    VQ::Testing::ScopedEnv local{"VELURA_LOCAL_DATA_DIR", home.Path() + "/data"};
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", home.Path() + "/cache"};
    VQ::Testing::ScopedEnv device{"VELURA_OPENCL_DEVICE", nullptr};
    DefaultSettings() { configure = nullptr; }
    ~DefaultSettings() { configure = [](SkinPluginPS& p) { StrongSmoothing(p.CurrentParameters()); }; }
};

// The input rectangles an editor serves through a run, in order, and per
// tile the rectangle that holds all a tile read: the input requests between
// one tile's output request and the next (the first tile's with the rows
// the automatic set-up's analysis read before it, at the image's top left).
struct InputRequests {
    std::vector<VRect> rects, tiles;
    // Per tile, the pixels of all its input requests together.
    std::vector<uint64_t> read;
    bool outputSeen = true;
    void Watch(TestEditor& editor)
    {
        editor.answer = [this](FilterRecord& f) {
            if (f.outData) {
                // An input used in place is served again with the output.
                outputSeen = true;
                return;
            }
            const VRect& r = f.bigDocumentData->inRect32;
            if (!f.inData || r.bottom <= r.top || r.right <= r.left)
                return;
            rects.push_back(r);
            if (outputSeen) {
                tiles.push_back(r);
                read.push_back(0);
            }
            outputSeen = false;
            read.back() += Area(r);
            VRect& t = tiles.back();
            t = {std::min(t.top, r.top), std::min(t.left, r.left), std::max(t.bottom, r.bottom),
                 std::max(t.right, r.right)};
        };
    }
    static uint64_t Area(const VRect& r) { return uint64_t(r.bottom - r.top) * uint64_t(r.right - r.left); }
    static uint64_t Largest(const std::vector<VRect>& list)
    {
        uint64_t m = 0;
        for (const VRect& r : list)
            m = std::max(m, Area(r));
        return m;
    }
    uint64_t Largest() const { return Largest(rects); }
};

// Where the editor's bar went back, changed its total or ended short of
// it (empty: it only rose and ended at its total).
std::string ProgressFault(const TestEditor& editor)
{
    if (editor.progress.empty())
        return "no progress shown";
    const std::string drop = VQ::Testing::FirstDrop(editor.progress);
    if (!drop.empty())
        return drop;
    if (editor.progress.back().first != editor.progress.back().second)
        return "ended at " + VQ::Testing::ReportText(editor.progress.back());
    return "";
}

// An editor whose buffer suite holds three times the document (maxSpace and
// spaceProc say so, and it refuses past it) has no room for the document
// rendered in one piece: Prepare declares no buffer space for it, the run
// renders tile by tile, each tile with its own margin, within the budget,
// and the document comes out byte for byte as from an editor without a
// limit (which renders it in one piece, in more of its memory).
TEST_F(Portrait, ABudgetOfThreeDocumentsRendersTileByTileToTheSameBytes)
{
    const Document d = VQ::Testing::Mirrored(original, 2500, 2100, 8, true);
    const uint64_t docBytes = d.pixels.size();
    Document unlimited = d, budgeted = d;
    TestEditor free(unlimited);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    EXPECT_GT(free.record.bufferSpace, 0) << "the unlimited editor has room for the whole";
    EXPECT_GT(free.peakBytesOut, 3 * docBytes) << "the whole in one piece takes more than the budget";
    EXPECT_EQ(free.liveBuffers, 0);
    TestEditor tight(budgeted);
    tight.budget = 3 * docBytes;
    ASSERT_EQ(tight.RunFilter(Entry), 0) << tight.ErrorString();
    EXPECT_LT(tight.record.bufferSpace, free.record.bufferSpace) << "declared: the tile road's buffers";
    EXPECT_EQ(tight.refusals, 0) << "the tile road stays within what the editor has";
    EXPECT_LE(tight.peakBytesOut, uint64_t(tight.record.bufferSpace));
    EXPECT_LE(tight.peakBytesOut, tight.budget);
    EXPECT_EQ(tight.liveBuffers, 0);
    EXPECT_EQ(FirstDifference(unlimited, budgeted), unlimited.pixels.size());
    EXPECT_NE(budgeted.pixels, d.pixels);
}

// A budget too small even for one tile: the run ends with the editor's
// out-of-memory code, the document as it was and every buffer given back.
TEST_F(Portrait, ABudgetTooSmallForATileEndsOutOfMemoryWithNothingWritten)
{
    for (const uint64_t budget : {uint64_t(1) << 20, uint64_t(6) << 20}) {
        const Document d = VQ::Testing::Mirrored(original, 2500, 2100, 8, true);
        Document doc = d;
        TestEditor editor(doc);
        editor.budget = budget;
        InputRequests asked;
        asked.Watch(editor);
        EXPECT_EQ(editor.RunFilter(Entry), memFullErr) << budget;
        // Told before the first tile, from what the editor says it has.
        EXPECT_EQ(editor.refusals, 0) << budget;
        EXPECT_TRUE(asked.rects.empty()) << budget;
        EXPECT_TRUE(doc.pixels == d.pixels) << budget;
        EXPECT_EQ(editor.liveBuffers, 0) << budget;
        EXPECT_EQ(editor.bytesOut, 0u) << budget;
    }
}

// The editor says it has room for the whole document, then refuses one
// allocation inside its render in one piece: the run goes on tile by tile
// and writes the same bytes, whichever allocation it was, at 8 and 16 bits
// (where the render also reorders copies of its layers).
TEST_F(Portrait, AnAllocationRefusedInTheWholeRenderFallsBackToTheTilesWithTheSameBytes)
{
    struct Case {
        int32_t bits;
        bool transparency;
    };
    for (const Case c : {Case{8, true}, Case{16, true}, Case{8, false}}) {
        const int32_t bits = c.bits;
        const Document d = VQ::Testing::Mirrored(original, 1300, 1100, bits, c.transparency);
        Document reference = d;
        TestEditor free(reference);
        // The allocations of the start selector (the third call): the
        // whole render's, as the editor counts them.
        std::vector<int> marks;
        free.beforeCall = [&](FilterRecord&) { marks.push_back(free.allocations); };
        ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
        ASSERT_EQ(marks.size(), 4u);
        const int span = marks[3] - marks[2];
        ASSERT_GT(span, 4);
        // (The last few are left out: threads that find the host-call lock
        // busy reuse deferred buffers, so their count varies from run to run.)
        for (const int k : {1, 2, span / 4, span / 2, 3 * span / 4}) {
            Document doc = d;
            TestEditor editor(doc);
            std::vector<int> at;
            editor.beforeCall = [&](FilterRecord&) { at.push_back(editor.allocations); };
            editor.refuseAllocation = [&](uint32_t, int number) { return at.size() == 3 && number == at[2] + k; };
            ASSERT_EQ(editor.RunFilter(Entry), 0) << bits << (c.transparency ? " bits RGBA" : " bits RGB") << ", refused " << k << ": " << editor.ErrorString();
            EXPECT_EQ(editor.refusals, 1) << bits << (c.transparency ? " bits RGBA" : " bits RGB") << ", refused " << k;
            EXPECT_EQ(editor.liveBuffers, 0);
            EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size()) << bits << (c.transparency ? " bits RGBA" : " bits RGB") << ", refused " << k;
        }
    }
}

// What Prepare declares holds the road the run takes: an editor whose
// buffers stop at exactly the maxSpace Prepare set (buffer space beside the
// tiles' requests) finishes, with no allocation refused and no more taken
// than the declared buffer space, to the bytes of an editor without a
// limit. In one piece (Prepare had the memory for it) and tile by tile
// (Prepare was offered a byte less), at 8 and 16 bits, with and without
// transparency, on one tile and on several, 3840 pixels wide (where the
// automatic set-up gives the smoothing an edge width) and narrower, with
// and without a face, with the default settings and with the automatic
// steps and "Use GPU" off.
// The settings (true: the defaults) and the document's size, a test each,
// so that the sizes run side by side.
using DocumentSize = std::pair<int32_t, int32_t>;
struct DeclaredRoads : Portrait, ::testing::WithParamInterface<std::tuple<bool, DocumentSize>> {};

TEST_P(DeclaredRoads, AnEditorWithExactlyWhatPrepareDeclaredFinishesOnEveryRoad)
{
    struct Case {
        int32_t width, height, bits;
        bool transparency;
        // Skin-coloured waves without a face: the automatic set-up smooths
        // at the scale of the whole image, and every tile's margin reaches
        // across all of it.
        bool faceless = false;
    };
    const bool defaults = std::get<0>(GetParam());
    const auto [w, h] = std::get<1>(GetParam());
    for (const Case c : {Case{w, h, 8, true, w == 3000}, Case{w, h, 16, true, w == 3000},
                         Case{w, h, 8, false, w == 3000}, Case{w, h, 16, false, w == 3000}}) {
        if (c.faceless && (!defaults || (c.bits == 16) == c.transparency))
            continue;
        std::optional<DefaultSettings> settings;
        if (defaults)
            settings.emplace();
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                                 std::to_string(c.bits) + (c.transparency ? " bits RGBA" : " bits RGB") +
                                 (c.faceless ? " without a face" : "") +
                                 (defaults ? ", default settings" : ", automatic steps off");
        Document d = VQ::Testing::Mirrored(original, c.width, c.height, c.bits, c.transparency);
        if (c.faceless)
            VQ::Testing::Faceless(d);
        Document reference = d;
        TestEditor free(reference);
        ASSERT_EQ(free.RunFilter(Entry), 0) << what << ": " << free.ErrorString();
        EXPECT_NE(reference.pixels, d.pixels) << what;
        // In one piece where the editor offers all it has; tile by
        // tile where it offers a byte less than that declaration.
        uint64_t offer = 0, wholeBuffers = 0;
        for (const bool tiles : {false, true}) {
            if (tiles && c.width <= 1024 && c.height <= 1024)
                break;
            const std::string road = what + (tiles ? ", tile by tile" : ", in one piece");
            Document probed = d;
            TestEditor probe(probed);
            probe.budget = offer;
            probe.Run(Entry, filterSelectorParameters);
            probe.Run(Entry, filterSelectorPrepare);
            const uint64_t declared = uint64_t(probe.record.maxSpace);
            const uint64_t buffers = uint64_t(probe.record.bufferSpace);
            ASSERT_GT(buffers, 0u) << road;
            ASSERT_LE(buffers, declared) << road;
            if (tiles) {
                EXPECT_LE(buffers, wholeBuffers) << road;
            }
            wholeBuffers = buffers;
            offer = declared - 1;
            Document doc = d;
            TestEditor exact(doc);
            exact.budget = declared;
            InputRequests asked;
            asked.Watch(exact);
            ASSERT_EQ(exact.RunFilter(Entry), 0) << road << ": " << exact.ErrorString();
            // The road taken: in one piece the first tile asks for all of
            // the document and no other tile asks for anything; tile by tile
            // every tile asks for its own part and margin (which reaches
            // across the document without a face).
            const uint64_t whole = uint64_t(c.width) * uint64_t(c.height);
            const size_t tileCount = size_t((c.width + 1023) / 1024) * size_t((c.height + 1023) / 1024);
            EXPECT_EQ(asked.tiles.size(), tiles ? tileCount : 1u) << road;
            if (!tiles || c.faceless) {
                EXPECT_EQ(InputRequests::Largest(asked.tiles), whole) << road;
            }
            EXPECT_EQ(uint64_t(exact.record.maxSpace), declared) << road;
            EXPECT_EQ(exact.refusals, 0) << road;
            EXPECT_LE(exact.peakBytesOut, buffers) << road;
            EXPECT_EQ(exact.liveBuffers, 0) << road;
            EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size()) << road;
        }
    }
}

std::string DeclaredRoadsName(const ::testing::TestParamInfo<DeclaredRoads::ParamType>& info)
{
    const std::pair<int32_t, int32_t> size = std::get<1>(info.param);
    return std::string(std::get<0>(info.param) ? "Defaults" : "AutomaticStepsOff") + "_" +
           std::to_string(size.first) + "x" + std::to_string(size.second);
}

// The photograph without a face (3000 x 2000) is there for the automatic
// set-up: with the automatic steps off it has no case.
std::vector<DeclaredRoads::ParamType> DeclaredRoadsCases()
{
    std::vector<DeclaredRoads::ParamType> cases;
    for (const bool defaults : {false, true})
        for (const DocumentSize& size : {DocumentSize{900, 700}, DocumentSize{1300, 1100}, DocumentSize{3840, 600},
                                        DocumentSize{3000, 2000}})
            if (defaults || size.first != 3000)
                cases.emplace_back(defaults, size);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeclaredRoads, ::testing::ValuesIn(DeclaredRoadsCases()), DeclaredRoadsName);

// The tile road's declaration holds its peak with room to spare: a
// 4000 x 3000 photograph (the automatic set-up gives the smoothing an edge
// width) with the defaults, in an editor offered a byte less than the
// road in one piece: Prepare declares the tile road, and an editor with
// exactly that declaration finishes tile by tile with no buffer refused,
// its peak at most 95 percent of the buffer space declared, to the bytes
// of an editor without a limit. Without a face every tile reads all of
// the document, and its peak comes nearest to the declaration (Prepare
// counts that margin before the faces are found, with a face too).
struct DocumentKind {
    const char* name;
    int32_t bits;
    bool transparency, faceless;
};
void PrintTo(const DocumentKind& c, std::ostream* os) { *os << c.name; }
std::string KindName(const ::testing::TestParamInfo<DocumentKind>& info) { return info.param.name; }
// At 8 and 16 bits, with and without transparency, with and without a face.
std::vector<DocumentKind> EveryKind()
{
    return {{"RGB8", 8, false, false},
            {"RGBA8", 8, true, false},
            {"RGB16", 16, false, false},
            {"RGBA16", 16, true, false},
            {"RGB8WithoutAFace", 8, false, true},
            {"RGBA8WithoutAFace", 8, true, true},
            {"RGB16WithoutAFace", 16, false, true},
            {"RGBA16WithoutAFace", 16, true, true}};
}
struct TileRoadDeclared : Portrait, ::testing::WithParamInterface<DocumentKind> {};

TEST_P(TileRoadDeclared, HoldsItsPeakWithAMargin)
{
    const DocumentKind c = GetParam();
    DefaultSettings settings;
    const int32_t w = 4000, h = 3000;
    Document d = VQ::Testing::Mirrored(original, w, h, c.bits, c.transparency);
    if (c.faceless)
        VQ::Testing::Faceless(d);
    Document reference = d, probed = d, doc = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    TestEditor probe(probed);
    probe.budget = uint64_t(free.record.maxSpace) - 1;
    probe.Run(Entry, filterSelectorParameters);
    probe.Run(Entry, filterSelectorPrepare);
    const uint64_t declared = uint64_t(probe.record.bufferSpace);
    ASSERT_LT(declared, uint64_t(free.record.bufferSpace)) << "the tile road's declaration";
    TestEditor exact(doc);
    exact.budget = uint64_t(probe.record.maxSpace);
    InputRequests asked;
    asked.Watch(exact);
    ASSERT_EQ(exact.RunFilter(Entry), 0) << exact.ErrorString();
    EXPECT_EQ(asked.tiles.size(), 12u) << "tile by tile";
    EXPECT_EQ(uint64_t(exact.record.bufferSpace), declared);
    EXPECT_EQ(exact.refusals, 0);
    EXPECT_LE(exact.peakBytesOut * 100, declared * 95)
        << "peak " << exact.peakBytesOut / 1e6 << " MB, declared " << declared / 1e6 << " MB";
    EXPECT_EQ(exact.liveBuffers, 0);
    EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
}

INSTANTIATE_TEST_SUITE_P(Declared, TileRoadDeclared, ::testing::ValuesIn(EveryKind()), KindName);

// A photograph from a camera, with the default settings, in an editor
// whose buffers stop at three times the document (maxSpace and spaceProc
// say so): wider than 3840 pixels, where the automatic set-up gives the
// smoothing an edge width. The run renders tile by tile, each tile asking
// for its own rectangle and margin from the first tile on, within the
// budget, to the bytes of an editor without a limit. With 8 MB the run
// ends out of memory before any tile is asked for or written, every buffer
// given back.
TEST_F(Portrait, ACameraDocumentFinishesInThreeDocumentsOfBuffersWithTheDefaults)
{
    DefaultSettings settings;
    struct Case {
        int32_t width, height, bits;
        bool transparency;
    };
    for (const Case c : {Case{6000, 4000, 8, true}, Case{4000, 3000, 16, false}}) {
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                                 std::to_string(c.bits) + (c.transparency ? " bits RGBA" : " bits RGB");
        const Document d = VQ::Testing::Mirrored(original, c.width, c.height, c.bits, c.transparency);
        const uint64_t docBytes = d.pixels.size();
        Document reference = d, doc = d;
        TestEditor free(reference);
        ASSERT_EQ(free.RunFilter(Entry), 0) << what << ": " << free.ErrorString();
        EXPECT_GT(free.peakBytesOut, 3 * docBytes) << what << ": the whole in one piece takes more";
        TestEditor tight(doc);
        tight.budget = 3 * docBytes;
        InputRequests asked;
        asked.Watch(tight);
        ASSERT_EQ(tight.RunFilter(Entry), 0) << what << ": " << tight.ErrorString();
        // Asked for no more buffers than it has.
        EXPECT_EQ(uint64_t(tight.record.maxSpace), tight.budget) << what;
        EXPECT_LE(uint64_t(tight.record.bufferSpace), tight.budget) << what;
        EXPECT_EQ(tight.refusals, 0) << what;
        EXPECT_LE(tight.peakBytesOut, uint64_t(tight.record.bufferSpace)) << what;
        EXPECT_LE(tight.peakBytesOut, tight.budget) << what;
        EXPECT_EQ(tight.liveBuffers, 0) << what;
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size()) << what;
        // Every tile asks for its own part: the first no more than the
        // largest of the others, and none the whole document.
        const int64_t tiles = int64_t((c.width + 1023) / 1024) * ((c.height + 1023) / 1024);
        ASSERT_EQ(int64_t(asked.tiles.size()), tiles) << what;
        const std::vector<VRect> later(asked.tiles.begin() + 1, asked.tiles.end());
        EXPECT_LE(InputRequests::Area(asked.tiles.front()), InputRequests::Largest(later)) << what;
        EXPECT_LT(InputRequests::Largest(asked.tiles), uint64_t(c.width) * uint64_t(c.height)) << what;

        Document untouched = d;
        TestEditor small(untouched);
        small.budget = uint64_t(8) << 20;
        // (The automatic set-up's analysis reads its reduced copy first.)
        int outputs = 0;
        small.answer = [&](FilterRecord& f) { outputs += f.outData != nullptr; };
        EXPECT_EQ(small.RunFilter(Entry), memFullErr) << what;
        EXPECT_TRUE(untouched.pixels == d.pixels) << what;
        EXPECT_EQ(outputs, 0) << what << ": no tile's output was asked for";
        EXPECT_EQ(small.liveBuffers, 0) << what;
        EXPECT_EQ(small.bytesOut, 0u) << what;
    }
}

// The render in one piece only where Prepare declared its buffers: an
// editor that says it has room for the whole document when the run starts,
// after a Prepare whose declaration it set back to 0, gets the document
// tile by tile (no tile asks for all of it), to the same bytes.
TEST_F(Portrait, RoomForTheWholeWithoutItsDeclarationRendersTileByTile)
{
    const Document d = VQ::Testing::Mirrored(original, 2500, 2100, 8, true);
    Document reference = d, doc = d;
    TestEditor free(reference);
    InputRequests whole;
    whole.Watch(free);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    EXPECT_EQ(whole.Largest(), uint64_t(2500) * 2100) << "declared: the first tile reads the whole";
    TestEditor editor(doc);
    InputRequests asked;
    asked.Watch(editor);
    int calls = 0;
    editor.beforeCall = [&](FilterRecord& f) {
        if (++calls == 3)
            f.bufferSpace = 0;
    };
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    ASSERT_FALSE(asked.rects.empty());
    EXPECT_LT(asked.Largest(), uint64_t(2500) * 2100);
    EXPECT_EQ(editor.liveBuffers, 0);
    EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
}

// The editor had the memory for the whole at Prepare, and has less when
// the render starts (another document took it): the plug-in asks what is
// left and renders tile by tile from the first tile, without a refused
// allocation, to the bytes of an editor without a limit.
TEST_F(Portrait, MemoryTakenAfterPrepareSendsTheRunTileByTileWithNothingRefused)
{
    struct Case {
        int32_t width, height, bits;
        bool transparency, defaults;
    };
    for (const Case c : {Case{2500, 2100, 8, true, false}, Case{2500, 2100, 16, true, false},
                         Case{4000, 3000, 16, false, true}}) {
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                                 std::to_string(c.bits) + (c.transparency ? " bits RGBA" : " bits RGB") +
                                 (c.defaults ? ", default settings" : "");
        std::optional<DefaultSettings> settings;
        if (c.defaults)
            settings.emplace();
        const Document d = VQ::Testing::Mirrored(original, c.width, c.height, c.bits, c.transparency);
        const uint64_t docBytes = d.pixels.size();
        Document reference = d, doc = d;
        TestEditor free(reference);
        ASSERT_EQ(free.RunFilter(Entry), 0) << what << ": " << free.ErrorString();
        const uint64_t declared = uint64_t(free.record.maxSpace);
        ASSERT_GT(declared, 3 * docBytes) << what;
        TestEditor editor(doc);
        editor.budget = declared;
        InputRequests asked;
        asked.Watch(editor);
        int calls = 0;
        editor.beforeCall = [&](FilterRecord&) {
            // The start selector (the third call) finds three documents left.
            if (++calls == 3)
                editor.budget = 3 * docBytes;
        };
        ASSERT_EQ(editor.RunFilter(Entry), 0) << what << ": " << editor.ErrorString();
        EXPECT_EQ(editor.record.bufferSpace, free.record.bufferSpace) << what << ": Prepare had the memory for the whole";
        EXPECT_EQ(editor.refusals, 0) << what << ": the road is chosen from what the editor has left";
        EXPECT_LE(editor.peakBytesOut, 3 * docBytes) << what;
        EXPECT_LT(InputRequests::Largest(asked.tiles), uint64_t(c.width) * uint64_t(c.height))
            << what << ": no tile reads the whole";
        EXPECT_EQ(editor.liveBuffers, 0) << what;
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size()) << what;
    }
}

// An editor that says it has the memory for the whole but refuses every
// buffer as large as the document: the first tile's render in one piece is
// refused once, and that tile and the later ones render tile by tile
// without asking for the whole again, to the bytes of an editor without a
// limit. At 16 bits with transparency the tile that goes on holds the
// inputs asked for the whole and reorders only what it reads of them.
TEST_F(Portrait, ARefusedWholeLayerIsAskedForOnceAndTheRunGoesOnTileByTile)
{
    struct Case {
        int32_t bits;
        bool transparency;
        // The document itself chosen as the mask layer, read beside it.
        bool maskLayer;
        // How many document-sized buffers the editor hands out before it
        // refuses every further one: with two, the input and the mask layer
        // are loaded whole and the render's own layer is what is refused.
        uint64_t heldWhole;
        // The settings as a user meets them rather than the strong ones.
        bool defaults = false;
    };
    for (const Case c : {Case{8, true, false, 0}, Case{16, true, false, 0}, Case{16, false, false, 0},
                         Case{16, true, true, 0}, Case{16, true, true, 2}, Case{8, true, false, 0, true},
                         Case{8, false, false, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.transparency ? " bits, RGBA" : " bits, RGB") +
                     (c.maskLayer ? ", mask layer" : "") + ", " + std::to_string(c.heldWhole) + " held whole" +
                     (c.defaults ? ", default settings" : ""));
        std::optional<DefaultSettings> settings;
        if (c.defaults)
            settings.emplace();
        const Document d = VQ::Testing::Mirrored(original, 2500, 2100, c.bits, c.transparency);
        const uint64_t docBytes = d.pixels.size();
        if (!c.defaults)
            configure = [&c](SkinPluginPS& p) {
                StrongSmoothing(p.CurrentParameters());
                if (c.maskLayer)
                    p.CurrentParameters().SetInt(1, kMask);
            };
        Document reference = d, doc = d;
        TestEditor free(reference);
        if (c.maskLayer) {
            free.offerChannelPorts = true;
            free.layers.push_back({"Skin", u"", d});
        }
        ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
        EXPECT_EQ(free.refusals, 0);
        TestEditor editor(doc);
        if (c.maskLayer) {
            editor.offerChannelPorts = true;
            editor.layers.push_back({"Skin", u"", d});
        }
        editor.refuseAllocation = [&](uint32_t size, int) {
            return size >= docBytes && editor.bytesOut >= c.heldWhole * docBytes;
        };
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        EXPECT_GT(editor.record.bufferSpace, 0);
        EXPECT_EQ(editor.refusals, 1);
        EXPECT_EQ(editor.liveBuffers, 0);
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
        EXPECT_NE(doc.pixels, d.pixels);
    }
}

// The settings as a user meets them with PoCL's CPU device standing in for
// a graphics card ("Use GPU" on takes it). The device's programs are built
// once for all the tests of the run, in a folder of their own.
struct DeviceSettings {
    static const std::string& Home()
    {
        static VQ::Testing::TempFolder home;
        return home.Path();
    }
    VQ::Testing::ScopedEnv data{"XDG_DATA_HOME", Home() + "/data"};
    VQ::Testing::ScopedEnv local{"VELURA_LOCAL_DATA_DIR", Home() + "/data"};
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", Home() + "/cache"};
    VQ::Testing::ScopedEnv device{"VELURA_OPENCL_DEVICE", "cpu"};
    DeviceSettings() { configure = nullptr; }
    ~DeviceSettings() { configure = [](SkinPluginPS& p) { StrongSmoothing(p.CurrentParameters()); }; }
};

// The most two documents' bytes differ by.
int LargestDifference(const Document& a, const Document& b)
{
    int worst = a.pixels.size() == b.pixels.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); i += size_t(a.Sample())) {
        int u = a.pixels[i], v = b.pixels[i];
        if (a.bits == 16) {
            u = a.pixels[i] | (a.pixels[i + 1] << 8);
            v = b.pixels[i] | (b.pixels[i + 1] << 8);
        }
        worst = std::max(worst, std::abs(u - v));
    }
    return worst;
}

// Counts into outputs the tiles' output requests the editor answers, beside
// what it watched already.
void CountOutputs(TestEditor& editor, int& outputs)
{
    editor.answer = [&outputs, watch = editor.answer](FilterRecord& f) {
        outputs += f.outData != nullptr;
        if (watch)
            watch(f);
    };
}

// The editors a camera-sized portrait meets, with the defaults, through
// PoCL's device and through the CPU alone, wider than 3840 pixels (the
// automatic set-up gives the smoothing an edge width, and the device's road
// of one smoothing for all tiles holds about four documents): one with
// exactly what Prepare declared (the road in one piece, the first tile
// asking for the whole document), one whose buffers stop at three
// documents, one that refuses every buffer of the document's size (both
// tile by tile, each tile asking for its own part), and one of 8 MB, which
// ends out of memory with the document as it was and no buffer left. Those
// that finish write the bytes of an editor without a limit on the same
// road of the same device (within the level the device and the CPU may
// differ by where the device's tiles took the CPU). A stand-in for
// 6000 x 4000, whose runs through PoCL take too long for the suite. (The
// device is chosen once per process: ctest runs each case in its own; run
// together in one process they hold too.)
enum class Editor { kExact, kThreeDocuments, kNoDocumentSized, kEightMegabytes };
struct EditorsOfACamera : Portrait, ::testing::WithParamInterface<std::tuple<bool, Editor>> {};

TEST_P(EditorsOfACamera, FinishWhereTheMemoryIsThereAndEndOutOfMemoryWithNothingWrittenWhereItIsNot)
{
    const auto [device, kind] = GetParam();
    if (device && !VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "PoCL (pocl-opencl-icd) is not installed";
    std::optional<DeviceSettings> onDevice;
    std::optional<DefaultSettings> onCpu;
    if (device)
        onDevice.emplace();
    else
        onCpu.emplace();
    const int32_t w = 3840, h = 2100;
    const Document d = VQ::Testing::Mirrored(original, w, h, 8, true);
    const uint64_t docBytes = d.pixels.size();
    Document reference = d, doc = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    const uint64_t declared = uint64_t(free.record.bufferSpace);
    EXPECT_GT(free.peakBytesOut, 3 * docBytes) << "the road in one piece takes more than three documents";
    EXPECT_LE(free.peakBytesOut, declared) << "Prepare declares the road the run takes";

    TestEditor editor(doc);
    InputRequests asked;
    asked.Watch(editor);
    int outputs = 0;
    CountOutputs(editor, outputs);
    switch (kind) {
    case Editor::kExact:
        editor.budget = uint64_t(free.record.maxSpace);
        break;
    case Editor::kThreeDocuments:
        editor.budget = 3 * docBytes;
        break;
    case Editor::kNoDocumentSized:
        editor.refuseAllocation = [&](uint32_t size, int) { return size >= docBytes; };
        break;
    case Editor::kEightMegabytes:
        editor.budget = uint64_t(8) << 20;
        break;
    }
    const int16_t result = editor.RunFilter(Entry);
    EXPECT_EQ(editor.liveBuffers, 0);
    EXPECT_EQ(editor.bytesOut, 0u);
    if (kind == Editor::kEightMegabytes) {
        EXPECT_EQ(result, memFullErr);
        EXPECT_TRUE(doc.pixels == d.pixels);
        return;
    }
    ASSERT_EQ(result, 0) << editor.ErrorString();
    EXPECT_EQ(ProgressFault(editor), "");
    const size_t tiles = size_t((w + 1023) / 1024) * size_t((h + 1023) / 1024);
    if (kind == Editor::kExact) {
        EXPECT_EQ(editor.refusals, 0);
        EXPECT_LE(editor.peakBytesOut, uint64_t(editor.record.bufferSpace));
        ASSERT_FALSE(asked.tiles.empty());
        EXPECT_EQ(InputRequests::Area(asked.tiles.front()), uint64_t(w) * uint64_t(h)) << "the first tile asks for all";
        // On the CPU the later tiles ask for nothing; on the device for
        // what they need beside the stored smoothing.
        if (!device) {
            EXPECT_EQ(asked.tiles.size(), 1u);
        }
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
        return;
    }
    // Tile by tile: every tile asks for its own part and margin, none for
    // the whole document (but the first, where the editor refused the
    // whole only once it was asked for).
    ASSERT_EQ(asked.tiles.size(), tiles);
    const std::vector<VRect> later(asked.tiles.begin() + 1, asked.tiles.end());
    EXPECT_LT(InputRequests::Largest(kind == Editor::kNoDocumentSized ? later : asked.tiles), uint64_t(w) * uint64_t(h));
    EXPECT_EQ(size_t(outputs), tiles) << "each tile's output asked for once";
    if (kind == Editor::kNoDocumentSized) {
        EXPECT_GT(editor.refusals, 0);
    }
    if (kind == Editor::kThreeDocuments) {
        EXPECT_EQ(editor.refusals, 0);
        EXPECT_LE(editor.peakBytesOut, editor.budget);
    }
    EXPECT_LE(LargestDifference(reference, doc), device ? 1 : 0);
    EXPECT_NE(doc.pixels, d.pixels);
}

std::string EditorsOfACameraName(const ::testing::TestParamInfo<EditorsOfACamera::ParamType>& info)
{
    static const char* const names[] = {"Exact", "ThreeDocuments", "NoDocumentSized", "EightMegabytes"};
    return std::string(std::get<0>(info.param) ? "Device_" : "Cpu_") + names[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Roads, EditorsOfACamera,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Editor::kExact, Editor::kThreeDocuments,
                                                              Editor::kNoDocumentSized, Editor::kEightMegabytes)),
                         EditorsOfACameraName);

// Through PoCL's device, the defaults, 3840 pixels wide (the automatic
// set-up gives the smoothing an edge width), at 8 and 16 bits, with and
// without transparency. Prepare declares the device's own figures: in one
// piece its road of one smoothing for all tiles, whose peak an editor
// without a limit keeps within it, and an editor with exactly that
// declaration gets the document in one piece (the first tile asks for all
// of it) with no buffer refused; a byte less, and Prepare declares the
// device's tiles, which it takes tile by tile (every tile asking for its
// own part) within that declaration (without a face, where Prepare's
// margin is the one the tiles read, no more than a third above their
// peak: the CPU's tiles would declare several times it). The one piece's
// declaration too is within a third above its peak. The road in one
// piece only where Prepare's declaration and spaceProc both hold it: an
// editor whose maxSpace says the largest answer (Prepare declares the one
// piece) but which has a byte less than it goes tile by tile on the device,
// with no buffer refused. Every run writes the bytes of the unlimited one
// (within the level the device and the CPU may differ by).
struct DeviceRoads : Portrait, ::testing::WithParamInterface<DocumentKind> {};

TEST_P(DeviceRoads, TakeTheOnePieceOnlyWhereDeclaredAndThereAndTheirTilesWithinTheirOwnFigure)
{
    if (!VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "PoCL (pocl-opencl-icd) is not installed";
    const DocumentKind c = GetParam();
    DeviceSettings settings;
    const int32_t w = 3840, h = 1100;
    const uint64_t whole = uint64_t(w) * uint64_t(h);
    const size_t tiles = 8;
    Document d = VQ::Testing::Mirrored(original, w, h, c.bits, c.transparency);
    if (c.faceless)
        VQ::Testing::Faceless(d);
    const int level = c.bits == 16 ? 129 : 1;
    Document reference = d;
    TestEditor free(reference);
    InputRequests unlimited;
    unlimited.Watch(free);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    const uint64_t onePiece = uint64_t(free.record.bufferSpace);
    ASSERT_FALSE(unlimited.tiles.empty());
    EXPECT_EQ(InputRequests::Area(unlimited.tiles.front()), whole) << "one piece without a limit";
    EXPECT_LE(free.peakBytesOut, onePiece) << "peak " << free.peakBytesOut / 1e6 << " MB, declared " << onePiece / 1e6;
    EXPECT_LE(onePiece * 3, free.peakBytesOut * 4) << "the device's own figure, not the CPU's";

    struct Run {
        const char* what;
        uint64_t budget;
        bool maxSpaceLargest, onePiece;
    };
    for (const Run r : {Run{"exactly the declaration", uint64_t(free.record.maxSpace), false, true},
                        Run{"a byte less", uint64_t(free.record.maxSpace) - 1, false, false},
                        Run{"maxSpace the largest, a byte less than one piece", onePiece - 1, true, false}}) {
        SCOPED_TRACE(r.what);
        Document doc = d;
        TestEditor editor(doc);
        editor.budget = r.budget;
        editor.maxSpaceSaysLargest = r.maxSpaceLargest;
        InputRequests asked;
        asked.Watch(editor);
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        EXPECT_EQ(editor.refusals, 0);
        EXPECT_EQ(editor.liveBuffers, 0);
        const uint64_t declared = uint64_t(editor.record.bufferSpace);
        EXPECT_LE(editor.peakBytesOut, declared);
        EXPECT_LE(LargestDifference(reference, doc), level);
        EXPECT_EQ(ProgressFault(editor), "");
        ASSERT_FALSE(asked.tiles.empty());
        if (r.onePiece) {
            EXPECT_EQ(declared, onePiece);
            EXPECT_EQ(InputRequests::Area(asked.tiles.front()), whole) << "the first tile asks for all";
            continue;
        }
        EXPECT_EQ(asked.tiles.size(), tiles);
        EXPECT_LT(InputRequests::Largest(asked.tiles), whole) << "every tile asks for its own part";
        if (r.maxSpaceLargest) {
            EXPECT_EQ(declared, onePiece) << "Prepare declared the one piece";
        } else {
            EXPECT_LT(declared, onePiece) << "Prepare declared the device's tiles";
            // Prepare counts the margin of a photograph without a face,
            // which is the margin such a photograph's tiles read.
            if (c.faceless) {
                EXPECT_LE(declared * 3, editor.peakBytesOut * 4)
                    << "declared " << declared / 1e6 << " MB, peak " << editor.peakBytesOut / 1e6;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Declared, DeviceRoads, ::testing::ValuesIn(EveryKind()), KindName);

// Through PoCL's device, the defaults, tile by tile: an editor offered a
// byte less than the road in one piece, at three sizes from 3840 pixels
// wide (the automatic set-up gives the smoothing an edge width, and the
// device's road keeps some layers of the region a tile reads on the host)
// to 4800 x 3000 (a camera's 6000 x 4000 holds too, but takes gigabytes
// beside other tests). Prepare declares the device's tiles, and the run
// takes them, tile by tile, with no buffer refused, its peak at most 95
// percent of that declaration at every size: without a face, where a
// tile's margin reaches across the document, the peak grows with the
// region a tile reads, and the room must grow with it. There the
// declaration is also no more than a third above the peak, so that an
// editor with less is still offered the tiles. The host runs 32 threads
// (or the most it allows), as on a workstation: each holds a line of the
// region at the peak.
using DeviceTileCase = std::tuple<DocumentKind, DocumentSize>;
struct DeviceTilesDeclared : Portrait, ::testing::WithParamInterface<DeviceTileCase> {};

TEST_P(DeviceTilesDeclared, HoldTheirPeakWithAMarginAsTheDocumentGrows)
{
    if (!VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "PoCL (pocl-opencl-icd) is not installed";
    const DocumentKind c = std::get<0>(GetParam());
    const auto [w, h] = std::get<1>(GetParam());
    DeviceSettings settings;
    configure = [](SkinPluginPS& p) { VQ::Host::System::StoreThreadCount(p.threadCount, 32); };
    Document d = VQ::Testing::Mirrored(original, w, h, c.bits, c.transparency);
    if (c.faceless)
        VQ::Testing::Faceless(d);
    // What Prepare declares for the road in one piece, with nothing held.
    Document probed = d;
    TestEditor probe(probed);
    probe.Run(Entry, filterSelectorParameters);
    probe.Run(Entry, filterSelectorPrepare);
    const uint64_t onePiece = uint64_t(probe.record.bufferSpace);
    Document doc = d;
    TestEditor editor(doc);
    editor.budget = uint64_t(probe.record.maxSpace) - 1;
    InputRequests asked;
    asked.Watch(editor);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    const uint64_t declared = uint64_t(editor.record.bufferSpace);
    EXPECT_LT(declared, onePiece) << "Prepare declared the device's tiles";
    EXPECT_EQ(asked.tiles.size(), size_t((w + 1023) / 1024) * size_t((h + 1023) / 1024)) << "tile by tile";
    EXPECT_EQ(editor.refusals, 0);
    EXPECT_EQ(editor.liveBuffers, 0);
    EXPECT_NE(doc.pixels, d.pixels);
    const std::string figures =
        "peak " + std::to_string(editor.peakBytesOut) + " bytes, declared " + std::to_string(declared);
    EXPECT_LE(editor.peakBytesOut * 100, declared * 95) << figures;
    if (c.faceless) {
        EXPECT_LE(declared * 3, editor.peakBytesOut * 4) << figures;
    }
}

std::string DeviceTileCaseName(const ::testing::TestParamInfo<DeviceTileCase>& info)
{
    const DocumentSize size = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" + std::to_string(size.first) + "x" +
           std::to_string(size.second);
}

INSTANTIATE_TEST_SUITE_P(Declared, DeviceTilesDeclared,
                         ::testing::Combine(::testing::ValuesIn(EveryKind()),
                                            ::testing::Values(DocumentSize{3840, 1100}, DocumentSize{3840, 2100},
                                                              DocumentSize{4800, 3000})),
                         DeviceTileCaseName);

// On a device a tile's layers are the device's: the tile road's least of
// the editor's buffers is the analysis copy alone, where on the CPU it is
// also a layer of the region a tile reads and one of the tile. A flat
// 8-bit RGBA photograph narrower than 3840 pixels (no edge width: the
// device's road keeps nothing of the region on the host) in an editor
// whose buffers stop at what Prepare declares for the device's tiles,
// less than the CPU's least: the run goes tile by tile, every tile asking
// for its own part, nothing refused, and writes what an editor without a
// limit gets from the device (within a level).
TEST_F(Portrait, AnEditorWithRoomForTheDevicesTilesButNotTheCpusLeastGetsTheTiles)
{
    if (!VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "PoCL (pocl-opencl-icd) is not installed";
    DeviceSettings settings;
    const int32_t w = 2500, h = 2100;
    const Document d = VQ::Testing::Mirrored(original, w, h, 8, true);
    Document reference = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    // Offered a byte less than the road in one piece, Prepare declares the
    // device's tiles.
    Document probed = d;
    TestEditor probe(probed);
    probe.budget = uint64_t(free.record.maxSpace) - 1;
    probe.Run(Entry, filterSelectorParameters);
    probe.Run(Entry, filterSelectorPrepare);
    const uint64_t tilesDeclared = uint64_t(probe.record.bufferSpace);
    ASSERT_LT(tilesDeclared, uint64_t(free.record.bufferSpace));
    // The CPU's least, worked by hand: the analysis copy (a megapixel)
    // and a four-plane 8-bit layer of a whole tile twice over (no region
    // a tile reads is smaller than the tile).
    const uint64_t tile = uint64_t(1024) * 1024 * 4;
    const uint64_t cpuLeast = (uint64_t(1) << 20) * 4 + 2 * tile;
    ASSERT_LT(tilesDeclared, cpuLeast);
    Document doc = d;
    TestEditor editor(doc);
    editor.budget = tilesDeclared;
    InputRequests asked;
    asked.Watch(editor);
    int outputs = 0;
    CountOutputs(editor, outputs);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    const size_t tiles = size_t((w + 1023) / 1024) * size_t((h + 1023) / 1024);
    EXPECT_EQ(asked.tiles.size(), tiles);
    EXPECT_EQ(size_t(outputs), tiles);
    EXPECT_LT(InputRequests::Largest(asked.tiles), uint64_t(w) * uint64_t(h));
    EXPECT_EQ(editor.refusals, 0);
    EXPECT_LE(editor.peakBytesOut, editor.budget);
    EXPECT_EQ(editor.liveBuffers, 0);
    EXPECT_EQ(ProgressFault(editor), "");
    EXPECT_LE(LargestDifference(reference, doc), 1);
    EXPECT_NE(doc.pixels, d.pixels);
}

// A buffer refused in the middle of a render in one piece (the CPU's whole
// document, or the device's one smoothing for all tiles) sends the run on
// tile by tile from the tile it was in. The editor's bar only rises, with
// one total, and ends at it: the tile started again puts the rest of its
// work onto what is left of its part of the bar. The document comes out as
// from an editor without a limit on the same device (within the level the
// device and the CPU may differ by), and the tile whose render was refused
// renders from the inputs it was given, asking the editor for none of the
// document again. The editors say the largest answer (maxSpace and
// spaceProc), so that the road in one piece is taken, and hold a part of
// what it takes. At 8 and 16 bits, with and without transparency, with and
// without a face; camera-sized on the CPU, a stand-in on PoCL's device.
struct RoadLeft {
    const char* name;
    bool device;
    int32_t width, height, bits;
    bool transparency, faceless;
    // What the editor holds, in percent of what Prepare declared for the
    // road in one piece.
    uint64_t percent;
};
void PrintTo(const RoadLeft& c, std::ostream* os) { *os << c.name; }
struct RoadLeftMidRender : Portrait, ::testing::WithParamInterface<RoadLeft> {};

TEST_P(RoadLeftMidRender, GoesOnTileByTileWithTheBarOnlyRising)
{
    const RoadLeft c = GetParam();
    if (c.device && !VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "PoCL (pocl-opencl-icd) is not installed";
    std::optional<DeviceSettings> onDevice;
    std::optional<DefaultSettings> onCpu;
    if (c.device)
        onDevice.emplace();
    else
        onCpu.emplace();
    Document d = VQ::Testing::Mirrored(original, c.width, c.height, c.bits, c.transparency);
    if (c.faceless)
        VQ::Testing::Faceless(d);
    const uint64_t whole = uint64_t(c.width) * uint64_t(c.height);
    Document reference = d, doc = d;
    TestEditor free(reference);
    InputRequests unlimited;
    unlimited.Watch(free);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    ASSERT_FALSE(unlimited.tiles.empty());
    ASSERT_EQ(InputRequests::Area(unlimited.tiles.front()), whole) << "in one piece: the first tile reads all";
    EXPECT_EQ(ProgressFault(free), "");

    TestEditor editor(doc);
    editor.maxSpaceSaysLargest = editor.spaceSaysLargest = true;
    const uint64_t holds = uint64_t(free.record.bufferSpace) * c.percent / 100;
    int64_t shownAtRefusal = -1;
    editor.refuseAllocation = [&](uint32_t size, int) {
        const bool refused = editor.bytesOut + size > holds;
        if (refused && shownAtRefusal < 0)
            shownAtRefusal = editor.progress.empty() ? 0 : editor.progress.back().first;
        return refused;
    };
    InputRequests asked;
    asked.Watch(editor);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    EXPECT_EQ(editor.record.bufferSpace, free.record.bufferSpace) << "Prepare declared the road in one piece";
    EXPECT_GT(editor.refusals, 0);
    EXPECT_GT(shownAtRefusal, 0) << "the render in one piece had shown progress when it was refused";
    EXPECT_EQ(ProgressFault(editor), "");
    EXPECT_EQ(editor.progress.back().second, free.progress.back().second) << "the same total";
    EXPECT_EQ(editor.liveBuffers, 0);
    // (One 8-bit level is about 128 of the editor's 16-bit ones.)
    EXPECT_LE(LargestDifference(reference, doc), c.device ? (c.bits == 16 ? 129 : 1) : 0);
    EXPECT_NE(doc.pixels, d.pixels);
    // Tile by tile after the first, which read no more than in one piece.
    const size_t tiles = size_t((c.width + 1023) / 1024) * size_t((c.height + 1023) / 1024);
    ASSERT_EQ(asked.tiles.size(), tiles);
    EXPECT_LE(asked.read.front(), unlimited.read.front()) << "the document was asked for once";
    if (!c.faceless) {
        const std::vector<VRect> later(asked.tiles.begin() + 1, asked.tiles.end());
        EXPECT_LT(InputRequests::Largest(later), whole);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refused, RoadLeftMidRender,
    ::testing::Values(RoadLeft{"Cpu_RGBA8", false, 4000, 3000, 8, true, false, 45},
                      RoadLeft{"Cpu_RGB16", false, 2500, 2100, 16, false, false, 70},
                      RoadLeft{"Cpu_RGBA8WithoutAFace", false, 3000, 2000, 8, true, true, 75},
                      RoadLeft{"Device_RGBA8", true, 3840, 2100, 8, true, false, 55},
                      RoadLeft{"Device_RGBA16", true, 3840, 1100, 16, true, false, 55},
                      RoadLeft{"Device_RGB8", true, 3840, 1100, 8, false, false, 55},
                      RoadLeft{"Device_RGB16", true, 3840, 1100, 16, false, false, 55},
                      RoadLeft{"Device_RGBA8WithoutAFace", true, 3840, 2100, 8, true, true, 86}),
    [](const ::testing::TestParamInfo<RoadLeft>& info) { return std::string(info.param.name); });

// A mask layer chosen as the skin mask is read into a layer of the
// plug-in's and, at 16 bits, reordered into another: Prepare counts them,
// so an editor with exactly what it declared finishes in one piece with
// no allocation refused and no more taken than the buffer space declared.
TEST_F(Portrait, AMaskLayersCopiesAreInTheDeclaration)
{
    for (const int32_t bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        configure = [](SkinPluginPS& p) {
            StrongSmoothing(p.CurrentParameters());
            p.CurrentParameters().SetInt(1, kMask);
        };
        const Document d = VQ::Testing::Mirrored(original, 1300, 1100, bits, true);
        Document reference = d, doc = d;
        TestEditor free(reference), exact(doc);
        for (TestEditor* e : {&free, &exact}) {
            e->offerChannelPorts = true;
            e->layers.push_back({"Skin", u"", d});
        }
        ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
        EXPECT_LE(free.peakBytesOut, uint64_t(free.record.bufferSpace));
        exact.budget = uint64_t(free.record.maxSpace);
        InputRequests asked;
        asked.Watch(exact);
        ASSERT_EQ(exact.RunFilter(Entry), 0) << exact.ErrorString();
        EXPECT_EQ(exact.refusals, 0);
        EXPECT_EQ(exact.record.bufferSpace, free.record.bufferSpace) << "declared in one piece";
        EXPECT_LE(exact.peakBytesOut, uint64_t(exact.record.bufferSpace));
        EXPECT_EQ(exact.liveBuffers, 0);
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
    }
}

// The tile road's least counts a mask layer's part. A document of two
// tiles (2048 x 1024, RGBA 8-bit, the automatic steps off, so no analysis
// copy) in an editor of three tiles' layers (12.6 MB): a tile reads a
// region of more than one tile (its margin) and at most the document (two
// tiles), so without a mask layer the least (a layer of that region and
// one of the tile) is within what the editor has and the run goes on;
// with the document chosen as the mask layer, whose part a tile reads is
// at least the tile, the least is past it, and the run ends out of memory
// before any pixel is read or any tile's output asked for, nothing written
// and no buffer refused.
TEST_F(Portrait, TheTileRoadsLeastCountsTheMaskLayersPart)
{
    const Document d = VQ::Testing::Mirrored(original, 2048, 1024, 8, true);
    const uint64_t tile = uint64_t(1024) * 1024 * 4;
    for (const bool maskLayer : {false, true}) {
        SCOPED_TRACE(maskLayer ? "a mask layer" : "no mask layer");
        configure = [maskLayer](SkinPluginPS& p) {
            StrongSmoothing(p.CurrentParameters());
            p.CurrentParameters().SetInt(maskLayer ? 1 : 0, kMask);
        };
        Document doc = d;
        TestEditor editor(doc);
        editor.offerChannelPorts = true;
        editor.layers.push_back({"Skin", u"", d});
        editor.budget = 3 * tile;
        int outputs = 0;
        editor.answer = [&](FilterRecord& f) { outputs += f.outData != nullptr; };
        const int16_t result = editor.RunFilter(Entry);
        const auto reads = std::count_if(editor.calls.begin(), editor.calls.end(), [](const std::string& c) {
            return c == "ReadPixelsFromLevel" || c == "ReadScaledPixels";
        });
        EXPECT_EQ(editor.liveBuffers, 0);
        EXPECT_EQ(editor.bytesOut, 0u);
        if (!maskLayer) {
            EXPECT_GT(reads, 0) << "the run went on";
            EXPECT_TRUE(result == 0 || editor.refusals > 0) << result;
            continue;
        }
        EXPECT_EQ(result, memFullErr);
        EXPECT_EQ(editor.refusals, 0);
        EXPECT_EQ(reads, 0);
        EXPECT_EQ(outputs, 0);
        EXPECT_TRUE(doc.pixels == d.pixels);
    }
}

// The analysis copy of the automatic steps is the plug-in's already when
// the road is chosen, and the editor's answer no longer counts it: an
// editor with the buffer space declared for the whole and 2 MB (its maxSpace
// saying the largest answer, so that Prepare declares the whole) gets the
// whole in one piece, to the same bytes.
TEST_F(Portrait, TheRoadIsWeighedWithTheBuffersThePluginHoldsAlready)
{
    DefaultSettings settings;
    const Document d = VQ::Testing::Mirrored(original, 2500, 2100, 8, true);
    Document reference = d, doc = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    TestEditor editor(doc);
    editor.budget = uint64_t(free.record.bufferSpace) + (uint64_t(2) << 20);
    editor.maxSpaceSaysLargest = true;
    InputRequests asked;
    asked.Watch(editor);
    ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
    EXPECT_EQ(editor.record.bufferSpace, free.record.bufferSpace);
    EXPECT_EQ(asked.tiles.size(), 1u) << "in one piece: the first tile asks for all, the others for nothing";
    EXPECT_EQ(InputRequests::Largest(asked.tiles), uint64_t(2500) * 2100);
    EXPECT_EQ(editor.refusals, 0);
    EXPECT_EQ(editor.liveBuffers, 0);
    EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
}

// The plug-in whose least for the tile road is past what a 32-bit answer
// can say (a stand-in for a photograph of a hundred megapixels without a
// face, whose tile road takes gigabytes): its figures scaled up 400 times.
class LeastPastTwoGigabytes : public SkinPluginPS {
public:
    uint64_t RenderBytes(Params* set, const VRect& filter, bool whole) override
    {
        return 400 * SkinPluginPS::RenderBytes(set, filter, whole);
    }
    uint64_t TileRoadFloor(const Params& set, const VRect& filter, bool device) override
    {
        return 400 * SkinPluginPS::TileRoadFloor(set, filter, device);
    }
};

void EntryPastTwoGigabytes(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess<LeastPastTwoGigabytes>, selector, record, data, result);
}

// spaceProc and maxSpace at the largest 32-bit answer say "at least that
// much": a run whose least is beyond it goes on, finishes where the editor
// has the memory, and ends out of memory only at a buffer the editor
// refuses, with nothing written and every buffer given back.
TEST_F(Portrait, TheLargestThirtyTwoBitAnswerMeansAtLeastThatMuch)
{
    DefaultSettings settings;
    Document d = VQ::Testing::Mirrored(original, 3000, 2000, 8, true);
    VQ::Testing::Faceless(d);
    Document reference = d, doc = d, small = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    TestEditor unlimited(doc);
    InputRequests asked;
    asked.Watch(unlimited);
    ASSERT_EQ(unlimited.RunFilter(EntryPastTwoGigabytes), 0) << unlimited.ErrorString();
    EXPECT_EQ(asked.tiles.size(), 6u) << "tile by tile: the whole is past what Prepare can declare";
    EXPECT_EQ(unlimited.liveBuffers, 0);
    EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());

    TestEditor tight(small);
    tight.budget = 3 * d.pixels.size();
    tight.maxSpaceSaysLargest = tight.spaceSaysLargest = true;
    EXPECT_EQ(tight.RunFilter(EntryPastTwoGigabytes), memFullErr);
    EXPECT_GT(tight.refusals, 0) << "ended at a buffer the editor refused";
    EXPECT_TRUE(small.pixels == d.pixels);
    EXPECT_EQ(tight.liveBuffers, 0);
    EXPECT_EQ(tight.bytesOut, 0u);
}

// An editor that does not know what it has left answers spaceProc (and
// maxSpace) with a negative number, which says nothing: the run goes on,
// finishes where the memory is there with the bytes of an editor whose
// answers are the largest, and where it is not (8 MB), ends out of memory
// at a buffer the editor refuses, nothing written, every buffer given back.
TEST_F(Portrait, ANegativeAnswerOfWhatIsLeftSaysNothing)
{
    DefaultSettings settings;
    const Document d = VQ::Testing::Mirrored(original, 3000, 2000, 8, true);
    Document reference = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    struct Case {
        int32_t space;
        std::optional<int32_t> maxSpace;
        uint64_t budget;
    };
    for (const Case c : {Case{-1, std::nullopt, 0}, Case{INT32_MIN, std::nullopt, 0}, Case{-1, -1, 0},
                         Case{-1, std::nullopt, uint64_t(8) << 20}, Case{-1, -1, uint64_t(8) << 20}}) {
        SCOPED_TRACE("spaceProc " + std::to_string(c.space) +
                     (c.maxSpace ? ", maxSpace " + std::to_string(*c.maxSpace) : std::string()) +
                     (c.budget ? ", 8 MB" : ", no limit"));
        Document doc = d;
        TestEditor editor(doc);
        editor.spaceSays = c.space;
        editor.maxSpaceSays = c.maxSpace;
        editor.budget = c.budget;
        const int16_t result = editor.RunFilter(Entry);
        EXPECT_EQ(editor.liveBuffers, 0);
        EXPECT_EQ(editor.bytesOut, 0u);
        if (c.budget) {
            EXPECT_EQ(result, memFullErr);
            EXPECT_GT(editor.refusals, 0) << "ended at a buffer the editor refused";
            EXPECT_TRUE(doc.pixels == d.pixels);
            continue;
        }
        ASSERT_EQ(result, 0) << editor.ErrorString();
        EXPECT_EQ(editor.refusals, 0);
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
    }
}

// A photograph without a face, the defaults, in an editor whose buffers
// stop at four documents: less than the tile road's estimate and the
// whole's, more than the tiles take. Whether maxSpace and spaceProc say so,
// maxSpace says the largest answer, or both do, the run finishes with the
// bytes of an editor without a limit; with two documents, less than the
// tile road takes, it ends out of memory at a refused buffer, nothing
// written and every buffer given back.
TEST_F(Portrait, APhotographWithoutAFaceFinishesWhereTheEstimateIsMoreThanTheEditorHas)
{
    DefaultSettings settings;
    Document d = VQ::Testing::Mirrored(original, 3000, 2000, 8, true);
    VQ::Testing::Faceless(d);
    const uint64_t docBytes = d.pixels.size();
    Document reference = d;
    TestEditor free(reference);
    ASSERT_EQ(free.RunFilter(Entry), 0) << free.ErrorString();
    struct Case {
        uint64_t documents;
        bool maxSpaceLargest, spaceLargest;
    };
    for (const Case c : {Case{4, false, false}, Case{4, true, false}, Case{4, true, true}, Case{2, false, false},
                         Case{2, true, false}}) {
        SCOPED_TRACE(std::to_string(c.documents) + " documents" + (c.maxSpaceLargest ? ", maxSpace largest" : "") +
                     (c.spaceLargest ? ", spaceProc largest" : ""));
        Document doc = d;
        TestEditor editor(doc);
        editor.budget = c.documents * docBytes;
        editor.maxSpaceSaysLargest = c.maxSpaceLargest;
        editor.spaceSaysLargest = c.spaceLargest;
        const int16_t result = editor.RunFilter(Entry);
        EXPECT_EQ(editor.liveBuffers, 0);
        EXPECT_EQ(editor.bytesOut, 0u);
        if (c.documents == 2) {
            EXPECT_EQ(result, memFullErr);
            EXPECT_GT(editor.refusals, 0) << "the least is within two documents: refused by the editor";
            EXPECT_TRUE(doc.pixels == d.pixels);
            continue;
        }
        ASSERT_EQ(result, 0) << editor.ErrorString();
        EXPECT_EQ(FirstDifference(reference, doc), doc.pixels.size());
    }
}

// "Use GPU" on where there is no device: the CPU renders, so a document of
// several tiles renders in one piece as with it off (the first tile asks
// for the whole document, the later ones for nothing) and to the same bytes.
TEST_F(Portrait, UseGpuWithoutADeviceRendersInOnePieceAsTheCpuDoes)
{
    VQ::Testing::TempFolder home;
    VQ::Testing::ScopedEnv data("XDG_DATA_HOME", home.Path() + "/data");
    VQ::Testing::ScopedEnv local("VELURA_LOCAL_DATA_DIR", home.Path() + "/data");
    VQ::Testing::ScopedEnv cache("XDG_CACHE_HOME", home.Path() + "/cache");
    VQ::Testing::ScopedEnv device("VELURA_OPENCL_DEVICE", nullptr);
    const int32_t w = 1300, h = 1100;
    const Document d = VQ::Testing::Mirrored(original, w, h, 8, true);
    std::vector<Document> out;
    for (const bool gpu : {false, true}) {
        configure = [gpu](SkinPluginPS& p) {
            StrongSmoothing(p.CurrentParameters());
            p.CurrentParameters().SetBool(gpu, kUseGPU);
        };
        out.push_back(d);
        TestEditor editor(out.back());
        uint64_t rowsAsked = 0;
        editor.answer = [&](FilterRecord& f) {
            const VRect& r = f.bigDocumentData->inRect32;
            if (f.inData && r.bottom > r.top)
                rowsAsked += uint64_t(r.bottom - r.top) * uint64_t(r.right - r.left);
        };
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        // An input used in place is served again with the output request.
        const uint64_t whole = uint64_t(w) * uint64_t(h);
        EXPECT_TRUE(rowsAsked == whole || rowsAsked == 2 * whole)
            << (gpu ? "Use GPU on: " : "Use GPU off: ") << rowsAsked << " of " << whole;
        EXPECT_EQ(editor.liveBuffers, 0);
    }
    EXPECT_EQ(FirstDifference(out[0], out[1]), out[0].pixels.size());
    EXPECT_NE(out[1].pixels, d.pixels);
}

// What a faulty editor answers, against the request: 16-bit rows of half
// the bytes the tile needs, or another output rectangle than the one asked
// for. The run ends with the host-insufficient code, nothing written, no
// buffer left; on documents of one tile and of several, flat (rows read one
// by one) and with transparency (in place).
TEST_F(Portrait, AnAnswerShorterOrElsewhereThanAskedEndsTheRunWithNothingWritten)
{
    struct Fault {
        const char* name;
        std::function<void(FilterRecord&)> answer;
    };
    const Fault faults[] = {
        {"input rows of half the bytes",
         [](FilterRecord& f) {
             if (f.inData)
                 f.inRowBytes /= 2;
         }},
        {"output rows of half the bytes",
         [](FilterRecord& f) {
             if (f.outData)
                 f.outRowBytes /= 2;
         }},
        {"output served 7 rows down",
         [](FilterRecord& f) {
             if (f.outData) {
                 f.bigDocumentData->outRect32.top += 7;
                 f.bigDocumentData->outRect32.bottom += 7;
             }
         }},
        {"output served 3 columns left",
         [](FilterRecord& f) {
             if (f.outData) {
                 f.bigDocumentData->outRect32.left -= 3;
                 f.bigDocumentData->outRect32.right -= 3;
             }
         }},
    };
    for (const Fault& fault : faults)
        for (const bool transparency : {true, false})
            for (const auto& [w, h] : {std::pair{300, 200}, std::pair{1300, 1100}}) {
                const Document d = VQ::Testing::Mirrored(original, w, h, 16, transparency);
                Document doc = d;
                TestEditor editor(doc);
                editor.answer = fault.answer;
                const std::string what = std::string(fault.name) + (transparency ? ", RGBA " : ", RGB ") +
                                         std::to_string(w) + " x " + std::to_string(h);
                EXPECT_EQ(editor.RunFilter(Entry), errPlugInHostInsufficient) << what;
                EXPECT_TRUE(doc.pixels == d.pixels) << what;
                EXPECT_EQ(editor.liveBuffers, 0) << what;
                EXPECT_EQ(editor.guardFaults, 0) << what;
            }
}

// An editor that answers each advanceState in fresh buffers and frees the
// last ones: the plug-in reads each answer where that answer puts it, never
// an earlier address, so the document comes out as from an editor that
// keeps its buffers; 8 and 16 bits, flat and with transparency, one tile
// and several, in one piece and tile by tile (under the sanitizer a stale
// read shows as a use after free; without, as scrambled bytes).
TEST_F(Portrait, AnEditorThatMovesItsBuffersEveryAnswerIsReadWhereItAnswers)
{
    for (const int32_t bits : {8, 16})
        for (const bool transparency : {true, false})
            for (const auto& [w, h] : {std::pair{300, 200}, std::pair{1300, 1100}})
                for (const bool tiles : {false, true}) {
                    if (tiles && w < 1024)
                        continue;
                    const Document d = VQ::Testing::Mirrored(original, w, h, bits, transparency);
                    Document kept = d, moved = d;
                    TestEditor still(kept);
                    ASSERT_EQ(still.RunFilter(Entry), 0) << still.ErrorString();
                    TestEditor moving(moved);
                    moving.freshBuffers = true;
                    if (tiles)
                        moving.beforeCall = [](FilterRecord& f) { f.bufferSpace = 0; };
                    const std::string what = std::to_string(bits) + (transparency ? " bits RGBA " : " bits RGB ") +
                                             std::to_string(w) + " x " + std::to_string(h) +
                                             (tiles ? ", tile by tile" : "");
                    ASSERT_EQ(moving.RunFilter(Entry), 0) << what << ": " << moving.ErrorString();
                    EXPECT_EQ(FirstDifference(kept, moved), moved.pixels.size()) << what;
                    EXPECT_NE(moved.pixels, d.pixels) << what;
                    EXPECT_EQ(moving.liveBuffers, 0) << what;
                }
}

// The module as an editor meets it: only PluginMain and the compute-driver
// table are exported; three rounds of load, run and unload.
TEST(PluginModule, LoadsRunsAndUnloadsThreeTimes)
{
    for (int round = 0; round < 3; ++round) {
        void* module = dlopen(VELURA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto entry = reinterpret_cast<PluginEntry>(dlsym(module, "PluginMain"));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(dlsym(module, "_ZN2VQ4Host2PS4Host8DispatchEs"), nullptr);
        EXPECT_NE(dlsym(module, "VQGPGPU_Driver_OpenCL"), nullptr);
        Document d;
        d.width = 70;
        d.height = 50;
        d.pixels.resize(70 * 50 * 3);
        for (size_t i = 0; i < d.pixels.size(); ++i)
            d.pixels[i] = uint8_t(128 + i % 7);
        TestEditor editor(d);
        EXPECT_EQ(editor.RunFilter(entry), 0) << editor.ErrorString();
        EXPECT_EQ(editor.liveBuffers, 0);
        editor.result = 55;
        editor.Run(entry, 6);
        EXPECT_EQ(editor.result, 55);
        EXPECT_EQ(dlclose(module), 0);
    }
}

} // namespace
