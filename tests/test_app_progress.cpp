// The progress a photographer watches in the application: the reports of
// the host, read in order, only rise and end at (total, total) on every road
// of a render — a whole render, a render over the stored smoothing (the
// preview after a slider move), the batch's tiles with one image and with
// several — on one thread and on several, with and without the edge pass.
// A cancel stops each road at its next report, and the render after it is
// byte for byte a fresh one.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "host/Exception.h"
#include "skin/SkinParameters.h"
#include "support/ImageFixtures.h"
#include "support/ProgressReports.h"
#include "support/TempFolder.h"

using VQ::Host::App::Layer;
using VQ::Host::App::SkinPluginApp;
using VQ::IP::Rect;
using namespace VQ::Skin;

using VQ::Testing::FirstDrop;
using VQ::Testing::ReportText;

namespace {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// The sample portrait scaled to w x h with a little noise, as a PNG file.
void WritePhotograph(const std::string& path, int w, int h, bool mirrored = false)
{
    FIBITMAP* rgb = VQ::Testing::NoisyPortrait(w, h, 7);
    ASSERT_NE(rgb, nullptr);
    if (mirrored) {
        ASSERT_TRUE(FreeImage_FlipHorizontal(rgb));
    }
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(rgb, FIF_PNG, path));
}

// Skin settings of the portrait with the edge pass at the given width;
// "Use GPU" as given (no device is there: the render takes the CPU).
void SkinSettings(VQ::Host::Param::Parameters& p, double edgeWidth, bool useGpu = false)
{
    p.SetBool(false, kAutoMask);
    p.SetBool(false, kAutoSetup);
    p.SetBool(useGpu, kUseGPU);
    p.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
    p.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
    p.SetNumber(100, kSmoothingAmount);
    p.SetNumber(edgeWidth, kEdgeWidth);
}

// The host's reports of one render, in order (band 0's, mapped).
struct Watch {
    SkinPluginApp& plugin;
    Reports reports;
    std::mutex lock;
    // Cancels at the first report it answers true for; cancelledAt is then
    // the number of that report (0: never cancelled).
    std::function<bool(const std::pair<uint64_t, uint64_t>&)> cancelWhen;
    size_t cancelledAt = 0;
    explicit Watch(SkinPluginApp& p) : plugin(p)
    {
        plugin.refreshProgress = [this](uint64_t d, uint64_t n) {
            std::lock_guard<std::mutex> g(lock);
            if (n == 0)
                return;
            reports.emplace_back(d, n);
            if (cancelWhen && cancelledAt == 0 && cancelWhen(reports.back())) {
                cancelledAt = reports.size();
                plugin.Cancel();
            }
        };
    }
    ~Watch() { plugin.refreshProgress = nullptr; }
    Reports Take()
    {
        std::lock_guard<std::mutex> g(lock);
        Reports r;
        r.swap(reports);
        return r;
    }
};

const Rect kImage{0, 0, 1600, 1200};

struct Photograph : ::testing::Test {
    VQ::Testing::TempFolder dir;
    std::string path;
    void SetUp() override
    {
        path = dir.File("photo.png");
        WritePhotograph(path, kImage.x1, kImage.y1);
    }
    // A plug-in over the photograph, rendering interactively (its smoothing
    // kept between renders, as in the window) on `threads` threads.
    void Open(SkinPluginApp& plugin, Layer& input, uint64_t threads, double edgeWidth, bool useGpu = false)
    {
        plugin.AddImage(path);
        plugin.ResizeParameterSets();
        plugin.interactive = true;
        plugin.threadCount.store(threads);
        SkinSettings(*plugin.CurrentParameters(), edgeWidth, useGpu);
        ASSERT_TRUE(input.LoadImage(Layer::kCurrentImage, 1.0f, true));
        ASSERT_EQ(input.rect, kImage);
    }
    static void RenderInto(SkinPluginApp& plugin, const Layer& input, Layer& output)
    {
        auto& set = *plugin.CurrentParameters();
        plugin.PrepareRender(set, input.rect);
        plugin.PrepareRegion(set, input.rect);
        plugin.Render(set, input, output, nullptr, nullptr);
    }
    static bool SameBytes(const Layer& a, const Layer& b)
    {
        if (!(a.rect == b.rect))
            return false;
        const size_t row = size_t(a.rect.x1 - a.rect.x0) * size_t(a.PixelBytes());
        for (int32_t y = a.rect.y0; y < a.rect.y1; ++y)
            if (std::memcmp(a.PixelAddress(a.rect.x0, y), b.PixelAddress(b.rect.x0, y), row) != 0)
                return false;
        return true;
    }
};

