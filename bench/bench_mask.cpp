// The mask composite (MaskCompRGB) at 24 megapixels, RGBA 8-bit and float,
// on one thread and all cores, against a plain loop of the same formula,
// OpenCV's blendLinear and a plain copy of one image (the memory bound).
// Arguments: bits per channel, threads (0 = all).
#include <benchmark/benchmark.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support_colorkey.h"
#include "ip/blend/MaskFilter.h"

using namespace VQ::IP;
using namespace VQ::Bench;

namespace {

const int64_t kPixels = int64_t(kWidth) * kHeight;

// The node is built over input nodes; the benchmark hands it the layers
// themselves, so empty leaves stand for those nodes.
FilterPtr Leaf() { return std::make_shared<FilterLayer>(); }

void Report(benchmark::State& state, int images, int bits)
{
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetBytesProcessed(state.iterations() * kPixels * 4 * (bits / 8) * images);
}

void BM_MaskCompRGB(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    BenchHost h(static_cast<uint64_t>(state.range(1)));
    BenchLayer base = MakeBenchLayer(h, bits, 0), over = MakeBenchLayer(h, bits, 1), mask = MakeBenchLayer(h, bits, 3),
               out = MakeBenchLayer(h, bits, 2);
    auto node = std::make_shared<MaskFilter>(Leaf(), Leaf(), Leaf(), false, false, true, false);
    for (auto _ : state)
        node->RenderCpu(h.wrapper, *out.layer, {base.layer.get(), over.layer.get(), mask.layer.get()});
    Report(state, 4, bits);
}

// The same composite written as the simplest loop, one thread.
void BM_MaskPlainLoop(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    BenchHost h(1);
    BenchLayer base = MakeBenchLayer(h, bits, 0), over = MakeBenchLayer(h, bits, 1), mask = MakeBenchLayer(h, bits, 3),
               out = MakeBenchLayer(h, bits, 2);
    for (auto _ : state) {
        if (bits == 8) {
            const uint8_t *a = base.app->data, *b = over.app->data, *m = mask.app->data;
            uint8_t* o = out.app->data;
            for (int64_t i = 0; i < kPixels; ++i, a += 4, b += 4, m += 4, o += 4) {
                float k = static_cast<float>((m[0] + m[1] + m[2]) / 3) / 255.0f;
                for (int c = 0; c < 4; ++c)
                    o[c] = static_cast<uint8_t>((float(b[c]) - float(a[c])) * k + float(a[c]));
            }
        } else {
            auto* a = reinterpret_cast<const float*>(base.app->data);
            auto* b = reinterpret_cast<const float*>(over.app->data);
            auto* m = reinterpret_cast<const float*>(mask.app->data);
            auto* o = reinterpret_cast<float*>(out.app->data);
            for (int64_t i = 0; i < kPixels; ++i, a += 4, b += 4, m += 4, o += 4) {
                float k = ((m[0] + m[1]) + m[2]) / 3.0f;
                for (int c = 0; c < 4; ++c)
                    o[c] = (b[c] - a[c]) * k + a[c];
            }
        }
        benchmark::ClobberMemory();
    }
    Report(state, 4, bits);
}

// OpenCV's per-pixel weighted blend of two images (weights as float planes).
void BM_OpenCvBlendLinear(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int saved = cv::getNumThreads();
    cv::setNumThreads(threads == 0 ? -1 : threads);
    const int type = bits == 8 ? CV_8UC4 : CV_32FC4;
    cv::Mat a(kHeight, kWidth, type), b(kHeight, kWidth, type), w1(kHeight, kWidth, CV_32FC1), w2, dst;
    cv::randu(a, 0, bits == 8 ? 255 : 1);
    cv::randu(b, 0, bits == 8 ? 255 : 1);
    cv::randu(w1, 0, 1);
    w2 = 1.0f - w1;
    for (auto _ : state)
        cv::blendLinear(a, b, w1, w2, dst);
    cv::setNumThreads(saved);
    Report(state, 3, bits);
}

// One image copied: what memory bandwidth allows.
void BM_PlainCopy(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    BenchHost h(1);
    BenchLayer in = MakeBenchLayer(h, bits, 0), out = MakeBenchLayer(h, bits, 2);
    const size_t n = static_cast<size_t>(kPixels) * 4 * static_cast<size_t>(bits / 8);
    for (auto _ : state) {
        std::memcpy(out.app->data, in.app->data, n);
        benchmark::ClobberMemory();
    }
    Report(state, 2, bits);
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int bits : {8, 32})
        for (int threads : {1, 0})
            b->Args({bits, threads});
    b->ArgNames({"bits", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void OneThread(benchmark::internal::Benchmark* b)
{
    b->Args({8, 1})->Args({32, 1})->ArgNames({"bits", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_MaskCompRGB)->Apply(Args);
BENCHMARK(BM_MaskPlainLoop)->Apply(OneThread);
BENCHMARK(BM_OpenCvBlendLinear)->Apply(Args);
BENCHMARK(BM_PlainCopy)->Apply(OneThread);
