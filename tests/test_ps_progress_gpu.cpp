// The editor's progress bar through the plug-in: the reports progressProc
// gets, read in order, only rise and end at (total, total) on every road of
// the plug-in — "Use GPU" on (the default) and off, without an OpenCL device
// and with one (PoCL's CPU device), one tile and several, the whole-document
// first tile and the tile road of every tile alone. A cancel from the editor
// stops the run, and the run after it writes a fresh run's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
#include "support/TempFolder.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;
using namespace VQ::Skin;

using VQ::Testing::FirstDrop;
using VQ::Testing::ReportText;

namespace {

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

// Settings, program cache and PoCL's cache in folders of the program's own.
class PluginGpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = std::make_unique<VQ::Testing::TempFolder>();
        ::setenv("VELURA_LOCAL_DATA_DIR", (folder_->Path() + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_->Path() + "/cache").c_str(), 1);
        VQ::Testing::KeepPoclCacheFixed();
    }
    void TearDown() override { folder_.reset(); }

private:
    std::unique_ptr<VQ::Testing::TempFolder> folder_;
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PluginGpuEnvironment);

// The road of the next run, and the threads it renders on: four cut a tile's
// passes into parts of more lines than a report's step.
bool g_useGpu = true;
uint64_t g_threads = 4;
// Whether a render of the last run had a device to render on.
bool g_deviceRendered = false;

void Settings(VQ::Host::Param::Parameters& p)
{
    p.SetBool(false, kAutoMask);
    p.SetBool(false, kAutoSetup);
    p.SetBool(g_useGpu, kUseGPU);
    p.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
    p.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
    p.SetNumber(2, kRangeHue);
    p.SetNumber(2, kRangeSat);
    p.SetNumber(15, kRangeVal);
    p.SetNumber(60, kSmoothingAmount);
    p.SetNumber(100, kBlurring);
    p.SetNumber(0, kGrain);
    p.SetNumber(40, kSharpenAmount);
    p.SetNumber(2, kEdgeWidth);
}

// The plug-in as it runs, noting whether its renders had a device.
class Noting : public SkinPluginPS {
public:
    void Render(Params* set, const Layer& input, Layer& output, const Layer& mask,
                const std::vector<Layer*>* extra) override
    {
        SkinPluginPS::Render(set, input, output, mask, extra);
        g_deviceRendered = g_deviceRendered || (currentContext && currentContext->ops);
    }
};

template <class P>
void InProcess(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    P plugin;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    plugin.descriptorKeys = SkinDescriptorKeys;
    plugin.descriptorKeyCount = kSkinDescriptorKeyCount;
    Settings(plugin.CurrentParameters());
    plugin.threadCount.store(g_threads);
    plugin.Dispatch(selector);
}

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess<Noting>, selector, record, data, result);
}

void EntryAlone(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&InProcess<VQ::Testing::EveryTileAlone<Noting>>, selector, record, data, result);
}

using Reports = std::vector<std::pair<int32_t, int32_t>>;

// An RGB document of w x h: the portrait repeated, mirrored at its edges.
Document MakeDocument(int32_t w, int32_t h)
{
    VQ::Host::App::SkinPluginApp app;
    app.AddImage(kPortrait);
    app.ResizeParameterSets();
    VQ::Host::App::Layer portrait(&app);
    EXPECT_TRUE(portrait.LoadImage(VQ::Host::App::Layer::kCurrentImage, 1.0f, true));
    return VQ::Testing::Mirrored(portrait, w, h, 8, false);
}

struct Road {
    const char* name;
    bool device;  // an OpenCL device is there (PoCL's CPU device)
    bool useGpu;
    uint64_t threads;
};

const Road kRoads[] = {
    {"Use GPU on, no device, 4 threads", false, true, 4},
    {"Use GPU off, no device, 4 threads", false, false, 4},
    {"Use GPU on, a device, 4 threads", true, true, 4},
    {"Use GPU off, a device, 4 threads", true, false, 4},
    {"Use GPU on, no device, 1 thread", false, true, 1},
    {"Use GPU off, no device, 1 thread", false, false, 1},
};

