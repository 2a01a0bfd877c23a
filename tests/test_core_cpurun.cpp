// The CPU graph run: bands on all cores, shared results, in-place reuse,
// progress and cancellation, edge extension and the memory estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>

#include "ip/core/ExtendFilter.h"
#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;
using AppLayer = VQ::Host::App::Layer;

namespace {

// Pixels of an 8-bit RGBA image held by the test, for reference results.
struct Image {
    // Half open, as the loops in Of show: x0 and y0 belong to the image, x1 and y1 do not. The
    // origin may lie anywhere, so both accessors subtract x0 and y0 before they index.
    Rect r;
    // Four ints a pixel, row after row without padding. Ints rather than bytes let the reference
    // functions sum and round without wrapping at 255.
    std::vector<int> px;
    // All samples start at zero. Each side is cast to size_t on its own, so neither may be
    // negative: an inverted rect would ask for a huge vector.
    explicit Image(Rect rect) : r(rect), px(size_t(rect.x1 - rect.x0) * size_t(rect.y1 - rect.y0) * 4) {}
    // Unchecked access for writing: (x, y) must lie inside r. For r = {3,5,43,32} the sample at
    // (4,6), channel 2, has index ((6 - 5) * 40 + (4 - 3)) * 4 + 2 = 166.
    int& at(int32_t x, int32_t y, int c) { return px[(size_t(y - r.y0) * size_t(r.x1 - r.x0) + size_t(x - r.x0)) * 4 + c]; }
    // Reads with the edge pixels repeated, which is the edge rule the tests expect of the nodes.
    // Each coordinate is clamped on its own: for r = {0,0,4,3}, get(6, -1) returns pixel (3, 0).
    // The rect must not be empty, since std::clamp needs an upper limit that is not below the
    // lower one.
    int get(int32_t x, int32_t y, int c) const
    {
        x = std::clamp(x, r.x0, r.x1 - 1);
        y = std::clamp(y, r.y0, r.y1 - 1);
        return px[(size_t(y - r.y0) * size_t(r.x1 - r.x0) + size_t(x - r.x0)) * 4 + c];
    }
    // Calls fn once for each channel of each pixel, in absolute image coordinates, and stores the
    // result as it is. A function that can leave 0..255 has to saturate its own result.
    template <class Fn>
    static Image Of(Rect rect, Fn fn)
    {
        Image im(rect);
        for (int32_t y = rect.y0; y < rect.y1; ++y)
            for (int32_t x = rect.x0; x < rect.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    im.at(x, y, c) = fn(x, y, c);
        return im;
    }
};

int Sat(int v) { return std::clamp(v, 0, 255); }

// The formula takes absolute coordinates, so with the same seed this image and a layer filled by
// MakePatternAppLayer or PatternMemoryLayer can be compared position by position.
Image Pattern(Rect r, int seed)
{
    return Image::Of(r, [&](int32_t x, int32_t y, int c) { return int(PatternSource::Value(seed, x, y, c)); });
}

// Square mean computed directly from its definition, rounded to nearest by adding half the
// divisor. With radius 1 a sum of 40 gives (40 + 4) / 9 = 4 and a sum of 41 gives 5. Radius 0
// divides by 1 and returns the input unchanged.
Image Box(const Image& in, int radius)
{
    const int n = (2 * radius + 1) * (2 * radius + 1);
    return Image::Of(in.r, [&](int32_t x, int32_t y, int c) {
        int s = 0;
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                s += in.get(x + dx, y + dy, c);
        return (s + n / 2) / n;
    });
}

// One-dimensional mean along the step (dx, dy): (1, 0) runs along a row, (0, 1) along a column.
// Two calls in a row round twice, so they are no substitute for Box: three row sums of 2, 2 and 0
// become 1, 1 and 0 and then (2 + 1) / 3 = 1, while Box gives (4 + 4) / 9 = 0.
Image Line(const Image& in, int radius, int dx, int dy)
{
    const int n = 2 * radius + 1;
    return Image::Of(in.r, [&](int32_t x, int32_t y, int c) {
        int s = 0;
        for (int k = -radius; k <= radius; ++k)
            s += in.get(x + k * dx, y + k * dy, c);
        return (s + n / 2) / n;
    });
}

// Every pixel of layer over rect equals the reference.
::testing::AssertionResult Matches(const Layer& l, const Rect& rect, const std::function<int(int32_t, int32_t, int)>& ref)
{
    // Stops at the first differing channel in row order and names it. An empty rect succeeds
    // without a comparison, so callers must pass the region they mean to check.
    for (int32_t y = rect.y0; y < rect.y1; ++y)
        for (int32_t x = rect.x0; x < rect.x1; ++x)
            for (int c = 0; c < 4; ++c)
                if (At8(l, x, y, c) != ref(x, y, c))
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") channel " << c << ": "
                                                         << int(At8(l, x, y, c)) << " instead of " << ref(x, y, c);
    return ::testing::AssertionSuccess();
}

// Gives every pixel of the target a known value, 0xAB, before the render. A pixel that a render
// skips then shows up as 171 instead of passing for a cleared one.
LayerPtr NewTarget(Host& host, Rect r, int bits = 8)
{
    LayerPtr l = host.NewLayer();
    l->Allocate(r, bits, 4);
    // Filled row by row through PixelAddress, because rows need not follow each other without a
    // gap in memory; only the bytes of the pixels themselves are set.
    for (int32_t y = r.y0; y < r.y1; ++y)
        std::memset(l->PixelAddress(r.x0, y), 0xAB, size_t(r.x1 - r.x0) * size_t(l->PixelStride()));
    return l;
}

// --- pixels on all cores -------------------------------------------------

TEST(CpuRun, GraphOfTestNodesMatchesReferenceOnAnyThreadCount)
{
    // The image does not start at (0, 0), so a node that mixed up layer positions and image
    // coordinates would read other pixels than the reference does.
    const Rect image{3, 5, 43, 32};
    const Image src = Pattern(image, 1);
    // The references are built over the whole image and never over the target. A mean at the
    // border of a small target must still use the real neighbours outside it; only the image's own
    // edge is repeated.
    const Image p1 = Image::Of(image, [&](int32_t x, int32_t y, int c) { return Sat(src.get(x, y, c) + 3); });
    const Image box = Box(p1, 2);
    const Image sep = Line(Line(p1, 1, 1, 0), 1, 0, 1);
    auto expected = [&](int32_t x, int32_t y, int c) { return Sat(Sat(box.get(x, y, c) + sep.get(x, y, c)) + 1); };

    // The whole image, a region inside it, one that touches the left and bottom edges, and the
    // single pixel in the top right corner. The last has one row, so most of the thread counts
    // below exceed the rows there are to share out.
    const Rect targets[] = {image, {10, 8, 30, 20}, {3, 20, 20, 32}, {42, 5, 43, 6}};
    for (const Rect& target : targets) {
        for (uint64_t threads : {1u, 2u, 7u, 15u}) {
            TestHost t(threads);
            auto app = MakePatternAppLayer(t.app, image, 1);
            LayerPtr layer = t.host().WrapLayer(app.get());
            auto leaf = std::make_shared<FilterLayer>(layer.get());
            // The node p feeds both the box and the separable node, so its result has to survive
            // until the second of them has read it. Rendering p anew for each consumer would give
            // the same pixels; only the render counter checked below tells the two apart.
            auto p = std::make_shared<PointFilter>(leaf, 3);
            auto sum = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{
                std::make_shared<BoxFilter>(p, 2), std::make_shared<SeparableBoxFilter>(p, 1)});
            auto top = std::make_shared<PointFilter>(sum, 1);
            LayerPtr out = NewTarget(t.host(), target);
            FilterBase::RenderCpuInto(*top, t.host(), *out);
            EXPECT_TRUE(Matches(*out, target, expected)) << threads << " threads";
            EXPECT_EQ(p->counters.renders.load(), 1) << threads << " threads";  // two consumers, one render
            EXPECT_TRUE(Matches(*layer, image, [&](int32_t x, int32_t y, int c) { return src.get(x, y, c); }))
                << "the source layer was written";
        }
    }
}

TEST(CpuRun, ResultReadByThreeConsumersRendersOnce)
{
    CountingHost t(4);
    const Rect image{0, 0, 16, 12};
    auto app = MakePatternAppLayer(t.app, image, 2);
    LayerPtr layer = t.host().WrapLayer(app.get());
    auto shared = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
    auto c1 = std::make_shared<PointFilter>(shared, 1), c2 = std::make_shared<PointFilter>(shared, 2),
         c3 = std::make_shared<PointFilter>(shared, 3);
    auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{c1, c2, c3});
    LayerPtr out = NewTarget(t.host(), image);
    FilterBase::RenderCpuInto(*top, t.host(), *out);
    EXPECT_EQ(shared->counters.renders.load(), 1);
    // One use for each of c1, c2 and c3. The count can still be read after the render, while the
    // shared record itself has been emptied.
    EXPECT_EQ(shared->useCount, 3u);
    EXPECT_TRUE(shared->sharedResult.Empty());  // released when the third consumer took it
    const Image src = Pattern(image, 2);
    // Traced for a source value of 20: the shared node gives 21, the three consumers give 22, 23
    // and 24, and the sum is 69. A source value of 100 would give 102 + 103 + 104 = 309, which
    // saturates to 255.
    EXPECT_TRUE(Matches(*out, image, [&](int32_t x, int32_t y, int c) {
        int s = Sat(src.get(x, y, c) + 1);
        return Sat(Sat(s + 1) + Sat(s + 2) + Sat(s + 3));
    }));
}

