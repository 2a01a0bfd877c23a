// The GPU run: a prepared graph rendered through a compute context, node by
// node on the device where the node has a built program and fits the device,
// on the CPU otherwise, with uploads and downloads between the two. A device
// step that fails sends its node to the CPU (a fused group is dissolved and
// rendered member by member), so a render never fails only because the
// device did while the context allows the fall-back.
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "gpgpu/DriverOps.h"
#include "ip/core/ExtendFilter.h"
#include "ip/core/Filter.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/core/InputReads.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::DriverOps;

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

bool HasBuffer(const RenderResult& r) { return r.gpuLayer && r.gpuLayer->buffer; }
bool HasHostData(const RenderResult& r) { return r.layer && r.layer->Data(); }

// Device choices 1 and 3 render on the device, 0 and 2 on the CPU.
bool OnDevice(int choice) { return choice == 1 || choice == 3; }

// The storage a node asks for with WantsGpuImage: what CreateBuffer makes
// with storage type 2 (kind 4 on every back end here), which the node's
// kernel writes. Other nodes write what CreateTempBuffer makes, the
// driver's own device storage (an image where the device has images).
constexpr int32_t kWantedImageKind = VQ::GPGPU::kKindLinear;

// A device buffer for an output or a stand-in: the storage WantsGpuImage
// asks for, or the driver's temporary storage.
Buffer* NewDeviceBuffer(GPGPUContext& c, const Rect& rect, const PixelFormat& f, bool wanted)
{
    Buffer* b = wanted ? c.ops->CreateBuffer(c.host, c.device, &rect, &f, nullptr, VQ::GPGPU::kStorageLinear,
                                             VQ::GPGPU::kUsageReadWrite)
                       : c.ops->CreateTempBuffer(c.host, c.device, &rect, &f, VQ::GPGPU::kUsageReadWrite);
    if (!b)
        throw VQ::Exception("GPU", "no buffer for the output");
    return b;
}

// The driver's identity of a buffer's memory under key (4: its device
// memory, 5: the buffer behind an image), or null when it does not say.
void* MemoryIdentity(GPGPUContext& c, Buffer* b, int32_t key)
{
    void* id = nullptr;
    if (!b || !c.ops->GetBufferInfo || c.ops->GetBufferInfo(c.host, c.device, b, key, &id) <= 0)
        return nullptr;
    return id;
}

// Whether one of the buffers is out or, by the driver's word under key,
// shares its memory.
bool ReadsMemoryOf(GPGPUContext& c, const std::vector<Buffer*>& buffers, Buffer* out, int32_t key)
{
    void* id = nullptr;
    bool asked = false;
    for (Buffer* b : buffers) {
        if (!b)
            continue;
        if (b == out)
            return true;
        if (!asked) {
            id = MemoryIdentity(c, out, key);
            asked = true;
        }
        if (id && MemoryIdentity(c, b, key) == id)
            return true;
    }
    return false;
}

bool SameMemory(GPGPUContext& c, Buffer* a, Buffer* out)
{
    return a && ReadsMemoryOf(c, {a}, out, VQ::GPGPU::kBufferNativeHandle);
}

// The format a result holds: its device layer's, else its valid host
// layer's, else the default.
PixelFormat ResultFormat(const RenderResult& r)
{
    if (HasBuffer(r))
        return r.gpuLayer->format;
    if (r.layer && r.layer->IsValid())
        return Layer::Format(*r.layer);
    return PixelFormat{};
}

