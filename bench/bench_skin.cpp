// The skin filter end to end through the plug-in: a full render of a
// 24-megapixel portrait with the default parameters and its stages, a
// preview-sized render, a re-render after a grain-only change against a
// cold one, and the full render through an OpenCL device (PoCL) beside the
// CPU's in the same run.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "BenchSupport.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/CountingDriver.h"
#include "support/OpenCLTestSupport.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::Test::TestSkinPlugin;

// The sample portrait scaled to w x h (noise when it cannot be read), so
// that the colour key meets real skin.
std::unique_ptr<Layer> Portrait(VQ::Host::App::Host& host, int w, int h)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, w, h}, 8);
    cv::Mat img = cv::imread(std::string(VELURA_BENCH_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    cv::Mat rgba;
    if (!img.empty()) {
        cv::Mat scaled;
        cv::resize(img, scaled, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
        cv::cvtColor(scaled, rgba, cv::COLOR_BGR2RGBA);
    }
    uint32_t s = 99;
    for (int y = 0; y < h; ++y) {
        uint8_t* p = l->PixelAddress(0, y);
        if (!rgba.empty()) {
            std::memcpy(p, rgba.ptr(y), size_t(w) * 4);
            // A little sensor noise, as a real photograph of this size has.
            for (int i = 0; i < w * 4; ++i) {
                s = s * 1664525u + 1013904223u;
                if ((i & 3) != 3)
                    p[i] = uint8_t(std::clamp(int(p[i]) + int(s >> 29) - 4, 0, 255));
            }
        } else {
            for (int i = 0; i < w * 4; ++i) {
                s = s * 1664525u + 1013904223u;
                p[i] = uint8_t(s >> 24);
            }
        }
    }
    return l;
}

struct Setup {
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    std::unique_ptr<Layer> source, output;
    Setup(int w, int h, bool interactive)
    {
        plugin.DefineParameters(params);
        params.SetBool(false, kUseGPU);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
        plugin.interactive = interactive;
        source = Portrait(plugin, w, h);
        output = std::make_unique<Layer>(&plugin);
        output->Allocate(source->rect, 8);
    }
    void Render() { plugin.Render(params, *source, *output, nullptr, nullptr); }
    // One output type of the graph rendered straight into the output.
    void RenderType(OutputType type)
    {
        VQ::IP::HostWrapper<VQ::Test::SkinTestHost> host(plugin);
        auto target = host.WrapLayer(output.get());
        auto src = std::make_shared<VQ::IP::FilterLayerWrapper<Layer>>(host, source.get());
        auto root = BuildFilterGraph(GraphInputs{&plugin, src, nullptr}, params, false, false, nullptr, nullptr,
                                     nullptr, type, nullptr);
        VQ::IP::FilterBase::RenderCpuInto(*root, host, *target);
    }
};

void Report(benchmark::State& state, int w, int h)
{
    state.counters["MPix/s"] =
        benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// Processor time of the whole process (every thread), in seconds: on a
// loaded machine it moves much less than the wall time.
double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// FNV-1a over the output's pixels, so that runs before and after a change
// show whether the image stayed the same.
uint64_t Digest(const Layer& l)
{
    uint64_t h = 1469598103934665603ull;
    const size_t row = size_t(l.rect.x1 - l.rect.x0) * size_t(l.PixelBytes());
    for (int32_t y = l.rect.y0; y < l.rect.y1; ++y) {
        const uint8_t* p = l.PixelAddress(l.rect.x0, y);
        for (size_t i = 0; i < row; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// The whole default render of 24 megapixels on every core (arg 0) and on
// one thread (arg 1), with the processor time per render, the peak resident
// memory of the process and the digest of the rendered image.
void BM_SkinFullRender24MP(benchmark::State& state)
{
    Setup s(VQ::Bench::kW, VQ::Bench::kH, false);
    if (state.range(0) == 1)
        VQ::Host::System::StoreThreadCount(s.plugin.threadCount, 1);
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state)
        s.Render();
    state.counters["CPU ms"] = (ProcessCpuSeconds() - cpu0) * 1e3 / double(state.iterations());
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak RSS MB"] = double(u.ru_maxrss) / 1024.0;
    char digest[40];
    std::snprintf(digest, sizeof digest, "%s digest %016llx", state.range(0) == 1 ? "1 thread" : "all cores",
                  static_cast<unsigned long long>(Digest(*s.output)));
    state.SetLabel(digest);
    Report(state, VQ::Bench::kW, VQ::Bench::kH);
}
BENCHMARK(BM_SkinFullRender24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The edge pass that the automatic set-up turns on for photographs of 3840
// pixels across or more (an edge width of 1 at 6000 x 4000: the smoothing's
// distances from Gaussian derivatives of the picture) against the same
// render without it, alternately in one run: arg 0 on every core, arg 1 on
// one thread. Wall and processor times of both sides, the ratios of the
// medians, and both renders' digests.
void BM_SkinEdgePass24MP(benchmark::State& state)
{
    Setup plain(VQ::Bench::kW, VQ::Bench::kH, false), edged(VQ::Bench::kW, VQ::Bench::kH, false);
    edged.params.SetNumber(1, kEdgeWidth);
    if (state.range(0) == 1) {
        VQ::Host::System::StoreThreadCount(plain.plugin.threadCount, 1);
        VQ::Host::System::StoreThreadCount(edged.plugin.threadCount, 1);
    }
    plain.Render();  // both sides in memory they have touched before
    edged.Render();
    std::vector<double> wall[2], cpu[2];
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = ProcessCpuSeconds();
            (side == 0 ? plain : edged).Render();
            cpu[side].push_back((ProcessCpuSeconds() - c0) * 1e3);
            wall[side].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double pw = median(wall[0]), ew = median(wall[1]), pc = median(cpu[0]), ec = median(cpu[1]);
    state.counters["plain_ms"] = pw;
    state.counters["edge_ms"] = ew;
    state.counters["ratio"] = pw > 0 ? ew / pw : 0.0;
    state.counters["plain_cpu_ms"] = pc;
    state.counters["edge_cpu_ms"] = ec;
    state.counters["cpu_ratio"] = pc > 0 ? ec / pc : 0.0;
    char label[80];
    std::snprintf(label, sizeof label, "%s, digests %016llx %016llx", state.range(0) == 1 ? "1 thread" : "all cores",
                  static_cast<unsigned long long>(Digest(*plain.output)),
                  static_cast<unsigned long long>(Digest(*edged.output)));
    state.SetLabel(label);
}
BENCHMARK(BM_SkinEdgePass24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Its stages: 0 the min/max edge map, 1 the smoothing stage (edge map and
// both blurs), 2 the quick mask (colour key alone).
void BM_SkinStage24MP(benchmark::State& state)
{
    Setup s(VQ::Bench::kW, VQ::Bench::kH, false);
    const int stage = int(state.range(0));
    if (stage == 0) {
        VQ::IP::HostWrapper<VQ::Test::SkinTestHost> host(s.plugin);
        auto target = host.WrapLayer(s.output.get());
        auto src = std::make_shared<VQ::IP::FilterLayerWrapper<Layer>>(host, s.source.get());
        auto lo = std::make_shared<VQ::IP::MinFilter>(src, 50, 50);
        auto hi = std::make_shared<VQ::IP::MaxFilter>(src, 50, 50);
        auto diff = std::make_shared<VQ::IP::DifferenceFilter>(lo, hi);
        for (auto _ : state)
            VQ::IP::FilterBase::RenderCpuInto(*diff, host, *target);
    } else {
        const OutputType type = stage == 1 ? OutputType::BlurOnly : OutputType::QuickMask;
        for (auto _ : state)
            s.RenderType(type);
    }
    state.SetLabel(stage == 0 ? "edge map" : stage == 1 ? "smoothing stage" : "colour key");
    Report(state, VQ::Bench::kW, VQ::Bench::kH);
}
BENCHMARK(BM_SkinStage24MP)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A preview of 960 x 540, as the viewer renders at fit-to-window.
void BM_SkinPreview960x540(benchmark::State& state)
{
    Setup s(960, 540, false);
    s.plugin.renderScale = 960.0f / VQ::Bench::kW;
    for (auto _ : state)
        s.Render();
    Report(state, 960, 540);
}
BENCHMARK(BM_SkinPreview960x540)->Unit(benchmark::kMillisecond)->UseRealTime();

// Interactive re-renders: 0 cold (the stored smoothing dropped first), 1
// after a change of grain only (the stored smoothing reused).
void BM_SkinRerender(benchmark::State& state)
{
    const int w = int(state.range(1)), h = int(state.range(2));
    Setup s(w, h, true);
    s.plugin.renderScale = float(w) / VQ::Bench::kW;
    s.Render();
    double grain = 75;
    for (auto _ : state) {
        if (state.range(0) == 0)
            s.plugin.ReleaseCachedGraphs();
        grain = grain == 75 ? 60 : 75;
        s.params.SetNumber(grain, kGrain);
        s.Render();
    }
    state.SetLabel(state.range(0) == 0 ? "cold" : "grain only");
    Report(state, w, h);
}
BENCHMARK(BM_SkinRerender)
    ->Args({0, 960, 540})
    ->Args({1, 960, 540})
    ->Args({0, VQ::Bench::kW, VQ::Bench::kH})
    ->Args({1, VQ::Bench::kW, VQ::Bench::kH})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The processor time of the whole process (every thread: the render's
// workers and PoCL's), in seconds: on a shared, loaded machine it says what a
// render costs where the wall time says mostly what the neighbours do.
// The full render with "Use GPU" on, through PoCL (a CPU OpenCL platform
// on the same cores, named as a user without a GPU would name it), beside
// the CPU render of the same image (arg 0: CPU, 1: device). Per render: the
// processor seconds of the process, the launches, the uploads and downloads
// (host pixels handed to the device count as uploads) with their megabytes,
// and the copies and fills that stay on the device; nodes without a device
// program render on the CPU inside it, which shows as uploads and downloads
// beyond the source's one and the result's one.
void BM_SkinFullRenderOnPocl24MP(benchmark::State& state)
{
    const bool device = state.range(0) == 1;
    if (device && !VQ::Testing::HasCpuDevice()) {
        state.SkipWithError("no CPU OpenCL device (PoCL)");
        return;
    }
    ::setenv("VELURA_OPENCL_DEVICE", "cpu", 0);
    VQ::Image::Plugin::DeviceDrivers counted = VQ::Image::Plugin::Drivers();
    counted.openCL = &VQ::Testing::CountingOpenCLDriver();
    VQ::Image::Plugin::ScopedDeviceDrivers use(counted);
    Setup s(VQ::Bench::kW, VQ::Bench::kH, false);
    s.params.SetBool(device, kUseGPU);
    s.Render();  // opens the device and builds its programs
    if (device && !s.plugin.lastRenderOnDevice) {
        state.SkipWithError("the device did not open");
        return;
    }
    auto& n = VQ::Testing::CountsOfDriver();
    n.Clear();
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state)
        s.Render();
    const double renders = double(state.iterations());
    state.counters["CPU s"] = (ProcessCpuSeconds() - cpu0) / renders;
    state.counters["launches"] = double(n.launches.load()) / renders;
    state.counters["uploads"] = double(n.uploads.load()) / renders;
    state.counters["downloads"] = double(n.downloads.load()) / renders;
    state.counters["MB up"] = double(n.uploadBytes.load()) / renders / 1e6;
    state.counters["MB down"] = double(n.downloadBytes.load()) / renders / 1e6;
    state.counters["dev copies"] = double(n.deviceCopies.load()) / renders;
    state.counters["MB dev"] = double(n.deviceCopyBytes.load()) / renders / 1e6;
    state.SetLabel(device ? "PoCL device" : "CPU");
    Report(state, VQ::Bench::kW, VQ::Bench::kH);
}
BENCHMARK(BM_SkinFullRenderOnPocl24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Start-up to the first preview: a fresh plug-in object (a fresh global
// object, so the drivers are probed and the device opened again) renders the
// 960 x 540 preview of a 24-megapixel image, on the CPU (arg 0) and with
// "Use GPU" on through PoCL (arg 1), on a warm program cache.
void BM_SkinFirstPreviewOnPocl(benchmark::State& state)
{
    const bool device = state.range(0) == 1;
    if (device && !VQ::Testing::HasCpuDevice()) {
        state.SkipWithError("no CPU OpenCL device (PoCL)");
        return;
    }
    ::setenv("VELURA_OPENCL_DEVICE", "cpu", 0);
    VQ::Test::SkinTestHost imageHost;
    auto source = Portrait(imageHost, 960, 540);
    bool onDevice = false;
    auto firstPreview = [&] {
        TestSkinPlugin plugin;
        plugin.renderScale = 960.0f / VQ::Bench::kW;
        VQ::Host::Param::Parameters params;
        plugin.DefineParameters(params);
        params.SetBool(device, kUseGPU);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
        Layer out(&plugin);
        out.Allocate(source->rect, 8);
        plugin.PrepareRender(params, source->rect);
        plugin.Render(params, *source, out, nullptr, nullptr);
        onDevice = plugin.lastRenderOnDevice;
    };
    firstPreview();  // the program cache filled
    if (device && !onDevice) {
        state.SkipWithError("the device did not open");
        return;
    }
    for (auto _ : state)
        firstPreview();
    state.SetLabel(device ? "PoCL device" : "CPU");
}
BENCHMARK(BM_SkinFirstPreviewOnPocl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