// The same node fills both inputs of one consumer, so its uses have to be counted by input and not
// by consumer. A source value of 10 becomes 11 and is then added to itself, giving 22.
TEST(CpuRun, SameInputTwice)
{
    TestHost t(4);
    const Rect image{0, 0, 9, 6};
    auto app = MakePatternAppLayer(t.app, image, 7);
    LayerPtr layer = t.host().WrapLayer(app.get());
    auto p = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
    auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{p, p});
    LayerPtr out = NewTarget(t.host(), image);
    FilterBase::RenderCpuInto(*top, t.host(), *out);
    EXPECT_EQ(p->counters.renders.load(), 1);
    const Image src = Pattern(image, 7);
    EXPECT_TRUE(Matches(*out, image, [&](int32_t x, int32_t y, int c) { return Sat(2 * Sat(src.get(x, y, c) + 1)); }));
}

TEST(CpuRun, ClearNode)
{
    TestHost t(3);
    const Rect image{0, 0, 7, 5};
    auto app = MakePatternAppLayer(t.app, image, 8);
    LayerPtr layer = t.host().WrapLayer(app.get());
    // On top it clears the target; beside another input it adds nothing.
    LayerPtr out = NewTarget(t.host(), image);
    // The node is a temporary that lives until the end of this statement, which covers the whole
    // render.
    FilterBase::RenderCpuInto(*std::make_shared<ClearFilter>(), t.host(), *out);
    EXPECT_TRUE(Matches(*out, image, [](int32_t, int32_t, int) { return 0; }));
    auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{
        std::make_shared<ClearFilter>(), std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 2)});
    LayerPtr out2 = NewTarget(t.host(), image);
    FilterBase::RenderCpuInto(*top, t.host(), *out2);
    const Image src = Pattern(image, 8);
    EXPECT_TRUE(Matches(*out2, image, [&](int32_t x, int32_t y, int c) { return Sat(src.get(x, y, c) + 2); }));
}

TEST(CpuRun, ResultRecords)
{
    TestHost t(1);
    LayerPtr l = t.host().NewLayer();
    l->Allocate({1, 2, 3, 4}, 8, 4);
    {
        // The record's pointer takes no share in the layer, which is why the use count stays at 1.
        // The layer therefore has to outlive such a record, as it does here by being declared
        // outside the block.
        RenderResult viewing(*l);  // refers to the layer without owning it
        EXPECT_EQ(viewing.layer.get(), l.get());
        EXPECT_EQ(l.use_count(), 1);
        EXPECT_EQ(viewing.Region(), (Rect{1, 2, 3, 4}));
        // The rect is set to something other than the layer's region, so that the lines below can
        // tell that ReleaseLayers drops the layer and leaves the rect as it was.
        viewing.rect = {0, 0, 1, 1};
        viewing.ReleaseLayers();
        EXPECT_TRUE(viewing.Empty());
        EXPECT_EQ(viewing.rect, (Rect{0, 0, 1, 1}));
    }
    RenderResult empty;
    EXPECT_EQ(empty.rect, kEmptyRect);
    EXPECT_EQ(empty.Region(), kEmptyRect);
    // The layer is created but never allocated, which is a different state from having no layer;
    // Region has to give the empty rect for both.
    empty.layer = t.host().NewLayer();
    EXPECT_EQ(empty.Region(), kEmptyRect);  // a layer without pixels holds no region
}

// --- in-place reuse ----------------------------------------------------------

