// The blend node in the graph (names, keys, identity, bounds, parameters,
// refused layers), the dispatch point, and the row walk's progress and
// cancellation.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "FakeDriver.h"
#include "support/CpuBuilds.h"
#include "ip/blend/BlendFilter.h"
#include "base/HostServices.h"
#include "ip/blend/BlendEntries.h"
#include "ip/blend/BlendGenericKernels.h"
#include "support/TestLayers.h"

using namespace VQ::IP;

namespace {

// The leaf gets bounds but no pixels, which is enough for the tests on names, identity and bounds.
// Tests that render through Blend() hand their layers straight to RenderCpu instead.
FilterPtr Leaf(const Rect& bounds)
{
    auto l = std::make_shared<FilterLayer>();
    l->storedBounds = bounds;
    return l;
}

// The first rectangle belongs to the backdrop (input 0), the second to the source (input 1). By
// default both cover the same ten by ten area, so tests that don't care about bounds can leave
// them out.
std::shared_ptr<BlendFilter> Blend(int32_t mode, float opacity = 1.0f, const Rect& b0 = {0, 0, 10, 10},
                                   const Rect& b1 = {0, 0, 10, 10})
{
    return std::make_shared<BlendFilter>(Leaf(b0), Leaf(b1), mode, opacity);
}

// The fill goes into all four channels, alpha included, so a fill of 90 gives pixels that are only
// 90/255 opaque. Expected values must take that into account.
LayerPtr Rgba8(const Rect& r, uint8_t fill)
{
    LayerPtr l = VQ::Test::MakeMemoryLayer(r, 8, 255);
    // Rows are filled one at a time through PixelAddress, so the helper assumes nothing about the
    // distance between rows.
    for (int32_t y = r.y0; y < r.y1; ++y)
        std::memset(l->PixelAddress(r.x0, y), fill, static_cast<size_t>(r.x1 - r.x0) * 4);
    return l;
}

struct Recorder : VQ::Image::Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t throwAt = 0;  // 1-based call that throws; 0 never
    void Update(uint64_t done, uint64_t total) override
    {
        // The call is stored before the throw test, so the interrupting call is also in the
        // record. After the push the size is at least 1, which is why throwAt = 0 cannot match.
        calls.emplace_back(done, total);
        if (calls.size() == throwAt)
            throw VQ::Interrupted();
    }
};

} // namespace

TEST(BlendNode, NamesAndKeys)
{
    // The position in this array is the mode number, so the order matters. The loop runs to
    // kBlendModeCount; a new mode needs its name here at its own number, or names[m] reads past
    // the end.
    const char* names[] = {"Normal",          "Darken",          "Multiply",       "ColorBurn",
                           "ClassicColorBurn", "LinearBurn",     "DarkerColor",    "Add",
                           "Lighten",         "Screen",          "ColorDodge",     "ClassicColorDodge",
                           "LinearDodge",     "LighterColor",    "Overlay",        "SoftLight",
                           "HardLight",       "LinearLight",     "VividLight",     "PinLight",
                           "HardMix",         "Difference",      "ClassicDifference", "Exclusion",
                           "Subtract",        "Divide",          "Hue",            "Saturation",
                           "Color",           "Luminosity",      "StencilAlpha",   "StencilLuma",
                           "SilhouetteAlpha", "SilhouetteLuma",  "AlphaAdd",       "LuminescentPremul",
                           "Average",         "Negation",        "Reflect",        "Glow",
                           "Phoenix",         "Behind",          "Replace"};
    for (int32_t m = 0; m < kBlendModeCount; ++m) {
        auto n = Blend(m);
        EXPECT_STREQ(n->Name(), names[m]);
        EXPECT_EQ(n->ProgramKey(), std::string("k") + names[m]);
        // Behind keeps its own program key but runs the Normal kernel, since it is Normal with the
        // two layers exchanged. It is the one mode whose key and kernel name differ.
        EXPECT_EQ(n->KernelName(), m == kBlendBehind ? "kNormal" : std::string("k") + names[m]);
    }
    // Outside 0-42: named like Behind, but rendered (and keyed) as Normal.
    for (int32_t m : {43, 99, 1000, -1}) {
        auto n = Blend(m);
        EXPECT_STREQ(n->Name(), "Behind");
        EXPECT_EQ(n->ProgramKey(), "kNormal");
        EXPECT_EQ(n->KernelName(), "kNormal");
    }
}

