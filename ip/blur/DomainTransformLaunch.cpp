// The device runs of the domain-transform blur: the block launch over the
// planar image and the distance images of the sub-graph, the compact launch
// of a node kept whole, the planar converter's launch, and the CPU render a
// failed device run falls back to.
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverRects.h"
#include "gpgpu/DriverScopes.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/core/GpuSteps.h"
#include "ip/core/GpuContext.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::BufferRef;

PixelFormat WithChannels(PixelFormat f, uint64_t channels)
{
    f.channels = channels;
    f.type = PixelFormat::kFloat;
    return f;
}

Rect Transposed(const Rect& r)
{
    Rect t;
    VQ::GPGPU::TransposeRect(r, t);
    return t;
}

int32_t Width(const Rect& r) { return r.x1 > r.x0 ? r.x1 - r.x0 : 0; }

// The device calls of one launch sequence.
class Device {
public:
    explicit Device(GPGPUContext* c) : c_(c), ops_(*c->ops) {}

    // A plain buffer object.
    Buffer* Plain(const Rect& r, const PixelFormat& f) { return NewDeviceBuffer(*c_, r, f, true, kNode); }
    // A buffer over the memory of base with its own rect and format. Rows of
    // a view are padded by its own width, so a view may need more bytes than
    // the base holds (a one-pixel-wide base of one padded row): it then gets
    // memory of its own, which the launch order makes equivalent.
    Buffer* View(Buffer* base, const Rect& r, const PixelFormat& f)
    {
        Buffer* v = ops_.CreateBuffer(c_->host, c_->device, &r, &f, base, VQ::GPGPU::kStorageShared,
                                      VQ::GPGPU::kUsageReadWrite);
        if (v) {
            const int64_t need = v->rowStride * std::max<int64_t>(0, int64_t(r.y1) - r.y0);
            const int64_t have = base->rowStride * std::max<int64_t>(1, int64_t(base->rect.y1) - base->rect.y0);
            if (v->kind == VQ::GPGPU::kKindLinear && base->kind == VQ::GPGPU::kKindLinear && need <= have)
                return v;
            ops_.FreeBuffer(c_->host, c_->device, v);
        }
        return Plain(r, f);
    }
    BufferRef Own(Buffer* b) { return BufferRef(&ops_, c_->host, c_->device, b); }
    // (A table without the operation leaves it to the kernels that clear.)
    void Clear(Buffer* b)
    {
        if (ops_.ClearBuffer)
            ops_.ClearBuffer(c_->host, c_->device, &b->rect, b);
    }
    void Copy(const Rect& r, Buffer* from, Buffer* to) { ops_.CopyBuffer(c_->host, c_->device, &r, &r, from, to); }
    void Run(const std::shared_ptr<GPGPUProgram>& p, const Rect& region, Buffer* out, std::vector<Buffer*> in,
             std::vector<KernelParam> params)
    {
        RunOnDevice(p, region, out, in, std::move(params), kNode);
    }
    int32_t Info(int32_t key) const { return c_->Info(key); }

private:
    static constexpr const char* kNode = "domainTransformBlur";
    GPGPUContext* c_;
    const VQ::GPGPU::DriverOps& ops_;
};

KernelParam Ints2(const char* name, int32_t a, int32_t b) { return KernelParam::Ints(name, a, b, 0, 0, 2); }
KernelParam RectParam(const char* name, const Rect& r) { return KernelParam::Ints(name, r.x0, r.y0, r.x1, r.y1, 4); }

// The exponent k of the weights 2^(k d) for sigma, as the CPU render forms it.
float Exponent(float f, float sigma)
{
    const float ln2 = std::log(2.0f);
    return -std::sqrt(2.0f) / ((f * sigma) * ln2);
}

} // namespace

