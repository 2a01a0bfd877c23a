/*
 * Renders two 3 x 3 median filters, on the CPU in bands and on the GPU through program descriptors
 * chosen by back end. On the CPU, RenderCpu checks the input formats before the base class takes
 * over, and RenderBand then turns the output's depth into a template argument. It offers the band
 * to the AVX2 (8-bit only), SSE4.1 and SSE2 entries in that order, and the first to answer true
 * ends the work. If none does, WalkBand drives the generic structs, which compute one channel at a
 * time around Median9.
 */
#include "ip/detail/SharpenFilter.h"
#include "ip/core/CudaModules.h"

#include <algorithm>
#include <cstring>

#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLSharpen[];
extern const VQ::GPGPU::SourceChunk OpenCLGrain[];
}

namespace VQ::IP {

namespace {
#include "ip/detail/DetailWalker.inl"

// One pixel to each side, the reach of the 3 x 3 window. Both InputRegion overrides use it, so it
// has to grow if the window does.
constexpr Rect kReach{-1, -1, 1, 1};

// Here c counts samples, not bytes: for 16-bit samples c = 3 reads bytes 6 and 7. Copying with
// memcpy puts no alignment demand on p.
template <class T>
T Sample(const uint8_t* p, int c)
{
    T t;
    std::memcpy(&t, p + c * static_cast<int>(sizeof(T)), sizeof(T));
    return t;
}
template <class T>
void Put(uint8_t* p, int c, T t)
{
    std::memcpy(p + c * static_cast<int>(sizeof(T)), &t, sizeof(T));
}

// The generic store of a sharpened value: clamp (NaN to the lower bound),
// then round half up (half away from zero for signed samples).
template <Depth D>
typename DepthTraits<D>::Sample StoreSharpen(float x)
{
    using T = typename DepthTraits<D>::Sample;
    // Float is stored as it is, so values outside the nominal range and NaN pass through.
    if constexpr (D == Depth::F) {
        return x;
    } else if constexpr (D == Depth::S16) {
        // The cast drops the fraction, so the half must carry the sign: -2.5 becomes -3.0 and is
        // stored as -3, where adding +0.5 would give -2.
        float h = x >= 0 ? 0.5f : -0.5f;
        float y = x > -32768.0f ? x : -32768.0f;
        y = std::min(32767.0f, y);
        return static_cast<T>(static_cast<int32_t>(y + h));
    } else {
        // The comparison is false for NaN, which therefore becomes 0. Clamping comes before the
        // half is added so that the cast stays in range: for 8 bits, 300 becomes 255, then 255.5,
        // and is stored as 255.
        float y = x > 0 ? x : 0.0f;
        y = std::min(static_cast<float>(DepthTraits<D>::hi), y);
        return static_cast<T>(static_cast<int32_t>(y + 0.5f));
    }
}

// The grain term (dc - m) x scale truncated, held inside int32 first (a NaN
// term takes the low end).
inline int32_t GrainTerm(int32_t e, float scale)
{
    float t = static_cast<float>(e) * scale;
    // Written as a negation because any comparison with NaN is false; a plain t <= -1e9f would let
    // NaN reach the cast, which is undefined for it.
    if (!(t > -1e9f))
        t = -1e9f;
    if (t > 1e9f)
        t = 1e9f;
    // Truncation is towards zero, so both signs shrink alike: -2.5 gives -2 and 2.5 gives 2.
    return static_cast<int32_t>(t);
}

// Run steps along a row and finds neighbours by plain stride offsets, so all eight must exist in
// the input. Edge takes coordinates instead and leaves the choice of the nine pointers to
// ClampedNeighbours.
template <Depth D>
struct SharpenGeneric {
    using T = typename DepthTraits<D>::Sample;
    static constexpr int kPx = 4 * static_cast<int>(sizeof(T));
    ImageView in;
    float scale;

    void Pixel(uint8_t* o, const uint8_t* const n[9]) const
    {
        for (int c = 0; c < 4; ++c) {
            T v[9];
            for (int i = 0; i < 9; ++i)
                v[i] = Sample<T>(n[i], c);
            // Taken before Median9 reorders v; read afterwards, v[4] would be the median and the
            // difference zero.
            const T centre = v[4];
            const T m = Median9(v);
            float x;
            // Integer samples are subtracted as int32, since the difference may be negative. With
            // centre 100, median 90 and scale 1.5 the result is 10 x 1.5 + 100 = 115.
            if constexpr (D == Depth::F)
                x = (centre - m) * scale + centre;
            else
                x = static_cast<float>(static_cast<int32_t>(centre) - static_cast<int32_t>(m)) * scale +
                    static_cast<float>(centre);
            Put<T>(o, c, StoreSharpen<D>(x));
        }
    }
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* p = q[0];
        const uint8_t* n[9];
        for (int64_t i = 0; i < count; ++i, o += kPx, p += kPx) {
            DirectNeighbours(p, in.stride, kPx, n);
            Pixel(o, n);
        }
    }
    void Edge(int32_t x, int32_t y, uint8_t* o, const uint8_t* const*) const
    {
        const uint8_t* n[9];
        ClampedNeighbours(in, x, y, kPx, n);
        Pixel(o, n);
    }
};

// The median is taken over the nine differences image - base, not over either input, and the
// scaled remainder is added to the base's centre pixel.
template <Depth D>
struct GrainGeneric {
    using T = typename DepthTraits<D>::Sample;
    static constexpr int kPx = 4 * static_cast<int>(sizeof(T));
    ImageView image, base;
    float scale;

