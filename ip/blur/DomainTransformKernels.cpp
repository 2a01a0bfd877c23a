// Generic build of the domain-transform kernels (the reference arithmetic),
// the per-format drivers that choose a build, and the scalar planar,
// permutation and float-conversion kernels.
#include "ip/blur/DomainTransformKernels.h"

#include <cmath>

#include "host/Exception.h"
#include "base/HostServices.h"
#include "ip/blur/DomainTransformLines.h"
#include "ip/blur/SampleUnit.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

template <Depth D>
using SampleOf = typename DepthTraits<D>::Sample;

template <Depth D>
constexpr int PixelBytesOf()
{
    return 4 * static_cast<int>(sizeof(SampleOf<D>));
}

template <Depth D>
inline float Channel(const uint8_t* p, int c)
{
    // Copying the bytes avoids any demand on the alignment of p. The value stays in the sample's
    // own range; scaling to white 1.0 is a separate step.
    SampleOf<D> s;
    std::memcpy(&s, p + c * sizeof s, sizeof s);
    return static_cast<float>(s);
}

// 1.0 = white (SampleUnit.h).
template <Depth D>
inline float Normalise(float v)
{
    return ToUnitFloat<D>(v);
}

// Clamp (NaN to the lower bound), add one half (signed 16-bit: away from
// zero), truncate.
template <Depth D>
inline SampleOf<D> RoundHalfUp(float v)
{
    // Float samples are stored untouched, so values outside 0 to 1 and NaN pass through.
    if constexpr (D == Depth::F) {
        return v;
    } else {
        constexpr float lo = static_cast<float>(DepthTraits<D>::lo);
        constexpr float hi = static_cast<float>(DepthTraits<D>::hi);
        float c = v;
        // Written as a negated test because comparisons with NaN are false: NaN becomes lo here,
        // whereas c < lo would let it reach the integer cast, which is undefined for it.
        if (!(c > lo))
            c = lo;
        if (c > hi)
            c = hi;
        // The half is added after the clamp, so the upper bound stays in range: for 8 bits 255.5
        // truncates back to 255. For S16 the sign decides the direction, since the cast truncates
        // towards zero: -2.5 becomes -3.0 and gives -3, and -2.25 becomes -2.75 and gives -2.
        if constexpr (D == Depth::S16)
            c += v >= 0.0f ? 0.5f : -0.5f;
        else
            c += 0.5f;
        return static_cast<SampleOf<D>>(static_cast<int32_t>(c));
    }
}

// The operations DTLines::PassBand is instantiated with for one depth. A Vec is one pixel, its
// four channels as floats in the sample's own range. Nothing is rounded until Store, so the
// running value of a line keeps its fraction from pixel to pixel.
template <Depth D>
struct GenericPassOps {
    struct Vec {
        float v[4];
    };
    static constexpr int kPixelBytes = PixelBytesOf<D>();
    static Vec Load(const uint8_t* p)
    {
        Vec r;
        for (int c = 0; c < 4; ++c)
            r.v[c] = Channel<D>(p, c);
        return r;
    }
    static Vec Splat(float w) { return Vec{{w, w, w, w}}; }
    // The weight stored at p, for every channel.
    static Vec SplatAt(const uint8_t* p)
    {
        float w;
        std::memcpy(&w, p, sizeof w);
        return Splat(w);
    }
    // Moves the running value f towards the new sample x: weight 0 gives x, weight 1 keeps f, and
    // f = 100, x = 200, w = 0.25 gives 175. Rewriting it as f * w + x * (1 - w) would round
    // differently and change the reference results.
    static Vec Step(Vec f, Vec x, Vec w)
    {
        for (int c = 0; c < 4; ++c)
            f.v[c] = (f.v[c] - x.v[c]) * w.v[c] + x.v[c];
        return f;
    }
    static void Store(uint8_t* p, const Vec& v)
    {
        SampleOf<D> s[4];
        for (int c = 0; c < 4; ++c)
            s[c] = RoundHalfUp<D>(v.v[c]);
        std::memcpy(p, s, sizeof s);
    }
    // Turns four distances into weights with the same formula as DTBlurWeightsGeneric_F, so a
    // change to one has to be made in the other. For a negative k the weight falls as the distance
    // grows: d = 4 and k = -0.5 give 0.25.
    static void Weights(const float d[4], float w[4], float k)
    {
        for (int q = 0; q < 4; ++q)
            w[q] = std::exp2(d[q] * k);
    }
    // The first position of a line is kept as it was read.
    static void StoreFirst(uint8_t* p, const uint8_t* source, const Vec&) { std::memcpy(p, source, kPixelBytes); }
};