// Brackets device use: BeginUse when asked, and when it closes, however it
// closes, the driver's caches released (when the context says so) and
// EndUse.
class DeviceUse {
public:
    DeviceUse(GPGPUContext* c, bool begin, bool release) : c_(c), release_(release)
    {
        if (begin && c_ && c_->ops && c_->ops->BeginUse)
            c_->ops->BeginUse(c_->host, c_->device);
    }
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    ~DeviceUse()
    {
        if (!c_ || !c_->ops)
            return;
        try {
            if (release_ && c_->releaseCaches && c_->ops->ReleaseCaches)
                c_->ops->ReleaseCaches(c_->host, c_->device);
            if (c_->ops->EndUse)
                c_->ops->EndUse(c_->host, c_->device);
        } catch (...) {
            // Closing device use must not replace the exception that ended
            // the render, nor throw from a destructor.
        }
    }

private:
    GPGPUContext* c_;
    bool release_;
};

// A host-memory record over a layer's pixels in the given format.
Buffer HostView(const Layer& l, const PixelFormat& f)
{
    Buffer view;
    view.rect = *l.Rect();
    view.format = f;
    view.data = l.Data();
    view.rowStride = l.RowStride();
    view.kind = VQ::GPGPU::kKindHost;
    return view;
}

// Every node reached from top forgets the results and regions of a run.
void ForgetResults(const FilterPtr& top)
{
    for (FilterGraphWalker w(top); w; w.Next()) {
        FilterBase* n = w.Current();
        n->sharedResult.ReleaseLayers();
        n->sharedResult.rect = kEmptyRect;
        n->cachedResult.ReleaseLayers();
        n->useCount = 0;
    }
}

void ForgetRegions(const FilterPtr& top)
{
    for (FilterGraphWalker w(top); w; w.Next())
        w.Current()->ResetRunState();
}

} // namespace

// --- memory model ----------------------------------------------------------

uint64_t FilterBase::GpuMemoryBudget(FilterBase& node, GPGPUContext* context)
{
    uint64_t b = node.gpuMemoryBudget;
    const bool usable = UsableContext(context);
    if (b == 0) {
        uint64_t memory = 0;
        b = (usable && context->Info(VQ::GPGPU::kInfoGlobalMemory, &memory) > 0) ? memory / 2 : kUnlimited;
    }
    uint64_t largest = 0;
    if (usable && context->Info(VQ::GPGPU::kInfoFreeMemory, &largest) > 0)
        b = std::min(b, largest);
    return b;
}

void FilterBase::ResetPeakMemory(FilterBase& node)
{
    for (FilterGraphWalker w(node.Self()); w; w.Next()) {
        w.Current()->peakMemory = 0;
        w.Current()->forcedDevice = -1;
    }
}

// --- entry points ------------------------------------------------------------

void FilterBase::RenderGpuInto(FilterBase& node, Host& host, GPGPUContext* context, Layer& target)
{
    if (!UsableContext(context)) {
        RenderCpuInto(node, host, target);
        return;
    }
    DeviceUse end(context, false, false);
    context->SetGpuFailed(false);
    context->SetTargetFormat(Layer::Format(target));
    target.Prepare();
    RenderResult record(target);
    RenderGraphGpu(node, host, context, record);
}

void FilterBase::RenderGraphGpu(FilterBase& node, Host& host, GPGPUContext* context, RenderResult& target)
{
    // The host's progress record follows one render at a time.
    std::lock_guard<std::recursive_mutex> hostLock(host.RenderLock());
    context->SetGpuFailed(false);
    FilterPtr self = node.Self();
    FilterPtr root = MakeRoot();
    FilterPtr start = self;
    if (!target.Empty()) {
        const Rect b = node.Bounds();
        if (!IsInfinite(b) && !RectContains(b, target.Region()))
            start = MakeExtendFilter(self);
    }
    root->AddInput(start);
    struct RootGuard {
        FilterPtr root;
        ~RootGuard() { root->ClearInputs(); }
    } guard{root};
    OptimizeGraph(root);
    FilterPtr top = root->inputs.at(0);
    ForgetRegions(top);

    Rect region;
    PixelFormat f;
    if (!target.Empty()) {
        region = target.Region();
        IntersectRect(region, top->Bounds());
        f = ResultFormat(target);
    } else {
        region = top->Bounds();
        f = top->OutputFormat();
    }
    // Expand weighs device memory with the regions this render asks for.
    top->Request(region, f);
    AdjustGraphRegions(*top);
    SaveGraphRegion(*top);
    ResetPeakMemory(*top);
    EstimatePeakMemory(*top, context);
    ForgetResults(top);
    ExpandGraph(root, host, context, &f);
    top = root->inputs.at(0);
    ResetPeakMemory(*top);
    PruneConsumers(root);
    OptimizeGraph(root);
    PruneConsumers(root);
    top = root->inputs.at(0);
    // The run requests afresh: requests only ever grow a region.
    ForgetRegions(top);
    try {
        RunGraphGpu(top, host, context, target);
    } catch (...) {
        // Nothing of a failed render stays on the device.
        ForgetResults(top);
        throw;
    }
    ForgetResults(top);
}

