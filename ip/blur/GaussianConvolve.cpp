/*
 * Filters a layer with a Gaussian or its derivative in a row pass and a column pass, and answers
 * the graph's questions about merging, splitting and input regions for such nodes. A node clamps
 * its parameters when built, may split in Expand into a horizontal node feeding a vertical one,
 * and renders through a worker that lives for one call. The worker's constructor settles kernels,
 * source view and intermediate layer; Run then chooses the line kernel and starts the passes. Rows
 * fills the intermediate when both axes are filtered, and Columns reads it back through
 * ColumnStrips. Both passes share line_, vector_ and parts_, so Run sets these before starting
 * threads.
 */
#include "ip/blur/GaussianConvolve.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/HostServices.h"

namespace VQ::IP {

float ClampBlurSigma(float sigma)
{
    // The test is negated because every comparison with NaN is false; sigma <= 0 would let a NaN
    // through to the return below.
    if (!(sigma > 0.0f))
        return 0.0f;  // negative, zero or not a number
    return sigma > kMaxBlurSigma ? kMaxBlurSigma : sigma;
}

int ClampDerivativeOrder(int order) { return order < 0 ? 0 : order > 2 ? 2 : order; }

int32_t GaussianMargin(double sigma)
{
    if (!(sigma > 0.0))
        return 0;
    // A sigma of 2 gives 7 and 0.5 gives 2, since 1.75 is rounded up.
    const double m = std::ceil(3.5 * sigma);
    // The comparison is made in double because converting an out-of-range double to an integer is
    // undefined.
    return m >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int32_t>(m);
}

namespace {

int32_t Saturate(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

int64_t Area(const Rect& r)
{
    // Without this test a rectangle inverted on both axes would give a positive product.
    if (IsEmpty(r))
        return 0;
    return (static_cast<int64_t>(r.x1) - r.x0) * (static_cast<int64_t>(r.y1) - r.y0);
}

// Edges that touch count as contained. An empty inner rectangle gets no special treatment, so the
// worker tests for that itself.
bool Contains(const Rect& outer, const Rect& inner)
{
    return outer.x0 <= inner.x0 && inner.x1 <= outer.x1 && outer.y0 <= inner.y0 && inner.y1 <= outer.y1;
}

// Two axes merge exactly when one of them does nothing along it, or both are
// plain Gaussians (cascaded Gaussians add their variances). A derivative's
// normalisation depends on its sigma, so a derivative cascaded with another
// filter along the same axis is not one derivative node.
bool AxisMergesExactly(float sa, int da, float sb, int db)
{
    // An axis is idle only if its order is 0 too: a derivative still acts at a tiny sigma. Thus
    // sigma 3 of order 1 merges with an idle axis, but not with a plain sigma of 4.
    const bool idleA = sa <= kMinBlurSigma && da == 0;
    const bool idleB = sb <= kMinBlurSigma && db == 0;
    return idleA || idleB || (da == 0 && db == 0);
}

float Quadrature(float a, float b)
{
    const double da = a, db = b;
    return static_cast<float>(std::sqrt(da * da + db * db));
}

} // namespace

Rect GrowByMargins(const Rect& r, int32_t mx, int32_t my)
{
    // An infinite rectangle must stay recognisable as such, and an empty one must not grow into a
    // request for pixels.
    if (IsInfinite(r) || IsEmpty(r))
        return r;
    // The sums are made in 64 bits, so an edge near INT_MIN stops there instead of wrapping to a
    // large positive value.
    return {Saturate(static_cast<int64_t>(r.x0) - mx), Saturate(static_cast<int64_t>(r.y0) - my),
            Saturate(static_cast<int64_t>(r.x1) + mx), Saturate(static_cast<int64_t>(r.y1) + my)};
}

// --- ColumnStrips -----------------------------------------------------------

ColumnStrips::ColumnStrips(Host& host, const Layer& source, Layer& target)
    : strip_(static_cast<int32_t>(
          std::max<int64_t>(1, kStripBytes / std::max<int64_t>(1, std::max(source.PixelStride(), target.PixelStride()))))),
      source_(source),
      target_(target),
      inPixel_(source.PixelStride()),
      outPixel_(target.PixelStride()),
      inRow_(static_cast<int64_t>(strip_) * source.PixelStride()),
      outRow_(static_cast<int64_t>(strip_) * target.PixelStride())
{
    // Rounded up to a multiple of 64, so 1000 bytes take 1024 and the output half starts on a line
    // of its own relative to the input half.
    const int64_t inBytes = (inRow_ * source.Height() + 63) & ~int64_t(63);
    // One block holds both halves and memory_ owns it; in_ and out_ only point into it. Each half
    // has its layer's full height, as the two heights may differ.
    memory_ = host.NewMemoryOfSize(static_cast<uint64_t>(inBytes + outRow_ * target.Height()) + 64);
    in_ = memory_->Data();
    out_ = in_ + inBytes;
}

namespace {

// Rows of a strip between a layer and the compact buffer. A whole strip's
// row is one cache line, copied with a size the compiler knows: a call per
// row of a column pass cost as much as filtering the column of floats.
template <bool kToLayer>
void CopyStripRows(uint8_t* buffer, int64_t bufferRow, const Layer& layer, int32_t x, const Rect& r, size_t bytes)
{
    constexpr size_t kLine = 64;
    // Returns before asking the layer for the address of a row it does not have.
    if (r.y0 >= r.y1)
        return;
    const int64_t stride = layer.RowStride();
    uint8_t* p = layer.PixelAddress(x, r.y0);
    // The size arrives either as an integral_constant, which makes the memcpy length a
    // compile-time constant, or as a plain run-time value.
    auto rows = [&](auto size) {
        for (int32_t y = r.y0; y < r.y1; ++y, buffer += bufferRow, p += stride) {
            if constexpr (kToLayer)
                std::memcpy(p, buffer, size);
            else
                std::memcpy(buffer, p, size);
        }
    };
    // Sixteen 4-byte pixels or four 16-byte pixels fill the line; a narrower last strip takes the
    // run-time size.
    if (bytes == kLine)
        rows(std::integral_constant<size_t, kLine>{});
    else
        rows(bytes);
}

} // namespace

// Copies g columns over the source's whole height, margin rows included, since the column filter
// reads beyond the target's rows. In a narrow last strip the rows still lie inRow_ apart, so the
// steps given to the filter do not change.
void ColumnStrips::Gather(int32_t xs, int32_t g)
{
    static_assert(kStripBytes == 64, "the strip copy's fixed size is one strip");
    CopyStripRows<false>(in_, inRow_, source_, xs, *source_.Rect(),
                         static_cast<size_t>(g) * static_cast<size_t>(inPixel_));
}

// Only the g columns of this strip are written, so threads working on other columns of the same
// rows are not disturbed.
void ColumnStrips::Scatter(int32_t xs, int32_t g)
{
    CopyStripRows<true>(out_, outRow_, target_, xs, *target_.Rect(),
                        static_cast<size_t>(g) * static_cast<size_t>(outPixel_));
}

// --- BlurFilterBase ---------------------------------------------------------

BlurFilterBase::BlurFilterBase(const FilterPtr& input, const BlurSigma& sigma, int dx, int dy)
    : sigmaX(ClampBlurSigma(sigma.sigmaX)),
      sigmaY(ClampBlurSigma(sigma.sigmaY)),
      threshold(sigma.threshold),
      derivativeX(ClampDerivativeOrder(dx)),
      derivativeY(ClampDerivativeOrder(dy))
{
    AddInput(input);
}

BlurFilterBase::~BlurFilterBase() = default;

// The comparison is exact. Sigmas were cleared of NaN by the constructor, but the threshold is
// taken as given, and a NaN there makes a node unequal even to itself.
bool BlurFilterBase::SameParameters(const BlurFilterBase& o) const
{
    return sigmaX == o.sigmaX && sigmaY == o.sigmaY && threshold == o.threshold && derivativeX == o.derivativeX &&
           derivativeY == o.derivativeY && dtDerivative == o.dtDerivative;
}

bool BlurFilterBase::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const BlurFilterBase*>(&other);
    return o && SameParameters(*o);
}

// Folds the input node's blur into this one and returns 1, or returns 0. Every refusal comes
// before the first assignment, so a refused merge leaves the node as it was.
int BlurFilterBase::Merge(const FilterPtr& input)
{
    auto* o = dynamic_cast<BlurFilterBase*>(input.get());
    // A null input fails the cast and is refused here. Comparing passSelector keeps the two halves
    // of a split node from being joined again.
    if (!o || o == this || !IsSameKind(*o) || passSelector != o->passSelector || dtDerivative || o->dtDerivative)
        return 0;
    if (derivativeX + o->derivativeX > 2 || derivativeY + o->derivativeY > 2)
        return 0;
    // Both axes must pass: a horizontal blur and a vertical blur merge, because on each axis one
    // of them is idle.
    if (!AxisMergesExactly(sigmaX, derivativeX, o->sigmaX, o->derivativeX) ||
        !AxisMergesExactly(sigmaY, derivativeY, o->sigmaY, o->derivativeY))
        return 0;
    // Sigmas of 3 and 4 give 5; with an idle 0 on one side the other sigma is kept.
    sigmaX = Quadrature(sigmaX, o->sigmaX);
    sigmaY = Quadrature(sigmaY, o->sigmaY);
    derivativeX += o->derivativeX;
    derivativeY += o->derivativeY;
    return 1;
}

uint64_t BlurFilterBase::ExtraMemory(GPGPUContext*, const Rect& region, const PixelFormat& f)
{
    // A split half filters one axis only and so has no intermediate image to count.
    if (passSelector != 0)
        return 0;
    return static_cast<uint64_t>(PixelFormat::PixelBytes(f)) * static_cast<uint64_t>(Area(region));
}

Rect BlurFilterBase::InputRegion(const Rect& region, int)
{
    // Each axis grows by its own margin: with sigmas 2 and 0, columns 0..100 become -7..107 and
    // the rows stay. Clipping to the bounds then drops what the image does not have.
    Rect r = GrowByMargins(region, GaussianMargin(sigmaX), GaussianMargin(sigmaY));
    return IntersectRect(r, Bounds());
}

int BlurFilterBase::PassThroughInput()
{
    // Returns the index of the input that can stand for the result, or -1. A derivative of order 1
    // or 2 must be computed even at sigma 0.
    return (sigmaX <= kMinBlurSigma && sigmaY <= kMinBlurSigma && derivativeX == 0 && derivativeY == 0) ? 0 : -1;
}

// --- GaussianConvolveFilter -------------------------------------------------

GaussianConvolveFilter::GaussianConvolveFilter(const FilterPtr& input, const BlurSigma& sigma, int dx, int dy)
    : BlurFilterBase(input, sigma, dx, dy)
{
}

GaussianConvolveFilter::~GaussianConvolveFilter() = default;

void GaussianConvolveFilter::Expand(Host&, GPGPUContext* context, const PixelFormat* format)
{
    // A nonzero passSelector marks a half that is already split; splitting it again would add a
    // needless node.
    if (passSelector != 0 || inputs.empty())
        return;
    // With a device context and a sigma above 4 the node stays whole, for the device passes that
    // work at reduced resolution.
    if (context && format && (sigmaX > 4.0f || sigmaY > 4.0f))
        return;
    // The partner takes the original input and everything horizontal; this node keeps its vertical
    // sigma and order and becomes the second pass.
    auto partner = std::make_shared<GaussianConvolveFilter>(inputs[0], BlurSigma{sigmaX, 0.0f, threshold},
                                                            derivativeX, 0);
    partner->passSelector = 1;
    passSelector = 2;
    splitPartner = partner;
    // Cleared only after the partner has copied them; otherwise the horizontal blur would be lost,
    // and if kept here it would be applied twice.
    sigmaX = 0.0f;
    derivativeX = 0;
    // The old input must go first so that the partner becomes input 0. The partner already refers
    // to that input.
    ClearInputs();
    AddInput(partner);
}

void GaussianConvolveFilter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    if (ins.empty() || !ins[0])
        throw Exception("Missing input.");
    // The worker is a local, so its layers are released even if Run throws. Edge request 1 on both
    // axes replicates end pixels for the Gaussian and starts derivatives from zero.
    GaussianConvolveWorker worker(h, *ins[0], output, sigmaX, sigmaY, derivativeX, derivativeY, 1, 1);
    worker.Run();
}

