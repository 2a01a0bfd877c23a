// Both Gaussians at 24 megapixels (6000 x 4000 RGBA, 8-bit and float), one
// thread and all cores, against cv::GaussianBlur at sigmas 2, 10 and 50, and
// each instruction-set build against the generic build.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/AppHost.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "base/HostServices.h"
#include "BenchSupport.h"
#include "ip/core/HostWrapper.h"

namespace {

using namespace VQ::IP;

const int kWidth = VQ::Bench::kW, kHeight = VQ::Bench::kH;

struct BenchHost {
    // Must stay ahead of the wrapper, which is constructed from it; members are initialised in the
    // order of declaration.
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> wrapper{app};
};

// One input and one output image per depth, made once.
struct Images {
    // The order of members matters. The host comes first because the layers are built with a
    // pointer to its app, and since members are destroyed in reverse, the wrapped layers and then
    // the application layers go before it.
    BenchHost host;
    std::unique_ptr<VQ::Host::App::Layer> inApp, outApp;
    LayerPtr in, out;
    cv::Mat inMat, outMat;

    explicit Images(int bits)
    {
        const Rect r{0, 0, kWidth, kHeight};
        inApp = std::make_unique<VQ::Host::App::Layer>(&host.app);
        outApp = std::make_unique<VQ::Host::App::Layer>(&host.app);
        inApp->Allocate(r, bits);
        outApp->Allocate(r, bits);
        in = host.wrapper.WrapLayer(inApp.get());
        out = host.wrapper.WrapLayer(outApp.get());
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 4; ++c) {
                    // The waves reach at most 0.45 from 0.5, so values stay between 0.05 and 0.95
                    // and the 8-bit form between 12 and 242, with no clipping. Adding c to the
                    // phase makes the channels differ.
                    const double v = 0.5 + 0.3 * std::sin(x * 0.01 + c) * std::cos(y * 0.013) + 0.15 * std::sin(x * 0.7 + y);
                    // Channels are one byte apart at 8 bits and four as float, so channel 2 starts
                    // at byte 2 or byte 8 of the pixel.
                    uint8_t* p = in->PixelAddress(x, y) + c * (bits / 8);
                    if (bits == 8) {
                        *p = static_cast<uint8_t>(v * 255);
                    } else {
                        const float f = static_cast<float>(v);
                        std::memcpy(p, &f, 4);
                    }
                }
        const int type = bits == 8 ? CV_8UC4 : CV_32FC4;
        // Only a header over the layer's own pixels, with the layer's stride, so OpenCV reads
        // exactly the input the filters read. It is valid only while the layer lives.
        inMat = cv::Mat(kHeight, kWidth, type, in->Data(), static_cast<size_t>(in->RowStride()));
        // Owns its memory, and the fill already touches its pages. The row size in the loop below
        // is the width times bits / 2: 4 bytes a pixel at 8 bits, 16 as float.
        outMat = cv::Mat(kHeight, kWidth, type, cv::Scalar::all(0));
        // Touch the output once, so no run pays for its first page faults.
        for (int y = 0; y < kHeight; ++y)
            std::memset(out->PixelAddress(0, y), 0, static_cast<size_t>(kWidth) * (bits / 2));
    }
};

Images& ImagesOf(int bits)
{
    // Both sets are built on the first call, whichever depth is asked for, and stay until exit.
    // With three images each, 96 MB apiece at 8 bits and 384 MB as float, that is about 1.4 GB.
    static Images eight(8);
    static Images floats(32);
    return bits == 8 ? eight : floats;
}