void FilterBase::RunGraphGpu(const FilterPtr& node, Host& host, GPGPUContext* context, RenderResult& target)
{
    Rect region;
    PixelFormat f;
    if (target.layer && target.layer->IsValid()) {
        context->SetTargetFormat(Layer::Format(*target.layer));
        region = *target.layer->Rect();
        IntersectRect(region, node->Bounds());
        f = context->LayerFormat(*target.layer);
    } else if (HasBuffer(target)) {
        region = target.gpuLayer->rect;
        IntersectRect(region, node->Bounds());
        f = target.gpuLayer->format;
    } else {
        region = node->Bounds();
        f = node->OutputFormat();
    }
    node->Request(region, f);
    AdjustGraphRegions(*node);
    SaveGraphRegion(*node);
    EstimatePeakMemory(*node, context);
    if (FuseGraph(node, host, context, f)) {
        ForgetRegions(node);
        node->Request(region, f);
        AdjustGraphRegions(*node);
        SaveGraphRegion(*node);
        ResetPeakMemory(*node);
        EstimatePeakMemory(*node, context);
    }
    Host::ProgressState* st = host.GetProgressState();
    if (!st->level[1].keep)
        st->level[1] = {0, node->GraphPassCount(), 1, 0};

    DeviceUse use(context, true, true);
    // The driver keeps freed scratch buffers for reuse up to what the graph
    // can need at once, and never beyond what the node may use of the device.
    uint64_t b = std::min(GpuMemoryBudget(*node, context), node->peakMemory);
    if (context->ops->Control)
        context->ops->Control(context->host, context->device, VQ::GPGPU::kControlCacheBudget, 0, &b);
    uint8_t ok = 1;
    node->RunGpu(host, context, target.layer.get(), target, ok, 0);
}

// --- one node ----------------------------------------------------------------

