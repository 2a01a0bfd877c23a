// The result cache: hand-out, strip refill on pan and grow, full fill, stale
// results and failures during a fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "ip/core/FilterCache.h"
#include "ip/core/RectPredicates.h"
#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

int Sat(int v) { return std::clamp(v, 0, 255); }

std::string Str(const std::vector<Rect>& v)
{
    std::ostringstream s;
    for (const Rect& r : v)
        s << "{" << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1 << "} ";
    return s.str();
}

const Rect kImage{0, 0, 64, 48};

// The sub-graph below the cache, built fresh for every render as the plug-in
// does: two point nodes, or a box with a margin over a point node.
enum class SubGraph { Points, Margin };

struct Graph {
    std::shared_ptr<PointFilter> inner;   // directly over the layer
    std::shared_ptr<Filter> outer;        // the cache's input
    NodeCounters* outerCounters;
    std::shared_ptr<FilterCache> cache;
    FilterPtr top;
};

class CacheTest : public ::testing::Test {
protected:
    TestHost t{3};
    std::unique_ptr<VQ::Host::App::Layer> app = MakePatternAppLayer(t.app, kImage, 6);
    LayerPtr layer = t.host().WrapLayer(app.get());
    FilterCache::Store store;

    Graph Build(SubGraph kind, bool consumer)
    {
        Graph g;
        g.inner = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 3);
        if (kind == SubGraph::Points) {
            auto p = std::make_shared<PointFilter>(g.inner, 4);
            g.outerCounters = &p->counters;
            g.outer = p;
        } else {
            auto b = std::make_shared<BoxFilter>(g.inner, 2);
            g.outerCounters = &b->counters;
            g.outer = b;
        }
        g.cache = std::make_shared<FilterCache>(&store, g.outer);
        g.top = consumer ? FilterPtr(std::make_shared<PointFilter>(g.cache, 1)) : FilterPtr(g.cache);
        return g;
    }

    // What the cache's input produces at (x, y).
    static int Cached(SubGraph kind, int32_t x, int32_t y, int c)
    {
        auto inner = [&](int32_t xx, int32_t yy) {
            xx = std::clamp(xx, kImage.x0, kImage.x1 - 1);
            yy = std::clamp(yy, kImage.y0, kImage.y1 - 1);
            return Sat(PatternSource::Value(6, xx, yy, c) + 3);
        };
        if (kind == SubGraph::Points)
            return Sat(inner(x, y) + 4);
        int s = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                s += inner(x + dx, y + dy);
        return (s + 12) / 25;
    }

    // GraphPassCount of a fresh graph over the store, prepared for region.
    uint64_t PassCountFor(SubGraph kind, const Rect& region, bool stale)
    {
        Graph g = Build(kind, false);
        g.cache->stale = stale;
        g.cache->Request(region, Layer::Format(*layer));
        FilterBase::SaveGraphRegion(*g.cache);
        return g.cache->GraphPassCount();
    }

    ::testing::AssertionResult Check(const Layer& l, const Rect& r, SubGraph kind, int add)
    {
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    if (At8(l, x, y, c) != Sat(Cached(kind, x, y, c) + add))
                        return ::testing::AssertionFailure()
                               << "pixel (" << x << "," << y << ") channel " << c << ": " << int(At8(l, x, y, c))
                               << " instead of " << Sat(Cached(kind, x, y, c) + add);
        return ::testing::AssertionSuccess();
    }
};

struct Step {
    const char* name;
    Rect region;
    bool stale;
    std::vector<Rect> rendered;  // what the cache's input rendered, in order
    uint64_t strips;             // GraphPassCount in units of the plain count; ~0: the plain count
};

constexpr uint64_t kPlain = ~uint64_t(0);

