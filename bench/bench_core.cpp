// Engine core: the cost of one parallel-for call against a persistent pool
// and OpenMP, a chain of point nodes over a 24-megapixel image against one
// fused pass and OpenCV, and the result cache's pan refill against a full
// render of a sub-graph with a margin.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "app/core/AppHost.h"
#include "ip/core/FilterCache.h"
#include "BenchSupport.h"
#include "ip/core/HostWrapper.h"

using namespace VQ::IP;
using AppHost = VQ::Host::App::Host;
using AppLayer = VQ::Host::App::Layer;
namespace Sys = VQ::Host::System;

namespace {

const int kWidth = VQ::Bench::kW, kHeight = VQ::Bench::kH;  // 24 megapixels
// A fixed thread count, not a query of the machine, so the benchmark names and the number of bands
// stay the same everywhere.
constexpr int kAllCores = 15;

// --- parallel-for per call ---------------------------------------------------

int Touch(uint64_t i, uint64_t, uint64_t, void* user)
{
    // The work is one atomic add, so the timings are almost entirely the cost of starting and
    // joining the bands. Relaxed order is enough because nothing else is published through the
    // counter.
    static_cast<std::atomic<uint64_t>*>(user)->fetch_add(i, std::memory_order_relaxed);
    return 0;
}

// The alternative the engine does not take: workers that live across calls.
class PersistentPool {
public:
    // `n` includes the calling thread, so n - 1 workers start, with indices 1 to n - 1, and `n`
    // must be at least 1. They start in the constructor body, when the mutex and condition
    // variables declared after `workers_` already exist.
    explicit PersistentPool(uint64_t n) : n_(n)
    {
        for (uint64_t i = 1; i < n; ++i)
            workers_.emplace_back([this, i] { Loop(i); });
    }
    // The workers wait for a change of `generation_`, not for `stop_`, so both must change.
    // Without the increment they would sleep on and the joins would hang.
    ~PersistentPool()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (auto& w : workers_)
            w.join();
    }
    // Publishes one job, runs band 0 on the calling thread and returns when the workers have
    // finished theirs. With n = 15, `pending_` starts at 14. Calls must not overlap, since there
    // is a single job slot.
    void Run(Sys::BandFunction fn, void* user)
    {
        {
            // The job fields and the generation change under one lock, so a worker that sees the
            // new number also sees the matching function and count.
            std::lock_guard<std::mutex> g(m_);
            fn_ = fn;
            user_ = user;
            pending_ = n_ - 1;
            ++generation_;
        }
        wake_.notify_all();
        fn(0, n_, 0, user);
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers workers that finish before this wait begins. Waiting for zero also
        // means that every worker has taken this generation before the next call can overwrite the
        // job.
        done_.wait(l, [&] { return pending_ == 0; });
    }

private:
    void Loop(uint64_t i)
    {
        // This equals the initial `generation_`. A thread that gets going only after the first
        // `Run` has published sees 1 against 0 and takes the job at once, so no wake-up is lost.
        uint64_t seen = 0;
        for (;;) {
            Sys::BandFunction fn;
            void* user;
            {
                std::unique_lock<std::mutex> l(m_);
                wake_.wait(l, [&] { return generation_ != seen; });
                seen = generation_;
                if (stop_)
                    return;
                // Copied to locals so that the band runs without the lock; holding it would make
                // the bands run one after another.
                fn = fn_;
                user = user_;
            }
            fn(i, n_, i, user);
            std::lock_guard<std::mutex> g(m_);
            // The decrement is made under the mutex that `Run` waits with, and the last worker to
            // finish does the waking.
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    uint64_t n_;
    std::vector<std::thread> workers_;
    std::mutex m_;
    std::condition_variable wake_, done_;
    Sys::BandFunction fn_ = nullptr;
    void* user_ = nullptr;
    uint64_t pending_ = 0, generation_ = 0;
    bool stop_ = false;
};

void BM_ParallelFor_Spawn(benchmark::State& state)
{
    const auto n = static_cast<uint64_t>(state.range(0));
    Sys::ThreadCountField field{n};
    std::atomic<uint64_t> sink{0};
    for (auto _ : state)
        Sys::Thread::thread(field, &Touch, &sink, n);
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_ParallelFor_Spawn)->Arg(kAllCores)->UseRealTime();

void BM_ParallelFor_PersistentPool(benchmark::State& state)
{
    const auto n = static_cast<uint64_t>(state.range(0));
    // Created outside the loop, so starting the threads is not part of the measured time.
    PersistentPool pool(n);
    std::atomic<uint64_t> sink{0};
    for (auto _ : state)
        pool.Run(&Touch, &sink);
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_ParallelFor_PersistentPool)->Arg(kAllCores)->UseRealTime();

#ifdef _OPENMP
void BM_ParallelFor_OpenMP(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::atomic<uint64_t> sink{0};
    for (auto _ : state) {
#pragma omp parallel num_threads(n)
        // Each thread of the team makes one call with its own number as the band index. The
        // barrier at the end of the region completes all of them before the next iteration.
        Touch(static_cast<uint64_t>(omp_get_thread_num()), static_cast<uint64_t>(n), 0, &sink);
    }
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_ParallelFor_OpenMP)->Arg(kAllCores)->UseRealTime();
#endif

// --- a chain of point nodes --------------------------------------------------

// a + b clamped to 255, in the form the compiler turns into a saturating
// vector add.
inline uint8_t AddSaturated(uint8_t a, uint8_t b)
{
    // The sum wraps modulo 256, and a wrapped sum is smaller than either operand: 250 + 10 gives
    // 4, which is below 250, so the result is 255. 200 + 55 gives exactly 255 and passes through.
    const uint8_t sum = static_cast<uint8_t>(a + b);
    return sum < a ? 255 : sum;
}

// out = saturate(in + add), 8-bit RGBA.
class BenchPoint : public Filter {
public:
    // `add` is narrowed to a byte when rendering, so it has to lie in 0 to 255.
    BenchPoint(const FilterPtr& input, int add) : add_(add) { AddInput(input); }
    const char* Name() const override { return "benchPoint"; }
    bool Equals(const FilterBase&) const override { return false; }
    // Sharing pixels between input and output is fine here: each output byte depends on the input
    // byte at the same place alone, and `RenderBand` has a branch for equal pointers.
    bool CanFuseInput() const override { return true; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t) override
    {
        VQ::Image::HostProgress<Host> progress(*host, bandIndex);
        const Layer& in = InputLayer(0);
        Layer& out = Output();
        const size_t n = size_t(band.x1 - band.x0) * 4;
        const uint8_t add = static_cast<uint8_t>(add_);  // a local: byte stores could otherwise alias the member
        for (int32_t y = band.y0; y < band.y1; ++y) {
            // Reports at the first row of the band and then every 32 rows, which keeps the cost
            // out of the pixel loop.
            if (((y - band.y0) & 31) == 0)
                progress.Update(uint64_t(y - band.y0), uint64_t(band.y1 - band.y0));
            const uint8_t* s = in.PixelAddress(band.x0, y);
            uint8_t* d = out.PixelAddress(band.x0, y);
            if (s == d) {
                // In place: one pointer, so the loop needs no overlap check.
                for (size_t i = 0; i < n; ++i)
                    d[i] = AddSaturated(d[i], add);
            } else {
                for (size_t i = 0; i < n; ++i)
                    d[i] = AddSaturated(s[i], add);
            }
        }
    }

private:
    int add_;
};

// `app` comes first because the wrapper and both layers are built on it. The wrapped layers refer
// to `source` and `target`, so the graph and the direct benchmarks work on the same pixels.
struct BigImage {
    AppHost app;
    HostWrapper<AppHost> host{app};
    AppLayer source{&app}, target{&app};
    LayerPtr sourceLayer, targetLayer;
    BigImage(int w, int h)
    {
        source.Allocate({0, 0, w, h}, 8);
        target.Allocate({0, 0, w, h}, 8);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * 4; ++x)
                source.data[int64_t(y) * source.rowStride + x] = static_cast<uint8_t>(x * 7 + y * 3);
        // Touch the target once so that no run pays its page faults.
        std::memset(target.data, 0, size_t(target.rowStride) * size_t(h));
        sourceLayer = host.WrapLayer(&source);
        targetLayer = host.WrapLayer(&target);
    }
};

BigImage& Image24()
{
    // Built on first use and shared by the benchmarks that follow, so the thread count stored in
    // its host carries over until one of them sets it again.
    static BigImage image(kWidth, kHeight);
    return image;
}

void BM_PointChain5_Graph(benchmark::State& state)
{
    BigImage& im = Image24();
    im.app.threadCount.store(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        // The graph is rebuilt in each iteration, so the time includes making the nodes and
        // preparing the render as well as the pixel work.
        FilterPtr node = std::make_shared<FilterLayer>(im.sourceLayer.get());
        for (int i = 0; i < 5; ++i)
            node = std::make_shared<BenchPoint>(node, 1);
        FilterBase::RenderCpuInto(*node, im.host, *im.targetLayer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_PointChain5_Graph)->Arg(1)->Arg(kAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same result in one pass on the same parallel-for: what fusing the
// chain would give.
struct DirectJob {
    const AppLayer* in;
    AppLayer* out;
};
// Rows are split as i * h / n, so neighbouring bands meet exactly and the last one ends at h. With
// h = 4000 and n = 15 the first two bands are 0 to 266 and 266 to 533. The right and bottom edges
// serve as width and height, which holds because the images start at (0, 0).
int DirectBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    auto* job = static_cast<DirectJob*>(user);
    const int h = job->in->rect.y1, y0 = int(i * uint64_t(h) / n), y1 = int((i + 1) * uint64_t(h) / n);
    const size_t row = size_t(job->in->rect.x1) * 4;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = job->in->data + int64_t(y) * job->in->rowStride;
        uint8_t* d = job->out->data + int64_t(y) * job->out->rowStride;
        // One saturating add of 5 equals five of 1: 253 ends at 255 either way, and 100 ends at
        // 105.
        for (size_t k = 0; k < row; ++k)
            d[k] = AddSaturated(s[k], 5);
    }
    return 0;
}

void BM_PointChain5_OnePass(benchmark::State& state)
{
    BigImage& im = Image24();
    Sys::ThreadCountField field{static_cast<uint64_t>(state.range(0))};
    DirectJob job{&im.source, &im.target};
    for (auto _ : state)
        Sys::Thread::thread(field, &DirectBand, &job, 0);
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_PointChain5_OnePass)->Arg(1)->Arg(kAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PointChain5_OpenCV(benchmark::State& state)
{
    BigImage& im = Image24();
    // Both matrices wrap the existing pixels without copying. The destination already has the
    // right size and type, so `cv::add` writes into it instead of allocating.
    cv::Mat src(kHeight, kWidth, CV_8UC4, im.source.data, size_t(im.source.rowStride));
    cv::Mat dst(kHeight, kWidth, CV_8UC4, im.target.data, size_t(im.target.rowStride));
    // The thread count is global to OpenCV, so it is saved here and put back after the loop.
    const int previous = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The first add moves the image from source to destination; the remaining four work in
        // place, making five in all.
        cv::add(src, cv::Scalar::all(1), dst);
        for (int i = 1; i < 5; ++i)
            cv::add(dst, cv::Scalar::all(1), dst);
    }
    cv::setNumThreads(previous);
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_PointChain5_OpenCV)->Arg(1)->Arg(kAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the memory estimate predicts for a chain of 10 point nodes against
// keeping every node's output.
void BM_PeakEstimate_Chain10(benchmark::State& state)
{
    BigImage& im = Image24();
    uint64_t peak = 0;
    for (auto _ : state) {
        FilterPtr node = std::make_shared<FilterLayer>(im.sourceLayer.get());
        for (int i = 0; i < 10; ++i)
            node = std::make_shared<BenchPoint>(node, 1);
        // The request comes first, giving the graph the region and format to be estimated. No
        // pixels are rendered; the result is then read from the root node.
        node->Request(*im.targetLayer->Rect(), Layer::Format(*im.targetLayer));
        FilterBase::EstimatePeakMemory(*node, nullptr);
        peak = node->peakMemory;
    }
    const double mb = 1024.0 * 1024.0, image = double(kWidth) * kHeight * 4;
    state.counters["peak_MB"] = double(peak) / mb;
    // At 6000 x 4000 one image is 96,000,000 bytes, about 91.6 MB, so eleven of them come to about
    // 1007 MB.
    state.counters["naive_MB"] = 11 * image / mb;  // the source and ten outputs
}
BENCHMARK(BM_PeakEstimate_Chain10)->Iterations(3);

// --- result cache: pan refill against a full render --------------------------

// Mean over a (2r+1)^2 window clamped to the input's pixels.
class BenchBox : public Filter {
public:
    BenchBox(const FilterPtr& input, int radius) : r_(radius) { AddInput(input); }
    const char* Name() const override { return "benchBox"; }
    // The window reaches r pixels past each side. At radius 4, the region {100, 100, 1060, 640}
    // needs up to {96, 96, 1064, 644}.
    Rect InputRegion(const Rect& region, int input) override { return ExpandedInputRegion(region, {-r_, -r_, r_, r_}, input); }
    void RenderBand(const Rect& band, uint64_t, int64_t) override
    {
        const Layer& in = InputLayer(0);
        Layer& out = Output();
        const Rect ir = *in.Rect();
        // Radius 4 gives 81 samples. Their largest sum is 81 * 255 = 20655, well within an int.
        const int n = (2 * r_ + 1) * (2 * r_ + 1);
        for (int32_t y = band.y0; y < band.y1; ++y)
            for (int32_t x = band.x0; x < band.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    int s = 0;
                    for (int dy = -r_; dy <= r_; ++dy) {
                        // The rectangle excludes its end, hence the - 1. Positions outside the
                        // input repeat its edge pixel, so the divisor stays the same at the
                        // borders; the input must not be empty.
                        const int32_t yy = std::clamp(y + dy, ir.y0, ir.y1 - 1);
                        for (int dx = -r_; dx <= r_; ++dx)
                            s += in.PixelAddress(std::clamp(x + dx, ir.x0, ir.x1 - 1), yy)[c];
                    }
                    // Adding n / 2 rounds to nearest. With n = 81, a sum of 121 gives 161 / 81 = 1
                    // and a sum of 122 gives 162 / 81 = 2.
                    out.PixelAddress(x, y)[c] = static_cast<uint8_t>((s + n / 2) / n);
                }
    }

private:
    int r_;
};

struct Preview {
    AppHost app;
    HostWrapper<AppHost> host{app};
    AppLayer source{&app};
    LayerPtr sourceLayer;
    // Lives as long as the preview, while `Render` makes a new cache node for each call. This is
    // what carries a result from one call to the next.
    FilterCache::Store store;
    Preview()
    {
        source.Allocate({0, 0, 1600, 1000}, 8);
        for (int y = 0; y < 1000; ++y)
            for (int x = 0; x < 1600 * 4; ++x)
                source.data[int64_t(y) * source.rowStride + x] = static_cast<uint8_t>(x * 5 + y * 11);
        sourceLayer = host.WrapLayer(&source);
    }
    // The graph and the target layer are made anew for each call, so both pan benchmarks pay for
    // them equally.
    void Render(const Rect& region)
    {
        auto cache = std::make_shared<FilterCache>(&store, std::make_shared<BenchBox>(std::make_shared<FilterLayer>(sourceLayer.get()), 4));
        LayerPtr target = host.NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*cache, host, *target);
    }
};

// The preview (960 x 540) panned by 10 pixels, back and forth.
void BM_CachePanRefill(benchmark::State& state)
{
    Preview p;
    p.app.threadCount.store(static_cast<uint64_t>(state.range(0)));
    // Fills the store before timing starts, so the first timed render already has an earlier
    // result to reuse.
    p.Render({100, 100, 1060, 640});
    int step = 0;
    for (auto _ : state) {
        // Odd steps use 110 and even ones 100, so every render differs from the one before, the
        // priming one included. Of 960 columns 950 overlap; the new strip is 1060 to 1070 going
        // right and 100 to 110 coming back.
        const int x = (++step & 1) ? 110 : 100;
        p.Render({x, 100, x + 960, 640});
    }
}
BENCHMARK(BM_CachePanRefill)->Arg(1)->Arg(kAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheFullRender(benchmark::State& state)
{
    Preview p;
    p.app.threadCount.store(static_cast<uint64_t>(state.range(0)));
    int step = 0;
    for (auto _ : state) {
        // Dropping the stored layer leaves nothing to reuse, so each of the same two regions is
        // computed in full.
        p.store.layer.reset();
        const int x = (++step & 1) ? 110 : 100;
        p.Render({x, 100, x + 960, 640});
    }
}
BENCHMARK(BM_CacheFullRender)->Arg(1)->Arg(kAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
