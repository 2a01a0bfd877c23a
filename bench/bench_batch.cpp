// OK on a 24-megapixel JPEG (read, automatic set-up, render in the batch's
// tiles, write over the file) against what it is made of: the whole render
// of the same settings in memory, and a plain FreeImage load and save of the
// same file. All three run alternately within one benchmark, so that their
// ratio is measured under one machine load. The peak resident memory of the
// OK is given as a multiple of the image's RGBA 8-bit size, and the digest
// of the written file, so that two builds can be compared for their bytes.
// Then OK alone over a photograph of two names, which goes the in-place road,
// and that road's rewrite alone.
// (The writer's header first: the toolkit's defines before anything else.)
#include "app/wx/ImageFileParts.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <FreeImage.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchOkPhoto.h"
#include "BenchSupport.h"
#include "app/core/SkinPluginApp.h"
#include "skin/SkinParameters.h"

namespace {

using VQ::Host::App::Layer;
using VQ::Host::App::SkinPluginApp;
using Clock = std::chrono::steady_clock;
using VQ::Bench::Digest;
using VQ::Bench::PortraitJpeg;
using VQ::Bench::RunOk;

// The resident set's current size and its peak since the last reset, in bytes.
uint64_t StatusBytes(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    return 0;
}
// Starts a new peak: the kernel sets the peak back to the current size.
void ResetPeak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// The whole render of the same settings in memory: the image read and the
// automatic set-up done beforehand, as the batch does them per image.
struct InMemory {
    SkinPluginApp plugin;
    Layer input{&plugin}, output{&plugin};
    explicit InMemory(const PortraitJpeg& photo)
    {
        plugin.AddImage(photo.original);
        plugin.ResizeParameterSets();
        auto* set = plugin.CurrentParameters();
        set->SetBool(false, VQ::Skin::kUseGPU);
        if (!input.LoadImage(Layer::kCurrentImage, 1.0f, true))
            throw std::runtime_error("the photograph cannot be read");
        output.AllocateLike(input);
        plugin.PrepareRender(set, input.rect);
        plugin.PrepareRegion(set, input.rect);
    }
    void Render() { plugin.Base::Render(*plugin.CurrentParameters(), input, output, nullptr, nullptr); }
};

void PlainLoadSave(const PortraitJpeg& photo)
{
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(photo.path.c_str(), 0);
    FIBITMAP* b = FreeImage_Load(fif, photo.path.c_str(), 0);
    FreeImage_Save(fif, b, photo.path.c_str(), 0);
    FreeImage_Unload(b);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_BatchOkOverRenderAndPlainIO(benchmark::State& state)
{
    static PortraitJpeg photo;
    auto timed = [](auto&& run) {
        const auto t0 = Clock::now();
        run();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    // The OK's peak memory, measured first, before anything else holds a
    // photograph's worth of memory.
    photo.Restore();
    const uint64_t before = StatusBytes("VmRSS:");
    ResetPeak();
    RunOk(photo);
    const uint64_t peak = StatusBytes("VmHWM:");
    const uint32_t digest = Digest(photo.path);

    InMemory memory(photo);
    std::vector<double> ok, render, plain, ratios;
    for (auto _ : state) {
        state.PauseTiming();
        photo.Restore();
        state.ResumeTiming();
        ok.push_back(timed([&] { RunOk(photo); }));
        render.push_back(timed([&] { memory.Render(); }));
        plain.push_back(timed([&] { PlainLoadSave(photo); }));
        ratios.push_back(ok.back() / (render.back() + plain.back()));
    }
    const VQ::IP::Rect& size = memory.input.rect;
    const double imageBytes = double(size.x1 - size.x0) * double(size.y1 - size.y0) * 4;
    state.counters["ok_ms"] = Median(ok);
    state.counters["render_ms"] = Median(render);
    state.counters["plain_io_ms"] = Median(plain);
    state.counters["ratio"] = Median(ratios);
    state.counters["ok_peak_rss_x"] = double(peak) / imageBytes;
    state.counters["ok_rss_growth_x"] = double(peak > before ? peak - before : 0) / imageBytes;
    char label[32];
    std::snprintf(label, sizeof label, "file digest %08x", unsigned(digest));
    state.SetLabel(label);
}
BENCHMARK(BM_BatchOkOverRenderAndPlainIO)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same OK over a photograph of two names (a hard link beside it), which
// is rewritten in place: its backup, its evidence and the note of each write
// of the copy come on top of the render and the encoding.
void BM_BatchOkInPlace(benchmark::State& state)
{
    static PortraitJpeg photo;
    photo.Restore();
    const std::string link = photo.folder + "/same-photo.jpg";
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(photo.path, link);
    auto timed = [](auto&& run) {
        const auto t0 = Clock::now();
        run();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    std::vector<double> ok;
    for (auto _ : state) {
        state.PauseTiming();
        photo.Restore();
        if (std::filesystem::hard_link_count(photo.path) != 2)
            throw std::runtime_error("the photograph lost its second name");
        state.ResumeTiming();
        ok.push_back(timed([&] { RunOk(photo); }));
    }
    if (Digest(link) != Digest(photo.path))
        throw std::runtime_error("the two names hold different files");
    state.counters["ok_ms"] = Median(ok);
    state.counters["file_mb"] = double(std::filesystem::file_size(photo.path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BatchOkInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The in-place rewrite alone (the backup, the evidence, the copy noted write
// by write, the removals) of the photograph of two names with OK's result,
// so that what the road adds to OK shows apart from the render's noise.
void BM_RewriteInPlaceOfTheOkResult(benchmark::State& state)
{
    static PortraitJpeg photo;
    const std::string result = photo.folder + "/result.jpg", link = photo.folder + "/same-photo.jpg";
    const std::string stateFolder = photo.folder + "/state";
    ::setenv("VELURA_STATE_DIR", stateFolder.c_str(), 1);
    photo.Restore();
    RunOk(photo);
    std::filesystem::copy_file(photo.path, result, std::filesystem::copy_options::overwrite_existing);
    photo.Restore();
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(photo.path, link);
    for (auto _ : state) {
        state.PauseTiming();
        photo.Restore();
        struct stat original {};
        ::stat(photo.path.c_str(), &original);
        state.ResumeTiming();
        std::string why;
        if (!VQ::Host::App::ImageFiles::RewriteInPlace(result, photo.path, original, nullptr, &why))
            throw std::runtime_error("the rewrite failed: " + why);
    }
    if (Digest(link) != Digest(result))
        throw std::runtime_error("the second name does not hold the result");
    ::unsetenv("VELURA_STATE_DIR");
}
BENCHMARK(BM_RewriteInPlaceOfTheOkResult)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

} // namespace