DeviceLevels DeviceLevelsOf(const PixelFormat& f, const GPGPUContext* context)
{
    // With the value conversions on, the device holds the type's own samples.
    const bool own = context && context->scaleValues;
    DeviceLevels l;
    switch (f.type) {
    case PixelFormat::kU8: return {255.0f, 0.003921568859368563f, 0.0f, 255.0f, true};
    case PixelFormat::kU16:
        if (f.white == 0x8000)
            return {own ? 65535.0f : 32768.0f, 3.0517578125e-05f, 0.0f, 65535.0f, true};
        return {65535.0f, 1.5259021893143654e-05f, 0.0f, 65535.0f, true};
    case PixelFormat::kS16:
        if (f.white == 0x4000)
            return {own ? 32767.0f : 16384.0f, 6.103515625e-05f, -32768.0f, 32767.0f, true};
        return {32767.0f, 1.0f / 32767.0f, -32768.0f, 32767.0f, true};
    default: return l;
    }
}

void DomainTransformBlurFilter::RenderGpu(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    const bool cuda = output.context && GpuBackendOf(output.context) == GpuBackend::Cuda;
    if (!cuda && WantsGpuImage(output.context))
        RenderGpuCompact(host, output, inputs);
    else
        RenderGpuBlocks(host, output, inputs);
}

