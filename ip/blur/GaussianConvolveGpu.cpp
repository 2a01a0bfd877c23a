// The Gaussian convolution on a device: the programs BuildProgram builds,
// their launch values, and the render of one node: a pass per axis at full
// resolution, or above a sigma of 4 both passes at a reduced resolution and
// two resamplings back.
#include <algorithm>
#include <cmath>
#include <string>

#include "gpgpu/DriverOps.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/GpuSteps.h"
#include "ip/core/CudaModules.h"
#include "ip/core/GpuProgram.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLConvolveX[];
extern const VQ::GPGPU::SourceChunk OpenCLConvolveY[];
extern const VQ::GPGPU::SourceChunk OpenCLConvolveBlendX[];
extern const VQ::GPGPU::SourceChunk OpenCLConvolveBlendY[];
extern const VQ::GPGPU::SourceChunk OpenCLGaussResizeX[];
extern const VQ::GPGPU::SourceChunk OpenCLGaussResizeY[];
extern const VQ::GPGPU::SourceChunk OpenCLGaussResizeBlendX[];
extern const VQ::GPGPU::SourceChunk OpenCLGaussResizeBlendY[];
extern const VQ::GPGPU::SourceChunk CudaConvolve[];
extern const VQ::GPGPU::SourceChunk CudaGaussResize[];
}

namespace VQ::IP {

namespace {

using VQ::GPGPU::Buffer;

// Whether an axis filters at all: a sigma at or below the least one never
// blurs, and a derivative is always taken.
bool AxisRuns(float sigma, int order) { return sigma > kMinBlurSigma || order >= 1; }

const char* OrderOptions(int order)
{
    return order == 2 ? "-D DERIV=2" : order == 1 ? "-D DERIV=1" : nullptr;
}

// The convolution kernels' work groups: TILE_GROUP items along the axis
// share the source samples they read through local memory when those fit in
// TILE_LIMIT samples (the kernel text's constants); otherwise each item reads
// the image itself, in groups of the driver's choice. The local block is the
// kernel's last argument either way.
constexpr int32_t kTileGroup = 64, kTileLimit = 1024;

std::vector<KernelParam> WithTile(std::vector<KernelParam> p, bool alongX)
{
    int32_t support = 1, subsample = 1;
    for (const KernelParam& q : p) {
        if (q.name && std::string(q.name) == "support")
            support = q.value[0].i;
        if (q.name && std::string(q.name) == "subsample")
            subsample = q.value[0].i;
    }
    const int64_t length = int64_t(kTileGroup - 1) * subsample + 2 * int64_t(support) - 1;
    p.pop_back();  // the end entry
    if (length <= kTileLimit) {
        p.push_back(alongX ? KernelParam::Ints("local", kTileGroup, 1, 0, 0, 2)
                           : KernelParam::Ints("local", 1, kTileGroup, 0, 0, 2));
        p.push_back(KernelParam::Ints("localmem", static_cast<int32_t>(length * 16)));
    } else {
        p.push_back(KernelParam::Ints("localmem", 16));
    }
    p.push_back(KernelParam{});
    return p;
}

} // namespace

int GpuReduction(float sigma) { return std::max(1, static_cast<int>(std::floor(sigma / 4.0f))); }

// The reduction of r along an axis by factor f: the samples at the near edge
// and every f-th position after it, up to and including the first one at or
// past the far edge's last pixel, so that the samples enclose every pixel
// (and a one-pixel rect keeps its one sample).
Rect GpuReducedRect(Rect r, bool alongX, int f)
{
    if (f <= 1 || IsEmpty(r))
        return r;
    int32_t& near = alongX ? r.x0 : r.y0;
    int32_t& far = alongX ? r.x1 : r.y1;
    const int64_t span = static_cast<int64_t>(far) - near;
    far = static_cast<int32_t>(near + (span + f - 2) / f + 1);
    return r;
}

// CUDA launches take their blocks from the callbacks, so only OpenCL's get
// the tile.
std::vector<KernelParam> BlurFilterBase::LaunchValues(GPGPUContext* context, std::vector<KernelParam> p, bool alongX)
{
    return GpuBackendOf(context) == GpuBackend::Cuda ? p : WithTile(std::move(p), alongX);
}

VQ::IP::ProgramSource BlurFilterBase::CudaProgram(bool alongX, int order)
{
    using namespace VQ::CU;
    const std::string axis = alongX ? "X" : "Y";
    if (order < 0)
        return CudaProgramSource("GaussResize", VQ::Kernels::CudaGaussResize, &LaunchGaussResize,
                                 ("GaussResize" + axis).c_str());
    std::string entry = "Convolve" + axis;
    if (order >= 1)
        entry += order == 2 ? "_2" : "_1";
    return CudaProgramSource("Convolve", VQ::Kernels::CudaConvolve, order == 2 ? &LaunchConvolve2 : &LaunchConvolve,
                             entry.c_str());
}

VQ::IP::ProgramSource BlurFilterBase::OpenCLProgram(bool alongX, int order, bool sampling)
{
    using namespace VQ::Kernels;
    const char* axis = alongX ? "X" : "Y";
    if (order < 0) {
        const VQ::GPGPU::SourceChunk* table = sampling ? (alongX ? OpenCLGaussResizeBlendX : OpenCLGaussResizeBlendY)
                                                       : (alongX ? OpenCLGaussResizeX : OpenCLGaussResizeY);
        std::string name = sampling ? "GaussResizeBlend" : "GaussResize";
        name += axis;
        return VQ::IP::ProgramSource(name, table);
    }
    const VQ::GPGPU::SourceChunk* table =
        sampling ? (alongX ? OpenCLConvolveBlendX : OpenCLConvolveBlendY) : (alongX ? OpenCLConvolveX : OpenCLConvolveY);
    std::string name = sampling ? "ConvolveBlend" : "Convolve";
    name += axis;
    if (order >= 1) {
        name += '_';
        name += static_cast<char>('0' + order);
    }
    return VQ::IP::ProgramSource(name, table);
}

void BlurFilterBase::BuildProgram(Host&, GPGPUContext* context, const PixelFormat& f)
{
    if (!context)
        return;
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        // The sampled "Blend" entries are not taken: the passes read their
        // sources point by point. (The derivative stage builds its own.)
        if (CudaProgram(true, 0).IsEmpty())
            return;
        imageSampling = 0;
        GPGPUContext* owner = (program && program->context) ? program->context : context;
        auto build = [&](std::shared_ptr<GPGPUProgram>& holder, VQ::IP::ProgramSource d) {
            BuildProgramSlot(context, holder, owner, std::move(d), nullptr, false);
        };
        build(resizeXProgram, CudaProgram(true, -1));
        build(resizeYProgram, CudaProgram(false, -1));
        build(passXProgram, CudaProgram(true, derivativeX));
        build(program, CudaProgram(false, derivativeY));
        return;
    }
    if (GpuBackendOf(context) == GpuBackend::OpenCL) {
        const int32_t key = f.type == PixelFormat::kU8     ? VQ::GPGPU::kInfoImages8
                            : f.type == PixelFormat::kU16  ? VQ::GPGPU::kInfoImagesFloating
                            : f.type == PixelFormat::kHalf ? VQ::GPGPU::kInfoImagesHalf
                                                           : VQ::GPGPU::kInfoImagesFloat;
        imageSampling = context->Info(key) > 0 ? 1 : 0;
        GPGPUContext* owner = (program && program->context) ? program->context : context;
        auto build = [&](std::shared_ptr<GPGPUProgram>& holder, VQ::IP::ProgramSource d, const char* options) {
            BuildProgramSlot(context, holder, owner, std::move(d), options, false);
        };
        const bool s = imageSampling != 0;
        build(resizeXProgram, OpenCLProgram(true, -1, s), nullptr);
        build(resizeYProgram, OpenCLProgram(false, -1, s), nullptr);
        build(passXProgram, OpenCLProgram(true, derivativeX, s), OrderOptions(derivativeX));
        build(program, OpenCLProgram(false, derivativeY, s), OrderOptions(derivativeY));
    }
}