template <Depth D>
struct GenericImageOps {
    static constexpr int kPixelBytes = PixelBytesOf<D>();
    float scale;
    // The sum runs strictly from left to right because float addition depends on its order, and
    // this is the arithmetic other builds are measured against. Equal pixels or a zero derivative
    // give exactly 1.0; channels 0.25, 0.5, 0 and 0.25 with scale 10 give 11.
    float Finish(const float t[4]) const { return (((t[0] + t[1]) + t[2]) + t[3]) * scale + 1.0f; }
    float Magnitude(const uint8_t* a) const
    {
        float t[4];
        for (int c = 0; c < 4; ++c)
            t[c] = Normalise<D>(std::fabs(Channel<D>(a, c)));
        return Finish(t);
    }
    // The difference is taken on the raw samples and scaled to white 1.0 afterwards. Swapping a
    // and b changes nothing, as only the absolute value is used.
    float Difference(const uint8_t* a, const uint8_t* b) const
    {
        float t[4];
        for (int c = 0; c < 4; ++c)
            t[c] = Normalise<D>(std::fabs(Channel<D>(b, c) - Channel<D>(a, c)));
        return Finish(t);
    }
};

template <Depth D>
struct GenericEdgeOps {
    static constexpr int kPixelBytes = PixelBytesOf<D>();
    float scale;
    // Unlike Finish, this takes no absolute values, multiplies by scale before normalising and
    // adds no 1: the result is an amount to add to a distance that already has its own 1. Negative
    // edge samples lower it.
    float EdgeSum(const uint8_t* e) const
    {
        return Normalise<D>((((Channel<D>(e, 0) + Channel<D>(e, 1)) + Channel<D>(e, 2)) + Channel<D>(e, 3)) * scale);
    }
};

CpuFeatures Features() { return GetCpuFeatures(); }

// Bytes of one four-channel pixel of the depth.
int32_t PixelBytes(Depth d) { return d == Depth::F ? 16 : d == Depth::U8 ? 4 : 8; }

} // namespace

// Bit count alone does not settle the depth at 16 bits, so the white value picks among three
// formats; any white value other than 0x8000 and 0x4000 means U16. At 32 bits the samples are
// taken as float without looking at white.
Depth DTDepthOf(const Layer& layer)
{
    switch (layer.BitsPerChannel()) {
    case 8: return Depth::U8;
    case 16: return layer.WhiteValue() == 0x8000 ? Depth::U15 : layer.WhiteValue() == 0x4000 ? Depth::S16 : Depth::U16;
    case 32: return Depth::F;
    default: throw Exception("domainTransformBlur: unsupported pixel depth.");
    }
}

// --- distance images -------------------------------------------------------

void DTDerivImageGeneric(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                         Image::Progress& progress, float scale)
{
    // DispatchDepth turns the run-time depth into a compile-time tag, so the inner loops are built
    // once per depth and do not branch on it for each pixel.
    DispatchDepth(d, [&](auto tag) {
        GenericImageOps<decltype(tag)::depth> ops{scale};
        DTLines::ImageBand(ops, k, out, in, band, progress);
    });
}

// Tries the builds from the widest instruction set down. A build that returns false leaves the
// band to the next one, and the generic build ends the chain. Rectangles are not checked here:
// that is up to the callers.
void DTDerivImageRender(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                        float scale)
{
    Image::Progress progress;  // these kernels report nothing
    const CpuFeatures f = Features();
    if (RunsAvx2Build(f) && DTDerivImageAvxFma(d, k, out, in, band, progress, scale))
        return;
    if ((f & kCpuSSE41) && DTDerivImageSse41(d, k, out, in, band, progress, scale))
        return;
    if ((f & kCpuSSE3) && DTDerivImageSse3(d, k, out, in, band, progress, scale))
        return;
    if ((f & kCpuSSE2) && DTDerivImageSse2(d, k, out, in, band, progress, scale))
        return;
    DTDerivImageGeneric(d, k, out, in, band, progress, scale);
}

