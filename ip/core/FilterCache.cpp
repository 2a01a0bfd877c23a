#include "ip/core/FilterCache.h"

#include <optional>
#include <unordered_map>

#include "ip/core/FilterGraphWalker.h"
#include "base/HostServices.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {
// The region the cache must deliver: what its consumers check their input
// against. The region the render started from can be smaller (a consumer
// with a margin) or larger (an edge-extending node above the cache, whose
// region reaches past the Bounds of everything below).
Rect Needed(const FilterCache& cache) { return cache.workingRegion; }
} // namespace

FilterCache::Source FilterCache::Source::Of(const Layer& l, uint64_t generation)
{
    Source s;
    s.layer = &l.Impl();
    s.generation = generation;
    s.data = l.Data();
    s.rect = *l.Rect();
    s.bounds = *l.Bounds();
    s.rowStride = l.RowStride();
    s.format = Layer::Format(l);
    l.Scale(s.scaleX, s.scaleY);
    return s;
}

FilterCache::Source FilterCache::Source::OfTileRun(uint64_t run, const Rect& bounds)
{
    Source s;
    s.generation = run;
    s.bounds = bounds;
    return s;
}

bool operator==(const FilterCache::Source& a, const FilterCache::Source& b)
{
    return a.layer == b.layer && a.generation == b.generation && a.data == b.data && a.rect == b.rect && a.bounds == b.bounds &&
           a.rowStride == b.rowStride && a.format == b.format && a.scaleX == b.scaleX && a.scaleY == b.scaleY;
}

bool FilterCache::KeyMatches() const
{
    if (!keyed_)
        return true;
    return store->keyed && store->key == key_ && store->source == source_;
}

bool FilterCache::ValidLocked()
{
    if (stale || !store->layer || !KeyMatches())
        return false;
    const Rect& r = *store->layer->Rect();
    return IsInfinite(r) || RectContains(r, Needed(*this));
}

bool FilterCache::ServesLocked(const Rect& r)
{
    if (stale || !store->layer || !store->layer->IsValid() || !KeyMatches())
        return false;
    const Rect& stored = *store->layer->Rect();
    return IsInfinite(stored) || RectContains(stored, r);
}

Rect FilterCache::InputRegion(const Rect& region, int)
{
    std::lock_guard<std::recursive_mutex> lock(store->mutex);
    inputSkipped_ = ServesLocked(region);
    if (inputSkipped_)
        return kEmptyRect;
    Rect r = region;
    if (!IsEmpty(fillRegion))
        UniteRect(r, fillRegion);
    return r;
}

bool FilterCache::IsValid()
{
    std::lock_guard<std::recursive_mutex> lock(store->mutex);
    return ValidLocked();
}

// Only a test for a covering source reaches here from the run: the pointer
// may be replaced by another render as soon as the store is unlocked.
Layer* FilterCache::SourceLayer()
{
    std::lock_guard<std::recursive_mutex> lock(store->mutex);
    return ValidLocked() ? store->layer.get() : nullptr;
}

std::vector<Rect> FilterCache::Strips(const Rect& s, const Rect& o)
{
    std::vector<Rect> strips;
    auto add = [&](Rect r) {
        // Only what lies inside the region asked for is rendered.
        IntersectRect(r, s);
        if (!IsEmpty(r))
            strips.push_back(r);
    };
    if (s.y0 < o.y0)
        add({s.x0, s.y0, s.x1, o.y0});
    if (s.x0 < o.x0)
        add({s.x0, o.y0, o.x0, o.y1});
    if (o.x1 < s.x1)
        add({o.x1, o.y0, s.x1, o.y1});
    if (o.y1 < s.y1)
        add({s.x0, o.y1, s.x1, s.y1});
    return strips;
}

// The decision of the run (either road), also taken before it so that the render's total
// counts only what will run.
FilterCache::Fill FilterCache::NextFillLocked(Rect* region, std::vector<Rect>* strips)
{
    if (region)
        *region = kEmptyRect;
    // The run drops a stored layer of another key or a stale one first.
    const bool drop = keyed_ ? !KeyMatches() : stale != 0;
    const LayerPtr stored = drop ? nullptr : store->layer;
    const Rect s = Needed(*this);
    if (stored && KeyMatches() && (IsInfinite(*stored->Rect()) || RectContains(*stored->Rect(), s)))
        return Fill::None;
    Rect whole = fillRegion;
    if (!IsEmpty(whole))
        UniteRect(whole, s);
    if (inputSkipped_ && IsEmpty(whole))
        whole = s;
    if (!IsEmpty(whole) && (whole != s || inputSkipped_)) {
        if (region)
            *region = whole;
        return Fill::Whole;
    }
    if (stored && stored->IsValid() && RectsOverlap(*stored->Rect(), s)) {
        if (strips)
            *strips = Strips(s, *stored->Rect());
        return Fill::Strips;
    }
    return Fill::Whole;
}