TEST(BlendNode, EqualsComparesKindModeAndOpacity)
{
    EXPECT_TRUE(Blend(kBlendMultiply, 0.5f)->Equals(*Blend(kBlendMultiply, 0.5f)));
    // The literal is two float steps above 0.5 (about 1.2e-7), so this fails if opacity is ever
    // compared with a tolerance.
    EXPECT_FALSE(Blend(kBlendMultiply, 0.5f)->Equals(*Blend(kBlendMultiply, 0.5000001f)));
    EXPECT_FALSE(Blend(kBlendMultiply, 0.5f)->Equals(*Blend(kBlendScreen, 0.5f)));
    // 41 and 43 share the name "Behind" but are different nodes.
    EXPECT_FALSE(Blend(41)->Equals(*Blend(43)));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto n = Blend(kBlendNormal, nan);
    // NaN compares unequal to itself, so even the same node must answer false. A shortcut in
    // Equals that returns true for identical addresses would break this.
    EXPECT_FALSE(n->Equals(*n));
    EXPECT_FALSE(Blend(kBlendNormal)->Equals(*Leaf({0, 0, 1, 1})));
}

TEST(BlendNode, GraphProperties)
{
    auto n = Blend(kBlendNormal, 0.25f);
    EXPECT_EQ(n->FuseFlags(), 3);
    EXPECT_TRUE(n->CanFuseInput());
    EXPECT_TRUE(n->InputMayBeEmpty(0));
    EXPECT_TRUE(n->InputMayBeEmpty(1));
    // The flag is still clear on a node that has not rendered; the refused-layers test finds it
    // set after a render that succeeds.
    EXPECT_FALSE(n->progressFlag);

    std::vector<KernelParam> params;
    n->KernelParams(params);
    // ASSERT ends the test here on a wrong count, so params[0] below is not read from an empty
    // list. Opacity is the sole parameter because the mode reaches the program through the kernel
    // name.
    ASSERT_EQ(params.size(), 1u);
    EXPECT_STREQ(params[0].name, "opacity");
    EXPECT_EQ(params[0].kind, KernelParam::kFloat1);
    EXPECT_EQ(params[0].value[0].f, 0.25f);

    PixelFormat f;
    // Without a context there is no back end to choose, and the result is an empty source rather
    // than an exception.
    EXPECT_TRUE(n->ProgramSource(nullptr, nullptr, f).IsEmpty());
    // The descriptor asks only which back end the context's table is; the
    // fake table counts as OpenCL.
    GPGPUContext openCl;
    openCl.ops = &VQ::Testing::FakeDriverOps();
    GPGPUContext* context = &openCl;
    VQ::IP::ProgramSource behind = Blend(kBlendBehind)->ProgramSource(nullptr, context, f);
    EXPECT_EQ(behind.Name(), "Blend");
    // The extra text follows KernelName, not ProgramKey, so Behind asks for kNormal here.
    EXPECT_EQ(behind.ExtraText(), "kNormal");
    EXPECT_EQ(Blend(kBlendGlow)->ProgramSource(nullptr, context, f).ExtraText(), "kGlow");
}

TEST(BlendNode, NullInputIsRefused)
{
    // A try block is used because the message is checked too. FAIL() returns from the test if the
    // constructor lets the null source through.
    try {
        BlendFilter n(Leaf({0, 0, 1, 1}), nullptr, kBlendNormal, 1.0f);
        FAIL() << "constructed without a source";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Missing input.");
    }
    // The same rule through the factory, this time with the backdrop missing.
    EXPECT_THROW(MakeBlendFilter(nullptr, Leaf({0, 0, 1, 1}), kBlendNormal, 1.0f), VQ::Exception);
}

