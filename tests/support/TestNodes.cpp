/*
 * Renders small test nodes with plain per-pixel loops and counts what the graph asks of them, so a
 * test can check both pixels and scheduling. Each RenderCpu checks the layer format and records
 * the output rect; the filters then hand over to their base class, and their band methods record
 * each band before writing it. Atomics hold the totals, while a mutex guards the rect lists
 * because bands run on several threads. The host wrappers at the end supply the layers, either
 * counting allocations or keeping pixels in memory layers.
 */
#include "support/TestNodes.h"

#include <algorithm>

namespace VQ::Test {

namespace {

void Require8Bit(const char* node, const Layer& l)
{
    // The pixel loops index channels 0 to 3 as bytes from PixelAddress, so any other depth or
    // stride would make them touch the wrong memory.
    if (l.BitsPerChannel() != 8 || l.PixelStride() != 4)
        throw Exception(node, "8-bit RGBA layers only");
}

void Record(NodeCounters& c, const Layer& output)
{
    c.renders.fetch_add(1);
    std::lock_guard<std::mutex> g(c.lock);
    c.outputs.push_back(*output.Rect());
}

// Every test node renders 8-bit RGBA only and counts its renders.
void BeginRender(const char* node, NodeCounters& c, const Layer& output, const std::vector<Layer*>& ins)
{
    // All layers are checked before anything is recorded, so a rejected render leaves the counters
    // unchanged.
    Require8Bit(node, output);
    for (const Layer* l : ins)
        Require8Bit(node, *l);
    Record(c, output);
}

void RecordBand(NodeCounters& c, const Rect& band)
{
    // Widening first keeps the height of a band spanning most of the 32-bit range from
    // overflowing. An inverted band, such as y0 = 10 and y1 = 4, adds 0 instead of -6.
    c.rows.fetch_add(std::max<int64_t>(0, int64_t(band.y1) - band.y0));
    std::lock_guard<std::mutex> g(c.lock);
    c.bands.push_back(band);
}

uint8_t Saturate(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Coordinates near the ends of the 32-bit range: the sum of a coordinate and
// an offset is formed in 64 bits, as the engine forms it, never wrapped.
int32_t Clamp(int64_t v, int32_t lo, int32_t hi)
{
    // The upper bound is exclusive: with lo = 0 and hi = 10, -3 becomes 0 and 12 becomes 9. The
    // range must hold at least one coordinate.
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, lo), int64_t{hi} - 1));
}

} // namespace

// --- PatternSource -----------------------------------------------------------

bool PatternSource::Equals(const FilterBase& o) const
{
    auto* p = dynamic_cast<const PatternSource*>(&o);
    // The counters take no part in equality, so a node that has already rendered still equals a
    // fresh one.
    return p && IsSameKind(o) && p->seed == seed && p->bounds == bounds;
}

void PatternSource::RenderCpu(VQ::IP::Host&, Layer& output, const std::vector<Layer*>& ins)
{
    BeginRender("testPattern", counters, output, ins);
    // The loop fills the rect the output has, without consulting bounds. No band is involved, so
    // rows and bands stay untouched for this node.
    const Rect r = *output.Rect();
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                output.PixelAddress(x, y)[c] = Value(seed, x, y, c);
}

// --- PointFilter -------------------------------------------------------------

bool PointFilter::Equals(const FilterBase& o) const
{
    auto* p = dynamic_cast<const PointFilter*>(&o);
    return p && IsSameKind(o) && p->add == add && p->passes == passes;
}

int PointFilter::Merge(const FilterPtr& input)
{
    auto* p = dynamic_cast<PointFilter*>(input.get());
    // An add of 0 counts as non-negative. Adds of 10 and 20 fold to 30, and 240 ends at 255 either
    // way; +20 then -20 would turn 250 into 235, which a single add of 0 could not reproduce.
    if (!foldInputs || !p || p->inputs.size() != 1 || (p->add < 0) != (add < 0))
        return 0;
    add += p->add;
    return 1;
}

void PointFilter::RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    // Recorded before the base class runs, so a render that is cancelled midway still counts.
    BeginRender("testPoint", counters, output, ins);
    Filter::RenderCpu(h, output, ins);
}

void PointFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    RecordBand(counters, band);
    Layer& out = Output();
    const Layer& in = InputLayer(0);
    Image::HostProgress<VQ::IP::Host> progress(*host, bandIndex);
    for (int32_t y = band.y0; y < band.y1; ++y) {
        // The hook comes before the interrupt check, so a cancellation it requests can be noticed
        // on this same row, before its pixels are written.
        if (onRow)
            onRow(y, bandIndex);
        host->CheckInterrupt(bandIndex);
        // Rows are counted from the band's own start: a band starting at row 40 reports at rows
        // 40, 72 and 104, with 0, 32 and 64 rows done.
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
        for (int32_t x = band.x0; x < band.x1; ++x) {
            const uint8_t* s = in.PixelAddress(x, y);
            uint8_t* d = out.PixelAddress(x, y);
            for (int c = 0; c < 4; ++c)
                d[c] = Saturate(s[c] + add);
        }
    }
}

// --- AddFilter ---------------------------------------------------------------

void AddFilter::RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    BeginRender("testAdd", counters, output, ins);
    Filter::RenderCpu(h, output, ins);
}

void AddFilter::RenderBand(const Rect& band, uint64_t, int64_t)
{
    RecordBand(counters, band);
    Layer& out = Output();
    for (int32_t y = band.y0; y < band.y1; ++y)
        for (int32_t x = band.x0; x < band.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                // The sum saturates once, after the last input, so input order does not matter:
                // 200 + 100 gives 255. Without inputs the pixel is 0.
                int sum = 0;
                for (Layer* in : *inputLayers)
                    sum += in->PixelAddress(x, y)[c];
                out.PixelAddress(x, y)[c] = Saturate(sum);
            }
}

// --- BoxFilter ---------------------------------------------------------------

namespace {
uint8_t BoxMeanChannel(const Layer& in, const Rect& r, int32_t x, int32_t y, int radius, int c)
{
    const int n = (2 * radius + 1) * (2 * radius + 1);
    int sum = 0;
    // Each sample is clamped on its own, so edge pixels gain weight: with radius 1 at the top left
    // corner, the corner pixel supplies 4 of the 9 samples.
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            sum += in.PixelAddress(Clamp(int64_t{x} + dx, r.x0, r.x1), Clamp(int64_t{y} + dy, r.y0, r.y1))[c];
    // Adding n / 2 rounds to nearest: with n = 9, a sum of 13 gives 1 and 14 gives 2. As n is odd,
    // exact halves cannot occur.
    return static_cast<uint8_t>((sum + n / 2) / n);
}

uint8_t LineMean(const Layer& in, int32_t x, int32_t y, int dx, int dy, int radius, int c)
{
    const Rect r = *in.Rect();
    const int n = 2 * radius + 1;
    int sum = 0;
    // (dx, dy) is the step along the line: (1, 0) averages a row and (0, 1) a column.
    for (int k = -radius; k <= radius; ++k)
        sum += in.PixelAddress(Clamp(int64_t{x} + k * dx, r.x0, r.x1), Clamp(int64_t{y} + k * dy, r.y0, r.y1))[c];
    return static_cast<uint8_t>((sum + n / 2) / n);
}
} // namespace

uint8_t BoxMean(const Layer& in, const Rect& r, int32_t x, int32_t y, int radius, int c)
{
    // Shares its arithmetic with BoxFilter::RenderBand, so comparing the two tests regions and
    // banding, not the mean formula.
    return BoxMeanChannel(in, r, x, y, radius, c);
}

bool BoxFilter::Equals(const FilterBase& o) const
{
    auto* p = dynamic_cast<const BoxFilter*>(&o);
    return p && IsSameKind(o) && p->radius == radius;
}

void BoxFilter::RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    BeginRender("testBox", counters, output, ins);
    Filter::RenderCpu(h, output, ins);
}

void BoxFilter::RenderBand(const Rect& band, uint64_t bandIndex, int64_t)
{
    RecordBand(counters, band);
    Layer& out = Output();
    const Layer& in = InputLayer(0);
    // Clamping uses the input's rect, not the band's. Windows may therefore read across band
    // edges, and the result does not depend on how the output is split.
    const Rect r = *in.Rect();
    for (int32_t y = band.y0; y < band.y1; ++y) {
        host->CheckInterrupt(bandIndex);
        for (int32_t x = band.x0; x < band.x1; ++x)
            for (int c = 0; c < 4; ++c)
                out.PixelAddress(x, y)[c] = BoxMeanChannel(in, r, x, y, radius, c);
    }
}

