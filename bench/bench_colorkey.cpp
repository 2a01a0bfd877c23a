// The colour key and the colour correction at 24 megapixels, RGBA 8-bit and
// float, on one thread and on all cores, with OpenCV's conversion to Lab as
// a yardstick for the key. Arguments: bits per channel, threads (0 = all),
// build (0 = the generic build, 1 = whatever the processor offers).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support_colorkey.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyFilter.h"
#include "base/HostServices.h"

using namespace VQ::IP;
using namespace VQ::Bench;

namespace {

ColorKeyRange SkinRange()
{
    float a[3], b[3], sigma[3] = {0.05f, 0.1f, 0.1f};
    RgbToLch(0.55f, 0.4f, 0.3f, &a[2], &a[1], &a[0]);
    RgbToLch(0.9f, 0.75f, 0.65f, &b[2], &b[1], &b[0]);
    ColorKeyRange r;
    MakeColorKeyRange(&r, a, b, sigma);
    return r;
}

// The node is built over input nodes; the benchmark hands it the layers
// themselves, so empty leaves stand for those nodes.
FilterPtr Leaf() { return std::make_shared<FilterLayer>(); }

void Report(benchmark::State& state, int inputs, int bits)
{
    const int64_t pixels = int64_t(kWidth) * kHeight;
    state.SetItemsProcessed(state.iterations() * pixels);
    state.SetBytesProcessed(state.iterations() * pixels * 4 * (bits / 8) * (inputs + 1));
}

void BM_ColorKeyMask(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const VQ::Testing::ScopedCpuFeatures build(state.range(2) ? VQ::GetCpuFeatures() : 0u);
    BenchHost h(static_cast<uint64_t>(state.range(1)));
    BenchLayer in0 = MakeBenchLayer(h, bits, 0), in1 = MakeBenchLayer(h, bits, 1), out = MakeBenchLayer(h, bits, 2);
    auto node = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinRange(), true, true, false);
    for (auto _ : state)
        node->RenderCpu(h.wrapper, *out.layer, {in0.layer.get(), in1.layer.get()});
    Report(state, 2, bits);
}

// The key blend the skin filter renders with (input 0 moved towards input
// 1 by the key). Build: 0 generic, 1 SSE4.1, 2 whatever the processor offers
// (AVX2 where it has it, the same bytes as SSE4.1).
void BM_ColorKeyBlend(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    constexpr VQ::CpuFeatures kSse41 = VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3 | VQ::kCpuSSE41;
    const VQ::CpuFeatures machine = VQ::GetCpuFeatures();
    const VQ::Testing::ScopedCpuFeatures build(state.range(2) == 0 ? 0u : state.range(2) == 1 ? kSse41 : machine);
    BenchHost h(static_cast<uint64_t>(state.range(1)));
    BenchLayer in0 = MakeBenchLayer(h, bits, 0), in1 = MakeBenchLayer(h, bits, 1), out = MakeBenchLayer(h, bits, 2);
    auto node = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinRange(), false, false, false);
    for (auto _ : state)
        node->RenderCpu(h.wrapper, *out.layer, {in0.layer.get(), in1.layer.get()});
    Report(state, 2, bits);
}

void BM_ColorKeyCC(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const VQ::Testing::ScopedCpuFeatures build(state.range(2) ? VQ::GetCpuFeatures() : 0u);
    BenchHost h(static_cast<uint64_t>(state.range(1)));
    BenchLayer in0 = MakeBenchLayer(h, bits, 0), in1 = MakeBenchLayer(h, bits, 1), out = MakeBenchLayer(h, bits, 2);
    auto node = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinRange(), false, 0.02f, -0.2f, 0.05f);
    for (auto _ : state)
        node->RenderCpu(h.wrapper, *out.layer, {in0.layer.get(), in1.layer.get()});
    Report(state, 2, bits);
}

void BM_CC(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const VQ::Testing::ScopedCpuFeatures build(state.range(2) ? VQ::GetCpuFeatures() : 0u);
    BenchHost h(static_cast<uint64_t>(state.range(1)));
    BenchLayer in = MakeBenchLayer(h, bits, 0), out = MakeBenchLayer(h, bits, 2);
    auto node = std::make_shared<CCFilter>(Leaf(), 0.02f, -0.2f, 0.05f);
    for (auto _ : state)
        node->RenderCpu(h.wrapper, *out.layer, {in.layer.get()});
    Report(state, 1, bits);
}

// OpenCV's RGB to Lab of the same image size (three channels; it runs on its
// own threads, limited to one for the single-thread figure).
void BM_OpenCvRgbToLab(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int saved = cv::getNumThreads();
    cv::setNumThreads(threads == 0 ? -1 : threads);
    cv::Mat src(kHeight, kWidth, bits == 8 ? CV_8UC3 : CV_32FC3), dst;
    cv::randu(src, 0, bits == 8 ? 255 : 1);
    for (auto _ : state)
        cv::cvtColor(src, dst, cv::COLOR_RGB2Lab);
    cv::setNumThreads(saved);
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int bits : {8, 32})
        for (int threads : {1, 0})
            for (int simd : {0, 1})
                b->Args({bits, threads, simd});
    b->ArgNames({"bits", "threads", "simd"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BlendArgs(benchmark::internal::Benchmark* b)
{
    for (int bits : {8, 32})
        for (int threads : {1, 0})
            for (int build : {0, 1, 2})
                b->Args({bits, threads, build});
    b->ArgNames({"bits", "threads", "build"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void CvArgs(benchmark::internal::Benchmark* b)
{
    for (int bits : {8, 32})
        for (int threads : {1, 0})
            b->Args({bits, threads});
    b->ArgNames({"bits", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_ColorKeyMask)->Apply(Args);
BENCHMARK(BM_ColorKeyBlend)->Apply(BlendArgs);
BENCHMARK(BM_ColorKeyCC)->Apply(Args);
BENCHMARK(BM_CC)->Apply(Args);
BENCHMARK(BM_OpenCvRgbToLab)->Apply(CvArgs);