TEST(CpuRun, InPlaceReuseTable)
{
    struct Case {
        const char* name;
        // Builds the graph over two layer nodes; returns the node to render.
        std::function<FilterPtr(const FilterPtr&, const FilterPtr&)> build;
        // True renders into a layer the test supplies; false lets the render find its own buffer
        // and hand it back in a record.
        bool intoTarget;
        // Buffers the host may allocate during the render, the supplied target not included. A
        // higher number means that a node took a new buffer where it could have reused one; a
        // lower one means that it wrote over pixels still needed.
        int allocations;
        std::function<int(int, int)> expected;  // (source 1, source 2) -> pixel
    };
    // The counts follow from who may write where. A chain of point nodes shares the final buffer,
    // so it needs none with a target and one without. In a sum only one branch can use the target,
    // so the other needs a buffer. The box node must not write over pixels it still has to read,
    // so its input gets a buffer too; radius 0 and an offset of 0 keep the expected pixel equal to
    // the source.
    const Case cases[] = {
        {"chain into the target: every node renders into it", [](auto a, auto) {
             return std::make_shared<PointFilter>(std::make_shared<PointFilter>(std::make_shared<PointFilter>(a, 1), 2), 3);
         },
         true, 0, [](int s, int) { return Sat(s + 6); }},
        {"chain without a target: one buffer for both", [](auto a, auto) {
             return std::make_shared<PointFilter>(std::make_shared<PointFilter>(a, 1), 2);
         },
         false, 1, [](int s, int) { return Sat(s + 3); }},
        {"two branches: only one reaches the target", [](auto a, auto b) {
             return std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{
                 std::make_shared<PointFilter>(std::make_shared<PointFilter>(a, 1), 1), std::make_shared<PointFilter>(b, 2)});
         },
         true, 1, [](int s, int t) { return Sat(Sat(s + 2) + Sat(t + 2)); }},
        {"a node reading neighbours never renders in place", [](auto a, auto) {
             return std::make_shared<BoxFilter>(std::make_shared<PointFilter>(a, 0), 0);
         },
         true, 1, [](int s, int) { return s; }},
        {"a layer node is read in place, never written", [](auto a, auto) { return std::make_shared<PointFilter>(a, 5); },
         true, 0, [](int s, int) { return Sat(s + 5); }},
    };
    const Rect image{0, 0, 24, 9};
    for (const Case& c : cases) {
        CountingHost t(3);
        auto app1 = MakePatternAppLayer(t.app, image, 1), app2 = MakePatternAppLayer(t.app, image, 2);
        LayerPtr l1 = t.host().WrapLayer(app1.get()), l2 = t.host().WrapLayer(app2.get());
        FilterPtr top = c.build(std::make_shared<FilterLayer>(l1.get()), std::make_shared<FilterLayer>(l2.get()));
        LayerPtr target = c.intoTarget ? NewTarget(t.host(), image) : nullptr;
        // Reset comes after the target and the source layers exist, so that the count covers the
        // render alone. Moved above NewTarget, it would count the target as well.
        t.counts().Reset();
        RenderResult record;
        if (target) {
            FilterBase::RenderCpuInto(*top, t.host(), *target);
            // Puts the supplied target where the other branch leaves its own result, so that the
            // checks below read both from the same place.
            record.layer = target;
        } else {
            FilterBase::RenderGraphCpu(*top, t.host(), record);
        }
        EXPECT_EQ(t.counts().allocations.load(), c.allocations) << c.name;
        ASSERT_TRUE(record.layer && record.layer->IsValid()) << c.name;
        const Image s1 = Pattern(image, 1), s2 = Pattern(image, 2);
        EXPECT_TRUE(Matches(*record.layer, image,
                            [&](int32_t x, int32_t y, int ch) { return c.expected(s1.get(x, y, ch), s2.get(x, y, ch)); }))
            << c.name;
        // The pixel check above could pass even if a node had rendered into its source layer, so
        // the first source is compared with the untouched pattern as well.
        EXPECT_TRUE(Matches(*l1, image, [&](int32_t x, int32_t y, int ch) { return s1.get(x, y, ch); })) << c.name;
    }
}

TEST(CpuRun, SeparableNodeInPlace)
{
    // Both passes over the whole image: the input renders into the target
    // (or, without one, the node reuses its input's buffer) and only the
    // row pass's temporary layer is allocated.
    const Rect image{0, 0, 21, 13};
    const Image src = Pattern(image, 10);
    const Image p = Image::Of(image, [&](int32_t x, int32_t y, int c) { return Sat(src.get(x, y, c) + 2); });
    // The point node's offset is applied first, then the row mean, then the column mean, each
    // rounded on its own as the two passes do it.
    const Image expected = Line(Line(p, 2, 1, 0), 2, 0, 1);
    for (bool intoTarget : {true, false}) {
        CountingHost t(4);
        auto app = MakePatternAppLayer(t.app, image, 10);
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto sep = std::make_shared<SeparableBoxFilter>(
            std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 2), 2);
        RenderResult record;
        LayerPtr target = intoTarget ? NewTarget(t.host(), image) : nullptr;
        t.counts().Reset();
        if (target) {
            FilterBase::RenderCpuInto(*sep, t.host(), *target);
            record.layer = target;
        } else {
            FilterBase::RenderGraphCpu(*sep, t.host(), record);
        }
        // With a target the only allocation is the row pass's temporary layer. Without one the
        // input's buffer is added, which the column pass then writes over, making 2; a separate
        // output buffer would make it 3.
        EXPECT_EQ(t.counts().allocations.load(), intoTarget ? 1 : 2) << intoTarget;
        EXPECT_TRUE(Matches(*record.layer, image, [&](int32_t x, int32_t y, int c) { return expected.get(x, y, c); }))
            << intoTarget;
    }
}

TEST(CpuRun, LayerNodeOnTop)
{
    CountingHost t(2);
    const Rect image{0, 0, 6, 5};
    auto app = MakePatternAppLayer(t.app, image, 3);
    LayerPtr layer = t.host().WrapLayer(app.get());
    auto node = std::make_shared<FilterLayer>(layer.get());
    t.counts().Reset();
    FilterBase::RenderCpuInto(*node, t.host(), *layer);  // into its own layer: nothing to copy
    EXPECT_EQ(t.counts().allocations.load(), 0);
    const Image src = Pattern(image, 3);
    EXPECT_TRUE(Matches(*layer, image, [&](int32_t x, int32_t y, int c) { return src.get(x, y, c); }));
    // A part of the image that does not start at its corner: the copy must go by image
    // coordinates, so target pixel (1, 1) gets source pixel (1, 1) and not (0, 0).
    LayerPtr other = NewTarget(t.host(), {1, 1, 4, 3});
    FilterBase::RenderCpuInto(*node, t.host(), *other);
    EXPECT_TRUE(Matches(*other, {1, 1, 4, 3}, [&](int32_t x, int32_t y, int c) { return src.get(x, y, c); }));
}

TEST(CpuRun, LayerNodeAskedBeyondItsPixels)
{
    // The host layer holds part of its image (a tile); what it does not hold
    // is delivered as zeros, not as whatever the buffer held before.
    for (uint64_t threads : {1u, 4u}) {
        TestHost t(threads);
        const Rect tile{0, 0, 4, 4};
        auto app = MakePatternAppLayer(t.app, tile, 9);
        // Widens the declared image to 8 x 6 while the layer still holds 4 x 4 pixels. The target
        // thus lies within the bounds, and no edge is repeated for it.
        app->bounds = {0, 0, 8, 6};
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto p = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
        const Rect target{0, 0, 8, 6};
        LayerPtr out = NewTarget(t.host(), target);
        FilterBase::RenderCpuInto(*p, t.host(), *out);
        const Image src = Pattern(tile, 9);
        EXPECT_TRUE(Matches(*out, target, [&](int32_t x, int32_t y, int c) {
            // Inside the tile the pixel is the pattern plus 1. Outside it the layer node delivers
            // 0 and the point node makes it 1, so an expected 1 shows both that the gap was zeroed
            // and that the point node ran over it.
            return x < 4 && y < 4 ? Sat(src.get(x, y, c) + 1) : 1;
        })) << threads;
    }
    // A layer node without a layer delivers zeros.
    TestHost t(2);
    auto empty = std::make_shared<FilterLayer>();
    // Without a layer the node has no pixels to take a region from; the stored bounds give it one
    // that covers the target.
    empty->storedBounds = {0, 0, 5, 3};
    LayerPtr out = NewTarget(t.host(), {0, 0, 5, 3});
    FilterBase::RenderCpuInto(*std::make_shared<PointFilter>(empty, 1), t.host(), *out);
    EXPECT_TRUE(Matches(*out, {0, 0, 5, 3}, [](int32_t, int32_t, int) { return 1; }));
}