// --- GaussianConvolveWorker -------------------------------------------------

namespace {

// The element step of a byte stride; a stride that is not whole samples has
// no kernel.
int32_t SampleStep(int64_t bytes, int bytesPerSample)
{
    // For 32-bit samples a 16-byte stride is a step of 4; for 16-bit samples a 3-byte stride
    // leaves a remainder and throws.
    if (bytes % bytesPerSample != 0)
        throw Exception("gaussianConvolve: unsupported pixel layout.");
    return static_cast<int32_t>(bytes / bytesPerSample);
}

} // namespace

bool InterleavedFour(const Layer& l)
{
    // At 16 bits this asks for a pixel stride of 8 and a channel stride of 2. Planar or padded
    // layouts fail and are filtered one channel at a time.
    const int b = l.BitsPerChannel() / 8;
    return l.ChannelCount() == 4 && l.PixelStride() == 4 * b && l.ChannelStride() == b;
}

GaussianConvolveWorker::GaussianConvolveWorker(Host& h, Layer& in, Layer& out, float sx, float sy, int kx, int ky,
                                               int ex, int ey)
    : host(&h), input(&in), output(&out)
{
    // Created empty; it gets storage only if both passes run.
    intermediate = h.NewLayer();
    // Clamped here as well, because Merge can leave a node above the limit: 1500 and 2000 give
    // 2500.
    sx = ClampBlurSigma(sx);
    sy = ClampBlurSigma(sy);
    kx = ClampDerivativeOrder(kx);
    ky = ClampDerivativeOrder(ky);
    kernelX.Setup(sx, kx, ex);
    kernelY.Setup(sy, ky, ey);

    const int bits = out.BitsPerChannel();
    if (bits != 8 && bits != 16 && bits != 32)
        throw Exception("gaussianConvolve: unsupported pixel depth.");
    // The output's bits and white value choose the kernels (a host's own
    // layers may not carry a 16-bit white); the samples must be alike.
    if (in.BitsPerChannel() != bits)
        throw Exception("gaussianConvolve: input and output formats differ.");

    // An axis is filtered when its kernel is wider than one tap, and always
    // when a derivative is asked along it; a zero sigma never filters.
    runRows_ = (sx > kMinBlurSigma && kernelX.tapCount >= 2) || kx >= 1;
    runColumns_ = (sy > kMinBlurSigma && kernelY.tapCount >= 2) || ky >= 1;

    const Rect R = *out.Rect();
    source = MakeLayerView(in, GrowByMargins(R, GaussianMargin(sx), GaussianMargin(sy)));
    const Rect S = *source->Rect();
    // Only the output rectangle itself must be covered. The margins may be cut short at the image
    // border, which is why the passes work out their offsets from the view's real rectangle.
    if (!IsEmpty(R) && (!Contains(S, R) || !source->Data()))
        throw Exception("Input region mismatch.");
    // As wide as the output, since the row pass has used up the horizontal margin, but as tall as
    // the source, since the column pass still needs the vertical one.
    if (runRows_ && runColumns_ && !IsEmpty(R))
        intermediate->Allocate({R.x0, S.y0, R.x1, S.y1}, bits, in.ChannelCount());
}

