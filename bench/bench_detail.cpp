// Detail filters at 24 megapixels (6000 x 4000): minimum and maximum against
// cv::dilate / cv::erode over the radius, sharpen against cv::medianBlur(3),
// difference against cv::absdiff, and a plain copy, in one run. Velura
// renders on all cores through the application host; OpenCV uses its own
// thread pool. The minimum/maximum passes on PoCL also run with one block
// of outputs per work item beside the engine's runs of eight.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "app/core/AppHost.h"
#include "BenchPocl.h"
#include "BenchSupport.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/core/GpuContext.h"
#include "ip/core/HostWrapper.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"

namespace {

using namespace VQ::IP;

using VQ::Bench::kH;
using VQ::Bench::kW;

struct Bench {
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr a, b, out;
    cv::Mat ma, mb, mo;

    explicit Bench(int bits)
    {
        a = Make(bits, 1);
        b = Make(bits, 2);
        out = Make(bits, 0);
        int type = bits == 8 ? CV_8UC4 : CV_32FC4;
        ma = cv::Mat(kH, kW, type, a->Data(), static_cast<size_t>(a->RowStride()));
        mb = cv::Mat(kH, kW, type, b->Data(), static_cast<size_t>(b->RowStride()));
        mo = cv::Mat(kH, kW, type);
    }
    LayerPtr Make(int bits, uint32_t seed) { return VQ::Bench::MakeNoiseLayer(host, bits, seed); }
    void Run(const FilterPtr& node) { FilterBase::RenderCpuInto(*node, host, *out); }
    FilterPtr LeafA() { return std::make_shared<FilterLayer>(a.get()); }
    FilterPtr LeafB() { return std::make_shared<FilterLayer>(b.get()); }
};

Bench& Bench8()
{
    static Bench b(8);
    return b;
}

void SetRate(benchmark::State& s) { s.SetItemsProcessed(s.iterations() * int64_t(kW) * kH); }

void BM_Copy(benchmark::State& s)
{
    // A plain copy of the image on all cores: the alpha copy of two leaves.
    Bench& b = Bench8();
    for (auto _ : s)
        b.Run(std::make_shared<CopyAlphaFilter>(b.LeafA(), b.LeafB()));
    SetRate(s);
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvCopy(benchmark::State& s)
{
    Bench& b = Bench8();
    for (auto _ : s)
        b.ma.copyTo(b.mo);
    SetRate(s);
}
BENCHMARK(BM_CvCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Max(benchmark::State& s)
{
    Bench& b = Bench8();
    const int r = static_cast<int>(s.range(0));
    for (auto _ : s)
        b.Run(std::make_shared<MaxFilter>(b.LeafA(), r, r));
    SetRate(s);
}
BENCHMARK(BM_Max)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Arg(32)->Arg(50)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Min(benchmark::State& s)
{
    Bench& b = Bench8();
    const int r = static_cast<int>(s.range(0));
    for (auto _ : s)
        b.Run(std::make_shared<MinFilter>(b.LeafA(), r, r));
    SetRate(s);
}
BENCHMARK(BM_Min)->Arg(1)->Arg(5)->Arg(20)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvDilate(benchmark::State& s)
{
    Bench& b = Bench8();
    const int r = static_cast<int>(s.range(0));
    cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
    for (auto _ : s)
        cv::dilate(b.ma, b.mo, k);
    SetRate(s);
}
BENCHMARK(BM_CvDilate)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Arg(32)->Arg(50)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvErode(benchmark::State& s)
{
    Bench& b = Bench8();
    const int r = static_cast<int>(s.range(0));
    cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
    for (auto _ : s)
        cv::erode(b.ma, b.mo, k);
    SetRate(s);
}
BENCHMARK(BM_CvErode)->Arg(1)->Arg(5)->Arg(20)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sharpen(benchmark::State& s)
{
    Bench& b = Bench8();
    for (auto _ : s)
        b.Run(std::make_shared<SharpenFilter>(b.LeafA(), 0.5f));
    SetRate(s);
}
BENCHMARK(BM_Sharpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvMedianSharpen(benchmark::State& s)
{
    // The same sharpen: the 3 x 3 median, then c + (c - m) x scale.
    Bench& b = Bench8();
    cv::Mat m;
    for (auto _ : s) {
        cv::medianBlur(b.ma, m, 3);
        cv::addWeighted(b.ma, 2.5, m, -1.5, 0.0, b.mo);
    }
    SetRate(s);
}
BENCHMARK(BM_CvMedianSharpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// Grain (the skin graph's "Preserve Small Detail") and sharpen in the
// generic, the SSE4.1 and the AVX2 build (arg 1: 0 grain, 1 sharpen), on
// all cores; an AVX2 word on a processor without AVX2 runs the SSE4.1 build.
void BM_GrainSharpenBuilds(benchmark::State& s)
{
    Bench& b = Bench8();
    VQ::CpuFeatures word = static_cast<VQ::CpuFeatures>(s.range(0));
    if (!VQ::RunsAvx2Build(VQ::DetectCpuFeatures()))
        word &= ~VQ::CpuFeatures(VQ::kCpuAVX | VQ::kCpuAVX2FMA);
    VQ::Testing::ScopedCpuFeatures force(word);
    for (auto _ : s) {
        if (s.range(1) == 0)
            b.Run(std::make_shared<GrainFilter>(b.LeafA(), b.LeafB(), 0.75f));
        else
            b.Run(std::make_shared<SharpenFilter>(b.LeafA(), 0.5f));
    }
    SetRate(s);
}
constexpr int64_t kSse41Word = VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3 | VQ::kCpuSSE41;
BENCHMARK(BM_GrainSharpenBuilds)
    ->ArgsProduct({{0, kSse41Word, kSse41Word | VQ::kCpuAVX | VQ::kCpuAVX2FMA}, {0, 1}})
    ->ArgNames({"features", "sharpen"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Difference(benchmark::State& s)
{
    Bench& b = Bench8();
    for (auto _ : s)
        b.Run(std::make_shared<DifferenceFilter>(b.LeafA(), b.LeafB()));
    SetRate(s);
}
BENCHMARK(BM_Difference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvAbsdiff(benchmark::State& s)
{
    Bench& b = Bench8();
    for (auto _ : s)
        cv::absdiff(b.ma, b.mb, b.mo);
    SetRate(s);
}
BENCHMARK(BM_CvAbsdiff)->Unit(benchmark::kMillisecond)->UseRealTime();

// The generic builds, for the ratio of the vector builds, on one band.
void BM_MaxGenericVsSimd(benchmark::State& s)
{
    Bench& b = Bench8();
    VQ::Testing::ScopedCpuFeatures force(static_cast<VQ::CpuFeatures>(s.range(0)));
    for (auto _ : s)
        b.Run(std::make_shared<MaxFilter>(b.LeafA(), 5, 5));
    SetRate(s);
}
BENCHMARK(BM_MaxGenericVsSimd)->Arg(0)->Arg(VQ::kCpuSSE2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
namespace {
void BM_MaxPass(benchmark::State& s)
{
    Bench& b = Bench8();
    const int r = static_cast<int>(s.range(0));
    for (auto _ : s)
        b.Run(std::make_shared<MaxFilter>(b.LeafA(), s.range(1) ? r : 0, s.range(1) ? 0 : r));
    SetRate(s);
}
BENCHMARK(BM_MaxPass)->Args({5, 1})->Args({5, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
}
namespace {
// One thread against the same one-thread OpenCV call.
void BM_MaxOneThread(benchmark::State& s)
{
    Bench& b = Bench8();
    b.app.threadCount.store(1);
    const int r = static_cast<int>(s.range(0));
    for (auto _ : s)
        b.Run(std::make_shared<MaxFilter>(b.LeafA(), r, r));
    b.app.threadCount.store(0);
    SetRate(s);
}
BENCHMARK(BM_MaxOneThread)->Arg(5)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
}
namespace {
// The minimum/maximum passes on PoCL (the same cores), straight through the
// driver: the launch the engine makes (runs of eight blocks of outputs per
// work item) beside one block per work item (as many items along a line as
// it has blocks), with the same kernels. 4000 x 3000 RGBA 8-bit, both passes
// through a buffer between them; arg 0 the radius, 1 blocks per item.
void BM_MaxPassesOnPocl(benchmark::State& state)
{
    VQ::Bench::PoclContext gpu;
    GPGPUContext* c = gpu.context.get();
    if (!c->device) {
        state.SkipWithError("no OpenCL CPU device (PoCL)");
        return;
    }
    const VQ::GPGPU::DriverOps& ops = *c->ops;
    const int32_t r = static_cast<int32_t>(state.range(0));
    const int per = static_cast<int>(state.range(1));
    Bench& b = Bench8();
    auto node = std::make_shared<MaxFilter>(b.LeafA(), r, r);
    node->program = GPGPUProgram::MakeShared();
    node->program->context = c;
    const PixelFormat f{};
    node->BuildProgram(b.host, c, f);
    if (!node->program->handle || !node->rowProgram || !node->rowProgram->handle) {
        state.SkipWithError("the pass programs did not build");
        return;
    }
    const int32_t w = VQ::Bench::Sized(4000, 160), h = VQ::Bench::Sized(3000, 120);
    const Rect out{0, 0, w, h}, in{-r, -r, w + r, h + r};
    const Rect between{out.x0, in.y0, out.x1, in.y1};
    const int32_t stride = 4 * (in.x1 - in.x0);
    std::vector<uint8_t> pixels(size_t(stride) * size_t(in.y1 - in.y0));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 2654435761u) >> 24);
    VQ::GPGPU::Buffer* wrapped = ops.WrapHostMemory(c->host, c->device, &in, &f, pixels.data(), stride);
    VQ::GPGPU::Buffer* src = ops.CreateTempBuffer(c->host, c->device, &in, &f, VQ::GPGPU::kUsageReadWrite);
    VQ::GPGPU::Buffer* temp = ops.CreateTempBuffer(c->host, c->device, &between, &f, VQ::GPGPU::kUsageReadWrite);
    VQ::GPGPU::Buffer* dst = ops.CreateTempBuffer(c->host, c->device, &out, &f, VQ::GPGPU::kUsageReadWrite);
    ops.CopyBuffer(c->host, c->device, &in, &in, wrapped, src);
    const std::vector<KernelParam> rows = node->PassLaunchParams(1, between, per);
    const std::vector<KernelParam> columns = node->PassLaunchParams(2, out, per);
    for (auto _ : state) {
        ops.RunProgram(c->host, c->device, node->rowProgram->handle, &between, temp, &src, 1, rows.data());
        ops.RunProgram(c->host, c->device, node->program->handle, &out, dst, &temp, 1, columns.data());
        ops.BufferControl(c->host, c->device, dst, VQ::GPGPU::kBufferControlWait, 0, nullptr);
    }
    for (VQ::GPGPU::Buffer* buffer : {dst, temp, src, wrapped})
        ops.FreeBuffer(c->host, c->device, buffer);
    node->program.reset();
    node->rowProgram.reset();
    state.counters["MP/s"] =
        benchmark::Counter(double(out.x1) * out.y1 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MaxPassesOnPocl)
    ->ArgsProduct({{2, 5, 20}, {8, 1}})
    ->ArgNames({"radius", "blocksPerItem"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
}