// Makes the device there or not for the runs while it lives.
struct DeviceThere {
    explicit DeviceThere(bool there)
    {
        if (there)
            ::setenv("VELURA_OPENCL_DEVICE", "cpu", 1);
        else
            ::unsetenv("VELURA_OPENCL_DEVICE");
    }
    ~DeviceThere() { ::unsetenv("VELURA_OPENCL_DEVICE"); }
};

TEST(PluginProgress, EveryRoadRisesToTheEnd)
{
    ASSERT_TRUE(VQ::Testing::HasCpuDevice()) << "PoCL (pocl-opencl-icd) is not installed";
    struct Shape {
        const char* name;
        int32_t w, h;
        int32_t tiles;  // 1: the tile loop reports nothing itself
        PluginEntry entry;
    };
    const Shape shapes[] = {
        {"one tile", 512, 400, 1, Entry},
        {"four tiles, the first over the whole document", 1300, 1100, 4, Entry},
        {"six tiles, every tile alone", 2100, 1100, 6, EntryAlone},
    };
    for (const Road& road : kRoads) {
        DeviceThere there(road.device);
        g_useGpu = road.useGpu;
        g_threads = road.threads;
        for (const Shape& s : shapes) {
            SCOPED_TRACE(std::string(road.name) + ", " + s.name);
            Document d = MakeDocument(s.w, s.h);
            const Document before = d;
            TestEditor editor(d);
            g_deviceRendered = false;
            ASSERT_EQ(editor.RunFilter(s.entry), 0) << editor.ErrorString();
            EXPECT_EQ(g_deviceRendered, road.device && road.useGpu);
            EXPECT_FALSE(d.pixels == before.pixels) << "the run changed nothing";
            const Reports& r = editor.progress;
            ASSERT_GT(r.size(), 3u);
            EXPECT_EQ(FirstDrop(r), "");
            const int32_t total = r.back().second;
            EXPECT_EQ(ReportText(r.back()), ReportText(total, total));
            if (s.tiles > 1) {
                EXPECT_EQ(total, s.tiles * 1000);
                // Each tile's render ends where the tile's report puts it.
                for (int32_t k = 1; k <= s.tiles; ++k)
                    EXPECT_NE(std::count(r.begin(), r.end(), std::make_pair(k * 1000, total)), 0) << k;
            }
        }
    }
}

// The editor's cancel (abortProc) during the tiles ends the run with -128;
// the run after it writes what a run that was never cancelled writes.
TEST(PluginProgress, ACancelledRunRunAgainWritesAFreshRunsBytes)
{
    for (bool useGpu : {true, false}) {
        SCOPED_TRACE(useGpu ? "Use GPU on" : "Use GPU off");
        DeviceThere there(useGpu);
        g_useGpu = useGpu;
        g_threads = 4;
        const Document source = MakeDocument(1300, 1100);
        Document fresh = source;
        {
            TestEditor editor(fresh);
            ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        }
        Document again = source;
        {
            TestEditor editor(again);
            editor.abortAtCall = 3;
            EXPECT_EQ(editor.RunFilter(Entry), -128);
            EXPECT_EQ(editor.liveBuffers, 0);
            // The run stopped at the report after the cancel: no progress
            // reached the editor once abortProc had answered yes.
            int aborts = 0;
            bool after = false;
            for (const std::string& call : editor.calls) {
                EXPECT_FALSE(after && call == "progressProc");
                if (call == "abortProc" && ++aborts == editor.abortAtCall)
                    after = true;
            }
            EXPECT_TRUE(after);
        }
        again = source;
        TestEditor editor(again);
        ASSERT_EQ(editor.RunFilter(Entry), 0) << editor.ErrorString();
        EXPECT_TRUE(again.pixels == fresh.pixels);
        EXPECT_EQ(FirstDrop(editor.progress), "");
    }
}

} // namespace
