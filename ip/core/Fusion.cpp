// Fusion planning: chains of pixel-wise nodes are grouped under a root that
// runs one generated kernel, so their intermediate images never exist; and
// the undoing of a group when its fused run must be retried node by node.
#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include "gpgpu/DriverOps.h"
#include "ip/core/Filter.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/core/Fusion.h"

namespace VQ::IP {

namespace {

// Plans fusion on the graph and undoes it again. FuseGraph offers the walked nodes to PlanFusion
// as possible roots; PlanFusion walks the inputs with FilterInputWalker, sorting them into members
// and externals while it spells the program key. The root then gets the externals as inputs for a
// trial build, and only a successful trial rewires the graph. Members park their links in
// savedInputs, from which DissolveFusedGroup rebuilds the unfused graph, so both must agree on
// what is stored there.
bool Absorbs(int f) { return f == 1 || f == 3; }
bool Fuses(int f) { return f == 2 || f == 3; }

} // namespace

std::string IdentifierSafe(const std::string& text)
{
    std::string out = text;
    for (char& ch : out)
        if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) > 127)
            ch = '_';
    return out;
}

// --- the input walker ---------------------------------------------------------

FilterInputWalker::FilterInputWalker(FilterBase& node) : FilterInputWalker(node.Self()) {}

FilterInputWalker::FilterInputWalker(const FilterPtr& node) { stack_.push_back({node, 0}); }

FilterPtr FilterInputWalker::Current() const
{
    const Entry& t = stack_.back();
    return t.node->inputs[static_cast<size_t>(t.next)];
}

void FilterInputWalker::Descend()
{
    // Pushes the input twice: the upper entry is already Done, so the planner's Pop after each
    // step removes that one and leaves the entry at index 0 to be walked next. A visited input
    // pushes nothing; the parent is then still not Done and the planner advances it instead.
    FilterPtr c = Current();
    if (visited_.count(c.get()))
        return;
    ++stack_.back().next;
    stack_.push_back({c, 0});
    stack_.push_back({c, c->inputs.size()});
    visited_.insert(c.get());
}

bool FilterInputWalker::Done() const
{
    return !stack_.empty() && stack_.back().next >= stack_.back().node->inputs.size();
}

// --- planning ---------------------------------------------------------------------

bool GroupAccepts(std::set<FilterBase*>& accepted, std::set<FilterBase*>& rejected, GPGPUContext* context,
                  FilterBase* candidate)
{
    if (accepted.count(candidate))
        return true;
    if (rejected.count(candidate))
        return false;
    // A member's image is never produced, so a consumer outside the group would lose its input. If
    // A feeds B and C and both feed the root, A is accepted; if C also had to feed a node that
    // does not absorb, C and with it A would be rejected.
    if (Fuses(candidate->FuseFlagsFor(context)) && !candidate->consumers.empty()) {
        for (FilterBase* k : candidate->consumers) {
            if (!Absorbs(k->FuseFlagsFor(context)) || !GroupAccepts(accepted, rejected, context, k)) {
                rejected.insert(candidate);
                return false;
            }
        }
        accepted.insert(candidate);
        return true;
    }
    return false;
}

uint64_t GroupMemory(FilterBase& root, GPGPUContext* context, const std::vector<FilterPtr>& externals)
{
    // With two externals of 8 MB, an 8 MB root and no extra memory, the sum is 24 MB, or 40 MB
    // when the factor is 2.
    const uint64_t f = (UsableContext(context) && context->Info(VQ::GPGPU::kInfoSharedImageMemory) <= 0) ? 2 : 1;
    uint64_t sum = 0;
    for (const FilterPtr& e : externals)
        sum += e->RegionBytes() * f;
    return sum + root.RegionBytes() + root.ExtraMemory(context, root.requestedRegion, root.format);
}

bool FilterBase::FuseGraph(const FilterPtr& top, Host& host, GPGPUContext* context, const PixelFormat& f)
{
    bool any = false;
    for (FilterGraphWalker w(top); w; w.Next())
        any = PlanFusion(w.CurrentHandle(), host, context, f) || any;
    return any;
}

