// Keeps the last rendered result of its input in a store that outlives the
// render, and hands it out again instead of running the input. When the
// region moved but still overlaps what is stored, only the uncovered strips
// around it are rendered.
#pragma once
#include <cstring>
#include <mutex>
#include <vector>

#include "ip/core/Filter.h"

namespace VQ::IP {

class FilterCache : public FilterBase {
public:
    // The source layer a result was rendered from, as far as the cache can
    // tell it apart from another: the layer object, its memory, geometry,
    // pixel format and scale, and the generation its owner gives it.
    // Addresses come back once memory is freed, and a host may put other
    // pixels into the same memory: an owner that wraps such layers gives
    // every wrap a generation no earlier wrap had.
    struct Source {
        const void* layer = nullptr;
        uint64_t generation = 0;
        const void* data = nullptr;
        Rect rect = kEmptyRect;
        Rect bounds = kEmptyRect;
        int32_t rowStride = 0;
        PixelFormat format;
        float scaleX = 1.0f, scaleY = 1.0f;

        static Source Of(const Layer& l, uint64_t generation = 0);
        // An image that a host renders in tiles, told apart by the number
        // the host gives its tile run (each run one image, unchanged while
        // it lasts) and the image's bounds: the tiles' input layers differ
        // in memory and rectangle, the pixels they show do not.
        static Source OfTileRun(uint64_t run, const Rect& bounds);
        friend bool operator==(const Source& a, const Source& b);
    };

    // Owned by the plug-in object; survives renders and may be shared by
    // renders on several threads (the preview and the batch). The mutex
    // guards every field: a cache node holds it across its whole run, so the
    // store serves one render at a time, and a second render's cache node
    // waits for the first. A cache's input must not reach a cache over the
    // same store, and graphs that hold caches over two stores nest them in
    // the same order.
    struct Store {
        std::recursive_mutex mutex;
        // The stored result. Never changed in place once stored: a render
        // may still read a result handed out before (copy on write).
        LayerPtr layer;
        // The settings the stored result was rendered with, byte for byte,
        // and its source; keyed is false for a result of a node that was
        // given no key.
        std::vector<uint8_t> key;
        Source source;
        bool keyed = false;
        // How often a result was stored (full fills and strip refills): the
        // renders of the cached branch, whatever memory they landed in.
        uint64_t fills = 0;

        template <class Settings>
        bool KeyEquals(const Settings& s) const
        {
            return key.size() == sizeof(Settings) && std::memcmp(key.data(), &s, sizeof(Settings)) == 0;
        }
        template <class Settings>
        void RecordKey(const Settings& s)
        {
            key.assign(reinterpret_cast<const uint8_t*>(&s), reinterpret_cast<const uint8_t*>(&s) + sizeof(Settings));
        }
        // Drops the stored result and its key.
        void Clear()
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            layer.reset();
            key.clear();
            source = Source();
            keyed = false;
        }
    };

    // Drops the store's layer when still armed at the end of its scope: a
    // fill that failed leaves the store empty, and the next run fills it from
    // scratch.
    struct InvalidateGuard {
        Store* store;
        bool armed;
        ~InvalidateGuard()
        {
            if (armed && store)
                store->layer.reset();
        }
    };

    FilterCache(Store* s, const FilterPtr& input) : store(s) { AddInput(input); }

    // What the graph builder does with a new node: gives it the key of the
    // result it needs, the settings (zero-initialised: padding is compared
    // too) and the source layer, and marks it stale when the store holds a
    // result of another key (sourceGeneration: see Source). The key reaches the store only with the result
    // it belongs to, when this node's fill completes: a graph that never
    // runs its cache (cancelled, failed before, replaced) leaves the store
    // as it was. The run compares the keys again, as the store may have
    // been refilled by another graph since.
    template <class Settings>
    void MarkStaleIfChanged(const Settings& settings, const Layer& source, uint64_t sourceGeneration = 0)
    {
        key_.assign(reinterpret_cast<const uint8_t*>(&settings),
                    reinterpret_cast<const uint8_t*>(&settings) + sizeof(Settings));
        source_ = Source::Of(source, sourceGeneration);
        keyed_ = true;
        std::lock_guard<std::recursive_mutex> lock(store->mutex);
        if (store->layer && !KeyMatches())
            stale = 1;
    }