std::vector<KernelParam> BlurFilterBase::ConvolveParams(float sigma, int order, int subsample) const
{
    const float s = std::max(0.001f, sigma);
    int n = static_cast<int>(std::ceil((order == 2 ? 3.5f : 3.0f) * s)) + 1;
    if (n % 2 == 0)
        n += 1;
    const float G0 = 1.0f / (static_cast<float>(std::sqrt(2.0 * 3.14159265358979323846)) * s);
    const float q = std::exp(-0.5f / (s * s));
    float g = G0 * (order == 0 ? 1.0f : order == 1 ? 0.0f : -1.0f);
    float w = G0 * q, r = q * q * q;
    const float q2 = q * q;
    bool sample = true, negative = false;
    for (int i = 1; i < n; ++i) {
        const float fi = static_cast<float>(i);
        float a;
        if (order == 0) {
            a = w;
        } else if (order == 1) {
            a = fi * w;
        } else {
            const float d = (fi / s) * (fi / s) - 1.0f;
            const float t = w * d;
            if (sample) {
                negative = t < 0.0f;
                sample = false;
            } else if (negative && t > 0.0f) {
                // The weights turn positive again: one more offset, so that
                // the positive lobe is summed whole.
                negative = false;
                n += 1;
            } else {
                sample = true;
            }
            a = (fi * fi / 2.0f + 1.0f) * w * d;
        }
        g += 2.0f * a;
        w *= r;
        r *= q2;
    }
    if (order == 2)
        g = g / (s * s);
    if (g != 0.0f)
        g = 1.0f / g;
    std::vector<KernelParam> p;
    if (order == 2)
        p.push_back(KernelParam::Floats("radius", s));
    p.push_back(KernelParam::Ints("support", n));
    p.push_back(KernelParam::Ints("subsample", subsample));
    p.push_back(KernelParam::Floats("ksetup", G0 * q * g, q * q * q, q2, G0 * g, 4));
    if (dtDerivative && order == 1)
        p.push_back(KernelParam::Floats("thresh", threshold));
    p.push_back(KernelParam{});
    return p;
}

