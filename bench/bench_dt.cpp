// The domain-transform blur at 24 megapixels (RGBA 8-bit and float, 3
// iterations), one thread and all cores: each instruction-set build, the
// OpenCL programs on PoCL (the compact set, and the block set the probe
// gives capable GPUs), and the OpenCV peers cv::ximgproc::dtFilter (DTF_RF)
// and cv::edgePreservingFilter (RECURS_FILTER) on the same image in the same
// run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "app/core/AppHost.h"
#include "ip/blur/DomainTransformBlur.h"
#include "base/HostServices.h"
#include "BenchSupport.h"
#include "ip/core/GpuContext.h"
#include "ip/core/HostWrapper.h"
#include "BenchPocl.h"
#include "FakeDriver.h"

namespace {

using namespace VQ::IP;

// The image size every benchmark here shares, so each MP/s figure divides the same 24-megapixel
// picture by its time.
const int kWidth = VQ::Bench::kW, kHeight = VQ::Bench::kH;
// The range sigma is in units where the full channel range is 1. A peer that works in 8-bit units
// needs it multiplied by 255, while one that takes 0 to 1 gets it as it is.
constexpr float kSigma = 10.0f, kRange = 0.4f;
constexpr uint64_t kIterations = 3;

// Smooth patches with edges and a little noise, as 8-bit RGBA.
const cv::Mat& Source8()
{
    // Built on the first call and then kept for the process. The fixed seed makes the picture the
    // same in every run, so timings of different filters and different runs stay comparable.
    static cv::Mat m = [] {
        cv::Mat s(kHeight, kWidth, CV_8UC4);
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> noise(-6, 6);
        for (int y = 0; y < kHeight; ++y) {
            auto* p = s.ptr<uint8_t>(y);
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 4; ++c) {
                    // Patches are 300 by 200 pixels. At x = 300, y = 0 the sum is 1, so the base
                    // is 170; channel 2 adds 60 and the noise at most 6 either way, giving 224 to
                    // 236. The darkest possible value is 80 - 6 = 74, so the clamp does not
                    // flatten anything with these constants. Alpha stays at 255.
                    int v = c == 3 ? 255 : ((x / 300 + y / 200) % 2 ? 170 : 80) + 30 * c + noise(rng);
                    p[4 * x + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
        }
        return s;
    }();
    return m;
}

// The same picture scaled to 0..1, so that kRange means the same for both depths: 230 becomes
// about 0.902, and alpha becomes 1.
const cv::Mat& SourceF()
{
    static cv::Mat m = [] {
        cv::Mat f;
        Source8().convertTo(f, CV_32FC4, 1.0 / 255.0);
        return f;
    }();
    return m;
}

// An application layer holding a copy of m.
std::unique_ptr<VQ::Host::App::Layer> AppLayer(VQ::Host::App::Host& host, const cv::Mat& m)
{
    auto l = std::make_unique<VQ::Host::App::Layer>(&host);
    // Every depth other than CV_8U is taken as 32-bit float, so callers may pass only those two
    // kinds.
    const int bits = m.depth() == CV_8U ? 8 : 32;
    l->Allocate({0, 0, m.cols, m.rows}, bits);
    // Copied row by row through PixelAddress, because the layer's row stride need not equal the
    // matrix's. One row is 6000 * 4 = 24000 bytes at 8 bits and 96000 as float.
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(l->PixelAddress(0, y), m.ptr(y), size_t(m.cols) * m.elemSize());
    return l;
}

// args: 0 bits (8 or 32), 1 threads (0: all cores), 2 feature word (-1: the machine's)
void BM_DomainTransform(benchmark::State& state)
{
    const bool f32 = state.range(0) == 32;
    VQ::Host::App::Host app;
    app.threadCount.store(static_cast<uint64_t>(state.range(1)));
    HostWrapper<VQ::Host::App::Host> host(app);
    // Held by pointer so that the override exists only when a feature word is given. It lives
    // until the function returns and so covers the untimed render as well as the timed ones. A
    // word of 0 is a real choice, with no feature bit set; only a negative word leaves the
    // machine's own features.
    std::unique_ptr<VQ::Testing::ScopedCpuFeatures> force;
    if (state.range(2) >= 0)
        force = std::make_unique<VQ::Testing::ScopedCpuFeatures>(static_cast<VQ::CpuFeatures>(state.range(2)));
    auto src = AppLayer(app, f32 ? SourceF() : Source8());
    VQ::Host::App::Layer dstBuffer(&app);
    // Source and destination must agree in rectangle and depth, so both are taken from the source
    // layer.
    dstBuffer.Allocate(src->rect, src->bits);
    LayerPtr dst = host.WrapLayer(&dstBuffer);
    // Builds the two-node chain afresh on each call: a leaf over the source layer, then the blur,
    // rendered into dst. Each timed pass therefore includes making the nodes, and no state kept in
    // a node carries over from one pass to the next.
    auto render = [&] {
        auto leaf = std::make_shared<FilterLayerWrapper<VQ::Host::App::Layer>>(host, src.get());
        auto dt = std::make_shared<DomainTransformBlurFilter>(
            leaf, DomainTransformParams(kSigma, kSigma, kRange, kIterations), true);
        FilterBase::RenderCpuInto(*dt, host, *dst);
    };
    render();  // the destination's pages are touched once, as OpenCV's are below
    for (auto _ : state) {
        render();
        benchmark::DoNotOptimize(dstBuffer.data);
    }
    // The counter holds the megapixels of one pass; the flag multiplies it by the iterations and
    // divides by the time. At 24 megapixels and 100 ms a pass it shows 240.
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Registers 2 depths x 2 thread settings x 5 feature words, 20 rows in all. After the machine's
// own setting, the words grow from no features upwards, so neighbouring rows show what each added
// set brings.
void Builds(benchmark::internal::Benchmark* b)
{
    const int64_t words[] = {-1, 0, VQ::kCpuSSE2, VQ::kCpuSSE2 | VQ::kCpuSSE3,
                             VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3 | VQ::kCpuSSE41};
    for (int64_t bits : {8, 32})
        for (int64_t threads : {1, 0})
            for (int64_t w : words)
                b->Args({bits, threads, w});
    b->ArgNames({"bits", "threads", "features"});
}
// Wall time is needed because the processor time of the calling thread would leave out work done
// on other threads.
BENCHMARK(BM_DomainTransform)->Apply(Builds)->Unit(benchmark::kMillisecond)->UseRealTime();

// args: 0 bits, 1 program set (0 compact, 1 block: the driver answers the
// device probe as a GPU would). PoCL runs on the same cores as the CPU
// builds.
void BM_DomainTransformPocl(benchmark::State& state)
{
    static VQ::Testing::ProbeAnswers gpuAnswers = [] {
        VQ::Testing::ProbeAnswers a;
        a.vendor = "Some Vendor";
        return a;
    }();
    // Made once from the answers above, and static like them, so the driver table outlives every
    // context created from it.
    static const VQ::GPGPU::DriverOps asGpu =
        VQ::Testing::WithProbeAnswers(VQ::GPGPU::OpenCLDriver(), gpuAnswers);
    VQ::Bench::PoclContext gpu(state.range(1) == 1 ? asGpu : VQ::GPGPU::OpenCLDriver());
    const GPGPUContextPtr& context = gpu.context;
    if (!context->device) {
        state.SkipWithError("no OpenCL CPU device (PoCL)");
        return;
    }
    const bool f32 = state.range(0) == 32;
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host(app);
    auto src = AppLayer(app, f32 ? SourceF() : Source8());
    VQ::Host::App::Layer dstBuffer(&app);
    dstBuffer.Allocate(src->rect, src->bits);
    LayerPtr dst = host.WrapLayer(&dstBuffer);
    // Sticky over all passes: a single render that leaves the device turns it false for good, and
    // the whole run is then reported as an error instead of a timing of the wrong path.
    bool onDevice = true;
    auto render = [&] {
        auto leaf = std::make_shared<FilterLayerWrapper<VQ::Host::App::Layer>>(host, src.get());
        auto dt = std::make_shared<DomainTransformBlurFilter>(
            leaf, DomainTransformParams(kSigma, kSigma, kRange, kIterations), true);
        // The lock is held to the end of the lambda, so the context and program state read below
        // still belong to this render.
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*dt, host, lock.Lock(), *dst);
        // A pass counts as run on the device only if the context has not failed, the blur has a
        // program with a handle, and an expanded blur was also planar.
        onDevice = onDevice && !context->GpuFailed() && dt->program && dt->program->handle &&
                   (dt->planar || !dt->IsExpanded());
    };
    render();  // builds the programs once
    for (auto _ : state) {
        render();
        benchmark::DoNotOptimize(dstBuffer.data);
    }
    if (!onDevice)
        state.SkipWithError("the blur did not run on the device");
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DomainTransformPocl)
    ->ArgsProduct({{8, 32}, {0, 1}})
    ->ArgNames({"bits", "set"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// args: 0 bits, 1 threads (0: all cores)
void BM_CvDtFilter(benchmark::State& state)
{
    const bool f32 = state.range(0) == 32;
    // OpenCV's thread count is global to the process, so it is put back at the end; otherwise the
    // setting would leak into whichever benchmark runs next.
    const int saved = cv::getNumThreads();
    // The argument 0 has to become -1: a negative count restores OpenCV's default, whereas 0 would
    // turn its threading off.
    cv::setNumThreads(state.range(1) == 0 ? -1 : static_cast<int>(state.range(1)));
    const cv::Mat& src = f32 ? SourceF() : Source8();
    // The same range sigma in the guide's units.
    const double sigmaColor = f32 ? kRange : kRange * 255.0;
    cv::Mat dst;
    // An untimed first call, which allocates dst so that the loop reuses its memory. The image
    // serves as its own guide.
    cv::ximgproc::dtFilter(src, src, dst, kSigma, sigmaColor, cv::ximgproc::DTF_RF, int(kIterations));
    for (auto _ : state) {
        cv::ximgproc::dtFilter(src, src, dst, kSigma, sigmaColor, cv::ximgproc::DTF_RF, int(kIterations));
        benchmark::DoNotOptimize(dst.data);
    }
    cv::setNumThreads(saved);
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CvDtFilter)
    ->ArgsProduct({{8, 32}, {1, 0}})
    ->ArgNames({"bits", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// cv::edgePreservingFilter takes 8-bit three-channel images only.
void BM_CvEdgePreserving(benchmark::State& state)
{
    const int saved = cv::getNumThreads();
    cv::setNumThreads(state.range(0) == 0 ? -1 : static_cast<int>(state.range(0)));
    // Drops the fourth channel and leaves the order of the other three alone. The conversion is
    // done once, outside the timing.
    static cv::Mat bgr = [] {
        cv::Mat m;
        cv::cvtColor(Source8(), m, cv::COLOR_BGRA2BGR);
        return m;
    }();
    cv::Mat dst;
    // The range sigma goes in unscaled even though the image is 8-bit, since this function expects
    // it between 0 and 1. It also takes no iteration count.
    cv::edgePreservingFilter(bgr, dst, cv::RECURS_FILTER, kSigma, kRange);
    for (auto _ : state) {
        cv::edgePreservingFilter(bgr, dst, cv::RECURS_FILTER, kSigma, kRange);
        benchmark::DoNotOptimize(dst.data);
    }
    cv::setNumThreads(saved);
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CvEdgePreserving)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