const Step kSteps[] = {
    {"first render fills", {10, 10, 40, 30}, false, {{10, 10, 40, 30}}, kPlain},
    {"same region: nothing runs", {10, 10, 40, 30}, false, {}, 0},
    {"pan right by 10: one strip", {20, 10, 50, 30}, false, {{40, 10, 50, 30}}, 1},
    {"grow on all sides: top, left, right, bottom",
     {15, 5, 55, 35},
     false,
     {{15, 5, 55, 10}, {15, 10, 20, 30}, {50, 10, 55, 30}, {15, 30, 55, 35}},
     4},
    {"pan up and left: strips clipped to the region", {5, 0, 45, 30}, false, {{5, 0, 45, 5}, {5, 5, 15, 30}}, 2},
    {"disjoint region: full fill", {0, 38, 10, 48}, false, {{0, 38, 10, 48}}, kPlain},
    {"touching region: a strip", {10, 38, 20, 48}, false, {{10, 38, 20, 48}}, 1},
    {"stale: full refill", {10, 38, 20, 48}, true, {{10, 38, 20, 48}}, kPlain},
    {"inside the stored rect: nothing runs", {12, 40, 18, 46}, false, {}, 0},
};

TEST_F(CacheTest, PanAndGrowRefillTable)
{
    for (SubGraph kind : {SubGraph::Points, SubGraph::Margin}) {
        for (bool consumer : {false, true}) {
            store.layer.reset();
            for (const Step& s : kSteps) {
                SCOPED_TRACE(std::string(s.name) + (kind == SubGraph::Margin ? ", margin" : ", points") +
                             (consumer ? ", under a consumer" : ""));
                const uint64_t plain = kind == SubGraph::Points ? 2 : 2;
                const uint64_t expectedCount = s.strips == kPlain ? plain : s.strips * plain;
                EXPECT_EQ(PassCountFor(kind, s.region, s.stale), expectedCount);

                Graph g = Build(kind, consumer);
                g.cache->stale = s.stale;
                LayerPtr target = t.host().NewLayer();
                target->Allocate(s.region, 8, 4);
                FilterBase::RenderCpuInto(*g.top, t.host(), *target);

                EXPECT_EQ(Str(g.outerCounters->outputs), Str(s.rendered));
                EXPECT_TRUE(Check(*target, s.region, kind, consumer ? 1 : 0));
                ASSERT_TRUE(store.layer);
                EXPECT_TRUE(RectContains(*store.layer->Rect(), s.region));
                // The store keeps the input's pixels: no consumer wrote into it.
                EXPECT_TRUE(Check(*store.layer, s.region, kind, 0));
                EXPECT_NE(store.layer->Data(), target->Data());
                if (!consumer) {
                    EXPECT_EQ(t.app.progressState.level[1].count, expectedCount);
                }
                EXPECT_EQ(g.cache->stale, 0);
            }
        }
    }
}

TEST_F(CacheTest, FailureDuringAFillEmptiesTheStore)
{
    struct Case {
        const char* name;
        bool filledBefore;
        Rect region;
    };
    const Case cases[] = {
        {"full fill", false, {0, 0, 20, 20}},
        {"strip refill", true, {5, 0, 25, 20}},
    };
    for (const Case& c : cases) {
        store.layer.reset();
        if (c.filledBefore) {
            Graph g = Build(SubGraph::Points, false);
            LayerPtr target = t.host().NewLayer();
            target->Allocate({0, 0, 20, 20}, 8, 4);
            FilterBase::RenderCpuInto(*g.top, t.host(), *target);
            ASSERT_TRUE(store.layer) << c.name;
        }
        Graph g = Build(SubGraph::Points, false);
        g.inner->onRow = [](int32_t, uint64_t) { throw VQ::Exception("fill failed"); };
        LayerPtr target = t.host().NewLayer();
        target->Allocate(c.region, 8, 4);
        try {
            FilterBase::RenderCpuInto(*g.top, t.host(), *target);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), "fill failed") << c.name;
        }
        EXPECT_FALSE(store.layer) << c.name;

        // The next render fills from scratch.
        Graph again = Build(SubGraph::Points, false);
        FilterBase::RenderCpuInto(*again.top, t.host(), *target);
        EXPECT_EQ(Str(again.outerCounters->outputs), Str({c.region})) << c.name;
        EXPECT_TRUE(Check(*target, c.region, SubGraph::Points, 0)) << c.name;
    }
}

