// The colour-key nodes, their format switches and per-format drivers. A
// driver hands its band to the first SIMD build the processor has (SSE4.1,
// SSSE3, SSE2); when none takes it, it runs the scalar walker of its mode.
#include "ip/colour/ColorKeyFilter.h"
#include "ip/core/CudaModules.h"

#include <type_traits>

#include "base/HostServices.h"
#include "ip/colour/ColorKeyEntries.h"
#include "ip/colour/ColorKeyGeneric.h"

namespace VQ::Kernels {
// These chunk arrays are defined elsewhere, one per mode, and ColorKeyProgram puts them in a table
// indexed by the mode's value.
extern const VQ::GPGPU::SourceChunk OpenCLColorKey[], OpenCLColorKeyInv[], OpenCLColorKeyMask[], OpenCLColorKeyMaskInv[],
    OpenCLColorKeyMaskAlpha[], OpenCLColorKeyMaskAlphaInv[], OpenCLColorKeyCC[], OpenCLColorKeyCCInv[];
}

namespace VQ::IP {

namespace {

// Carries a mode as a type, so that a generic lambda can read it back as the constant
// decltype(mode)::value and use it as a template argument.
template <ColorKeyMode M>
using ModeConstant = std::integral_constant<ColorKeyMode, M>;

// Turns the run-time mode into a compile-time one. The callable is instantiated for all eight
// modes, whichever of them the caller can really have, so a caller has to discard unwanted modes
// with if constexpr. A value outside the listed cases calls nothing, and the band would then stay
// unrendered.
template <class Fn>
void DispatchColorKeyMode(ColorKeyMode m, Fn&& fn)
{
    switch (m) {
    case ColorKeyMode::ColorKey: return fn(ModeConstant<ColorKeyMode::ColorKey>{});
    case ColorKeyMode::ColorKeyInv: return fn(ModeConstant<ColorKeyMode::ColorKeyInv>{});
    case ColorKeyMode::ColorKeyMask: return fn(ModeConstant<ColorKeyMode::ColorKeyMask>{});
    case ColorKeyMode::ColorKeyMaskInv: return fn(ModeConstant<ColorKeyMode::ColorKeyMaskInv>{});
    case ColorKeyMode::ColorKeyMaskAlpha: return fn(ModeConstant<ColorKeyMode::ColorKeyMaskAlpha>{});
    case ColorKeyMode::ColorKeyMaskAlphaInv: return fn(ModeConstant<ColorKeyMode::ColorKeyMaskAlphaInv>{});
    case ColorKeyMode::ColorKeyCC: return fn(ModeConstant<ColorKeyMode::ColorKeyCC>{});
    case ColorKeyMode::ColorKeyCCInv: return fn(ModeConstant<ColorKeyMode::ColorKeyCCInv>{});
    }
}

constexpr bool IsCCMode(ColorKeyMode m) { return m == ColorKeyMode::ColorKeyCC || m == ColorKeyMode::ColorKeyCCInv; }

// A walker's view of one input, its cursor on the band's top-left pixel; an
// input the mode does not read gets no address at all.
template <KernelFormat F>
ColorKeyLayerView WalkerView(const ImageView& v, const Rect& band, bool read)
{
    // The cursor starts as null, which is a regular value here: the row walker tests for it and
    // substitutes kZeroPixel for every pixel of that input.
    ColorKeyLayerView w{v.rect, nullptr, v.stride, {0, 0, 0, 0}};
    // An infinite rectangle places no pixel: such an input reads as zero
    // rather than at an address computed from INT_MIN.
    if (read && v.data && !IsInfinite(v.rect))
        w.pixel = Kernels::PixelAt(v.data, v.rect, v.stride, FormatTraits<F>::pixelBytes, band.x0, band.y0);
    return w;
}

// Gives the entries of both kinds one signature for the driver. The correction array is
// dereferenced in the two CC modes only, so the six key modes may pass null for it.
template <SimdBuild B, KernelFormat F, ColorKeyMode M>
bool TryEntry(const ImageView& out, const ImageView& v0, const ImageView& v1, const Rect& band, Image::Progress& p,
              const ColorKeyRange& range, const float* cc)
{
    if constexpr (IsCCMode(M))
        return ColorKeyCCEntry<B, M, F>(out, v0, v1, band, p, &range, cc[0], cc[1], cc[2]);
    else
        return ColorKeyEntry<B, M, F>(out, v0, v1, band, p, &range);
}

// The driver shared by both nodes: the feature word is read once and the
// builds are tried in the fixed order before the scalar walker.
template <KernelFormat F, ColorKeyMode M>
void RenderColorKeyBand(Filter& node, uint64_t bandIndex, const Rect& band, const ColorKeyRange& range, const float* cc)
{
    Image::HostProgress<Host> progress(*node.host, bandIndex);
    const ImageView out = ImageView::FromLayer(node.Output());
    const ImageView v0 = ImageView::FromLayer(node.InputLayer(0));
    const ImageView v1 = ImageView::FromLayer(node.InputLayer(1));
    const CpuFeatures word = GetCpuFeatures();
    // A build takes the band only if the processor supports it and its entry returns true; a false
    // return passes the same band on to the next test and in the end to the scalar walker.
    if (RunsAvx2Build(word) && TryEntry<SimdBuild::Avx2, F, M>(out, v0, v1, band, progress, range, cc))
        return;
    if ((word & kCpuSSE41) && TryEntry<SimdBuild::Sse41, F, M>(out, v0, v1, band, progress, range, cc))
        return;
    if ((word & kCpuSSSE3) && TryEntry<SimdBuild::Ssse3, F, M>(out, v0, v1, band, progress, range, cc))
        return;
    if ((word & kCpuSSE2) && TryEntry<SimdBuild::Sse2, F, M>(out, v0, v1, band, progress, range, cc))
        return;
    ColorKeyRowContext ctx;
    ctx.in0 = WalkerView<F>(v0, band, Kernels::ReadsInput0(M));
    // Input 1 supplies the colour that is keyed in every mode, so it is always read, whereas input
    // 0 gets a null cursor in the two MaskAlpha modes.
    ctx.in1 = WalkerView<F>(v1, band, true);
    ctx.params = MakeColorKeyKernelParams(range, cc);
    Kernels::ColorKeyModeRowGeneric<F, M>(out, ctx, band, progress);
}

// Used by both nodes, so their kernels receive the range under the same names and in the same
// order. Each vector carries three values, with 0 filling the unused fourth place.
void AppendRangeParams(const ColorKeyRange& r, std::vector<KernelParam>& params)
{
    params.push_back(KernelParam::Floats("fgmin", r.fgmin[0], r.fgmin[1], r.fgmin[2], 0, 3));
    params.push_back(KernelParam::Floats("fgmax", r.fgmax[0], r.fgmax[1], r.fgmax[2], 0, 3));
    // The kernels multiply by the inverse sigmas.
    params.push_back(KernelParam::Floats("sigma", InverseSigma(r.sigma[0]), InverseSigma(r.sigma[1]),
                                         InverseSigma(r.sigma[2]), 0, 3));
}

// Finds the GPU program for a mode: OpenCL has a separate program for each, CUDA a separate kernel
// within one module.
VQ::IP::ProgramSource ColorKeyProgram(GpuBackend driver, ColorKeyMode mode)
{
    switch (driver) {
    case GpuBackend::OpenCL: {
        // One stored program per mode (ip/colour/ColorKey.cl).
        static const VQ::GPGPU::SourceChunk* const tables[kColorKeyModeCount] = {
            VQ::Kernels::OpenCLColorKey,          VQ::Kernels::OpenCLColorKeyInv, VQ::Kernels::OpenCLColorKeyMask,
            VQ::Kernels::OpenCLColorKeyMaskInv,   VQ::Kernels::OpenCLColorKeyMaskAlpha,
            VQ::Kernels::OpenCLColorKeyMaskAlphaInv, VQ::Kernels::OpenCLColorKeyCC, VQ::Kernels::OpenCLColorKeyCCInv};
        // The mode's integer value is the table index, so the table must keep the order of the
        // enumeration. For example, an inverted ColorKeyMask node has mode code 1, giving 1 * 2 +
        // 1 = 3, the slot of OpenCLColorKeyMaskInv.
        return VQ::IP::ProgramSource(ColorKeyModeName(mode), tables[static_cast<int>(mode)]);
    }
    // The launcher depends on the mode as well, since the two CC modes bring the additional cc
    // parameter.
    case GpuBackend::Cuda: {
        // One module for all modes; the mode names the kernel.
        return CudaProgramSource("ColorKey", VQ::Kernels::CudaColorKey,
                                 IsCCMode(mode) ? &VQ::CU::LaunchColorKeyCC : &VQ::CU::LaunchColorKey,
                                 ColorKeyModeName(mode));
    }
    case GpuBackend::Other: break;
    }
    // A backend without a stored program gets a default-constructed source.
    return {};
}

// Guards the indexing of inputs[0] and inputs[1] in both RenderCpu methods. Both layers are
// required even in the MaskAlpha modes, which read no pixel of input 0.
void CheckTwoInputs(const std::vector<Layer*>& inputs)
{
    if (inputs.size() != 2 || !inputs[0] || !inputs[1])
        throw Exception("Missing inputs.");
}

} // namespace

// --- ColorKeyFilter ----------------------------------------------------------

ColorKeyFilter::ColorKeyFilter(FilterPtr input0, FilterPtr input1, const ColorKeyRange& r, bool m, bool mRgb, bool inv)
    : range(r), mask(m), maskRgb(mRgb), invert(inv)
{
    // The order is part of the contract: RenderColorKeyBand takes layer 0 as the base image and
    // layer 1 as the image whose colour is keyed.
    AddInput(input0);
    AddInput(input1);
}

bool ColorKeyFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const ColorKeyFilter*>(&other);
    // The mode code is compared instead of the two mask flags because maskRgb has no effect while
    // mask is false. Two nodes that differ only in such an idle maskRgb count as equal.
    return o && range == o->range && ModeCode() == o->ModeCode() && invert == o->invert;
}

