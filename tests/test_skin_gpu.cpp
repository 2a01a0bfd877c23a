// The skin render on an OpenCL device (PoCL, a CPU OpenCL platform, named
// with VELURA_OPENCL_DEVICE=cpu as a user without a GPU would) against the
// CPU render of the same settings: the sample portrait and a 1920 x 1080
// image made from it, with the defaults and with every preset we ship.
// Nodes whose filter has no device program yet render on the CPU inside the
// device render; each case prints which programs ran on the device, so the
// check grows with the programs. Programs are built once per device and
// format, and a second process start loads them from the program cache
// without compiling.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gpgpu/OpenCLDevice.h"
#include "skin/SkinParameters.h"
#include "support/CountingDriver.h"
#include "support/OpenCLTestSupport.h"
#include "support/SkinMeasures.h"
#include "support/SkinTestHost.h"
#include "support/TempFolder.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::IP::Rect;
using VQ::Test::TestSkinPlugin;

// Set in the child process of the cache test: where it writes what it saw.
const char* const kChildReport = "VELURA_SKIN_GPU_CHILD_REPORT";

// One folder for the whole program, and for its child: settings, program
// cache and PoCL's own cache.
class GpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv(kChildReport)) {
            folder_ = std::make_unique<VQ::Testing::TempFolder>();
            ::setenv("VELURA_LOCAL_DATA_DIR", (folder_->Path() + "/data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (folder_->Path() + "/cache").c_str(), 1);
            ::setenv("POCL_CACHE_DIR", (folder_->Path() + "/pocl").c_str(), 1);
            ::setenv("VELURA_OPENCL_DEVICE", "cpu", 1);
        }
        VQ::Testing::KeepPoclCacheFixed();
    }
    void TearDown() override { folder_.reset(); }

private:
    std::unique_ptr<VQ::Testing::TempFolder> folder_;
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GpuEnvironment);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

cv::Mat Portrait()
{
    cv::Mat img = cv::imread(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    cv::Mat rgba;
    if (!img.empty())
        cv::cvtColor(img, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

std::unique_ptr<Layer> ToLayer(VQ::Host::App::Host& host, const cv::Mat& m)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, m.cols, m.rows}, 8);
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(l->PixelAddress(0, y), m.ptr(y), size_t(m.cols) * 4);
    return l;
}

// What ran on the device: the programs the context built, by key.
std::string DevicePrograms(const VQ::IP::GPGPUContext& c)
{
    std::string s;
    for (const auto& [key, program] : c.programs)
        s += (s.empty() ? "" : ", ") + key + (program ? "" : " (build failed)");
    return s.empty() ? std::string("none (every node rendered on the CPU inside the device render)") : s;
}

int Compiles(const VQ::IP::GPGPUContext& c)
{
    return c.device ? static_cast<VQ::GPGPU::OpenCLDevice*>(c.device)->sourceCompiles : 0;
}

// Two plug-in objects over one global object, as two renders of the
// application would share it: one with "Use GPU" on, one with it off.
struct Pair {
    Pair()
    {
        VQ::Test::SkinTestHost::presetFolder =
            (std::filesystem::path(VELURA_RESOURCES_DIR) / "presets").string() + "/";
        gpu = std::make_unique<TestSkinPlugin>();
        cpu = std::make_unique<TestSkinPlugin>();
        VQ::Test::SkinTestHost::presetFolder.clear();
    }
    std::unique_ptr<TestSkinPlugin> gpu, cpu;
};

class SkinOnPocl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VQ::Testing::HasCpuDevice()) << "PoCL (pocl-opencl-icd) is not installed";
    }
};

// The settings the window would have after the automatic set-up of image.
VQ::Host::Param::Parameters AutoSetUp(TestSkinPlugin& plugin, const Layer& image)
{
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    plugin.image = &image;
    plugin.ResetRenderState();
    params.SetBool(true, kAutoMask);
    params.SetBool(true, kAutoSetup);
    params.SetBool(true, kUseGPU);
    plugin.PrepareRender(params, image.rect);
    plugin.PrepareRegion(params, image.rect);
    return params;
}