namespace {
// Shared by the X and Y entry points, which differ only in the kernel they pass as difference.
// When p.difference is not set, both take Magnitude, as the input then already holds a derivative.
void DerivImageDispatch(const Layer& input, const DTImageParams& p, Layer& output, const Rect& band,
                        DTImageKernel difference)
{
    const Depth d = DTDepthOf(input);
    if (output.PixelStride() != 4)
        throw Exception("domainTransformBlur: the distance image must be one float channel.");
    if (input.PixelStride() != PixelBytes(d))
        throw Exception("Channel mismatch");
    if (!IsEmpty(band) && !RectContains(*output.Rect(), band))
        throw Exception("Input region mismatch.");
    DTDerivImageRender(d, p.difference ? difference : DTImageKernel::Magnitude, ImageView::FromLayer(output),
                       ImageView::FromLayer(input), band, p.scale);
}
} // namespace

void DTDerivImageDispatchX(const Layer& input, const DTImageParams& p, Layer& output, const Rect& band)
{
    DerivImageDispatch(input, p, output, band, DTImageKernel::X);
}

void DTDerivImageDispatchY(const Layer& input, const DTImageParams& p, Layer& output, const Rect& band)
{
    DerivImageDispatch(input, p, output, band, DTImageKernel::Y);
}

// --- edge addition ---------------------------------------------------------

void DTAddEdgesGeneric(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                       const Rect& band, Image::Progress& progress, float scale)
{
    DispatchDepth(d, [&](auto tag) {
        GenericEdgeOps<decltype(tag)::depth> ops{scale};
        DTLines::AddEdgesBand(ops, out, edges, distance, band, progress);
    });
}

void DTAddEdgesDispatch(const Layer& edges, const Layer& distance, Layer& output, const Rect& band, float scale)
{
    const Depth d = DTDepthOf(edges);
    // Pixel sizes are checked even for an empty band, rectangles only for one that has pixels. The
    // kernels further down get bare views, so this is the place where a wrong layer is stopped.
    if (edges.PixelStride() != PixelBytes(d) || distance.PixelStride() != 4 || output.PixelStride() != 4)
        throw Exception("Channel mismatch");
    if (IsEmpty(band))
        return;
    if (!RectContains(*edges.Rect(), band) || !RectContains(*distance.Rect(), band) ||
        !RectContains(*output.Rect(), band))
        throw Exception("Input region mismatch.");
    const ImageView o = ImageView::FromLayer(output), e = ImageView::FromLayer(edges),
                    dv = ImageView::FromLayer(distance);
    Image::Progress progress;
    const CpuFeatures f = Features();
    if (RunsAvx2Build(f) && DTAddEdgesAvxFma(d, o, e, dv, band, progress, scale))
        return;
    if ((f & kCpuSSE41) && DTAddEdgesSse41(d, o, e, dv, band, progress, scale))
        return;
    if ((f & kCpuSSE3) && DTAddEdgesSse3(d, o, e, dv, band, progress, scale))
        return;
    if ((f & kCpuSSE2) && DTAddEdgesSse2(d, o, e, dv, band, progress, scale))
        return;
    DTAddEdgesGeneric(d, o, e, dv, band, progress, scale);
}

// --- recursive passes ------------------------------------------------------

uint64_t DTBlurPassScratchBytes(Depth d, int pass, int64_t lineLength)
{
    // lineLength counts the pixels of a whole line of the picture, not of the band, because a pass
    // runs over the full line even when the band is only a piece of it.
    return DTLines::PassScratchBytes(PixelBytes(d), pass, lineLength);
}

void DTBlurPassGeneric(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                       Image::Progress& progress)
{
    DispatchDepth(d, [&](auto tag) {
        DTLines::PassBand<GenericPassOps<decltype(tag)::depth>>(pass, v, band, scratch, progress);
    });
}

