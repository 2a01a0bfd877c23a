// The engine's GPU road on PoCL: a chain of five point nodes over a
// 24-megapixel RGBA 8-bit image rendered fused (one generated kernel) and
// unfused (one launch per node), with the launches and the bytes moved; and
// a node's program build answered from the context's program cache.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "app/core/AppHost.h"
#include "gpgpu/DriverOps.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "ip/core/HostWrapper.h"
#include "support/GpuTestNodes.h"
#include "BenchPocl.h"
#include "support/OpenCLTestSupport.h"

namespace {

using namespace VQ::IP;
using VQ::GPGPU::Buffer;
using VQ::GPGPU::DriverOps;

// The OpenCL table with counters around the calls that move pixels.
struct Counted {
    // The table's entries are plain functions with no room for state of their own, so the counts
    // are static and shared by all contexts built on Table(). They are atomic because a driver
    // call may come from any thread.
    static inline std::atomic<uint64_t> launches{0}, hostBytes{0}, deviceBytes{0};
    // Rectangles are half-open: {0, 0, 100, 50} at 4 bytes a pixel gives 100 * 50 * 4 = 20000. The
    // sides are widened before the product so that it cannot overflow 32 bits; a rectangle with x1
    // below x0 would wrap to a huge count.
    static uint64_t Bytes(const Rect& r, const PixelFormat& f)
    {
        return static_cast<uint64_t>(r.x1 - r.x0) * static_cast<uint64_t>(r.y1 - r.y0) *
               static_cast<uint64_t>(VQ::GPGPU::FormatPixelBytes(f));
    }
    static const DriverOps& Real() { return VQ::GPGPU::OpenCLDriver(); }
    // Counts the output and each input once over the launch's region, an estimate from sizes and
    // not a measurement. One input and one output at 4 bytes a pixel over 24 million pixels add
    // 192 MB.
    static int32_t RunProgram(VQ::GPGPU::Host* h, void* d, void* p, const Rect* region, Buffer* out,
                              Buffer* const* in, uint64_t n, const KernelParam* params)
    {
        ++launches;
        uint64_t b = Bytes(*region, out->format);
        for (uint64_t i = 0; i < n; ++i)
            b += Bytes(*region, in[i]->format);
        deviceBytes += b;
        return Real().RunProgram(h, d, p, region, out, in, n, params);
    }
    // Goes by the source rectangle and source format alone; the target's are passed on uncounted.
    // Each copy counts as host traffic, whichever way it goes.
    static void CopyBuffer(VQ::GPGPU::Host* h, void* d, const Rect* sr, const Rect* dr, Buffer* s, Buffer* t)
    {
        hostBytes += Bytes(*sr, s->format);
        Real().CopyBuffer(h, d, sr, dr, s, t);
    }
    // The whole rectangle is counted when it is wrapped, without the row padding that stride may
    // add.
    static Buffer* WrapHostMemory(VQ::GPGPU::Host* h, void* d, const Rect* r, const PixelFormat* f, void* data,
                                  int32_t stride)
    {
        hostBytes += Bytes(*r, *f);
        return Real().WrapHostMemory(h, d, r, f, data, stride);
    }
    static const DriverOps& Table()
    {
        // Starts from a copy of the real table, so calls not replaced here go straight to the
        // driver. The wrappers forward through Real(); through Table() they would call themselves.
        // The static keeps the reference valid for contexts that hold on to it.
        static const DriverOps ops = [] {
            DriverOps o = Real();
            o.RunProgram = &RunProgram;
            o.CopyBuffer = &CopyBuffer;
            o.WrapHostMemory = &WrapHostMemory;
            return o;
        }();
        return ops;
    }
    static void Reset() { launches = hostBytes = deviceBytes = 0; }
};


void GpuPointChain5(benchmark::State& state, bool fused)
{
    VQ::Bench::PoclContext device(Counted::Table());
    if (!device.context->device) {
        state.SkipWithError("no OpenCL CPU device (PoCL)");
        return;
    }
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr source = VQ::Bench::MakeNoiseLayer(host, 8, 3);
    LayerPtr target = host.NewLayer();
    target->Allocate({0, 0, VQ::Bench::kW, VQ::Bench::kH}, 8, 4);
    // The chain is built anew on each call, so the timing includes making the nodes and taking the
    // lock; source and target are reused.
    auto render = [&] {
        FilterPtr n = std::make_shared<FilterLayer>(source.get());
        for (int i = 0; i < 5; ++i) {
            // The factors run 0.90, 0.92, 0.94, 0.96, 0.98, so no two nodes carry the same one.
            auto p = std::make_shared<VQ::Test::GpuPointFilter>(n, 0.9f + 0.02f * i,
                                                                std::array<float, 4>{0.01f, 0.0f, 0.02f, 0.0f});
            p->fuse = fused;
            n = p;
        }
        GPGPUContext::ScopedLock lock(device.context, false);
        FilterBase::RenderGpuInto(*n, host, lock.Lock(), *target);
    };
    render();  // builds the programs once
    // Must follow the warm-up render: with 5 launches a render and 10 iterations, its launches
    // would turn 50 / 10 into 55 / 10.
    Counted::Reset();
    for (auto _ : state)
        render();
    const double runs = static_cast<double>(state.iterations());
    state.counters["launches"] = static_cast<double>(Counted::launches) / runs;
    state.counters["hostMB"] = static_cast<double>(Counted::hostBytes) / runs / 1e6;
    state.counters["deviceMB"] = static_cast<double>(Counted::deviceBytes) / runs / 1e6;
    // The benchmark library multiplies this by the iterations and divides by the time. It counts
    // the image's pixels once, not once per node.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(VQ::Bench::kW) * VQ::Bench::kH / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GpuPointChain5Fused(benchmark::State& state) { GpuPointChain5(state, true); }
void BM_GpuPointChain5Unfused(benchmark::State& state) { GpuPointChain5(state, false); }
BENCHMARK(BM_GpuPointChain5Fused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuPointChain5Unfused)->Unit(benchmark::kMillisecond)->UseRealTime();

// A node's program build when the context already holds its key: the cost a
// render pays per node once the program exists.
void BM_GpuProgramCacheHit(benchmark::State& state)
{
    VQ::Bench::PoclContext device(Counted::Table());
    if (!device.context->device) {
        state.SkipWithError("no OpenCL CPU device (PoCL)");
        return;
    }
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    auto leaf = std::make_shared<FilterLayer>();
    auto node = std::make_shared<VQ::Test::GpuPointFilter>(leaf, 1.0f, std::array<float, 4>{0, 0, 0, 0});
    // Held across the whole loop, so locking is not part of the figure.
    GPGPUContext::ScopedLock lock(device.context, false);
    GPGPUContext* c = lock.Lock();
    // Fills the context's cache; the loop then asks with the same node and the same format.
    node->BuildProgram(host, c, PixelFormat{});
    for (auto _ : state) {
        // Drops the node's own program, so that the next build has to obtain it again.
        node->program.reset();
        node->BuildProgram(host, c, PixelFormat{});
        benchmark::DoNotOptimize(node->program);
    }
}
BENCHMARK(BM_GpuProgramCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