VQ::IP::ProgramSource ColorKeyFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

VQ::IP::ProgramSource ColorKeyFilter::ProgramSourceFor(GpuBackend driver) const
{
    return ColorKeyProgram(driver, Mode());
}

void ColorKeyFilter::KernelParams(std::vector<KernelParam>& params) { AppendRangeParams(range, params); }

void ColorKeyFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& inputs)
{
    CheckTwoInputs(inputs);
    // In the MaskAlpha modes null is handed over in place of input 0, so a layer whose pixels are
    // never read takes no part in the check.
    CheckKernelInputs(output, {Kernels::ReadsInput0(Mode()) ? inputs[0] : nullptr, inputs[1]});
    Filter::RenderCpu(h, output, inputs);
}

void ColorKeyFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    // BandCall only borrows the node and the band, so it must not be kept beyond this call.
    SelectFormat(Output(), BandCall{this, &band, bandIndex});
}

void ColorKeyFilter::SelectFormat(const Layer& output, const BandCall& call)
{
    // The output's format alone selects the instantiation, which then reads the inputs in that
    // same format; this is why RenderCpu checks the input layers first.
    DispatchKernelFormat(KernelFormatOf(output), [&](auto tag) { Render<decltype(tag)::format>(call); });
}

template <KernelFormat F>
void ColorKeyFilter::Render(const BandCall& call)
{
    ColorKeyFilter& n = *call.node;
    DispatchColorKeyMode(n.Mode(), [&](auto mode) {
        constexpr ColorKeyMode M = decltype(mode)::value;
        // The dispatcher instantiates this lambda for the CC modes too, and there the null
        // correction would be dereferenced, so they are discarded at compile time. At run time
        // they cannot occur: the largest value of Mode() is 2 * 2 + 1 = 5, ColorKeyMaskAlphaInv.
        if constexpr (!IsCCMode(M))
            RenderColorKeyBand<F, M>(n, call.bandIndex, *call.band, n.range, nullptr);
    });
}

