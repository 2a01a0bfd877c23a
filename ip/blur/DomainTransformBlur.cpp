#include "ip/blur/DomainTransformBlur.h"

#include "ip/core/CudaModules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ip/blur/DomainTransformDerivativeLines.h"
#include "ip/blur/DomainTransformKernels.h"
#include "ip/core/RectPredicates.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk OpenCLDomainTransform[];
extern const VQ::GPGPU::SourceChunk OpenCLDomainTransformImage[];
} // namespace VQ::Kernels

namespace VQ::IP {

namespace {

// NaN and values below the floor become the floor; values above the ceiling
// the ceiling.
float ClampParameter(float v, float lo, float hi)
{
    if (!(v >= lo))
        return lo;
    return v > hi ? hi : v;
}

PixelFormat FloatChannel(PixelFormat f)
{
    f.channels = 1;
    f.type = PixelFormat::kFloat;
    return f;
}

int32_t Saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

} // namespace

// --- DomainTransformBlurFilter ---------------------------------------------------

DomainTransformBlurFilter::DomainTransformBlurFilter(const FilterPtr& input, const DomainTransformParams& p,
                                                     bool guide)
    : sigmaX(ClampParameter(p.sigmaX, kMinSigma, kMaxSigma)),
      sigmaY(ClampParameter(p.sigmaY, kMinSigma, kMaxSigma)),
      sigmaRange(ClampParameter(p.sigmaRange, kMinSigma, kMaxRange)),
      iterations(std::min(p.iterations, kMaxIterations)),
      secondInputIsGuide(guide)
{
    AddInput(input);
}

bool DomainTransformBlurFilter::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const DomainTransformBlurFilter*>(&other);
    return o && sigmaX == o->sigmaX && sigmaY == o->sigmaY && sigmaRange == o->sigmaRange &&
           edgeScale == o->edgeScale && derivativeSigma == o->derivativeSigma && iterations == o->iterations &&
           secondInputIsGuide == o->secondInputIsGuide;
}

int DomainTransformBlurFilter::PassThroughInput()
{
    if ((sigmaX <= kMinSigma && sigmaY <= kMinSigma) || iterations == 0)
        return 0;
    return -1;
}

int32_t DomainTransformBlurFilter::Margin(float sigma)
{
    // Sigmas are clamped at construction, so this stays small and positive.
    float m = std::ceil(3.5f * sigma);
    return static_cast<int32_t>(std::clamp(m, 1.0f, 1.0e8f));
}

float DomainTransformBlurFilter::IterationFactor(uint64_t i, uint64_t n)
{
    const float num = std::pow(2.0f, static_cast<float>(n - i - 1)) * std::sqrt(3.0f);
    return num / std::sqrt(std::pow(4.0f, static_cast<float>(n)) - 1.0f);
}

Rect DomainTransformBlurFilter::MarginRegion(const Rect& region, uint64_t n)
{
    if (IsEmpty(region))
        return kEmptyRect;
    Rect r = AlignRegion(region, 1, 4, false);
    if (!IsInfinite(r)) {
        const int64_t mx = static_cast<int64_t>(n) * Margin(sigmaX);
        const int64_t my = static_cast<int64_t>(n) * Margin(sigmaY);
        r = {Saturate(int64_t(r.x0) - mx), Saturate(int64_t(r.y0) - my), Saturate(int64_t(r.x1) + mx),
             Saturate(int64_t(r.y1) + my)};
    }
    IntersectRect(r, Bounds());
    return AlignRegion(r, 1, 4, true);
}

Rect DomainTransformBlurFilter::InputRegion(const Rect& region, int input)
{
    Rect r = MarginRegion(region, iterations);
    // Kept whole, the node makes its distances from the guide itself; the
    // differences read the next column and row, as the distance nodes of
    // its expansion do, so that a CPU render after a failed device run
    // finds them in what the guide has rendered.
    if (expanded_ || input < 0 || static_cast<size_t>(input) != GuideInput() || IsEmpty(r) || IsInfinite(r) ||
        static_cast<size_t>(input) >= inputs.size())
        return r;
    r = GrowRect(r, Rect{0, 0, 1, 1});
    IntersectRect(r, inputs[static_cast<size_t>(input)]->Bounds());
    return r;
}