// A memory layer filled with the pattern (8 bits) at memory positions.
LayerPtr PatternMemoryLayer(const Rect& r, int seed, std::array<int32_t, 4> order, bool bottomUp)
{
    LayerPtr l = MakeMemoryLayer(r, 8, 255, order, 4, bottomUp);
    // PixelAddress finds the row whatever the row direction, so the bottom-up and the top-down
    // layer hold the same picture. Channel c is the position in memory, so the channel order does
    // not change the values written either.
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                l->PixelAddress(x, y)[c] = PatternSource::Value(seed, x, y, c);
    return l;
}

TEST(CpuRun, MemoryHostRendersLayersOfAnyLayout)
{
    const Rect image{0, 0, 11, 7};
    const Image src = Pattern(image, 11);
    const std::array<int32_t, 4> bgra{2, 1, 0, 3};
    for (bool bottomUp : {false, true}) {
        MemoryHost t(3);
        LayerPtr source = PatternMemoryLayer(image, 11, bgra, bottomUp);
        // Builds a new graph on each call, so the render into the target starts from nodes that
        // the render without a target has not touched.
        auto chain = [&] {
            return std::make_shared<PointFilter>(std::make_shared<PointFilter>(std::make_shared<FilterLayer>(source.get()), 1), 2);
        };
        // Without a target the result is a buffer of the host laid out like the source.
        RenderResult record;
        FilterBase::RenderGraphCpu(*chain(), t.host(), record);
        ASSERT_TRUE(record.layer && record.layer->IsValid());
        EXPECT_EQ(Layer::Format(*record.layer), Layer::Format(*source)) << bottomUp;
        EXPECT_TRUE(Matches(*record.layer, image, [&](int32_t x, int32_t y, int c) { return Sat(src.get(x, y, c) + 3); }));
        // The row direction is left at its default here while the source goes through both, so in
        // one of the two rounds source and target differ in it and rows cannot simply be copied as
        // one block.
        LayerPtr target = MakeMemoryLayer(image, 8, 255, bgra);
        FilterBase::RenderCpuInto(*chain(), t.host(), *target);
        EXPECT_TRUE(Matches(*target, image, [&](int32_t x, int32_t y, int c) { return Sat(src.get(x, y, c) + 3); }));
        LayerPtr boxed = MakeMemoryLayer(image, 8, 255, bgra);
        FilterBase::RenderCpuInto(*std::make_shared<BoxFilter>(std::make_shared<FilterLayer>(source.get()), 1), t.host(), *boxed);
        const Image box = Box(src, 1);
        EXPECT_TRUE(Matches(*boxed, image, [&](int32_t x, int32_t y, int c) { return box.get(x, y, c); }));
    }

    // Signed 16-bit samples in ABGR order, extended past the edges.
    MemoryHost t(2);
    const Rect small{0, 0, 3, 2};
    LayerPtr s16 = MakeMemoryLayer(small, 16, 0x4000, {3, 2, 1, 0});
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) {
                // The samples run from -300 at (0, 0), channel 0, to -300 + 2000 + 77 + 3 = 1780
                // at (2, 1), channel 3. The negative ones would come out changed if they were
                // handled as unsigned or clamped at zero.
                const int16_t v = static_cast<int16_t>(-300 + x * 1000 + y * 77 + c);
                // PixelAddress gives a byte address, so the 16-bit sample is copied in; channel c
                // starts at byte 2 * c.
                std::memcpy(s16->PixelAddress(x, y) + 2 * c, &v, 2);
            }
    // Reaches past the 3 x 2 image on all sides: one column to the left, two to the right, and two
    // rows above and below.
    const Rect wide{-1, -2, 5, 4};
    LayerPtr out = MakeMemoryLayer(wide, 16, 0x4000, {3, 2, 1, 0});
    FilterBase::RenderCpuInto(*std::make_shared<FilterLayer>(s16.get()), t.host(), *out);
    for (int32_t y = wide.y0; y < wide.y1; ++y)
        for (int32_t x = wide.x0; x < wide.x1; ++x)
            EXPECT_EQ(std::memcmp(out->PixelAddress(x, y), s16->PixelAddress(std::clamp(x, 0, 2), std::clamp(y, 0, 1)), 8), 0)
                << x << "," << y;
}

// --- bands, progress, cancellation -----------------------------------------

TEST(CpuRun, NeverMoreBandsThanRowsOrColumns)
{
    // No thread is started for an empty band: a node splits its output into
    // at most as many bands as it has rows (columns for a column pass), and
    // with several threads into a few parts a thread, none of them empty.
    struct Case {
        const char* name;
        Rect target;
        // Chooses the node under test: a column pass is split side by side into columns, a point
        // node into rows.
        bool columns;
        size_t bands;
    };
    // All cases run on eight threads. Up to 32 rows or columns each get a band of their own, as
    // with 3 and 20; 50 rows give 32 bands, four for each thread.
    const Case cases[] = {
        {"one row", {0, 0, 5, 1}, false, 1},
        {"three rows", {0, 1, 5, 4}, false, 3},
        {"more rows than threads", {0, 0, 5, 20}, false, 20},
        {"many more rows than threads", {0, 0, 5, 50}, false, 32},
        {"one column", {0, 0, 1, 5}, true, 1},
        {"three columns", {1, 0, 4, 5}, true, 3},
        {"more columns than threads", {0, 0, 20, 5}, true, 20},
    };
    for (const Case& c : cases) {
        TestHost t(8);
        auto app = MakePatternAppLayer(t.app, {0, 0, 60, 60});
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto leaf = std::make_shared<FilterLayer>(layer.get());
        std::shared_ptr<Filter> node;
        // Points into the node created below, which node keeps alive until the end of the loop
        // body.
        NodeCounters* counters;
        if (c.columns) {
            auto sep = std::make_shared<SeparableBoxFilter>(leaf, 0);
            // Leaves out the row pass, so that the column pass alone renders the target and its
            // bands can be compared with the target's columns.
            sep->passSelector = 2;
            counters = &sep->columnCounters;
            node = sep;
        } else {
            auto p = std::make_shared<PointFilter>(leaf, 1);
            counters = &p->counters;
            node = p;
        }
        LayerPtr out = NewTarget(t.host(), c.target);
        FilterBase::RenderCpuInto(*node, t.host(), *out);
        ASSERT_EQ(counters->bands.size(), c.bands) << c.name;
        // Starts from the empty rect and grows with each band. The result has to equal the target,
        // so a missing first or last band or one that reaches outside shows up here, while the
        // count above catches a wrong split.
        Rect covered = kEmptyRect;
        for (const Rect& b : counters->bands) {
            EXPECT_FALSE(IsEmpty(b)) << c.name;
            UniteRect(covered, b);
        }
        EXPECT_EQ(covered, c.target) << c.name;
    }
}

