/*
 * Supplies the default behaviour of the graph's nodes: how they link to each other, which region
 * and format they take, how much memory they need, whether they go to the device, and how a CPU
 * render is split into bands. Regions, bounds and formats are mostly answered by recursion into
 * the first input until a leaf decides. For a CPU render, a node stores the host, output and
 * inputs in its own fields, and the static band callbacks read them back from there, so one node
 * serves one render at a time. Inputs own their nodes while consumers are plain back pointers, and
 * each edit here must change both sides together.
 */
#include "ip/core/Filter.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "gpgpu/DriverOps.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

Rect RenderResult::Region() const
{
    if (gpuLayer && gpuLayer->HasDeviceBuffer())
        return gpuLayer->rect;
    if (layer && layer->IsValid())
        return *layer->Rect();
    return kEmptyRect;
}

// Tests the storages in the same order as Region(), so the two answers describe the same pixels.
PixelFormat RenderResult::Format() const
{
    if (gpuLayer && gpuLayer->HasDeviceBuffer())
        return gpuLayer->format;
    if (layer && layer->IsValid())
        return Layer::Format(*layer);
    return PixelFormat{};
}

namespace {

// True when r is wider or higher than limit.
bool Exceeds(const Rect& r, int32_t limit)
{
    // A side equal to the limit still fits; only a larger one exceeds it.
    return static_cast<int64_t>(WrappedWidth(r)) > limit || static_cast<int64_t>(WrappedHeight(r)) > limit;
}

// For example, a 100 x 50 region with 4 channels of one byte each gives 100 * 50 * 4 * 1 = 20000.
uint64_t AreaBytes(const Rect& r, uint64_t channels, int32_t type)
{
    // Sizes wrap in 32 bits and products in 64 (unsigned: never undefined).
    uint64_t w = static_cast<uint64_t>(WrappedWidth(r));
    uint64_t h = static_cast<uint64_t>(WrappedHeight(r));
    return w * h * channels * static_cast<uint64_t>(PixelFormat::BytesPerChannel(type));
}

// Removes one entry, not all of them: a node that reads the same input through two slots stands
// twice in that input's consumers, and giving up one slot must leave the other entry.
void EraseOne(std::vector<FilterBase*>& v, FilterBase* p)
{
    auto it = std::find(v.begin(), v.end(), p);
    if (it != v.end())
        v.erase(it);
}
} // namespace

// An input can outlive this node through other handles, so its plain back pointer to this node has
// to go first.
FilterBase::~FilterBase() { ClearInputs(*this); }

uint64_t FilterBase::GraphPassCount()
{
    // Only work that will run is counted: the progress of a render ends at
    // its total only when the total holds nothing that is skipped. A node
    // below a cache that will not run it is counted only when another path
    // reaches it.
    uint64_t sum = 0;
    // Marking nodes when they are pushed counts an input shared by two branches once, and starting
    // with this keeps the node from being entered again.
    std::unordered_set<FilterBase*> seen{this};
    std::vector<FilterBase*> stack{this};
    while (!stack.empty()) {
        FilterBase* n = stack.back();
        stack.pop_back();
        // The start node is exempt: asking it for its own GraphPassCount here would call this same
        // function without end.
        if (n != this && !n->RunsInputsOnce()) {
            sum += n->GraphPassCount();
            continue;
        }
        sum += n->PassCount();
        for (const FilterPtr& in : n->inputs)
            if (in && seen.insert(in.get()).second)
                stack.push_back(in.get());
    }
    return sum;
}

int FilterBase::Merge(const FilterPtr&) { return 0; }

// Compares the text of the names, not the types, so a caller that needs a specific class must
// still check it, as FilterLayer::Equals does.
bool FilterBase::IsSameKind(const FilterBase& other) const { return std::strcmp(Name(), other.Name()) == 0; }