// Works for any node built from a source, a BlurSigma and two derivative orders, which lets both
// Gaussians share one loop.
template <class Node>
void RenderNode(benchmark::State& state, float sigma, int bits, int threads)
{
    Images& im = ImagesOf(bits);
    // The host is shared by all benchmarks of this depth and keeps its last setting, so the count
    // has to be set on every entry.
    im.host.app.threadCount.store(static_cast<uint64_t>(threads));
    for (auto _ : state) {
        // A new node for every pass, so nothing a node may keep from one render shortens the next.
        // The two zeros are the derivative orders: plain smoothing.
        auto node = std::make_shared<Node>(std::make_shared<FilterLayer>(im.in.get()), BlurSigma{sigma, sigma, 0}, 0, 0);
        FilterBase::RenderCpuInto(*node, im.host.wrapper, *im.out);
        // Makes the compiler treat the output pixels as read, so the writes can't be optimised
        // away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

// Args: sigma, bits, threads (0: all cores).
void BM_GaussianConvolve(benchmark::State& state)
{
    RenderNode<GaussianConvolveFilter>(state, static_cast<float>(state.range(0)), static_cast<int>(state.range(1)),
                                       static_cast<int>(state.range(2)));
}

void BM_GaussianBlur(benchmark::State& state)
{
    RenderNode<GaussianBlurFilter>(state, static_cast<float>(state.range(0)), static_cast<int>(state.range(1)),
                                   static_cast<int>(state.range(2)));
}

void BM_CvGaussianBlur(benchmark::State& state)
{
    Images& im = ImagesOf(static_cast<int>(state.range(1)));
    const int saved = cv::getNumThreads();
    // The 0 is turned into the processor count, since OpenCV takes 0 as a request to run without
    // threads.
    cv::setNumThreads(state.range(2) == 0 ? cv::getNumberOfCPUs() : static_cast<int>(state.range(2)));
    const double sigma = static_cast<double>(state.range(0));
    for (auto _ : state) {
        // The empty size lets OpenCV derive the kernel size from sigma. The output already has the
        // right size and type, so no pass allocates it.
        cv::GaussianBlur(im.inMat, im.outMat, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(saved);
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}

// Gives 2 x 2 x 3 = 12 rows. All three Gaussians use this one sweep, so their rows line up by
// sigma, depth and threads.
void Sweep(benchmark::internal::Benchmark* b)
{
    for (int threads : {1, 0})
        for (int bits : {8, 32})
            for (int sigma : {2, 10, 50})
                b->Args({sigma, bits, threads});
    b->ArgNames({"sigma", "bits", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_GaussianConvolve)->Apply(Sweep);
BENCHMARK(BM_GaussianBlur)->Apply(Sweep);
BENCHMARK(BM_CvGaussianBlur)->Apply(Sweep);

// The builds, forced through the feature word, one thread, sigma 10.
// Convolution: 0 generic, 1 SSE2, 2 AVX, 3 AVX+FMA; blur: 0 generic, 1 SSE2.
const VQ::CpuFeatures kConvolveWords[] = {0, VQ::kCpuSSE2, VQ::kCpuSSE2 | VQ::kCpuAVX,
                                          VQ::kCpuSSE2 | VQ::kCpuAVX | VQ::kCpuAVX2FMA};

void BM_GaussianConvolveBuild(benchmark::State& state)
{
    // The argument is an index into the table, not a feature word. The override lasts until the
    // function returns and so spans the whole loop.
    VQ::Testing::ScopedCpuFeatures force(kConvolveWords[state.range(0)]);
    RenderNode<GaussianConvolveFilter>(state, 10.0f, static_cast<int>(state.range(1)), 1);
}

void BM_GaussianBlurBuild(benchmark::State& state)
{
    VQ::Testing::ScopedCpuFeatures force(kConvolveWords[state.range(0)]);
    RenderNode<GaussianBlurFilter>(state, 10.0f, static_cast<int>(state.range(1)), 1);
}

BENCHMARK(BM_GaussianConvolveBuild)
    ->ArgsProduct({{0, 1, 2, 3}, {8, 32}})
    ->ArgNames({"build", "bits"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Only the first two words are used here, as the blur has just those two builds to compare.
BENCHMARK(BM_GaussianBlurBuild)
    ->ArgsProduct({{0, 1}, {8, 32}})
    ->ArgNames({"build", "bits"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The lines of the skin's edge pass: a first derivative at sigma 1 along
// the rows (axis 0) or the columns (axis 1) alone, per build, one thread,
// 8-bit and float.
void BM_GaussianDerivativeBuild(benchmark::State& state)
{
    VQ::Testing::ScopedCpuFeatures force(kConvolveWords[state.range(0)]);
    Images& im = ImagesOf(static_cast<int>(state.range(2)));
    im.host.app.threadCount.store(1);
    // Axis 0 gives sigmas (1, 0) and orders (1, 0); axis 1 gives (0, 1) and (0, 1). The sigma and
    // the order must sit on the same axis, with zeros on the other, to time one direction alone.
    const bool rows = state.range(1) == 0;
    for (auto _ : state) {
        auto node = std::make_shared<GaussianConvolveFilter>(std::make_shared<FilterLayer>(im.in.get()),
                                                             BlurSigma{rows ? 1.0f : 0.0f, rows ? 0.0f : 1.0f, 0},
                                                             rows ? 1 : 0, rows ? 0 : 1);
        FilterBase::RenderCpuInto(*node, im.host.wrapper, *im.out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
// 4 builds x 2 axes x 2 depths, 16 rows.
BENCHMARK(BM_GaussianDerivativeBuild)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {8, 32}})
    ->ArgNames({"build", "axis", "bits"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