PixelFormat DomainTransformBlurFilter::InputFormat(const PixelFormat& f, int input)
{
    // After expansion inputs 1 and 2 are the one-channel float distances.
    return (expanded_ && input > 0) ? FloatChannel(f) : f;
}

void DomainTransformBlurFilter::AdjustRegion()
{
    if (!planar)
        return;
    requestedRegion = AlignRegion(requestedRegion, 1, 4, false);
    workingRegion = requestedRegion;
}

bool DomainTransformBlurFilter::WantsGpuImage(GPGPUContext*) { return !(block2Program && block2Program->handle); }

uint64_t DomainTransformBlurFilter::ExtraMemory(GPGPUContext* context, const Rect& region, const PixelFormat& f)
{
    const uint64_t b = static_cast<uint64_t>(PixelFormat::PixelBytes(f));
    const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(0, int64_t(region.x1) - region.x0));
    const uint64_t h = static_cast<uint64_t>(std::max<int64_t>(0, int64_t(region.y1) - region.y0));
    const uint64_t a = w * h;
    return ChooseDevice(context) == 1 ? (b + 8) * a : 2 * (b + 2) * a;
}

void DomainTransformBlurFilter::Expand(Host& host, GPGPUContext* context, const PixelFormat* format)
{
    // A node expands once; a second graph preparation finds it expanded.
    if (expanded_ || inputs.empty())
        return;
    if (context && format) {
        if (!program)
            program = GPGPUProgram::MakeShared();
        if (!program->handle) {
            program->context = context;
            try {
                BuildProgram(host, context, *format);
            } catch (const Exception&) {
                // A failed build leaves the node to the CPU sub-graph.
            }
        }
    }
    planar = false;
    if (context && format && ChooseDevice(context) == 1 && MemoryRequired(context) <= GpuMemoryBudget(*this, context)) {
        if (WantsGpuImage(context)) {
            forcedDevice = 1;
            return;
        }
        planar = true;
    }

    FilterPtr image = inputs[0];
    FilterPtr guide = inputs[GuideInput()];
    FilterPtr edges = EdgeInput() < 0 ? nullptr : inputs[size_t(EdgeInput())];

    if (planar) {
        auto in = std::make_shared<DomainTransformBlurFilter_Planar>(nullptr, false);
        auto out = std::make_shared<DomainTransformBlurFilter_Planar>(nullptr, true);
        in->AddInput(image);
        image = in;
        TakeOverConsumers(*out, *this);
        out->AddInput(Self());
    }

    // The public fields arrive after construction: checked here.
    const float dSigma = ClampParameter(derivativeSigma, 0.0f, std::min(kMaxSigma, kMaxBlurSigma));
    const float eScale = ClampParameter(edgeScale, 0.0f, kMaxRange);
    FilterPtr horizontal, vertical;
    if (dSigma == 0.0f) {
        horizontal = std::make_shared<DomainTransformBlurFilter_DX>(sigmaX / sigmaRange, true);
        horizontal->AddInput(guide);
        vertical = std::make_shared<DomainTransformBlurFilter_DY>(sigmaY / sigmaRange, true);
        vertical->AddInput(guide);
    } else {
        const float sx = sigmaX / sigmaRange, sy = sigmaY / sigmaRange;
        auto gx = std::make_shared<DomainTransformBlurFilter_GaussDeriv>(guide, dSigma, 1, 0, sx);
        gx->threshold = sx;
        auto gy = std::make_shared<DomainTransformBlurFilter_GaussDeriv>(guide, dSigma, 0, 1, sy);
        gy->threshold = sy;
        horizontal = gx;
        vertical = gy;
    }
    if (edges) {
        auto ax = std::make_shared<DomainTransformBlurFilter_AddEdges>(eScale);
        ax->AddInput(edges);
        ax->AddInput(horizontal);
        auto ay = std::make_shared<DomainTransformBlurFilter_AddEdges>(eScale);
        ay->AddInput(edges);
        ay->AddInput(vertical);
        horizontal = ax;
        vertical = ay;
    }
    ClearInputs();
    AddInput(image);
    AddInput(horizontal);
    AddInput(vertical);
    expanded_ = true;
}