// Reads requestedRegion and format of the node and its inputs, so both must be set first. An input
// linked through two slots is counted twice.
uint64_t FilterBase::MemoryRequired(GPGPUContext* context)
{
    uint64_t sum = 0;
    for (const FilterPtr& in : inputs)
        sum += AreaBytes(in->requestedRegion, in->format.channels, in->format.type);
    sum += AreaBytes(requestedRegion, format.channels, format.type);
    return sum + ExtraMemory(context, requestedRegion, format);
}

uint64_t FilterBase::RegionBytes() const { return AreaBytes(requestedRegion, format.channels, format.type); }

// Follows first inputs down to a leaf. A leaf backed by a host layer fixes the format and answers
// false; a leaf without one lets the caller choose.
bool FilterBase::AcceptsAnyFormat(const PixelFormat& f)
{
    if (inputs.empty())
        return SourceLayer() == nullptr;
    return inputs[0]->AcceptsAnyFormat(f);
}

void FilterBase::SetFormat(const PixelFormat& f)
{
    // Where the leaf fixes the format, f is ignored and the format that flows up from the inputs
    // is taken instead.
    if (!inputs.empty() && !AcceptsAnyFormat(f))
        format = OutputFormat();
    else
        format = f;
}

Rect FilterBase::Bounds() { return inputs.empty() ? kInfiniteRect : inputs[0]->Bounds(); }

std::string FilterBase::BoundsExpression() { return inputs.empty() ? "infinite" : "bounds1"; }

Rect FilterBase::InputRegion(const Rect& region, int) { return region; }

// The leaf's format is transformed first and this node's change is applied last. A leaf transforms
// the format already stored in it, so that must be set beforehand.
PixelFormat FilterBase::OutputFormat()
{
    return inputs.empty() ? TransformFormat(format) : TransformFormat(inputs[0]->OutputFormat());
}

bool FilterBase::GpuAvailable(GPGPUContext* context) { return UsableContext(context); }

int FilterBase::ChooseDevice(GPGPUContext* context)
{
    // The program must have been built before this is asked; without a handle the node stays on
    // the CPU.
    if (!GpuAvailable(context) || !program || !program->handle)
        return 0;
    // A limit reported as zero or less switches its check off. Exceeds tests both sides of the
    // region against the one value.
    const int32_t h = context->Info(VQ::GPGPU::kInfoMaxImageHeight);
    if (h >= 1 && Exceeds(requestedRegion, h))
        return 0;
    const int32_t w = context->Info(VQ::GPGPU::kInfoMaxImageWidth);
    if (w > 0)
        for (const FilterPtr& in : inputs)
            if (Exceeds(in->requestedRegion, w))
                return 0;
    // A forced device counts only after the checks above, so it can send a node to the CPU but
    // cannot put one on the device that failed them. The default of -1 means no forcing.
    return forcedDevice >= 0 ? forcedDevice : 1;
}

// The supplied region must contain the needed one on all four sides: columns 0 to 100 supplied
// against 10 to 101 needed throws, while an equal region passes.
void FilterBase::CheckInputRegion(const Rect& supplied, const Rect& needed)
{
    if (IsInfinite(supplied))
        return;
    if (needed.x0 < supplied.x0 || supplied.x1 < needed.x1 || needed.y0 < supplied.y0 || supplied.y1 < needed.y1)
        throw Exception("Input region mismatch.");
}

