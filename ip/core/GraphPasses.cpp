// The passes that turn a built graph into the one that runs: de-duplication,
// pass-through removal and merges, expansion, pruning, and the region
// bookkeeping of a run.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "ip/core/Filter.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

FilterPtr FilterBase::MakeRoot() { return std::make_shared<FilterBase>(); }

namespace {

bool SameInputs(const FilterBase& p, const FilterBase& q)
{
    if (p.inputs.size() != q.inputs.size())
        return false;
    for (size_t i = 0; i < p.inputs.size(); ++i)
        if (p.inputs[i] != q.inputs[i])
            return false;
    return true;
}

// Bypasses every pass-through node starting at n; returns the node left.
FilterPtr BypassPassThrough(FilterPtr n, FilterGraphWalker& walk)
{
    for (int k; (k = n->PassThroughInput()) >= 0;) {
        FilterPtr t = n->inputs[static_cast<size_t>(k)];
        FilterBase::TakeOverConsumers(*t, *n);
        walk.SetCurrent(t);
        n = t;
    }
    return n;
}

} // namespace

void FilterBase::OptimizeGraph(const FilterPtr& root)
{
    // Kept nodes stay alive for the whole pass, whatever the edits do.
    std::unordered_map<FilterBase*, FilterPtr> kept;
    std::deque<std::weak_ptr<FilterBase>> queue;

    // Equal leaves: the one the walk meets first survives.
    for (FilterGraphWalker w(root); w;) {
        FilterBase* n = w.Current();
        if (n->inputs.empty()) {
            FilterBase* match = nullptr;
            for (auto& [p, handle] : kept)
                if (p->Equals(*n)) {
                    match = p;
                    break;
                }
            if (match) {
                TakeOverConsumers(*match, *n);
                w.Next();
                continue;
            }
            queue.push_back(w.CurrentHandle());
            kept.emplace(n, w.CurrentHandle());
        }
        w.Next();
    }

    // Equal consumers, breadth-first from the leaves upwards: the earlier
    // consumer in a list survives.
    while (!queue.empty()) {
        FilterPtr x = queue.front().lock();
        queue.pop_front();
        if (!x)
            continue;
        for (size_t i = 0; i < x->consumers.size(); ++i) {
            FilterBase* p = x->consumers[i];
            for (size_t j = i + 1; j < x->consumers.size();) {
                FilterBase* q = x->consumers[j];
                if (q != p && SameInputs(*p, *q) && p->Equals(*q)) {
                    TakeOverConsumers(*p, *q);
                    j = i + 1;
                    continue;
                }
                ++j;
            }
            if (!kept.count(p)) {
                FilterPtr ph = p->shared_from_this();
                queue.push_back(ph);
                kept.emplace(p, ph);
            }
        }
    }

    // Pass-through nodes and merges.
    for (FilterGraphWalker w(root); w;) {
        FilterPtr n = BypassPassThrough(w.CurrentHandle(), w);
        bool advanced = false;
        for (size_t li = 0; li < n->inputs.size() && !advanced; ++li) {
            FilterPtr l = n->inputs[li];
            if (l->consumers.size() >= 2)
                continue;
            int r = n->Merge(l);
            if (r == 0)
                continue;
            if (r == 1) {
                // The input was folded into n: splice its inputs in at its
                // position, keeping n's other inputs; t stays alive meanwhile.
                FilterPtr t = n->inputs[li];
                std::vector<FilterPtr> spliced(n->inputs.begin(), n->inputs.begin() + static_cast<ptrdiff_t>(li));
                spliced.insert(spliced.end(), t->inputs.begin(), t->inputs.end());
                spliced.insert(spliced.end(), n->inputs.begin() + static_cast<ptrdiff_t>(li) + 1, n->inputs.end());
                ClearInputs(*n);
                for (const FilterPtr& in : spliced)
                    AddInput(*n, in);
                ClearInputs(*t);
                w.Next();
            } else if (r == 2) {
                FilterPtr that = n->inputs[li];
                TakeOverConsumers(*that, *n);
                w.SetCurrent(that);
                w.Next();
            } else {
                BypassPassThrough(n, w);
                w.Next();
            }
            advanced = true;
        }
        if (!advanced)
            w.Next();
    }
}