TEST(CpuRun, SeparablePasses)
{
    struct Case {
        int selector;
        bool rowPass, columnPass;
    };
    const Rect image{0, 0, 40, 30};
    const Rect target{10, 10, 20, 15};
    const Image src = Pattern(image, 4);
    // Computed over the whole image, so that the pixels at the border of the target use their real
    // neighbours. The column pass on its own reads the source, not the result of a row pass.
    const Image rows = Line(src, 2, 1, 0), cols = Line(src, 2, 0, 1), both = Line(Line(src, 2, 1, 0), 2, 0, 1);
    // Indexed by the pass selector, so the order must stay: 0 for both passes, 1 for rows only, 2
    // for columns only.
    const Image* expected[] = {&both, &rows, &cols};
    for (Case c : {Case{0, true, true}, Case{1, true, false}, Case{2, false, true}}) {
        TestHost t(3);
        auto app = MakePatternAppLayer(t.app, image, 4);
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto sep = std::make_shared<SeparableBoxFilter>(std::make_shared<FilterLayer>(layer.get()), 2);
        sep->passSelector = c.selector;
        LayerPtr out = NewTarget(t.host(), target);
        FilterBase::RenderCpuInto(*sep, t.host(), *out);
        EXPECT_EQ(!sep->counters.bands.empty(), c.rowPass) << c.selector;
        EXPECT_EQ(!sep->columnCounters.bands.empty(), c.columnPass) << c.selector;
        const Image& e = *expected[c.selector];
        EXPECT_TRUE(Matches(*out, target, [&](int32_t x, int32_t y, int ch) { return e.get(x, y, ch); })) << c.selector;
        if (c.selector == 0) {
            // The row pass covers the output's columns and every row the column pass reads.
            Rect covered = kEmptyRect;
            for (const Rect& b : sep->counters.bands)
                UniteRect(covered, b);
            // With radius 2 the column pass for rows 10 to 14 reads rows 8 to 16, hence y from 8
            // up to 17. The columns stay 10 to 20: the row pass reads its horizontal neighbours
            // from the source and does not have to render them.
            EXPECT_EQ(covered, (Rect{10, 8, 20, 17}));
        }
    }
}

TEST(CpuRun, ProgressReachesTheHostInThousandths)
{
    TestHost t(4);
    // Filled by the host's callback without a lock, so the test relies on the callback running on
    // one thread at a time.
    std::vector<std::pair<uint64_t, uint64_t>> shown;
    t.app.refreshProgress = [&](uint64_t d, uint64_t n) { shown.emplace_back(d, n); };
    const Rect image{0, 0, 8, 100};
    auto app = MakePatternAppLayer(t.app, image);
    LayerPtr layer = t.host().WrapLayer(app.get());
    FilterPtr chain = std::make_shared<FilterLayer>(layer.get());
    // Three point nodes make the total of 3000, a thousand for each; the layer node at the bottom
    // adds nothing to it.
    for (int i = 0; i < 3; ++i)
        chain = std::make_shared<PointFilter>(chain, 1);
    LayerPtr out = NewTarget(t.host(), image);
    FilterBase::RenderCpuInto(*chain, t.host(), *out);
    // Before the first progress report the host counts steps without a total.
    shown.erase(std::remove_if(shown.begin(), shown.end(), [](auto& p) { return p.second == 0; }), shown.end());
    ASSERT_FALSE(shown.empty());
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].second, 3000u);
        if (i > 0) {
            EXPECT_GE(shown[i].first, shown[i - 1].first);
        }
    }
    EXPECT_EQ(shown.back().first, 3000u);
    // The end of the first and of the second node has to be shown exactly. Checking only that the
    // values never fall would accept a run that jumped over them.
    for (uint64_t node : {1000u, 2000u})
        EXPECT_NE(std::find(shown.begin(), shown.end(), std::make_pair(node, uint64_t(3000))), shown.end());
    EXPECT_EQ(t.app.progressState.level[1].index, 3u);

    // A node that does not report progress leaves the record alone.
    TestHost quiet(2);
    auto leaf = std::make_shared<FilterLayer>(layer.get());
    // Both nodes of the graph are switched off, the layer node too, since one that still reported
    // would change the record that is checked below.
    leaf->reportsProgress = 0;
    auto p = std::make_shared<PointFilter>(leaf, 1);
    p->reportsProgress = 0;
    // Distinct values that are not zero, so that a render which reset or advanced the record would
    // be noticed.
    quiet.app.progressState.level[0] = {1, 2, 3, 0};
    FilterBase::RenderCpuInto(*p, quiet.host(), *out);
    EXPECT_EQ(quiet.app.progressState.level[0].count, 2u);
    EXPECT_EQ(quiet.app.progressState.level[0].weight, 3u);
    EXPECT_EQ(quiet.app.progressState.level[1].index, 0u);
}

// The user cancels just as this node starts its bands.
class CancellingPoint : public PointFilter {
public:
    // Adds 0, so the node changes no pixels. It keeps a reference to the host application, which
    // has to outlive the node.
    CancellingPoint(const FilterPtr& in, VQ::Host::App::Host& app) : PointFilter(in, 0), app_(app) {}
    const char* Name() const override { return "testCancelling"; }
    void RenderCpu(Host& h, Layer& output, const std::vector<Layer*>& ins) override
    {
        // Cancels before the base class starts the bands, so that every band finds the
        // cancellation already set. After the call below it would come too late for this node.
        app_.Cancel();
        PointFilter::RenderCpu(h, output, ins);
    }

private:
    VQ::Host::App::Host& app_;
};

TEST(CpuRun, CancellationStopsLaterBands)
{
    const Rect image{0, 0, 16, 64};
    {
        // One thread: the band stops at the first row after the cancel.
        TestHost t(1);
        auto app = MakePatternAppLayer(t.app, image);
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto p1 = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
        // Atomic because the hook is called from the bands, which may run on other threads.
        std::atomic<int> rows{0};
        // The row is counted before the cancel, so rows 0 to 10 are counted and the total is 11.
        // Row 11 would make it 12 if the band did not look for a cancellation between rows.
        p1->onRow = [&](int32_t y, uint64_t) {
            ++rows;
            if (y == 10)
                t.app.Cancel();
        };
        auto p2 = std::make_shared<PointFilter>(p1, 1);
        LayerPtr out = NewTarget(t.host(), image);
        EXPECT_THROW(FilterBase::RenderCpuInto(*p2, t.host(), *out), VQ::Interrupted);
        EXPECT_EQ(rows.load(), 11);
        EXPECT_EQ(p2->counters.renders.load(), 0);
    }
    {
        // Four threads: every band checks and stops at its first row; no later node runs.
        TestHost t(4);
        auto app = MakePatternAppLayer(t.app, image);
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto cancel = std::make_shared<CancellingPoint>(std::make_shared<FilterLayer>(layer.get()), t.app);
        std::atomic<int> rows{0};
        cancel->onRow = [&](int32_t, uint64_t) { ++rows; };
        auto p2 = std::make_shared<PointFilter>(cancel, 1);
        LayerPtr out = NewTarget(t.host(), image);
        EXPECT_THROW(FilterBase::RenderCpuInto(*p2, t.host(), *out), VQ::Interrupted);
        // The hook still runs for the row a thread has begun, so four threads count one row each.
        // A larger number would mean that a thread went on to a further row or took another band
        // after the cancel.
        EXPECT_EQ(rows.load(), 4);
        EXPECT_EQ(p2->counters.renders.load(), 0);
    }
}