void DomainTransformBlurFilter::RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& ins)
{
    if (!expanded_ || ins.size() != 3 || !ins[0] || !ins[1] || !ins[2])
        throw Exception("domainTransformBlur: the node renders on the CPU only after its expansion.");
    Layer& image = *ins[0];
    const Depth depth = DTDepthOf(output);
    if (image.BitsPerChannel() != output.BitsPerChannel() || DTDepthOf(image) != depth ||
        output.ChannelCount() != 4 || image.ChannelCount() != 4)
        throw Exception("Data type mismatch");
    if (ins[1]->PixelStride() != 4 || ins[2]->PixelStride() != 4)
        throw Exception("Data type mismatch");

    Host::ProgressState* st = reportsProgress ? host.GetProgressState() : nullptr;
    if (st && !st->level[0].keep)
        st->level[0] = {0, PassCount(), 1, 0};

    const int bits = output.BitsPerChannel();
    const ImageView h = ImageView::FromLayer(*ins[1]), v = ImageView::FromLayer(*ins[2]);
    if (!planar) {
        RunIterations(host, ImageView::FromLayer(output), ImageView::FromLayer(image), h, v, depth, bits);
        return;
    }
    // Planar image and output: iterate on an interleaved copy, then turn the
    // output back into the planar layout in place.
    const Rect r = AlignRegion(InputRegion(*output.Rect(), 0), 1, 4, false);
    LayerPtr u = host.NewLayer();
    u->Allocate(r, bits, 4);
    struct Convert {
        Layer* out;
        const Layer* in;
        int bits;
    } toInterleaved{u.get(), &image, bits}, toPlanar{&output, &output, bits};
    auto convert = [](void* job, Host&, const Rect& band, uint64_t) {
        auto* c = static_cast<Convert*>(job);
        DTPlanarTranspose(c->bits, *c->out, *c->in, band);
    };
    DTParallelRowGroups(host, *u->Rect(), convert, &toInterleaved);
    RunIterations(host, ImageView::FromLayer(output), ImageView::FromLayer(*u), h, v, depth, bits);
    DTParallelRowGroups(host, *output.Rect(), convert, &toPlanar);
}

void DomainTransformBlurFilter::RunIterations(Host& host, const ImageView& output, const ImageView& image,
                                              const ImageView& horizontal, const ImageView& vertical, Depth depth,
                                              int bits)
{
    const int64_t pb = bits / 8 * 4;
    const Rect bounds = Bounds();
    const Rect R = output.rect;
    if (IsEmpty(R))
        return;
    if (!IsInfinite(bounds) &&
        (R.x0 < bounds.x0 || R.y0 < bounds.y0 || bounds.x1 < R.x1 || bounds.y1 < R.y1)) {
        // Only the part inside the Bounds is filtered; the rest is cleared
        // rather than left as whatever the buffer held.
        Rect inner = Intersection(R, bounds);
        if (!IsEmpty(inner))
            RunIterations(host, DTSubView(output, inner, pb), image, horizontal, vertical, depth, bits);
        else
            inner = {R.x0, R.y0, R.x0, R.y0};
        const Rect outside[4] = {{R.x0, R.y0, R.x1, std::max(R.y0, inner.y0)},
                                 {R.x0, std::min(R.y1, inner.y1), R.x1, R.y1},
                                 {R.x0, inner.y0, inner.x0, inner.y1},
                                 {inner.x1, inner.y0, R.x1, inner.y1}};
        for (const Rect& o : outside) {
            if (IsEmpty(o))
                continue;
            for (int32_t y = o.y0; y < o.y1; ++y)
                std::fill_n(output.Row(y) + (int64_t(o.x0) - R.x0) * pb, size_t(o.x1 - o.x0) * size_t(pb), uint8_t(0));
        }
        return;
    }

    const uint64_t n = iterations;
    Host::ProgressState* st = reportsProgress ? host.GetProgressState() : nullptr;
    const Rect ir = MarginRegion(R, n);
    // Every pass reads a whole line before it writes any of it, so the
    // iterations run in place in one buffer over the first iteration's
    // region; when the margins are clipped away that buffer is the output.
    ImageView work = output;
    LayerPtr t;
    if (ir != R) {
        t = host.NewLayer();
        t->Allocate(ir, bits, 4);
        work = ImageView::FromLayer(*t);
    }
    const float ln2 = std::log(2.0f);
    const float sqrt2 = std::sqrt(2.0f);
    ImageView current = image;
    for (uint64_t i = 0; i < n; ++i) {
        const Rect a = MarginRegion(R, n - i);
        const Rect b = MarginRegion(R, n - i - 1);
        const float f = IterationFactor(i, n);
        const Rect rows{b.x0, a.y0, b.x1, a.y1};

        // Horizontal: the rows of A filtered, the columns of B kept.
        DTPassJob hj{depth, {}};
        hj.views.picture = DTSubView(current, a, pb);
        hj.views.output = DTSubView(work, rows, pb);
        hj.views.distance = DTSubView(horizontal, a, 4);
        hj.views.k = -sqrt2 / ((f * sigmaX) * ln2);
        DTParallelRows(host, rows, &DTBlurPass1BandCallback, &hj);
        if (st)
            st->level[0].index += 1;

        // Vertical: the columns of B filtered over the rows of A.
        DTPassJob vj{depth, {}};
        vj.views.picture = hj.views.output;
        vj.views.output = i + 1 < n ? DTSubView(work, b, pb) : output;
        vj.views.distance = DTSubView(vertical, rows, 4);
        vj.views.k = -sqrt2 / ((f * sigmaY) * ln2);
        DTParallelColumns(host, vj.views.output.rect, &DTBlurPass2BandCallback, &vj);
        if (st)
            st->level[0].index += 1;
        current = vj.views.output;
    }
}

