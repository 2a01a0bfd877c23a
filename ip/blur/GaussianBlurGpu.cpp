// The cosine-series blur on a device: program "GaussBlur" and the render of
// one whole node, a pass along x and one along y over the window the CPU
// filter reads, each line filtered by the sliding sums of the CPU line
// kernels.
#include <algorithm>
#include <cmath>
#include <string>

#include "gpgpu/DriverOps.h"
#include "host/FormatString.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianDeviceSteps.h"
#include "ip/core/GpuProgram.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLGaussBlur[];
}

namespace VQ::IP {

namespace {

using VQ::GPGPU::Buffer;

bool Filters(float sigma, int order)
{
    GaussianSeriesCoefficients k;
    ComputeGaussianSeries(k, sigma, order, 1);
    return GaussianSeriesFilters(k, sigma, order);
}

} // namespace

VQ::IP::ProgramSource GaussianBlurFilter::StageProgram(int stage) const
{
    VQ::IP::ProgramSource p("GaussBlur", VQ::Kernels::OpenCLGaussBlur);
    std::string options, entry;
    FormatString(options, "-D WS=%d -D LOCK_STEP=%d -D HAVE_SUBGROUPS=%d", blockWidth, lockStep ? 1 : 0,
                 haveSubgroups ? 1 : 0);
    FormatString(entry, "GaussBlock%d", stage);
    p.SetOptions(options);
    p.SetExtraText(entry);
    return p;
}

void GaussianBlurFilter::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    if (!context)
        return;
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        BuildProgramCuda(host, context, f);
        return;
    }
    if (GpuBackendOf(context) == GpuBackend::OpenCL) {
        // One work item walks a whole line: only the last stage's entry is
        // built.
        VQ::IP::ProgramSource p = StageProgram(3);
        const std::string options = p.Options();
        BuildGpuProgram(context, program, std::move(p), options.c_str(), false, true, true);
    }
}

std::vector<KernelParam> GaussianBlurFilter::WindowParams(float sigma, int order, int axis, const Rect& target)
{
    // The CPU's edge rule: a line's end samples repeat for every order.
    GaussianSeriesCoefficients k;
    ComputeGaussianSeries(k, sigma, order, 1);
    const int K = k.terms;
    const float omega = static_cast<float>(2 * 3.14159265358979323846 / (2 * K + 1));
    const float scale = 1.0f / static_cast<float>(2 * K + 1);
    // One work item per line.
    const int32_t lines = axis == 0 ? target.y1 - target.y0 : target.x1 - target.x0;
    return {KernelParam::Ints("global", lines, 1, 0, 0, 2),
            KernelParam::Ints("r", K),
            KernelParam::Floats("omega", omega),
            KernelParam::Floats("ak", k.amplitude[0], k.amplitude[1], 0, 0, 2),
            KernelParam::Floats("cf", k.rotation[0], k.tail[0], k.rotation[1], k.tail[1], 4),
            KernelParam::Floats("scale", k.order == 2 ? -scale : scale),
            KernelParam::Ints("order", k.order),
            KernelParam::Ints("axis", axis),
            KernelParam{}};
}

void GaussianBlurFilter::LaunchGpuPass1(Host&, GPGPULayer& output, Buffer* target, const std::vector<Buffer*>& ins)
{
    GaussianLaunch(output.context, program, target, {ins.at(0)},
                   WindowParams(sigma.sigmaX, derivativeX, 0, target->rect), Name());
}

void GaussianBlurFilter::LaunchGpuPass2(Host&, GPGPULayer& output, Buffer* target, const std::vector<Buffer*>& ins)
{
    GaussianLaunch(output.context, program, target, {ins.at(0)},
                   WindowParams(sigma.sigmaY, derivativeY, 1, target->rect), Name());
}

void GaussianBlurFilter::RenderGpu(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    GPGPUContext* context = output.context;
    if (inputs.empty() || !inputs[0])
        throw Exception("Missing input.");
    Buffer* in = inputs[0];
    const Rect out = output.rect;
    if (IsEmpty(out))
        return;
    const VQ::GPGPU::DriverOps& ops = *context->ops;
    const bool runX = passSelector != 2 && Filters(sigma.sigmaX, derivativeX);
    const bool runY = passSelector != 1 && Filters(sigma.sigmaY, derivativeY);
    if (!runX && !runY) {
        ops.CopyBuffer(context->host, context->device, &out, &out, in, output.buffer);
        return;
    }
    // The window the CPU filter reads: the output grown by the margins,
    // within the input. A window longer than the margins repeats the
    // window's edge samples on both roads, so an input that holds more is
    // cut to it first.
    Rect window = GrowByMargins(out, GaussianMargin(sigma.sigmaX), GaussianMargin(sigma.sigmaY));
    IntersectRect(window, in->rect);
    std::shared_ptr<GPGPULayer> cut;
    if (!(window == in->rect)) {
        cut = GaussianScratch(context, window, output.format);
        ops.CopyBuffer(context->host, context->device, &window, &window, in, cut->buffer);
        in = cut->buffer;
    }
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        RenderGpuCuda(output, in, window, runX, runY);
        return;
    }
    // The line kernel writes its lines as it reads them: the intermediate
    // keeps the input's axes.
    BeginGpuPasses(host);
    if (runX && runY)
        RenderGpuPasses(host, output, {in}, false);
    else if (runX)
        LaunchGpuPass1(host, output, output.buffer, {in});
    else
        LaunchGpuPass2(host, output, output.buffer, {in});
    EndGpuPass(host);
}

} // namespace VQ::IP
