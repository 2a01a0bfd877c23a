// The application's preview on a 24-megapixel photograph shown in a 960 x 540
// view: from a slider change to the repainted preview (the render runs on the
// viewer's render thread), and the longest paint of the user-interface thread
// while that render runs. Needs a display (xvfb-run); without one the
// benchmarks report an error and skip.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/init.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "BenchToolkit.h"
#include "app/core/SkinPluginApp.h"
#include "app/ui/AppViewer.h"
#include "skin/SkinParameters.h"

// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

namespace {

using VQ::Host::App::SkinPluginApp;
using VQ::Host::App::Viewer;
using Clock = std::chrono::steady_clock;
using VQ::Bench::ToolkitReady;

// CPU time of the calling thread: what a paint itself costs, without the
// time the scheduler gives to the render threads on a busy machine.
double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A 6000 x 4000 JPEG: gradients with a little noise, like a photograph's
// smooth areas.
struct Photo {
    std::string folder, path;
    Photo()
    {
        char pattern[] = "/tmp/velura-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const int w = VQ::Bench::kW, h = VQ::Bench::kH;
        FIBITMAP* b = FreeImage_Allocate(w, h, 24);
        uint32_t s = 7;
        for (int y = 0; y < h; ++y) {
            uint8_t* p = FreeImage_GetScanLine(b, y);
            for (int x = 0; x < w; ++x, p += 3) {
                s = s * 1664525u + 1013904223u;
                p[FI_RGBA_RED] = uint8_t(150 + x * 80 / w + (s >> 29));
                p[FI_RGBA_GREEN] = uint8_t(100 + y * 60 / h + ((s >> 26) & 7));
                p[FI_RGBA_BLUE] = uint8_t(80 + ((x + y) >> 7) % 40);
            }
        }
        path = folder + "/photo.jpg";
        FreeImage_Save(FIF_JPEG, b, path.c_str(), JPEG_QUALITYGOOD);
        FreeImage_Unload(b);
    }
    ~Photo()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// The application's preview as the main window sets it up: the plug-in as
// host, the viewer with its render thread, the first fitted render done.
struct Preview {
    Photo photo;
    SkinPluginApp plugin;
    std::unique_ptr<Viewer> viewer;
    wxBitmap target{960, 540, 24};
    double value = 0;

    Preview()
    {
        plugin.AddImage(photo.path);
        plugin.preview8Bit.store(true);
        plugin.interactive = true;
        plugin.ResizeParameterSets();
        auto* set = plugin.CurrentParameters();
        set->SetBool(false, VQ::Skin::kAutoMask);
        set->SetBool(false, VQ::Skin::kAutoSetup);
        set->SetBool(false, VQ::Skin::kUseGPU);
        viewer = std::make_unique<Viewer>(&plugin, set, nullptr);
        viewer->StartRenderThread();
        Update();
        viewer->WaitRenderIdle();
        Paint();
    }
    ~Preview() { viewer->StopRenderThread(true); }