// Fails in one band.
class FailingPoint : public PointFilter {
public:
    // Kind 0 throws an exception with a message, any other kind std::bad_alloc, so that both ways
    // of failing are carried from a band to the caller.
    FailingPoint(const FilterPtr& in, int kind) : PointFilter(in, 0), kind_(kind) {}
    const char* Name() const override { return "testFailing"; }
    void RenderBand(const Rect& band, uint64_t i, int64_t h) override
    {
        // Only the third band fails, while others may be running. The node therefore needs an
        // output that is split into at least three bands; with fewer it would render normally.
        if (i == 2) {
            if (kind_ == 0)
                throw VQ::Exception("kernel failed");
            throw std::bad_alloc();
        }
        PointFilter::RenderBand(band, i, h);
    }

private:
    int kind_;
};

// Claims one more row than it renders.
class GreedyPoint : public PointFilter {
public:
    using PointFilter::PointFilter;
    const char* Name() const override { return "testGreedy"; }
    // Enlarges the region after it has been settled, so the consumer is told of a row the input
    // does not deliver. For a target of 12 rows the claim is 13.
    void AdjustRegion() override { workingRegion.y1 += 1; }
};

// Hands back a record without a layer.
class EmptyHanded : public PointFilter {
public:
    using PointFilter::PointFilter;
    const char* Name() const override { return "testEmptyHanded"; }
    // Reports itself as done, so the run goes on to the consumer, which then finds no layer in the
    // record. This reaches the check in the consumer and not a failure in this node.
    void RunCpu(Host&, Layer*, RenderResult& record, uint8_t& done, int) override
    {
        record.layer.reset();
        done = 1;
    }
};

TEST(CpuRun, FailuresReachTheCaller)
{
    struct Case {
        const char* name;
        std::function<FilterPtr(const FilterPtr&)> build;
        std::string message;  // empty: std::bad_alloc
    };
    const Case cases[] = {
        {"band message", [](auto l) { return std::make_shared<PointFilter>(std::make_shared<FailingPoint>(l, 0), 1); },
         "kernel failed"},
        {"band out of memory", [](auto l) { return std::make_shared<PointFilter>(std::make_shared<FailingPoint>(l, 1), 1); },
         ""},
        {"input one row short", [](auto l) { return std::make_shared<PointFilter>(std::make_shared<GreedyPoint>(l, 1), 1); },
         "Input region mismatch."},
        {"input without a layer", [](auto l) { return std::make_shared<PointFilter>(std::make_shared<EmptyHanded>(l, 1), 1); },
         "Missing input."},
    };
    for (const Case& c : cases) {
        TestHost t(4);
        const Rect image{0, 0, 8, 16};
        auto app = MakePatternAppLayer(t.app, image);
        LayerPtr layer = t.host().WrapLayer(app.get());
        FilterPtr top = c.build(std::make_shared<FilterLayer>(layer.get()));
        // Four rows shorter than the image, so the additional row claimed by the greedy node still
        // lies inside the image and the mismatch is found between the two nodes. Twelve rows on
        // four threads also leave enough bands for the failing one.
        LayerPtr out = NewTarget(t.host(), {0, 0, 8, 12});
        // Not empty on purpose: the empty string stands for std::bad_alloc, and a render that
        // wrongly succeeds must not match that case.
        std::string got = "no exception";
        try {
            FilterBase::RenderCpuInto(*top, t.host(), *out);
        } catch (const VQ::Exception& e) {
            got = e.what();
        } catch (const std::bad_alloc&) {
            got = "";
        }
        EXPECT_EQ(got, c.message) << c.name;
        // Each graph has a point node on top, which the cast to a reference depends on: it throws
        // if the type differs. A count of 0 shows that the failure stopped the run before the
        // consumer rendered.
        EXPECT_EQ(dynamic_cast<PointFilter&>(*top).counters.renders.load(), 0) << c.name;
    }
}

TEST(CpuRun, ScratchRenderLeavesTheTargetAsItWasOnFailure)
{
    // A plain render writes straight into its target and may stop half way;
    // the scratch render commits only a finished image.
    enum class Fault { None, Message, Cancel };
    struct Case {
        const char* name;
        Fault fault;
        bool scratch;
    };
    const Case cases[] = {
        {"plain, fails half way", Fault::Message, false},
        {"scratch, fails half way", Fault::Message, true},
        {"scratch, cancelled half way", Fault::Cancel, true},
        {"scratch, succeeds", Fault::None, true},
    };
    const Rect image{0, 0, 12, 20};
    for (const Case& c : cases) {
        // One thread takes the rows in order, so when row 10 fails the rows above it are already
        // written. With more threads the number of finished rows would vary from run to run.
        TestHost t(1);
        auto app = MakePatternAppLayer(t.app, image, 2);
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto top = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 5);
        // The hook fails the top node itself, the one that writes the output. A fault in a node
        // below it would end the run before the output was touched and would tell nothing about
        // the scratch layer.
        top->onRow = [&](int32_t y, uint64_t) {
            if (y == 10 && c.fault == Fault::Message)
                throw VQ::Exception("half way");
            if (y == 10 && c.fault == Fault::Cancel)
                throw VQ::Interrupted();
        };
        LayerPtr out = NewTarget(t.host(), image);  // every byte 0xAB
        bool failed = false;
        try {
            if (c.scratch)
                FilterBase::RenderCpuIntoScratch(*top, t.host(), *out);
            else
                FilterBase::RenderCpuInto(*top, t.host(), *out);
        } catch (const VQ::Exception&) {
            failed = true;
        } catch (const VQ::Interrupted&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.fault != Fault::None) << c.name;
        // Counted on channel 0 only: pixels that hold the finished value, and pixels that still
        // hold the fill byte. All 12 * 20 = 240 must be finished after success, and all 240
        // untouched after a failed scratch render.
        int written = 0, untouched = 0;
        for (int32_t y = image.y0; y < image.y1; ++y)
            for (int32_t x = image.x0; x < image.x1; ++x) {
                const int v = At8(*out, x, y, 0);
                written += v == Sat(PatternSource::Value(2, x, y, 0) + 5);
                untouched += v == 0xAB;
            }
        const int all = (image.x1 - image.x0) * (image.y1 - image.y0);
        if (c.fault == Fault::None)
            EXPECT_EQ(written, all) << c.name;
        else if (c.scratch)
            EXPECT_EQ(untouched, all) << c.name;
        else
            EXPECT_GT(written, 0) << c.name;  // what a host must not show or save
    }
}

// --- edge extension ----------------------------------------------------------

