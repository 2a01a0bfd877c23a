// The result cache: hand-out, strip refill on pan and grow, full fill, stale
// results and failures during a fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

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

TEST_F(CacheTest, SettingsKeyAndScaleMarkStale)
{
    struct Settings {
        int32_t amount;
        float radius;
    };
    Settings s{};
    s.amount = 3;
    s.radius = 1.5f;
    Graph g = Build(SubGraph::Points, false);
    g.cache->MarkStaleIfChanged(s, 1.0f, 1.0f);  // empty store: the key is recorded
    EXPECT_EQ(g.cache->stale, 0);
    EXPECT_TRUE(store.KeyEquals(s));
    store.layer = t.host().NewLayer();
    store.layer->Allocate({0, 0, 2, 2}, 8, 4);
    g.cache->MarkStaleIfChanged(s, 1.0f, 1.0f);
    EXPECT_EQ(g.cache->stale, 0);
    Settings changed = s;
    changed.radius = 2.0f;
    g.cache->MarkStaleIfChanged(changed, 1.0f, 1.0f);
    EXPECT_EQ(g.cache->stale, 1);
    EXPECT_TRUE(store.KeyEquals(changed));
    Graph h = Build(SubGraph::Points, false);
    h.cache->MarkStaleIfChanged(changed, 0.5f, 1.0f);  // the source's scale changed
    EXPECT_EQ(h.cache->stale, 1);
    EXPECT_STREQ(h.cache->Name(), "cache");
    EXPECT_EQ(h.cache->PassCount(), 0u);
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
