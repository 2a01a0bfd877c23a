#include "ip/core/FilterCache.h"

#include <unordered_map>

#include "ip/core/FilterGraphWalker.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {
// The region the cache must deliver: what its consumers check their input
// against. The region the render started from can be smaller (a consumer
// with a margin) or larger (an edge-extending node above the cache, whose
// region reaches past the Bounds of everything below).
Rect Needed(const FilterCache& cache) { return cache.workingRegion; }
} // namespace

bool FilterCache::IsValid()
{
    if (stale || !store->layer)
        return false;
    const Rect& r = *store->layer->Rect();
    return IsInfinite(r) || RectContains(r, Needed(*this));
}

Layer* FilterCache::SourceLayer() { return IsValid() ? store->layer.get() : nullptr; }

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

uint64_t FilterCache::GraphPassCount()
{
    if (IsValid())
        return 0;
    const Rect s = Needed(*this);
    if (!stale && store->layer && store->layer->IsValid() && RectsOverlap(*store->layer->Rect(), s))
        return Strips(s, *store->layer->Rect()).size() * inputs[0]->GraphPassCount();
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

void FilterCache::Refill(Host& host, Layer& stored, int depth)
{
    const Rect s = Needed(*this);
    const Rect o = *stored.Rect();
    std::vector<Rect> strips = Strips(s, o);
    stored.Crop(s);
    FilterBase& input = *inputs[0];
    RunStateSnapshot snapshot(input);
    for (const Rect& r : strips) {
        LayerPtr view = host.NewLayer();
        view->ViewOf(stored, r);
        RenderResult rec;
        rec.layer = view;
        snapshot.Clear();
        input.Request(r, format);
        AdjustGraphRegions(input);
        uint8_t stripDone = 1;
        input.RunCpu(host, view.get(), rec, stripDone, depth);
        // A shared or viewed result was handed back instead of rendered into
        // the strip's memory: copy it there.
        if (rec.layer != view && rec.layer && rec.layer->IsValid())
            view->CopyOverlap(*rec.layer);
    }
}

void FilterCache::FullFill(Host& host, int depth)
{
    store->layer.reset();
    RenderResult rec;
    uint8_t inDone = 1;
    // No target: the input must render into memory the store can own.
    inputs[0]->RunCpu(host, nullptr, rec, inDone, depth);
    if (!rec.layer)
        return;
    if (inDone == 0) {
        LayerPtr copy = host.NewLayer();
        copy->AllocateLike(*rec.layer);
        copy->CopyOverlap(*rec.layer);
        store->layer = copy;
    } else {
        store->layer = rec.layer;
    }
}

void FilterCache::RunCpu(Host& host, Layer*, RenderResult& record, uint8_t& done, int depth)
{
    if (stale && store->layer) {
        store->layer.reset();
        stale = 0;
    }
    if (FetchSharedResult(record, done))
        return;
    InvalidateGuard guard{store, false};
    if (IsValid()) {
        inputs[0]->DiscardSharedResult();
    } else {
        guard.armed = true;
        LayerPtr stored = store->layer;
        // A stored layer without pixels has nothing to keep: fill fully.
        if (!stale && stored && stored->IsValid() && RectsOverlap(*stored->Rect(), Needed(*this)))
            Refill(host, *stored, depth);
        else
            FullFill(host, depth);
    }
    done = 0;
    if (store->layer) {
        if (record.layer && record.layer->IsValid()) {
            record.layer->CopyOverlap(*store->layer);
        } else {
            record.layer = store->layer;
            record.gpuLayer.reset();
            record.rect = kEmptyRect;
        }
    }
    guard.armed = false;
    StoreSharedResult(record, done);
}

void FilterCache::RenderCpu(Host&, Layer& output, const std::vector<Layer*>& ins)
{
    Layer* source = IsValid() ? store->layer.get() : (ins.empty() ? nullptr : ins[0]);
    if (source && output.Data() != source->Data())
        output.CopyOverlap(*source);
}

} // namespace VQ::IP
