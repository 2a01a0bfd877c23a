// The image-editor plug-in against its baselines, both run through the test
// editor on a 24-megapixel document:
// - a pass-through run (the plug-in's tile loop with a render that copies)
//   against a filter of a few lines that makes the same requests and copies
//   each tile's input to its output with memcpy;
// - the skin filter through the plug-in against the application's render of
//   the same image (the batch's loop: the whole input, 1024 x 1024 output
//   tiles).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BenchPocl.h"
#include "BenchSupport.h"
#include "editor/TestEditor.h"
#include "ps/PixelConvert.h"
#include "ps/PluginEntry.h"
#include "ps/PsHost.h"
#include "ps/SkinPluginPS.h"
#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

// The sample portrait scaled to w x h with a little noise (noise alone when
// it cannot be read), as RGBA rows.
cv::Mat PortraitRgba(int w, int h)
{
    cv::Mat img = cv::imread(std::string(VELURA_BENCH_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
    cv::Mat rgba(h, w, CV_8UC4);
    if (!img.empty()) {
        cv::Mat scaled;
        cv::resize(img, scaled, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
        cv::cvtColor(scaled, rgba, cv::COLOR_BGR2RGBA);
    }
    uint32_t s = 99;
    for (int y = 0; y < h; ++y) {
        uint8_t* p = rgba.ptr(y);
        for (int i = 0; i < w * 4; ++i) {
            s = s * 1664525u + 1013904223u;
            if (img.empty())
                p[i] = uint8_t(s >> 24);
            else if ((i & 3) != 3)
                p[i] = uint8_t(std::clamp(int(p[i]) + int(s >> 29) - 4, 0, 255));
            else
                p[i] = 255;
        }
    }
    return rgba;
}

// A document of the image: RGB, or RGBA with transparency; 8 bits, or 16
// (the editor's white 32768).
Document MakeDocument(const cv::Mat& rgba, bool transparency, int32_t bits = 8)
{
    Document d;
    d.width = rgba.cols;
    d.height = rgba.rows;
    d.transparency = transparency;
    d.planes = transparency ? 4 : 3;
    d.bits = bits;
    if (bits == 16)
        d.mode = plugInModeRGB48;
    d.pixels.resize(size_t(d.width) * size_t(d.height) * size_t(d.planes) * d.Sample());
    for (int32_t y = 0; y < d.height; ++y)
        for (int32_t x = 0; x < d.width; ++x)
            for (int32_t p = 0; p < d.planes; ++p) {
                const uint8_t v = rgba.ptr(y)[4 * x + p];
                if (bits == 8) {
                    *d.At(x, y, p) = v;
                } else {
                    const uint16_t w = uint16_t((uint32_t(v) * 32768u + 127u) / 255u);
                    std::memcpy(d.At(x, y, p), &w, 2);
                }
            }
    return d;
}

// FNV-1a over bytes: the label's digest, to compare what two builds wrote.
uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void PassThroughEntry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    Host host;
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
}

// The baseline filter: per tile one request for input and output of every
// plane, a memcpy of each row, then the next tile.
void MemcpyEntry(int16_t selector, void* record, intptr_t*, int16_t* result)
{
    *result = 0;
    if (selector != filterSelectorStart)
        return;
    auto* f = static_cast<FilterRecord*>(record);
    const int32_t w = f->bigDocumentData->imageSize32.h, h = f->bigDocumentData->imageSize32.v;
    const int32_t tw = f->outTileWidth, th = f->outTileHeight;
    f->bigDocumentData->PluginUsing32BitCoordinates = 1;
    for (int32_t top = 0; top < h; top += th)
        for (int32_t left = 0; left < w; left += tw) {
            const VRect tile{top, left, std::min(h, top + th), std::min(w, left + tw)};
            f->inLoPlane = f->outLoPlane = 0;
            f->inHiPlane = f->outHiPlane = int16_t(f->planes - 1);
            f->bigDocumentData->inRect32 = f->bigDocumentData->outRect32 = tile;
            if ((*result = f->advanceState()) != 0)
                return;
            const size_t row = size_t(tile.right - tile.left) * size_t(f->planes);
            for (int32_t y = 0; y < tile.bottom - tile.top; ++y)
                std::memcpy(static_cast<uint8_t*>(f->outData) + size_t(y) * size_t(f->outRowBytes),
                            static_cast<const uint8_t*>(f->inData) + size_t(y) * size_t(f->inRowBytes), row);
        }
    f->bigDocumentData->inRect32 = f->bigDocumentData->outRect32 = {0, 0, 0, 0};
    *result = f->advanceState();
}

// Arg 0: the plug-in's tile loop; arg 1: the memcpy baseline.
void BM_PsPassThrough24MP(benchmark::State& state)
{
    const bool baseline = state.range(0) == 1;
    Document doc = MakeDocument(PortraitRgba(VQ::Bench::kW, VQ::Bench::kH), false);
    TestEditor editor(doc);
    editor.tileSize = 1024;
    for (auto _ : state) {
        if (editor.RunFilter(baseline ? MemcpyEntry : PassThroughEntry) != 0)
            state.SkipWithError("the run failed");
    }
    state.SetLabel(baseline ? "memcpy through the test editor" : "plug-in tile loop");
    state.counters["MB/s"] = benchmark::Counter(double(doc.pixels.size()) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PsPassThrough24MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void StrongSettings(VQ::Host::Param::Parameters& p)
{
    p.SetBool(false, VQ::Skin::kUseGPU);
    p.SetBool(false, VQ::Skin::kAutoMask);
    p.SetBool(false, VQ::Skin::kAutoSetup);
}

// The plug-in objects' thread count (0: every core).
uint64_t skinThreads = 0;

// Runs the filter once untimed, then once per iteration, each from the same
// picture.
void TimeRuns(benchmark::State& state, TestEditor& editor, Document& doc, const Document& fresh, PluginEntry entry)
{
    if (editor.RunFilter(entry) != 0)
        state.SkipWithError("the run failed");
    for (auto _ : state) {
        state.PauseTiming();
        doc.pixels = fresh.pixels;
        state.ResumeTiming();
        if (editor.RunFilter(entry) != 0)
            state.SkipWithError("the run failed");
    }
}

void SkinEntry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    SkinPluginPS plugin;
    plugin.threadCount = skinThreads;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    StrongSettings(plugin.CurrentParameters());
    plugin.Dispatch(selector);
}

// The application's render of a picture at 8 or 16 bits (white 65535, the
// application's own layer): as the batch renders an image, its tiles under
// the tiling flag and what was kept for them given back at the end, or
// whole in one render.
struct AppRender {
    VQ::Test::TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    VQ::Host::App::Layer input{&plugin}, output{&plugin}, tile{&plugin};
    bool deep;

    AppRender(const cv::Mat& rgba, bool sixteen, uint64_t threads) : deep(sixteen)
    {
        plugin.DefineParameters(params);
        StrongSettings(params);
        plugin.interactive = false;
        plugin.threadCount = threads;
        input.Allocate({0, 0, rgba.cols, rgba.rows}, deep ? 16 : 8);
        for (int y = 0; y < rgba.rows; ++y) {
            if (!deep) {
                std::memcpy(input.PixelAddress(0, y), rgba.ptr(y), size_t(rgba.cols) * 4);
                continue;
            }
            auto* row = reinterpret_cast<uint16_t*>(input.PixelAddress(0, y));
            for (int i = 0; i < rgba.cols * 4; ++i)
                row[i] = uint16_t(rgba.ptr(y)[i] * 257);
        }
        plugin.image = &input;
        output.AllocateLike(input);
    }
    void Run(bool tiled)
    {
        plugin.ResetRenderState();
        plugin.PrepareRender(params, input.rect);
        plugin.PrepareRegion(params, input.rect);
        if (!tiled) {
            plugin.Render(params, input, output, nullptr, nullptr);
            return;
        }
        plugin.tilingImage.store(true);
        for (int32_t y = 0; y < input.rect.y1; y += 1024)
            for (int32_t x = 0; x < input.rect.x1; x += 1024) {
                tile.ViewOf(output, {x, y, std::min(x + 1024, input.rect.x1), std::min(y + 1024, input.rect.y1)});
                plugin.Render(params, input, tile, nullptr, nullptr);
            }
        plugin.tilingImage.store(false);
        plugin.ReleaseCachedGraphs();
    }
    uint64_t Digest() const
    {
        uint64_t h = Fnv(nullptr, 0);
        for (int y = input.rect.y0; y < input.rect.y1; ++y)
            h = Fnv(static_cast<const uint8_t*>(output.PixelAddress(0, y)), size_t(input.rect.x1) * (deep ? 8 : 4), h);
        return h;
    }
};

// The skin filter with the default settings (no automatic steps, no GPU):
// arg 0 through the plug-in on an RGBA document (the editor's buffers used
// in place), arg 1 on a flat RGB document (rows read with an alpha plane
// added and written back), arg 2 the application's tiled render (the
// batch's loop), args 3 and 4 as 0 and 1 on 16-bit documents, arg 5 the
// application's tiled render of the same picture at 16 bits (white 65535,
// the application's own 16-bit layer). The label carries a digest of the
// pixels written.
void SkinRuns(benchmark::State& state, int mode, int w, int h, uint64_t threads)
{
    const cv::Mat rgba = PortraitRgba(w, h);
    skinThreads = threads;
    uint64_t digest = 0;
    std::string label;
    if (mode != 2 && mode != 5) {
        const bool deep = mode >= 3;
        const Document fresh = MakeDocument(rgba, mode == 0 || mode == 3, deep ? 16 : 8);
        Document doc = fresh;
        TestEditor editor(doc);
        // One run before the timing, as for the application below: both
        // sides then work in memory they have touched before.
        TimeRuns(state, editor, doc, fresh, SkinEntry);
        digest = Fnv(doc.pixels.data(), doc.pixels.size());
        // The most of the editor's buffers the plug-in held at once.
        state.counters["buffers_peak_MB"] = double(editor.peakBytesOut) / 1e6;
        label = std::string("plug-in, ") + (mode == 0 || mode == 3 ? "RGBA" : "RGB") + " document" +
                (deep ? ", 16 bits" : "");
    } else {
        const bool deep = mode == 5;
        AppRender app(rgba, deep, threads);
        app.Run(true);
        for (auto _ : state)
            app.Run(true);
        digest = app.Digest();
        label = std::string("application, 1024 x 1024 tiles") + (deep ? ", 16 bits" : "");
    }
    char text[40];
    std::snprintf(text, sizeof text, ", digest %016llx", static_cast<unsigned long long>(digest));
    state.SetLabel(label + text);
    state.counters["MPix/s"] =
        benchmark::Counter(double(w) * h * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_PsSkin24MP(benchmark::State& state)
{
    SkinRuns(state, int(state.range(0)), VQ::Bench::kW, VQ::Bench::kH, 0);
}
BENCHMARK(BM_PsSkin24MP)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void SkinOnDeviceEntry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    SkinPluginPS plugin;
    plugin.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    StrongSettings(plugin.CurrentParameters());
    plugin.CurrentParameters().SetBool(true, VQ::Skin::kUseGPU);
    plugin.Dispatch(selector);
}

// The skin filter through the plug-in with "Use GPU" on and PoCL's CPU
// device standing in for a graphics card: arg 0 an RGBA document in an
// editor without a limit (the device's road in one smoothing for all
// tiles), arg 1 a flat RGB one, arg 2 the RGBA document in an editor whose
// buffers stop at one document (less than that road keeps: the device tile
// by tile). One run before the timing opens the device and builds its
// programs.
void BM_PsSkinOnPocl24MP(benchmark::State& state)
{
    if (!VQ::Testing::HasCpuDevice()) {
        state.SkipWithError("no CPU OpenCL device (PoCL)");
        return;
    }
    VQ::Bench::PoclBenchFolder();
    ::setenv("VELURA_OPENCL_DEVICE", "cpu", 0);
    const int mode = int(state.range(0));
    const Document fresh = MakeDocument(PortraitRgba(VQ::Bench::kW, VQ::Bench::kH), mode != 1);
    Document doc = fresh;
    TestEditor editor(doc);
    if (mode == 2)
        editor.budget = uint64_t(fresh.pixels.size());
    TimeRuns(state, editor, doc, fresh, SkinOnDeviceEntry);
    state.counters["buffers_peak_MB"] = double(editor.peakBytesOut) / 1e6;
    char text[80];
    std::snprintf(text, sizeof text, "%s%s, digest %016llx", mode == 1 ? "RGB" : "RGBA",
                  mode == 2 ? ", one document of buffers" : "",
                  static_cast<unsigned long long>(Fnv(doc.pixels.data(), doc.pixels.size())));
    state.SetLabel(text);
}
BENCHMARK(BM_PsSkinOnPocl24MP)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The conversions between the editor's planes and the engine's layer that
// a run through the plug-in makes besides the render, alone, on one thread
// (as the plug-in makes them) over a 24-megapixel picture: arg 0 a flat RGB
// document at 8 bits (each row read with an alpha plane added, and written
// back without it), arg 1 the same at 16 bits, whose pixels also go alpha
// first for the engine and come back, arg 2 an RGBA document at 16 bits
// (alpha first and back only). The whole render plus these is what a run
// through the plug-in is measured against. The label carries a digest of
// the rows written back, which must be the picture read.
struct PlaneConversions {
    bool deep, flat;
    int32_t w, h;
    Document doc;
    size_t docRow, layerRow;
    std::vector<uint8_t> layer, alphaFirst, out, converted;

    PlaneConversions(const cv::Mat& rgba, int mode)
        : deep(mode >= 1), flat(mode <= 1), w(rgba.cols), h(rgba.rows), doc(MakeDocument(rgba, !flat, deep ? 16 : 8))
    {
        const int32_t b = deep ? 2 : 1, docPlanes = flat ? 3 : 4;
        docRow = size_t(w) * size_t(docPlanes) * size_t(b);
        layerRow = size_t(w) * 4 * size_t(b);
        layer.resize(layerRow * size_t(h));
        alphaFirst.resize(deep ? layerRow * size_t(h) : 0);
        out.resize(doc.pixels.size());
        converted.resize(layerRow);
    }
    void Run()
    {
        const int32_t b = deep ? 2 : 1;
        const ConvertServices none;
        // Interleaved four-plane layers over the buffers, in the editor's
        // order and alpha first.
        auto view = [&](Layer& l, uint8_t* data, int32_t order) {
            l.bits = 16;
            l.planes = 4;
            l.rect = l.bounds = {0, 0, w, h};
            l.planeBytes = 2;
            l.colBytes = 8;
            l.rowStride = int32_t(layerRow);
            l.order = order;
            l.data = data;
        };
        if (flat) {
            for (int32_t y = 0; y < h; ++y) {
                ConvertChannels(none, 3, 4, 8 * b, 8 * b, doc.pixels.data() + size_t(y) * docRow, converted.data(),
                                uint64_t(w));
                std::memcpy(layer.data() + size_t(y) * layerRow, converted.data(), layerRow);
            }
        } else {
            std::memcpy(layer.data(), doc.pixels.data(), layer.size());
        }
        if (deep) {
            Layer editorOrder, engineOrder;
            view(editorOrder, layer.data(), Layer::kEditorOrder);
            view(engineOrder, alphaFirst.data(), Layer::kAlphaFirst);
            engineOrder.CopyOverlap(editorOrder);
            editorOrder.CopyOverlap(engineOrder);
            editorOrder.data = engineOrder.data = nullptr;
        }
        if (flat) {
            for (int32_t y = 0; y < h; ++y)
                ConvertChannels(none, 4, 3, 8 * b, 8 * b, layer.data() + size_t(y) * layerRow,
                                out.data() + size_t(y) * docRow, uint64_t(w));
        } else {
            std::memcpy(out.data(), layer.data(), out.size());
        }
        benchmark::DoNotOptimize(out.data());
    }
};

void BM_PsPlaneConversions24MP(benchmark::State& state)
{
    const int mode = int(state.range(0));
    PlaneConversions c(PortraitRgba(VQ::Bench::kW, VQ::Bench::kH), mode);
    for (auto _ : state)
        c.Run();
    char text[80];
    std::snprintf(text, sizeof text, "%s document, %d bits, digest %016llx%s", c.flat ? "RGB" : "RGBA",
                  c.deep ? 16 : 8, static_cast<unsigned long long>(Fnv(c.out.data(), c.out.size())),
                  c.out == c.doc.pixels ? "" : " (not the picture read)");
    state.SetLabel(text);
    state.counters["MPix/s"] =
        benchmark::Counter(double(c.w) * c.h * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    if (c.out != c.doc.pixels)
        state.SkipWithError("the conversions changed the picture");
}
BENCHMARK(BM_PsPlaneConversions24MP)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);


// The plug-in's run against what it is held to, alternately in one run so
// that a loaded machine moves both alike: the application's render of the
// same picture at the same depth in one piece, plus the conversions between
// the editor's planes and the engine's layer (none for an 8-bit RGBA
// document). Args as BM_PsSkin24MP's: 0 RGBA, 1 RGB, 3 RGBA 16 bits, 4 RGB
// 16 bits. The timed figure is the plug-in's; ratio is the plug-in's time
// over the render's plus the conversions'; editor_ms is the test editor's
// own share of the plug-in's time (copying the document at the start,
// serving and taking back buffers), which a real editor spends its own way,
// and plugin_ratio the ratio without it.
void BM_PsSkinOverWholeRender24MP(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int mode = int(state.range(0));
    const bool deep = mode >= 3, flat = mode == 1 || mode == 4;
    const cv::Mat rgba = PortraitRgba(VQ::Bench::kW, VQ::Bench::kH);
    skinThreads = 0;
    const Document fresh = MakeDocument(rgba, !flat, deep ? 16 : 8);
    Document doc = fresh;
    TestEditor editor(doc);
    AppRender app(rgba, deep, 0);
    std::unique_ptr<PlaneConversions> conversions;
    if (flat || deep)
        conversions = std::make_unique<PlaneConversions>(rgba, flat ? (deep ? 1 : 0) : 2);
    // One of each before the timing: every side then works in memory it
    // has touched before.
    if (editor.RunFilter(SkinEntry) != 0)
        state.SkipWithError("the run failed");
    app.Run(false);
    if (conversions)
        conversions->Run();
    double plugin = 0, render = 0, convert = 0;
    editor.editorSeconds = 0;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    for (auto _ : state) {
        doc.pixels = fresh.pixels;
        const auto t0 = Clock::now();
        if (editor.RunFilter(SkinEntry) != 0)
            state.SkipWithError("the run failed");
        const auto t1 = Clock::now();
        app.Run(false);
        const auto t2 = Clock::now();
        if (conversions)
            conversions->Run();
        const auto t3 = Clock::now();
        plugin += seconds(t0, t1);
        render += seconds(t1, t2);
        convert += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    const double n = double(state.iterations());
    state.counters["plugin_ms"] = plugin * 1e3 / n;
    state.counters["render_ms"] = render * 1e3 / n;
    state.counters["convert_ms"] = convert * 1e3 / n;
    state.counters["ratio"] = plugin / (render + convert);
    state.counters["editor_ms"] = editor.editorSeconds * 1e3 / n;
    state.counters["plugin_ratio"] = (plugin - editor.editorSeconds) / (render + convert);
    char text[120];
    std::snprintf(text, sizeof text, "%s document%s, plug-in digest %016llx, render digest %016llx",
                  flat ? "RGB" : "RGBA", deep ? ", 16 bits" : "",
                  static_cast<unsigned long long>(Fnv(doc.pixels.data(), doc.pixels.size())),
                  static_cast<unsigned long long>(app.Digest()));
    state.SetLabel(text);
}
BENCHMARK(BM_PsSkinOverWholeRender24MP)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The same comparison on one thread and 6 megapixels: on a machine that
// other work shares, the time of one thread moves less than that of all.
void BM_PsSkinOneThread6MP(benchmark::State& state)
{
    SkinRuns(state, int(state.range(0)), VQ::Bench::Sized(3000, 240), VQ::Bench::Sized(2000, 160), 1);
}
BENCHMARK(BM_PsSkinOneThread6MP)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