struct BoundsCase {
    int32_t mode;
    // 0 leaves the choice to the blend mode: Darken and the stencils intersect, Multiply and
    // SilhouetteAlpha extend. The other values override the mode: 1 intersects, 3 takes the first
    // input's bounds, 4 the second's.
    int32_t boundsMode;
    // An intersection is the larger of the low edges and the smaller of the high edges, with no
    // tidying up. Disjoint inputs {0, 0, 10, 10} and {20, 20, 30, 30} therefore give the inverted
    // {20, 20, 10, 10}, not a zero rectangle.
    Rect b0, b1, expected;
    const char* expression;
};

class BlendBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BlendBounds, CombineTheInputs)
{
    const BoundsCase& c = GetParam();
    auto n = Blend(c.mode, 1.0f, c.b0, c.b1);
    // Set before either query, because both the rectangle and its textual form depend on it and
    // have to describe the same rule.
    n->boundsMode = c.boundsMode;
    EXPECT_EQ(n->Bounds(), c.expected);
    EXPECT_EQ(n->BoundsExpression(), c.expression);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BlendBounds,
    ::testing::Values(
        BoundsCase{kBlendDarken, 0, {0, 0, 100, 100}, {50, 50, 150, 150}, {50, 50, 100, 100}, "intersect(bounds1, bounds2)"},
        BoundsCase{kBlendStencilAlpha, 0, {0, 0, 100, 100}, {50, 50, 150, 150}, {50, 50, 100, 100}, "intersect(bounds1, bounds2)"},
        BoundsCase{kBlendStencilLuma, 0, {0, 0, 10, 10}, {20, 20, 30, 30}, {20, 20, 10, 10}, "intersect(bounds1, bounds2)"},
        BoundsCase{kBlendMultiply, 0, {0, 0, 100, 100}, {50, 50, 150, 150}, {0, 0, 150, 150}, "extend(bounds1, bounds2)"},
        BoundsCase{kBlendSilhouetteAlpha, 0, {0, 0, 100, 100}, {50, 50, 150, 150}, {0, 0, 150, 150}, "extend(bounds1, bounds2)"},
        BoundsCase{kBlendDarken, 0, kInfiniteRect, {5, 6, 7, 8}, {5, 6, 7, 8}, "intersect(bounds1, bounds2)"},
        BoundsCase{kBlendMultiply, 0, {5, 6, 7, 8}, kInfiniteRect, kInfiniteRect, "extend(bounds1, bounds2)"},
        BoundsCase{kBlendDarken, 3, {0, 0, 100, 100}, {50, 50, 150, 150}, {0, 0, 100, 100}, "bounds1"},
        BoundsCase{kBlendMultiply, 4, {0, 0, 100, 100}, {50, 50, 150, 150}, {50, 50, 150, 150}, "bounds2"},
        BoundsCase{kBlendMultiply, 1, {0, 0, 100, 100}, {50, 50, 150, 150}, {50, 50, 100, 100}, "intersect(bounds1, bounds2)"}),
    [](const auto& info) {
        // Test names must be unique within the suite. Mode and bounds mode are not enough, as
        // Darken with bounds mode 0 is both case 0 and case 5, so the index is appended.
        return std::string(BlendModeName(info.param.mode)) + "BoundsMode" + std::to_string(info.param.boundsMode) +
               "Case" + std::to_string(info.index);
    });

TEST(BlendNode, InputRegionIsTheRequestCutToTheInput)
{
    auto n = Blend(kBlendNormal, 1.0f, {0, 0, 10, 10}, {20, 20, 30, 30});
    EXPECT_EQ(n->InputRegion(kInfiniteRect, 1), (Rect{20, 20, 30, 30}));
    EXPECT_EQ(n->InputRegion({5, 5, 25, 25}, 0), (Rect{5, 5, 10, 10}));
    // The request misses input 1, so the low edges come from the input (20) and the high edges
    // from the request (5). Callers have to treat such an inverted rectangle as empty.
    EXPECT_EQ(n->InputRegion({0, 0, 5, 5}, 1), (Rect{20, 20, 5, 5}));
}

// ---- refused layers -----------------------------------------------------------

