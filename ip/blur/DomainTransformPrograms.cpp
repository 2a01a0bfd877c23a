// The device programs of the domain-transform blur: the transposition
// holders, the device probe, the block and compact program sets and the
// ladder a failing block build walks down.
#include <cstring>
#include <string>

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/DriverOps.h"
#include "gpgpu/SourceChunks.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/core/CudaModules.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "ip/core/GpuSteps.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLDomainTransform[];
extern const VQ::GPGPU::SourceChunk OpenCLTransposeBuffer[];
extern const VQ::GPGPU::SourceChunk OpenCLConvolveDTX[];
extern const VQ::GPGPU::SourceChunk OpenCLConvolveDTY[];
extern const VQ::GPGPU::SourceChunk CudaConvolveDT[];
} // namespace VQ::Kernels

namespace VQ::IP {

namespace {

std::string TypeOptions(const PixelFormat& f)
{
    return "-D TYPEENUM=" + std::to_string(f.type) + " -D CHANNELS=" + std::to_string(f.channels);
}

// Inputs a launch reads as plain buffers (the others are images).
void SetPlainInputs(GPGPUContext* context, const std::shared_ptr<GPGPUProgram>& p, int32_t mask)
{
    if (p && p->handle && context->ops->SetProgramInfo)
        context->ops->SetProgramInfo(context->host, context->device, p->handle, VQ::GPGPU::kProgramPlainInputs, mask,
                                     nullptr);
}

// One kernel of the stored program: every kernel of one option set comes
// from one build of it (an earlier rung of the ladder, another format, is
// another program).
void BuildKernel(GPGPUContext* context, std::shared_ptr<GPGPUProgram>& slot, GPGPUContext* slotContext,
                 const char* kernel, const std::string& options, int32_t mask)
{
    ProgramSource d("DomainTransform", VQ::Kernels::OpenCLDomainTransform);
    d.SetKernelName(kernel);
    BuildProgramSlot(context, slot, slotContext, std::move(d), options.empty() ? nullptr : options.c_str(), false,
                     mask);
}

PixelFormat FloatOne(PixelFormat f)
{
    f.channels = 1;
    f.type = PixelFormat::kFloat;
    return f;
}

} // namespace

// --- transposition -----------------------------------------------------------

void TransposeProgram::Build(Host&, GPGPUContext* context, const PixelFormat& format)
{
    if (!program)
        program = GPGPUProgram::MakeShared();
    program->context = context;
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        // One module holds every sample size and channel count: the launch
        // takes the variant of its buffers' format.
        ProgramSource d =
            CudaProgramSource("TransposeBuffer", VQ::Kernels::CudaTransposeBuffer, &VQ::CU::LaunchTranspose);
        if (!d.IsEmpty())
            BuildGpuProgram(context, program, std::move(d), nullptr, false, true, true);
        return;
    }
    if (GpuBackendOf(context) != GpuBackend::OpenCL)
        return;
    const std::string name = "TransposeBuffer_" + std::to_string(format.type) + "_" + std::to_string(format.channels);
    const std::string options = TypeOptions(format);
    const std::string noThreadName = name + "_NOTHREAD";
    const std::string noThreadOptions = options + " -D NOTHREAD";
    // A holder of this context already fell back: no threaded build again.
    if (context->FindProgram(program, noThreadName + ":" + noThreadOptions, true)) {
        threaded = false;
        return;
    }
    if (threaded) {
        try {
            program = GPGPUProgram::MakeShared();
            program->context = context;
            BuildGpuProgram(context, program, ProgramSource(name, VQ::Kernels::OpenCLTransposeBuffer), options.c_str(),
                            false, true, false);
            if (program && program->handle)
                return;
        } catch (const VQ::Exception&) {
            // Only a failed build falls back; running out of memory or a
            // cancel is the render's.
        }
    }
    threaded = false;
    program = GPGPUProgram::MakeShared();
    program->context = context;
    BuildGpuProgram(context, program, ProgramSource(noThreadName, VQ::Kernels::OpenCLTransposeBuffer),
                    noThreadOptions.c_str(), false, true, false);
    if (!program || !program->handle)
        throw VQ::Exception("domainTransformBlur", "the transposition was not built");
}

void DTBlurLaunchSize(const TransposeProgram& holder, KernelParam* params, const GPGPULayer& target)
{
    params[0] = KernelParam{};
    if (!holder.program || !holder.program->context || GpuBackendOf(holder.program->context) != GpuBackend::OpenCL)
        return;
    const int64_t w = std::max<int64_t>(0, int64_t(target.rect.x1) - target.rect.x0);
    const int64_t h = std::max<int64_t>(0, int64_t(target.rect.y1) - target.rect.y0);
    const int32_t l = holder.threaded ? 32 : 1;
    params[0] = KernelParam::Ints("global", static_cast<int32_t>((w + 15) / 16) * l, static_cast<int32_t>((h + 15) / 16),
                                  0, 0, 2);
    params[1] = KernelParam::Ints("local", l, 1, 0, 0, 2);
    int n = 2;
    if (holder.threaded)
        params[n++] = KernelParam::Ints("localmem", 272, static_cast<int32_t>(PixelFormat::PixelBytes(target.format)), 0,
                                        0, 2);
    params[n] = KernelParam{};
}