TEST(CpuRun, TargetBeyondTheBoundsIsExtended)
{
    struct Case {
        const char* name;
        Rect target;
        // Whether the target leaves the image on at least one side, so that an extending node has
        // to be put above the graph.
        bool extended;
    };
    const Rect image{0, 0, 4, 3};
    const Case cases[] = {
        {"inside", {1, 1, 3, 3}, false},
        {"equal", image, false},
        {"all sides", {-2, -3, 6, 7}, true},
        {"one column right", {0, 0, 5, 3}, true},
        {"one row above", {0, -1, 4, 3}, true},
    };
    const Image src = Pattern(image, 5);
    for (const Case& c : cases) {
        CountingHost t(3);
        auto app = MakePatternAppLayer(t.app, image, 5);
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto p = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
        LayerPtr out = NewTarget(t.host(), c.target);
        t.counts().Reset();
        FilterBase::RenderCpuInto(*p, t.host(), *out);
        // Exactly one output is recorded, so the point node renders once and not separately for
        // the inner part and the border.
        ASSERT_EQ(p->counters.outputs.size(), 1u) << c.name;
        // Through the extending node the point node renders its own buffer
        // inside its Bounds; without it, straight into the target.
        EXPECT_EQ(p->counters.outputs[0], c.extended ? image : c.target) << c.name;
        EXPECT_EQ(t.counts().allocations.load(), c.extended ? 1 : 0) << c.name;
        // One formula serves all cases because get clamps. In the target with all sides extended,
        // pixel (5, -1) must equal source pixel (3, 0) plus 1: the offset is applied first and the
        // finished edge is repeated.
        EXPECT_TRUE(Matches(*out, c.target, [&](int32_t x, int32_t y, int ch) { return Sat(src.get(x, y, ch) + 1); }))
            << c.name;
    }
}

TEST(CpuRun, ExtensionInEveryDepth)
{
    for (int bits : {8, 16, 32}) {
        TestHost t(2);
        const Rect image{0, 0, 3, 2};
        // Gives each channel of each pixel its own value, at most 1 + 20 + 100 + 3 = 124, which
        // fits into 8 bits. A pixel taken from the wrong row, column or channel therefore cannot
        // match by chance.
        auto app = MakeAppLayer(t.app, image, bits, [](int32_t x, int32_t y, int c) { return 1 + x * 10 + y * 100 + c; });
        LayerPtr layer = t.host().WrapLayer(app.get());
        auto node = std::make_shared<FilterLayer>(layer.get());
        const Rect target{-2, -1, 5, 4};
        LayerPtr out = NewTarget(t.host(), target, bits);
        FilterBase::RenderCpuInto(*node, t.host(), *out);
        // Bytes in a pixel of four samples: 4, 8 or 16. Comparing bytes lets the same check serve
        // integer and float samples, and the repeated edge has to be an exact copy.
        const size_t px = size_t(bits / 8) * 4;
        for (int32_t y = target.y0; y < target.y1; ++y)
            for (int32_t x = target.x0; x < target.x1; ++x)
                EXPECT_EQ(std::memcmp(out->PixelAddress(x, y), layer->PixelAddress(std::clamp(x, 0, 2), std::clamp(y, 0, 1)), px), 0)
                    << bits << " bits at " << x << "," << y;
    }
}

// A tile of a larger picture may lie wholly beyond the node's Bounds: it gets
// the pixels that the whole render gives it, the nearest edge repeated.
TEST(CpuRun, TargetWhollyBeyondTheBoundsRepeatsTheEdge)
{
    const Rect image{0, 0, 4, 3};
    const Image src = Pattern(image, 3);
    // Clamping works out as follows: the first target gets pixel (3, 2) throughout and the second
    // (0, 0). The third repeats row 2 of columns 1 and 2, the fourth repeats column 3 with rows 0,
    // 0 and 1, and the last repeats pixel (0, 1).
    const Rect targets[] = {
        {10, 10, 13, 12},  // beyond the bottom-right corner
        {-9, -7, -6, -4},  // beyond the top-left corner
        {1, 5, 3, 8},      // below, within the columns
        {6, -1, 8, 2},     // right, across the top edge
        {-3, 1, 0, 2},     // left, touching the edge
    };
    for (const Rect& target : targets) {
        SCOPED_TRACE(::testing::Message() << target.x0 << "," << target.y0);
        for (uint64_t threads : {1u, 3u}) {
            TestHost t(threads);
            auto app = MakePatternAppLayer(t.app, image, 3);
            LayerPtr layer = t.host().WrapLayer(app.get());
            auto p = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), 1);
            LayerPtr out = NewTarget(t.host(), target);
            FilterBase::RenderCpuInto(*p, t.host(), *out);
            // Image::get clamps each coordinate on its own: the edge pixel.
            EXPECT_TRUE(Matches(*out, target, [&](int32_t x, int32_t y, int c) { return Sat(src.get(x, y, c) + 1); }));
        }
    }
}

TEST(CpuRun, ExtensionOfEmptyBoundsClears)
{
    TestHost t(2);
    // The source has rows but no columns, so there is no edge pixel to repeat. The target is
    // cleared to 0, not to the 1 the point node would make of a zero, because that node is not
    // rendered at all.
    auto p = std::make_shared<PointFilter>(std::make_shared<PatternSource>(1, Rect{5, 5, 5, 9}), 1);
    const Rect target{10, 10, 13, 12};
    LayerPtr out = NewTarget(t.host(), target);  // every byte 0xAB
    FilterBase::RenderCpuInto(*p, t.host(), *out);
    EXPECT_TRUE(Matches(*out, target, [](int32_t, int32_t, int) { return 0; }));
    EXPECT_EQ(p->counters.renders.load(), 0);

    auto extend = MakeExtendFilter(p);
    EXPECT_STREQ(extend->Name(), "Extend");
    // Infinite bounds mean that no target can lie beyond this node, so it never needs another
    // extending node above itself.
    EXPECT_EQ(extend->Bounds(), kInfiniteRect);
    EXPECT_EQ(extend->inputs[0], p);
}

// Pixels at the far end of the coordinate range: a box mean whose window
// reaches past INT32_MAX clamps to the last column, as it does anywhere else.
TEST(CpuRun, BoxAtTheEndOfTheCoordinateRange)
{
    // The last column is INT32_MAX - 1, since x1 is not part of the image. A window of radius 2
    // around it reaches INT32_MAX + 1, which does not fit into 32 bits.
    const Rect image{INT32_MAX - 6, -2, INT32_MAX, 3};
    TestHost t(2);
    auto box = std::make_shared<BoxFilter>(std::make_shared<PatternSource>(4, image), 2);
    LayerPtr out = NewTarget(t.host(), image);
    FilterBase::RenderCpuInto(*box, t.host(), *out);
    EXPECT_TRUE(Matches(*out, image, [&](int32_t x, int32_t y, int c) {
        int s = 0;
        // The offsets are 64 bits wide, so x + dx is added in 64 bits and clamped before it is
        // narrowed again. Image::get takes 32-bit coordinates and could not be used, as the sum
        // would overflow before the call.
        for (int64_t dy = -2; dy <= 2; ++dy)
            for (int64_t dx = -2; dx <= 2; ++dx) {
                const auto sx = static_cast<int32_t>(std::clamp<int64_t>(x + dx, image.x0, image.x1 - 1));
                const auto sy = static_cast<int32_t>(std::clamp<int64_t>(y + dy, image.y0, image.y1 - 1));
                s += PatternSource::Value(4, sx, sy, c);
            }
        // Rounds to nearest over 25 pixels, half of which is 12, the same rule as in Box.
        return (s + 12) / 25;
    }));
}

// --- what a render leaves behind in its nodes ------------------------------