void DTBlurPassRender(Depth d, int pass, Host& host, const DTPassViews& v, const Rect& band, uint64_t bandIndex)
{
    if (IsEmpty(band))
        return;
    const Rect& ir = v.picture.rect;
    // The lines run over the whole picture; the band must lie on them and the
    // weights must cover them.
    const Rect lines = pass == 1 ? Rect{ir.x0, band.y0, ir.x1, band.y1} : Rect{band.x0, ir.y0, band.x1, ir.y1};
    // Stored weights are used when there are any, otherwise the distances stand in for them. Only
    // the image chosen here has to cover the lines, so a job with weights may leave the distances
    // out.
    const ImageView& w = v.weights.data ? v.weights : v.distance;
    // For pass 1 with a picture of 100 by 50 and a band of columns 20 to 30 and rows 10 to 18, the
    // weights must hold columns 0 to 100 of those rows, while the output needs to hold just the
    // band.
    if (IsEmpty(ir) || !RectContains(lines, band) || !RectContains(ir, lines) || !w.data ||
        !RectContains(w.rect, lines) || !RectContains(v.output.rect, band))
        throw Exception("Input region mismatch.");
    const int64_t length = pass == 1 ? int64_t(ir.x1) - ir.x0 : int64_t(ir.y1) - ir.y0;
    // Allocated per call, so bands running at the same time do not share scratch. The builds tried
    // below are handed the same buffer in turn.
    Memory scratch = host.NewMemoryOfSize(DTBlurPassScratchBytes(d, pass, length));
    Image::HostProgress<Host> progress(host, bandIndex);
    const CpuFeatures f = Features();
    if (RunsAvx2Build(f) && DTBlurPassAvxFma(d, pass, v, band, scratch->Data(), progress))
        return;
    // The float build needs nothing beyond SSE: one build serves both tests.
    if ((f & kCpuSSE41) && DTBlurPassSse41(d, pass, v, band, scratch->Data(), progress))
        return;
    if ((f & kCpuSSE2) && DTBlurPassSse2(d, pass, v, band, scratch->Data(), progress))
        return;
    DTBlurPassGeneric(d, pass, v, band, scratch->Data(), progress);
}

// --- weights ---------------------------------------------------------------

void DTBlurWeightsGeneric_F(const ImageView& out, const ImageView& distance, const Rect& band, float k,
                            Image::Progress& progress)
{
    if (IsEmpty(band))
        return;
    const uint64_t total = static_cast<uint64_t>(int64_t(band.y1) - band.y0);
    for (int32_t y = band.y0; y < band.y1; ++y) {
        // Both images have one float per pixel, hence the pixel size of 4. The row address is
        // worked out anew for each row, as the two strides may differ.
        const uint8_t* d = DTLines::At(distance, band.x0, y, 4);
        uint8_t* o = DTLines::At(out, band.x0, y, 4);
        for (int32_t x = band.x0; x < band.x1; ++x, d += 4, o += 4) {
            // Each weight depends on its own distance alone, so the result is the same however the
            // rows are split into bands.
            float w = std::exp2(DTLines::LoadFloat(d) * k);
            std::memcpy(o, &w, sizeof w);
        }
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), total);
    }
}

void DTBlurWeightsRender(const ImageView& out, const ImageView& distance, const Rect& band, float k)
{
    if (IsEmpty(band))
        return;
    if (!RectContains(distance.rect, band) || !RectContains(out.rect, band))
        throw Exception("Input region mismatch.");
    Image::Progress progress;
    if ((Features() & kCpuSSE2) && DTBlurWeightsSse2(out, distance, band, k, progress))
        return;
    DTBlurWeightsGeneric_F(out, distance, band, k, progress);
}

// --- planar layout -----------------------------------------------------------