void FilterBase::RunGpu(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, uint8_t& ok,
                        int depth)
{
    depth = std::min(depth, 79);
    ok = 1;
    if (FetchSharedResult(result, ok))
        return;
    const DriverOps& ops = *context->ops;

    if (!program || !program->handle) {
        if (!program)
            program = GPGPUProgram::MakeShared();
        program->context = context;
        try {
            BuildProgram(host, context, format);
        } catch (const VQ::Exception&) {
            if (!context->cpuFallback)
                throw;
        }
    }

    // A node kept whole for the device that the device does not take is
    // expanded now, and its new inputs are asked for what it needs.
    if (ExpandsForCpu() && !OnDevice(ChooseDevice(context))) {
        const Rect region = requestedRegion;
        const PixelFormat f = format;
        const uint64_t uses = useCount;  // this run already counted itself
        Expand(host, nullptr, nullptr);
        requestedRegion = workingRegion = kEmptyRect;
        Request(region, f);
        useCount = uses;
        AdjustGraphRegions(*this);
        EstimatePeakMemory(*this, context);
    }

    InputReads reads(inputs);
    std::vector<RenderResult> results(inputs.size());
    int candidate = -1;
    for (int i : InputRenderOrder()) {
        FilterBase& in = *inputs[static_cast<size_t>(i)];
        RenderResult& r = results[static_cast<size_t>(i)];
        r.layer = host.NewLayer();
        r.gpuLayer.reset();
        r.rect = kEmptyRect;
        if (candidate < 0 && !IsEmpty(requestedRegion) && !IsEmpty(in.requestedRegion) && !in.IsLayerNode() &&
            PixelFormat::SameLayout(in.format, format) && CanFuseInputFor(context, i) && in.consumers.size() == 1) {
            if (!OnDevice(ChooseDevice(context)) && HasHostData(result) && !result.gpuLayer &&
                (IsInfinite(requestedRegion) || RectContains(requestedRegion, in.requestedRegion)) &&
                PixelFormat::SameLayout(in.format, ResultFormat(result)) && fusedNodes.empty()) {
                r.layer->ViewOf(*result.layer, in.requestedRegion);
                candidate = i;
            } else if (in.requestedRegion == requestedRegion) {
                candidate = i;
            }
        }
        uint8_t inOk = 1;
        in.RunGpu(host, context, formatLayer, r, inOk, depth + 1);
        if (candidate == i && !inOk)
            candidate = -1;
    }

    int dev = ChooseDevice(context);
    if (reportsProgress) {
        Host::ProgressState* st = host.GetProgressState();
        if (!st->level[0].keep)
            st->level[0].index = st->level[0].count = st->level[0].weight = 0;
        st->level[0].keep = 0;
        if (!st->level[1].keep)
            st->level[1].weight = PassCount();
    }

    bool allocatedDevice = false;
    std::shared_ptr<GPGPULayer> temporary;
    // A device step failed: the node goes to the CPU. True when the run
    // already ended (a dissolved group rendered its members).
    auto fallBack = [&](bool markFailed) {
        if (!context->cpuFallback)
            return false;
        if (markFailed)
            context->SetGpuFailed(true);
        temporary.reset();
        if (allocatedDevice && result.gpuLayer) {
            // What the device held of this node is not valid; the CPU result
            // is uploaded again by the consumers that need it.
            result.gpuLayer->FreeBuffer();
            allocatedDevice = false;
        }
        dev = 0;
        return true;
    };

    for (;;) {
        bool retry = false;
        // Whether a failure of the step under way marks the render's
        // gpuFailed: not when only a stand-in target could not be made.
        bool marksFailure = true;
        try {
            const bool stored = (OnDevice(dev) && HasBuffer(result)) || (!OnDevice(dev) && HasHostData(result));
            if (!stored) {
                RenderResult cached = CachedResult();
                Layer* source = cached.Empty() ? SourceLayerCovering() : nullptr;
                if (!cached.Empty()) {
                    // What the node already holds is handed out as it is.
                    if (cached.gpuLayer) {
                        result.layer = cached.layer;
                        result.gpuLayer = cached.gpuLayer;
                        result.rect = cached.rect;
                        ok = 0;
                    } else if (!HasHostData(result)) {
                        if (!result.layer)
                            result.layer = host.NewLayer();
                        result.layer->ViewOf(*cached.layer, *cached.layer->Rect());
                        ok = 0;
                    } else {
                        dev = 0;
                    }
                } else if (source) {
                    if (!HasHostData(result)) {
                        source->Prepare();
                        if (!result.layer)
                            result.layer = host.NewLayer();
                        result.layer->ViewOf(*source, *source->Rect());
                        ok = 0;
                    } else {
                        dev = 0;
                    }
                } else {
                    bool allocate = true;
                    if (candidate >= 0 && fusedNodes.empty()) {
                        RenderResult& c = results[static_cast<size_t>(candidate)];
                        const bool reusable =
                            OnDevice(dev) ? context->Info(VQ::GPGPU::kInfoBuffersOnly) == 1 : HasHostData(c);
                        if (reusable) {
                            bool plainBuffer = true;
                            if (OnDevice(dev)) {
                                if (!HasBuffer(c))
                                    inputs[static_cast<size_t>(candidate)]->SyncToDevice(host, context, formatLayer, c,
                                                                                         false, true);
                                plainBuffer = c.gpuLayer->buffer->kind == VQ::GPGPU::kKindImage;
                            }
                            if (plainBuffer) {
                                if (HasBuffer(result) || !HasBuffer(c)) {
                                    if (!HasHostData(result) && HasHostData(c))
                                        result.layer = c.layer;
                                } else if (!(result.layer && result.layer->IsValid()) ||
                                           PixelFormat::SameLayout(c.gpuLayer->format,
                                                                   context->LayerFormat(*result.layer))) {
                                    result.gpuLayer = c.gpuLayer;
                                }
                                allocate = !((OnDevice(dev) && HasBuffer(result)) ||
                                             (!OnDevice(dev) && HasHostData(result)));
                            }
                        }
                    }
                    if (allocate) {
                        const Rect rect =
                            (result.layer && result.layer->IsValid()) ? *result.layer->Rect() : requestedRegion;
                        if (OnDevice(dev)) {
                            if (!result.gpuLayer)
                                result.gpuLayer = std::make_shared<GPGPULayer>(context);
                            GPGPULayer& g = *result.gpuLayer;
                            g.context = context;
                            g.FreeBuffer();
                            g.format = format;
                            g.rect = rect;
                            g.buffer = NewDeviceBuffer(*context, rect, format,
                                                       WantsGpuImage(context) &&
                                                           context->Info(VQ::GPGPU::kInfoWritesImages) > 0);
                            allocatedDevice = true;
                        } else {
                            if (!result.layer || !result.layer->Data())
                                result.layer = host.NewLayer();
                            Layer* reference = (!results.empty() && results[0].layer && results[0].layer->IsValid())
                                                   ? results[0].layer.get()
                                                   : formatLayer;
                            AllocateOutput(result, reference, rect);
                        }
                    }
                }
            }
            if (consumers.size() >= 2) {
                if (!result.layer)
                    result.layer = host.NewLayer();
                if (!result.gpuLayer)
                    result.gpuLayer = std::make_shared<GPGPULayer>(context);
            }
            const bool hostRect = result.layer && result.layer->IsValid() && !IsEmpty(*result.layer->Rect());
            const bool gpuRect = HasBuffer(result) && !IsEmpty(result.gpuLayer->rect);
            if (ok && (hostRect || gpuRect)) {
                if (OnDevice(dev)) {
                    for (size_t i = 0; i < results.size(); ++i)
                        if (!HasBuffer(results[i]) && HasHostData(results[i]))
                            inputs[i]->SyncToDevice(host, context, formatLayer, results[i], false, true);
                    std::vector<Buffer*> buffers;
                    buffers.reserve(results.size());
                    // An input that delivered no pixels (no buffer, or a host
                    // record without memory) goes to an OpenCL launch as an
                    // empty device buffer, whose one stand-by pixel the driver
                    // clears: the programs read it as transparent black, as
                    // the CPU does. Other drivers refuse the missing input, and
                    // the node renders on the CPU.
                    const bool emptyStandsIn = GpuBackendOf(context) == GpuBackend::OpenCL;
                    std::vector<std::unique_ptr<GPGPULayer>> noPixels;
                    for (RenderResult& r : results) {
                        if (!r.gpuLayer)
                            r.gpuLayer = std::make_shared<GPGPULayer>(context);
                        Buffer* b = r.gpuLayer->buffer;
                        if (emptyStandsIn && (!b || (b->kind == VQ::GPGPU::kKindHost && !b->data)) &&
                            !HasHostData(r)) {
                            auto empty = std::make_unique<GPGPULayer>(context);
                            empty->rect = kEmptyRect;
                            if (result.gpuLayer)
                                empty->format = result.gpuLayer->format;
                            else if (formatLayer)
                                empty->format = context->LayerFormat(*formatLayer);
                            empty->buffer = ops.CreateBuffer(context->host, context->device, &empty->rect,
                                                             &empty->format, nullptr, VQ::GPGPU::kStorageLinear,
                                                             VQ::GPGPU::kUsageReadWrite);
                            if (empty->buffer) {
                                b = empty->buffer;
                                noPixels.push_back(std::move(empty));
                            }
                        }
                        buffers.push_back(b);
                    }
                    if (dev == 3) {
                        CheckInputs(results, true);
                        RenderGpuExtra(host, context, formatLayer, result, results.empty() ? nullptr : &results);
                        if (HasHostData(result))
                            SyncToHost(host, context, formatLayer, result, true, true);
                    } else {
                        const bool wantsImage = WantsGpuImage(context);
                        const bool writesImages = context->Info(VQ::GPGPU::kInfoWritesImages) > 0;
                        GPGPULayer* out = result.gpuLayer.get();
                        const bool outImage = out->buffer->kind == kWantedImageKind;
                        auto standIn = [&](bool image) {
                            temporary = std::make_shared<GPGPULayer>(context);
                            temporary->rect = out->rect;
                            temporary->format = out->format;
                            temporary->buffer = NewDeviceBuffer(*context, out->rect, out->format, image);
                            out = temporary.get();
                        };
                        if (!wantsImage && outImage && writesImages) {
                            // The node writes the driver's own device storage:
                            // the buffer behind the image when no input reads it,
                            // else a stand-in copied over afterwards.
                            bool switched = false;
                            if (context->Info(VQ::GPGPU::kInfoSharedImageMemory) > 0 &&
                                !ReadsMemoryOf(*context, buffers, out->buffer, VQ::GPGPU::kBufferCLBufferObject)) {
                                ops.SetStorage(context->host, context->device, out->buffer, VQ::GPGPU::kModeImageView);
                                switched = true;
                            }
                            if (!switched) {
                                marksFailure = false;
                                standIn(false);
                            }
                        } else if (wantsImage && !outImage && writesImages) {
                            marksFailure = false;
                            standIn(true);
                        } else {
                            // An input that is the output's own memory cannot
                            // be read while the output is written, unless the
                            // device works on plain buffers and the node reads
                            // that input pixel for pixel.
                            for (size_t i = 0; i < buffers.size(); ++i) {
                                if (!SameMemory(*context, buffers[i], out->buffer))
                                    continue;
                                if (context->Info(VQ::GPGPU::kInfoBuffersOnly) > 0 &&
                                    CanFuseInputFor(context, static_cast<int>(i)))
                                    continue;
                                standIn(false);
                                break;
                            }
                        }
                        marksFailure = true;
                        CheckInputs(results, true);
                        if (fusedNodes.empty()) {
                            RenderGpu(host, *out, buffers);
                        } else {
                            try {
                                CollectFusedParams(host, *out, buffers);
                            } catch (const VQ::Interrupted&) {
                                throw;
                            } catch (...) {
                                if (!context->cpuFallback)
                                    throw;
                                temporary.reset();
                                if (allocatedDevice)
                                    result.gpuLayer->FreeBuffer();
                                if (RunGpuFused(host, context, formatLayer, result, ok, depth, results))
                                    return;
                                throw;
                            }
                        }
                        if (temporary) {
                            ops.CopyBuffer(context->host, context->device, &temporary->rect, &result.gpuLayer->rect,
                                           temporary->buffer, result.gpuLayer->buffer);
                            temporary.reset();
                        }
                        if (HasHostData(result)) {
                            // The host copy follows also when a stand-in took
                            // the launch: the target's pixels are the render.
                            SyncToHost(host, context, formatLayer, result, true, true);
                        } else if (wantsImage && writesImages &&
                                   result.gpuLayer->buffer->kind == kWantedImageKind) {
                            // Consumers read it as the driver's own storage.
                            ops.SetStorage(context->host, context->device, result.gpuLayer->buffer,
                                           VQ::GPGPU::kModeToDeviceReadOnly);
                        }
                    }
                } else {
                    for (size_t i = 0; i < results.size(); ++i) {
                        RenderResult& r = results[i];
                        if (HasBuffer(r) && !HasHostData(r)) {
                            Layer* reference = (!results.empty() && results[0].layer && results[0].layer->IsValid())
                                                   ? results[0].layer.get()
                                                   : formatLayer;
                            inputs[i]->SyncToHost(host, context, reference, r, false, true);
                            *r.layer->MutableBounds() = inputs[i]->Bounds();
                        }
                    }
                    CheckInputs(results, false);
                    std::vector<Layer*> layers;
                    layers.reserve(results.size());
                    for (RenderResult& r : results)
                        layers.push_back(r.layer.get());
                    if (dev == 2 && ops.Activate)
                        ops.Activate(context->host, context->device);
                    if (fusedNodes.empty())
                        RenderCpu(host, *result.layer, layers);
                    else
                        RenderCpuFused(host, *result.layer, layers);
                    if (HasBuffer(result))
                        SyncToDevice(host, context, formatLayer, result, true, true);
                }
            }
        } catch (const VQ::Interrupted&) {
            throw;
        } catch (...) {
            // Only device steps fall back; a CPU render's failure is the
            // render's.
            if (!OnDevice(dev) || !fallBack(marksFailure))
                throw;
            if (RunGpuFused(host, context, formatLayer, result, ok, depth, results))
                return;
            retry = true;
        }
        if (!retry)
            break;
    }

    // Inputs whose nodes keep their device result have their work finished
    // before the results are let go.
    if (ops.BufferControl)
        for (size_t i = 0; i < results.size() && i < inputs.size(); ++i)
            if (inputs[i]->KeepsGpuResult() && HasBuffer(results[i]))
                ops.BufferControl(context->host, context->device, results[i].gpuLayer->buffer,
                                  VQ::GPGPU::kBufferControlWait, 0, nullptr);
    results.clear();
    StoreSharedResult(result, ok);
    reads.End();
    if (reportsProgress) {
        const uint64_t p = PassCount();
        if (p > 0)
            host.Progress(0, 1, 1);
        host.GetProgressState()->level[1].index += p;
    }
}

