// Blend node on a 24-megapixel RGBA image, 8-bit and float, through the
// generic kernels, one thread and all cores. Peers measured in the same run:
// a plain copy of the image (the memory-bound floor) and cv::addWeighted.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstring>
#include <memory>
#include <thread>

#include "app/core/AppHost.h"
#include "ip/blend/BlendFilter.h"
#include "ip/core/HostServices.h"
#include "BenchSupport.h"
#include "ip/core/HostWrapper.h"

using namespace VQ::IP;

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

struct Images {
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr backdrop, source, output;

    explicit Images(int bits)
    {
        backdrop = Make(bits, 1);
        source = Make(bits, 2);
        output = Make(bits, 3);
    }
    LayerPtr Make(int bits, uint32_t seed)
    {
        LayerPtr l = host.NewLayer();
        l->Allocate({0, 0, kWidth, kHeight}, bits, 4);
        // A varied image: colours everywhere, alphas from transparent to opaque.
        uint32_t s = seed * 2654435761u;
        for (int32_t y = 0; y < kHeight; ++y) {
            uint8_t* row = l->PixelAddress(0, y);
            for (int32_t i = 0; i < kWidth * 4; ++i) {
                s = s * 1664525u + 1013904223u;
                const uint32_t v = s >> 24;
                if (bits == 8)
                    row[i] = static_cast<uint8_t>(v);
                else
                    reinterpret_cast<float*>(row)[i] = static_cast<float>(v) / 255.0f;
            }
        }
        return l;
    }
    cv::Mat Mat(const LayerPtr& l, int bits) const
    {
        return cv::Mat(kHeight, kWidth, bits == 8 ? CV_8UC4 : CV_32FC4, l->Data(), static_cast<size_t>(l->RowStride()));
    }
    static Images& Get(int bits)
    {
        static std::unique_ptr<Images> eight, flt;
        auto& slot = bits == 8 ? eight : flt;
        if (!slot)
            slot = std::make_unique<Images>(bits);
        return *slot;
    }
};

uint64_t Threads(const benchmark::State& state)
{
    return state.range(1) == 0 ? 1 : std::thread::hardware_concurrency();
}

void Report(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

// range(0): blend mode; range(1): 0 one thread, 1 all cores.
template <int Bits>
void BM_Blend(benchmark::State& state)
{
    Images& im = Images::Get(Bits);
    im.app.threadCount.store(Threads(state));
    auto node = std::make_shared<BlendFilter>(std::make_shared<FilterLayer>(im.backdrop.get()),
                                              std::make_shared<FilterLayer>(im.source.get()),
                                              static_cast<int32_t>(state.range(0)), 0.8f);
    std::vector<Layer*> inputs{im.backdrop.get(), im.source.get()};
    // The generic build, whatever instruction-set builds exist.
    VQ::Testing::ScopedCpuFeatures generic(0);
    state.SetLabel(BlendModeName(static_cast<int32_t>(state.range(0))));
    for (auto _ : state) {
        node->RenderCpu(im.host, *im.output, inputs);
        benchmark::ClobberMemory();
    }
    Report(state);
}

// The image copied once, in the same bands on the same threads.
template <int Bits>
void BM_PlainCopy(benchmark::State& state)
{
    Images& im = Images::Get(Bits);
    im.app.threadCount.store(Threads(state));
    for (auto _ : state) {
        VQ::Bench::ParallelCopy(im.host, *im.backdrop, *im.output);
        benchmark::ClobberMemory();
    }
    Report(state);
}

template <int Bits>
void BM_AddWeighted(benchmark::State& state)
{
    Images& im = Images::Get(Bits);
    const int before = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(Threads(state)));
    cv::Mat a = im.Mat(im.backdrop, Bits), b = im.Mat(im.source, Bits), out = im.Mat(im.output, Bits);
    for (auto _ : state) {
        cv::addWeighted(a, 0.2, b, 0.8, 0.0, out);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(before);
    Report(state);
}

void BlendArgs(benchmark::internal::Benchmark* b)
{
    for (int mode : {kBlendNormal, kBlendMultiply, kBlendSoftLight, kBlendColor})
        for (int cores : {0, 1})
            b->Args({mode, cores});
    b->ArgNames({"mode", "allCores"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void PeerArgs(benchmark::internal::Benchmark* b)
{
    b->Args({0, 0})->Args({0, 1})->ArgNames({"", "allCores"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_PlainCopy<8>)->Apply(PeerArgs);
BENCHMARK(BM_AddWeighted<8>)->Apply(PeerArgs);
BENCHMARK(BM_Blend<8>)->Apply(BlendArgs);
BENCHMARK(BM_PlainCopy<32>)->Apply(PeerArgs);
BENCHMARK(BM_AddWeighted<32>)->Apply(PeerArgs);
BENCHMARK(BM_Blend<32>)->Apply(BlendArgs);