bool FilterCache::RunsInputsOnce()
{
    std::lock_guard<std::recursive_mutex> lock(store->mutex);
    return NextFillLocked(nullptr, nullptr) == Fill::Whole;
}

uint64_t FilterCache::GraphPassCount()
{
    std::vector<Rect> strips;
    Fill fill;
    {
        std::lock_guard<std::recursive_mutex> lock(store->mutex);
        fill = NextFillLocked(nullptr, &strips);
    }
    if (fill == Fill::None)
        return 0;
    // Every strip runs the graph below once.
    if (fill == Fill::Strips)
        return strips.size() * inputs[0]->GraphPassCount();
    return FilterBase::GraphPassCount();
}

namespace {

// The per-run state of every node below a point, put back after the strips
// so that the rest of the render sees the graph as it was prepared.
class RunStateSnapshot {
public:
    explicit RunStateSnapshot(FilterBase& top)
    {
        for (FilterGraphWalker w(top.Self()); w; w.Next()) {
            FilterBase* n = w.Current();
            saved_.emplace(n, State{w.CurrentHandle(), n->requestedRegion, n->workingRegion, n->savedRegion,
                                    n->useCount, n->sharedResult});
        }
    }
    // Every node forgets what was asked of it, so the next Request starts anew.
    void Clear()
    {
        for (auto& [n, s] : saved_) {
            n->requestedRegion = n->workingRegion = kEmptyRect;
            n->sharedResult.ReleaseLayers();
            n->sharedResult.rect = kEmptyRect;
            n->useCount = 0;
        }
    }
    ~RunStateSnapshot()
    {
        for (auto& [n, s] : saved_) {
            n->requestedRegion = s.requested;
            n->workingRegion = s.working;
            n->savedRegion = s.saved;
            n->useCount = s.useCount;
            n->sharedResult = s.shared;
        }
    }

private:
    struct State {
        FilterPtr keepAlive;
        Rect requested, working, saved;
        uint64_t useCount;
        RenderResult shared;
    };
    std::unordered_map<FilterBase*, State> saved_;
};

} // namespace

void FilterCache::RunInput(Host& host, const Road& road, Layer* target, RenderResult& record, uint8_t& done, int depth)
{
    if (road.context)
        inputs[0]->RunGpu(host, road.context, road.formatLayer, record, done, depth);
    else
        inputs[0]->RunCpu(host, target, record, done, depth);
}

LayerPtr FilterCache::Refill(Host& host, const Road& road, const Layer& stored, int depth)
{
    const Rect s = Needed(*this);
    const Rect o = *stored.Rect();
    std::vector<Rect> strips = Strips(s, o);
    // Copy on write: the stored layer may be held by a render that was
    // handed it before, so the refill builds a new one.
    LayerPtr fresh = host.NewLayer();
    fresh->AllocateLikeInRect(stored, s);
    fresh->CopyOverlap(stored);
    FilterBase& input = *inputs[0];
    RunStateSnapshot snapshot(input);
    for (const Rect& r : strips) {
        LayerPtr view = host.NewLayer();
        view->ViewOf(*fresh, r);
        RenderResult rec;
        rec.layer = view;
        snapshot.Clear();
        input.Request(r, format);
        AdjustGraphRegions(input);
        uint8_t stripDone = 1;
        RunInput(host, road, view.get(), rec, stripDone, depth);
        // A shared or viewed result was handed back instead of rendered into
        // the strip's memory: copy it there.
        if (rec.layer != view && rec.layer && rec.layer->IsValid())
            view->CopyOverlap(*rec.layer);
    }
    return fresh;
}