TEST_F(CacheTest, StoredLayerWithoutPixelsFillsFully)
{
    store.layer = t.host().NewLayer();
    const Rect region{0, 0, 8, 8};
    EXPECT_EQ(PassCountFor(SubGraph::Points, region, false), 2u);
    Graph g = Build(SubGraph::Points, false);
    LayerPtr target = t.host().NewLayer();
    target->Allocate(region, 8, 4);
    FilterBase::RenderCpuInto(*g.top, t.host(), *target);
    EXPECT_EQ(Str(g.outerCounters->outputs), Str({region}));
    EXPECT_TRUE(Check(*target, region, SubGraph::Points, 0));
}

TEST_F(CacheTest, SharedBetweenTwoConsumers)
{
    for (int render = 0; render < 2; ++render) {
        Graph g = Build(SubGraph::Margin, false);
        auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{
            std::make_shared<PointFilter>(g.cache, 1), std::make_shared<PointFilter>(g.cache, 2)});
        const Rect region{4, 4, 30, 20};
        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*top, t.host(), *target);
        EXPECT_EQ(g.outerCounters->renders.load(), render == 0 ? 1 : 0);
        for (int32_t y = region.y0; y < region.y1; ++y)
            for (int32_t x = region.x0; x < region.x1; ++x) {
                int v = Cached(SubGraph::Margin, x, y, 2);
                ASSERT_EQ(At8(*target, x, y, 2), Sat(Sat(v + 1) + Sat(v + 2))) << x << "," << y;
            }
        EXPECT_TRUE(Check(*store.layer, region, SubGraph::Margin, 0));
    }
}

TEST_F(CacheTest, NodeSharedWithABranchOutsideTheCache)
{
    // The point node feeds the cached box and, beside the cache, another
    // consumer; strip refills must not disturb what that consumer reads.
    const Rect regions[] = {{10, 10, 40, 30}, {20, 10, 50, 30}, {15, 5, 55, 35}};
    for (const Rect& region : regions) {
        Graph g = Build(SubGraph::Margin, false);
        auto beside = std::make_shared<PointFilter>(g.inner, 10);
        auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{g.cache, beside});
        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*top, t.host(), *target);
        for (int32_t y = region.y0; y < region.y1; ++y)
            for (int32_t x = region.x0; x < region.x1; ++x) {
                int inner = Sat(PatternSource::Value(6, x, y, 0) + 3);
                ASSERT_EQ(At8(*target, x, y, 0), Sat(Cached(SubGraph::Margin, x, y, 0) + Sat(inner + 10)))
                    << x << "," << y;
            }
        EXPECT_TRUE(Check(*store.layer, region, SubGraph::Margin, 0));
    }
}

TEST_F(CacheTest, BareLayerIsCopiedIntoTheStore)
{
    auto leaf = std::make_shared<FilterLayer>(layer.get());
    auto cache = std::make_shared<FilterCache>(&store, leaf);
    const Rect region{0, 0, 9, 7};
    LayerPtr target = t.host().NewLayer();
    target->Allocate(region, 8, 4);
    FilterBase::RenderCpuInto(*cache, t.host(), *target);
    ASSERT_TRUE(store.layer && store.layer->IsValid());
    EXPECT_NE(store.layer->Data(), layer->Data());  // never a view of the host's layer
    EXPECT_TRUE(SamePixels(*store.layer, *layer, region));
    EXPECT_TRUE(SamePixels(*target, *layer, region));
}