namespace {

// Works on groups of four rows counted from band.y0. Without perm, output row y + c gets channel c
// of input rows y to y + 3, packed as the four channels of one pixel; a second run on whole groups
// restores the original. With perm, output row y + c is a copy of input row y + perm[c]. A band
// has to start on a group boundary, or rows from two groups get mixed.
template <int E>  // bytes per channel
void Transpose(Layer& output, const Layer& input, const Rect& band, const int32_t* perm)
{
    constexpr int PB = 4 * E;
    const Rect ir = *input.Rect();
    const Rect orr = *output.Rect();
    if (input.PixelStride() != PB || output.PixelStride() != PB)
        throw Exception("Channel mismatch");
    if (IsEmpty(band) || IsEmpty(ir))
        return;
    // Rows below the output are skipped; columns must lie inside it.
    if (band.x0 < orr.x0 || band.x1 > orr.x1)
        throw Exception("Input region mismatch.");
    // Takes 64-bit rows because y + k can pass the int32 range before it is clamped. With 6 input
    // rows, the group starting at row 4 reads rows 4, 5, 5 and 5. The test for an empty input
    // above has to come first, since the clamp needs at least one row.
    auto cy = [&](int64_t y) { return static_cast<int32_t>(std::clamp<int64_t>(y, ir.y0, int64_t(ir.y1) - 1)); };
    // Columns outside the input repeat its nearest edge column.
    auto cx = [&](int32_t x) { return std::clamp(x, ir.x0, ir.x1 - 1); };
    for (int64_t y = band.y0; y < band.y1; y += 4) {
        // Rows past the input's last row repeat the row read last.
        const uint8_t* rows[4];
        for (int k = 0; k < 4; ++k)
            rows[k] = input.PixelAddress(ir.x0, cy(y + k));
        for (int32_t x = band.x0; x < band.x1; ++x) {
            // All four pixels are copied out before any output row is written, so the column can
            // be rewritten in place when both layers share the same memory and position.
            uint8_t px[4][PB];
            const int64_t off = (int64_t(cx(x)) - ir.x0) * PB;
            for (int k = 0; k < 4; ++k)
                std::memcpy(px[k], rows[k] + off, PB);
            for (int c = 0; c < 4; ++c) {
                const int64_t oy = y + c;
                // Rows rise with c, so the first one past the bottom ends the group, while one
                // above the top is merely skipped. An output of 6 rows gets rows 4 and 5 from its
                // second group.
                if (oy >= orr.y1)
                    break;
                if (oy < orr.y0)
                    continue;
                uint8_t* o = output.PixelAddress(x, static_cast<int32_t>(oy));
                if (perm) {
                    std::memcpy(o, px[perm[c]], PB);
                } else {
                    for (int k = 0; k < 4; ++k)
                        std::memcpy(o + k * E, px[k] + c * E, E);
                }
            }
        }
    }
}

// Any bit count other than 32 or 16 is treated as one byte per channel. A layer that does not
// match is then refused by the pixel-stride test in Transpose.
template <class Fn>
void ByChannelBytes(int bits, Fn&& fn)
{
    if (bits == 32)
        fn(std::integral_constant<int, 4>{});
    else if (bits == 16)
        fn(std::integral_constant<int, 2>{});
    else
        fn(std::integral_constant<int, 1>{});
}

} // namespace

void DTPlanarTranspose(int bits, Layer& output, const Layer& input, const Rect& band)
{
    ByChannelBytes(bits, [&](auto e) { Transpose<decltype(e)::value>(output, input, band, nullptr); });
}

void DTPlanarPermute(int bits, Layer& output, const Layer& input, const int32_t perm[4], const Rect& band)
{
    // The entries index a four-element array in Transpose, so they are checked first, even for an
    // empty band. Repeated entries are allowed and simply copy the same row twice.
    for (int k = 0; k < 4; ++k)
        if (perm[k] < 0 || perm[k] > 3)
            throw Exception("domainTransformBlur: invalid channel map.");
    ByChannelBytes(bits, [&](auto e) { Transpose<decltype(e)::value>(output, input, band, perm); });
}

// Each order packs four 2-bit numbers, the first in the top bits. The result says, for each number
// in layerOrder, which number deviceOrder has at the same place. With deviceOrder 0x1B (0, 1, 2,
// 3) and layerOrder 0x39 (0, 3, 2, 1) the map is {0, 3, 2, 1}. If layerOrder repeats a number, the
// later place wins and numbers it lacks keep their own index. Entries stay within 0 to 3, as
// DTPlanarPermute demands.
std::array<int32_t, 4> DTPlanarChannelMap(uint8_t deviceOrder, uint8_t layerOrder)
{
    auto field = [](uint8_t order, int k) { return (order >> (6 - 2 * k)) & 3; };
    std::array<int32_t, 4> map{0, 1, 2, 3};
    for (int k = 0; k < 4; ++k)
        map[static_cast<size_t>(field(layerOrder, k))] = field(deviceOrder, k);
    return map;
}