    void Update()
    {
        wxRect r(0, 0, 960, 540);
        viewer->UpdateView(r);
    }
    int Paint()
    {
        wxMemoryDC dc(target);
        wxRect r(0, 0, 960, 540);
        int status = 0;
        viewer->PaintView(r, dc, status);
        return status;
    }
    // What the parameter frame does for a slider step: the smoothing amount
    // renders the smoothing again, the grain reuses the stored smoothing.
    static int Slider(int which) { return which == 0 ? VQ::Skin::kSmoothingAmount : VQ::Skin::kGrain; }
    void Step(int which)
    {
        value = value == 10 ? 14 : 10;
        viewer->snapshots[0].set->SetNumber(value, Slider(which));
    }
    void SliderStep(int which)
    {
        Step(which);
        viewer->SetSnapshotChanged(0, true);
        Update();
        // What the panel's idle handler does when the render thread held the
        // viewer for a moment and the change could not be queued: update
        // the view again.
        for (int i = 0; i < 10000 && viewer->snapshots[0].changed; ++i) {
            std::this_thread::yield();
            Update();
        }
    }
    // The idle handler's last step once the render is done: the request is
    // served, and the refresh paints the result.
    void RenderServed() { viewer->SetRenderRequest(0); }
};

Preview* Shared(benchmark::State& state)
{
    if (!ToolkitReady()) {
        state.SkipWithError("needs a display (run under xvfb-run)");
        return nullptr;
    }
    static Preview preview;
    return &preview;
}

// Slider change to repainted preview: the change queues the render, the
// render thread renders, the next paint draws the finished result. The
// counters split the time (milliseconds per change): the change on the
// user-interface thread, the wait for the render, the paint, and the
// user-interface thread's CPU time in the change and the paint.
void BM_AppViewerSliderToPaint(benchmark::State& state)
{
    Preview* p = Shared(state);
    if (!p)
        return;
    double change = 0, wait = 0, paint = 0, changeCpu = 0, paintCpu = 0;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = ThreadCpuMs();
        p->SliderStep(int(state.range(0)));
        const auto t1 = Clock::now();
        const double c1 = ThreadCpuMs();
        p->viewer->WaitRenderIdle();
        p->RenderServed();
        const auto t2 = Clock::now();
        const double c2 = ThreadCpuMs();
        const int status = p->Paint();
        change += ms(t1 - t0), wait += ms(t2 - t1), paint += ms(Clock::now() - t2);
        changeCpu += c1 - c0, paintCpu += ThreadCpuMs() - c2;
        benchmark::DoNotOptimize(status);
        if (status != Viewer::kStatusLive)
            state.SkipWithError("the repaint did not show the finished result");
    }
    const auto perChange = benchmark::Counter::kAvgIterations;
    state.counters["change_ms"] = benchmark::Counter(change, perChange);
    state.counters["wait_ms"] = benchmark::Counter(wait, perChange);
    state.counters["paint_ms"] = benchmark::Counter(paint, perChange);
    state.counters["change_cpu_ms"] = benchmark::Counter(changeCpu, perChange);
    state.counters["paint_cpu_ms"] = benchmark::Counter(paintCpu, perChange);
    state.counters["view_w"] = 960;
    state.counters["image_mp"] = double(VQ::Bench::kW) * VQ::Bench::kH / 1e6;
}
BENCHMARK(BM_AppViewerSliderToPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline of the above: the plug-in's own render of the same preview
// region on this thread, with the same slider step, and nothing else.
void BM_AppViewerDirectRender(benchmark::State& state)
{
    Preview* p = Shared(state);
    if (!p)
        return;
    p->viewer->WaitRenderIdle();
    const auto& source = p->viewer->working.main;
    VQ::Host::App::Layer out(&p->plugin);
    out.AllocateLikeInRect(source, p->viewer->results[0]->rect);
    auto& set = *p->viewer->snapshots[0].set;
    for (auto _ : state) {
        p->Step(int(state.range(0)));
        p->plugin.PrepareRegion(set, source.bounds);
        p->plugin.Render(set, source, out, nullptr, nullptr);
    }
    state.counters["region_mp"] = double(out.rect.x1 - out.rect.x0) * (out.rect.y1 - out.rect.y0) / 1e6;
}
BENCHMARK(BM_AppViewerDirectRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The user-interface thread paints as often as it can while the render runs;
// the counter is the longest single paint.
void BM_AppViewerLongestPaintDuringRender(benchmark::State& state)
{
    Preview* p = Shared(state);
    if (!p)
        return;
    double longest = 0, longestCpu = 0, paints = 0;
    auto timedPaint = [&] {
        const auto t0 = Clock::now();
        const double c0 = ThreadCpuMs();
        p->Paint();
        longestCpu = std::max(longestCpu, ThreadCpuMs() - c0);
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++paints;
    };
    for (auto _ : state) {
        p->SliderStep(0);
        do
            timedPaint();
        while (p->viewer->IsBusy());
        // The paint that shows the finished result counts as well.
        timedPaint();
    }
    state.counters["longest_paint_ms"] = longest;
    state.counters["longest_paint_cpu_ms"] = longestCpu;
    state.counters["paints"] = benchmark::Counter(paints, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AppViewerLongestPaintDuringRender)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
