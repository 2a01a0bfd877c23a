// The blur family's device programs on PoCL (which runs on the same cores)
// beside the CPU render of the same node, 24 megapixels of RGBA 8-bit: the
// Gaussian convolution at full resolution (sigma 3) and through its reduced
// path (sigma 12), the cosine-series blur (sigma 5 and 20), and the
// blur-layer mix.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "app/core/AppHost.h"
#include "gpgpu/DriverOps.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/GpuContext.h"
#include "ip/core/HostWrapper.h"
#include "BenchPocl.h"

namespace {

using namespace VQ::IP;


// Measures one blur node at a time, rendered either on an OpenCL device or on the CPU. The short
// functions near the end only choose the node, the sigma and the route, and Run does the rest. It
// makes the layers once, then on each pass builds the filter graph and renders it into the same
// target, so both routes start from the same graph. The graph holds raw pointers to the layers,
// which therefore have to outlive it.
enum class Kind { Convolve, Series, Mix };

// kind: which node; device: on PoCL, else on the CPU.
void Run(benchmark::State& state, Kind kind, float sigma, bool device)
{
    VQ::Bench::PoclContext gpu;
    // The device is checked only when it is wanted, so the CPU runs do not depend on one.
    // SkipWithError does not leave the function by itself, hence the return.
    if (device && !gpu.context->device) {
        state.SkipWithError("no OpenCL CPU device (PoCL)");
        return;
    }
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> host{app};
    LayerPtr source = VQ::Bench::MakeNoiseLayer(host, 8, 5);
    LayerPtr other = VQ::Bench::MakeNoiseLayer(host, 8, 6);
    LayerPtr target = host.NewLayer();
    target->Allocate({0, 0, VQ::Bench::kW, VQ::Bench::kH}, 8, 4);
    // Building the graph belongs to the pass, so its cost is part of the measured time on both
    // routes.
    auto render = [&] {
        FilterPtr leaf = std::make_shared<FilterLayer>(source.get());
        FilterPtr top;
        if (kind == Kind::Convolve) {
            top = std::make_shared<GaussianConvolveFilter>(leaf, BlurSigma{sigma, sigma, 0.0f}, 0, 0);
        } else if (kind == Kind::Series) {
            top = std::make_shared<GaussianBlurFilter>(leaf, BlurSigma{sigma, sigma, 0.0f}, 0, 0);
        } else {
            // The mix ends up with three inputs in this order: source through leaf, other, then
            // source again. sigma has no effect here.
            auto mix = std::make_shared<BlurLayersMixFilter>(leaf, 0.0f, 0.85f);
            mix->AddInput(std::make_shared<FilterLayer>(other.get()));
            mix->AddInput(std::make_shared<FilterLayer>(source.get()));
            top = mix;
        }
        if (device) {
            // Held for this block only, so the lock is taken and released once per pass and counts
            // in the device times.
            GPGPUContext::ScopedLock lock(gpu.context, false);
            FilterBase::RenderGpuInto(*top, host, lock.Lock(), *target);
        } else {
            FilterBase::RenderCpuInto(*top, host, *target);
        }
    };
    render();  // builds the programs once
    for (auto _ : state)
        render();
    // The value is the megapixels of one pass. The flag multiplies it by the iterations and
    // divides by the time, so 4 passes of 24 megapixels in 2 seconds read as 48.
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(VQ::Bench::kW) * VQ::Bench::kH / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ConvolveSigma3(benchmark::State& s, bool device) { Run(s, Kind::Convolve, 3.0f, device); }
void BM_ConvolveSigma12(benchmark::State& s, bool device) { Run(s, Kind::Convolve, 12.0f, device); }
void BM_SeriesBlurSigma5(benchmark::State& s, bool device) { Run(s, Kind::Series, 5.0f, device); }
void BM_SeriesBlurSigma20(benchmark::State& s, bool device) { Run(s, Kind::Series, 20.0f, device); }
void BM_BlurLayersMix(benchmark::State& s, bool device) { Run(s, Kind::Mix, 0.0f, device); }

// The second macro argument only labels the run; the bool after it reaches device, so the two runs
// of a pair differ in route alone.
BENCHMARK_CAPTURE(BM_ConvolveSigma3, pocl, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvolveSigma3, cpu, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvolveSigma12, pocl, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvolveSigma12, cpu, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SeriesBlurSigma5, pocl, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SeriesBlurSigma5, cpu, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SeriesBlurSigma20, pocl, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SeriesBlurSigma20, cpu, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlurLayersMix, pocl, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BlurLayersMix, cpu, false)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