TEST_F(SkinOnPocl, PortraitAndFullHdEqualTheCpuRenderWithEveryPreset)
{
    const cv::Mat portrait = Portrait();
    ASSERT_FALSE(portrait.empty());
    cv::Mat wide;
    cv::resize(portrait, wide, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
    Pair p;
    ASSERT_NE(p.gpu->PresetStore(), nullptr);
    std::vector<std::string> presets{"None"};
    for (const auto& n : p.gpu->PresetStore()->GetNames())
        presets.push_back(n);
    ASSERT_EQ(presets.size(), 7u);

    struct Image {
        const char* name;
        const cv::Mat* pixels;
    } images[] = {{"portrait 512 x 512", &portrait}, {"1920 x 1080", &wide}};
    for (const Image& im : images) {
        auto source = ToLayer(*p.gpu, *im.pixels);
        VQ::Host::Param::Parameters params = AutoSetUp(*p.gpu, *source);
        p.cpu->image = source.get();
        p.cpu->ResetRenderState();
        for (const std::string& preset : presets) {
            // Under the sanitizers the large image runs with the defaults
            // only: every preset there would take minutes.
            if (kSanitized && im.pixels == &wide && preset != "None")
                continue;
            const std::string what = std::string(im.name) + ", " + preset;
            params.SetText(preset, kPreset);
            p.gpu->ParameterChanged(params, kPreset);
            VQ::Host::Param::Parameters cpuParams = params;
            cpuParams.SetBool(false, kUseGPU);

            Layer onDevice(p.gpu.get()), onCpu(p.cpu.get());
            onDevice.Allocate(source->rect, 8);
            onCpu.Allocate(source->rect, 8);
            p.gpu->Render(params, *source, onDevice, nullptr, nullptr);
            p.cpu->Render(cpuParams, *source, onCpu, nullptr, nullptr);

            ASSERT_TRUE(p.gpu->lastRenderOnDevice) << what;
            EXPECT_FALSE(p.cpu->lastRenderOnDevice) << what;
            const VQ::IP::GPGPUContext& c = *p.gpu->currentContext;
            EXPECT_EQ(c.ops, &VQ::GPGPU::OpenCLDriver()) << what;
            // Within a level everywhere (the nodes' single pixels at row
            // ends truncate on the CPU where the device rounds).
            EXPECT_LE(VQ::Testing::MaxDifference(onDevice, onCpu, source->rect), 1) << what;
            std::printf("%-20s %-18s on the device: %s\n", im.name, preset.c_str(), DevicePrograms(c).c_str());
        }
    }
}

// Every program is built once for the device and the render's format: a
// second render of the same settings, and a render after a change that only
// moves values, compile nothing; a float render builds its own once.
TEST_F(SkinOnPocl, ProgramsAreBuiltOncePerDeviceAndFormat)
{
    const cv::Mat portrait = Portrait();
    ASSERT_FALSE(portrait.empty());
    cv::Mat small;
    cv::resize(portrait, small, cv::Size(200, 150), 0, 0, cv::INTER_AREA);
    Pair p;
    auto source = ToLayer(*p.gpu, small);
    VQ::Host::Param::Parameters params = AutoSetUp(*p.gpu, *source);
    auto render = [&](const Layer& from, int bits) {
        Layer out(p.gpu.get());
        out.Allocate(from.rect, bits);
        p.gpu->Render(params, from, out, nullptr, nullptr);
    };
    // Sharpened from the first render on: from 0 a sharpen node joins the
    // graph, a program of its own, not a moved value.
    params.SetNumber(params.GetNumber(kSharpenAmount) + 10, kSharpenAmount);
    render(*source, 8);
    ASSERT_TRUE(p.gpu->lastRenderOnDevice);
    const VQ::IP::GPGPUContext& c = *p.gpu->currentContext;
    const int first = Compiles(c);
    const size_t programs = c.programs.size();
    render(*source, 8);
    params.SetNumber(params.GetNumber(kSharpenAmount) + 10, kSharpenAmount);
    render(*source, 8);
    EXPECT_EQ(Compiles(c), first);
    EXPECT_EQ(c.programs.size(), programs);

    // The same image in float: the format's own programs, built once.
    Layer floats(p.gpu.get());
    floats.Allocate(source->rect, 32);
    for (int y = source->rect.y0; y < source->rect.y1; ++y)
        for (int x = source->rect.x0; x < source->rect.x1; ++x)
            for (int k = 0; k < 4; ++k)
                reinterpret_cast<float*>(floats.PixelAddress(x, y))[k] = source->PixelAddress(x, y)[k] / 255.0f;
    render(floats, 32);
    const int withFloat = Compiles(c);
    const size_t floatPrograms = c.programs.size();
    EXPECT_GE(withFloat, first);
    render(floats, 32);
    EXPECT_EQ(Compiles(c), withFloat);
    EXPECT_EQ(c.programs.size(), floatPrograms);
    std::printf("compiled %d (8-bit) and %d (with float); programs: %s\n", first, withFloat,
                DevicePrograms(c).c_str());
}

// A second process start finds every program in the on-disk program cache
// the first one filled, and compiles nothing.
TEST_F(SkinOnPocl, ASecondProcessLoadsTheProgramsFromTheCacheWithoutCompiling)
{
    const cv::Mat portrait = Portrait();
    ASSERT_FALSE(portrait.empty());
    std::string report;
    {
        Pair p;
        auto source = ToLayer(*p.gpu, portrait);
        VQ::Host::Param::Parameters params = AutoSetUp(*p.gpu, *source);
        Layer out(p.gpu.get());
        out.Allocate(source->rect, 8);
        p.gpu->Render(params, *source, out, nullptr, nullptr);
        ASSERT_TRUE(p.gpu->lastRenderOnDevice);
        report = std::to_string(p.gpu->currentContext->programs.size());
    }
    VQ::Testing::TempFolder folder;
    const std::string file = folder.Path() + "/child.txt";
    const std::string command = std::string(kChildReport) + "='" + file + "' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=SkinOnPoclChild.* > '" + folder.Path() + "/child.log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << VQ::Testing::ReadText(folder.Path() + "/child.log");
    std::istringstream seen(VQ::Testing::ReadText(file));
    int compiles = -1;
    size_t programs = 0;
    int onDevice = 0;
    seen >> onDevice >> compiles >> programs;
    EXPECT_EQ(onDevice, 1);
    EXPECT_EQ(compiles, 0);
    EXPECT_EQ(std::to_string(programs), report);
}

// The second process of the test above: renders the portrait once with the
// same settings and writes whether it ran on the device, how many programs
// it compiled and how many it holds.
TEST(SkinOnPoclChild, RenderOnceAndReport)
{
    const char* file = std::getenv(kChildReport);
    if (!file)
        GTEST_SKIP() << "runs as the second process of the program-cache test";
    const cv::Mat portrait = Portrait();
    ASSERT_FALSE(portrait.empty());
    Pair p;
    auto source = ToLayer(*p.gpu, portrait);
    VQ::Host::Param::Parameters params = AutoSetUp(*p.gpu, *source);
    Layer out(p.gpu.get());
    out.Allocate(source->rect, 8);
    p.gpu->Render(params, *source, out, nullptr, nullptr);
    const VQ::IP::GPGPUContext* c = p.gpu->currentContext.get();
    std::ofstream(file) << (p.gpu->lastRenderOnDevice ? 1 : 0) << ' ' << (c ? Compiles(*c) : -1) << ' '
                        << (c ? c->programs.size() : 0) << '\n';
}

// What the device road moved for one render of the portrait: launches and
// the bytes copied between host and device, counted in the driver table.
// Every node of the graph has a program, with the defaults and with every
// shipped preset, so the pixels cross once each way: the source up and the
// result down, whatever the number of nodes (a node rendered on the CPU, or
// bounced through the host, would add a download and an upload).
TEST_F(SkinOnPocl, TheDeviceRenderReportsItsLaunchesAndCopies)
{
    VQ::Image::Plugin::DeviceDrivers counted = VQ::Image::Plugin::Drivers();
    counted.openCL = &VQ::Testing::CountingOpenCLDriver();
    VQ::Image::Plugin::ScopedDeviceDrivers use(counted);
    const cv::Mat portrait = Portrait();
    ASSERT_FALSE(portrait.empty());
    Pair p;
    auto source = ToLayer(*p.gpu, portrait);
    VQ::Host::Param::Parameters params = AutoSetUp(*p.gpu, *source);
    const auto& n = VQ::Testing::CountsOfDriver();
    auto render = [&](const std::string& what) {
        VQ::Testing::CountsOfDriver().Clear();
        Layer out(p.gpu.get());
        out.Allocate(source->rect, 8);
        p.gpu->Render(params, *source, out, nullptr, nullptr);
        EXPECT_TRUE(p.gpu->lastRenderOnDevice) << what;
        const uint64_t bytes = uint64_t(portrait.cols) * uint64_t(portrait.rows) * 4;
        EXPECT_EQ(n.uploads.load(), 1u) << what;
        EXPECT_EQ(n.uploadBytes.load(), bytes) << what;
        EXPECT_EQ(n.downloads.load(), 1u) << what;
        EXPECT_EQ(n.downloadBytes.load(), bytes) << what;
        std::printf("%-18s launches %llu, builds %llu, uploads %llu (%llu bytes), downloads %llu (%llu bytes), "
                    "device copies and fills %llu (%llu bytes)\n",
                    what.c_str(), (unsigned long long)n.launches.load(), (unsigned long long)n.builds.load(),
                    (unsigned long long)n.uploads.load(), (unsigned long long)n.uploadBytes.load(),
                    (unsigned long long)n.downloads.load(), (unsigned long long)n.downloadBytes.load(),
                    (unsigned long long)n.deviceCopies.load(), (unsigned long long)n.deviceCopyBytes.load());
    };
    render("defaults");
    ASSERT_TRUE(p.gpu->lastRenderOnDevice);
    EXPECT_EQ(p.gpu->currentContext->ops, &VQ::Testing::CountingOpenCLDriver());
    // A program that ran was launched at least once.
    size_t built = 0;
    for (const auto& [key, program] : p.gpu->currentContext->programs)
        built += program ? 1 : 0;
    EXPECT_GE(n.launches.load(), built > 0 ? 1u : 0u);
    // Under the sanitizers the defaults only: each preset builds programs of
    // its own.
    if (kSanitized)
        return;
    for (const auto& preset : p.gpu->PresetStore()->GetNames()) {
        params.SetText(preset, kPreset);
        p.gpu->ParameterChanged(params, kPreset);
        render(preset);
    }
}

} // namespace