void DTToFloatDispatch(const Layer& input, Layer& output, const Rect& band)
{
    const Depth d = DTDepthOf(input);
    // The output is four floats per pixel whatever the input's depth, so its stride is fixed at 16
    // bytes.
    if (input.PixelStride() != PixelBytes(d) || output.PixelStride() != 16)
        throw Exception("Channel mismatch");
    if (IsEmpty(band))
        return;
    if (!RectContains(*input.Rect(), band) || !RectContains(*output.Rect(), band))
        throw Exception("Input region mismatch.");
    DispatchDepth(d, [&](auto tag) {
        constexpr Depth D = decltype(tag)::depth;
        for (int32_t y = band.y0; y < band.y1; ++y) {
            const uint8_t* s = input.PixelAddress(band.x0, y);
            uint8_t* o = output.PixelAddress(band.x0, y);
            for (int32_t x = band.x0; x < band.x1; ++x, s += PixelBytesOf<D>(), o += 16) {
                float v[4];
                for (int c = 0; c < 4; ++c)
                    v[c] = Normalise<D>(Channel<D>(s, c));
                std::memcpy(o, v, sizeof v);
            }
        }
    });
}

// --- band callbacks ----------------------------------------------------------

namespace {
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Part i of n over [a0, a1), cut at whole units from a0; the last part ends
// at a1.
void UnitBand(int64_t a0, int64_t a1, uint64_t i, uint64_t n, int64_t unit, int32_t& b0, int32_t& b1)
{
    // The ends come in by value, which lets PartedBandCallback pass the same rectangle fields as
    // input and as result. For 0 to 100 in units of 16 there are 7 units; three parts become 0 to
    // 32, 32 to 64 and 64 to 100, the last cut back from 112. With more parts than units some come
    // out empty.
    const uint64_t units = static_cast<uint64_t>((a1 - a0 + unit - 1) / unit);
    b0 = Clamp32(std::min(a1, a0 + unit * static_cast<int64_t>(i * units / n)));
    b1 = Clamp32(std::min(a1, a0 + unit * static_cast<int64_t>((i + 1) * units / n)));
}
} // namespace

// Cuts at multiples of four rows from r.y0, as Transpose needs. The end is not clipped to r.y1: 10
// rows make 3 groups, so the last band ends at r.y0 + 12. Transpose drops the rows that fall below
// the output, but a callback that writes each row it is given must not rely on that.
Rect RowGroupBand(const Rect& r, uint64_t i, uint64_t n)
{
    const int64_t h = int64_t(r.y1) - r.y0;
    const uint64_t f = static_cast<uint64_t>((h + 3) / 4);
    const int64_t a = static_cast<int64_t>(i * f / n);
    const int64_t b = static_cast<int64_t>((i + 1) * f / n);
    return {r.x0, Clamp32(r.y0 + 4 * a), r.x1, Clamp32(r.y0 + 4 * b)};
}

int RowGroupBandCallback(uint64_t i, uint64_t n, uint64_t, void* context)
{
    auto* c = static_cast<DTBandContext*>(context);
    if (IsEmpty(c->rect))
        return 0;
    c->fn(c->user, *c->host, RowGroupBand(c->rect, i, n), i);
    return 0;
}

namespace {
void Parallel(Host& host, const Rect& rect, DTBandFunction fn, void* user, Host::BandFunction split)
{
    if (IsEmpty(rect))
        return;
    // The context sits on this stack frame and is shared by all bands, so it must not go away
    // before they have finished.
    DTBandContext c{fn, user, &host, rect};
    host.ParallelFor(split, &c, 0);
}

// A pass over rows or columns in parts taken in turn (PassParts), each of
// whole line groups (rows in eights, columns in sixteens), so that only the
// last part of a pass filters lines one by one. A line's values do not
// depend on the part it falls in.
struct PartedPass {
    DTBandFunction fn;
    void* user;
    Host* host;
    Rect rect;
    bool rows;
    int64_t unit;
    PassParts parts;
};

int PartedBandCallback(uint64_t i, uint64_t n, uint64_t, void* context)
{
    // One call serves a whole band and may run fn several times, once for each part it takes, or
    // not at all if other bands have taken them.
    auto* c = static_cast<PartedPass*>(context);
    const Rect& whole = c->rect;
    BandLineCount lines(static_cast<uint64_t>(c->rows ? int64_t(whole.y1) - whole.y0 : int64_t(whole.x1) - whole.x0));
    c->parts.Run(i, n, [&](uint64_t k, uint64_t count) {
        // A copy, because the rectangle in the context is read by other threads while this part is
        // narrowed.
        Rect r = c->rect;
        if (c->rows)
            UnitBand(r.y0, r.y1, k, count, c->unit, r.y0, r.y1);
        else
            UnitBand(r.x0, r.x1, k, count, c->unit, r.x0, r.x1);
        BandLineCount::Part part(lines, static_cast<uint64_t>(std::max<int64_t>(
                                            c->rows ? int64_t(r.y1) - r.y0 : int64_t(r.x1) - r.x0, 0)));
        // fn gets the band's index i and not the part's k, so the host sees progress under the
        // index it started the band with.
        c->fn(c->user, *c->host, r, i);
    });
    return 0;
}

void Parted(Host& host, const Rect& rect, DTBandFunction fn, void* user, bool rows)
{
    if (IsEmpty(rect))
        return;
    const int64_t unit = rows ? DTLines::kWideRowGroup : 16;
    // Rounded up so that a last incomplete group still counts as a unit: 100 columns in sixteens
    // make 7.
    const int64_t units = ((rows ? int64_t(rect.y1) - rect.y0 : int64_t(rect.x1) - rect.x0) + unit - 1) / unit;
    PartedPass c{fn, user, &host, rect, rows, unit, {}};
    // The band count is settled once and given to both Start and ParallelFor; the parts are laid
    // out for that number, so the two have to agree.
    const uint64_t bands = host.BandsFor(units);
    c.parts.Start(bands, units);
    host.ParallelFor(&PartedBandCallback, &c, bands);
}
} // namespace