// --- distance and edge nodes ---------------------------------------------------

PixelFormat DomainTransformBlurFilter_Common::TransformFormat(const PixelFormat& f) const { return FloatChannel(f); }

void DomainTransformBlurFilter_Common::KernelParams(std::vector<KernelParam>& params)
{
    params.push_back(KernelParam::Floats("scale", scale));
    // The OpenCL programs read the picture (input 0) in the CPU's levels.
    GPGPUContext* context = program ? program->context : nullptr;
    if (context && GpuBackendOf(context) == GpuBackend::OpenCL) {
        const DeviceLevels l = DeviceLevelsOf(!inputs.empty() && inputs[0] ? inputs[0]->format : format, context);
        params.push_back(KernelParam::Floats("units", l.levels, l.unit, 0, 0, 2));
    }
}

bool DomainTransformBlurFilter_Distance::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const DomainTransformBlurFilter_Distance*>(&other);
    return IsSameKind(other) && o && o->scale == scale;
}

const char* DomainTransformBlurFilter_Distance::Name() const
{
    if (vertical_)
        return difference ? "domainTransformBlur DY" : "domainTransformBlur DY0";
    return difference ? "domainTransformBlur DX" : "domainTransformBlur DX0";
}

Rect DomainTransformBlurFilter_Distance::InputRegion(const Rect& region, int input)
{
    if (!difference || inputs.empty())
        return region;
    // The forward difference also reads the next column (row).
    return ExpandedInputRegion(region, vertical_ ? Rect{0, 0, 0, 1} : Rect{0, 0, 1, 0}, input);
}

VQ::IP::ProgramSource DomainTransformBlurFilter_Distance::ProgramSource(Host*, GPGPUContext* context,
                                                                        const PixelFormat&)
{
    if (!context)
        return {};
    if (GpuBackendOf(context) == GpuBackend::Cuda) {
        const char* cudaEntry = vertical_ ? (difference ? "DTBlurImageDY" : "DTBlurImageDY0")
                                          : (difference ? "DTBlurImageDX" : "DTBlurImageDX0");
        return CudaProgramSource("DomainTransformImage", VQ::Kernels::CudaDomainTransformImage,
                                 &VQ::CU::LaunchDTBlurImage, cudaEntry);
    }
    if (GpuBackendOf(context) != GpuBackend::OpenCL)
        return {};
    VQ::IP::ProgramSource s("DomainTransformImage", VQ::Kernels::OpenCLDomainTransformImage);
    std::string entry = vertical_ ? "DTBlurImageDY" : "DTBlurImageDX";
    s.SetExtraText(difference ? entry : entry + "0");
    return s;
}

