// A consumer over the result cache must never render in place into the
// stored result: rendered twice without a target, it gives the same pixels
// both times and the store keeps what the cache's input rendered.
#include <gtest/gtest.h>

#include <algorithm>

#include "ip/core/FilterCache.h"
#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

int Sat(int v) { return std::clamp(v, 0, 255); }

TEST(CacheReuse, ConsumerRenderedTwiceWithoutATarget)
{
    const Rect image{0, 0, 23, 13};
    TestHost t(3);
    auto app = MakePatternAppLayer(t.app, image, 4);
    LayerPtr layer = t.host().WrapLayer(app.get());
    FilterCache::Store store;
    // What the cache's input gives, and what the consumer adds to it.
    auto cached = [](int32_t x, int32_t y, int c) { return Sat(PatternSource::Value(4, x, y, c) + 5); };
    for (int render = 0; render < 3; ++render) {
        // The graph is built anew for every render, as the plug-in does.
        auto point = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 5);
        auto cache = std::make_shared<FilterCache>(&store, point);
        auto consumer = std::make_shared<PointFilter>(cache, 40);
        RenderResult record;  // no target: the run allocates or reuses
        FilterBase::RenderGraphCpu(*consumer, t.host(), record);
        ASSERT_TRUE(record.layer && record.layer->IsValid()) << render;
        ASSERT_TRUE(store.layer && store.layer->IsValid()) << render;
        EXPECT_NE(record.layer->Data(), store.layer->Data()) << "render " << render << " wrote into the store";
        for (int32_t y = image.y0; y < image.y1; ++y)
            for (int32_t x = image.x0; x < image.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    ASSERT_EQ(At8(*record.layer, x, y, c), Sat(cached(x, y, c) + 40))
                        << "render " << render << " at " << x << "," << y;
                    ASSERT_EQ(At8(*store.layer, x, y, c), cached(x, y, c)) << "render " << render << " store";
                }
    }
}

} // namespace