// --- SeparableBoxFilter ------------------------------------------------------

bool SeparableBoxFilter::Equals(const FilterBase& o) const
{
    auto* p = dynamic_cast<const SeparableBoxFilter*>(&o);
    // Equal radii are not enough: the pass selectors must match too.
    return p && IsSameKind(o) && p->radius == radius && SamePassSelector(*p, *this);
}

void SeparableBoxFilter::RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins)
{
    BeginRender("testSeparableBox", counters, output, ins);
    FilterSeparable::RenderCpu(h, output, ins);
}

void SeparableBoxFilter::RenderBand(const Rect& band, uint64_t, int64_t)
{
    RecordBand(counters, band);
    Layer& out = Output();
    const Layer& in = InputLayer(0);
    for (int32_t y = band.y0; y < band.y1; ++y)
        for (int32_t x = band.x0; x < band.x1; ++x)
            for (int c = 0; c < 4; ++c)
                out.PixelAddress(x, y)[c] = LineMean(in, x, y, 1, 0, radius, c);
}

void SeparableBoxFilter::RenderColumnBand(const Rect& band, uint64_t, int64_t)
{
    // Column bands go to their own counters, so tests can tell the passes apart. Renders are
    // recorded only in the row counters.
    RecordBand(columnCounters, band);
    Layer& out = Output();
    const Layer& in = InputLayer(0);
    for (int32_t y = band.y0; y < band.y1; ++y)
        for (int32_t x = band.x0; x < band.x1; ++x)
            for (int c = 0; c < 4; ++c)
                out.PixelAddress(x, y)[c] = LineMean(in, x, y, 0, 1, radius, c);
}

// --- counting host -----------------------------------------------------------

void CountingLayer::Count(const Rect& r)
{
    if (!IsEmpty(r))
        counts_->allocations.fetch_add(1);
}
void CountingLayer::AllocateLikeInRect(const LayerImplement& other, const Rect& r)
{
    // Counted before forwarding, so an allocation that throws is included.
    Count(r);
    LayerWrapper::AllocateLikeInRect(other, r);
}
void CountingLayer::AllocateLike(const LayerImplement& other)
{
    Count(other.rect);
    LayerWrapper::AllocateLike(other);
}
void CountingLayer::Allocate(const Rect& r, int bits, int channels)
{
    Count(r);
    LayerWrapper::Allocate(r, bits, channels);
}
int CountingLayer::AllocateSize(int w, int h, int bits)
{
    Count({0, 0, w, h});
    return LayerWrapper::AllocateSize(w, h, bits);
}

std::unique_ptr<LayerImplement> CountingHostWrapper::WrapLayerImplement(void* hostLayer)
{
    // The layer keeps a pointer to this wrapper's counts, so the wrapper must outlive it. Wrapping
    // does not raise newLayers, though later allocations through the layer are counted.
    return std::make_unique<CountingLayer>(this, host_, static_cast<const VQ::Host::App::Layer*>(hostLayer), &counts);
}

std::unique_ptr<LayerImplement> CountingHostWrapper::NewLayerImplement()
{
    counts.newLayers.fetch_add(1);
    return std::make_unique<CountingLayer>(this, host_, nullptr, &counts);
}

std::unique_ptr<LayerImplement> MemoryHostWrapper::WrapLayerImplement(void* hostLayer)
{
    auto l = std::make_unique<MemoryLayer>(Rect{0, 0, 0, 0}, 8, 255);
    if (hostLayer) {
        // The cast cannot be checked: the void pointer must come from a LayerImplement pointer,
        // not from an application layer. Null leaves the layer with its empty rect.
        const auto* other = static_cast<const LayerImplement*>(hostLayer);
        l->ViewOf(*other, other->rect);
    }
    return l;
}

std::unique_ptr<LayerImplement> MemoryHostWrapper::NewLayerImplement()
{
    return std::make_unique<MemoryLayer>(Rect{0, 0, 0, 0}, 8, 255);
}

std::unique_ptr<VQ::Host::App::Layer> MakePatternAppLayer(VQ::Host::App::Host& host, const Rect& r, int seed)
{
    // Uses the same formula as PatternSource, so this layer and a source node with the same seed
    // agree at every shared coordinate.
    return MakeAppLayer(host, r, 8, [seed](int32_t x, int32_t y, int c) { return PatternSource::Value(seed, x, y, c); });
}

} // namespace VQ::Test
