/*
 * Recolours an image by brightness: a pixel's luma is placed among four stops, and the colours of
 * the stops around it are mixed. On the CPU, RenderBand turns the run-time format and mode into
 * template arguments and TintRow computes one row; on the GPU, ProgramSourceFor picks the program
 * and KernelParams supplies the stops. Both paths go through ModeOf, so a new mode has to be added
 * there, in Name, in kPrograms and in the row dispatch together.
 */
#include "ip/TintFilter.h"

#include "ip/kernels/PointConvert.h"

namespace VQ::IP {

namespace {

// Any unknown mode becomes 1, the linear ramp. The result indexes kPrograms, so it must stay
// within 0-2.
int ModeOf(int32_t m) { return m == TintConst ? 0 : m == TintSmoothstep ? 2 : 1; }

template <KernelFormat KF, int kMode>
void TintRow(const TintParams& p, const uint8_t* in, uint8_t* o, int64_t n)
{
    using F = FormatTraits<KF>;
    using T = typename F::Sample;
    constexpr Depth D = F::depth;
    for (int64_t i = 0; i < n; ++i, in += F::pixelBytes, o += F::pixelBytes) {
        const float R = Point::ToFloat<D>(Point::Load<T>(in, F::R));
        const float G = Point::ToFloat<D>(Point::Load<T>(in, F::G));
        const float B = Point::ToFloat<D>(Point::Load<T>(in, F::B));
        const float L = (0.3f * R + 0.59f * G) + 0.11f * B;
        // The tests of the stops, without branches (pixels of a photograph
        // fall on either side of a stop at random). A NaN luma fails every
        // test and lands in band 3.
        const bool first = p.amount[0] >= L;
        const bool last = !first && L >= p.amount[3];
        // Picks the band k without branching. With stops 0, 0.25, 0.5 and 1, a luma of 0.3 fails
        // the first test and passes the second, so k is 1. Then t = 0.05 / 0.25 = 0.2, which
        // smoothstep turns into 2.6 * 0.04 = 0.104.
        const int k = 2 - static_cast<int>(L < p.amount[1]) - static_cast<int>(L < p.amount[1] || L < p.amount[2]);
        const int i0 = first ? 0 : last ? 3 : k;
        const int i1 = first ? 0 : last ? 3 : k + 1;
        const float t = (L - p.amount[k]) / (p.amount[k + 1] - p.amount[k]);
        float s = kMode == 0 ? 0.0f : kMode == 2 ? (3 - (t + t)) * (t * t) : t;
        // Outside the stops both colours are the same, yet s must still be zeroed: when two stops
        // coincide, t can be infinite or NaN, and NaN times a zero difference is NaN.
        s = (first || last) ? 0.0f : s;
        const float* c0 = p.color[i0];
        const float* c1 = p.color[i1];
        float v[3];
        for (int c = 0; c < 3; ++c)
            v[c] = (c1[c] - c0[c]) * s + c0[c];
        Point::Store<T>(o, F::R, Point::FromFloatTrunc<D>(v[0]));
        Point::Store<T>(o, F::G, Point::FromFloatTrunc<D>(v[1]));
        Point::Store<T>(o, F::B, Point::FromFloatTrunc<D>(v[2]));
        // Alpha is copied as raw bytes, so it keeps its exact value without a trip through float.
        std::memcpy(o + F::A * sizeof(T), in + F::A * sizeof(T), sizeof(T));
    }
}

} // namespace

TintFilter::TintFilter(const FilterPtr& input, const TintParams& p) : params(p)
{
    if (!input)
        throw Exception("Missing input.");
    AddInput(input);
}

const char* TintFilter::Name() const
{
    switch (ModeOf(params.mode)) {
    case 0: return "tintConst";
    case 2: return "tintSmoothstep";
    default: return "tint";
    }
}

// Compares the raw mode, so two unknown modes differ although both render as the linear ramp. A
// NaN in a stop or colour makes the filter unequal even to itself.
bool TintFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const TintFilter*>(&other);
    if (!o || !IsSameKind(other) || o->params.mode != params.mode)
        return false;
    for (int k = 0; k < 4; ++k) {
        if (!(o->params.amount[k] == params.amount[k]))
            return false;
        for (int c = 0; c < 3; ++c)
            if (!(o->params.color[k][c] == params.color[k][c]))
                return false;
    }
    return true;
}

ProgramSource TintFilter::ProgramSourceFor(GpuBackend backend) const
{
    static const char* const kPrograms[3] = {"TintConst", "Tint", "TintSmoothstep"};
    const char* program = kPrograms[ModeOf(params.mode)];
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource(program, "");
    if (backend == GpuBackend::Cuda) {
        // One CUDA module; the mode picks the kernel.
        VQ::IP::ProgramSource s("Tint", "");
        s.SetExtraText(program);
        return s;
    }
    return {};
}

ProgramSource TintFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void TintFilter::KernelParams(std::vector<KernelParam>& list)
{
    static const char* const kAmounts[4] = {"amount1", "amount2", "amount3", "amount4"};
    static const char* const kColors[4] = {"color1", "color2", "color3", "color4"};
    for (int k = 0; k < 4; ++k)
        list.push_back(KernelParam::Floats(kAmounts[k], params.amount[k]));
    // The parameters hold three channels per colour; the fourth float sent to the kernel is a
    // constant 1.
    for (int k = 0; k < 4; ++k)
        list.push_back(KernelParam::Floats(kColors[k], params.color[k][0], params.color[k][1], params.color[k][2], 1.0f, 4));
}

void TintFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    // The vector builds of this filter are the SSE4.1 point-filter kernels;
    // without them every processor runs the generic rows below.
    DispatchKernelFormat(KernelFormatOf(Output()), [&](auto tag) {
        constexpr KernelFormat KF = decltype(tag)::format;
        using F = FormatTraits<KF>;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const TintParams p = params;
        const int mode = ModeOf(p.mode);
        const Layer& in = InputLayer(0);
        Point::ForEachRow(ImageView::FromLayer(Output()), band, F::pixelBytes, progress, [&](int32_t y, uint8_t* o) {
            const uint8_t* i = in.PixelAddress(band.x0, y);
            // Widened before the subtraction, so extreme coordinates cannot overflow 32 bits.
            const int64_t n = static_cast<int64_t>(band.x1) - band.x0;
            // The mode is chosen once per row, which leaves no mode test in the pixel loop.
            if (mode == 0)
                TintRow<KF, 0>(p, i, o, n);
            else if (mode == 2)
                TintRow<KF, 2>(p, i, o, n);
            else
                TintRow<KF, 1>(p, i, o, n);
        });
    });
}

} // namespace VQ::IP
