#include "ip/colour/TintFilter.h"
#include "ip/core/CudaModules.h"

#include "ip/core/KernelFormat.h"

#include <bit>

#include "ip/core/PointConvert.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLTintConst[];
extern const VQ::GPGPU::SourceChunk OpenCLTint[];
extern const VQ::GPGPU::SourceChunk OpenCLTintSmoothstep[];
}

namespace VQ::IP {

namespace {

int ModeOf(int32_t m) { return m == TintConst ? 0 : m == TintSmoothstep ? 2 : 1; }

// The stops and colours with the differences the mapping takes of them,
// computed once per band: band k runs from stop k to stop k + 1.
struct TintTable {
    float a[4];       // the stops
    float den[3];     // a[k + 1] - a[k]
    float c[4][3];    // the colours
    float dc[3][3];   // c[k + 1] - c[k]

    explicit TintTable(const TintParams& p)
    {
        for (int k = 0; k < 4; ++k) {
            a[k] = p.amount[k];
            for (int ch = 0; ch < 3; ++ch)
                c[k][ch] = p.color[k][ch];
        }
        for (int k = 0; k < 3; ++k) {
            den[k] = a[k + 1] - a[k];
            for (int ch = 0; ch < 3; ++ch)
                dc[k][ch] = c[k + 1][ch] - c[k][ch];
        }
    }
};

// The mapping is written with bit masks instead of branches, selects or
// indexed reads, so that the row loops vectorise: pixels of a photograph
// fall on either side of a stop at random, and a conditional float
// operation would keep the compiler from vectorising (an operation that
// may raise a floating-point flag is never speculated).
inline uint32_t Mask(bool b) { return 0u - static_cast<uint32_t>(b); }
inline uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float Float(uint32_t u) { return std::bit_cast<float>(u); }

// The colour of luma L. The five cases (below the first stop, bands 1-3,
// from the last stop up) are exclusive masks; a NaN luma fails every test
// and lands in band 3. The two outer cases run through the band formula
// with a difference of 0 and a denominator of 1, which gives their colour
// exactly whenever the weight is finite: always for a luma of integer
// samples (kFiniteLuma); a float luma may be infinite, and takes the
// colour by a select instead.
template <int kMode, bool kFiniteLuma>
inline void TintMap(const TintTable& tb, float L, float v[3])
{
    const uint32_t first = Mask(tb.a[0] >= L);
    const uint32_t last = ~first & Mask(L >= tb.a[3]);
    const uint32_t inside = ~(first | last);
    const uint32_t below1 = Mask(L < tb.a[1]), below2 = Mask(L < tb.a[2]);
    const uint32_t m1 = inside & below1, m2 = inside & ~below1 & below2, m3 = inside & ~(below1 | below2);
    const uint32_t lo = (Bits(tb.a[0]) & m1) | (Bits(tb.a[1]) & m2) | (Bits(tb.a[2]) & m3);
    const uint32_t den = (Bits(tb.den[0]) & m1) | (Bits(tb.den[1]) & m2) | (Bits(tb.den[2]) & m3) | (Bits(1.0f) & ~inside);
    const float t = (L - Float(lo)) / Float(den);
    const float s = kMode == 0 ? 0.0f : kMode == 2 ? (3 - (t + t)) * (t * t) : t;
    const uint32_t m1f = m1 | first;
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t c0 = (Bits(tb.c[0][ch]) & m1f) | (Bits(tb.c[1][ch]) & m2) | (Bits(tb.c[2][ch]) & m3) | (Bits(tb.c[3][ch]) & last);
        const uint32_t d = (Bits(tb.dc[0][ch]) & m1) | (Bits(tb.dc[1][ch]) & m2) | (Bits(tb.dc[2][ch]) & m3);
        const float w = Float(d) * s + Float(c0);
        v[ch] = kFiniteLuma ? w : Float((Bits(w) & inside) | (c0 & ~inside));
    }
}

inline float Luma(float R, float G, float B) { return (0.3f * R + 0.59f * G) + 0.11f * B; }

template <KernelFormat KF, int kMode>
void TintRow(const TintTable& tb, const uint8_t* in, uint8_t* o, int64_t n)
{
    using F = FormatTraits<KF>;
    using T = typename F::Sample;
    constexpr Depth D = F::depth;
    if constexpr (D == Depth::U8) {
        // Whole pixels as words.
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t w = Point::LoadWord(in + 4 * i);
            float v[3];
            TintMap<kMode, true>(tb, Luma(Point::WordChannel(w, F::R), Point::WordChannel(w, F::G), Point::WordChannel(w, F::B)), v);
            Point::StoreWord(o + 4 * i, (w & Point::WordSample(255, F::A)) | Point::WordSample(Point::FromFloatTrunc<D>(v[0]), F::R) |
                                            Point::WordSample(Point::FromFloatTrunc<D>(v[1]), F::G) |
                                            Point::WordSample(Point::FromFloatTrunc<D>(v[2]), F::B));
        }
    } else {
        for (int64_t i = 0; i < n; ++i, in += F::pixelBytes, o += F::pixelBytes) {
            const float R = Point::ToFloat<D>(Point::Load<T>(in, F::R));
            const float G = Point::ToFloat<D>(Point::Load<T>(in, F::G));
            const float B = Point::ToFloat<D>(Point::Load<T>(in, F::B));
            float v[3];
            TintMap<kMode, D != Depth::F>(tb, Luma(R, G, B), v);
            Point::Store<T>(o, F::R, Point::FromFloatTrunc<D>(v[0]));
            Point::Store<T>(o, F::G, Point::FromFloatTrunc<D>(v[1]));
            Point::Store<T>(o, F::B, Point::FromFloatTrunc<D>(v[2]));
            std::memcpy(o + F::A * sizeof(T), in + F::A * sizeof(T), sizeof(T));
        }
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
    static const VQ::GPGPU::SourceChunk* const kTables[3] = {VQ::Kernels::OpenCLTintConst, VQ::Kernels::OpenCLTint,
                                                             VQ::Kernels::OpenCLTintSmoothstep};
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource(program, kTables[ModeOf(params.mode)]);
    if (backend == GpuBackend::Cuda) {
        // One CUDA module; the mode picks the kernel.
        return CudaProgramSource("Tint", VQ::Kernels::CudaTint, &VQ::CU::LaunchTint, program);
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
    for (int k = 0; k < 4; ++k)
        list.push_back(KernelParam::Floats(kColors[k], params.color[k][0], params.color[k][1], params.color[k][2], 1.0f, 4));
}

void TintRenderBand(KernelFormat f, const ImageView& out, const ImageView& src, const Rect& band,
                    Image::Progress& progress, const TintParams& params)
{
    const CpuFeatures features = GetCpuFeatures();
    if ((features & kCpuSSE41) &&
        TintRunSse41(f, out, src, band, progress, params.amount, &params.color[0][0], params.mode))
        return;
    if ((features & kCpuSSE2) && TintRunSse2(f, out, src, band, progress, params.amount, &params.color[0][0], params.mode))
        return;
    DispatchKernelFormat(f, [&](auto tag) {
        constexpr KernelFormat KF = decltype(tag)::format;
        constexpr int px = FormatTraits<KF>::pixelBytes;
        const TintTable tb(params);
        const int mode = ModeOf(params.mode);
        Point::ForEachRow(out, band, px, progress, [&](int32_t y, uint8_t* o) {
            const uint8_t* i = src.data + (static_cast<int64_t>(y) - src.rect.y0) * src.stride +
                               (static_cast<int64_t>(band.x0) - src.rect.x0) * px;
            const int64_t n = static_cast<int64_t>(band.x1) - band.x0;
            if (mode == 0)
                TintRow<KF, 0>(tb, i, o, n);
            else if (mode == 2)
                TintRow<KF, 2>(tb, i, o, n);
            else
                TintRow<KF, 1>(tb, i, o, n);
        });
    });
}

void TintFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    Image::HostProgress<Host> progress(*host, bandIndex);
    TintRenderBand(KernelFormatOf(Output()), ImageView::FromLayer(Output()), ImageView::FromLayer(InputLayer(0)), band,
                   progress, params);
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void TintFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
