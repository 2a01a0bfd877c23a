// Small graph nodes and a counting host for tests of the graph run and of
// filters built on it. Pixel nodes work on 8-bit, 4-channel layers.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/TestLayers.h"

namespace VQ::Test {

// Per-node counters; atomic because bands run on several threads.
struct NodeCounters {
    std::atomic<int> renders{0};   // RenderCpu calls
    std::atomic<int64_t> rows{0};  // rows written by all bands
    std::mutex lock;
    std::vector<Rect> outputs;     // output rect of every RenderCpu, in order
    std::vector<Rect> bands;       // every band rect, in call order (row pass)

    void Reset()
    {
        renders = 0;
        rows = 0;
        std::lock_guard<std::mutex> g(lock);
        outputs.clear();
        bands.clear();
    }
};

// Called for every row a band is about to write: (row, band index).
using RowHook = std::function<void(int32_t y, uint64_t band)>;

// A leaf with a deterministic 8-bit pattern and a pass count of 1.
class PatternSource : public FilterBase {
public:
    explicit PatternSource(int seed = 0, Rect bounds = kInfiniteRect) : seed(seed), bounds(bounds) {}
    static uint8_t Value(int seed, int32_t x, int32_t y, int c)
    {
        // Unsigned: the pattern wraps the same way at any coordinate.
        return static_cast<uint8_t>(static_cast<uint32_t>(x) * 7u + static_cast<uint32_t>(y) * 13u +
                                    static_cast<uint32_t>(c) * 31u + static_cast<uint32_t>(seed) * 5u);
    }

    int seed;
    Rect bounds;
    NodeCounters counters;

    const char* Name() const override { return "testPattern"; }
    bool Equals(const FilterBase& o) const override;
    Rect Bounds() override { return bounds; }
    void RenderCpu(VQ::IP::Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

// out = saturate(in + add) on every channel. Reports progress every 32 rows
// and checks for cancellation on every row. A node with foldInputs set folds
// a point node below it into itself when both add with the same sign (two
// saturating adds of one sign equal one add of their sum; of mixed signs
// they do not).
class PointFilter : public Filter {
public:
    explicit PointFilter(const FilterPtr& input, int add = 1) : add(add) { AddInput(input); }

    int add;
    uint64_t passes = 1;
    bool foldInputs = false;
    RowHook onRow;
    NodeCounters counters;

    uint64_t PassCount() const override { return passes; }
    const char* Name() const override { return "testPoint"; }
    bool Equals(const FilterBase& o) const override;
    bool CanFuseInput() const override { return true; }
    int Merge(const FilterPtr& input) override;
    void RenderCpu(VQ::IP::Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

// out = saturate(sum of all inputs); Bounds by CombinedBounds (intersection
// unless boundsMode says otherwise).
class AddFilter : public Filter {
public:
    AddFilter(std::initializer_list<FilterPtr> ins)
    {
        boundsMode = 1;
        for (const FilterPtr& in : ins)
            AddInput(in);
    }
    NodeCounters counters;

    const char* Name() const override { return "testAdd"; }
    bool CanFuseInput() const override { return true; }
    Rect Bounds() override { return CombinedBounds(); }
    void RenderCpu(VQ::IP::Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

// Mean over a (2r+1) x (2r+1) window, rounded half up; the window is clamped
// to the pixels the input delivers (edge pixels repeat).
class BoxFilter : public Filter {
public:
    BoxFilter(const FilterPtr& input, int radius) : radius(radius) { AddInput(input); }
    int radius;
    NodeCounters counters;

    const char* Name() const override { return "testBox"; }
    bool Equals(const FilterBase& o) const override;
    Rect InputRegion(const Rect& region, int input) override
    {
        return ExpandedInputRegion(region, {-radius, -radius, radius, radius}, input);
    }
    void RenderCpu(VQ::IP::Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

// The same box mean as BoxFilter, as a row pass and a column pass (each pass
// rounds, so it differs slightly from the 2-D mean).
class SeparableBoxFilter : public FilterSeparable {
public:
    SeparableBoxFilter(const FilterPtr& input, int radius) : radius(radius) { AddInput(input); }
    int radius;
    NodeCounters counters;       // row pass
    NodeCounters columnCounters; // column pass

    const char* Name() const override { return "testSeparableBox"; }
    bool Equals(const FilterBase& o) const override;
    Rect InputRegion(const Rect& region, int input) override
    {
        return ExpandedInputRegion(region, {-radius, -radius, radius, radius}, input);
    }
    void RenderCpu(VQ::IP::Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderColumnBand(const Rect& band, uint64_t bandIndex, int64_t width) override;
};

// Reference results computed directly, without the graph.
// Channel c of the box mean of an 8-bit layer at (x, y), window clamped to rect.
uint8_t BoxMean(const Layer& in, const Rect& rect, int32_t x, int32_t y, int radius, int c);

// How many layers a host made and how many pixel buffers they allocated.
struct AllocationCounts {
    std::atomic<int> newLayers{0};
    std::atomic<int> allocations{0};  // Allocate*, non-empty rect
    void Reset()
    {
        newLayers = 0;
        allocations = 0;
    }
};

// An application layer wrapper that counts its allocations.
class CountingLayer : public LayerWrapper<VQ::Host::App::Layer> {
public:
    CountingLayer(VQ::IP::Host* wrapper, VQ::Host::App::Host* host, const VQ::Host::App::Layer* l, AllocationCounts* c)
        : LayerWrapper(wrapper, host, l), counts_(c)
    {
    }
    void AllocateLikeInRect(const LayerImplement& other, const Rect& r) override;
    void AllocateLike(const LayerImplement& other) override;
    void Allocate(const Rect& r, int bits, int channels) override;
    int AllocateSize(int w, int h, int bits) override;

private:
    void Count(const Rect& r);
    AllocationCounts* counts_;
};

class CountingHostWrapper : public HostWrapper<VQ::Host::App::Host> {
public:
    using HostWrapper::HostWrapper;
    AllocationCounts counts;
    std::unique_ptr<LayerImplement> WrapLayerImplement(void* hostLayer) override;
    std::unique_ptr<LayerImplement> NewLayerImplement() override;
};

// An application host whose wrapper counts layers and allocations.
struct CountingHost {
    VQ::Host::App::Host app;
    CountingHostWrapper wrapper{app};
    explicit CountingHost(uint64_t threads = 0) { app.threadCount.store(threads); }
    VQ::IP::Host& host() { return wrapper; }
    AllocationCounts& counts() { return wrapper.counts; }
};

// An application host whose layers are MemoryLayers, so that graphs over
// layers of any depth, white value and channel order render with it (the
// application's own layers are 8, 16 or 32-bit RGBA only). WrapLayer takes a
// LayerImplement and views it.
class MemoryHostWrapper : public HostWrapper<VQ::Host::App::Host> {
public:
    using HostWrapper::HostWrapper;
    std::unique_ptr<LayerImplement> WrapLayerImplement(void* hostLayer) override;
    std::unique_ptr<LayerImplement> NewLayerImplement() override;
};

struct MemoryHost {
    VQ::Host::App::Host app;
    MemoryHostWrapper wrapper{app};
    explicit MemoryHost(uint64_t threads = 0) { app.threadCount.store(threads); }
    VQ::IP::Host& host() { return wrapper; }
};

// An 8-bit application layer filled with PatternSource's values (seed).
std::unique_ptr<VQ::Host::App::Layer> MakePatternAppLayer(VQ::Host::App::Host& host, const Rect& r, int seed = 0);

} // namespace VQ::Test