void FilterBase::CheckInputs(const std::vector<RenderResult>& results, bool gpu)
{
    if (results.size() != inputs.size())
        throw Exception("Missing inputs.");
    for (size_t i = 0; i < inputs.size(); ++i) {
        const RenderResult& r = results[i];
        const FilterBase& in = *inputs[i];
        Rect supplied;
        if (!gpu) {
            if (!r.layer)
                throw Exception("Missing input.");
            // An input with nothing to produce may come without pixels; its layer object is still
            // required, because the rectangle is read from it.
            if (!IsEmpty(in.workingRegion) && !r.layer->Data())
                throw Exception("Missing input.");
            supplied = *r.layer->Rect();
        } else {
            if (!r.gpuLayer)
                throw Exception("Missing input.");
            // In a device run, valid host pixels also count as delivered. The device layer object
            // must exist even then, since its rectangle is the one compared.
            if (!IsEmpty(in.workingRegion) && !r.gpuLayer->HasDeviceBuffer() && !(r.layer && r.layer->IsValid()))
                throw Exception("Missing input.");
            supplied = r.gpuLayer->rect;
        }
        CheckInputRegion(supplied, in.workingRegion);
    }
}

void FilterBase::AllocateRegion(RenderResult& record, Layer* source, const PixelFormat& f, const Rect& r)
{
    if (IsEmpty(r))
        return;
    // Tested ahead of source, so a half-float format gets 32-bit channels on the host even when
    // there is a layer to imitate.
    if (f.type == PixelFormat::kHalf)
        record.layer->Allocate(r, 32, static_cast<int>(f.channels));
    else if (source)
        record.layer->AllocateLikeInRect(*source, r);
    else
        record.layer->Allocate(r, PixelFormat::BytesPerChannel(f.type) * 8, static_cast<int>(f.channels));
}

Rect* FilterBase::AllocateOutput(RenderResult& record, Layer* candidate, const Rect& r)
{
    // An empty region allocates nothing, but the bounds below are still written, so record.layer
    // must exist in either case.
    if (!IsEmpty(r)) {
        int bits = PixelFormat::BytesPerChannel(format.type) * 8;
        // The candidate serves only as a pattern for the new layer. The float test is needed
        // beside the bit count: a 16-bit integer format and a half-float candidate both show 16
        // bits.
        bool reject = !candidate || (candidate->IsFloat() && candidate->BitsPerChannel() == 16) ||
                      candidate->BitsPerChannel() != bits ||
                      candidate->ChannelCount() != static_cast<int32_t>(format.channels);
        if (reject) {
            int allocBits = format.type == PixelFormat::kHalf ? 32 : bits;
            record.layer->Allocate(r, allocBits, static_cast<int>(format.channels));
        } else {
            record.layer->AllocateLikeInRect(*candidate, r);
        }
    }
    *record.layer->MutableBounds() = Bounds();
    return record.layer->MutableBounds();
}

// Depends on workingRegion, so the answer is meaningful only once the regions have been worked
// out.
Layer* FilterBase::SourceLayerCovering()
{
    Layer* l = SourceLayer();
    if (l && (IsInfinite(*l->Rect()) || RectContains(*l->Rect(), workingRegion)))
        return l;
    return nullptr;
}

// --- graph edits ---------------------------------------------------------

void FilterBase::AddInput(FilterBase& node, const FilterPtr& input)
{
    // A node built over nothing would lose an input and be rendered short of
    // it: refused where the graph is built, not where it crashes.
    if (!input)
        throw Exception("Missing input.");
    // Each link adds one entry on both sides, even when the same input is added twice;
    // ReplaceInput relies on that count.
    node.inputs.push_back(input);
    input->consumers.push_back(&node);
}

void FilterBase::ClearInputs(FilterBase& node)
{
    // Moved out first: dropping the last handle of an input runs its own
    // destructor, which must not see this node's list half-cleared.
    std::vector<FilterPtr> old;
    old.swap(node.inputs);
    for (const FilterPtr& in : old) {
        auto& c = in->consumers;
        // Drops all entries of the node at once, so a second visit to an input that was linked
        // twice finds nothing left.
        c.erase(std::remove(c.begin(), c.end(), &node), c.end());
    }
}