TEST_F(CacheTest, ConsumerWithAMarginAboveTheCache)
{
    // The consumer needs more of the cache than the region rendered.
    const Rect regions[] = {{10, 10, 40, 30}, {10, 10, 40, 30}, {20, 10, 50, 30}, {15, 5, 55, 35}};
    for (const Rect& region : regions) {
        Graph g = Build(SubGraph::Points, false);
        auto top = std::make_shared<BoxFilter>(g.cache, 1);
        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*top, t.host(), *target);
        for (int32_t y = region.y0; y < region.y1; ++y)
            for (int32_t x = region.x0; x < region.x1; ++x) {
                int s = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        s += Cached(SubGraph::Points, std::clamp(x + dx, kImage.x0, kImage.x1 - 1),
                                    std::clamp(y + dy, kImage.y0, kImage.y1 - 1), 1);
                ASSERT_EQ(At8(*target, x, y, 1), (s + 4) / 9) << x << "," << y;
            }
    }
}

TEST_F(CacheTest, TargetBeyondTheImageIsExtendedOnEveryRender)
{
    // The run puts an edge-extending node over the cache; the cache must
    // not fill the area outside its input's Bounds.
    const Rect region{40, 30, 70, 60};  // reaches past the right and bottom edges
    for (int render = 0; render < 3; ++render) {
        Graph g = Build(SubGraph::Points, false);
        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*g.top, t.host(), *target);
        for (int32_t y = region.y0; y < region.y1; ++y)
            for (int32_t x = region.x0; x < region.x1; ++x)
                ASSERT_EQ(At8(*target, x, y, 0), Cached(SubGraph::Points, x, y, 0)) << "render " << render << " at " << x << "," << y;
        EXPECT_EQ(g.outerCounters->renders.load(), render == 0 ? 1 : 0) << render;
    }
}

struct Settings {
    int32_t amount;
    float radius;
};

Settings MakeSettings(int32_t amount, float radius = 1.5f)
{
    Settings s{};  // zeroed padding: the key is compared byte for byte
    s.amount = amount;
    s.radius = radius;
    return s;
}

TEST_F(CacheTest, KeyOfTheStoredResultTellsSettingsSourceAndDepthApart)
{
    // Sources the cache is rendered over: the fixture's layer, another
    // 8-bit layer of the same size, a 16-bit layer of the same size.
    auto otherApp = MakePatternAppLayer(t.app, kImage, 9);
    LayerPtr other = t.host().WrapLayer(otherApp.get());
    auto deepApp = MakeAppLayer(t.app, kImage, 16, [](int32_t x, int32_t y, int c) { return x * 300 + y * 7 + c; });
    LayerPtr deep = t.host().WrapLayer(deepApp.get());
    struct Step {
        const char* name;
        int32_t amount;
        float radius;
        Layer* source;
        bool served;  // handed out from the store without running the input
        uint64_t generation = 0;  // the source's: other pixels in the same memory
    };
    const Step steps[] = {
        {"first render fills", 1, 1.5f, layer.get(), false},
        {"same key is served", 1, 1.5f, layer.get(), true},
        {"another setting refills", 1, 2.5f, layer.get(), false},
        {"another source layer refills", 1, 2.5f, other.get(), false},
        {"a source of another depth refills", 1, 2.5f, deep.get(), false},
        {"same again is served", 1, 2.5f, deep.get(), true},
        {"back to the first source refills", 1, 2.5f, layer.get(), false},
        {"the same layer with other pixels refills", 1, 2.5f, layer.get(), false, 7},
        {"those pixels again are served", 1, 2.5f, layer.get(), true, 7},
    };
    const Rect region{3, 2, 40, 30};
    uint64_t fills = store.fills;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        auto cache = std::make_shared<FilterCache>(&store, std::make_shared<FilterLayer>(s.source));
        const LayerPtr before = store.layer;
        const std::vector<uint8_t> keyBefore = store.key;
        cache->MarkStaleIfChanged(MakeSettings(s.amount, s.radius), *s.source, s.generation);
        EXPECT_EQ(cache->stale, before && !s.served ? 1 : 0);
        // Nothing reaches the store before the node ran.
        EXPECT_EQ(store.layer, before);
        EXPECT_EQ(store.key, keyBefore);

        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, s.source->BitsPerChannel(), 4);
        FilterBase::RenderCpuInto(*cache, t.host(), *target);
        EXPECT_TRUE(SamePixels(*target, *s.source, region));
        EXPECT_EQ(store.layer == before, s.served);
        EXPECT_EQ(store.fills - fills, s.served ? 0u : 1u);
        fills = store.fills;
        EXPECT_TRUE(store.KeyEquals(MakeSettings(s.amount, s.radius)));
    }
}