GaussianConvolveWorker::~GaussianConvolveWorker()
{
    // Only the layers the worker obtained are released; input and output belong to the caller.
    if (intermediate)
        intermediate->Release();
    if (source)
        source->Release();
}

void GaussianConvolveWorker::Run()
{
    if (IsEmpty(*output->Rect()))
        return;
    // The vector kernel takes four channels per call, so every layer the passes touch must have
    // that layout. The intermediate is tested only if both passes run, as otherwise it was never
    // allocated.
    line_ = ChooseConvolveLine(InterleavedFour(*output) && InterleavedFour(*source) &&
                                   (!(runRows_ && runColumns_) || InterleavedFour(*intermediate)),
                               false, vector_);
    // Each pass in parts taken in turn: a thread the machine holds up holds
    // up a part, not a share of the whole pass. A line's values do not
    // depend on the part it falls in.
    if (runRows_) {
        const Rect& tr = *(runColumns_ ? *intermediate : *output).Rect();
        const uint64_t bands = host->BandsFor(int64_t(tr.y1) - tr.y0);
        // The parts are set for this pass's number of lines before any thread asks for one; the
        // column pass sets them anew for its own count.
        parts_.Start(bands, int64_t(tr.y1) - tr.y0);
        host->ParallelFor(&MemberBand<GaussianConvolveWorker, &GaussianConvolveWorker::Rows>, this, bands);
    }
    // When neither axis is filtered the column pass still runs, so the output is written from the
    // source.
    if (runRows_ && !runColumns_)
        return;
    const Rect& orc = *output->Rect();
    const uint64_t bands = host->BandsFor(int64_t(orc.x1) - orc.x0);
    parts_.Start(bands, int64_t(orc.x1) - orc.x0);
    host->ParallelFor(&MemberBand<GaussianConvolveWorker, &GaussianConvolveWorker::Columns>, this, bands);
}

