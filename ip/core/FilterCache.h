// Keeps the last rendered result of its input in a store that outlives the
// render, and hands it out again instead of running the input. When the
// region moved but still overlaps what is stored, only the uncovered strips
// around it are rendered.
#pragma once
#include <cstring>
#include <vector>

#include "ip/core/Filter.h"

namespace VQ::IP {

class FilterCache : public FilterBase {
public:
    // Owned by the plug-in object; survives renders.
    struct Store {
        LayerPtr layer;
        // The settings the stored result was rendered with, byte for byte.
        std::vector<uint8_t> key;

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
    };

    // Drops the store's layer when still armed at the end of its scope, so
    // that a half-filled store is never reused.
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

    // What the graph builder does with a new node: records the key when the
    // store is empty; marks the node stale when the key or the source's scale
    // changed. Settings must be zero-initialised (padding is compared too).
    template <class Settings>
    void MarkStaleIfChanged(const Settings& settings, float sourceScaleX, float sourceScaleY)
    {
        if (!store->layer) {
            store->RecordKey(settings);
            return;
        }
        if (!store->KeyEquals(settings)) {
            store->RecordKey(settings);
            stale = 1;
        }
        float sx, sy;
        store->layer->Scale(sx, sy);
        if (sx != sourceScaleX || sy != sourceScaleY)
            stale = 1;
    }

    Store* store;
    uint8_t stale = 0;

    bool IsValid();
    uint64_t PassCount() const override { return 0; }
    uint64_t GraphPassCount() override;
    void RunCpu(Host& host, Layer* target, RenderResult& record, uint8_t& done, int depth) override;
    const char* Name() const override { return "cache"; }
    Layer* SourceLayer() override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;

private:
    // The strips of S that the stored rect O does not cover, in render order.
    static std::vector<Rect> Strips(const Rect& s, const Rect& o);
    void Refill(Host& host, Layer& stored, int depth);
    void FullFill(Host& host, int depth);
};

} // namespace VQ::IP