// A whole render, then the preview after a slider move (a setting the stored
// smoothing does not depend on): both rise to (total, total); the second
// renders over the stored smoothing without filling it again.
TEST_F(Photograph, EveryRenderRisesToItsTotal)
{
    struct Case {
        uint64_t threads;
        double edgeWidth;
        uint64_t wholeTotal;  // 0: not checked
        bool useGpu;
    };
    // 0 threads: the host's own count, every logical processor.
    const Case cases[] = {{4, 2, 29000, false}, {1, 2, 29000, false}, {0, 2, 29000, false},
                          {4, 0, 0, false},     {1, 0, 0, false},     {4, 2, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, edge width " + std::to_string(c.edgeWidth) +
                     (c.useGpu ? ", Use GPU on" : ""));
        SkinPluginApp plugin;
        Layer input(&plugin), output(&plugin);
        Open(plugin, input, c.threads, c.edgeWidth, c.useGpu);
        output.AllocateLike(input);
        Watch watch(plugin);

        RenderInto(plugin, input, output);
        const Reports whole = watch.Take();
        ASSERT_GT(whole.size(), 20u);
        EXPECT_EQ(FirstDrop(whole), "");
        const uint64_t total = whole.back().second;
        EXPECT_EQ(ReportText(whole.back()), ReportText(total, total));
        if (c.wholeTotal != 0) {
            EXPECT_EQ(total, c.wholeTotal);
        }
        const uint64_t fills = plugin.smoothingStore.fills;

        plugin.CurrentParameters()->SetNumber(70, kSharpenAmount);
        plugin.ParameterChanged(*plugin.CurrentParameters(), kSharpenAmount);
        RenderInto(plugin, input, output);
        const Reports over = watch.Take();
        EXPECT_EQ(plugin.smoothingStore.fills, fills) << "the preview rendered the smoothing again";
        ASSERT_FALSE(over.empty());
        EXPECT_EQ(FirstDrop(over), "");
        const uint64_t overTotal = over.back().second;
        EXPECT_EQ(ReportText(over.back()), ReportText(overTotal, overTotal));
        // The smoothing is most of the work: what is left counts less.
        EXPECT_LT(overTotal, total);
        EXPECT_EQ(plugin.progressState.level[1].index, plugin.progressState.level[1].count);
    }
}

// A cancel stops a whole render and a render over the stored smoothing at
// the next report; the render after it writes what a fresh plug-in writes.
TEST_F(Photograph, ACancelStopsAtTheNextReportAndTheNextRenderIsAFreshOne)
{
    SkinPluginApp fresh;
    Layer freshInput(&fresh), reference(&fresh);
    Open(fresh, freshInput, 4, 2);
    reference.AllocateLike(freshInput);
    RenderInto(fresh, freshInput, reference);
    for (bool overStore : {false, true}) {
        SCOPED_TRACE(overStore ? "over the stored smoothing" : "a whole render");
        SkinPluginApp plugin;
        Layer input(&plugin), output(&plugin);
        Open(plugin, input, 4, 2);
        output.AllocateLike(input);
        if (overStore) {
            // The smoothing is stored, with another sharpening.
            auto& set = *plugin.CurrentParameters();
            const double sharpen = set.GetNumber(kSharpenAmount);
            set.SetNumber(sharpen + 30, kSharpenAmount);
            RenderInto(plugin, input, output);
            set.SetNumber(sharpen, kSharpenAmount);
            plugin.ParameterChanged(*plugin.CurrentParameters(), kSharpenAmount);
        }
        Watch watch(plugin);
        // Half way through the render.
        watch.cancelWhen = [](const std::pair<uint64_t, uint64_t>& r) { return 2 * r.first >= r.second; };
        bool interrupted = false;
        try {
            RenderInto(plugin, input, output);
        } catch (const VQ::Interrupted&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted);
        // Nothing reached the host after the report that cancelled.
        ASSERT_NE(watch.cancelledAt, 0u);
        EXPECT_EQ(watch.Take().size(), watch.cancelledAt);
        plugin.cancelled.store(false);
        RenderInto(plugin, input, output);
        EXPECT_TRUE(SameBytes(output, reference));
        const Reports after = watch.Take();
        EXPECT_EQ(FirstDrop(after), "");
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back().first, after.back().second);
    }
}