void Filter::ReplaceInput(FilterBase& node, const FilterPtr& input, int i)
{
    // This copy keeps the old input alive while its consumers are edited and its slot is
    // overwritten, which may drop the last other handle.
    FilterPtr old = node.inputs[static_cast<size_t>(i)];
    if (old == input)
        return;
    EraseOne(old->consumers, &node);
    node.inputs[static_cast<size_t>(i)] = input;
    if (input)
        input->consumers.push_back(&node);
}

// Both nodes must be owned by shared pointers. kept must not itself read replaced, or the loop
// would make it its own input.
void FilterBase::TakeOverConsumers(FilterBase& kept, FilterBase& replaced)
{
    FilterPtr k = kept.shared_from_this();
    FilterPtr r = replaced.shared_from_this();  // keeps replaced alive to the end
    std::vector<FilterBase*> moved = replaced.consumers;
    kept.consumers.insert(kept.consumers.end(), moved.begin(), moved.end());
    // A consumer that reads replaced through two slots is listed twice: the first visit redirects
    // both slots, the second changes nothing, and kept still gains two entries.
    for (FilterBase* c : moved) {
        for (FilterPtr& in : c->inputs)
            if (in.get() == &replaced)
                in = k;
    }
    replaced.consumers.clear();
    ClearInputs(replaced);
}

// --- Filter ----------------------------------------------------------------

void Filter::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    // The bands read these fields, so they are set before the pass starts. The pointers are
    // borrowed, not owned.
    host = &h;
    outputLayer = &output;
    inputLayers = &ins;
    renderRect = *output.Rect();
    RunPass(h, &Filter::RowBandCallback, output.Height());
}

void Filter::RunPass(Host& h, VQ::Host::System::BandFunction callback, int64_t extent)
{
    const uint64_t bands = h.BandsFor(extent);
    // Must come before ParallelFor, as the callbacks take their parts from parts_.
    parts_.Start(bands, extent);
    h.ParallelFor(callback, this, bands);
}

int Filter::RowBandCallback(uint64_t i, uint64_t n, uint64_t, void* user)
{
    Filter* f = static_cast<Filter*>(user);
    const Rect r = *f->outputLayer->Rect();
    // Widened before subtracting, so that a rectangle spanning most of the 32-bit range does not
    // overflow.
    const int64_t height = static_cast<int64_t>(r.y1) - r.y0;
    BandLineCount lines(static_cast<uint64_t>(std::max<int64_t>(height, 0)));
    f->parts_.Run(i, n, [&](uint64_t k, uint64_t count) {
        const Rect band = BandOfRows(r, k, count);
        BandLineCount::Part part(lines, static_cast<uint64_t>(std::max<int64_t>(int64_t(band.y1) - band.y0, 0)));
        // The band index passed on is i, the callback's own, not the part k, because one callback
        // may render several parts.
        f->RenderBand(band, i, height);
    });
    return 0;
}

int Filter::ColumnBandCallback(uint64_t i, uint64_t n, uint64_t, void* user)
{
    // Only a FilterSeparable may start a pass with this callback, since the cast relies on that
    // type to reach RenderColumnBand.
    auto* f = static_cast<FilterSeparable*>(user);
    const Rect r = *f->outputLayer->Rect();
    const int64_t width = static_cast<int64_t>(r.x1) - r.x0;
    BandLineCount lines(static_cast<uint64_t>(std::max<int64_t>(width, 0)));
    f->parts_.Run(i, n, [&](uint64_t k, uint64_t count) {
        const Rect band = BandOfColumns(r, k, count);
        BandLineCount::Part part(lines, static_cast<uint64_t>(std::max<int64_t>(int64_t(band.x1) - band.x0, 0)));
        f->RenderColumnBand(band, i, width);
    });
    return 0;
}

