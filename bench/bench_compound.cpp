// Compound blur at 24 megapixels: the summed-area table against
// cv::integral, the blur at radii 2, 16 and 64 (its cost should not depend
// on the radius), the generic build against SSE4.1, and a plain parallel
// copy of the image for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "BenchSupport.h"
#include "app/core/AppHost.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/CompoundBlurFilter.h"
#include "ip/core/HostWrapper.h"
#include "ip/blur/CompoundBlurKernels.h"

namespace {

using namespace VQ::IP;

// 0 generic, 1 SSE4.1, 2 SSE2.
VQ::CpuFeatures Build(int64_t b)
{
    // Any value but 0 and 1 ends up as SSE2 alone. The SSE4.1 word carries the SSE2 bit as well,
    // so the lower level stays enabled with it.
    return b == 0 ? 0u : b == 1 ? uint32_t(VQ::kCpuSSE41 | VQ::kCpuSSE2) : uint32_t(VQ::kCpuSSE2);
}
const char* BuildName(int64_t b) { return b == 0 ? "generic" : b == 1 ? "sse4.1" : "sse2"; }

using VQ::Bench::kH;
using VQ::Bench::kW;

// Declaration order matters: `host` is built on a reference to `app`, and members are destroyed in
// reverse, so the layers go first, then `host`, then `app`.
struct Bench {
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr image, control, output;

