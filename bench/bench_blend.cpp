// Blend node on a 24-megapixel RGBA image, 8-bit and float, through the
// generic kernels and the build the processor chooses (SSE4.1 here), one
// thread and all cores. Peers measured in the same run: a plain copy of the
// image (the memory-bound floor), cv::addWeighted and cv::multiply. A smaller
// image on one thread compares rows on and off 16-byte alignment.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/core/AppHost.h"
#include "ip/blend/BlendEntries.h"
#include "ip/blend/BlendFilter.h"
#include "base/HostServices.h"
#include "BenchSupport.h"
#include "ip/core/HostWrapper.h"

using namespace VQ::IP;

namespace {

const int kWidth = VQ::Bench::kW, kHeight = VQ::Bench::kH;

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

// range(0): blend mode; range(1): 0 one thread, 1 all cores; range(2): 0 the
// generic build, 1 the processor's.
template <int Bits>
void BM_Blend(benchmark::State& state)
{
    Images& im = Images::Get(Bits);
    im.app.threadCount.store(Threads(state));
    auto node = std::make_shared<BlendFilter>(std::make_shared<FilterLayer>(im.backdrop.get()),
                                              std::make_shared<FilterLayer>(im.source.get()),
                                              static_cast<int32_t>(state.range(0)), 0.8f);
    std::vector<Layer*> inputs{im.backdrop.get(), im.source.get()};
    const bool vector = state.range(2) != 0;
    VQ::Testing::ScopedCpuFeatures word(vector ? VQ::DetectCpuFeatures() : 0);
    state.SetLabel(std::string(BlendModeName(static_cast<int32_t>(state.range(0)))) +
                   (vector ? " vector" : " generic"));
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

template <int Bits>
void BM_Multiply(benchmark::State& state)
{
    Images& im = Images::Get(Bits);
    const int before = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(Threads(state)));
    cv::Mat a = im.Mat(im.backdrop, Bits), b = im.Mat(im.source, Bits), out = im.Mat(im.output, Bits);
    for (auto _ : state) {
        cv::multiply(a, b, out, Bits == 8 ? 1.0 / 255.0 : 1.0);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(before);
    Report(state);
}

// Rows on and off alignment: the three images' rows start 0 or 4 bytes past
// a 64-byte boundary; one band on one thread, the processor's build or the
// generic one. The image (1024 x 256) stays in the processor's caches, so
// this measures the arithmetic rather than the memory.
template <int Bits>
void BM_BlendRowOffset(benchmark::State& state)
{
    constexpr int32_t w = 1024, h = 256;
    constexpr int64_t pixel = Bits == 8 ? 4 : 16;
    const int64_t offset = state.range(1);
    const int64_t stride = w * pixel + 64;
    const size_t bytes = static_cast<size_t>(stride * h + 128);
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> mem[3];
    ImageView view[3];
    for (int i = 0; i < 3; ++i) {
        mem[i].reset(static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
        uint32_t seed = 977u * static_cast<uint32_t>(i + 1);
        for (size_t k = 0; k < bytes; ++k)
            mem[i].get()[k] = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        if (Bits == 32)  // floats of 0..1
            for (size_t k = 0; k + 4 <= bytes; k += 4) {
                const float v = static_cast<float>(mem[i].get()[k]) / 255.0f;
                std::memcpy(mem[i].get() + k, &v, 4);
            }
        view[i] = ImageView{{0, 0, w, h}, mem[i].get() + offset, stride};
    }
    const KernelFormat f = Bits == 8 ? KernelFormat::Rgba8 : KernelFormat::RgbaF;
    const auto mode = static_cast<int32_t>(state.range(0));
    VQ::Image::Progress quiet;
    const bool vector = state.range(2) != 0;
    VQ::Testing::ScopedCpuFeatures word(vector ? VQ::DetectCpuFeatures() : 0);
    state.SetLabel(std::string(BlendModeName(mode)) + (offset ? " rows at +4 bytes" : " rows aligned") +
                   (vector ? " vector" : " generic"));
    for (auto _ : state) {
        BlendRenderBand(f, view[2], view[0], view[1], {0, 0, w, h}, quiet, mode, 0.8f);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{w} * h);
}

void BlendArgs(benchmark::internal::Benchmark* b)
{
    for (int mode : {kBlendNormal, kBlendMultiply})
        for (int cores : {0, 1})
            for (int vector : {0, 1})
                b->Args({mode, cores, vector});
    for (int mode : {kBlendSoftLight, kBlendColor})
        for (int cores : {0, 1})
            b->Args({mode, cores, 0});
    b->ArgNames({"mode", "allCores", "vector"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_BlendModeTable8(benchmark::State& state) { BM_Blend<8>(state); }

// Every mode: the processor's build on one thread and on all cores, and the
// generic build on one thread.
void ModeTableArgs(benchmark::internal::Benchmark* b)
{
    for (int mode = 0; mode < kBlendModeCount; ++mode) {
        b->Args({mode, 0, 0});
        b->Args({mode, 0, 1});
        b->Args({mode, 1, 1});
    }
    b->ArgNames({"mode", "allCores", "vector"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void OffsetArgs(benchmark::internal::Benchmark* b)
{
    for (int mode : {kBlendNormal, kBlendMultiply})
        for (int offset : {0, 4})
            for (int vector : {0, 1})
                b->Args({mode, offset, vector});
    b->ArgNames({"mode", "offset", "vector"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void PeerArgs(benchmark::internal::Benchmark* b)
{
    b->Args({0, 0})->Args({0, 1})->ArgNames({"", "allCores"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_PlainCopy<8>)->Apply(PeerArgs);
BENCHMARK(BM_AddWeighted<8>)->Apply(PeerArgs);
BENCHMARK(BM_Multiply<8>)->Apply(PeerArgs);
BENCHMARK(BM_Blend<8>)->Apply(BlendArgs);
BENCHMARK(BM_BlendRowOffset<8>)->Apply(OffsetArgs);
BENCHMARK(BM_BlendModeTable8)->Apply(ModeTableArgs);
BENCHMARK(BM_PlainCopy<32>)->Apply(PeerArgs);
BENCHMARK(BM_AddWeighted<32>)->Apply(PeerArgs);
BENCHMARK(BM_Multiply<32>)->Apply(PeerArgs);
BENCHMARK(BM_Blend<32>)->Apply(BlendArgs);
BENCHMARK(BM_BlendRowOffset<32>)->Apply(OffsetArgs);