    void Pixel(uint8_t* o, const uint8_t* const a[9], const uint8_t* const b[9]) const
    {
        for (int c = 0; c < 4; ++c) {
            if constexpr (D == Depth::F) {
                float d[9];
                for (int i = 0; i < 9; ++i)
                    d[i] = Sample<float>(a[i], c) - Sample<float>(b[i], c);
                const float dc = d[4];
                const float m = Median9(d);
                Put<float>(o, c, (dc - m) * scale + Sample<float>(b[4], c));
            } else {
                int32_t d[9];
                for (int i = 0; i < 9; ++i)
                    d[i] = static_cast<int32_t>(Sample<T>(a[i], c)) - static_cast<int32_t>(Sample<T>(b[i], c));
                // Saved before Median9 moves the differences around. With dc = 20, median 6, scale
                // 1.5 and base 100, the term is 14 x 1.5 = 21 and the result 121.
                const int32_t dc = d[4];
                const int32_t m = Median9(d);
                int64_t s = static_cast<int64_t>(Sample<T>(b[4], c)) + GrainTerm(dc - m, scale);
                // The sum can leave the sample range, as 250 + 21 = 271 does for 8 bits, and the
                // narrowing cast below would wrap it.
                s = std::clamp<int64_t>(s, DepthTraits<D>::lo, DepthTraits<D>::hi);
                Put<T>(o, c, static_cast<T>(s));
            }
        }
    }
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* p0 = q[0];
        const uint8_t* p1 = q[1];
        const uint8_t *a[9], *b[9];
        for (int64_t i = 0; i < count; ++i, o += kPx, p0 += kPx, p1 += kPx) {
            DirectNeighbours(p0, image.stride, kPx, a);
            DirectNeighbours(p1, base.stride, kPx, b);
            Pixel(o, a, b);
        }
    }
    void Edge(int32_t x, int32_t y, uint8_t* o, const uint8_t* const*) const
    {
        const uint8_t *a[9], *b[9];
        ClampedNeighbours(image, x, y, kPx, a);
        ClampedNeighbours(base, x, y, kPx, b);
        Pixel(o, a, b);
    }
};

template <Depth D>
struct Entries {
    // The order must match the initialiser in VQ_ENTRIES_OF. Both builds of a filter share one
    // pointer type, so a swap would compile and could run SSE4.1 code on a CPU that has only SSE2.
    SharpenEntry sharpen41, sharpen2;
    GrainEntry grain41, grain2;
};
#define VQ_ENTRIES_OF(Fmt) \
    { &SharpenEntrySse41_##Fmt, &SharpenEntrySse2_##Fmt, &GrainEntrySse41_##Fmt, &GrainEntrySse2_##Fmt }
// A depth without a branch of its own takes the U16 entries.
template <Depth D>
Entries<D> EntriesOf()
{
    if constexpr (D == Depth::F)
        return VQ_ENTRIES_OF(F);
    else if constexpr (D == Depth::U8)
        return VQ_ENTRIES_OF(8);
    else if constexpr (D == Depth::S16)
        return VQ_ENTRIES_OF(S16);
    else if constexpr (D == Depth::U15)
        return VQ_ENTRIES_OF(U15);
    else
        return VQ_ENTRIES_OF(U16);
}
#undef VQ_ENTRIES_OF

} // namespace