// --- ColorKeyCCFilter ----------------------------------------------------------

ColorKeyCCFilter::ColorKeyCCFilter(FilterPtr input0, FilterPtr input1, const ColorKeyRange& r, bool inv, float hue,
                                   float saturation, float lightness)
    : range(r), invert(inv), cc{hue, saturation + 1.0f, lightness + 1.0f}
{
    // By now cc holds factors: offsets of 0 give {hue, 1, 1}, which together with hue 0 is the
    // identity the scalar pixel code tests for exactly to skip the LCh conversion back to RGB. A
    // saturation of -1 gives a chroma factor of 0, that is grey.
    AddInput(input0);
    AddInput(input1);
}

bool ColorKeyCCFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const ColorKeyCCFilter*>(&other);
    // The stored factors are compared exactly, without reducing the hue, so hues of 0 and 1 turn
    // make different nodes although they are the same angle.
    return o && range == o->range && invert == o->invert && cc[0] == o->cc[0] && cc[1] == o->cc[1] &&
           cc[2] == o->cc[2];
}

VQ::IP::ProgramSource ColorKeyCCFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

VQ::IP::ProgramSource ColorKeyCCFilter::ProgramSourceFor(GpuBackend driver) const
{
    return ColorKeyProgram(driver, Mode());
}

void ColorKeyCCFilter::KernelParams(std::vector<KernelParam>& params)
{
    AppendRangeParams(range, params);
    // Follows the range parameters and passes the stored values as they are: hue in turns, then
    // the chroma and lightness factors, not the offsets given to the constructor.
    params.push_back(KernelParam::Floats("cc", cc[0], cc[1], cc[2], 0, 3));
}

void ColorKeyCCFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& inputs)
{
    CheckTwoInputs(inputs);
    // Unlike ColorKeyFilter, both layers are always checked, since both CC modes blend over input
    // 0's colour and alpha.
    CheckKernelInputs(output, {inputs[0], inputs[1]});
    Filter::RenderCpu(h, output, inputs);
}

void ColorKeyCCFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    SelectFormat(Output(), BandCall{this, &band, bandIndex});
}

void ColorKeyCCFilter::SelectFormat(const Layer& output, const BandCall& call)
{
    DispatchKernelFormat(KernelFormatOf(output), [&](auto tag) { Render<decltype(tag)::format>(call); });
}

template <KernelFormat F>
void ColorKeyCCFilter::Render(const BandCall& call)
{
    ColorKeyCCFilter& n = *call.node;
    // With only two possible modes a plain branch replaces the mode dispatcher, and no other mode
    // is instantiated with this node's correction.
    if (n.invert)
        RenderColorKeyBand<F, ColorKeyMode::ColorKeyCCInv>(n, call.bandIndex, *call.band, n.range, n.cc);
    else
        RenderColorKeyBand<F, ColorKeyMode::ColorKeyCC>(n, call.bandIndex, *call.band, n.range, n.cc);
}

} // namespace VQ::IP