// A graph whose cached input adds the settings' amount to the layer.
struct KeyedGraph {
    std::shared_ptr<PointFilter> input;
    std::shared_ptr<FilterCache> cache;
};

KeyedGraph BuildKeyed(FilterCache::Store& store, Layer& source, int32_t amount)
{
    KeyedGraph g;
    g.input = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(&source), amount);
    g.cache = std::make_shared<FilterCache>(&store, g.input);
    g.cache->MarkStaleIfChanged(MakeSettings(amount), source);
    return g;
}

TEST_F(CacheTest, NewKeyReachesTheStoreOnlyWithItsResult)
{
    // A graph built with new settings that never fills its cache must not
    // leave the new key on the old pixels.
    enum class Fate { NeverRendered, FailedBeforeTheCache, Cancelled };
    for (Fate fate : {Fate::NeverRendered, Fate::FailedBeforeTheCache, Fate::Cancelled}) {
        SCOPED_TRACE(static_cast<int>(fate));
        store.Clear();
        const Rect region{4, 4, 36, 28};
        {
            KeyedGraph first = BuildKeyed(store, *layer, 4);
            LayerPtr target = t.host().NewLayer();
            target->Allocate(region, 8, 4);
            FilterBase::RenderCpuInto(*first.cache, t.host(), *target);
        }
        {
            KeyedGraph changed = BuildKeyed(store, *layer, 9);
            if (fate == Fate::FailedBeforeTheCache) {
                // A sibling with a deeper sub-graph runs first and fails.
                auto leaf = std::make_shared<FilterLayer>(layer.get());
                auto failing = std::make_shared<PointFilter>(
                    std::make_shared<PointFilter>(std::make_shared<PointFilter>(leaf, 1), 1), 1);
                failing->onRow = [](int32_t, uint64_t) { throw VQ::Exception("sibling failed"); };
                auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{failing, changed.cache});
                LayerPtr target = t.host().NewLayer();
                target->Allocate(region, 8, 4);
                EXPECT_THROW(FilterBase::RenderCpuInto(*top, t.host(), *target), VQ::Exception);
                EXPECT_EQ(changed.input->counters.renders.load(), 0);
            } else if (fate == Fate::Cancelled) {
                // Cancelled inside the cache's own input.
                changed.input->onRow = [](int32_t, uint64_t) { throw VQ::Interrupted(); };
                LayerPtr target = t.host().NewLayer();
                target->Allocate(region, 8, 4);
                EXPECT_THROW(FilterBase::RenderCpuInto(*changed.cache, t.host(), *target), VQ::Interrupted);
            }
        }
        KeyedGraph again = BuildKeyed(store, *layer, 9);
        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*again.cache, t.host(), *target);
        for (int32_t y = region.y0; y < region.y1; ++y)
            for (int32_t x = region.x0; x < region.x1; ++x)
                ASSERT_EQ(At8(*target, x, y, 1), Sat(PatternSource::Value(6, x, y, 1) + 9)) << x << "," << y;
    }
}