TEST(BlendNode, UnservedLayersAreRefusedBeforeAnyBand)
{
    VQ::Test::TestHost th(2);
    auto n = Blend(kBlendNormal);
    auto in8 = Rgba8({0, 0, 4, 4}, 7);
    for (int bits : {12, 64}) {
        LayerPtr out = VQ::Test::MakeMemoryLayer({0, 0, 4, 4}, bits, 255);
        std::vector<Layer*> ins{in8.get(), in8.get()};
        EXPECT_THROW(n->RenderCpu(th.host(), *out, ins), VQ::Exception) << bits;
    }
    // An input in another encoding than the output.
    auto out8 = Rgba8({0, 0, 4, 4}, 0xAB);
    LayerPtr in16 = VQ::Test::MakeMemoryLayer({0, 0, 4, 4}, 16, 0xFFFF);
    std::vector<Layer*> mixed{in8.get(), in16.get()};
    EXPECT_THROW(n->RenderCpu(th.host(), *out8, mixed), VQ::Exception);
    // The output still holds its fill, which shows that the mismatch was found before a pixel was
    // written.
    EXPECT_EQ(out8->PixelAddress(0, 0)[0], 0xAB);
    // Same depth as in16, but white is 0x4000 instead of 0xFFFF. Equal bit counts are not enough:
    // the white value is part of the encoding that has to match.
    LayerPtr outS16 = VQ::Test::MakeMemoryLayer({0, 0, 4, 4}, 16, 0x4000);
    std::vector<Layer*> whites{in16.get(), in16.get()};
    EXPECT_THROW(n->RenderCpu(th.host(), *outS16, whites), VQ::Exception);
    // An input with fewer channels would be read past its pixels.
    LayerPtr in3 = VQ::Test::MakeMemoryLayer({0, 0, 4, 4}, 8, 255, {0, 1, 2, 3}, 3);
    std::vector<Layer*> narrow{in8.get(), in3.get()};
    EXPECT_THROW(n->RenderCpu(th.host(), *out8, narrow), VQ::Exception);
    // An empty input is never read, whatever its encoding.
    LayerPtr empty = VQ::Test::MakeMemoryLayer({0, 0, 0, 0}, 16, 0xFFFF);
    std::vector<Layer*> withEmpty{in8.get(), empty.get()};
    EXPECT_NO_THROW(n->RenderCpu(th.host(), *out8, withEmpty));
    EXPECT_TRUE(n->progressFlag);
    // The empty source counts as transparent, so Normal's mixing factor is 0 and the backdrop's 7
    // replaces the 0xAB left by the refused calls.
    EXPECT_EQ(out8->PixelAddress(3, 3)[0], 7);
}

// ---- dispatch ----------------------------------------------------------------------

TEST(BlendDispatch, EntriesFollowTheFeatureWord)
{
    BlendEntryChain all = BlendEntriesFor(KernelFormat::Rgba8, VQ::kCpuSSE41 | VQ::kCpuSSSE3 | VQ::kCpuSSE2);
    // The count is asserted first so that the entries below are read only where the chain has been
    // filled. The order runs from the newest instruction set to the oldest.
    ASSERT_EQ(all.count, 3);
    EXPECT_EQ(all.entry[0], &BlendEntrySse41_Rgba8);
    EXPECT_EQ(all.entry[1], &BlendEntrySsse3_Rgba8);
    EXPECT_EQ(all.entry[2], &BlendEntrySse2_Rgba8);

    BlendEntryChain sse2 = BlendEntriesFor(KernelFormat::Rgba8, VQ::kCpuSSE2);
    ASSERT_EQ(sse2.count, 1);
    EXPECT_EQ(sse2.entry[0], &BlendEntrySse2_Rgba8);
    BlendEntryChain sse2f = BlendEntriesFor(KernelFormat::RgbaF, VQ::kCpuSSE2);
    ASSERT_EQ(sse2f.count, 1);
    // For RgbaF the SSE2 bit alone selects the entry named Ssse3, so an entry's name does not tell
    // which bit enables it.
    EXPECT_EQ(sse2f.entry[0], &BlendEntrySsse3_RgbaF);
    BlendEntryChain abgr = BlendEntriesFor(KernelFormat::AbgrS16, VQ::kCpuSSE41);
    ASSERT_EQ(abgr.count, 1);
    EXPECT_EQ(abgr.entry[0], &BlendEntrySse41_AbgrS16);
    // Without feature bits the chain is empty and the generic build is left to do the work; the
    // next test gets its reference this way.
    EXPECT_EQ(BlendEntriesFor(KernelFormat::BgraU15, 0).count, 0);
}

