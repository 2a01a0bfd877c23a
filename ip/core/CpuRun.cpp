// The CPU run: a prepared graph rendered node by node, each node in bands on
// the host's parallel-for, results shared between consumers and buffers
// reused in place where that is safe.
#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "ip/core/ExtendFilter.h"
#include "ip/core/Filter.h"
#include "base/HostServices.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/core/InputReads.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

// Tells the render threads apart: the address of a per-thread object.
const void* ThisThreadToken()
{
    static thread_local char token;
    return &token;
}

// The nodes a render holds, let go when the render ends however it ends.
// Holding never waits: a node held by another thread refuses at once, so two
// renders that reach each other's nodes cannot deadlock.
class RenderClaim {
public:
    RenderClaim() = default;
    RenderClaim(const RenderClaim&) = delete;
    RenderClaim& operator=(const RenderClaim&) = delete;
    ~RenderClaim()
    {
        for (const FilterPtr& n : held_)
            n->renderOwner.store(nullptr, std::memory_order_release);
    }

    void Hold(const FilterPtr& node)
    {
        const void* me = ThisThreadToken();
        held_.push_back(node);
        const void* owner = nullptr;
        if (node->renderOwner.compare_exchange_strong(owner, me, std::memory_order_acq_rel))
            return;
        held_.pop_back();
        // A render nested in one of this thread's renders shares its nodes.
        if (owner != me)
            throw Exception("The graph is already being rendered.");
    }
    void HoldGraph(const FilterPtr& top)
    {
        for (FilterGraphWalker w(top); w; w.Next())
            Hold(w.CurrentHandle());
    }

private:
    std::vector<FilterPtr> held_;
};

// What a node's render was lent (host, output and input layers), taken back
// when the render ends however it ends: the layers do not outlive the run,
// and a node must not point at them afterwards.
struct RenderLayersLent {
    FilterBase& node;
    ~RenderLayersLent()
    {
        if (auto* f = dynamic_cast<Filter*>(&node)) {
            f->host = nullptr;
            f->outputLayer = nullptr;
            f->inputLayers = nullptr;
            f->renderRect = kEmptyRect;
        }
    }
};

} // namespace

void FilterBase::RenderCpuInto(FilterBase& node, Host& host, Layer& target)
{
    target.Prepare();
    RenderResult record(target);
    RenderGraphCpu(node, host, record);
}

void FilterBase::RenderCpuIntoScratch(FilterBase& node, Host& host, Layer& target)
{
    LayerPtr scratch = host.NewLayer();
    scratch->AllocateLike(target);
    RenderCpuInto(node, host, *scratch);
    target.CopyOverlap(*scratch);
}

void FilterBase::RenderGraphCpu(FilterBase& node, Host& host, RenderResult& record)
{
    FilterPtr self = node.Self();
    RenderClaim claim;
    // Before the passes: they edit the graph that another render would run.
    claim.Hold(self);
    FilterPtr start = self;
    if (!record.Empty()) {
        Rect b = node.Bounds();
        Rect t = record.Region();
        if (!IsInfinite(b) && !RectContains(b, t))
            start = MakeExtendFilter(self);
    }
    FilterPtr top = PrepareGraph(start, host, nullptr, nullptr);
    RenderGraph(top, host, record);
}