// Rounds the start down and the end up to whole cells. With a Bounds origin of 10 and ax of 8,
// columns 13 to 30 become offsets 3 to 20, then 0 to 24, and finally 10 to 34. ax and ay must be
// positive, as they are divisors.
Rect Filter::AlignRegion(const Rect& rect, int ax, int ay, bool clipToBounds)
{
    Rect b = Bounds();
    Rect r = rect;
    if (!IsInfinite(r)) {
        // 64-bit so that shifting to the Bounds origin cannot overflow.
        int64_t x0 = static_cast<int64_t>(r.x0) - b.x0, y0 = static_cast<int64_t>(r.y0) - b.y0;
        int64_t x1 = static_cast<int64_t>(r.x1) - b.x0, y1 = static_cast<int64_t>(r.y1) - b.y0;
        x0 -= x0 % ax;
        y0 -= y0 % ay;
        x1 = (x1 + ax - 1) - ((x1 + ax - 1) % ax);
        y1 = (y1 + ay - 1) - ((y1 + ay - 1) % ay);
        auto back = [](int64_t v, int32_t o) {
            return static_cast<int32_t>(std::clamp<int64_t>(v + o, INT32_MIN, INT32_MAX));
        };
        r = {back(x0, b.x0), back(y0, b.y0), back(x1, b.x0), back(y1, b.y0)};
    }
    // Clipping comes last, so a clipped edge may lie off the grid: if Bounds end at 30, the 34 of
    // such a region becomes 30.
    if (clipToBounds && !IsInfinite(b))
        IntersectRect(r, b);
    return r;
}

Rect Filter::CombinedBounds()
{
    // Settles zero and one input before boundsMode is looked at, so the cases below can rely on a
    // second input.
    if (inputs.size() <= 1)
        return inputs.empty() ? kInfiniteRect : inputs[0]->Bounds();
    switch (boundsMode) {
    case 1: return IntersectBounds();
    case 3: return inputs[0]->Bounds();
    case 4: return inputs[1]->Bounds();
    default: {
        Rect a = inputs[0]->Bounds();
        // An infinite first input already covers any union, so the second is not asked.
        if (IsInfinite(a))
            return a;
        return UniteRect(a, inputs[1]->Bounds());
    }
    }
}

Rect Filter::IntersectBounds()
{
    // Starting from the infinite rectangle lets each input only narrow the result, and a node
    // without inputs stays unbounded.
    Rect r = kInfiniteRect;
    for (const FilterPtr& in : inputs)
        IntersectRect(r, in->Bounds());
    return r;
}

Rect Filter::ExpandedInputRegion(const Rect& region, const Rect& margin, int input)
{
    Rect r = GrowRect(region, margin);
    return IntersectRect(r, inputs[static_cast<size_t>(input)]->Bounds());
}

// --- FilterSeparable -----------------------------------------------------

void FilterSeparable::RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    host = &h;
    outputLayer = &output;
    inputLayers = &ins;
    renderRect = *output.Rect();
    Host::ProgressState* st = reportsProgress ? h.GetProgressState() : nullptr;
    // A level marked keep belongs to an enclosing count and is not restarted, though finished
    // passes still advance it below.
    if (st && !st->level[0].keep)
        st->level[0] = {0, PassCount(), 1, 0};
    if (passSelector == 1) {
        RunPass(h, &Filter::RowBandCallback, output.Height());
    } else if (passSelector == 2) {
        RunPass(h, &Filter::ColumnBandCallback, output.Width());
    } else if (passSelector == 0) {
        // The row pass covers the output's columns and every row the column
        // pass will read.
        Rect in = InputRegion(*output.Rect(), 0);
        Rect r{output.Rect()->x0, in.y0, output.Rect()->x1, in.y1};
        // Rows the input does not hold cannot be filtered; an unbounded input
        // region must not size the temporary layer.
        if (!ins.empty() && ins[0]) {
            // For example, output rows 0 to 100 that need input rows -3 to 103 from a layer
            // holding 0 to 100 give an intermediate of rows 0 to 100.
            r.y0 = std::max(r.y0, ins[0]->Rect()->y0);
            r.y1 = std::min(r.y1, ins[0]->Rect()->y1);
        }
        LayerPtr t = h.NewLayer();
        t->AllocateLikeInRect(output, r);
        // The row callback takes its rectangle and its target from outputLayer, so pointing that
        // at the intermediate redirects the whole pass.
        outputLayer = t.get();
        RunPass(h, &Filter::RowBandCallback, t->Height());
        if (st)
            st->level[0].index += 1;
        // The column pass sees the intermediate as its only input; InputLayer(0) no longer means
        // the node's real input there.
        std::vector<Layer*> rows{t.get()};
        inputLayers = &rows;
        outputLayer = &output;
        RunPass(h, &Filter::ColumnBandCallback, output.Width());
        // rows is about to go out of scope, so the field must not keep pointing at it.
        inputLayers = &ins;
    }
    if (st)
        st->level[0].index += 1;
}

