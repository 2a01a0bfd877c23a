/*
 * Mixes a source image with two blurs of it, by a GPU program or by CPU kernels. For the GPU it
 * supplies the back end's program and the two scales. On the CPU, RenderBand checks the three
 * inputs against the output, gathers their views and the scales into one argument block and passes
 * it to a kernel. The constructor attaches only the source, so the first and then the second blur
 * must be added before a band can render.
 */
#include "ip/blur/BlurLayersFilter.h"
#include "ip/core/CudaModules.h"

#include "ip/core/KernelFormat.h"
#include "ip/blur/BlurLayersKernels.h"
#include "ip/core/RectPredicates.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLBlurLayers[];
}

namespace VQ::IP {

BlurLayersMixFilter::BlurLayersMixFilter(FilterPtr source, float s1, float s2) : scale1(s1), scale2(s2)
{
    AddInput(source);
}

bool BlurLayersMixFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    const auto* o = dynamic_cast<const BlurLayersMixFilter*>(&other);
    return o && scale1 == o->scale1 && scale2 == o->scale2;
}

VQ::IP::ProgramSource BlurLayersMixFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("BlurLayers", VQ::Kernels::OpenCLBlurLayers);
    if (backend == GpuBackend::Cuda)
        return CudaProgramSource("BlurLayers", VQ::Kernels::CudaBlurLayers, &VQ::CU::LaunchBlurLayers);
    return {};
}

VQ::IP::ProgramSource BlurLayersMixFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void BlurLayersMixFilter::KernelParams(std::vector<KernelParam>& params)
{
    params.push_back(KernelParam::Floats("scale1", scale1));
    params.push_back(KernelParam::Floats("scale2", scale2));
}

int BlurLayersMixFilter::PassThroughInput()
{
    // Both scales 0 reduce the mix to in1. Both scales 1 give in2 + (in0 - in2), which is the
    // source. The comparisons are exact, so a scale of 0.999 is still rendered.
    if (scale1 == 0.0f && scale2 == 0.0f)
        return 1;
    if (scale1 == 1.0f && scale2 == 1.0f)
        return 0;
    return -1;
}

void BlurLayersMixFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    Layer& out = Output();
    // Any depth without a kernel is refused before a pixel is touched.
    const Depth d = DepthOf(out);
    if (inputLayers->size() < 3)
        throw Exception("Missing inputs.");
    if (IsEmpty(band))
        return;
    BlurLayersMixArgs a;
    a.out = ImageView::FromLayer(out);
    // Input i fills view i, so the order of the inputs decides their role in the mix.
    ImageView* views[3] = {&a.in0, &a.in1, &a.in2};
    for (size_t i = 0; i < 3; ++i) {
        const Layer& in = InputLayer(i);
        // Every input is read in the output's depth over the whole band.
        if (in.BitsPerChannel() != out.BitsPerChannel() || in.WhiteValue() != out.WhiteValue())
            throw Exception("Input format mismatch.");
        // The kernels get no rectangle tests from here, so each input must have pixels over the
        // full band.
        if (!in.Data() || IsInfinite(*in.Rect()) || !RectContains(*in.Rect(), band))
            throw Exception("Input region mismatch.");
        *views[i] = ImageView::FromLayer(in);
    }
    a.band = band;
    a.scale1 = scale1;
    a.scale2 = scale2;
    Image::HostProgress<Host> progress(*host, bandIndex);
    const CpuFeatures cpu = GetCpuFeatures();
    // An entry that returns false has not handled the band, and the next kernel takes it; the
    // generic one is the last resort.
    if ((cpu & kCpuSSE41) && BlurLayersMixEntrySse41(d, a, progress))
        return;
    if ((cpu & kCpuSSE2) && BlurLayersMixEntrySse2(d, a, progress))
        return;
    BlurLayersMixRowGeneric(d, a, progress);
}

} // namespace VQ::IP