void FilterBase::RenderGraph(const FilterPtr& top, Host& host, RenderResult& record)
{
    // The host's progress record is the render's: one render per host.
    std::lock_guard<std::recursive_mutex> hostLock(host.RenderLock());
    RenderClaim claim;
    claim.HoldGraph(top);
    // A graph rendered before keeps the regions and shared results of that
    // run; requests only ever grow a region, so start from nothing.
    for (FilterGraphWalker w(top); w; w.Next())
        w.Current()->ResetRunState();
    Rect region;
    PixelFormat f;
    if (record.layer && record.layer->IsValid()) {
        region = *record.layer->Rect();
        IntersectRect(region, top->Bounds());
        f = Layer::Format(*record.layer);
    } else {
        region = top->Bounds();
        f = top->OutputFormat();
    }
    // A render of the whole image hands the image-sized buffers of one node
    // to the next instead of back to the system. Renders of tiles and other
    // parts keep the C library's own reuse: a block kept for an image-sized
    // node is whole in memory, where a part's render would touch less of it.
    std::optional<KeepFreedBlocks> reuse;
    if (region == top->Bounds())
        reuse.emplace();
    top->Request(region, f);
    AdjustGraphRegions(*top);
    SaveGraphRegion(*top);
    EstimatePeakMemory(*top, nullptr);
    // Fusion is planned as on the device road, with a context that offers no
    // device: a group forms only where its root fuses on the CPU (FuseCpu),
    // and otherwise only the roots' program keys change.
    GPGPUContext planning;
    planning.gpuEnabled = false;
    if (FuseGraph(top, host, &planning, f)) {
        for (FilterGraphWalker w(top); w; w.Next()) {
            w.Current()->ResetRunState();
            w.Current()->forcedDevice = -1;
        }
        top->Request(region, f);
        AdjustGraphRegions(*top);
        SaveGraphRegion(*top);
        EstimatePeakMemory(*top, nullptr);
    }
    Host::ProgressState* st = host.GetProgressState();
    if (!st->level[1].keep)
        st->level[1] = {0, top->GraphPassCount(), 1, 0};
    uint8_t done = 1;
    top->RunCpu(host, record.layer.get(), record, done, 0);
}

uint64_t FilterBase::PeakOf(GPGPUContext* context)
{
    uint64_t s = 0;
    for (const FilterPtr& in : inputs)
        s += in->RegionBytes();
    uint64_t e = 0, running = 0;
    for (int i : InputRenderOrder()) {
        const FilterBase& in = *inputs[static_cast<size_t>(i)];
        e = std::max(e, in.peakMemory + running);
        running += in.RegionBytes();
    }
    uint64_t total = s + RegionBytes() + ExtraMemory(context, requestedRegion, format);
    // A node whose own working set does not fit the device renders on the
    // CPU inside a device render.
    if (GpuMemoryBudget(*this, context) < total)
        forcedDevice = 0;
    return std::max(e, total);
}