    // `bits` has to be 8 or 32, because the fill below treats every depth other than 8 as
    // four-byte floats. A `threads` value of 0 is what the all-cores benchmarks pass.
    explicit Bench(int bits, uint64_t threads)
    {
        app.threadCount.store(threads);
        image = host.NewLayer();
        control = host.NewLayer();
        output = host.NewLayer();
        const Rect r{0, 0, kW, kH};
        image->Allocate(r, bits, 4);
        control->Allocate(r, bits, 4);
        output->Allocate(r, bits, 4);
        const int bytes = bits / 8;
        // The image gets a repeating ramp over channels and rows: i = 40, y = 2 gives (280 + 26) &
        // 255 = 50. The control is filled with its maximum, 255 or 1.0, which is what asks for the
        // full radius at every pixel.
        for (int32_t y = 0; y < kH; ++y) {
            uint8_t* p = image->PixelAddress(0, y);
            uint8_t* c = control->PixelAddress(0, y);
            for (int32_t i = 0; i < kW * 4; ++i) {
                const int v = (i * 7 + y * 13) & 255;
                const int g = (i / 4 + y) & 255;
                if (bytes == 1) {
                    p[i] = static_cast<uint8_t>(v);
                    c[i] = 255;
                } else {
                    float f = v / 255.0f, w = 1.0f;
                    // Copying the bytes writes a float through a `uint8_t` pointer without
                    // breaking the aliasing rules. Here `i` counts channels, hence the step of
                    // four bytes.
                    std::memcpy(p + i * 4, &f, 4);
                    std::memcpy(c + i * 4, &w, 4);
                }
                (void)g;
            }
        }
    }
};

void BM_CopyImage8(benchmark::State& state)
{
    Bench b(8, static_cast<uint64_t>(state.range(0)));
    for (auto _ : state)
        VQ::Bench::ParallelCopy(b.host, *b.image, *b.output);
    // The cast comes first so that the whole product is computed in 64 bits; the final 4 is the
    // bytes per RGBA pixel.
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_CopyImage8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two table passes over the whole image, on one thread.
void BM_SummedAreaTable8(benchmark::State& state)
{
    Bench b(8, 1);
    VQ::Testing::ScopedCpuFeatures cpu(state.range(0) ? VQ::kCpuSSE41 | VQ::kCpuSSE2 : 0u);
    // One cell per pixel, with no extra row or column. The vector zeroes its memory, so the pages
    // are touched before timing starts.
    std::vector<uint8_t> mem(static_cast<size_t>(kW) * kH * kSatCellBytes);
    const Rect r{0, 0, kW, kH};
    // The view does not own the cells, so `mem` has to outlive it. The stride is in bytes.
    SatView t{r, mem.data(), int64_t(kW) * kSatCellBytes};
    VQ::Image::Progress none;
    for (auto _ : state) {
        if (state.range(0)) {
            // The order is fixed: the row pass reads the image and fills the table, then the
            // column pass works on the table alone.
            CompoundBlurSumRowsSse41(Depth::U8, t, ImageView::FromLayer(*b.image), r, none);
            CompoundBlurSumColumnsSse41(Depth::U8, t, r, none);
        } else {
            CompoundBlurSumRowsGeneric(Depth::U8, t, ImageView::FromLayer(*b.image), r, none);
            CompoundBlurSumColumnsGeneric(Depth::U8, t, r, none);
        }
        benchmark::DoNotOptimize(mem.data());
    }
    state.SetLabel(state.range(0) ? "sse4.1" : "generic");
}
BENCHMARK(BM_SummedAreaTable8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvIntegral8(benchmark::State& state)
{
    // This matches the single thread of the table benchmark. The setting is global to OpenCV, so
    // the multithreaded OpenCV benchmarks set their own count.
    cv::setNumThreads(1);
    cv::Mat src(kH, kW, CV_8UC4);
    for (int y = 0; y < kH; ++y)
        for (int i = 0; i < kW * 4; ++i)
            src.ptr<uint8_t>(y)[i] = static_cast<uint8_t>((i * 7 + y * 13) & 255);
    cv::Mat sum;
    for (auto _ : state) {
        cv::integral(src, sum, CV_64F);
        benchmark::DoNotOptimize(sum.data);
    }
}
BENCHMARK(BM_CvIntegral8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole node (table and blur) on all cores, full radius everywhere.
void BM_CompoundBlur(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(1));
    Bench b(bits, 0);
    VQ::Testing::ScopedCpuFeatures cpu(Build(state.range(2)));
    auto leaf = std::make_shared<FilterLayer>(b.image.get());
    auto ctl = std::make_shared<FilterLayer>(b.control.get());
    // The node is built once, outside the loop, so the timing covers `RenderCpu` and not the
    // construction of the graph.
    CompoundBlurFilter node(leaf, ctl, CompoundBlurParams(float(state.range(0)), float(state.range(0)), false));
    // Image first, then control, in the same order as the leaves given to the node.
    std::vector<Layer*> ins{b.image.get(), b.control.get()};
    for (auto _ : state)
        node.RenderCpu(b.host, *b.output, ins);
    state.SetLabel(std::string(bits == 8 ? "rgba8 " : "rgbaF ") + BuildName(state.range(2)));
}
// The arguments are radius, bits and build. The first three runs vary the radius, the next two
// vary the build at radius 16, and the last switches to float pixels.
BENCHMARK(BM_CompoundBlur)
    ->Args({2, 8, 1})
    ->Args({16, 8, 1})
    ->Args({64, 8, 1})
    ->Args({16, 8, 0})
    ->Args({16, 8, 2})
    ->Args({16, 32, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A fixed-radius box blur, the nearest peer of the variable one.
void BM_CvBlur8(benchmark::State& state)
{
    // A negative count returns OpenCV to its default threading, undoing the 1 that
    // `BM_CvIntegral8` leaves behind.
    cv::setNumThreads(-1);
    cv::Mat src(kH, kW, CV_8UC4, cv::Scalar(10, 20, 30, 255)), dst;
    // Radii 2, 16 and 64 become odd kernel sides of 5, 33 and 129, so the window stays centred on
    // its pixel.
    const int k = 2 * static_cast<int>(state.range(0)) + 1;
    for (auto _ : state)
        cv::blur(src, dst, cv::Size(k, k));
}
BENCHMARK(BM_CvBlur8)->Arg(2)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The blur-layer mix on all cores, against cv::addWeighted of two layers.
void BM_BlurLayersMix8(benchmark::State& state)
{
    Bench b(8, 0);
    VQ::Testing::ScopedCpuFeatures cpu(Build(state.range(0)));
    BlurLayersMixFilter node(std::make_shared<FilterLayer>(), 0.0f, 0.85f);
    // The leaf holds no layer; the pixels come from this list, in which the image appears twice.
    std::vector<Layer*> ins{b.image.get(), b.control.get(), b.image.get()};
    for (auto _ : state)
        node.RenderCpu(b.host, *b.output, ins);
    state.SetLabel(BuildName(state.range(0)));
}
BENCHMARK(BM_BlurLayersMix8)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvAddWeighted8(benchmark::State& state)
{
    cv::setNumThreads(-1);
    cv::Mat a(kH, kW, CV_8UC4, cv::Scalar(10, 20, 30, 255)), c(kH, kW, CV_8UC4, cv::Scalar(1, 2, 3, 4)), dst;
    for (auto _ : state)
        cv::addWeighted(a, 0.15, c, 0.85, 0.0, dst);
}
BENCHMARK(BM_CvAddWeighted8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
