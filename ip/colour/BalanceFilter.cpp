/*
 * Turns level ranges into a scale and offset per colour channel and hands them to the levels
 * kernels, on the processor or on a device. Both filters keep their ranges as given and derive the
 * map anew through ScaleOffset at each use, so changing a range field needs no further update
 * step. KernelParams passes that map to device programs, while RenderBand packs it into
 * BalanceParams for RenderBalanceBand, which checks the layers before the pixel walk. Kernel picks
 * the variant from gamma and clamp, and ProgramSource picks the form of that variant that suits
 * the context's backend.
 */
#include "ip/colour/BalanceFilter.h"
#include "ip/core/CudaModules.h"

#include <cmath>
#include <cstring>
#include <typeinfo>

#include "ip/core/RectPredicates.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLBalance[];
extern const VQ::GPGPU::SourceChunk OpenCLBalanceClamp[];
extern const VQ::GPGPU::SourceChunk OpenCLBalanceGamma[];
extern const VQ::GPGPU::SourceChunk OpenCLBalanceGammaClamp[];
}

namespace VQ::IP {

// For example, 0.25..0.75 to 0..1 gives slope 2 and offset 0 - 2 * 0.25 = -0.5. With the empty
// range 0.5..0.5 the slope is limited to 255 and the offset is -127.5: input 0.5 gives 0 and the
// output reaches 1 just 1/255 higher, which is nearly a hard threshold.
ScaleOffsetPair LinearMapFromRanges(float fromLow, float fromHigh, float toLow, float toHigh)
{
    // The equality test keeps a zero width out of the division.
    float slope = fromLow == fromHigh ? 1e38f : (toHigh - toLow) / (fromHigh - fromLow);
    // Written out so that a NaN slope stays NaN.
    float scale = slope > 255.0f ? 255.0f : slope;
    // The offset comes from the limited scale, so fromLow still lands on toLow; once the limit
    // applies, fromHigh no longer reaches toHigh.
    return {scale, toLow - scale * fromLow};
}

VQ::IP::ProgramSource BalanceProgramSource(BalanceKernel k)
{
    VQ::IP::ProgramSource p(BalanceKernelName(k), "");
    p.SetExtraText(BalanceKernelName(k));
    return p;
}

VQ::IP::ProgramSource CudaBalanceProgramSource(BalanceKernel k)
{
    // The launch function depends on the gamma half of the variant alone; the clamped and
    // unclamped forms share it and differ by kernel name.
    return CudaProgramSource("Balance", VQ::Kernels::CudaBalance,
                             IsGammaKernel(k) ? &VQ::CU::LaunchBalanceGamma : &VQ::CU::LaunchBalance,
                             BalanceKernelName(k));
}

VQ::IP::ProgramSource OpenCLBalanceProgramSource(BalanceKernel k)
{
    // Indexed by the numeric value of k, so the order here must follow the enumerators of
    // BalanceKernel.
    static const VQ::GPGPU::SourceChunk* const kTables[] = {VQ::Kernels::OpenCLBalance, VQ::Kernels::OpenCLBalanceClamp,
                                                            VQ::Kernels::OpenCLBalanceGamma,
                                                            VQ::Kernels::OpenCLBalanceGammaClamp};
    return VQ::IP::ProgramSource(BalanceKernelName(k), kTables[static_cast<int>(k)]);
}

void RenderBalanceBand(Filter& node, KernelFormat f, const Rect& band, uint64_t bandIndex, BalanceKernel k,
                       const BalanceParams& p)
{
    Layer& out = node.Output();
    Layer& in = node.InputLayer(0);
    // The generic lambda runs with the tag type of f, which turns the run-time format into its
    // compile-time depth.
    const Depth d = DispatchKernelFormat(f, [](auto tag) { return decltype(tag)::Traits::depth; });
    if (d != DepthOf(out))
        throw Exception("Input format mismatch.");
    // An empty band returns before the input is looked at, so it renders nothing even when the
    // input has no data.
    if (IsEmpty(band))
        return;
    // The input is read in the output's format over the band.
    if (in.BitsPerChannel() != out.BitsPerChannel() || in.WhiteValue() != out.WhiteValue())
        throw Exception("Input format mismatch.");
    // The kernels index source rows directly by band coordinates, so the input must hold real
    // pixels under the whole band.
    if (!in.Data() || IsInfinite(*in.Rect()) || !RectContains(*in.Rect(), band))
        throw Exception("Input region mismatch.");
    Image::HostProgress<Host> progress(*node.host, bandIndex);
    BalanceRenderBand(f, k, ImageView::FromLayer(out), ImageView::FromLayer(in), band, p, progress);
}

// --- BalanceFilter ------------------------------------------------------------

BalanceFilter::BalanceFilter(const FilterPtr& input, float fl, float fh, float tl, float th, float g, bool c)
    : fromLow(fl), fromHigh(fh), toLow(tl), toHigh(th), gamma(g), clamp(c)
{
    AddInput(input);
}

ScaleOffsetPair BalanceFilter::ScaleOffset() const { return LinearMapFromRanges(fromLow, fromHigh, toLow, toHigh); }

namespace {
bool Finite(float v) { return std::isfinite(v); }

// The slope of a range map when it is not limited and finite.
bool UnlimitedSlope(float fromLow, float fromHigh, float toLow, float toHigh)
{
    // A NaN bound passes this test but makes the slope NaN, which the finite check below rejects.
    // Negative slopes of any finite size count as unlimited, as in LinearMapFromRanges.
    if (!(fromLow != fromHigh))
        return false;
    float slope = (toHigh - toLow) / (fromHigh - fromLow);
    return Finite(slope) && slope <= 255.0f;
}
} // namespace

int BalanceFilter::Merge(const FilterPtr& input)
{
    FilterPtr in = input;
    // Only a plain balance folds into a plain balance: a derived class reads
    // other fields, a gamma curve comes before the linear part, and a clamp
    // or a floor in between would be lost.
    if (!in || typeid(*this) != typeid(BalanceFilter) || typeid(*in) != typeid(BalanceFilter) ||
        std::strcmp(in->Name(), "balance") != 0 || !(gamma == 1.0f))
        return 0;
    const auto& a = static_cast<const BalanceFilter&>(*in);
    // Neither map may be limited to slope 255, or the composition is not
    // their product.
    if (!UnlimitedSlope(a.fromLow, a.fromHigh, a.toLow, a.toHigh) ||
        !UnlimitedSlope(fromLow, fromHigh, toLow, toHigh))
        return 0;
    ScaleOffsetPair fb = a.ScaleOffset();
    ScaleOffsetPair og = ScaleOffset();
    // The absorbed map floors its result at 0. Continuing its line instead
    // gives the same output only when this map sends every negative value to
    // 0 or below, where its own floor applies.
    if (!(og.scale >= 0.0f && og.offset <= 0.0f))
        return 0;
    // The input range stays as it is; its two ends are sent through both maps to find the new
    // output range.
    float lo = (fb.scale * fromLow + fb.offset) * og.scale + og.offset;
    float hi = (fb.scale * fromHigh + fb.offset) * og.scale + og.offset;
    // The product of two allowed slopes can itself pass 255, for instance 20 * 20 = 400, and would
    // then be limited when rendered.
    if (!Finite(lo) || !Finite(hi) || !UnlimitedSlope(fromLow, fromHigh, lo, hi))
        return 0;
    toLow = lo;
    toHigh = hi;
    return 1;
}

// The comparison is exact, so a NaN parameter makes a filter unequal even to itself.
bool BalanceFilter::EqualParams(const BalanceFilter& o) const
{
    return fromLow == o.fromLow && fromHigh == o.fromHigh && toLow == o.toLow && toHigh == o.toHigh &&
           gamma == o.gamma && clamp == o.clamp;
}

bool BalanceFilter::Equals(const FilterBase& other) const
{
    // Derived point filters share the names; only the same class can be equal.
    if (!IsSameKind(other) || typeid(other) != typeid(*this))
        return false;
    return EqualParams(static_cast<const BalanceFilter&>(other));
}

VQ::IP::ProgramSource BalanceFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    if (GpuBackendOf(context) == GpuBackend::Cuda)
        return CudaBalanceProgramSource(Kernel());
    if (GpuBackendOf(context) == GpuBackend::OpenCL)
        return OpenCLBalanceProgramSource(Kernel());
    return BalanceProgramSource(Kernel());
}