void DomainTransformBlurFilter::RenderGpuCompact(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    if (inputs.empty() || !inputs[0])
        throw VQ::Exception("Missing inputs.");
    Device dev(output.context);
    const int32_t info = dev.Info(VQ::GPGPU::kInfoBuffersOnly);
    // The compact programs read the guide as an image and write plain
    // buffers: a device without images, or an output that is not a plain
    // buffer, renders the node on the CPU instead.
    if (info == 1 || !output.buffer || output.buffer->kind != VQ::GPGPU::kKindLinear)
        throw VQ::Exception("domainTransformBlur", "the compact launch needs images and a plain output buffer");
    const uint64_t n = iterations;
    const Rect R = output.rect;
    const Rect IR = MarginRegion(R, n);
    if (IsEmpty(R) || IsEmpty(IR) || n == 0)
        return;
    if (!blur2Program || !blur2Program->handle)
        throw VQ::Exception("domainTransformBlur", "the compact program set is not complete");
    Host::ProgressState* st = reportsProgress ? host.GetProgressState() : nullptr;
    if (st && !st->level[0].keep)
        st->level[0] = {0, PassCount(), 1, 0};

    const PixelFormat of = output.format;
    const PixelFormat f1 = WithChannels(of, 1);
    const bool margins = IR != R;
    BufferRef distT = dev.Own(dev.Plain(Transposed(IR), f1));
    BufferRef dist = dev.Own(dev.Plain(IR, f1));
    BufferRef imageT = dev.Own(dev.Plain(Transposed(IR), of));
    BufferRef image2 = dev.Own(margins ? dev.Plain(IR, of) : nullptr);
    BufferRef weightsT = dev.Own(margins ? dev.Plain(Transposed(IR), f1) : dev.View(output.buffer, Transposed(IR), f1));
    BufferRef weightsView = dev.Own(dev.View(imageT.buffer, IR, f1));

    // The inputs: image, guide and edge image.
    Buffer* image = inputs[0];
    Buffer* guide = image;
    Buffer* edges = nullptr;
    if (inputs.size() >= 3) {
        guide = inputs[1];
        edges = inputs[2];
    } else if (inputs.size() == 2) {
        (secondInputIsGuide ? guide : edges) = inputs[1];
    }
    const float eScale = edgeScale >= 0.0f && edgeScale <= kMaxRange ? edgeScale : (edgeScale > kMaxRange ? kMaxRange : 0.0f);
    // The launch values of a transposition into target.
    auto launchSize = [&](const TransposeProgram& holder, Buffer* target) {
        GPGPULayer layer(nullptr);
        layer.rect = target->rect;
        layer.format = target->format;
        KernelParam sizes[4];
        DTBlurLaunchSize(holder, sizes, layer);
        std::vector<KernelParam> list;
        for (const KernelParam* k = sizes; k->name; ++k)
            list.push_back(*k);
        return list;
    };

    // Distances: the horizontal ones transposed, the vertical ones as they are.
    auto unitsOf = [&](Buffer* b) {
        const DeviceLevels l = DeviceLevelsOf(b->format, output.context);
        return KernelParam::Floats("units", l.levels, l.unit, 0, 0, 2);
    };
    dev.Run(dxProgram, IR, dist.buffer, {guide}, {KernelParam::Floats("scale", sigmaX / sigmaRange), unitsOf(guide)});
    if (edges)
        dev.Run(addEdgesProgram, IR, dist.buffer, {edges}, {KernelParam::Floats("scale", eScale), unitsOf(edges)});
    {
        const auto& p = transposeFloat.program && transposeFloat.program->handle ? transposeFloat.program
                                                                                    : transpose.program;
        dev.Run(p, distT.buffer->rect, distT.buffer, {dist.buffer}, launchSize(transpose, distT.buffer));
    }
    dev.Run(dyProgram, IR, dist.buffer, {guide}, {KernelParam::Floats("scale", sigmaY / sigmaRange), unitsOf(guide)});
    if (edges)
        dev.Run(addEdgesProgram, IR, dist.buffer, {edges}, {KernelParam::Floats("scale", eScale), unitsOf(edges)});

    // The image of the first iteration, in a plain buffer.
    Buffer* current = image;
    if (image->kind != VQ::GPGPU::kKindLinear) {
        current = margins ? image2.buffer : output.buffer;
        dev.Copy(IR, image, current);
    }
    BufferRef carried = dev.Own(nullptr);

    auto transposeInto = [&](Buffer* from, Buffer* to) {
        dev.Run(transpose.program, to->rect, to, {from}, launchSize(transpose, to));
    };
    auto columnPass = [&](Buffer* out, Buffer* source, Buffer* weights, const Rect& inRect) {
        const KernelParam global = Ints2("global", Width(out->rect), 1);
        if (out == source)
            dev.Run(program, out->rect, out, {weights}, {global});
        else
            dev.Run(blur2Program, out->rect, out, {source, weights},
                    {global, RectParam("inRect", inRect), KernelParam::Ints("outputs", 2)});
    };

    for (uint64_t i = 0; i < n; ++i) {
        const Rect A = MarginRegion(R, n - i), B = MarginRegion(R, n - i - 1);
        const Rect M{B.x0, A.y0, B.x1, A.y1};
        const float f = IterationFactor(i, n);
        BufferRef wX = dev.Own(dev.View(weightsT.buffer, Transposed(A), f1));
        BufferRef imT = dev.Own(dev.View(imageT.buffer, Transposed(A), of));
        BufferRef hResOwn = dev.Own(margins ? dev.View(imageT.buffer, M, of) : nullptr);
        BufferRef tmpTOwn = dev.Own(margins ? dev.View(image2.buffer, Transposed(M), of) : nullptr);
        BufferRef wY = dev.Own(dev.View(margins ? weightsT.buffer : weightsView.buffer, M, f1));
        BufferRef vResOwn = dev.Own(margins && i + 1 < n ? dev.View(image2.buffer, B, of) : nullptr);
        Buffer* hRes = margins ? hResOwn.buffer : output.buffer;
        Buffer* tmpT = margins ? tmpTOwn.buffer : imT.buffer;
        Buffer* vRes = vResOwn.buffer ? vResOwn.buffer : output.buffer;

        // Horizontal: along the columns of the transposed image.
        transposeInto(current, imT.buffer);
        dev.Run(weightsProgram, wX.buffer->rect, wX.buffer, {distT.buffer},
                {KernelParam::Floats("a", Exponent(f, sigmaX))});
        columnPass(tmpT, imT.buffer, wX.buffer, Transposed(A));
        transposeInto(tmpT, hRes);
        if (st)
            st->level[0].index += 1;

        // Vertical.
        dev.Run(weightsProgram, wY.buffer->rect, wY.buffer, {dist.buffer},
                {KernelParam::Floats("a", Exponent(f, sigmaY))});
        columnPass(vRes, hRes, wY.buffer, M);
        if (st)
            st->level[0].index += 1;

        // The result is the next iteration's image: its buffer outlives the
        // iteration's other views.
        current = vRes;
        carried.Reset();
        carried.buffer = vResOwn.Detach();
    }
}