void DomainTransformBlurFilter_Distance::RenderBand(const Rect& band, uint64_t, int64_t)
{
    const DTImageParams p{scale, difference};
    if (vertical_)
        DTDerivImageDispatchY(InputLayer(0), p, Output(), band);
    else
        DTDerivImageDispatchX(InputLayer(0), p, Output(), band);
}

bool DomainTransformBlurFilter_AddEdges::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const DomainTransformBlurFilter_AddEdges*>(&other);
    return IsSameKind(other) && o && o->scale == scale;
}

int DomainTransformBlurFilter_AddEdges::FuseFlagsFor(GPGPUContext*) const
{
    // Fusion needs a device that reports image support; no device here.
    return 0;
}

VQ::IP::ProgramSource DomainTransformBlurFilter_AddEdges::ProgramSource(Host*, GPGPUContext* context,
                                                                        const PixelFormat&)
{
    if (!context)
        return {};
    if (GpuBackendOf(context) == GpuBackend::Cuda)
        return CudaProgramSource("DomainTransformImage", VQ::Kernels::CudaDomainTransformImage,
                                 &VQ::CU::LaunchDTBlurImageAddEdges, "DTBlurImageAddEdges");
    if (GpuBackendOf(context) != GpuBackend::OpenCL)
        return {};
    VQ::IP::ProgramSource s("DomainTransformImage", VQ::Kernels::OpenCLDomainTransformImage);
    s.SetExtraText("DTBlurImageAddEdges");
    return s;
}

void DomainTransformBlurFilter_AddEdges::RenderBand(const Rect& band, uint64_t, int64_t)
{
    if (inputLayers->size() < 2)
        throw Exception("Missing inputs.");
    DTAddEdgesDispatch(InputLayer(0), InputLayer(1), Output(), band, scale);
}

// --- Gaussian-derivative distances ------------------------------------------------

DomainTransformBlurFilter_GaussDeriv::DomainTransformBlurFilter_GaussDeriv(const FilterPtr& input, float sigma,
                                                                           int derivativeX, int derivativeY,
                                                                           float distanceScale)
    : BlurFilterBase(input, BlurSigma{sigma, sigma, 0.0f}, derivativeX, derivativeY), scale(distanceScale)
{
    dtDerivative = 1;
}

bool DomainTransformBlurFilter_GaussDeriv::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const DomainTransformBlurFilter_GaussDeriv*>(&other);
    return IsSameKind(other) && o && SameParameters(*o) && o->scale == scale;
}

PixelFormat DomainTransformBlurFilter_GaussDeriv::TransformFormat(const PixelFormat& f) const
{
    return FloatChannel(f);
}

void DomainTransformBlurFilter_GaussDeriv::Expand(Host&, GPGPUContext*, const PixelFormat*)
{
    if (passSelector != 0 || inputs.empty())
        return;
    // The blur across the axis runs first, as its own node; this node keeps
    // the derivative along its axis. The threshold belongs to the distance
    // pass alone (the plain blur never reads it), so the blur is built
    // without it: the two smoothing blurs of a skin graph differ only in
    // their distance scale, and equal blurs across then merge into one node
    // when the expanded graph is optimised, which halves that work.
    const bool alongX = derivativeX != 0;
    BlurSigma across{alongX ? 0.0f : sigmaX, alongX ? sigmaY : 0.0f, 0.0f};
    auto partner = std::make_shared<GaussianConvolveFilter>(inputs[0], across, 0, 0);
    partner->passSelector = alongX ? 2 : 1;
    passSelector = alongX ? 1 : 2;
    splitPartner = partner;
    if (alongX) {
        sigmaY = 0.0f;
        derivativeY = 0;
    } else {
        sigmaX = 0.0f;
        derivativeX = 0;
    }
    ClearInputs();
    AddInput(partner);
}