void BalanceFilter::KernelParams(std::vector<KernelParam>& params)
{
    ScaleOffsetPair so = ScaleOffset();
    // Alpha gets scale 1, offset 0 and exponent 1, which leave it as it is.
    params.push_back(KernelParam::Floats("scale", so.scale, so.scale, so.scale, 1.0f, 4));
    params.push_back(KernelParam::Floats("offset", so.offset, so.offset, so.offset, 0.0f, 4));
    // With gamma exactly 1 the list holds two parameters and no exponent.
    if (!(gamma == 1.0f)) {
        float e = BalanceExponent(gamma);
        params.push_back(KernelParam::Floats("gamma", e, e, e, 1.0f, 4));
    }
}

// Merge recognises an input without gamma or clamp by the text "balance", so that name must stay
// in step with the check there.
const char* BalanceFilter::Name() const
{
    if (gamma == 1.0f)
        return clamp ? "balance clamp" : "balance";
    return clamp ? "balance gamma clamp" : "balance gamma";
}

// Returns the index of the input that can stand in for the output, or -1 when the filter must
// render.
int BalanceFilter::PassThroughInput()
{
    // An empty range renders with slope 255, so it is never an identity.
    if (!clamp && fromLow == toLow && fromHigh == toHigh && gamma == 1.0f && fromLow != fromHigh)
        return 0;
    return -1;
}