void DTParallelRows(Host& host, const Rect& rect, DTBandFunction fn, void* user)
{
    Parted(host, rect, fn, user, true);
}

void DTParallelColumns(Host& host, const Rect& rect, DTBandFunction fn, void* user)
{
    Parted(host, rect, fn, user, false);
}

void DTParallelRowGroups(Host& host, const Rect& rect, DTBandFunction fn, void* user)
{
    Parallel(host, rect, fn, user, &RowGroupBandCallback);
}

// A view's data pointer belongs to the top-left pixel of its rectangle, so narrowing the rectangle
// has to move the pointer with it, while the stride stays that of the full image. An empty
// rectangle gives a null pointer and is accepted without looking at v. The result does not own the
// pixels and is valid only as long as v's are.
ImageView DTSubView(const ImageView& v, const Rect& r, int64_t pixelBytes)
{
    if (IsEmpty(r))
        return {r, nullptr, v.stride};
    if (!v.data || !RectContains(v.rect, r))
        throw Exception("Input region mismatch.");
    return {r, DTLines::At(v, r.x0, r.y0, pixelBytes), v.stride};
}

// job must point to a DTPassJob. It is read by several bands at once, so nothing in it may change
// while the pass runs. Pass 1 filters along rows, which suits bands from DTParallelRows.
void DTBlurPass1BandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex)
{
    auto* j = static_cast<const DTPassJob*>(job);
    DTBlurPassRender(j->depth, 1, host, j->views, band, bandIndex);
}

// Pass 2 filters along columns, so its bands should be cut by columns, as DTParallelColumns does.
void DTBlurPass2BandCallback(void* job, Host& host, const Rect& band, uint64_t bandIndex)
{
    auto* j = static_cast<const DTPassJob*>(job);
    DTBlurPassRender(j->depth, 2, host, j->views, band, bandIndex);
}

// The host and band index go unused because computing weights reports no progress.
void DTBlurWeightsBandCallback(void* job, Host&, const Rect& band, uint64_t)
{
    auto* j = static_cast<const DTWeightsJob*>(job);
    DTBlurWeightsRender(j->output, j->distance, band, j->k);
}

// The band has to come from DTParallelRowGroups. Transpose counts its groups of four from the
// band's first row, and a split at any other row would permute rows across two groups.
void DTPlanarPermuteBandCallback(void* job, Host&, const Rect& band, uint64_t)
{
    auto* j = static_cast<const DTPermuteJob*>(job);
    DTPlanarPermute(j->output->BitsPerChannel(), *j->output, *j->input, j->perm.data(), band);
}

// Pixels are converted independently, so any split of the rectangle gives the same image, provided
// each band lies inside both layers; DTToFloatDispatch throws otherwise.
void DTToFloatBandCallback(void* job, Host&, const Rect& band, uint64_t)
{
    auto* j = static_cast<const DTToFloatJob*>(job);
    DTToFloatDispatch(*j->input, *j->output, band);
}

} // namespace VQ::IP