std::vector<int> FilterBase::InputRenderOrder()
{
    uint64_t s = 0;
    for (const FilterPtr& in : inputs)
        s += in->RegionBytes();
    std::vector<int> order(inputs.size());
    std::iota(order.begin(), order.end(), 0);
    auto key = [&](int i) {
        const FilterBase& in = *inputs[static_cast<size_t>(i)];
        return in.peakMemory + s - in.RegionBytes();
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
    return order;
}

void FilterBase::EstimatePeakMemory(FilterBase& top, GPGPUContext* context)
{
    std::unordered_set<FilterBase*> seen;
    std::function<void(FilterBase&)> visit = [&](FilterBase& n) {
        if (!seen.insert(&n).second)
            return;
        for (const FilterPtr& in : n.inputs)
            visit(*in);
        n.peakMemory = std::max(n.peakMemory, n.PeakOf(context));
    };
    visit(top);
}

bool FilterBase::FetchSharedResult(RenderResult& record, uint8_t& done)
{
    if (consumers.size() <= 1 && sharedResult.Empty())
        return false;
    ++useCount;
    if (sharedResult.Empty())
        return false;
    if (record.layer && record.layer->IsValid() && sharedResult.layer && sharedResult.layer->IsValid())
        record.layer->CopyOverlap(*sharedResult.layer);
    else
        record = sharedResult;
    if (useCount == consumers.size()) {
        sharedResult.ReleaseLayers();
        sharedResult.rect = kEmptyRect;
    }
    done = 0;
    return true;
}

void FilterBase::StoreSharedResult(RenderResult& record, uint8_t& done)
{
    if (consumers.size() < 2)
        return;
    sharedResult = record;
    done = 0;
}

void FilterBase::DiscardSharedResult()
{
    RenderResult scratch;
    uint8_t done = 1;
    if (!FetchSharedResult(scratch, done))
        for (const FilterPtr& in : inputs)
            in->DiscardSharedResult();
}

void FilterBase::RunCpu(Host& host, Layer* target, RenderResult& record, uint8_t& done, int depth)
{
    done = 1;
    if (FetchSharedResult(record, done))
        return;
    const size_t n = inputs.size();
    std::vector<RenderResult> records(n);
    int reuse = -1;
    bool routed = false;
    InputReads reads(inputs);

    for (int i : InputRenderOrder()) {
        FilterBase& in = *inputs[static_cast<size_t>(i)];
        RenderResult& r = records[static_cast<size_t>(i)];
        r.layer = host.NewLayer();
        r.gpuLayer.reset();
        r.rect = kEmptyRect;
        bool routedHere = false;
        if (!IsEmpty(requestedRegion) && !IsEmpty(in.requestedRegion) && !in.SourceLayerCovering() && reuse < 0 &&
            PixelFormat::SameLayout(in.format, format) && CanFuseInputFor(nullptr, i) && in.consumers.size() == 1) {
            bool targetUsable = target && target->Data();
            if (!routed && targetUsable &&
                (IsInfinite(requestedRegion) || RectContains(requestedRegion, in.requestedRegion)) &&
                PixelFormat::SameLayout(Layer::Format(*target), in.format) && fusedNodes.empty()) {
                reuse = i;
                routed = routedHere = true;
                r.layer->ViewOf(*target, in.requestedRegion);
            } else if (requestedRegion == in.requestedRegion) {
                reuse = i;
            }
        }
        // Only the input routed into the target may write it; handing the
        // target to its siblings would let their sub-graphs route into the
        // same pixels and overwrite a result that is still to be read.
        uint8_t inDone = 1;
        in.RunCpu(host, routedHere ? target : nullptr, r, inDone, std::min(depth + 1, 80));
        if (reuse == i && inDone == 0)
            reuse = -1;
    }

    if (record.layer && record.layer->Data()) {
        // The record already holds the output.
    } else if (Layer* l = SourceLayerCovering()) {
        l->Prepare();
        if (!record.layer)
            record.layer = host.NewLayer();
        record.layer->ViewOf(*l, *l->Rect());
        done = 0;
    } else if (reuse >= 0) {
        record = records[static_cast<size_t>(reuse)];
    } else {
        if (!record.layer)
            record.layer = host.NewLayer();
        Layer* candidate = (n > 0 && records[0].layer && records[0].layer->IsValid()) ? records[0].layer.get() : target;
        AllocateOutput(record, candidate, requestedRegion);
    }

    if (reportsProgress) {
        Host::ProgressState* st = host.GetProgressState();
        if (!st->level[0].keep) {
            st->level[0].index = st->level[0].count = st->level[0].weight = 0;
        }
        st->level[0].keep = 0;
        if (!st->level[1].keep)
            st->level[1].weight = PassCount();
    }

    if (done == 1 && record.layer && !IsEmpty(*record.layer->Rect())) {
        CheckInputs(records, false);
        RenderLayersLent lent{*this};
        std::vector<Layer*> layers;
        layers.reserve(n);
        for (RenderResult& r : records)
            layers.push_back(r.layer.get());
        if (fusedNodes.empty())
            RenderCpu(host, *record.layer, layers);
        else
            RenderCpuFused(host, *record.layer, layers);
    }

    StoreSharedResult(record, done);
    reads.End();

    if (reportsProgress) {
        uint64_t p = PassCount();
        if (p > 0)
            host.Progress(0, 1, 1);
        host.GetProgressState()->level[1].index += p;
    }
}

} // namespace VQ::IP