DomainTransformBlurFilter_GaussDeriv* DomainTransformBlurFilter_GaussDeriv::PartnerStillToRender() const
{
    if (inputs.size() != 1 || !inputs[0])
        return nullptr;
    const FilterBase& in = *inputs[0];
    // Each consumer counts itself in as it takes the shared input: with
    // two consumers, a count of one means the other is still to come.
    if (in.consumers.size() != 2 || in.useCount != 1)
        return nullptr;
    for (FilterBase* c : in.consumers) {
        auto* o = dynamic_cast<DomainTransformBlurFilter_GaussDeriv*>(c);
        // The threshold follows the scale here; the lines read neither.
        if (o && o != this && IsSameKind(*o) && o->sigmaX == sigmaX && o->sigmaY == sigmaY &&
            o->derivativeX == derivativeX && o->derivativeY == derivativeY && o->passSelector == passSelector &&
            o->scale != scale && o->inputs.size() == 1 && o->inputs[0] == inputs[0])
            return o;
    }
    return nullptr;
}

void DomainTransformBlurFilter_GaussDeriv::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    if (ins.empty() || !ins[0])
        throw Exception("Missing input.");
    Layer* source = ins[0];
    // Strip by strip: over a whole photograph the float copy of the input and
    // the four-channel derivative would take 32 bytes a pixel at once. The
    // strips run along the lines the recursion filters (rows for the
    // derivative along x, columns along y), so every line is filtered whole
    // and each pixel comes out as from one piece. A node that filters both
    // axes renders in one piece.
    const Rect out = *output.Rect();
    const bool rowsOnly = sigmaY <= kMinBlurSigma && derivativeY == 0;
    const bool columnsOnly = !rowsOnly && sigmaX <= kMinBlurSigma && derivativeX == 0;
    // The lines of one axis from a guide of four interleaved channels are
    // filtered and turned into distances line by line, straight from the
    // guide's samples.
    const int alongOrder = rowsOnly ? derivativeX : columnsOnly ? derivativeY : 0;
    // What a partner handed over for other pixels or another rectangle is
    // stale.
    LayerPtr handed = std::move(handed_);
    const bool fresh = handed && handedFrom_ == source->Data() && handedRect_ == out;
    handedFrom_ = nullptr;
    handedRect_ = kEmptyRect;
    if (alongOrder >= 1 && DTDerivativeLinesTake(*source)) {
        if (fresh) {
            struct Copy {
                Layer* to;
                const Layer* from;
            } copy{&output, handed.get()};
            DTParallelRows(
                h, out,
                [](void* user, Host&, const Rect& band, uint64_t) {
                    auto* c = static_cast<Copy*>(user);
                    const size_t row = size_t(band.x1 - band.x0) * 4;
                    for (int32_t y = band.y0; y < band.y1; ++y)
                        std::memcpy(c->to->PixelAddress(band.x0, y), c->from->PixelAddress(band.x0, y), row);
                },
                &copy);
            return;
        }
        handed.reset();
        // The two smoothing blurs of a skin graph share this node's input
        // and differ only in the scale of their distances: the first of the
        // pair to render filters each line once for both.
        LayerPtr second;
        DomainTransformBlurFilter_GaussDeriv* partner = PartnerStillToRender();
        if (partner && partner->requestedRegion == out) {
            second = h.NewLayer();
            second->Allocate(out, 32, 1);
        } else {
            partner = nullptr;
        }
        DTDerivativeDistances(h, *source, output, rowsOnly ? sigmaX : sigmaY, alongOrder, rowsOnly, scale,
                              second.get(), partner ? partner->scale : 0.0f);
        if (partner) {
            partner->handed_ = std::move(second);
            partner->handedFrom_ = source->Data();
            partner->handedRect_ = out;
        }
        return;
    }
    const int64_t lineLength = std::max<int64_t>(
        1, rowsOnly ? int64_t(out.x1) - out.x0 : columnsOnly ? int64_t(out.y1) - out.y0 : kStripPixels);
    const int64_t perStrip =
        rowsOnly || columnsOnly ? std::max<int64_t>(16, kStripPixels / lineLength) : int64_t(INT32_MAX);
    const int32_t mx = GaussianMargin(sigmaX), my = GaussianMargin(sigmaY);
    const int32_t first = columnsOnly ? out.x0 : out.y0, last = columnsOnly ? out.x1 : out.y1;
    for (int32_t at = first; at < last;) {
        const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t(at) + perStrip, last));
        const Rect strip = columnsOnly ? Rect{at, out.y0, end, out.y1} : Rect{out.x0, at, out.x1, end};
        Layer* stripSource = source;
        LayerPtr converted;
        if (source->BitsPerChannel() != 32) {
            const Rect need = Intersection(GrowByMargins(strip, mx, my), *source->Rect());
            converted = h.NewLayer();
            converted->Allocate(need, 32, 4);
            DTToFloatJob job{source, converted.get()};
            DTParallelRows(h, need, &DTToFloatBandCallback, &job);
            stripSource = converted.get();
        }
        LayerPtr derivative = h.NewLayer();
        derivative->Allocate(strip, 32, 4);
        {
            GaussianConvolveWorker worker(h, *stripSource, *derivative, sigmaX, sigmaY, derivativeX, derivativeY, 3, 3);
            worker.Run();
        }
        converted.reset();
        LayerPtr target = h.NewLayer();
        target->ViewOf(output, strip);
        const std::vector<Layer*> only{derivative.get()};
        Filter::RenderCpu(h, *target, only);
        inputLayers = nullptr;
        outputLayer = nullptr;
        at = end;
    }
}