namespace {

bool HasBuffer(const RenderResult& r) { return r.gpuLayer && r.gpuLayer->buffer; }
bool HasPixels(const RenderResult& r) { return r.layer && r.layer->Data(); }

// Memory position of each channel (R, G, B, A) of a layer's order code.
std::array<int, 4> Positions(const Layer& l)
{
    const uint8_t o = Layer::Format(l).order;
    return {(o >> 6) & 3, (o >> 4) & 3, (o >> 2) & 3, o & 3};
}

// Every pixel of l: channel m takes what channel from[m] held.
void MoveChannels(Layer& l, const std::array<int, 4>& from)
{
    const Rect r = *l.Rect();
    const int e = l.BitsPerChannel() / 8;
    uint8_t held[64];
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            uint8_t* p = l.PixelAddress(x, y);
            std::memcpy(held, p, size_t(4 * e));
            for (int m = 0; m < 4; ++m)
                std::memcpy(p + m * e, held + from[m] * e, size_t(e));
        }
}

// The device keeps row k of a planar group as the pixel's channel k (R, G,
// B, A); the host at memory position k. Copies between the two convert by
// channel (the host's position of R holds R), so the host side moves the
// rows to their positions after a download, and away from them in a copy it
// uploads.
// A CUDA device holds the host's channel order and its converters move
// samples by memory position, as the CPU's do: planar pixels cross as they
// are (the node takes the planar road there only for orders the device
// holds).
bool PlanarAsIs(GPGPUContext* context) { return context && GpuBackendOf(context) == GpuBackend::Cuda; }

void PlanarToDevice(FilterBase& node, Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result,
                    bool force)
{
    if ((!force && HasBuffer(result)) || !HasPixels(result))
        return;
    const std::array<int, 4> pos = Positions(*result.layer);
    if (pos == std::array<int, 4>{0, 1, 2, 3} || result.layer->ChannelCount() != 4 || PlanarAsIs(context)) {
        node.FilterBase::SyncToDevice(host, context, formatLayer, result, force, true);
        return;
    }
    // Host position pos[k] must hold row k.
    std::array<int, 4> from{};
    for (int k = 0; k < 4; ++k)
        from[pos[k]] = k;
    LayerPtr copy = host.NewLayer();
    copy->AllocateLikeInRect(*result.layer, *result.layer->Rect());
    const Rect r = *result.layer->Rect();
    const size_t rowBytes = size_t(int64_t(r.x1) - r.x0) * size_t(result.layer->BitsPerChannel() / 8 * 4);
    for (int32_t y = r.y0; y < r.y1; ++y)
        std::memcpy(copy->PixelAddress(r.x0, y), result.layer->PixelAddress(r.x0, y), rowBytes);
    MoveChannels(*copy, from);
    RenderResult moved = result;
    moved.layer = copy;
    node.FilterBase::SyncToDevice(host, context, formatLayer, moved, force, true);
    result.gpuLayer = moved.gpuLayer;
}

void PlanarToHost(FilterBase& node, Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result,
                  bool force)
{
    if (!HasBuffer(result) || (!force && HasPixels(result)))
        return;
    node.FilterBase::SyncToHost(host, context, formatLayer, result, force, true);
    if (!HasPixels(result) || result.layer->ChannelCount() != 4 || PlanarAsIs(context))
        return;
    const std::array<int, 4> pos = Positions(*result.layer);
    if (pos != std::array<int, 4>{0, 1, 2, 3})
        MoveChannels(*result.layer, pos);
}

} // namespace

void DomainTransformBlurFilter::SyncToDevice(Host& host, GPGPUContext* context, Layer* formatLayer,
                                             RenderResult& result, bool force, bool layerOrder)
{
    if (planar)
        PlanarToDevice(*this, host, context, formatLayer, result, force);
    else
        FilterBase::SyncToDevice(host, context, formatLayer, result, force, layerOrder);
}

void DomainTransformBlurFilter::SyncToHost(Host& host, GPGPUContext* context, Layer* formatLayer,
                                           RenderResult& result, bool force, bool layerOrder)
{
    if (planar)
        PlanarToHost(*this, host, context, formatLayer, result, force);
    else
        FilterBase::SyncToHost(host, context, formatLayer, result, force, layerOrder);
}

void DomainTransformBlurFilter_Planar::SyncToDevice(Host& host, GPGPUContext* context, Layer* formatLayer,
                                                    RenderResult& result, bool force, bool layerOrder)
{
    if (outputConverter)
        FilterBase::SyncToDevice(host, context, formatLayer, result, force, layerOrder);
    else
        PlanarToDevice(*this, host, context, formatLayer, result, force);
}