bool FilterBase::RunGpuFused(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, uint8_t& ok,
                             int depth, std::vector<RenderResult>& results)
{
    if (fusedNodes.empty())
        return false;
    StoreInputResults(results);
    DissolveFusedGroup(host);
    RunGpu(host, context, formatLayer, result, ok, depth);
    return true;
}

void FilterBase::StoreInputResults(std::vector<RenderResult>& results)
{
    for (size_t i = 0; i < inputs.size() && i < results.size(); ++i) {
        FilterBase& in = *inputs[i];
        if (in.sharedResult.Empty()) {
            in.sharedResult = results[i];
            if (in.useCount > 0)
                --in.useCount;
        }
    }
    results.clear();
}

// --- moving pixels -------------------------------------------------------------

void FilterBase::SyncToDevice(Host&, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                              bool layerOrder)
{
    if (!force && HasBuffer(result))
        return;
    if (!HasHostData(result))
        return;
    const DriverOps& ops = *context->ops;
    const bool async = context->Info(VQ::GPGPU::kInfoAsync) == 1;
    if (!result.gpuLayer)
        result.gpuLayer = std::make_shared<GPGPULayer>(context);
    GPGPULayer& g = *result.gpuLayer;
    g.context = context;
    PixelFormat f = context->LayerFormat(*result.layer);
    if (!layerOrder) {
        f.order = g.format.order;
        f.flags = g.format.flags;
        f.white = g.format.white;
        f.clamp = g.format.clamp;
    }
    if (formatLayer)
        f.flags = Layer::Format(*formatLayer).flags;
    Buffer view = HostView(*result.layer, f);
    // The host pixels outlive the copy: an asynchronous device copies later,
    // and a device that shares host memory may read them in place until its
    // launches have run. The node keeps them until the render ends.
    (void)async;
    cachedResult.layer = result.layer;
    if (g.buffer) {
        ops.CopyBuffer(context->host, context->device, &view.rect, &g.rect, &view, g.buffer);
    } else {
        g.rect = view.rect;
        g.format = f;
        g.buffer = ops.WrapHostMemory(context->host, context->device, &view.rect, &f, view.data,
                                      static_cast<int32_t>(view.rowStride));
        if (!g.buffer)
            throw VQ::Exception("GPU", "the host pixels could not be wrapped");
        ops.SetStorage(context->host, context->device, g.buffer, VQ::GPGPU::kModeToDeviceReadOnly);
    }
}