// The batch: every report of the worker in order, for one image of 12 tiles
// and for two images of 4 tiles each, on one thread and on four.
TEST(BatchProgress, RisesToTheTotalOverEveryTileAndImage)
{
    struct Case {
        const char* name;
        int width, height, images;
        uint64_t tiles;  // of each image
    };
    // One image counts in tiles; several count in images, each image's
    // tiles in its thousand.
    const Case cases[] = {
        {"one image of 12 tiles", 3073, 2049, 1, 12},
        {"two images of 4 tiles", 1100, 1500, 2, 4},
    };
    for (const Case& c : cases) {
        for (uint64_t threads : {4u, 1u}) {
            const bool useGpu = threads == 4 && c.images == 1;
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads" +
                         (useGpu ? ", Use GPU on" : ""));
            VQ::Testing::TempFolder dir;
            std::vector<std::string> paths;
            for (int i = 0; i < c.images; ++i) {
                paths.push_back(dir.File("photo" + std::to_string(i) + ".png"));
                WritePhotograph(paths.back(), c.width, c.height, i == 1);
            }
            SkinPluginApp plugin;
            plugin.AddImages(paths);
            plugin.ResizeParameterSets();
            plugin.threadCount.store(threads);
            SkinSettings(*plugin.CurrentParameters(), 2, useGpu);
            Watch watch(plugin);
            plugin.RunBatch();
            ASSERT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();
            const Reports r = watch.Take();
            ASSERT_GT(r.size(), 10u);
            EXPECT_EQ(FirstDrop(r), "");
            const uint64_t total = c.images > 1 ? uint64_t(c.images) * 1000 : c.tiles * 1000;
            EXPECT_EQ(ReportText(r.back()), ReportText(total, total));
            EXPECT_EQ(plugin.Done(), total);
            EXPECT_EQ(plugin.Total(), total);
            // Every tile's render ends where the tile's report puts it: the
            // tiles over the stored smoothing count no more than they run.
            for (uint64_t i = 0; i < uint64_t(c.images); ++i)
                for (uint64_t k = 1; k <= c.tiles; ++k) {
                    const uint64_t end = c.images > 1 ? i * 1000 + k * 1000 / c.tiles : k * 1000;
                    EXPECT_NE(std::find(r.begin(), r.end(), std::make_pair(end, total)), r.end())
                        << "image " << i << ", tile " << k;
                }
        }
    }
}

// A cancel during the batch's tiles stops the batch; the batch run again
// writes what a batch that was never cancelled writes.
TEST(BatchProgress, ACancelledBatchRunAgainWritesAFreshBatchsBytes)
{
    VQ::Testing::TempFolder dir;
    const std::string original = dir.File("original.png");
    WritePhotograph(original, 2100, 1100);
    auto runBatch = [&](const std::string& path, bool cancel, bool& cancelled) {
        SkinPluginApp plugin;
        plugin.AddImages({path});
        plugin.ResizeParameterSets();
        plugin.threadCount.store(4);
        SkinSettings(*plugin.CurrentParameters(), 2);
        {
            Watch watch(plugin);
            // In the third of six tiles, which renders over the stored
            // smoothing.
            if (cancel)
                watch.cancelWhen = [](const std::pair<uint64_t, uint64_t>& r) { return r.first > 2200; };
            plugin.RunBatch();
            cancelled = plugin.finishCode.load() != 1;
            if (cancel) {
                EXPECT_NE(watch.cancelledAt, 0u);
                EXPECT_EQ(watch.Take().size(), watch.cancelledAt);
            }
        }
        if (cancelled) {
            Watch watch(plugin);
            plugin.RunBatch();
            EXPECT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();
            const Reports r = watch.Take();
            EXPECT_EQ(FirstDrop(r), "");
            ASSERT_FALSE(r.empty());
            EXPECT_EQ(ReportText(r.back()), ReportText(6000, 6000));
        }
    };
    const std::string once = dir.File("once.png"), again = dir.File("again.png");
    std::filesystem::copy_file(original, once);
    std::filesystem::copy_file(original, again);
    bool cancelled = false;
    runBatch(once, false, cancelled);
    EXPECT_FALSE(cancelled);
    // Cancelled in the third tile, over the stored smoothing.
    runBatch(again, true, cancelled);
    EXPECT_TRUE(cancelled);
    SkinPluginApp reader;
    reader.AddImages({once, again});
    reader.ResizeParameterSets();
    Layer a(&reader), b(&reader);
    reader.SwitchParameters(0);
    ASSERT_TRUE(a.LoadImage(Layer::kCurrentImage, 1.0f, true));
    reader.SwitchParameters(1);
    ASSERT_TRUE(b.LoadImage(Layer::kCurrentImage, 1.0f, true));
    EXPECT_TRUE(Photograph::SameBytes(a, b));
}

} // namespace