int GaussianConvolveWorker::Channels() const
{
    // Never read a channel the input does not have.
    return std::min(output->ChannelCount(), input->ChannelCount());
}

void GaussianConvolveWorker::Rows(uint64_t i, uint64_t n)
{
    Layer& T = (runRows_ && runColumns_) ? *intermediate : *output;
    const Layer& S = *source;
    const Rect tr = *T.Rect(), sr = *S.Rect();
    const uint64_t h = static_cast<uint64_t>(tr.y1 - tr.y0);
    const int bits = output->BitsPerChannel(), white = output->WhiteValue(), b = bits / 8;
    const int sw = S.Width(), tw = T.Width();
    const int32_t ss = SampleStep(S.PixelStride(), b), ts = SampleStep(T.PixelStride(), b);
    // One scratch per band, so threads never share it: for each source pixel four doubles (32
    // bytes) for the vector kernel, or one (8 bytes) for a single channel.
    Memory scratch = host->NewMemoryOfSize(static_cast<uint64_t>(sw) * (vector_ ? 32 : 8));
    auto* buf = reinterpret_cast<double*>(scratch->Data());
    // Where the first target pixel lies in the source line: a view starting at -7 for a target
    // starting at 0 gives 7.
    const int offset = tr.x0 - sr.x0;
    const int channels = vector_ ? 1 : Channels();
    // Rows and output columns share one progress scale, so the row pass stops short of the total
    // and Columns carries on from there.
    const uint64_t total = static_cast<uint64_t>(output->Width()) + h;
    parts_.Run(i, n, [&](uint64_t part, uint64_t count) {
        const Rect band = BandOfRows(tr, part, count);
        for (int32_t y = band.y0; y < band.y1; ++y) {
            // Source and target rows use the same y: the view and the intermediate keep the
            // input's coordinates.
            const uint8_t* s = S.PixelAddress(sr.x0, y);
            uint8_t* t = T.PixelAddress(tr.x0, y);
            for (int c = 0; c < channels; ++c)
                line_(s + static_cast<int64_t>(c) * S.ChannelStride(), t + static_cast<int64_t>(c) * T.ChannelStride(),
                      buf, bits, white, sw, tw, ss, ts, offset, kernelX);
            if (y % 32 == 0)
                host->Progress(i, static_cast<uint64_t>(static_cast<int64_t>(y) - tr.y0), total);
        }
    });
}