void FilterBase::SyncToHost(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                            bool layerOrder)
{
    if (!HasBuffer(result))
        return;
    if (!force && HasHostData(result))
        return;
    const DriverOps& ops = *context->ops;
    GPGPULayer& g = *result.gpuLayer;
    if (!result.layer)
        result.layer = host.NewLayer();
    if (context->GpuFailed() && g.format.type == PixelFormat::kHalf && HasHostData(result) &&
        result.layer->BitsPerChannel() == 32) {
        // After a device step failed, the device's own conversions are not
        // relied on: half floats come down as they are, into 16-bit host
        // memory, and the host turns them into floats.
        Layer& out = *result.layer;
        LayerPtr staged = host.NewLayer();
        staged->Allocate(g.rect, 16, static_cast<int>(g.format.channels));
        Buffer raw = HostView(*staged, g.format);
        ops.CopyBuffer(context->host, context->device, &g.rect, &raw.rect, g.buffer, &raw);
        if (ops.BufferControl)
            ops.BufferControl(context->host, context->device, g.buffer, VQ::GPGPU::kBufferControlWait, 0, nullptr);
        PixelFormat f = context->LayerFormat(out);
        if (formatLayer)
            f.flags = Layer::Format(*formatLayer).flags;
        Buffer view = HostView(out, f);
        Rect overlap = raw.rect;
        IntersectRect(overlap, view.rect);
        if (!IsEmpty(overlap))
            ops.CopyBuffer(context->host, context->device, &overlap, &overlap, &raw, &view);
        return;
    }
    if (!result.layer->Data()) {
        Layer* like = (formatLayer && formatLayer->IsValid() &&
                       PixelFormat::SameLayout(Layer::Format(*formatLayer), g.format))
                          ? formatLayer
                          : nullptr;
        AllocateRegion(result, like, g.format, g.rect);
    }
    PixelFormat f = context->LayerFormat(*result.layer);
    if (!layerOrder) {
        f.order = g.format.order;
        f.flags = g.format.flags;
        f.white = g.format.white;
        f.clamp = g.format.clamp;
    }
    if (formatLayer)
        f.flags = Layer::Format(*formatLayer).flags;
    Buffer view = HostView(*result.layer, f);
    ops.CopyBuffer(context->host, context->device, &g.rect, &view.rect, g.buffer, &view);
    if (ops.BufferControl)
        ops.BufferControl(context->host, context->device, g.buffer, VQ::GPGPU::kBufferControlWait, 0, nullptr);
}

void FilterBase::RenderGpu(Host&, GPGPULayer& output, const std::vector<Buffer*>& buffers)
{
    GPGPUContext* context = output.context;
    std::vector<KernelParam> params;
    KernelParams(params);
    params.push_back(KernelParam{});
    context->ops->RunProgram(context->host, context->device, program->handle, &output.rect, output.buffer,
                             buffers.empty() ? nullptr : buffers.data(), buffers.size(), params.data());
}

} // namespace VQ::IP