void BalanceFilter::RenderFormat(KernelFormat f, const Rect& band, uint64_t bandIndex)
{
    // ScaleOffset is virtual, so a derived class can supply its own map here while gamma and clamp
    // still come from the fields.
    ScaleOffsetPair so = ScaleOffset();
    BalanceKernel k = Kernel();
    BalanceParams p = BalanceParams::Uniform(so.scale, so.offset, IsGammaKernel(k) ? BalanceExponent(gamma) : 1.0f);
    RenderBalanceBand(*this, f, band, bandIndex, k, p);
}

void BalanceFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    RenderFormat(KernelFormatOf(Output()), band, bandIndex);
}

// --- BalanceRGBFilter ----------------------------------------------------------

BalanceRGBFilter::BalanceRGBFilter(const FilterPtr& input, float fl, float fh, float tl, float th, const float flRGB[3],
                                   const float fhRGB[3], const float tlRGB[3], const float thRGB[3], float g, bool c)
    : fromLow(fl), fromHigh(fh), toLow(tl), toHigh(th), gamma(g), clamp(c)
{
    for (int k = 0; k < 3; ++k) {
        fromLowRGB[k] = flRGB[k];
        fromHighRGB[k] = fhRGB[k];
        toLowRGB[k] = tlRGB[k];
        toHighRGB[k] = thRGB[k];
    }
    AddInput(input);
}