void GaussianConvolveWorker::Columns(uint64_t i, uint64_t n)
{
    const Layer& V = (runRows_ && runColumns_) ? *intermediate : *source;
    Layer& O = *output;
    const Rect orc = *O.Rect();
    const int bits = O.BitsPerChannel(), white = O.WhiteValue(), b = bits / 8;
    const int vh = V.Height(), oh = O.Height();
    Memory scratch = host->NewMemoryOfSize(static_cast<uint64_t>(vh) * (vector_ ? 32 : 8));
    auto* buf = reinterpret_cast<double*>(scratch->Data());
    // The vertical counterpart of the offset in Rows: the number of margin rows above the first
    // output row.
    const int offset = orc.y0 - V.Rect()->y0;
    const int channels = vector_ ? 1 : Channels();
    const uint64_t total = static_cast<uint64_t>(vh) + static_cast<uint64_t>(orc.x1 - orc.x0);
    // Built once per band and reused for each part it takes, so the strip buffers are private to
    // the thread and allocated once.
    ColumnStrips strips(*host, V, O);
    parts_.Run(i, n, [&](uint64_t part, uint64_t count) {
        const Rect band = BandOfColumns(orc, part, count);
        if (band.x0 >= band.x1)
            return;
        strips.Run(
            band.x0, band.x1, 1,
            [&](int32_t, int32_t, const uint8_t* s, int64_t sp, int64_t, uint8_t* t, int64_t tp, int64_t) {
                // Steps are taken in the strip buffer, not in the layer: four 16-byte float pixels
                // make a 64-byte row, a step of 16 samples.
                const int32_t vs = SampleStep(sp, b), os = SampleStep(tp, b);
                for (int c = 0; c < channels; ++c)
                    line_(s + static_cast<int64_t>(c) * V.ChannelStride(),
                          t + static_cast<int64_t>(c) * O.ChannelStride(), buf, bits, white, vh, oh, vs, os, offset,
                          kernelY);
            },
            [&](int32_t x) {
                // Counts on from vh, the share of the scale given to the rows, so progress does
                // not fall back when the second pass starts.
                if (x % 32 == 0)
                    host->Progress(i,
                                   static_cast<uint64_t>(vh) + static_cast<uint64_t>(static_cast<int64_t>(x) - orc.x0),
                                   total);
            });
    });
}

} // namespace VQ::IP
