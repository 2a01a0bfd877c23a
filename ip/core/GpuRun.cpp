// The GPU run: a prepared graph rendered through a compute context, node by
// node on the device where the node has a built program and fits the device,
// on the CPU otherwise, with uploads and downloads between the two. A device
// step that fails sends its node to the CPU (a fused group is dissolved and
// rendered member by member), so a render never fails only because the
// device did while the context allows the fall-back.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "gpgpu/DriverOps.h"
#include "ip/core/ExtendFilter.h"
#include "ip/core/Filter.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/core/GpuSteps.h"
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

// How host memory of layer l is described to a download from a device
// layer of format device: the layer's format, with layerOrder false the
// device's order, flags, white and clamp; the device's white also where the
// layer's format clamps; the flags of formatLayer when given.
PixelFormat DownloadFormat(const GPGPUContext& c, const Layer& l, Layer* formatLayer, const PixelFormat& device,
                           bool layerOrder)
{
    PixelFormat f = c.LayerFormat(l);
    if (!layerOrder) {
        f.order = device.order;
        f.flags = device.flags;
        f.white = device.white;
        f.clamp = device.clamp;
    } else if (f.clamp) {
        f.white = device.white;
    }
    if (formatLayer)
        f.flags = Layer::Format(*formatLayer).flags;
    return f;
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
        f = target.Format();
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

// One node's device run, step by step: its program, its inputs, where its
// pixels go, the render on the device or the CPU, and the hand-over to its
// consumers. Only the device steps (uploads, device allocations, storage
// switches and the launch) fall back to the CPU when they fail; whatever
// fails around them (host memory, the inputs' regions, the download of the
// result) fails the render as it would on the CPU road.
struct FilterBase::GpuNodeRun {
    FilterBase& node;
    Host& host;
    GPGPUContext* context;
    Layer* formatLayer;
    RenderResult& result;
    uint8_t& ok;
    int depth;
    const DriverOps& ops;

    std::vector<RenderResult> results;
    int candidate = -1;
    int dev = 0;
    // The device buffer this run made for the output: a fall-back frees it.
    bool allocatedDevice = false;
    std::shared_ptr<GPGPULayer> temporary;
    // What the failed device step threw, and whether it was a fused launch,
    // whose failure is thrown on when the group cannot be dissolved.
    std::exception_ptr failure;
    bool fusedLaunchFailed = false;

    GpuNodeRun(FilterBase& n, Host& h, GPGPUContext* c, Layer* fl, RenderResult& r, uint8_t& o, int d)
        : node(n), host(h), context(c), formatLayer(fl), result(r), ok(o), depth(d), ops(*c->ops)
    {
    }

    // Runs one device step. With the context's fall-back, a failure (whatever
    // the step throws but a cancel) is recorded and answered with false;
    // marksFailure says whether it sets the render's gpuFailed.
    template <class Step>
    bool DeviceStep(bool marksFailure, Step&& step)
    {
        try {
            step();
            return true;
        } catch (const VQ::Interrupted&) {
            throw;
        } catch (...) {
            if (!context->cpuFallback)
                throw;
            if (marksFailure)
                context->SetGpuFailed(true);
            failure = std::current_exception();
            return false;
        }
    }

    // The first input's valid host layer, else the format layer: the
    // reference for host memory made for this node and its inputs.
    Layer* Reference() const
    {
        return (!results.empty() && results[0].layer && results[0].layer->IsValid()) ? results[0].layer.get()
                                                                                     : formatLayer;
    }

    // Builds the node's program when it has none; with the fall-back a
    // failed build leaves the node without a handle, and so on the CPU.
    void BuildProgram()
    {
        if (node.program && node.program->handle)
            return;
        if (!node.program)
            node.program = GPGPUProgram::MakeShared();
        node.program->context = context;
        try {
            node.BuildProgram(host, context, node.format);
        } catch (const VQ::Exception&) {
            if (!context->cpuFallback)
                throw;
        }
    }

    // A node kept whole for the device that the device does not take is
    // expanded now, and its new inputs are asked for what it needs.
    void ExpandForCpu()
    {
        if (!node.ExpandsForCpu() || OnDevice(node.ChooseDevice(context)))
            return;
        const Rect region = node.requestedRegion;
        const PixelFormat f = node.format;
        const uint64_t uses = node.useCount;  // this run already counted itself
        node.Expand(host, nullptr, nullptr);
        node.requestedRegion = node.workingRegion = kEmptyRect;
        node.Request(region, f);
        node.useCount = uses;
        AdjustGraphRegions(node);
        EstimatePeakMemory(node, context);
    }

    // Whether input i may render into the node's output storage.
    bool MayRenderInPlace(int i) const
    {
        const FilterBase& in = *node.inputs[static_cast<size_t>(i)];
        return candidate < 0 && !IsEmpty(node.requestedRegion) && !IsEmpty(in.requestedRegion) && !in.IsLayerNode() &&
               PixelFormat::SameLayout(in.format, node.format) && node.CanFuseInputFor(context, i) &&
               in.consumers.size() == 1;
    }

    // The inputs, in the order that keeps the fewest images alive; one of
    // them may become the in-place candidate (a node on the CPU lets it
    // render straight into the output's host memory).
    void RenderInputs()
    {
        results.resize(node.inputs.size());
        for (int i : node.InputRenderOrder()) {
            FilterBase& in = *node.inputs[static_cast<size_t>(i)];
            RenderResult& r = results[static_cast<size_t>(i)];
            r.layer = host.NewLayer();
            r.gpuLayer.reset();
            r.rect = kEmptyRect;
            if (MayRenderInPlace(i)) {
                if (!OnDevice(node.ChooseDevice(context)) && HasHostData(result) && !result.gpuLayer &&
                    (IsInfinite(node.requestedRegion) || RectContains(node.requestedRegion, in.requestedRegion)) &&
                    PixelFormat::SameLayout(in.format, result.Format()) && node.fusedNodes.empty()) {
                    r.layer->ViewOf(*result.layer, in.requestedRegion);
                    candidate = i;
                } else if (in.requestedRegion == node.requestedRegion) {
                    candidate = i;
                }
            }
            uint8_t inOk = 1;
            in.RunGpu(host, context, formatLayer, r, inOk, depth + 1);
            if (candidate == i && !inOk)
                candidate = -1;
        }
    }

    void RestartProgress()
    {
        if (!node.reportsProgress)
            return;
        Host::ProgressState* st = host.GetProgressState();
        if (!st->level[0].keep)
            st->level[0].index = st->level[0].count = st->level[0].weight = 0;
    }

    void StartProgress()
    {
        if (!node.reportsProgress)
            return;
        Host::ProgressState* st = host.GetProgressState();
        if (!st->level[0].keep)
            st->level[0].index = st->level[0].count = st->level[0].weight = 0;
        st->level[0].keep = 0;
        if (!st->level[1].keep)
            st->level[1].weight = node.PassCount();
    }

    // --- where the pixels go ---------------------------------------------

    bool HoldsStorage() const
    {
        return OnDevice(dev) ? HasBuffer(result) : HasHostData(result);
    }

    // What the node already holds is handed out as it is.
    void TakeCached(const RenderResult& cached)
    {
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
    }

    // A source layer is viewed, not rendered; the consumer uploads it when
    // it needs it on the device. Into host memory of its own it is copied
    // on the CPU.
    void ViewSource(Layer& source)
    {
        if (HasHostData(result)) {
            dev = 0;
            return;
        }
        source.Prepare();
        if (!result.layer)
            result.layer = host.NewLayer();
        result.layer->ViewOf(source, *source.Rect());
        ok = 0;
    }

    // The output takes the candidate's storage where it can: its host
    // memory on the CPU, its device buffer on a device that works on plain
    // buffers. False when uploading the candidate failed.
    bool ReuseCandidate()
    {
        if (candidate < 0 || !node.fusedNodes.empty())
            return true;
        RenderResult& c = results[static_cast<size_t>(candidate)];
        if (OnDevice(dev)) {
            if (context->Info(VQ::GPGPU::kInfoBuffersOnly) != 1)
                return true;
            if (!HasBuffer(c) &&
                !DeviceStep(true, [&] {
                    node.inputs[static_cast<size_t>(candidate)]->SyncToDevice(host, context, formatLayer, c, false,
                                                                             true);
                }))
                return false;
            // Only a device buffer of the driver's own is written in place;
            // a candidate that came up with nothing to upload has none.
            if (!HasBuffer(c) || c.gpuLayer->buffer->kind != VQ::GPGPU::kKindImage)
                return true;
        } else if (!HasHostData(c)) {
            return true;
        }
        if (HasBuffer(result) || !HasBuffer(c)) {
            if (!HasHostData(result) && HasHostData(c))
                result.layer = c.layer;
        } else if (!(result.layer && result.layer->IsValid()) ||
                   PixelFormat::SameLayout(c.gpuLayer->format, context->LayerFormat(*result.layer))) {
            result.gpuLayer = c.gpuLayer;
        }
        return true;
    }

    // New storage for the output over its region. False when the device
    // allocation failed.
    bool AllocateOutput()
    {
        const Rect rect = (result.layer && result.layer->IsValid()) ? *result.layer->Rect() : node.requestedRegion;
        if (!OnDevice(dev)) {
            if (!result.layer || !result.layer->Data())
                result.layer = host.NewLayer();
            node.AllocateOutput(result, Reference(), rect);
            return true;
        }
        if (!result.gpuLayer)
            result.gpuLayer = std::make_shared<GPGPULayer>(context);
        GPGPULayer& g = *result.gpuLayer;
        g.context = context;
        g.FreeBuffer();
        g.format = node.format;
        g.rect = rect;
        const bool image = node.WantsGpuImage(context) && context->Info(VQ::GPGPU::kInfoWritesImages) > 0;
        return DeviceStep(true, [&] {
            g.buffer = NewDeviceBuffer(*context, rect, node.format, image, node.Name());
            allocatedDevice = true;
        });
    }

    // Steps until the node holds the storage of its device choice, or knows
    // it renders nothing. False when a device step failed.
    bool PlaceOutput()
    {
        if (HoldsStorage())
            return true;
        const RenderResult cached = node.CachedResult();
        if (!cached.Empty()) {
            TakeCached(cached);
            return true;
        }
        if (Layer* source = node.SourceLayerCovering()) {
            ViewSource(*source);
            return true;
        }
        if (!ReuseCandidate())
            return false;
        return HoldsStorage() || AllocateOutput();
    }

    // A node with several consumers keeps both copies in its shared result.
    void ShareForConsumers()
    {
        if (node.consumers.size() < 2)
            return;
        if (!result.layer)
            result.layer = host.NewLayer();
        if (!result.gpuLayer)
            result.gpuLayer = std::make_shared<GPGPULayer>(context);
    }

    bool HasPixelsToRender() const
    {
        const bool hostRect = result.layer && result.layer->IsValid() && !IsEmpty(*result.layer->Rect());
        const bool gpuRect = HasBuffer(result) && !IsEmpty(result.gpuLayer->rect);
        return ok && (hostRect || gpuRect);
    }

    // --- the render on the device ------------------------------------------

    // Every input on the device, and the launch's buffers in input order. An
    // input that delivered no pixels (no buffer, or a host record without
    // memory) goes to an OpenCL launch as an empty device buffer, whose one
    // stand-by pixel the driver clears: the programs read it as transparent
    // black, as the CPU does. Other drivers refuse the missing input, and
    // the node renders on the CPU.
    void UploadInputs(std::vector<Buffer*>& buffers, std::vector<std::unique_ptr<GPGPULayer>>& noPixels)
    {
        for (size_t i = 0; i < results.size(); ++i)
            if (!HasBuffer(results[i]) && HasHostData(results[i]))
                node.inputs[i]->SyncToDevice(host, context, formatLayer, results[i], false, true);
        const bool emptyStandsIn = GpuBackendOf(context) == GpuBackend::OpenCL;
        for (RenderResult& r : results) {
            if (!r.gpuLayer)
                r.gpuLayer = std::make_shared<GPGPULayer>(context);
            Buffer* b = r.gpuLayer->buffer;
            if (emptyStandsIn && (!b || (b->kind == VQ::GPGPU::kKindHost && !b->data)) && !HasHostData(r)) {
                auto empty = std::make_unique<GPGPULayer>(context);
                empty->rect = kEmptyRect;
                if (result.gpuLayer)
                    empty->format = result.gpuLayer->format;
                else if (formatLayer)
                    empty->format = context->LayerFormat(*formatLayer);
                empty->buffer = ops.CreateBuffer(context->host, context->device, &empty->rect, &empty->format, nullptr,
                                                 VQ::GPGPU::kStorageLinear, VQ::GPGPU::kUsageReadWrite);
                if (empty->buffer) {
                    b = empty->buffer;
                    noPixels.push_back(std::move(empty));
                }
            }
            buffers.push_back(b);
        }
    }

    // A device buffer like the output's that the launch writes in its place
    // and that is copied over the output afterwards.
    GPGPULayer* StandIn(const GPGPULayer& out, bool image)
    {
        temporary = std::make_shared<GPGPULayer>(context);
        temporary->rect = out.rect;
        temporary->format = out.format;
        temporary->buffer = NewDeviceBuffer(*context, out.rect, out.format, image, node.Name());
        return temporary.get();
    }

    // The buffer the launch writes: the output's own in the storage the node
    // writes, else a stand-in. False when a device step failed.
    bool ChooseTarget(const std::vector<Buffer*>& buffers, GPGPULayer*& out)
    {
        out = result.gpuLayer.get();
        const bool wantsImage = node.WantsGpuImage(context);
        const bool writesImages = context->Info(VQ::GPGPU::kInfoWritesImages) > 0;
        const bool outImage = out->buffer->kind == kWantedImageKind;
        if (!wantsImage && outImage && writesImages) {
            // The node writes the driver's own device storage: the buffer
            // behind the image when no input reads it, else a stand-in.
            if (context->Info(VQ::GPGPU::kInfoSharedImageMemory) > 0 &&
                !ReadsMemoryOf(*context, buffers, out->buffer, VQ::GPGPU::kBufferCLBufferObject))
                return DeviceStep(true, [&] {
                    ops.SetStorage(context->host, context->device, out->buffer, VQ::GPGPU::kModeImageView);
                });
            return DeviceStep(false, [&] { out = StandIn(*out, false); });
        }
        if (wantsImage && !outImage && writesImages)
            return DeviceStep(false, [&] { out = StandIn(*out, true); });
        // An input that is the output's own memory cannot be read while the
        // output is written, unless the device works on plain buffers and
        // the node reads that input pixel for pixel.
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (!SameMemory(*context, buffers[i], out->buffer))
                continue;
            if (context->Info(VQ::GPGPU::kInfoBuffersOnly) > 0 && node.CanFuseInputFor(context, static_cast<int>(i)))
                continue;
            return DeviceStep(true, [&] { out = StandIn(*out, false); });
        }
        return true;
    }

    // The node's own device render (device choice 3) in place of a launch.
    bool RenderExtra()
    {
        node.CheckInputs(results, true);
        if (!DeviceStep(true, [&] {
                node.RenderGpuExtra(host, context, formatLayer, result, results.empty() ? nullptr : &results);
            }))
            return false;
        if (HasHostData(result))
            node.SyncToHost(host, context, formatLayer, result, true, true);
        return true;
    }

    // The launch into out; a fused group's failure is answered by
    // dissolving the group.
    bool Launch(GPGPULayer& out, const std::vector<Buffer*>& buffers)
    {
        if (node.fusedNodes.empty())
            return DeviceStep(true, [&] { node.RenderGpu(host, out, buffers); });
        if (DeviceStep(false, [&] { node.CollectFusedParams(host, out, buffers); }))
            return true;
        fusedLaunchFailed = true;
        return false;
    }

    // Renders on the device into the result's buffer; the host copy, when
    // the result has host memory, follows. False when a device step failed.
    bool RenderOnDevice()
    {
        // Only the fall-back leaves a device choice without device storage,
        // and it leaves the device choice 0 with it.
        if (!HasBuffer(result))
            throw VQ::Exception("GPU", "no device storage for the output");
        std::vector<Buffer*> buffers;
        std::vector<std::unique_ptr<GPGPULayer>> noPixels;
        buffers.reserve(results.size());
        if (!DeviceStep(true, [&] { UploadInputs(buffers, noPixels); }))
            return false;
        if (dev == 3)
            return RenderExtra();
        GPGPULayer* out = nullptr;
        if (!ChooseTarget(buffers, out))
            return false;
        node.CheckInputs(results, true);
        if (!Launch(*out, buffers))
            return false;
        if (temporary) {
            ops.CopyBuffer(context->host, context->device, &temporary->rect, &result.gpuLayer->rect,
                           temporary->buffer, result.gpuLayer->buffer);
            temporary.reset();
        }
        if (HasHostData(result)) {
            // The host copy follows also when a stand-in took the launch: the
            // target's pixels are the render.
            node.SyncToHost(host, context, formatLayer, result, true, true);
        } else if (node.WantsGpuImage(context) && context->Info(VQ::GPGPU::kInfoWritesImages) > 0 &&
                   result.gpuLayer->buffer->kind == kWantedImageKind) {
            // Consumers read it as the driver's own storage.
            ops.SetStorage(context->host, context->device, result.gpuLayer->buffer,
                           VQ::GPGPU::kModeToDeviceReadOnly);
        }
        return true;
    }

    // --- the render on the CPU ---------------------------------------------

    // Downloads the inputs that exist only on the device, renders on the
    // host and brings a device copy the result holds up to date.
    void RenderOnHost()
    {
        for (size_t i = 0; i < results.size(); ++i) {
            RenderResult& r = results[i];
            if (HasBuffer(r) && !HasHostData(r)) {
                node.inputs[i]->SyncToHost(host, context, Reference(), r, false, true);
                *r.layer->MutableBounds() = node.inputs[i]->Bounds();
            }
        }
        node.CheckInputs(results, false);
        std::vector<Layer*> layers;
        layers.reserve(results.size());
        for (RenderResult& r : results)
            layers.push_back(r.layer.get());
        if (dev == 2 && ops.Activate)
            ops.Activate(context->host, context->device);
        if (node.fusedNodes.empty())
            node.RenderCpu(host, *result.layer, layers);
        else
            node.RenderCpuFused(host, *result.layer, layers);
        if (HasBuffer(result))
            node.SyncToDevice(host, context, formatLayer, result, true, true);
    }

    // --- the run -------------------------------------------------------------

    // Storage, then the render on the device choice. False when a device
    // step failed.
    bool PlaceAndRender()
    {
        if (!PlaceOutput())
            return false;
        ShareForConsumers();
        if (!HasPixelsToRender())
            return true;
        if (OnDevice(dev))
            return RenderOnDevice();
        RenderOnHost();
        return true;
    }

    // What a failed device step leaves goes: the stand-in, and the output's
    // device buffer, which holds no valid pixels of this node (consumers
    // upload the CPU result again where they need it).
    void DropDeviceAttempt()
    {
        temporary.reset();
        if (allocatedDevice && result.gpuLayer)
            result.gpuLayer->FreeBuffer();
        allocatedDevice = false;
    }

    // The render, again on the CPU after a failed device step. False when
    // the node's fused group was dissolved and rendered in its place.
    bool Render()
    {
        while (!PlaceAndRender()) {
            DropDeviceAttempt();
            dev = 0;
            // The device passes counted so far did not finish: the CPU
            // render counts its own passes from the start of the node.
            RestartProgress();
            if (node.RunGpuFused(host, context, formatLayer, result, ok, depth, results))
                return false;
            if (fusedLaunchFailed)
                std::rethrow_exception(failure);
        }
        return true;
    }

    // Inputs whose nodes keep their device result have their work finished
    // before the results are let go; the result is kept for the other
    // consumers.
    void Finish()
    {
        if (ops.BufferControl)
            for (size_t i = 0; i < results.size() && i < node.inputs.size(); ++i)
                if (node.inputs[i]->KeepsGpuResult() && HasBuffer(results[i]))
                    ops.BufferControl(context->host, context->device, results[i].gpuLayer->buffer,
                                      VQ::GPGPU::kBufferControlWait, 0, nullptr);
        results.clear();
        node.StoreSharedResult(result, ok);
    }

    void EndProgress()
    {
        if (!node.reportsProgress)
            return;
        const uint64_t p = node.PassCount();
        if (p > 0)
            host.Progress(0, 1, 1);
        host.GetProgressState()->level[1].index += p;
    }
};