// --- the node's programs -------------------------------------------------------

void DomainTransformBlurFilter::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    if (context && context->ops && GpuBackendOf(context) == GpuBackend::Cuda) {
        // CUDA has the block set only (DomainTransformCuda.cpp). Its planar
        // pictures cross to the host byte for byte, which holds only where
        // the device keeps the layer's channel order; otherwise the node
        // renders on the CPU.
        if (VQ::GPGPU::OrderHeldOnDevice(f))
            BuildCudaBlockSet(context);
        return;
    }
    if (!context || !context->ops || GpuBackendOf(context) != GpuBackend::OpenCL)
        return;
    // Both sets read images: a device of plain buffers only builds nothing,
    // so that the node renders on the CPU from the start instead of failing
    // every device render.
    if (context->Info(VQ::GPGPU::kInfoBuffersOnly) == 1)
        return;
    if (!program)
        program = GPGPUProgram::MakeShared();
    if (!program->context)
        program->context = context;

    // The device probe.
    bool compact = false;
    int32_t version[5] = {0, 0, 0, 0, 0};
    const char* vendor = nullptr;
    if (context->Info(VQ::GPGPU::kInfoVendorText, &vendor) <= 0 || !vendor)
        vendor = "";
    if (context->Info(VQ::GPGPU::kInfoDeviceVersion, version) > 0)
        compact = version[0] < 1 || (version[0] == 1 && version[1] < 1) || version[4] != 0 ||
                  (std::strncmp(vendor, "Intel", 5) == 0 && version[2] <= 20);
    if (vendor[0] && std::strncmp(vendor, "NVIDIA", 5) == 0) {
        int32_t capability[5] = {0, 0, 0, 0, 0};
        if (context->Info(VQ::GPGPU::kInfoComputeCapability, capability) <= 0 || capability[0] >= 3)
            haveAsmPtx = true;
    }
    // A driver without an answer (-1) does not have the extension.
    if (context->Info(VQ::GPGPU::kInfoHasExtension, const_cast<char*>("cl_khr_subgroups")) > 0)
        haveSubgroups = true;
    if (context->Info(VQ::GPGPU::kInfoHasExtension, const_cast<char*>("cl_intel_subgroups")) > 0)
        haveSubgroupShuffle = true;
    useAsyncCopy = std::strcmp(vendor, "Advanced Micro Devices, Inc.") != 0;
    lockStep = context->Info(VQ::GPGPU::kInfoSimdWidth) >= 8;
    if (!compact) {
        // A device that fell back to the compact set before takes it at once.
        try {
            std::shared_ptr<GPGPUProgram> found;
            if (context->FindProgram(found, "DomainTransform_DTBlurA", true) && found && found->handle)
                compact = true;
        } catch (const VQ::Exception&) {
        }
    }

    for (;;) {
        if (compact) {
            BuildCompactSet(host, context, f);
            return;
        }
        try {
            BuildBlockSet(context, f);
            return;
        } catch (const VQ::Exception&) {
            if (haveAsmPtx)
                haveAsmPtx = false;
            else if (useAsyncCopy)
                useAsyncCopy = false;
            else
                compact = true;
        }
    }
}

std::string DomainTransformBlurFilter::BlockOptions(bool deviceFeatures) const
{
    auto flag = [&](bool on) { return std::to_string(int(deviceFeatures && on)); };
    return "-D WS=" + std::to_string(ws) + " -D DW=" + std::to_string(dw) + " -D BW=" + std::to_string(bw) +
           " -D CHANS=" + std::to_string(chans) + " -D USE_ASYNC_COPY=" + flag(useAsyncCopy) +
           " -D LOCK_STEP=" + flag(lockStep) + " -D HAVE_SUBGROUPS=" + flag(haveSubgroups) +
           " -D HAVE_SUBGROUP_SHUFFLE=" + flag(haveSubgroupShuffle) + " -D HAVE_ASM_PTX=" + flag(haveAsmPtx);
}

void DomainTransformBlurFilter::BuildBlockSet(GPGPUContext* context, const PixelFormat&)
{
    GPGPUContext* own = program->context;
    // (The masks name the inputs each kernel may read as plain buffers: the
    // carries; the picture, the distance images and the sums are images.)
    BuildKernel(context, sumX1Program, own, "DTBlurSumX1", "", 0);
    BuildKernel(context, sumX2Program, own, "DTBlurSumX2", "", 0);
    BuildKernel(context, sumX3Program, own, "DTBlurSumX3", "", 15);
    BuildKernel(context, sumY1Program, own, "DTBlurSumY1", "", 0);
    BuildKernel(context, sumY2Program, own, "DTBlurSumY2", "", 0);
    BuildKernel(context, sumY3Program, own, "DTBlurSumY3", "", 1);
    const std::string options = BlockOptions(true);
    BuildKernel(context, block5Program, own, "DTBlurBlock5", options, 15);
    BuildKernel(context, block4Program, own, "DTBlurBlock4", options, 3);
    BuildKernel(context, block3Program, own, "DTBlurBlock3", options, 7);
    BuildKernel(context, block2Program, own, "DTBlurBlock2", options, 3);
    // The node's own program last: holding it means holding the whole set.
    BuildKernel(context, program, own, "DTBlurBlock1", options, 31);
}