void BlurFilterBase::LaunchGpuPass1(Host&, GPGPULayer& output, Buffer* target, const std::vector<Buffer*>& ins)
{
    GPGPUContext* context = output.context;
    RunOnDevice(passXProgram, target, {ins.at(0)}, LaunchValues(context, ConvolveParams(sigmaX, derivativeX, 1), true),
                Name());
}

void BlurFilterBase::LaunchGpuPass2(Host&, GPGPULayer& output, Buffer* target, const std::vector<Buffer*>& ins)
{
    GPGPUContext* context = output.context;
    RunOnDevice(program, target, {ins.at(0)}, LaunchValues(context, ConvolveParams(sigmaY, derivativeY, 1), false),
                Name());
}

void BlurFilterBase::LaunchResizeX(Buffer* target, Buffer* source, int factor)
{
    const std::vector<KernelParam> p = {
        KernelParam::Ints("maxLen", 9), KernelParam::Floats("ratio", 1.0f),
        KernelParam::Floats("filtParams", 1.0f / static_cast<float>(factor), -4.0f, 1.0f,
                            static_cast<float>(source->rect.x0 - target->rect.x0), 4),
        KernelParam{}};
    RunOnDevice(resizeXProgram, target, {source}, p, Name());
}

void BlurFilterBase::LaunchResizeY(Buffer* target, Buffer* source, int factor)
{
    const std::vector<KernelParam> p = {
        KernelParam::Ints("maxLen", 9), KernelParam::Floats("ratio", 1.0f),
        KernelParam::Floats("filtParams", 1.0f / static_cast<float>(factor), -4.0f, 1.0f,
                            static_cast<float>(source->rect.y0 - target->rect.y0), 4),
        KernelParam{}};
    RunOnDevice(resizeYProgram, target, {source}, p, Name());
}

void BlurFilterBase::RenderGpu(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    GPGPUContext* context = output.context;
    if (inputs.empty() || !inputs[0])
        throw Exception("Missing input.");
    Buffer* in = inputs[0];
    const Rect out = output.rect;
    if (IsEmpty(out))
        return;
    // The window the CPU filter reads: the output grown by the margins,
    // within the input. A support longer than the margins (the second
    // derivative's) meets the window's edges on both roads, so an input that
    // holds more is cut to it first.
    Rect window = GrowByMargins(out, GaussianMargin(sigmaX), GaussianMargin(sigmaY));
    IntersectRect(window, in->rect);
    std::shared_ptr<GPGPULayer> cut;
    if (!(window == in->rect)) {
        cut = NewDeviceLayer(context, window, output.format, false, Name());
        context->ops->CopyBuffer(context->host, context->device, &window, &window, in, cut->buffer);
        in = cut->buffer;
    }
    // The rows of the input the vertical pass reads.
    const Rect rows{out.x0, window.y0, out.x1, window.y1};

    if (sigmaX > kGpuReduceAbove || sigmaY > kGpuReduceAbove) {
        // Two steps of the node's passes: the reduced passes, then the
        // resampling back.
        BeginGpuPasses(host);
        const int fx = GpuReduction(sigmaX);
        const int fy = GpuReduction(sigmaY);
        const Rect A = GpuReducedRect(rows, true, fx);
        auto t1 = NewDeviceLayer(context, A, output.format, false, Name());
        const Rect B = GpuReducedRect({A.x0, out.y0, A.x1, out.y1}, false, fy);
        auto t2 = NewDeviceLayer(context, B, output.format, false, Name());
        RunOnDevice(passXProgram, t1->buffer, {in},
                    LaunchValues(context, ConvolveParams(sigmaX, derivativeX, fx), true), Name());
        RunOnDevice(program, t2->buffer, {t1->buffer},
                    LaunchValues(context, ConvolveParams(sigmaY, derivativeY, fy), false), Name());
        EndGpuPass(host);
        t1.reset();
        if (fx > 1 && fy > 1) {
            auto t3 = NewDeviceLayer(context, GpuReducedRect(out, true, fx), output.format, false, Name());
            LaunchResizeY(t3->buffer, t2->buffer, fy);
            LaunchResizeX(output.buffer, t3->buffer, fx);
        } else if (fx > 1) {
            LaunchResizeX(output.buffer, t2->buffer, fx);
        } else {
            LaunchResizeY(output.buffer, t2->buffer, fy);
        }
        EndGpuPass(host);
        return;
    }

    const bool runX = passSelector != 2 && AxisRuns(sigmaX, derivativeX);
    const bool runY = passSelector != 1 && AxisRuns(sigmaY, derivativeY);
    BeginGpuPasses(host);
    if (runX && runY)
        RenderGpuPasses(host, output, {in}, false);
    else if (runX)
        LaunchGpuPass1(host, output, output.buffer, {in});
    else if (runY)
        LaunchGpuPass2(host, output, output.buffer, {in});
    else
        context->ops->CopyBuffer(context->host, context->device, &out, &out, in, output.buffer);
    EndGpuPass(host);
}

} // namespace VQ::IP