// Every vector build of the blend kernels renders the generic result. The
// words listed are those whose builds exist (SSE4.1; the SSE2 and SSSE3
// entries decline), run only where this processor executes them.
TEST(BlendDispatch, EveryFeatureWordRendersTheGenericResult)
{
    const VQ::CpuFeatures sse41 = VQ::kCpuSSE2 | VQ::kCpuSSSE3 | VQ::kCpuSSE41;
    // Forcing a feature word makes the matching instructions run, so a processor without them has
    // to skip the test rather than crash in it.
    if (!VQ::Test::HostRuns(sse41))
        GTEST_SKIP() << "this processor has no SSE4.1";
    const std::vector<VQ::CpuFeatures> vectorBuilds = {sse41};
    auto b = Rgba8({0, 0, 16, 8}, 90);
    // The source starts at column 3, runs past the right edge of the output and covers rows 2 to 5
    // only. One render thus has pixels with and without source, and a source span of 13 columns
    // that is no multiple of four.
    auto s = Rgba8({3, 2, 20, 6}, 200);
    std::vector<Layer*> ins{b.get(), s.get()};
    VQ::Test::TestHost th(3);
    // The mode matters. SoftLight is not among the modes for which the reference model gives the
    // SSE4.1 build its own arithmetic; Add or Divide, for example, may differ from the generic
    // result.
    auto n = Blend(kBlendSoftLight, 0.6f);
    auto reference = Rgba8({0, 0, 16, 8}, 0);
    {
        // The inner block ends the generic setting before the loop forces another feature word.
        VQ::Testing::ScopedCpuFeatures generic(0);
        n->RenderCpu(th.host(), *reference, ins);
    }
    for (VQ::CpuFeatures word : vectorBuilds) {
        VQ::Testing::ScopedCpuFeatures forced(word);
        auto out = Rgba8({0, 0, 16, 8}, 0);
        n->RenderCpu(th.host(), *out, ins);
        EXPECT_TRUE(VQ::Test::SamePixels(*out, *reference, {0, 0, 16, 8})) << std::hex << word;
    }
}

// ---- the row walk ------------------------------------------------------------------

namespace {
// A plain RGBA 8-bit image for calling the generic build directly.
struct Image8 {
    Rect rect;
    std::vector<uint8_t> pixels;
    // Each extent is widened before multiplying. The rectangle must not be inverted, since a
    // negative extent would turn into a huge size.
    Image8(const Rect& r, uint8_t fill)
        : rect(r), pixels(static_cast<size_t>(r.x1 - r.x0) * static_cast<size_t>(r.y1 - r.y0) * 4, fill)
    {
    }
    // The view borrows the vector's memory, so the image must outlive it. Its data pointer stands
    // for the pixel at (x0, y0), not at (0, 0), and rows follow each other without padding.
    ImageView View()
    {
        ImageView v;
        v.rect = rect;
        v.data = pixels.data();
        v.stride = static_cast<int64_t>(rect.x1 - rect.x0) * 4;
        return v;
    }
    const uint8_t* At(int32_t x, int32_t y) const
    {
        // In an image over {2, 2, 6, 100}, the pixel (3, 3) is one row and one column in: (1 * 4 +
        // 1) * 4 = byte 20.
        return pixels.data() + (static_cast<size_t>(y - rect.y0) * static_cast<size_t>(rect.x1 - rect.x0) +
                                static_cast<size_t>(x - rect.x0)) * 4;
    }
};

struct ProgressCase {
    int32_t rows, columns;
    // The expected (done, total) pairs. A report comes after a row is written but carries that
    // row's index in the band, so 33 rows give (0, 33) and (32, 33), while 32 rows give just (0,
    // 32).
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};
} // namespace