void FilterBase::ExpandGraph(const FilterPtr& root, Host& host, GPGPUContext* context, const PixelFormat* f)
{
    for (FilterGraphWalker w(root); w; w.Next())
        w.Current()->Expand(host, context, f);
}

void FilterBase::PruneConsumers(const FilterPtr& root)
{
    std::unordered_set<FilterBase*> live;
    for (FilterGraphWalker w(root); w; w.Next())
        live.insert(w.Current());
    for (FilterGraphWalker w(root); w; w.Next()) {
        FilterBase* n = w.Current();
        for (size_t i = 0; i < n->consumers.size();) {
            FilterBase* c = n->consumers[i];
            if (live.count(c)) {
                ++i;
                continue;
            }
            n->consumers.erase(n->consumers.begin() + static_cast<ptrdiff_t>(i));
            auto& ci = c->inputs;
            ci.erase(std::remove_if(ci.begin(), ci.end(), [n](const FilterPtr& p) { return p.get() == n; }), ci.end());
        }
    }
}

FilterPtr FilterBase::PrepareGraph(const FilterPtr& node, Host& host, GPGPUContext* context, const PixelFormat* f)
{
    FilterPtr root = MakeRoot();
    root->AddInput(node);
    OptimizeGraph(root);
    ExpandGraph(root, host, context, f);
    PruneConsumers(root);
    OptimizeGraph(root);
    PruneConsumers(root);
    FilterPtr top = root->inputs.empty() ? nullptr : root->inputs[0];
    root->ClearInputs();
    return top;
}

void FilterBase::Prepare(Host& host, const Rect& region, const PixelFormat& f)
{
    FilterPtr top = PrepareGraph(Self(), host, nullptr, nullptr);
    if (top)
        top->Request(region, f);
}

void FilterBase::Request(const Rect& region, const PixelFormat& f)
{
    sharedResult.ReleaseLayers();
    useCount = 0;
    SetFormat(f);
    if (IsEmpty(region))
        return;
    if (!IsEmpty(requestedRegion) && RectContains(requestedRegion, region))
        return;
    AddRequestedRegion(region);
    for (size_t i = 0; i < inputs.size(); ++i)
        inputs[i]->Request(InputRegion(requestedRegion, static_cast<int>(i)), InputFormat(format, static_cast<int>(i)));
}

void FilterBase::AddRequestedRegion(const Rect& region)
{
    UniteRect(requestedRegion, region);
    workingRegion = requestedRegion;
}

void FilterBase::AddRegion(const Rect& region)
{
    if (IsEmpty(region))
        return;
    if (!IsEmpty(requestedRegion) && (IsInfinite(requestedRegion) || RectContains(requestedRegion, region)))
        return;
    AddRequestedRegion(region);
    savedRegion = requestedRegion;
}

void FilterBase::AdjustGraphRegions(FilterBase& node)
{
    for (FilterGraphWalker w(node.Self()); w; w.Next())
        w.Current()->AdjustRegion();
}

void FilterBase::SaveGraphRegion(FilterBase& node)
{
    Rect r = node.requestedRegion;
    for (FilterGraphWalker w(node.Self()); w; w.Next())
        w.Current()->savedRegion = r;
}

void FilterBase::ResetRunState()
{
    requestedRegion = savedRegion = workingRegion = kEmptyRect;
    sharedResult.ReleaseLayers();
    sharedResult.rect = kEmptyRect;
    useCount = 0;
    peakMemory = 0;
}

void FilterBase::ResetGraph(FilterBase& node)
{
    Rect r = node.savedRegion;
    for (FilterGraphWalker w(node.Self()); w; w.Next()) {
        FilterBase* n = w.Current();
        n->sharedResult.ReleaseLayers();
        n->useCount = 0;
        n->requestedRegion = r;
    }
}

} // namespace VQ::IP