void DomainTransformBlurFilter_Planar::SyncToHost(Host& host, GPGPUContext* context, Layer* formatLayer,
                                                  RenderResult& result, bool force, bool layerOrder)
{
    if (outputConverter)
        FilterBase::SyncToHost(host, context, formatLayer, result, force, layerOrder);
    else
        PlanarToHost(*this, host, context, formatLayer, result, force);
}

namespace {

// Requests the nodes an expansion made above inputs that have rendered
// already: those keep the results they hold for their consumers, their
// uses and their regions, and nothing below them is asked again. An input
// asked for more than it rendered is requested as a render asks it.
void RequestAbove(FilterBase& node, const Rect& region, const PixelFormat& f,
                  const std::unordered_set<const FilterBase*>& rendered)
{
    const bool held = IsEmpty(region) || (!IsEmpty(node.requestedRegion) && RectContains(node.requestedRegion, region));
    if (rendered.count(&node)) {
        if (!held)
            node.Request(region, f);
        return;
    }
    node.sharedResult.ReleaseLayers();
    node.useCount = 0;
    node.SetFormat(f);
    if (held)
        return;
    node.AddRequestedRegion(region);
    for (size_t i = 0; i < node.inputs.size(); ++i) {
        const int k = static_cast<int>(i);
        RequestAbove(*node.inputs[i], node.InputRegion(node.requestedRegion, k), node.InputFormat(node.format, k),
                     rendered);
    }
}

// The nodes above the rendered inputs, from node down.
void CollectAbove(FilterBase& node, const std::unordered_set<const FilterBase*>& rendered,
                  std::unordered_set<FilterBase*>& above)
{
    if (rendered.count(&node) || !above.insert(&node).second)
        return;
    for (const FilterPtr& in : node.inputs)
        CollectAbove(*in, rendered, above);
}

} // namespace

bool DomainTransformBlurFilter::RunGpuFused(Host& host, GPGPUContext* context, Layer* formatLayer,
                                            RenderResult& result, uint8_t& ok, int depth,
                                            std::vector<RenderResult>& results)
{
    StoreInputResults(results);
    forcedDevice = 0;
    const bool keptWhole = !IsExpanded();
    if (keptWhole) {
        // Kept whole for the device: the CPU render needs the sub-graph,
        // made over the results the inputs have just given.
        std::unordered_set<const FilterBase*> rendered;
        for (const FilterPtr& in : inputs)
            rendered.insert(in.get());
        const Rect region = requestedRegion;
        const PixelFormat f = format;
        const uint64_t uses = useCount;
        Expand(host, context, nullptr);
        requestedRegion = workingRegion = kEmptyRect;
        RequestAbove(*this, region, f, rendered);
        useCount = uses;
        std::unordered_set<FilterBase*> made;
        CollectAbove(*this, rendered, made);
        for (FilterBase* n : made) {
            n->AdjustRegion();
            // The distances render on the CPU too: the device has just
            // refused the node's work.
            n->forcedDevice = 0;
            // They are the node's own work, as the compact launch makes them
            // within the node's passes: the render's count holds those
            // passes and nothing more.
            if (n != this)
                n->reportsProgress = 0;
        }
        EstimatePeakMemory(*this, context);
    }
    RunGpu(host, context, formatLayer, result, ok, depth);
    // The CPU render was brought up to a device buffer it took over: where
    // that is the buffer object the node's kernels wrote, its consumers read
    // it as the driver's own storage, as after a device render.
    if (keptWhole && result.gpuLayer && result.gpuLayer->buffer &&
        result.gpuLayer->buffer->kind == VQ::GPGPU::kKindLinear && context->Info(VQ::GPGPU::kInfoWritesImages) > 0)
        context->ops->SetStorage(context->host, context->device, result.gpuLayer->buffer,
                                 VQ::GPGPU::kModeToDeviceReadOnly);
    return true;
}

