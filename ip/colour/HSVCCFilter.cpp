/*
 * Corrects hue, saturation and value per pixel, on the CPU or through GPU programs. HueNeutral is
 * the switch shared by program choice, kernel parameters, name and band rendering: when hue and
 * saturation stay as they are, each hands over to the levels base, and they must agree or a kernel
 * would get the other one's parameters. Otherwise HSVCCRenderBand tries a vector build and falls
 * back to HSVCCRowGeneric. Merge folds the input's correction into this node, which can flip that
 * switch.
 */
#include "ip/colour/HSVCCFilter.h"
#include "ip/core/CudaModules.h"

#include "ip/core/KernelFormat.h"

#include <cmath>
#include <cstring>

#include "ip/colour/HSVCCAdjust.cuh"
#include "ip/colour/HSVCCKernels.h"
#include "ip/core/PointConvert.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLHSVCC[];
}

namespace VQ::IP {

// The levels map starts as the identity, 0 to 1 onto 0 to 1. A saturation argument of -1 gives
// factor 0, which leaves grey; 0.25 gives 1.25.
HSVCCFilter::HSVCCFilter(const FilterPtr& input, float hue, float saturation, float value)
    : BalanceFilter(input, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, false),
      hueOffset(hue),
      saturationFactor(saturation + 1.0f),
      valueFactor(value + 1.0f)
{
    if (!input)
        throw Exception("Missing input.");
}

int HSVCCFilter::Merge(const FilterPtr& input)
{
    // Only another HSV correction folds in: its levels map composes under
    // this one's and its hue, saturation and value combine. A levels node
    // carries a map no render path of this node would apply.
    auto* in = dynamic_cast<HSVCCFilter*>(input.get());
    if (!in || typeid(*in) != typeid(HSVCCFilter) || typeid(*this) != typeid(HSVCCFilter))
        return 0;
    // a is the input's map and runs first, b is this node's. Both are taken before toLow and
    // toHigh are overwritten; the from levels stay put, so moving their images to b(a(x)) is
    // enough to describe the combined map.
    const ScaleOffsetPair a = LinearMapFromRanges(in->fromLow, in->fromHigh, in->toLow, in->toHigh);
    const ScaleOffsetPair b = LinearMapFromRanges(fromLow, fromHigh, toLow, toHigh);
    toLow = (a.scale * fromLow + a.offset) * b.scale + b.offset;
    toHigh = (a.scale * fromHigh + a.offset) * b.scale + b.offset;
    // The summed turn wraps into [0, 1).
    const float h = hueOffset + in->hueOffset;
    // Turns of 0.7 and 0.6 sum to 1.3 and become 0.3. A tiny negative sum can round to exactly 1.0
    // here, which the next test sends to 0. A sum that is not finite is kept as it is.
    hueOffset = std::isfinite(h) ? h - std::floor(h) : h;
    if (hueOffset >= 1.0f)
        hueOffset = 0.0f;
    saturationFactor *= in->saturationFactor;
    valueFactor *= in->valueFactor;
    return 1;
}

bool HSVCCFilter::Equals(const FilterBase& other) const
{
    // The exact type must match, which is also what makes the static_cast below valid.
    if (!IsSameKind(other) || typeid(other) != typeid(*this))
        return false;
    const auto& o = static_cast<const HSVCCFilter&>(other);
    return fromLow == o.fromLow && fromHigh == o.fromHigh && toLow == o.toLow && toHigh == o.toHigh &&
           clamp == o.clamp && hueOffset == o.hueOffset && saturationFactor == o.saturationFactor &&
           valueFactor == o.valueFactor;
}

ProgramSource HSVCCFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (HueNeutral() && backend == GpuBackend::Cuda)
        return CudaBalanceProgramSource(Kernel());
    if (HueNeutral())
        return backend == GpuBackend::Other    ? VQ::IP::ProgramSource()
               : backend == GpuBackend::OpenCL ? OpenCLBalanceProgramSource(Kernel())
                                               : BalanceProgramSource(Kernel());
    // From here on hue or saturation changes; backends other than CUDA and OpenCL get an empty
    // source.
    if (backend == GpuBackend::Cuda)
        return CudaProgramSource("HSVCC", VQ::Kernels::CudaHSVCC, &VQ::CU::LaunchHSVCC);
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("HSVCC", VQ::Kernels::OpenCLHSVCC);
    return {};
}

ProgramSource HSVCCFilter::ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f)
{
    if (HueNeutral())
        return BalanceFilter::ProgramSource(host, context, f);
    return ProgramSourceFor(GpuBackendOf(context));
}

void HSVCCFilter::KernelParams(std::vector<KernelParam>& params)
{
    if (HueNeutral()) {
        BalanceFilter::KernelParams(params);
        return;
    }
    params.push_back(KernelParam::Floats("ccH", hueOffset));
    params.push_back(KernelParam::Floats("ccSV", saturationFactor, valueFactor, 0, 0, 2));
}