void DomainTransformBlurFilter::BuildCompactSet(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    // Distances from Gaussian derivatives are not made by this set: the
    // node then renders on the CPU.
    // (Expand reads a NaN or negative derivative sigma as 0, as here.)
    if (derivativeSigma > 0.0f)
        return;
    GPGPUContext* own = program->context;
    BuildKernel(context, dxProgram, own, "DTBlurDX", "", 0);
    BuildKernel(context, dyProgram, own, "DTBlurDY", "", 0);
    BuildKernel(context, addEdgesProgram, own, "DTBlurAddEdges", "", 0);
    BuildKernel(context, weightsProgram, own, "DTBlurA", "", 1);
    transpose.Build(host, context, f);
    SetPlainInputs(context, transpose.program, 1);
    transposeFloat.threaded = transpose.threaded;
    transposeFloat.Build(host, context, FloatOne(f));
    SetPlainInputs(context, transposeFloat.program, 1);
    std::string options = TypeOptions(f);
    if (f.type == PixelFormat::kU16 && f.white == 0x8000 && !context->scaleValues)
        options += " -D LEVELS=32768.0f";
    BuildKernel(context, program, own, "DTBlur", options, 1);
    BuildKernel(context, blur2Program, own, "DTBlur2", options, 3);
}

// --- distances from Gaussian derivatives ------------------------------------------

VQ::IP::ProgramSource DomainTransformBlurFilter_GaussDeriv::CudaDistanceProgram(bool alongX)
{
    // One module for both axes, compiled once; the entry names the axis.
    return CudaProgramSource("ConvolveDT", VQ::Kernels::CudaConvolveDT, &VQ::CU::LaunchConvolveDT,
                             alongX ? "ConvolveDTX_1" : "ConvolveDTY_1");
}

void DomainTransformBlurFilter_GaussDeriv::BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    const GpuBackend backend = context ? GpuBackendOf(context) : GpuBackend::Other;
    if (backend != GpuBackend::OpenCL && backend != GpuBackend::Cuda) {
        BlurFilterBase::BuildProgram(host, context, f);
        return;
    }
    const bool cuda = backend == GpuBackend::Cuda;
    if (cuda && (CudaProgram(true, 0).IsEmpty() || CudaDistanceProgram(true).IsEmpty()))
        return;
    // CUDA takes the point-sampled entries.
    const int32_t key = f.type == PixelFormat::kU8     ? VQ::GPGPU::kInfoImages8
                        : f.type == PixelFormat::kU16  ? VQ::GPGPU::kInfoImagesFloating
                        : f.type == PixelFormat::kHalf ? VQ::GPGPU::kInfoImagesHalf
                                                       : VQ::GPGPU::kInfoImagesFloat;
    imageSampling = !cuda && context->Info(key) > 0 ? 1 : 0;
    const bool s = imageSampling != 0;
    GPGPUContext* owner = (program && program->context) ? program->context : context;
    auto build = [&](std::shared_ptr<GPGPUProgram>& holder, VQ::IP::ProgramSource d, const char* options,
                     bool convert) { BuildProgramSlot(context, holder, owner, std::move(d), options, convert); };
    // The derivative's axis reads the picture through the pixel conversions
    // (its distances are in units of white, whatever the channel order); the
    // other axis blurs a node still whole across it, before the derivative.
    auto axis = [&](std::shared_ptr<GPGPUProgram>& holder, bool alongX, int order) {
        if (order == 1 && cuda) {
            build(holder, CudaDistanceProgram(alongX), nullptr, false);
        } else if (order == 1) {
            std::string name = s ? "ConvolveDTBlend" : "ConvolveDT";
            name += alongX ? "X_1" : "Y_1";
            build(holder, VQ::IP::ProgramSource(name, alongX ? VQ::Kernels::OpenCLConvolveDTX
                                                             : VQ::Kernels::OpenCLConvolveDTY),
                  "-D DERIV=1 -D DT_DERIV", true);
        } else if (cuda) {
            build(holder, CudaProgram(alongX, order), nullptr, false);
        } else {
            build(holder, OpenCLProgram(alongX, order, s), order == 2 ? "-D DERIV=2" : nullptr, false);
        }
    };
    build(resizeXProgram, cuda ? CudaProgram(true, -1) : OpenCLProgram(true, -1, s), nullptr, false);
    build(resizeYProgram, cuda ? CudaProgram(false, -1) : OpenCLProgram(false, -1, s), nullptr, false);
    axis(passXProgram, true, derivativeX);
    axis(program, false, derivativeY);
}

} // namespace VQ::IP