void DomainTransformBlurFilter_GaussDeriv::RenderBand(const Rect& band, uint64_t, int64_t)
{
    DTDerivImageDispatchX(InputLayer(0), DTImageParams{scale, false}, Output(), band);
}

// --- planar converters -----------------------------------------------------------

DomainTransformBlurFilter_Planar::DomainTransformBlurFilter_Planar(const FilterPtr& input, bool isOutputConverter)
    : outputConverter(isOutputConverter)
{
    if (input)
        AddInput(input);
}

int DomainTransformBlurFilter_Planar::Merge(const FilterPtr& input)
{
    auto* p = dynamic_cast<DomainTransformBlurFilter_Planar*>(input.get());
    if (!p || !IsSameKind(*p) || p->outputConverter == outputConverter || p->inputs.empty())
        return 0;
    FilterPtr keep = input;  // the converter may go away in ReplaceInput
    ReplaceInput(p->inputs[0], 0);
    return 2;
}

bool DomainTransformBlurFilter_Planar::Equals(const FilterBase& other) const
{
    auto* o = dynamic_cast<const DomainTransformBlurFilter_Planar*>(&other);
    return IsSameKind(other) && o && o->outputConverter == outputConverter;
}

Rect DomainTransformBlurFilter_Planar::InputRegion(const Rect& region, int)
{
    return AlignRegion(region, 1, 4, !outputConverter);
}

void DomainTransformBlurFilter_Planar::AdjustRegion()
{
    requestedRegion = AlignRegion(requestedRegion, 1, 4, outputConverter);
    workingRegion = requestedRegion;
}

VQ::IP::ProgramSource DomainTransformBlurFilter_Planar::ProgramSource(Host*, GPGPUContext* context,
                                                                      const PixelFormat&)
{
    if (!context)
        return {};
    if (GpuBackendOf(context) == GpuBackend::Cuda)
        return CudaProgramSource("DomainTransform", VQ::Kernels::CudaDomainTransform, &VQ::CU::LaunchDTBlurPlanar,
                                 "DTBlurPlanar");
    if (GpuBackendOf(context) != GpuBackend::OpenCL)
        return {};
    VQ::IP::ProgramSource s("DomainTransform", VQ::Kernels::OpenCLDomainTransform);
    s.SetExtraText("DTBlurPlanar");
    return s;
}

void DomainTransformBlurFilter_Planar::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    if (ins.empty() || !ins[0])
        throw Exception("Missing input.");
    host = &h;
    outputLayer = &output;
    inputLayers = &ins;
    renderRect = *output.Rect();
    auto band = [](void* self, Host&, const Rect& b, uint64_t i) {
        static_cast<DomainTransformBlurFilter_Planar*>(self)->RenderBand(b, i, 0);
    };
    DTParallelRowGroups(h, renderRect, band, this);
}

void DomainTransformBlurFilter_Planar::RenderBand(const Rect& band, uint64_t, int64_t)
{
    DTPlanarTranspose(Output().BitsPerChannel(), Output(), InputLayer(0), band);
}

} // namespace VQ::IP