// Composes c(g(x)) into one map: scale = c.scale * g.scale and offset = c.scale * g.offset +
// c.offset, with no floor or clamp between the two. A global map of 0.25..0.75 to 0..1 (2, -0.5)
// followed by a channel map of 0..1 to 0..0.5 (0.5, 0) gives scale 1 and offset -0.25. Each slope
// is limited on its own, so the product may exceed 255.
BalanceRGBFilter::ScaleOffsetRGB BalanceRGBFilter::ScaleOffset() const
{
    ScaleOffsetPair g = LinearMapFromRanges(fromLow, fromHigh, toLow, toHigh);
    ScaleOffsetRGB r{};
    for (int k = 0; k < 3; ++k) {
        ScaleOffsetPair c = LinearMapFromRanges(fromLowRGB[k], fromHighRGB[k], toLowRGB[k], toHighRGB[k]);
        r.scale[k] = c.scale * g.scale;
        float t = c.scale * g.offset;
        r.offset[k] = t + c.offset;
    }
    r.scale[3] = 1.0f;
    r.offset[3] = 0.0f;
    return r;
}

bool BalanceRGBFilter::Equals(const FilterBase& other) const
{
    // The exact type must match before the cast below, since a derived class could hold further
    // parameters.
    if (!IsSameKind(other) || typeid(other) != typeid(*this))
        return false;
    const auto& o = static_cast<const BalanceRGBFilter&>(other);
    for (int k = 0; k < 3; ++k)
        if (!(fromLowRGB[k] == o.fromLowRGB[k] && fromHighRGB[k] == o.fromHighRGB[k] && toLowRGB[k] == o.toLowRGB[k] &&
              toHighRGB[k] == o.toHighRGB[k]))
            return false;
    return fromLow == o.fromLow && fromHigh == o.fromHigh && toLow == o.toLow && toHigh == o.toHigh &&
           gamma == o.gamma && clamp == o.clamp;
}

VQ::IP::ProgramSource BalanceRGBFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    if (GpuBackendOf(context) == GpuBackend::Cuda)
        return CudaBalanceProgramSource(Kernel());
    if (GpuBackendOf(context) == GpuBackend::OpenCL)
        return OpenCLBalanceProgramSource(Kernel());
    return BalanceProgramSource(Kernel());
}

void BalanceRGBFilter::KernelParams(std::vector<KernelParam>& params)
{
    ScaleOffsetRGB so = ScaleOffset();
    params.push_back(KernelParam::Floats("scale", so.scale[0], so.scale[1], so.scale[2], 1.0f, 4));
    params.push_back(KernelParam::Floats("offset", so.offset[0], so.offset[1], so.offset[2], 0.0f, 4));
    if (!(gamma == 1.0f)) {
        float e = BalanceExponent(gamma);
        params.push_back(KernelParam::Floats("gamma", e, e, e, 1.0f, 4));
    }
}

const char* BalanceRGBFilter::Name() const
{
    if (gamma == 1.0f)
        return clamp ? "balance RGB clamp" : "balance RGB";
    return clamp ? "balance RGB gamma clamp" : "balance RGB gamma";
}

// The global map and the three channel maps must each be the identity. Maps that merely cancel,
// such as 0..1 to 0..0.5 followed by 0..0.5 to 0..1, still render.
int BalanceRGBFilter::PassThroughInput()
{
    for (int k = 0; k < 3; ++k)
        if (!(fromLowRGB[k] == toLowRGB[k] && fromHighRGB[k] == toHighRGB[k] && fromLowRGB[k] != fromHighRGB[k]))
            return -1;
    if (!clamp && fromLow == toLow && fromHigh == toHigh && gamma == 1.0f && fromLow != fromHigh)
        return 0;
    return -1;
}

void BalanceRGBFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    ScaleOffsetRGB so = ScaleOffset();
    BalanceKernel k = Kernel();
    BalanceParams p;
    // Copies the alpha slot too, which ScaleOffset sets to scale 1 and offset 0.
    for (int i = 0; i < 4; ++i) {
        p.scale[i] = so.scale[i];
        p.offset[i] = so.offset[i];
    }
    p.exponent = IsGammaKernel(k) ? BalanceExponent(gamma) : 1.0f;
    RenderBalanceBand(*this, KernelFormatOf(Output()), band, bandIndex, k, p);
}

} // namespace VQ::IP