// A point node that counts the reads of it that are open.
class ReadCounting : public PointFilter {
public:
    using PointFilter::PointFilter;
    const char* Name() const override { return "testReadCounting"; }
    // The count goes up when a read of this node begins and down when it ends, without calling the
    // base class. It has to return to 0: a positive rest is a read left open, a negative one an
    // end without a beginning.
    void BeginRead() override { ++open; }
    void EndRead() override { --open; }
    std::atomic<int> open{0};
};

TEST(CpuRun, NoReadStaysOpenAndNoNodeHoldsLayersAfterItsRender)
{
    struct Case {
        const char* name;
        // The number of the top node's band that fails. It must exist in the split: the highest
        // used is 2, and 24 rows on four threads give more bands than that.
        int failingBand;  // -1: none
        bool cancel;
    };
    const Case cases[] = {
        {"succeeds", -1, false},
        {"a band throws", 1, false},
        {"the first band throws", 0, false},
        {"cancelled", 2, true},
    };
    const Rect image{0, 0, 9, 24};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost t(4);
        auto app = MakePatternAppLayer(t.app, image);
        LayerPtr layer = t.host().WrapLayer(app.get());
        // Read by two consumers, box and sep, so several reads have to be opened and closed on it,
        // while mid has a single reader. The failure happens above both of them.
        auto read = std::make_shared<ReadCounting>(std::make_shared<FilterLayer>(layer.get()), 2);
        auto box = std::make_shared<BoxFilter>(read, 1);
        auto sep = std::make_shared<SeparableBoxFilter>(read, 1);
        auto sum = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{box, sep});
        auto mid = std::make_shared<ReadCounting>(sum, 3);
        auto top = std::make_shared<PointFilter>(mid, 1);
        // The top node fails while it reads mid; everything below has run.
        top->onRow = [&](int32_t, uint64_t band) {
            // Throws from inside a band, at a moment when top has its output, inputs and host set
            // and the read of mid is open. That is the state which has to be undone on the way
            // out.
            if (static_cast<int>(band) == c.failingBand) {
                if (c.cancel)
                    throw VQ::Interrupted();
                throw VQ::Exception("band failed");
            }
        };
        LayerPtr out = NewTarget(t.host(), image);
        bool failed = false;
        try {
            FilterBase::RenderCpuInto(*top, t.host(), *out);
        } catch (const VQ::Exception&) {
            failed = true;
        } catch (const VQ::Interrupted&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.failingBand >= 0);
        // Checked after failure as well as success. An end of read that came only after the bands
        // returned normally would leave mid at 1 in the failing cases.
        EXPECT_EQ(read->open.load(), 0);
        EXPECT_EQ(mid->open.load(), 0);
        EXPECT_EQ(box->counters.renders.load(), 1);
        // The nodes live longer than the render, so a pointer left in one of them could refer to a
        // layer that is already gone. The nodes that had finished before the failure are checked
        // along with the one that failed.
        for (Filter* f : std::initializer_list<Filter*>{read.get(), box.get(), sep.get(), sum.get(), mid.get(), top.get()}) {
            EXPECT_EQ(f->outputLayer, nullptr) << f->Name();
            EXPECT_EQ(f->inputLayers, nullptr) << f->Name();
            EXPECT_EQ(f->host, nullptr) << f->Name();
        }
    }
}

// --- memory estimate and render order ----------------------------------------

// Renders nothing; records when it rendered.
class Probe : public Filter {
public:
    Probe(std::vector<std::string>* log, std::string name, std::initializer_list<FilterPtr> ins)
        : log_(log), name_(std::move(name))
    {
        // Inputs are added in the order given, which the test varies to show that the render order
        // does not depend on it.
        for (const FilterPtr& in : ins)
            AddInput(in);
    }
    // Returned as the node's additional memory. It has to be set before the render, which asks for
    // it when it works out the peak.
    uint64_t extra = 0;
    const char* Name() const override { return "testProbe"; }
    // Never equal, so no probe can be taken for another one in the graph and each keeps its own
    // entry in the log.
    bool Equals(const FilterBase&) const override { return false; }
    uint64_t ExtraMemory(GPGPUContext*, const Rect&, const PixelFormat&) override { return extra; }
    // Writes no pixels, so only the order and the estimates can be checked with it. The log is
    // shared by all probes without a lock and relies on nodes being rendered one after the other;
    // it also has to outlive them.
    void RenderCpu(Host&, Layer&, const std::vector<Layer*>&) override { log_->push_back(name_); }
    void RenderBand(const Rect&, uint64_t, int64_t) override {}

private:
    std::vector<std::string>* log_;
    std::string name_;
};

TEST(CpuRun, PeakMemoryAndRenderOrderTable)
{
    struct Case {
        const char* name;
        bool floatFirst;
        uint64_t extra;
        // First case: 3200 for the float branch, 800 + 1600 = 2400 for the byte branch while the
        // float result is held, and 2000 + 400 = 2400 for the top, so 3200. With 5000 more for the
        // top it is 2000 + 400 + 5000 = 7400. Rendering the byte branch first would need 400 +
        // 3200 = 3600 before the top even starts.
        uint64_t topPeak;
        std::vector<std::string> order;
    };
    // 10 x 10 pixels: 400 bytes in 8 bits, 1600 in float. Each probe over a
    // layer peaks at twice its output (800 and 3200); the top renders the
    // float branch first (key 3200 + 2000 - 1600 = 3600 against 2400) and
    // peaks at max(3200, 800 + 1600, outputs + own + extra).
    const Case cases[] = {
        {"8-bit branch listed first", false, 0, 3200, {"float", "byte", "top"}},
        {"float branch listed first", true, 0, 3600, {"float", "byte", "top"}},  // own output is float: 2000 + 1600
        {"extra memory", false, 5000, 7400, {"float", "byte", "top"}},
    };
    const Rect image{0, 0, 10, 10};
    for (const Case& c : cases) {
        TestHost t(2);
        auto a8 = MakePatternAppLayer(t.app, image);
        auto af = MakeAppLayer(t.app, image, 32, [](int32_t, int32_t, int) { return 0.5; });
        LayerPtr l8 = t.host().WrapLayer(a8.get()), lf = t.host().WrapLayer(af.get());
        std::vector<std::string> log;
        auto byte = std::make_shared<Probe>(&log, "byte", std::initializer_list<FilterPtr>{std::make_shared<FilterLayer>(l8.get())});
        auto flt = std::make_shared<Probe>(&log, "float", std::initializer_list<FilterPtr>{std::make_shared<FilterLayer>(lf.get())});
        // The two graphs differ only in the order of the inputs. The branches still render in the
        // same order, but the first input decides the format of the top's own output, which is why
        // the peaks differ.
        auto top = c.floatFirst ? std::make_shared<Probe>(&log, "top", std::initializer_list<FilterPtr>{flt, byte})
                                : std::make_shared<Probe>(&log, "top", std::initializer_list<FilterPtr>{byte, flt});
        top->extra = c.extra;
        LayerPtr out = NewTarget(t.host(), image);
        FilterBase::RenderCpuInto(*top, t.host(), *out);
        EXPECT_EQ(log, c.order) << c.name;
        EXPECT_EQ(byte->peakMemory, 800u) << c.name;
        EXPECT_EQ(flt->peakMemory, 3200u) << c.name;
        EXPECT_EQ(top->peakMemory, c.topPeak) << c.name;
    }
}

} // namespace
