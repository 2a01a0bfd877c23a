// Levels at 24 megapixels against cv::LUT (8-bit) and convertTo (float), the
// histogram against cv::calcHist, and a plain parallel copy for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/AppHost.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "BenchSupport.h"
#include "ip/core/HostWrapper.h"

namespace {

using namespace VQ::IP;

using VQ::Bench::kH;
using VQ::Bench::kW;

// Times the levels and histogram filters on a large RGBA image beside OpenCV calls of a similar
// kind. The filter benchmarks build an Images first, which stores the thread count and fills the
// input with a pattern, and then work on its layers inside the loop. The OpenCV benchmarks make
// their own matrices and set OpenCV's own thread count instead. Set-up stays ahead of each loop
// because only the loop is timed.
struct Images {
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr in, out;

    Images(int bits, uint64_t threads)
    {
        app.threadCount.store(threads);
        in = host.NewLayer();
        out = host.NewLayer();
        in->Allocate({0, 0, kW, kH}, bits, 4);
        out->Allocate({0, 0, kW, kH}, bits, 4);
        for (int32_t y = 0; y < kH; ++y) {
            uint8_t* p = in->PixelAddress(0, y);
            for (int32_t i = 0; i < kW * 4; ++i) {
                // The pattern repeats every 256 samples along a row and shifts from row to row:
                // sample 40 of row 2 gives (280 + 26) & 255 = 50. The 8-bit OpenCV benchmarks
                // repeat this formula, so both sides read the same bytes.
                const int v = (i * 7 + y * 13) & 255;
                if (bits == 8) {
                    p[i] = static_cast<uint8_t>(v);
                } else {
                    float f = v / 255.0f;
                    // p counts bytes, so float sample i starts at i * 4.
                    std::memcpy(p + i * 4, &f, 4);
                }
            }
        }
    }
};

void BM_BalanceCopy(benchmark::State& state)
{
    Images im(static_cast<int>(state.range(0)), static_cast<uint64_t>(state.range(1)));
    for (auto _ : state)
        VQ::Bench::ParallelCopy(im.host, *im.in, *im.out);
    state.SetLabel(state.range(0) == 8 ? "rgba8" : "rgbaF");
}
// Arguments are bits, then threads. Real time is used because the main thread's CPU time would
// miss work done on other threads.
BENCHMARK(BM_BalanceCopy)->Args({8, 1})->Args({8, 0})->Args({32, 1})->Args({32, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain map and a gamma map, single thread and all cores.
void BM_Balance(benchmark::State& state)
{
    Images im(static_cast<int>(state.range(0)), static_cast<uint64_t>(state.range(1)));
    const float gamma = state.range(2) ? 1.8f : 1.0f;
    auto node = std::make_shared<BalanceFilter>(std::make_shared<FilterLayer>(im.in.get()), 0.1f, 0.9f, 0, 1, gamma, true);
    std::vector<Layer*> ins{im.in.get()};
    for (auto _ : state)
        node->RenderCpu(im.host, *im.out, ins);
    state.SetLabel(std::string(state.range(0) == 8 ? "rgba8" : "rgbaF") + (state.range(2) ? " gamma" : ""));
}
BENCHMARK(BM_Balance)
    ->Args({8, 1, 0})
    ->Args({8, 0, 0})
    ->Args({32, 1, 0})
    ->Args({32, 0, 0})
    ->Args({8, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each build of the 8-bit levels kernels (plain and gamma map) on one thread
// and on all cores. Arguments: build (0 generic, 1 SSE2, 2 SSE4.1), threads
// (0 = all cores), gamma.
void BM_BalanceBuild(benchmark::State& state)
{
    // Each word includes the lower instruction sets too. The order must match names, since
    // range(0) indexes both.
    static const VQ::CpuFeatures words[] = {0, VQ::kCpuSSE2, VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3 | VQ::kCpuSSE41};
    static const char* const names[] = {"generic", "SSE2", "SSE4.1"};
    Images im(8, static_cast<uint64_t>(state.range(1)));
    // Declared before the node and alive through the loop, so construction and rendering both run
    // under the forced features.
    VQ::Testing::ScopedCpuFeatures force(words[state.range(0)]);
    const float gamma = state.range(2) ? 1.8f : 1.0f;
    auto node = std::make_shared<BalanceFilter>(std::make_shared<FilterLayer>(im.in.get()), 0.1f, 0.9f, 0, 1, gamma, true);
    std::vector<Layer*> ins{im.in.get()};
    for (auto _ : state)
        node->RenderCpu(im.host, *im.out, ins);
    state.SetLabel(std::string("rgba8 ") + names[state.range(0)] + (state.range(2) ? " gamma" : "") +
                   (state.range(1) == 1 ? " 1 thread" : " all cores"));
}
BENCHMARK(BM_BalanceBuild)->ArgsProduct({{0, 1, 2}, {1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvLut8(benchmark::State& state)
{
    // The argument 0 cannot be passed on as it is: OpenCV takes 0 as threading off and a negative
    // number as its default count.
    cv::setNumThreads(static_cast<int>(state.range(0)) == 1 ? 1 : -1);
    cv::Mat src(kH, kW, CV_8UC4), dst;
    for (int y = 0; y < kH; ++y)
        for (int i = 0; i < kW * 4; ++i)
            src.ptr<uint8_t>(y)[i] = static_cast<uint8_t>((i * 7 + y * 13) & 255);
    cv::Mat lut(1, 256, CV_8UC4);
    // Roughly the line that sends 0.1 to 0 and 0.9 to 1, in byte units: 100 becomes 125 - 32 = 93,
    // while 20 would give -7 and is clamped to 0. Channel 3 maps to itself, so alpha is unchanged.
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 4; ++c)
            lut.ptr<uint8_t>(0)[i * 4 + c] = static_cast<uint8_t>(c == 3 ? i : std::clamp(i * 1.25 - 32, 0.0, 255.0));
    for (auto _ : state)
        cv::LUT(src, lut, dst);
    // The count is global to OpenCV, so it must not carry over into later benchmarks.
    cv::setNumThreads(-1);
}
BENCHMARK(BM_CvLut8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvConvertToF(benchmark::State& state)
{
    cv::setNumThreads(static_cast<int>(state.range(0)) == 1 ? 1 : -1);
    // The conversion below has the slope of the table in BM_CvLut8, with its offset on the 0..1
    // scale. It applies to alpha too and does not clamp: 1 becomes 1.125.
    cv::Mat src(kH, kW, CV_32FC4, cv::Scalar(0.5, 0.25, 0.75, 1)), dst;
    for (auto _ : state)
        src.convertTo(dst, CV_32F, 1.25, -0.125);
    cv::setNumThreads(-1);
}
BENCHMARK(BM_CvConvertToF)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Histogram8(benchmark::State& state)
{
    Images im(8, static_cast<uint64_t>(state.range(0)));
    Histogram256 h;
    for (auto _ : state) {
        AutoBalanceFilter::GatherHistogram(im.host, h, *im.in);
        benchmark::DoNotOptimize(h.count);
    }
}
BENCHMARK(BM_Histogram8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvCalcHist8(benchmark::State& state)
{
    cv::setNumThreads(static_cast<int>(state.range(0)) == 1 ? 1 : -1);
    cv::Mat src(kH, kW, CV_8UC4);
    for (int y = 0; y < kH; ++y)
        for (int i = 0; i < kW * 4; ++i)
            src.ptr<uint8_t>(y)[i] = static_cast<uint8_t>((i * 7 + y * 13) & 255);
    const int channels[] = {1};
    const int size[] = {256};
    // The upper bound is exclusive, so it takes 256 to count the value 255; with 256 bins each
    // value has its own.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::Mat hist;
    for (auto _ : state)
        cv::calcHist(&src, 1, channels, cv::Mat(), hist, 1, size, ranges);
    cv::setNumThreads(-1);
}
BENCHMARK(BM_CvCalcHist8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
