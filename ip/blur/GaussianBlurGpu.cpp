// The cosine-series blur on a device: program "GaussBlur" and the render of
// one whole node, a pass along x and one along y over the window the CPU
// filter reads. A pass runs the program's four stages over blocks of
// lines and positions (their arithmetic is described in GaussianBlur.cl and
// GaussBlurStages.cuh) with ten float buffers of four channels: five carries
// (a row per block of positions, and one more) and five sums (a row per
// chunk of the first window).
#include <algorithm>
#include <cmath>
#include <string>

#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverRects.h"
#include "host/FormatString.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/core/GpuSteps.h"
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

// The values a stage takes, in its order, out of the pass's values.
std::vector<KernelParam> Pick(const std::vector<KernelParam>& all, std::vector<KernelParam> head,
                              const std::vector<const char*>& names)
{
    for (const char* name : names)
        for (const KernelParam& p : all)
            if (p.name && std::string(p.name) == name)
                head.push_back(p);
    head.push_back(KernelParam{});
    return head;
}

int32_t IntNamed(const std::vector<KernelParam>& all, const char* name, int i)
{
    for (const KernelParam& p : all)
        if (p.name && std::string(p.name) == name)
            return p.value[i].i;
    return 0;
}

// One carry or sum buffer: a plain float buffer of four channels on OpenCL
// (the stages address it by lane), the driver's own scratch on CUDA.
std::shared_ptr<GPGPULayer> StageBuffer(GPGPUContext* context, const Rect& r, const PixelFormat& like, const char* node)
{
    PixelFormat cells = like;
    cells.channels = 4;
    cells.type = PixelFormat::kFloat;
    cells.white = 0;
    cells.clamp = 0;
    return NewDeviceLayer(context, r, cells, GpuBackendOf(context) != GpuBackend::Cuda, node);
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
    if (GpuBackendOf(context) != GpuBackend::OpenCL)
        return;
    // The device probe; a driver without an answer (-1) reports neither.
    haveSubgroups = context->Info(VQ::GPGPU::kInfoHasExtension, const_cast<char*>("cl_khr_subgroups")) > 0;
    lockStep = context->Info(VQ::GPGPU::kInfoSimdWidth) > 7;
    GPGPUContext* owner = (program && program->context) ? program->context : context;
    // The inputs each stage reads as plain buffers (the carries and sums,
    // not the source image).
    static const int32_t kPlainInputs[4] = {0xF, 0xF, 0x1FF, 0x1F};
    auto build = [&](std::shared_ptr<GPGPUProgram>& slot, int stage) {
        VQ::IP::ProgramSource p = StageProgram(stage);
        const std::string options = p.Options();
        BuildProgramSlot(context, slot, owner, std::move(p), options.c_str(), false, kPlainInputs[stage]);
    };
    for (int stage = 0; stage < 3; ++stage)
        build(blockPrograms[stage], stage);
    // The node's own handle last: a node has a program only when all built.
    build(program, 3);
}