// Progress follows every 32nd row of the band, starting with the first, and
// never reports the band complete; rows without columns still report.
class BlendWalkProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(BlendWalkProgress, ReportsAfterEvery32ndRow)
{
    const ProgressCase& c = GetParam();
    Image8 out({0, 0, 8, 120}, 0), in0({0, 0, 8, 120}, 50), in1({2, 2, 6, 100}, 200);
    Recorder r;
    // The band starts at row 3, so the expected counts hold only if rows are counted from the
    // band's top and not from y = 0. With 100 rows it also runs past the source, which ends at row
    // 100.
    const Rect band{1, 3, 1 + c.columns, 3 + c.rows};
    BlendRenderGeneric(KernelFormat::Rgba8, out.View(), in0.View(), in1.View(), band, r, kBlendMultiply, 1.0f);
    EXPECT_EQ(r.calls, c.calls);
    // With no columns the reports still arrive, but not one byte may change.
    if (c.columns == 0) {
        for (uint8_t v : out.pixels)
            ASSERT_EQ(v, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, BlendWalkProgress,
    ::testing::Values(ProgressCase{0, 5, {}}, ProgressCase{1, 5, {{0, 1}}}, ProgressCase{32, 5, {{0, 32}}},
                      ProgressCase{33, 5, {{0, 33}, {32, 33}}},
                      ProgressCase{100, 5, {{0, 100}, {32, 100}, {64, 100}, {96, 100}}},
                      ProgressCase{33, 0, {{0, 33}, {32, 33}}}),
    [](const auto& info) {
        return std::to_string(info.param.rows) + "rows" + std::to_string(info.param.columns) + "columns";
    });

// A cancellation from the first report leaves the band's first row written
// and the rest untouched, and reaches the caller.
TEST(BlendWalk, CancellationStopsAfterTheReportedRow)
{
    Image8 out({0, 0, 6, 40}, 0xAB), in0({0, 0, 6, 40}, 60), in1({-2, -2, 4, 50}, 200);
    Recorder r;
    r.throwAt = 1;
    EXPECT_THROW(BlendRenderGeneric(KernelFormat::Rgba8, out.View(), in0.View(), in1.View(), {0, 0, 6, 40}, r,
                                    kBlendNormal, 0.5f),
                 VQ::Interrupted);
    // Source alpha is 200 * 0.5 / 255 = 0.392 and backdrop alpha 60 / 255 = 0.235, which gives a
    // factor of 0.733 and a stored value of 163.
    EXPECT_NE(out.At(0, 0)[0], 0xAB);
    // Column 5 lies right of the source, which ends at x = 4, so it holds the backdrop's alpha of
    // 60. The row was therefore finished to its end before the report threw.
    EXPECT_NE(out.At(5, 0)[3], 0xAB);
    for (int32_t y = 1; y < 40; ++y)
        for (int32_t x = 0; x < 6; ++x)
            ASSERT_EQ(out.At(x, y)[1], 0xAB) << x << ", " << y;
}

// Cancelling the host stops the node's render with VQ::Interrupted.
TEST(BlendWalk, HostCancellationReachesTheCaller)
{
    VQ::Test::TestHost th(3);
    auto b = Rgba8({0, 0, 8, 64}, 90), s = Rgba8({0, 0, 8, 64}, 30), out = Rgba8({0, 0, 8, 64}, 0);
    std::vector<Layer*> ins{b.get(), s.get()};
    // Cancelling before the render starts keeps the outcome independent of timing.
    th.app.Cancel();
    EXPECT_THROW(Blend(kBlendScreen)->RenderCpu(th.host(), *out, ins), VQ::Interrupted);
}

// A band that both layers miss entirely still writes every pixel: Normal of
// two transparent pixels, and no layer memory is read.
TEST(BlendWalk, BandOutsideBothLayers)
{
    // Both layers hold nonzero bytes, so a stray read would show in the output, and the 0xAB fill
    // exposes pixels that were skipped.
    Image8 out({0, 0, 4, 4}, 0xAB), in0({10, 10, 12, 12}, 60), in1({-9, -9, -7, -7}, 200);
    VQ::Image::Progress quiet;
    BlendRenderGeneric(KernelFormat::Rgba8, out.View(), in0.View(), in1.View(), {0, 0, 4, 4}, quiet, kBlendNormal,
                       1.0f);
    for (uint8_t v : out.pixels)
        ASSERT_EQ(v, 0);
}

// Through the graph: leaves over memory layers, the source covering only the
// middle of the backdrop.
TEST(BlendGraph, RendersIntoTheTarget)
{
    VQ::Test::TestHost th(4);
    // Unlike Rgba8(), this keeps alpha at 255 whatever the fill, so the expected values below
    // depend on colour and opacity alone.
    auto hostLayer = [&](const Rect& r, uint8_t fill) {
        LayerPtr l = th.host().NewLayer();
        l->Allocate(r, 8, 4);
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x) {
                uint8_t* p = l->PixelAddress(x, y);
                p[0] = p[1] = p[2] = fill;
                p[3] = 255;
            }
        return l;
    };
    auto b = hostLayer({0, 0, 8, 8}, 200), s = hostLayer({2, 2, 6, 6}, 100), target = hostLayer({0, 0, 8, 8}, 0);
    auto node = MakeBlendFilter(std::make_shared<FilterLayer>(b.get()), std::make_shared<FilterLayer>(s.get()),
                                kBlendMultiply, 0.5f);
    FilterBase::RenderCpuInto(*node, th.host(), *target);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const bool inSource = x >= 2 && x < 6 && y >= 2 && y < 6;
            const uint8_t* p = target->PixelAddress(x, y);
            // Multiply gives 200 * 100 / 255 = 78. Both layers are opaque, so opacity 0.5 is the
            // mixing factor: (78 - 200) * 0.5 + 200 = 139. Outside the source the backdrop's 200
            // stays.
            EXPECT_EQ(p[0], inSource ? 139 : 200) << x << ", " << y;
            EXPECT_EQ(p[3], 255);
        }
}