// The first nine exchanges sort each triple. The next eight, up to the second {4, 7}, leave the
// smallest maximum in v[2], the median of the middles in v[4] and the largest minimum in v[6]. The
// last three put the middle one of those in v[4]. For 9, 8, ..., 1 they hold 3, 5 and 7, so the
// answer is 5. Each pair puts the smaller value at its first index, so {4, 2} is not the same as
// {2, 4}.
template <class T>
T Median9(T v[9])
{
    static constexpr int kPairs[19][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
                                          {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
    for (const auto& p : kPairs)
        if (v[p[1]] < v[p[0]])
            std::swap(v[p[0]], v[p[1]]);
    return v[4];
}
// The body is visible only in this source, so other sources can link to Median9 for just these
// types. The int32_t one serves the integer grain differences.
template uint8_t Median9(uint8_t[9]);
template int16_t Median9(int16_t[9]);
template uint16_t Median9(uint16_t[9]);
template int32_t Median9(int32_t[9]);
template float Median9(float[9]);

// --- SharpenFilter ----------------------------------------------------------

SharpenFilter::SharpenFilter(const FilterPtr& input, float amount) : scale(amount * 3.0f)
{
    if (!input)
        throw Exception("Missing input.");
    AddInput(input);
}

bool SharpenFilter::Equals(const FilterBase& other) const
{
    // The cast gives null for another filter type, and the test of o then stops before scale is
    // read.
    auto* o = dynamic_cast<const SharpenFilter*>(&other);
    return o && IsSameKind(other) && o->scale == scale;
}

ProgramSource SharpenFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("Sharpen", VQ::Kernels::OpenCLSharpen);
    if (backend == GpuBackend::Cuda) {
        return CudaProgramSource("Sharpen", VQ::Kernels::CudaSharpen, &VQ::CU::LaunchSharpen, "Sharpen");
    }
    // Any other back end gets an empty descriptor.
    return {};
}

ProgramSource SharpenFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void SharpenFilter::KernelParams(std::vector<KernelParam>& params) { params.push_back(KernelParam::Floats("scale", scale)); }

Rect SharpenFilter::InputRegion(const Rect& region, int input) { return ExpandedInputRegion(region, kReach, input); }

void SharpenFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    const Depth d = DepthOf(Output());
    // The lambda is compiled once per depth, with D a constant taken from the tag's type. The
    // returns inside it leave only the lambda.
    DispatchDepth(d, [&](auto tag) {
        constexpr Depth D = decltype(tag)::depth;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const ImageView out = ImageView::FromLayer(Output());
        const ImageView in = ImageView::FromLayer(InputLayer(0));
        const CpuFeatures f = GetCpuFeatures();
        const Entries<D> e = EntriesOf<D>();
        // The AVX2 entry exists for 8-bit samples alone, hence the compile-time test.
        if constexpr (D == Depth::U8)
            if (RunsAvx2Build(f) && SharpenEntryAvx2_8(out, in, band, progress, scale))
                return;
        if ((f & kCpuSSE41) && e.sharpen41(out, in, band, progress, scale))
            return;
        if ((f & kCpuSSE2) && e.sharpen2(out, in, band, progress, scale))
            return;
        SharpenGeneric<D> op{in, scale};
        const ImageView views[1] = {in};
        WalkBand<1>(out, views, 1, SharpenGeneric<D>::kPx, band, progress, op);
    });
}

// --- GrainFilter ------------------------------------------------------------

GrainFilter::GrainFilter(const FilterPtr& image, const FilterPtr& base, float s) : scale(s)
{
    if (!image || !base)
        throw Exception("Missing input.");
    // The order fixes the indices: RenderBand reads the image as input 0 and the base as input 1,
    // and PassThroughInput returns 1 to hand on the base when scale is 0.
    AddInput(image);
    AddInput(base);
}

bool GrainFilter::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const GrainFilter*>(&other);
    return o && IsSameKind(other) && o->scale == scale;
}

ProgramSource GrainFilter::ProgramSourceFor(GpuBackend backend) const
{
    if (backend == GpuBackend::OpenCL)
        return VQ::IP::ProgramSource("Grain", VQ::Kernels::OpenCLGrain);
    if (backend == GpuBackend::Cuda) {
        // One CUDA module serves both filters.
        return CudaProgramSource("Sharpen", VQ::Kernels::CudaSharpen, &VQ::CU::LaunchGrain, "Grain");
    }
    return {};
}

ProgramSource GrainFilter::ProgramSource(Host*, GPGPUContext* context, const PixelFormat&)
{
    return ProgramSourceFor(GpuBackendOf(context));
}

void GrainFilter::KernelParams(std::vector<KernelParam>& params) { params.push_back(KernelParam::Floats("scale", scale)); }

Rect GrainFilter::InputRegion(const Rect& region, int input) { return ExpandedInputRegion(region, kReach, input); }

void GrainFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    const Depth d = DepthOf(Output());
    DispatchDepth(d, [&](auto tag) {
        constexpr Depth D = decltype(tag)::depth;
        Image::HostProgress<Host> progress(*host, bandIndex);
        const ImageView out = ImageView::FromLayer(Output());
        const ImageView image = ImageView::FromLayer(InputLayer(0));
        const ImageView base = ImageView::FromLayer(InputLayer(1));
        const CpuFeatures f = GetCpuFeatures();
        const Entries<D> e = EntriesOf<D>();
        if constexpr (D == Depth::U8)
            if (RunsAvx2Build(f) && GrainEntryAvx2_8(out, image, base, band, progress, scale))
                return;
        if ((f & kCpuSSE41) && e.grain41(out, image, base, band, progress, scale))
            return;
        if ((f & kCpuSSE2) && e.grain2(out, image, base, band, progress, scale))
            return;
        GrainGeneric<D> op{image, base, scale};
        // GrainGeneric::Run takes q[0] as the image and q[1] as the base, so the views must keep
        // this order.
        const ImageView views[2] = {image, base};
        WalkBand<2>(out, views, 1, GrainGeneric<D>::kPx, band, progress, op);
    });
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void SharpenFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

// The kernels read every input in the output's format: an input of another
// format is refused before a band runs.
void GrainFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    CheckEveryInputFormat(output, ins);
    Filter::RenderCpu(h, output, ins);
}

} // namespace VQ::IP