// --- FilterLayer -----------------------------------------------------------

bool FilterLayer::Equals(const FilterBase& other) const
{
    if (!IsSameKind(other))
        return false;
    auto* o = dynamic_cast<const FilterLayer*>(&other);
    // Two nodes without a layer are never equal, even with the same stored bounds.
    return o && layer && o->layer == layer && o->storedBounds == storedBounds;
}

// Without a usable device nothing is charged, as the pixels already lie in the host's layer.
uint64_t FilterLayer::MemoryRequired(GPGPUContext* c) { return GpuAvailable(c) ? FilterBase::MemoryRequired(c) : 0; }

Rect FilterLayer::Bounds() { return layer ? *layer->Bounds() : storedBounds; }

PixelFormat FilterLayer::OutputFormat() { return layer ? Layer::Format(*layer) : format; }

// An attached layer dictates the format and f is ignored, which keeps the field in step with
// OutputFormat().
void FilterLayer::SetFormat(const PixelFormat& f) { format = layer ? Layer::Format(*layer) : f; }

// A layer that does not cover what is asked of it is padded on the CPU.
int FilterLayer::ChooseDevice(GPGPUContext* c) { return GpuAvailable(c) && context && SourceLayerCovering() ? 1 : 0; }

Rect* FilterLayer::AllocateOutput(RenderResult& record, Layer* candidate, const Rect& r)
{
    // Allocated by the node's format alone, the copy could get another
    // channel order or white than the layer it copies.
    if (!layer || !layer->IsValid() || IsEmpty(r))
        return FilterBase::AllocateOutput(record, candidate, r);
    // The candidate is ignored here; the layer itself is the pattern.
    record.layer->AllocateLikeInRect(*layer, r);
    *record.layer->MutableBounds() = Bounds();
    return record.layer->MutableBounds();
}

void FilterLayer::RenderCpu(Host&, Layer& output, const std::vector<Layer*>&)
{
    // The output already shares the layer's memory, so there is nothing to copy, and clearing it
    // would wipe the source.
    if (layer && output.Data() == layer->Data())
        return;
    // Refused before the output is cleared: a target of another format is
    // left as it was.
    if (layer && layer->Data() && output.Data())
        CheckLayerCopy(output.Impl(), layer->Impl());
    // What the host layer does not hold reads as zeros, never as whatever
    // the output buffer held before.
    if (!layer || !RectContains(*layer->Rect(), *output.Rect()))
        output.Clear();
    // With a layer holding columns 0 to 50 and an output of 0 to 80, columns 50 to 79 keep the
    // zeros written above.
    if (layer)
        output.CopyOverlap(*layer);
}

// --- ClearFilter -----------------------------------------------------------

VQ::IP::ProgramSource ClearFilter::ProgramSource(Host*, GPGPUContext*, const PixelFormat&)
{
    return VQ::IP::ProgramSource("Clear", "");
}

void ClearFilter::RenderCpu(Host&, Layer& output, const std::vector<Layer*>&) { output.Clear(); }

} // namespace VQ::IP
