// Point colour filters at 24 megapixels (6000 x 4000) on all cores: HSV
// correction against a cv::cvtColor round trip, edges against cv::magnitude,
// tint, ramp, gradient and light burst, and two copies in the same run: an
// alpha copy (a point filter reading two images) and a plain row copy. Run
// with --benchmark_enable_random_interleaving=true on a shared machine, so
// that the filters and the copies see the same load.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>

#include "app/core/AppHost.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/GradientFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "BenchSupport.h"
#include "ip/core/HostWrapper.h"
#include "ip/colour/LightBurstFilter.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"

namespace {

using namespace VQ::IP;

using VQ::Bench::kH;
using VQ::Bench::kW;

// Two noise inputs and an output of one depth, kept with the host that allocated them. The
// members' order matters: host is built from app, and the constructor's body calls Make, which
// needs both host and bits ready.
struct Images {
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr a, b, out;
    int bits;

    explicit Images(int bits) : bits(bits)
    {
        a = Make(1);
        b = Make(2);
        // Filling the output as well touches its memory before the first timed render writes
        // there.
        out = Make(0);
    }
    LayerPtr Make(uint32_t seed)
    {
        LayerPtr l = host.NewLayer();
        l->Allocate({0, 0, kW, kH}, bits, 4);
        // The state runs on from row to row, so rows differ, and a seed gives the same picture in
        // each run. Unsigned arithmetic wraps by definition; seed 0 starts at 1.
        uint32_t s = seed * 2654435761u + 1;
        for (int y = 0; y < kH; ++y) {
            uint8_t* p = l->PixelAddress(0, y);
            for (int i = 0; i < kW * 4; ++i) {
                s = s * 1664525u + 1013904223u;
                // The high bits are used because the low bits of such a generator repeat quickly.
                // For floats, s >> 8 leaves 24 bits, which a float holds exactly, and dividing by
                // 2^24 gives values from 0 up to but not including 1. Any depth other than 8 is
                // written as float.
                if (bits == 8)
                    p[i] = static_cast<uint8_t>(s >> 24);
                else
                    reinterpret_cast<float*>(p)[i] = static_cast<float>(s >> 8) / 16777216.0f;
            }
        }
        return l;
    }
    // A header over the layer's own memory, with the layer's stride as its step; nothing is
    // copied, so the layer must outlive the matrix.
    cv::Mat Mat(const LayerPtr& l) const
    {
        return cv::Mat(kH, kW, bits == 8 ? CV_8UC4 : CV_32FC4, l->Data(), static_cast<size_t>(l->RowStride()));
    }
    // Each render overwrites the same output, so no allocation of it falls into the timing.
    void Run(const FilterPtr& node) { FilterBase::RenderCpuInto(*node, host, *out); }
    // The leaf gets a raw pointer; the layer stays owned by this struct, which must outlive the
    // node.
    FilterPtr A() { return std::make_shared<FilterLayer>(a.get()); }
    FilterPtr B() { return std::make_shared<FilterLayer>(b.get()); }
};

// Each set is built on first request and lives until exit, so a filtered run pays just for the
// depths it uses. At 6000 x 4000 the 8-bit set takes 3 * 96 MB and the float set 3 * 384 MB.
// Callers fetch it before their timed loop, and share its state, the thread count included.
Images& Img(int bits)
{
    if (bits == 8) {
        static Images i8(8);
        return i8;
    }
    static Images f(32);
    return f;
}

// An item is a pixel, not a channel. The product is taken in 64 bits: at 24 million pixels, 90
// iterations already exceed 32-bit signed range.
void Rate(benchmark::State& s) { s.SetItemsProcessed(s.iterations() * int64_t(kW) * kH); }

// The floor of every point filter: a node that copies its input's rows, run
// through the same bands and threads as the filters.
class RowCopy : public Filter {
public:
    explicit RowCopy(const FilterPtr& input) { AddInput(input); }
    const char* Name() const override { return "rowCopy"; }
    void RenderBand(const Rect& band, uint64_t, int64_t) override
    {
        // The output's pixel size serves for both layers, so input and output must have the same
        // format. A full-width 8-bit band copies 6000 * 4 = 24000 bytes a row.
        const size_t bytes = static_cast<size_t>(band.x1 - band.x0) * static_cast<size_t>(Output().PixelStride());
        for (int32_t y = band.y0; y < band.y1; ++y)
            std::memcpy(Output().PixelAddress(band.x0, y), InputLayer(0).PixelAddress(band.x0, y), bytes);
    }
};

void BM_PointRowCopy(benchmark::State& s)
{
    Images& im = Img(static_cast<int>(s.range(0)));
    for (auto _ : s)
        im.Run(std::make_shared<RowCopy>(im.A()));
    Rate(s);
}
// Real time, because the bands run on several threads and the calling thread's CPU time would miss
// the others' work.
BENCHMARK(BM_PointRowCopy)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PointCopy(benchmark::State& s)
{
    Images& im = Img(static_cast<int>(s.range(0)));
    for (auto _ : s)
        im.Run(std::make_shared<CopyAlphaFilter>(im.A(), im.B()));
    Rate(s);
}
BENCHMARK(BM_PointCopy)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HSVCC(benchmark::State& s)
{
    Images& im = Img(static_cast<int>(s.range(0)));
    for (auto _ : s)
        im.Run(std::make_shared<HSVCCFilter>(im.A(), 0.1f, 0.2f, -0.1f));
    Rate(s);
}
BENCHMARK(BM_HSVCC)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HSVCCGeneric(benchmark::State& s)
{
    Images& im = Img(8);
    // Feature word 0 leaves the kernels no instruction set to choose, and holds until the function
    // returns. The amounts are those of BM_HSVCC, so the two times can be compared.
    VQ::Testing::ScopedCpuFeatures force(0);
    for (auto _ : s)
        im.Run(std::make_shared<HSVCCFilter>(im.A(), 0.1f, 0.2f, -0.1f));
    Rate(s);
}
BENCHMARK(BM_HSVCCGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvHsvRoundTrip(benchmark::State& s)
{
    Images& im = Img(static_cast<int>(s.range(0)));
    cv::Mat bgr, hsv, back;
    // OpenCV's HSV conversion works on three channels, so alpha is dropped before the timing. The
    // float images already lie in the 0 to 1 range it expects.
    cv::cvtColor(im.Mat(im.a), bgr, cv::COLOR_BGRA2BGR);
    for (auto _ : s) {
        cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
        cv::cvtColor(hsv, back, cv::COLOR_HSV2BGR);
    }
    Rate(s);
}
BENCHMARK(BM_CvHsvRoundTrip)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Edges(benchmark::State& s)
{
    Images& im = Img(32);
    for (auto _ : s)
        im.Run(std::make_shared<EdgesFilter>(im.A(), im.B(), true, 0.0f));
    Rate(s);
}
BENCHMARK(BM_Edges)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvMagnitude(benchmark::State& s)
{
    // The same magnitude over all four channels, as single-channel planes.
    Images& im = Img(32);
    // reshape(1) views 6000 four-channel pixels as 24000 single values a row, without copying.
    cv::Mat a = im.Mat(im.a).reshape(1), b = im.Mat(im.b).reshape(1), o;
    for (auto _ : s)
        cv::magnitude(a, b, o);
    Rate(s);
}
BENCHMARK(BM_CvMagnitude)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tint(benchmark::State& s)
{
    Images& im = Img(static_cast<int>(s.range(0)));
    TintParams p;
    const float amounts[4] = {0, 0.33f, 0.66f, 1};
    for (int k = 0; k < 4; ++k) {
        p.amount[k] = amounts[k];
        // Colours run from 0 (k = 0, c = 0) to 0.75 + 0.2 = 0.95 (k = 3, c = 2), so they stay
        // within 0 to 1.
        for (int c = 0; c < 3; ++c)
            p.color[k][c] = 0.25f * k + 0.1f * c;
    }
    for (auto _ : s)
        im.Run(std::make_shared<TintFilter>(im.A(), p));
    Rate(s);
}
BENCHMARK(BM_Tint)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ramp(benchmark::State& s)
{
    Images& im = Img(8);
    RampParams p{0.25f, 0.75f, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 2000}, {6000, 2000}};
    // The node has no input layer, so the time is that of computing and writing pixels.
    for (auto _ : s)
        im.Run(std::make_shared<RampFilter>(p));
    Rate(s);
}
BENCHMARK(BM_Ramp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gradient(benchmark::State& s)
{
    Images& im = Img(8);
    GradientParams g{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}}, {{1000, 1000}, {5000, 1000}, {1000, 3000}, {5000, 3000}}};
    for (auto _ : s)
        im.Run(std::make_shared<GradientFilter>(g));
    Rate(s);
}
BENCHMARK(BM_Gradient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LightBurst(benchmark::State& s)
{
    // Linear in the number of samples.
    Images& im = Img(8);
    // With 2 and 8 samples, the difference of the two times divided by 6 is the cost of one
    // sample.
    for (auto _ : s)
        im.Run(std::make_shared<LightBurstFilter>(im.A(), static_cast<float>(s.range(0)), 3000.0f, 2000.0f, 0.5f));
    Rate(s);
}
BENCHMARK(BM_LightBurst)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Each build of the 8-bit tint and HSV kernels against the row copy, on one
// thread and on all cores, in the same run. Arguments: what (0 row copy,
// 1 tint, 2 HSV), build (0 generic, 1 SSE2, 2 SSSE3, 3 SSE4.1), threads (0 =
// all cores).
void BM_PointBuild(benchmark::State& s)
{
    // Each word includes the sets below it; the second argument indexes this table and names
    // alike.
    static const VQ::CpuFeatures words[] = {0, VQ::kCpuSSE2, VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3,
                                            VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3 | VQ::kCpuSSE41};
    static const char* const names[] = {"generic", "SSE2", "SSSE3", "SSE4.1"};
    Images& im = Img(8);
    // Set on the shared 8-bit images, hence the reset to 0 after the loop: without it, later
    // benchmarks on them would keep this count.
    im.app.threadCount.store(static_cast<uint64_t>(s.range(2)));
    VQ::Testing::ScopedCpuFeatures force(words[s.range(1)]);
    TintParams p;
    const float amounts[4] = {0, 0.33f, 0.66f, 1};
    for (int k = 0; k < 4; ++k) {
        p.amount[k] = amounts[k];
        for (int c = 0; c < 3; ++c)
            p.color[k][c] = 0.25f * k + 0.1f * c;
    }
    // Built once, under the forced features and outside the loop, so unlike the benchmarks above
    // the timing holds rendering alone.
    FilterPtr node = s.range(0) == 0   ? FilterPtr(std::make_shared<RowCopy>(im.A()))
                     : s.range(0) == 1 ? FilterPtr(std::make_shared<TintFilter>(im.A(), p))
                                       : FilterPtr(std::make_shared<HSVCCFilter>(im.A(), 0.1f, 0.2f, -0.1f));
    for (auto _ : s)
        im.Run(node);
    im.app.threadCount.store(0);
    Rate(s);
    static const char* const what[] = {"row copy", "tint", "HSV"};
    s.SetLabel(std::string(what[s.range(0)]) + " " + names[s.range(1)] + (s.range(2) == 1 ? " 1 thread" : " all cores"));
}
// Two filters by four builds by two thread counts make 16 runs. The row copy adds two, under build
// 0 alone, since its memcpy does not depend on the forced word.
BENCHMARK(BM_PointBuild)
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3}, {1, 0}})
    ->Args({0, 0, 1})
    ->Args({0, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