TEST_F(CacheTest, HandedOutResultIsNotChangedByALaterRefill)
{
    // A render holds what the store handed it; a later render that pans
    // (strips) or refills must not change it under the holder.
    const Rect first{10, 10, 40, 30};
    Graph g = Build(SubGraph::Points, false);
    LayerPtr target = t.host().NewLayer();
    target->Allocate(first, 8, 4);
    FilterBase::RenderCpuInto(*g.top, t.host(), *target);
    const LayerPtr held = store.layer;
    ASSERT_TRUE(held);
    const uint8_t* data = held->Data();
    for (const Rect& next : {Rect{20, 10, 50, 30}, Rect{0, 0, 64, 48}}) {
        Graph h = Build(SubGraph::Points, false);
        h.cache->stale = next.x0 == 0;  // the second one refills fully
        LayerPtr out = t.host().NewLayer();
        out->Allocate(next, 8, 4);
        FilterBase::RenderCpuInto(*h.top, t.host(), *out);
        EXPECT_TRUE(Check(*out, next, SubGraph::Points, 0));
        EXPECT_NE(store.layer, held);
        EXPECT_EQ(*held->Rect(), first);
        EXPECT_EQ(held->Data(), data);
        EXPECT_TRUE(Check(*held, first, SubGraph::Points, 0));
    }
}

TEST(CacheConcurrency, TwoRendersOnTwoHostsShareOneStore)
{
    // The preview and the batch: two threads, a host each, fresh graphs over
    // one store, panning and switching settings so that the store is served,
    // refilled by strips and refilled fully while the other thread uses it.
    // Every render is compared with a reference pixel by pixel.
    TestHost sourceHost;
    const Rect image{0, 0, 48, 40};
    auto app = MakePatternAppLayer(sourceHost.app, image, 2);
    LayerPtr source = sourceHost.host().WrapLayer(app.get());
    FilterCache::Store store;
    const Rect regions[] = {{0, 0, 24, 20}, {6, 4, 30, 24}, {0, 0, 48, 40}, {20, 16, 44, 36}, {2, 30, 40, 40}};
    std::atomic<int> wrong{0}, failed{0};
    auto worker = [&](int id) {
        TestHost t(2);
        for (int i = 0; i < 24; ++i) {
            const Rect& r = regions[(i + id * 2) % 5];
            const int32_t amount = (i / 3 + id) % 2 == 0 ? 5 : 11;
            KeyedGraph g = BuildKeyed(store, *source, amount);
            // A consumer with a margin reads the handed-out result.
            auto top = std::make_shared<BoxFilter>(g.cache, 1);
            LayerPtr out = t.host().NewLayer();
            out->Allocate(r, 8, 4);
            try {
                FilterBase::RenderCpuInto(*top, t.host(), *out);
            } catch (...) {
                ++failed;
                continue;
            }
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x) {
                    int sum = 0;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            sum += Sat(PatternSource::Value(2, std::clamp(x + dx, image.x0, image.x1 - 1),
                                                            std::clamp(y + dy, image.y0, image.y1 - 1), 0) +
                                       amount);
                    if (At8(*out, x, y, 0) != (sum + 4) / 9)
                        ++wrong;
                }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CacheTest, ValidStoreIsTheSourceLayer)
{
    Graph g = Build(SubGraph::Points, false);
    LayerPtr target = t.host().NewLayer();
    target->Allocate({0, 0, 16, 16}, 8, 4);
    FilterBase::RenderCpuInto(*g.top, t.host(), *target);
    Graph h = Build(SubGraph::Points, false);
    h.cache->Request({2, 2, 8, 8}, Layer::Format(*layer));
    FilterBase::SaveGraphRegion(*h.cache);
    EXPECT_TRUE(h.cache->IsValid());
    EXPECT_EQ(h.cache->SourceLayer(), store.layer.get());
    LayerPtr out = t.host().NewLayer();
    out->Allocate({2, 2, 8, 8}, 8, 4);
    h.cache->RenderCpu(t.host(), *out, {});
    EXPECT_TRUE(Check(*out, {2, 2, 8, 8}, SubGraph::Points, 0));
    h.cache->stale = 1;
    EXPECT_FALSE(h.cache->IsValid());
    EXPECT_EQ(h.cache->SourceLayer(), nullptr);
}

} // namespace