const char* HSVCCFilter::Name() const { return HueNeutral() ? BalanceFilter::Name() : "HSVCC"; }

int HSVCCFilter::PassThroughInput()
{
    // The negated form makes a NaN parameter answer -1 too.
    if (!(hueOffset == 0.0f && saturationFactor == 1.0f && valueFactor == 1.0f))
        return -1;
    return BalanceFilter::PassThroughInput();
}

namespace {

// The generic store: clamp (NaN to the lower bound), round half up (half
// away from zero for signed samples).
template <Depth D>
Point::SampleOf<D> StoreHalfUp(float v)
{
    if constexpr (D == Depth::F) {
        return v;
    } else {
        const float y = v * Point::kScale<D>;
        constexpr float lo = static_cast<float>(DepthTraits<D>::lo), hi = static_cast<float>(DepthTraits<D>::hi);
        // Adding the half and then truncating rounds 127.5 to 128 and a signed -3.5 to -4. The
        // clamp comes first, and truncation drops the half again at either bound, so the result
        // stays in range.
        const float h = (D == Depth::S16 && !(y >= 0)) ? -0.5f : 0.5f;
        float c = y > lo ? y : lo;
        c = c < hi ? c : hi;
        return static_cast<Point::SampleOf<D>>(static_cast<int32_t>(c + h));
    }
}

template <KernelFormat KF>
void HSVCCRowGeneric(float hue, float sat, float val, const uint8_t* in, uint8_t* o, int64_t n)
{
    using F = FormatTraits<KF>;
    using T = typename F::Sample;
    constexpr Depth D = F::depth;
    for (int64_t j = 0; j < n; ++j, in += F::pixelBytes, o += F::pixelBytes) {
        float R = Point::ToFloat<D>(Point::Load<T>(in, F::R));
        float G = Point::ToFloat<D>(Point::Load<T>(in, F::G));
        float B = Point::ToFloat<D>(Point::Load<T>(in, F::B));
        HSVCC1(hue, sat, val, R, G, B);
        Point::Store<T>(o, F::R, StoreHalfUp<D>(R));
        Point::Store<T>(o, F::G, StoreHalfUp<D>(G));
        Point::Store<T>(o, F::B, StoreHalfUp<D>(B));
        // Alpha is copied as bytes, so no conversion or rounding touches it.
        std::memcpy(o + F::A * sizeof(T), in + F::A * sizeof(T), sizeof(T));
    }
}

} // namespace

void HSVCCRenderBand(KernelFormat kf, const ImageView& out, const ImageView& in, const Rect& band,
                     Image::Progress& progress, float hue, float sat, float val)
{
    // Only the highest supported build is asked. The SSE2 choice has no entry for 8-bit formats,
    // so Rgba8 on an SSE2-only processor ends in the generic rows.
    const CpuFeatures f = GetCpuFeatures();
    HSVCCEntry e = nullptr;
    if (f & kCpuSSE41)
        e = HSVCCSse41Entry(kf);
    else if (f & kCpuSSSE3)
        e = HSVCCSsse3Entry(kf);
    else if (f & kCpuSSE2)
        e = HSVCCSse2BuildOfSsse3Entry(kf);
    if (e && e(out, in, band, progress, hue, sat, val))
        return;
    DispatchKernelFormat(kf, [&](auto tag) {
        constexpr KernelFormat KF = decltype(tag)::format;
        constexpr int px = FormatTraits<KF>::pixelBytes;
        Point::ForEachRow(out, band, px, progress, [&](int32_t y, uint8_t* o) {
            // The input may have another origin than the band: with band.x0 = 10, in.rect.x0 = 4
            // and 4-byte pixels, the row starts 24 bytes in. Widening to 64 bits before
            // subtracting keeps extreme coordinates from overflowing.
            const uint8_t* i = in.data + (static_cast<int64_t>(y) - in.rect.y0) * in.stride +
                               (static_cast<int64_t>(band.x0) - in.rect.x0) * px;
            HSVCCRowGeneric<KF>(hue, sat, val, i, o, static_cast<int64_t>(band.x1) - band.x0);
        });
    });
}

void HSVCCFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    const KernelFormat kf = KernelFormatOf(Output());
    if (HueNeutral()) {
        // Value x factor through the levels kernels.
        RenderFormat(kf, band, bandIndex);
        return;
    }
    if (IsEmpty(band))
        return;
    Image::HostProgress<Host> progress(*host, bandIndex);
    HSVCCRenderBand(kf, ImageView::FromLayer(Output()), ImageView::FromLayer(InputLayer(0)), band, progress,
                    hueOffset, saturationFactor, valueFactor);
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void HSVCCFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    BalanceFilter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