bool FilterBase::PlanFusion(const FilterPtr& root, Host& host, GPGPUContext* context, const PixelFormat& f)
{
    if (!Absorbs(root->FuseFlagsFor(context)) || !root->fusedNodes.empty())
        return false;
    // The root is accepted from the start; the consumer recursion of GroupAccepts ends there.
    std::set<FilterBase*> accepted{root.get()}, rejected;
    root->fusedNodes.clear();
    root->programKey = IdentifierSafe(root->ProgramKey());
    const bool usable = UsableContext(context);
    const int32_t imageLimit = usable ? context->Info(VQ::GPGPU::kInfoMaxInputImages) : 0;
    const bool compiles = usable && context->Info(VQ::GPGPU::kInfoDefinesInOptions) > 0 &&
                          context->Info(VQ::GPGPU::kInfoFuseAny) > 0;
    const uint64_t budget = std::max(GpuMemoryBudget(*root, context), root->peakMemory);
    std::vector<FilterPtr> externals;
    FilterInputWalker w(root);

    while (!w.Empty()) {
        if (w.Done()) {
            // A node is recorded once its inputs are done, so members stand after the members they
            // read and the root comes last.
            root->fusedNodes.push_back(w.TopNode());
        } else {
            FilterPtr c = w.Current();
            bool a = Fuses(c->FuseFlagsFor(context)) && c->fusedNodes.empty() &&
                     GroupAccepts(accepted, rejected, context, c.get());
            if (a && Absorbs(w.TopNode()->FuseFlagsFor(context))) {
                const std::string key = root->programKey + (root->programKey.empty() ? "" : "_") +
                                        IdentifierSafe(c->ProgramKey());
                // An imageLimit of 0 or less sets no limit. With a limit of 8, six externals and a
                // top node of two inputs, 8 < 8 fails and the input becomes an external.
                const bool allowed =
                    (imageLimit <= 0 ||
                     static_cast<int64_t>(externals.size() + w.TopNode()->inputs.size()) < imageLimit) &&
                    GroupMemory(*root, context, externals) <= budget &&
                    (compiles || root->AllowFuse(context, key));
                if (allowed) {
                    root->programKey = key;
                    w.Descend();
                } else {
                    a = false;
                }
            }
            if (!a) {
                w.MarkVisited(c.get());
                // A shared external is listed once and keeps its number. Root R reading A and B,
                // which both read S, gives "R_A_layer0_B_layer0", so the key tells shared inputs
                // from separate ones.
                auto it = std::find(externals.begin(), externals.end(), c);
                const size_t k = static_cast<size_t>(it - externals.begin());
                if (it == externals.end())
                    externals.push_back(c);
                if (!root->programKey.empty())
                    root->programKey += '_';
                root->programKey += "layer";
                root->programKey += std::to_string(k);
            }
        }
        if (!w.Empty()) {
            if (w.Done())
                w.Pop();
            else
                w.Advance();
        }
    }

    // Inputs that became externals were not held to the image limit one by one, so the total is
    // checked here. Fewer than two nodes means the root stands alone.
    if ((imageLimit > 0 && static_cast<size_t>(imageLimit) < externals.size()) || root->fusedNodes.size() < 2) {
        root->fusedNodes.clear();
        return false;
    }

    // Trial: the generator sees the externals as the root's inputs while
    // every member keeps its own.
    root->fusedInputs = root->inputs;
    root->inputs = externals;
    bool result = false;
    std::shared_ptr<GPGPUProgram> own = root->program;
    try {
        // Asked while the externals stand in as inputs, so the peak is that of the fused run.
        const uint64_t p = root->PeakOf(context);
        if (budget >= p) {
            if (usable) {
                // The root's own program must not pass for the fused one.
                root->program.reset();
                root->GenerateFusedSource(host, context, f);
                result = root->program && root->program->handle;
            } else {
                result = root->FuseCpu(host, f);
            }
        }
    } catch (...) {
        result = false;
    }
    // Must come before the commit below: the root is itself in fusedNodes, and its savedInputs
    // have to receive the original inputs, not the externals.
    root->inputs = root->fusedInputs;
    if (!result)
        root->program = own;

    if (result) {
        std::vector<FilterPtr> members;
        for (const auto& m : root->fusedNodes)
            members.push_back(m.lock());
        for (const FilterPtr& n : members) {
            // savedInputs also keeps the members alive once the links are cut, since fusedNodes
            // holds only weak handles.
            n->savedInputs = n->inputs;
            ClearInputs(*n);
        }
        for (const FilterPtr& e : externals)
            AddInput(*root, e);
        return true;
    }
    root->fusedInputs.clear();
    root->fusedNodes.clear();
    return false;
}

void FilterBase::DissolveFusedGroup(Host& host)
{
    if (fusedNodes.empty())
        return;
    Host::ProgressState* st = host.GetProgressState();
    // The min keeps the count from wrapping below zero. A count of 5 with one fused pass drops to
    // 4, and three members of one pass each bring it to 7.
    if (reportsProgress && st)
        st->level[1].count -= std::min(st->level[1].count, PassCount());
    std::vector<FilterPtr> members;
    for (const auto& m : fusedNodes)
        members.push_back(m.lock());
    for (const FilterPtr& m : members) {
        if (!m)
            continue;
        ClearInputs(*m);
        std::vector<FilterPtr> saved;
        saved.swap(m->savedInputs);
        for (const FilterPtr& in : saved)
            AddInput(*m, in);
        if (reportsProgress && st)
            st->level[1].count += m->PassCount();
    }
    fusedNodes.clear();
    fusedInputs.clear();
    // This program runs the whole group; the root alone needs its own built again.
    program.reset();
}

std::string FilterBase::CombinedBoundsExpression()
{
    // The result is expression text for a kernel. From two inputs on, only the first two take
    // part, and modes other than 1, 3 and 4 give the union.
    if (inputs.empty())
        return "infinite";
    if (inputs.size() == 1)
        return "bounds1";
    switch (boundsMode) {
    case 1: return "intersect(bounds1, bounds2)";
    case 3: return "bounds1";
    case 4: return "bounds2";
    default: return "extend(bounds1, bounds2)";
    }
}

} // namespace VQ::IP