TEST_F(CacheTest, FillRegionIsRenderedWithTheFirstTileAndServesTheOthers)
{
    // An image rendered tile by tile, the cached branch reading around each
    // pixel and a consumer with a margin above the cache: the branch renders
    // once, over the fill region and what the first tile needs, and every
    // tile gets the pixels the branch gives over the whole image.
    struct Case {
        const char* name;
        Rect fill;
        Rect firstRendered;
    };
    const Case cases[] = {
        {"fill region is the image", kImage, kImage},
        // The first tile needs {-1, -1, 21, 17} clipped to the image by the
        // consumer's margin; the fill adds its own region to that.
        {"fill region smaller than the first tile's need", {0, 0, 8, 8}, {0, 0, 21, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Clear();
        std::vector<Rect> rendered;
        for (int32_t ty = 0; ty < kImage.y1; ty += 16)
            for (int32_t tx = 0; tx < kImage.x1; tx += 20) {
                const Rect tile{tx, ty, std::min(tx + 20, kImage.x1), std::min(ty + 16, kImage.y1)};
                Graph g = Build(SubGraph::Margin, false);
                g.cache->fillRegion = c.fill;
                auto beside = std::make_shared<PointFilter>(g.inner, 10);
                auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{
                    std::make_shared<BoxFilter>(g.cache, 1), beside});
                LayerPtr target = t.host().NewLayer();
                target->Allocate(tile, 8, 4);
                FilterBase::RenderCpuInto(*top, t.host(), *target);
                for (const Rect& r : g.outerCounters->outputs)
                    rendered.push_back(r);
                for (int32_t y = tile.y0; y < tile.y1; ++y)
                    for (int32_t x = tile.x0; x < tile.x1; ++x) {
                        int s = 0;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx)
                                s += Cached(SubGraph::Margin, std::clamp(x + dx, kImage.x0, kImage.x1 - 1),
                                            std::clamp(y + dy, kImage.y0, kImage.y1 - 1), 2);
                        const int inner = Sat(PatternSource::Value(6, x, y, 2) + 3);
                        ASSERT_EQ(At8(*target, x, y, 2), Sat((s + 4) / 9 + Sat(inner + 10)))
                            << "tile " << tx << "," << ty << " pixel " << x << "," << y;
                    }
            }
        // The first tile rendered the branch over the fill region and its own
        // need; with the whole image filled, no later tile ran it again.
        ASSERT_FALSE(rendered.empty());
        EXPECT_EQ(Str({rendered[0]}), Str({c.firstRendered}));
        if (c.fill == kImage) {
            EXPECT_EQ(rendered.size(), 1u) << Str(rendered);
        }
    }
}

TEST_F(CacheTest, InputIsAskedOnlyForWhatTheCacheWillRender)
{
    // Tiles of one image as above: the first tile's cache will fill the fill
    // region, so its input is asked for all of it; once the store holds the
    // image, a later tile's cache asks its input for nothing and the layer
    // below is asked only for what the node beside the cache reads; a store
    // of other settings asks for the tile's need again.
    const PixelFormat format = Layer::Format(*layer);
    auto prepare = [&](const Rect& tile, bool stale) {
        Graph g = Build(SubGraph::Margin, false);
        g.cache->fillRegion = kImage;
        g.cache->stale = stale;
        auto beside = std::make_shared<PointFilter>(g.inner, 10);
        g.top = std::make_shared<AddFilter>(
            std::initializer_list<FilterPtr>{std::make_shared<BoxFilter>(g.cache, 1), beside});
        g.top->Request(tile, format);
        return g;
    };
    const Rect first{0, 0, 20, 16}, later{20, 16, 37, 29};
    store.Clear();
    {
        Graph g = prepare(first, false);
        EXPECT_TRUE(RectContains(g.outer->requestedRegion, kImage)) << Str({g.outer->requestedRegion});
        LayerPtr target = t.host().NewLayer();
        target->Allocate(first, 8, 4);
        FilterBase::RenderCpuInto(*g.top, t.host(), *target);
    }
    ASSERT_TRUE(store.layer);
    {
        Graph g = prepare(later, false);
        EXPECT_TRUE(IsEmpty(g.outer->requestedRegion)) << Str({g.outer->requestedRegion});
        EXPECT_EQ(Str({g.inner->requestedRegion}), Str({later}));
    }
    {
        Graph g = prepare(later, true);
        EXPECT_TRUE(RectContains(g.outer->requestedRegion, kImage)) << Str({g.outer->requestedRegion});
    }
}