    // The same with the source given as such (a tile run, above).
    template <class Settings>
    void MarkStaleIfChanged(const Settings& settings, const Source& source)
    {
        key_.assign(reinterpret_cast<const uint8_t*>(&settings),
                    reinterpret_cast<const uint8_t*>(&settings) + sizeof(Settings));
        source_ = source;
        keyed_ = true;
        std::lock_guard<std::recursive_mutex> lock(store->mutex);
        if (store->layer && !KeyMatches())
            stale = 1;
    }

    Store* store;
    uint8_t stale = 0;
    // Empty, or the region a fill renders whole together with what the run
    // needs: a caller that renders one image in tiles sets the image's
    // bounds, so that the first tile fills the store for every later one.
    // Stages with wide margins would otherwise be rendered over most of the
    // image once per tile.
    Rect fillRegion = kEmptyRect;

    bool IsValid();
    uint64_t PassCount() const override { return 0; }
    uint64_t GraphPassCount() override;
    // Only a fill of the whole region runs the input once.
    bool RunsInputsOnce() override;
    void RunCpu(Host& host, Layer* target, RenderResult& record, uint8_t& done, int depth) override;
    // The same through a compute context: the input runs on the device
    // road, and the store still keeps host memory.
    void RunGpu(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& record, uint8_t& done,
                int depth) override;
    const char* Name() const override { return "cache"; }
    // A cache that will hand out what it stores asks its input for nothing;
    // one that fills a region asks for that region.
    Rect InputRegion(const Rect& region, int input) override;
    Layer* SourceLayer() override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;

private:
    // The strips of S that the stored rect O does not cover, in render order.
    static std::vector<Rect> Strips(const Rect& s, const Rect& o);
    // With the store's mutex held.
    bool KeyMatches() const;
    bool ValidLocked();
    // What the next run will do with its input (mutex held): nothing, the
    // strips the stored layer leaves, or a fill of the whole region. The run
    // and the render's pass count both take it from here. region (when
    // given) receives the region of a whole fill the graph below was not
    // prepared for (a fill region, or the input asked again after it was
    // asked for nothing), empty otherwise.
    enum class Fill { None, Strips, Whole };
    Fill NextFillLocked(Rect* region, std::vector<Rect>* strips);
    // Whether the store holds this key's result over r (mutex held).
    bool ServesLocked(const Rect& r);
    // The road the input runs on: the CPU's (no context), or the device
    // run's, with its context and format layer. The CPU and device runs of
    // the cache differ only in it.
    struct Road {
        GPGPUContext* context = nullptr;
        Layer* formatLayer = nullptr;
    };
    // The run of either road: hands out the stored result, or fills the
    // store through the input on road first.
    void Run(Host& host, const Road& road, RenderResult& record, uint8_t& done, int depth);
    LayerPtr Refill(Host& host, const Road& road, const Layer& stored, int depth);
    // A fill of the whole region; on the device road device receives the
    // input's device copy, which the caller hands on with the result.
    LayerPtr FullFill(Host& host, const Road& road, int depth, std::shared_ptr<GPGPULayer>& device);
    // A full fill of region r: through the input as the render prepared it
    // when it was asked for r, else through the input asked for r anew.
    LayerPtr FillRegion(Host& host, const Road& road, const Rect& r, int depth, std::shared_ptr<GPGPULayer>& device);
    void RunInput(Host& host, const Road& road, Layer* target, RenderResult& record, uint8_t& done, int depth);

    std::vector<uint8_t> key_;
    Source source_;
    bool keyed_ = false;
    // Set when the last request asked the input for nothing.
    bool inputSkipped_ = false;
};

} // namespace VQ::IP