void DomainTransformBlurFilter_Planar::RenderGpu(Host&, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    if (inputs.empty() || !inputs[0])
        throw VQ::Exception("Missing input.");
    const Rect a = AlignRegion(output.rect, 1, 4, false);
    if (IsEmpty(a))
        return;
    const Rect launch{a.x0, a.y0, a.x1, a.y0 + (a.y1 - a.y0) / 4};
    Device dev(output.context);
    // Groups start at the aligned top, which may lie above the buffer's.
    dev.Run(program, launch, output.buffer, {inputs[0]}, {KernelParam::Ints("offset", a.y0 - output.rect.y0)});
}

void DomainTransformBlurFilter_GaussDeriv::RenderGpu(Host& host, GPGPULayer& output,
                                                     const std::vector<Buffer*>& inputs)
{
    GPGPUContext* context = output.context;
    const GpuBackend backend = context ? GpuBackendOf(context) : GpuBackend::Other;
    if (backend != GpuBackend::OpenCL && backend != GpuBackend::Cuda) {
        BlurFilterBase::RenderGpu(host, output, inputs);
        return;
    }
    if (inputs.empty() || !inputs[0])
        throw Exception("Missing input.");
    const Rect out = output.rect;
    if (IsEmpty(out))
        return;
    // A first derivative along one axis, as every graph builder makes it.
    const bool alongX = derivativeX == 1;
    if (!(alongX ? derivativeY == 0 : derivativeY == 1 && derivativeX == 0))
        throw Exception(Name(), "the distances take a first derivative along one axis");
    const float along = alongX ? sigmaX : sigmaY;
    const float across = alongX ? sigmaY : sigmaX;
    const bool cuda = backend == GpuBackend::Cuda;
    BeginGpuPasses(host);

    // The window the CPU filters: the output grown by the margins, within
    // the input; both passes read their sources clamped into it. The OpenCL
    // distance program takes it as a value, the others clamp to their
    // source's own rect, so the input is cut to it where it holds more.
    Buffer* source = inputs[0];
    Rect window = GrowByMargins(out, GaussianMargin(sigmaX), GaussianMargin(sigmaY));
    IntersectRect(window, source->rect);
    const bool blurAcross = across > kMinBlurSigma;
    std::shared_ptr<GPGPULayer> cut, blurred;
    if ((cuda || blurAcross) && !(window == source->rect)) {
        cut = NewDeviceLayer(context, window, source->format, false, Name());
        context->ops->CopyBuffer(context->host, context->device, &window, &window, source, cut->buffer);
        source = cut->buffer;
    }
    // A node still whole blurs across its axis first, as the CPU does: the
    // magnitude of the derivative is taken after both linear passes, not
    // the distances blurred. The blurred picture keeps the input's format
    // over the rows (columns) of the output and the window's extent along
    // the axis.
    if (blurAcross) {
        const Rect r = alongX ? Rect{window.x0, out.y0, window.x1, out.y1} : Rect{out.x0, window.y0, out.x1, window.y1};
        blurred = NewDeviceLayer(context, r, source->format, false, Name());
        RunOnDevice(alongX ? program : passXProgram, blurred->buffer, {source},
                    LaunchValues(context, ConvolveParams(across, 0, 1), !alongX), Name());
        source = blurred->buffer;
        cut.reset();
        EndGpuPass(host);
    }
    // The derivative along the axis and its distances; above a sigma of 4 at
    // every f-th position and resampled back, as the Gaussian's passes.
    const int f = along > kGpuReduceAbove ? GpuReduction(along) : 1;
    std::vector<KernelParam> params = ConvolveParams(along, 1, f);
    if (!cuda)
        params.insert(params.end() - 1, RectParam("window", window));
    const std::shared_ptr<GPGPUProgram>& distances = alongX ? passXProgram : program;
    if (f == 1) {
        RunOnDevice(distances, output.buffer, {source}, params, Name());
    } else {
        auto reduced = NewDeviceLayer(context, GpuReducedRect(out, alongX, f), output.format, false, Name());
        RunOnDevice(distances, reduced->buffer, {source}, params, Name());
        blurred.reset();
        cut.reset();
        if (alongX)
            LaunchResizeX(output.buffer, reduced->buffer, f);
        else
            LaunchResizeY(output.buffer, reduced->buffer, f);
    }
    EndGpuPass(host);
}

} // namespace VQ::IP