TEST_F(CacheTest, ANodeBesideAStoredCacheRendersOnlyWhatItsOtherConsumerReads)
{
    // An image rendered in tiles over one store, as the tile roads do: the
    // first tile fills the store over the whole image, the node its input
    // shares with a branch beside the cache rendering once for both; every
    // later tile is served by the store, so the cache's input does not run,
    // and the shared node renders only what the branch beside reads (the
    // tile), not the whole image a fill would need.
    const Rect tiles[] = {{0, 0, 32, 24}, {32, 0, 64, 24}, {0, 24, 32, 48}, {32, 24, 64, 48}};
    store.Clear();
    for (const Rect& tile : tiles) {
        SCOPED_TRACE(Str({tile}));
        Graph g = Build(SubGraph::Margin, false);
        g.cache->fillRegion = kImage;
        auto beside = std::make_shared<PointFilter>(g.inner, 10);
        g.top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{g.cache, beside});
        LayerPtr target = t.host().NewLayer();
        target->Allocate(tile, 8, 4);
        FilterBase::RenderCpuInto(*g.top, t.host(), *target);
        const bool first = &tile == &tiles[0];
        // The render's count holds what ran, once.
        const auto& passes = t.app.progressState.level[1];
        EXPECT_EQ(passes.index, passes.count);
        EXPECT_EQ(Str(g.outerCounters->outputs), first ? Str({kImage}) : "");
        // The shared node renders once, over what its consumers read.
        ASSERT_EQ(g.inner->counters.outputs.size(), 1u);
        EXPECT_EQ(Str(g.inner->counters.outputs), Str({first ? kImage : tile}));
        for (int32_t y = tile.y0; y < tile.y1; ++y)
            for (int32_t x = tile.x0; x < tile.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(int(At8(*target, x, y, c)),
                              Sat(Cached(SubGraph::Margin, x, y, c) + Sat(PatternSource::Value(6, x, y, c) + 3 + 10)))
                        << "pixel (" << x << "," << y << ") channel " << c;
    }
    EXPECT_EQ(store.fills, 1u);
}

TEST_F(CacheTest, InputAskedForNothingIsAskedAgainWhenTheStoreIsEmptiedBeforeTheRun)
{
    // The store serves the region when the graph is prepared, so the cache
    // asks its input for nothing; a node that runs before the cache then
    // empties the store (as another render may). The cache must prepare its
    // input again and fill, not run an input that was asked for nothing.
    const Rect region{6, 4, 30, 22};
    {
        Graph g = Build(SubGraph::Points, false);
        LayerPtr target = t.host().NewLayer();
        target->Allocate(region, 8, 4);
        FilterBase::RenderCpuInto(*g.top, t.host(), *target);
    }
    ASSERT_TRUE(store.layer);
    Graph g = Build(SubGraph::Points, false);
    auto first = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 0);
    bool emptied = false;
    first->onRow = [&](int32_t, uint64_t) {
        std::lock_guard<std::recursive_mutex> lock(store.mutex);
        if (!emptied)
            store.layer.reset();
        emptied = true;
    };
    g.top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{first, g.cache});
    LayerPtr target = t.host().NewLayer();
    target->Allocate(region, 8, 4);
    FilterBase::RenderCpuInto(*g.top, t.host(), *target);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(Str(g.outerCounters->outputs), Str({region}));
    for (int32_t y = region.y0; y < region.y1; ++y)
        for (int32_t x = region.x0; x < region.x1; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(int(At8(*target, x, y, c)), Sat(PatternSource::Value(6, x, y, c) + Cached(SubGraph::Points, x, y, c)))
                    << "pixel (" << x << "," << y << ") channel " << c;
    ASSERT_TRUE(store.layer);
    EXPECT_TRUE(Check(*store.layer, region, SubGraph::Points, 0));
}
