// The colour-correction node and its per-format drivers.
#include "ip/colour/CCFilter.h"
#include "ip/core/CudaModules.h"

#include <cmath>

#include "base/HostServices.h"
#include "ip/colour/ColorKeyEntries.h"
#include "ip/colour/ColorKeyGeneric.h"

namespace VQ::Kernels {
// The OpenCL program "CC" (ip/colour/CC.cl).
extern const VQ::GPGPU::SourceChunk OpenCLCC[];
}

namespace VQ::IP {

CCFilter::CCFilter(FilterPtr input, float hue, float saturation, float lightness)
    : cc{hue, saturation + 1.0f, lightness + 1.0f}
{
    AddInput(input);
}

// Only cc changes here; the result 1 tells the caller that the input's correction is now included
// in this node. Rotation and uniform scaling of (a*, b*) commute, so the order of the two
// corrections does not matter.
int CCFilter::Merge(const FilterPtr& input)
{
    // A correction feeding this one: the two compose in Lab.
    if (IsSameKind(*input)) {
        auto* in = dynamic_cast<CCFilter*>(input.get());
        if (!in)
            return 0;
        // Hues 0.1 and 0.2 with chroma factors 0.5 and 2 become hue 0.3 and factor 1. The hue sum
        // is not wrapped, which the periodic sine and cosine tolerate.
        cc[0] = in->cc[0] + cc[0];
        cc[1] = in->cc[1] * cc[1];
        cc[2] = in->cc[2] * cc[2];
        return 1;
    }
    // A colour-corrected key is not folded into: its output mixes input 0
    // where the key is below 1, and those pixels must still be corrected.
    return 0;
}

// The factors are compared exactly, so a node holding a NaN equals nothing, not even itself.
bool CCFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const CCFilter*>(&other);
    return o && cc[0] == o->cc[0] && cc[1] == o->cc[1] && cc[2] == o->cc[2];
}

VQ::IP::ProgramSource CCFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

// Other yields a default-constructed source. The CUDA source also carries its launch function,
// while OpenCL needs just the program chunks.
VQ::IP::ProgramSource CCFilter::ProgramSourceFor(GpuBackend driver) const
{
    if (driver == GpuBackend::Other)
        return {};
    if (driver == GpuBackend::Cuda)
        return CudaProgramSource("CC", VQ::Kernels::CudaCC, &VQ::CU::LaunchCC);
    if (driver == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("CC", VQ::Kernels::OpenCLCC);
    return VQ::IP::ProgramSource("CC", "");
}

// Doubling the hue and multiplying by pi turns turns into radians. For a quarter turn c is about 0
// and s is 1, so ccAB is (0, k, -k, 0) and the vector (1, 0) moves to (0, k). MakeCCKernelParams
// holds the same matrix in row order, with the two middle elements swapped.
void CCFilter::KernelParams(std::vector<KernelParam>& params)
{
    params.push_back(KernelParam::Floats("ccL", cc[2]));
    // The matrix on (a*, b*) in column order.
    float theta = (cc[0] + cc[0]) * 3.1415927f;
    float k = cc[1], c = std::cos(theta), s = std::sin(theta);
    params.push_back(KernelParam::Floats("ccAB", k * c, k * s, -s * k, k * c, 4));
}

int CCFilter::PassThroughInput() { return cc[0] == 0.0f && cc[1] == 1.0f && cc[2] == 1.0f ? 0 : -1; }

// Render reads input 0 without testing the count, so exactly one non-null input is enforced here
// before the base class starts the bands.
void CCFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& inputs)
{
    if (inputs.size() != 1 || !inputs[0])
        throw Exception("Missing inputs.");
    CheckKernelInputs(output, {inputs[0]});
    Filter::RenderCpu(h, output, inputs);
}

// BandCall borrows the address of band, so it must not outlive this call.
void CCFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    SelectFormat(Output(), BandCall{this, &band, bandIndex});
}

// Turns the run-time format of the output into a template argument, so that Render is compiled
// once per kernel format.
void CCFilter::SelectFormat(const Layer& output, const BandCall& call)
{
    DispatchKernelFormat(KernelFormatOf(output), [&](auto tag) { Render<decltype(tag)::format>(call); });
}

template <KernelFormat F>
void CCFilter::Render(const BandCall& call)
{
    CCFilter& n = *call.node;
    const Rect& band = *call.band;
    Image::HostProgress<Host> progress(*n.host, call.bandIndex);
    const ImageView out = ImageView::FromLayer(n.Output());
    const ImageView in = ImageView::FromLayer(n.InputLayer(0));
    const CpuFeatures word = GetCpuFeatures();
    // Builds are tried from the newest instruction set down. An entry that runs returns true and
    // ends the band, so the generic code below is reached only when none of the three feature bits
    // is set.
    if ((word & kCpuSSE41) && CCEntry<SimdBuild::Sse41, F>(out, in, band, progress, n.cc[0], n.cc[1], n.cc[2]))
        return;
    if ((word & kCpuSSSE3) && CCEntry<SimdBuild::Ssse3, F>(out, in, band, progress, n.cc[0], n.cc[1], n.cc[2]))
        return;
    if ((word & kCpuSSE2) && CCEntry<SimdBuild::Sse2, F>(out, in, band, progress, n.cc[0], n.cc[1], n.cc[2]))
        return;
    CCRowContext ctx;
    // An infinite rectangle places no pixel: the input then reads as zero.
    uint8_t* at = in.data && !IsInfinite(in.rect)
                      ? Kernels::PixelAt(in.data, in.rect, in.stride, FormatTraits<F>::pixelBytes, band.x0, band.y0)
                      : nullptr;
    // The walk starts at the band's top left pixel, with no shift between input and output.
    ctx.in = {in.rect, at, in.stride, {0, 0, 0, 0}};
    ctx.params = MakeCCKernelParams(n.cc);
    Kernels::CCRowGeneric<F>(out, ctx, band, progress);
}

} // namespace VQ::IP
