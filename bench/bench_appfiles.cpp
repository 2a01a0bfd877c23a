// Image files of the application: reading only the size against decoding the
// whole image, and a pass-through batch against a plain FreeImage load and
// save of the same files.
#include <benchmark/benchmark.h>
#include <wx/defs.h>

#include <FreeImage.h>
#include <lcms2.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"

namespace {

using VQ::Host::App::Host;
using VQ::Host::App::Layer;

// A folder of JPEG photographs-to-be: 4000 x 3000 smooth gradients with a
// little noise.
struct Photos {
    std::string folder;
    std::vector<std::string> paths;
    explicit Photos(int n, int w = VQ::Bench::Sized(4000, 200), int h = VQ::Bench::Sized(3000, 150))
    {
        char pattern[] = "/tmp/velura-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        uint32_t s = 1;
        for (int i = 0; i < n; ++i) {
            FIBITMAP* b = FreeImage_Allocate(w, h, 24);
            for (int y = 0; y < h; ++y) {
                uint8_t* p = FreeImage_GetScanLine(b, y);
                for (int x = 0; x < w; ++x, p += 3) {
                    s = s * 1664525u + 1013904223u;
                    p[0] = uint8_t(x * 255 / w + (s >> 29));
                    p[1] = uint8_t(y * 255 / h + ((s >> 26) & 7));
                    p[2] = uint8_t(((x + y) >> 4) + i * 40);
                }
            }
            paths.push_back(folder + "/photo" + std::to_string(i) + ".jpg");
            FreeImage_Save(FIF_JPEG, b, paths.back().c_str(), JPEG_QUALITYGOOD);
            FreeImage_Unload(b);
        }
    }
    ~Photos()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Photos& Shared()
{
    static Photos photos(3);
    return photos;
}

void BM_ReadImageSize_Header(benchmark::State& state)
{
    Host host;
    const std::string path = Shared().paths[0];
    for (auto _ : state) {
        Layer l(&host);
        std::string why;
        benchmark::DoNotOptimize(VQ::Host::App::ReadImagePath(l, path, false, {}, nullptr, &why));
    }
}
BENCHMARK(BM_ReadImageSize_Header)->Unit(benchmark::kMicrosecond);

void BM_ReadImage_FullDecode(benchmark::State& state)
{
    Host host;
    const std::string path = Shared().paths[0];
    for (auto _ : state) {
        Layer l(&host);
        void* profile = nullptr;
        std::string why;
        benchmark::DoNotOptimize(VQ::Host::App::ReadImagePath(l, path, true, {}, &profile, &why));
        if (profile)
            cmsCloseProfile(profile);
    }
}
BENCHMARK(BM_ReadImage_FullDecode)->Unit(benchmark::kMillisecond);

// The application's batch with a render that copies its input: read, tile,
// write through a temporary file and a rename.
void PassThroughBatch(Photos& photos)
{
    Host host;
    host.AddImages(photos.paths);
    host.Apply();
}

// The same files loaded and saved with FreeImage alone.
void PlainFreeImage(Photos& photos)
{
    for (const std::string& p : photos.paths) {
        FIBITMAP* b = FreeImage_Load(FIF_JPEG, p.c_str(), 0);
        FreeImage_Save(FIF_JPEG, b, p.c_str(), 0);
        FreeImage_Unload(b);
    }
}

void BM_Batch_PassThrough(benchmark::State& state)
{
    Photos& photos = Shared();
    for (auto _ : state)
        PassThroughBatch(photos);
}
BENCHMARK(BM_Batch_PassThrough)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Batch_PlainFreeImage(benchmark::State& state)
{
    Photos& photos = Shared();
    for (auto _ : state)
        PlainFreeImage(photos);
}
BENCHMARK(BM_Batch_PlainFreeImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both, alternating within one run, with their medians and ratios as
// counters: on a shared machine the load changes between two benchmarks
// run one after the other.
void BM_Batch_PassThroughOverPlain(benchmark::State& state)
{
    Photos& photos = Shared();
    std::vector<double> batch, plain;
    using Clock = std::chrono::steady_clock;
    auto timed = [](auto&& run) {
        const auto t0 = Clock::now();
        run();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    // Each goes first every other time: a road that follows the other one
    // meets the files it just wrote still on their way to the disk.
    for (auto _ : state) {
        if (batch.size() % 2 == 0) {
            batch.push_back(timed([&] { PassThroughBatch(photos); }));
            plain.push_back(timed([&] { PlainFreeImage(photos); }));
        } else {
            plain.push_back(timed([&] { PlainFreeImage(photos); }));
            batch.push_back(timed([&] { PassThroughBatch(photos); }));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    // The ratio of each pair, run back to back under much the same load, and
    // the ratio of the fastest runs, the ones the load disturbed least.
    std::vector<double> ratios;
    for (size_t i = 0; i < batch.size(); ++i)
        ratios.push_back(plain[i] > 0 ? batch[i] / plain[i] : 0.0);
    const double fastestPlain = plain.empty() ? 0.0 : *std::min_element(plain.begin(), plain.end());
    state.counters["batch_ms"] = median(batch);
    state.counters["plain_ms"] = median(plain);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_fastest"] =
        fastestPlain > 0 ? *std::min_element(batch.begin(), batch.end()) / fastestPlain : 0.0;
}
BENCHMARK(BM_Batch_PassThroughOverPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);

} // namespace