// The run step positions private copies of the views on the band and leaves
// the caller's views as they were; a band that begins left of and above the
// source reads its zero pixel until the walk enters the source.
TEST(BlendWalk, RunStepPositionsCopiesOfTheViews)
{
    Image8 out({0, 0, 6, 6}, 0xAB), in0({0, 0, 6, 6}, 0), in1({3, 2, 6, 6}, 0);
    for (size_t i = 0; i < in0.pixels.size(); i += 4) {
        in0.pixels[i] = 10;
        in0.pixels[i + 3] = 255;
    }
    for (size_t i = 0; i < in1.pixels.size(); i += 4) {
        in1.pixels[i] = 250;
        in1.pixels[i + 3] = 255;
    }
    // The pixel used wherever a layer does not reach. Sixteen bytes are enough for a pixel of four
    // floats.
    alignas(16) static const uint8_t zero[16] = {};
    auto view = [&](Image8& im) {
        BlendLayerView v;
        v.rect = im.rect;
        v.pixel = im.pixels.data();
        v.stride = static_cast<int64_t>(im.rect.x1 - im.rect.x0) * 4;
        v.outside = zero;
        return v;
    };
    const BlendLayerView v0 = view(in0), v1 = view(in1);
    VQ::Image::Progress quiet;
    BlendGeneric::BlendRunGeneric<KernelFormat::Rgba8, kBlendNormal>(out.View(), v0, v1, {1, 1, 5, 5},
                                                                      BlendParams::Of(1.0f), quiet);
    // The walk moves pixel pointers as it goes. If it did so on the caller's views, a second run
    // with them would start at the wrong place.
    EXPECT_EQ(v0.pixel, in0.pixels.data());
    EXPECT_EQ(v1.pixel, in1.pixels.data());
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            const bool inBand = x >= 1 && x < 5 && y >= 1 && y < 5;
            // No upper limits are needed, because the source ends at 6 in both directions, as the
            // output does.
            const bool inSource = x >= 3 && y >= 2;
            // At full opacity the opaque source replaces the backdrop, giving 250. Row 1 and
            // columns 1 and 2 of the band lie outside the source and keep the backdrop's 10.
            EXPECT_EQ(out.At(x, y)[0], !inBand ? 0xAB : inSource ? 250 : 10) << x << ", " << y;
        }
}