void GaussianBlurFilter::RunStages(GPGPUContext* context, Buffer* target, Buffer* source, float s, int order,
                                   int axis)
{
    // The pass in its line frame: x counts the lines, y the positions.
    Rect R = target->rect;
    if (axis == 0)
        VQ::GPGPU::TransposeRect(target->rect, R);
    std::vector<KernelParam> all = PassParams(s, order, blockWidth, R);
    all.pop_back();
    all.push_back(KernelParam::Ints("order", ClampDerivativeOrder(order)));
    all.push_back(KernelParam::Ints("axis", axis));
    all.push_back(KernelParam{});
    const bool cuda = GpuBackendOf(context) == GpuBackend::Cuda;
    const int32_t Gx = IntNamed(all, "size", 0), Gy = IntNamed(all, "size", 1), D = IntNamed(all, "sum_size", 1);
    const int32_t WS = blockWidth, Wc = Gx * WS, lanes = 4 * Wc;
    std::shared_ptr<GPGPULayer> carry[5], sums[5];
    for (int k = 0; k < 5; ++k) {
        carry[k] = StageBuffer(context, {0, 0, Wc, Gy + 1}, target->format, Name());
        sums[k] = StageBuffer(context, {0, 0, Wc, D}, target->format, Name());
    }
    const KernelParam local = KernelParam::Ints("local", 4 * WS, 1, 0, 0, 2);
    auto global = [&](int32_t rows) { return KernelParam::Ints("global", lanes, rows, 0, 0, 2); };
    // The stages write into their first four inputs too (the carries or
    // sums after the first): a device that orders its commands by events
    // learns it from "outputs".
    const KernelParam writes = KernelParam::Ints("outputs", 5);
    auto head = [&](int32_t rows, bool writesInputs) {
        std::vector<KernelParam> h{global(rows), local};
        if (writesInputs && !cuda)
            h.push_back(writes);
        return h;
    };
    auto tail = [&](std::initializer_list<const char*> names) {
        // The CUDA stages always run along the columns.
        std::vector<const char*> v(names);
        v.push_back("order");
        if (!cuda)
            v.push_back("axis");
        return v;
    };
    RunOnDevice(blockPrograms[0], sums[0]->buffer,
                {sums[1]->buffer, sums[2]->buffer, sums[3]->buffer, sums[4]->buffer, source},
                Pick(all, head(D, true), tail({"dst_bounds", "carry_bounds", "r", "omega", "ak"})), Name());
    RunOnDevice(blockPrograms[1], carry[0]->buffer,
                {carry[1]->buffer, carry[2]->buffer, carry[3]->buffer, carry[4]->buffer, source},
                Pick(all, head(Gy, true), tail({"dst_bounds", "carry_bounds", "r", "cf"})), Name());
    RunOnDevice(blockPrograms[2], carry[0]->buffer,
                {carry[1]->buffer, carry[2]->buffer, carry[3]->buffer, carry[4]->buffer, sums[0]->buffer,
                 sums[1]->buffer, sums[2]->buffer, sums[3]->buffer, sums[4]->buffer},
                Pick(all, head(1, true),
                     {"size", "carry_bounds", "sum_size", "sum_bounds", "cfA0", "cfA1", "cfB0", "cfB1"}),
                Name());
    RunOnDevice(program, target,
                {carry[0]->buffer, carry[1]->buffer, carry[2]->buffer, carry[3]->buffer, carry[4]->buffer, source},
                Pick(all, head(Gy, false), tail({"carry_bounds", "r", "cf", "scale"})), Name());
}

void GaussianBlurFilter::LaunchGpuPass1(Host&, GPGPULayer& output, Buffer* target, const std::vector<Buffer*>& ins)
{
    RunStages(output.context, target, ins.at(0), sigma.sigmaX, derivativeX, 0);
}

void GaussianBlurFilter::LaunchGpuPass2(Host&, GPGPULayer& output, Buffer* target, const std::vector<Buffer*>& ins)
{
    RunStages(output.context, target, ins.at(0), sigma.sigmaY, derivativeY, 1);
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
        cut = NewDeviceLayer(context, window, output.format, false, Name());
        ops.CopyBuffer(context->host, context->device, &window, &window, in, cut->buffer);
        in = cut->buffer;
    }
    BeginGpuPasses(host);
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        RenderGpuCuda(host, output, in, window, runX, runY);
        EndGpuPass(host);
        return;
    }
    // The stages read a pass's source along either axis: the intermediate
    // keeps the input's axes, with no transposed copies between the passes.
    if (runX && runY)
        RenderGpuPasses(host, output, {in}, false);
    else if (runX)
        LaunchGpuPass1(host, output, output.buffer, {in});
    else
        LaunchGpuPass2(host, output, output.buffer, {in});
    EndGpuPass(host);
}

} // namespace VQ::IP