LayerPtr FilterCache::FullFill(Host& host, const Road& road, int depth, std::shared_ptr<GPGPULayer>& device)
{
    RenderResult rec;
    uint8_t inDone = 1;
    // No target: the input must render into memory the store can own.
    RunInput(host, road, nullptr, rec, inDone, depth);
    if (road.context && rec.gpuLayer && rec.gpuLayer->buffer) {
        // The store keeps host memory; the device copy goes to the caller.
        if (!rec.layer || !rec.layer->Data())
            inputs[0]->SyncToHost(host, road.context, road.formatLayer, rec, false, true);
        device = rec.gpuLayer;
    }
    if (!rec.layer)
        return nullptr;
    if (inDone == 0) {
        LayerPtr copy = host.NewLayer();
        copy->AllocateLike(*rec.layer);
        copy->CopyOverlap(*rec.layer);
        return copy;
    }
    return rec.layer;
}

LayerPtr FilterCache::FillRegion(Host& host, const Road& road, const Rect& r, int depth,
                                 std::shared_ptr<GPGPULayer>& device)
{
    FilterBase& input = *inputs[0];
    // Asked for r with the render (a fill region): the input runs as the
    // render prepared it, so that a node it shares with the rest of the
    // graph renders once for both. Otherwise it is asked for r anew, and
    // what the render prepared is put back afterwards.
    std::optional<RunStateSnapshot> snapshot;
    if (inputSkipped_ || IsEmpty(input.requestedRegion) || !RectContains(input.requestedRegion, r)) {
        snapshot.emplace(input);
        snapshot->Clear();
        input.Request(r, format);
        AdjustGraphRegions(input);
    }
    // A fill of the whole image is a render of the whole image: its nodes
    // hand their image-sized buffers on as such a render's do.
    std::optional<KeepFreedBlocks> reuse;
    if (r == input.Bounds())
        reuse.emplace();
    return FullFill(host, road, depth, device);
}

void FilterCache::RunGpu(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& record, uint8_t& done,
                         int depth)
{
    Run(host, Road{context, formatLayer}, record, done, depth);
}

void FilterCache::RunCpu(Host& host, Layer*, RenderResult& record, uint8_t& done, int depth)
{
    Run(host, Road{}, record, done, depth);
}

void FilterCache::Run(Host& host, const Road& road, RenderResult& record, uint8_t& done, int depth)
{
    if (FetchSharedResult(record, done))
        return;
    std::lock_guard<std::recursive_mutex> lock(store->mutex);
    // Another render may have refilled the store since this graph was built.
    if (keyed_)
        stale = KeyMatches() ? 0 : 1;
    if (stale && store->layer)
        store->layer.reset();
    stale = 0;
    LayerPtr result = store->layer;
    // The device copy of a full fill on the device road, handed on with it.
    std::shared_ptr<GPGPULayer> device;
    // The same decision the render's pass count was taken from.
    Rect region;
    const Fill fill = NextFillLocked(&region, nullptr);
    if (fill == Fill::None) {
        inputs[0]->DiscardSharedResult();
    } else {
        InvalidateGuard guard{store, true};
        if (fill == Fill::Strips)
            result = Refill(host, road, *result, depth);
        else if (!IsEmpty(region))
            result = FillRegion(host, road, region, depth, device);
        else
            result = FullFill(host, road, depth, device);
        guard.armed = false;
        // The key goes in with the result it describes, never before.
        store->layer = result;
        ++store->fills;
        store->keyed = keyed_;
        store->key = keyed_ ? key_ : std::vector<uint8_t>();
        store->source = keyed_ ? source_ : Source();
    }
    done = 0;
    if (result) {
        if (record.layer && record.layer->IsValid()) {
            record.layer->CopyOverlap(*result);
        } else {
            record.layer = result;
            record.gpuLayer = std::move(device);
            record.rect = kEmptyRect;
        }
    }
    // Consumers on the device fill one shared device copy.
    if (road.context && consumers.size() >= 2 && !record.gpuLayer)
        record.gpuLayer = std::make_shared<GPGPULayer>(road.context);
    StoreSharedResult(record, done);
}

void FilterCache::RenderCpu(Host&, Layer& output, const std::vector<Layer*>& ins)
{
    std::lock_guard<std::recursive_mutex> lock(store->mutex);
    Layer* source = ValidLocked() ? store->layer.get() : (ins.empty() ? nullptr : ins[0]);
    if (source && output.Data() != source->Data())
        output.CopyOverlap(*source);
}

} // namespace VQ::IP