void FilterBase::RunGpu(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, uint8_t& ok,
                        int depth)
{
    depth = std::min(depth, 79);
    ok = 1;
    if (FetchSharedResult(result, ok))
        return;
    GpuNodeRun run(*this, host, context, formatLayer, result, ok, depth);
    run.BuildProgram();
    run.ExpandForCpu();
    InputReads reads(inputs);
    run.RenderInputs();
    run.dev = ChooseDevice(context);
    run.StartProgress();
    if (!run.Render())
        return;
    run.Finish();
    reads.End();
    run.EndProgress();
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
    // The host pixels outlive the copy whatever the driver says of its
    // copies (so it is not asked): an asynchronous device copies later, and
    // a device that shares host memory may read them in place until its
    // launches have run, also when its copies are synchronous. The node
    // keeps them until the render ends.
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
    const bool failed = context->GpuFailed();
    if (failed && g.format.type == PixelFormat::kHalf &&
        !(HasHostData(result) && result.layer->BitsPerChannel() == 16)) {
        // After a device step failed, the device's own conversions are not
        // relied on: half floats come down as they are, into 16-bit host
        // memory, and the host turns them into the layer's values.
        LayerPtr staged = host.NewLayer();
        staged->Allocate(g.rect, 16, static_cast<int>(g.format.channels));
        // The 16-bit memory holds the device's half floats bit for bit.
        Buffer raw = HostView(*staged, g.format);
        ops.CopyBuffer(context->host, context->device, &g.rect, &raw.rect, g.buffer, &raw);
        if (ops.BufferControl)
            ops.BufferControl(context->host, context->device, g.buffer, VQ::GPGPU::kBufferControlWait, 0, nullptr);
        if (!result.layer->Data())
            AllocateRegion(result, nullptr, g.format, g.rect);
        Buffer view = HostView(*result.layer, DownloadFormat(*context, *result.layer, formatLayer, g.format, true));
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
    const PixelFormat own = DownloadFormat(*context, *result.layer, formatLayer, g.format, layerOrder);
    Buffer view = HostView(*result.layer, own);
    // After a device step failed, the pixels come down in the device's order
    // and the host puts the channels where the layer keeps them.
    const bool reorder = layerOrder && failed && own.order != g.format.order;
    if (reorder)
        view.format.order = g.format.order;
    ops.CopyBuffer(context->host, context->device, &g.rect, &view.rect, g.buffer, &view);
    if (ops.BufferControl)
        ops.BufferControl(context->host, context->device, g.buffer, VQ::GPGPU::kBufferControlWait, 0, nullptr);
    if (reorder) {
        Buffer layered = view;
        layered.format.order = own.order;
        ops.CopyBuffer(context->host, context->device, &view.rect, &view.rect, &view, &layered);
    }
}

void FilterBase::RenderGpu(Host&, GPGPULayer& output, const std::vector<Buffer*>& buffers)
{
    std::vector<KernelParam> params;
    KernelParams(params);
    params.push_back(KernelParam{});
    if (!program)
        throw VQ::Exception(Name(), "no program to run");
    program->Bind(output).Launch(buffers, params.data(), Name());
}

// --- the two passes of a separable node ----------------------------------------

void FilterSeparable::BeginGpuPasses(Host& host)
{
    if (!reportsProgress)
        return;
    Host::ProgressState* st = host.GetProgressState();
    if (!st->level[0].keep) {
        st->level[0].index = 0;
        st->level[0].count = PassCount();
        st->level[0].weight = 1;
    }
}

void FilterSeparable::EndGpuPass(Host& host)
{
    if (reportsProgress)
        ++host.GetProgressState()->level[0].index;
}

void FilterSeparable::RenderGpuPasses(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs,
                                      bool transposed)
{
    if (inputs.empty() || !inputs[0])
        throw VQ::Exception("Missing input.");
    GPGPUContext* context = output.context;
    Buffer* first = inputs[0];
    const Rect& out = output.rect;
    const Rect& in = first->rect;
    // Pass 1 keeps the input's rows and narrows them to the output's
    // columns; a pass that writes its lines transposed gets the axes
    // exchanged.
    GPGPULayer intermediate(context);
    intermediate.rect = transposed ? Rect{in.y0, out.x0, in.y1, out.x1} : Rect{out.x0, in.y0, out.x1, in.y1};
    intermediate.format = gpuFlag1 ? output.format : first->format;
    intermediate.buffer = NewDeviceBuffer(*context, intermediate.rect, intermediate.format, false, Name());
    LaunchGpuPass1(host, output, intermediate.buffer, inputs);
    EndGpuPass(host);
    LaunchGpuPass2(host, output, output.buffer, {intermediate.buffer, first});
}

void FilterSeparable::RenderGpu(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    BeginGpuPasses(host);
    if (passSelector == 1)
        LaunchGpuPass1(host, output, output.buffer, inputs);
    else if (passSelector == 2)
        LaunchGpuPass2(host, output, output.buffer, inputs);
    else if (passSelector == 0)
        RenderGpuPasses(host, output, inputs, gpuFlag0 != 0);
    EndGpuPass(host);
}

} // namespace VQ::IP
