// Node base classes and the graph preparation passes.
#include <gtest/gtest.h>

#include <functional>

#include "ip/core/FilterGraphWalker.h"
#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// The seed sets the pattern, so leaves with different seeds do not merge in OptimizeGraph. The
// bounds decide whether a region asked of the leaf is clipped; kInfiniteRect leaves it unclipped.
FilterPtr Leaf(Rect bounds, int seed = 0) { return std::make_shared<PatternSource>(seed, bounds); }

// A layer node with bounds but no layer.
FilterPtr BoundsLeaf(Rect bounds)
{
    auto l = std::make_shared<FilterLayer>();
    // With no layer to take a rect from, the node reports storedBounds, so the bounds tables below
    // can feed in whatever rect they like without making pixels.
    l->storedBounds = bounds;
    return l;
}

std::string Message(const std::function<void()>& fn)
{
    // An empty string means that nothing was thrown, which lets a table hold success and failure
    // in one column. An exception of another type is not caught here and fails the test.
    try {
        fn();
    } catch (const VQ::Exception& e) {
        return e.what();
    }
    return "";
}

// --- the walk ----------------------------------------------------------------

TEST(FilterGraphWalker, DepthFirstLastInputFirstEachNodeOnce)
{
    // A diamond: top reads a, a reads b and c, and both of those read d. The last input goes
    // first, so c comes before b, and d is met under c. When the walk gets to b it does not visit
    // d again, which leaves b at the end.
    auto d = Leaf(kInfiniteRect, 4);
    auto b = std::make_shared<PointFilter>(d, 1), c = std::make_shared<PointFilter>(d, 2);
    auto a = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{b, c});
    auto top = std::make_shared<PointFilter>(a, 3);
    std::vector<FilterBase*> order;
    for (FilterGraphWalker w(top); w; w.Next())
        order.push_back(w.Current());
    EXPECT_EQ(order, (std::vector<FilterBase*>{top.get(), a.get(), c.get(), d.get(), b.get()}));

    // Inputs added below the current node before advancing are walked too.
    std::vector<FilterBase*> seen;
    auto extra = Leaf(kInfiniteRect, 5);
    // The walk reads a node's inputs when it advances, not when it arrives. The leaf hung under d
    // while d is current therefore comes next, at index 4, and b moves to index 5.
    for (FilterGraphWalker w(top); w; w.Next()) {
        seen.push_back(w.Current());
        if (w.Current() == d.get() && d->inputs.empty())
            FilterBase::AddInput(*d, extra);
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[4], extra.get());
}

// --- node base -------------------------------------------------------------

TEST(FilterBase, AddInputAndClearInputs)
{
    FilterPtr in = Leaf(kInfiniteRect);
    auto n = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{});
    // The null check comes before any change, so a failed AddInput leaves the node's input list as
    // it was.
    EXPECT_THROW(n->AddInput(nullptr), VQ::Exception);
    EXPECT_TRUE(n->inputs.empty());
    EXPECT_TRUE(in->consumers.empty());
    // An input used twice is listed twice among its consumers, one entry per link. ClearInputs has
    // to take out both entries and leave those of other nodes alone.
    n->AddInput(in);
    n->AddInput(in);
    EXPECT_EQ(in->consumers, (std::vector<FilterBase*>{n.get(), n.get()}));
    auto other = std::make_shared<PointFilter>(in);
    n->ClearInputs();
    EXPECT_TRUE(n->inputs.empty());
    EXPECT_EQ(in->consumers, (std::vector<FilterBase*>{other.get()}));  // the others keep their order

    // ReplaceInput moves the node from the old input's consumers to the new one's.
    FilterPtr in2 = Leaf(kInfiniteRect, 1);
    other->ReplaceInput(in2, 0);
    EXPECT_TRUE(in->consumers.empty());
    EXPECT_EQ(in2->consumers, (std::vector<FilterBase*>{other.get()}));
    // Replacing an input with itself must end with one consumer entry: adding without removing
    // would give two, and removing last could leave none.
    other->ReplaceInput(in2, 0);
    EXPECT_EQ(in2->consumers.size(), 1u);

    // A node leaves its inputs' consumer lists when it dies.
    other.reset();
    EXPECT_TRUE(in2->consumers.empty());
}

TEST(FilterBase, NodesWithoutInputs)
{
    FilterPtr root = FilterBase::MakeRoot();
    root->format.type = PixelFormat::kFloat;
    EXPECT_EQ(root->Bounds(), kInfiniteRect);
    EXPECT_EQ(root->BoundsExpression(), "infinite");
    EXPECT_EQ(root->OutputFormat().type, PixelFormat::kFloat);
    EXPECT_TRUE(root->AcceptsAnyFormat(PixelFormat{}));

    VQ::Host::App::Host app;
    auto appLayer = MakePatternAppLayer(app, {0, 0, 4, 4});
    TestHost t;
    LayerPtr layer = t.host().WrapLayer(appLayer.get());
    auto layerNode = std::make_shared<FilterLayer>(layer.get());
    // A node that wraps a layer is tied to that layer's format, while one without a layer has
    // nothing to hold it to. The SetFormat checks below rest on the same split.
    EXPECT_FALSE(layerNode->AcceptsAnyFormat(PixelFormat{}));
    EXPECT_TRUE(std::make_shared<FilterLayer>()->AcceptsAnyFormat(PixelFormat{}));

    // A node over a layer takes the layer's format; over a free leaf, the asked one.
    PixelFormat asked;
    asked.type = PixelFormat::kFloat;
    auto overLayer = std::make_shared<PointFilter>(layerNode);
    overLayer->SetFormat(asked);
    EXPECT_EQ(overLayer->format.type, PixelFormat::kU8);
    EXPECT_EQ(overLayer->format.flags, 0);
    auto overFree = std::make_shared<PointFilter>(Leaf(kInfiniteRect));
    overFree->SetFormat(asked);
    EXPECT_EQ(overFree->format.type, PixelFormat::kFloat);
    EXPECT_EQ(overFree->BoundsExpression(), "bounds1");

    auto clear = std::make_shared<ClearFilter>();
    EXPECT_STREQ(clear->Name(), "clear");
    EXPECT_EQ(clear->Bounds(), kInfiniteRect);
    EXPECT_EQ(clear->PassCount(), 0u);
    EXPECT_EQ(clear->ProgramSource(nullptr, nullptr, PixelFormat{}).Name(), "Clear");
}

TEST(FilterBase, EqualsOfLayerNodes)
{
    TestHost t;
    auto a = MakePatternAppLayer(t.app, {0, 0, 2, 2});
    LayerPtr la = t.host().WrapLayer(a.get()), lb = t.host().WrapLayer(a.get());
    // Equality of layer nodes goes by the Layer handle they hold, not by the pixels behind it. Two
    // nodes without a layer are unequal as well, so empty placeholders are not taken for one
    // another when equal leaves are merged.
    auto n1 = std::make_shared<FilterLayer>(la.get()), n2 = std::make_shared<FilterLayer>(la.get());
    auto n3 = std::make_shared<FilterLayer>(lb.get());
    EXPECT_TRUE(n1->Equals(*n2));
    EXPECT_FALSE(n1->Equals(*n3));  // the same pixels through another handle
    EXPECT_FALSE(std::make_shared<FilterLayer>()->Equals(*std::make_shared<FilterLayer>()));
    EXPECT_FALSE(n1->Equals(*Leaf(kInfiniteRect)));
}

TEST(Filter, CombinedAndIntersectBoundsTable)
{
    struct Case {
        std::vector<Rect> bounds;
        int mode;
        Rect combined, intersect;
    };
    const Rect a{0, 0, 10, 10}, b{5, 5, 20, 20};
    // As the rows show, mode 0 gives the union, 1 the intersection, 3 the first input's bounds and
    // 4 the second's. No inputs means no limit, hence the infinite rect. IntersectBounds ignores
    // the mode and does not tidy a result that has no overlap: in the last row left is max(0, 5,
    // -5) = 5 and right is min(10, 20, 1) = 1, so the rect comes back inverted.
    const Case cases[] = {
        {{}, 0, kInfiniteRect, kInfiniteRect},
        {{a}, 1, a, a},
        {{a, b}, 0, {0, 0, 20, 20}, {5, 5, 10, 10}},
        {{a, b}, 1, {5, 5, 10, 10}, {5, 5, 10, 10}},
        {{a, b}, 3, a, {5, 5, 10, 10}},
        {{a, b}, 4, b, {5, 5, 10, 10}},
        {{kInfiniteRect, b}, 0, kInfiniteRect, b},
        {{a, kInfiniteRect, b}, 1, {5, 5, 10, 10}, {5, 5, 10, 10}},
        {{a, b, {-5, -5, 1, 1}}, 2, {0, 0, 20, 20}, {5, 5, 1, 1}},  // the union reads the first two only
    };
    for (const Case& c : cases) {
        auto n = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{});
        for (const Rect& r : c.bounds)
            n->AddInput(BoundsLeaf(r));
        n->boundsMode = c.mode;
        EXPECT_EQ(n->CombinedBounds(), c.combined) << c.bounds.size() << " inputs, mode " << c.mode;
        EXPECT_EQ(n->IntersectBounds(), c.intersect) << c.bounds.size() << " inputs, mode " << c.mode;
    }
}

TEST(Filter, ExpandedInputRegion)
{
    auto box = std::make_shared<BoxFilter>(Leaf({0, 0, 10, 10}), 2);
    // Radius 2 widens the region by 2 on each side: {4, 4, 6, 6} becomes {2, 2, 8, 8}. In the next
    // check {0, 0, 3, 3} becomes {-2, -2, 5, 5} before the clip takes the negative part away.
    EXPECT_EQ(box->InputRegion({4, 4, 6, 6}, 0), (Rect{2, 2, 8, 8}));
    EXPECT_EQ(box->InputRegion({0, 0, 3, 3}, 0), (Rect{0, 0, 5, 5}));  // clipped to the input's Bounds
    EXPECT_EQ(box->InputRegion(kInfiniteRect, 0), (Rect{0, 0, 10, 10}));
    auto free = std::make_shared<BoxFilter>(Leaf(kInfiniteRect), 2);
    // The infinite rect has to come through unchanged. Widening its edges by the radius would give
    // a rect that no longer compares equal to kInfiniteRect.
    EXPECT_EQ(free->InputRegion(kInfiniteRect, 0), kInfiniteRect);
}

TEST(FilterBase, CheckInputRegionTable)
{
    struct Case {
        Rect supplied, needed;
        bool fails;
    };
    // The failing rows each push one side of the needed rect out by a single pixel, so a
    // comparison that is missing or off by one on any side shows up in its own row.
    const Rect s{10, 10, 20, 20};
    const Case cases[] = {
        {kInfiniteRect, {-100, -100, 100, 100}, false},
        {s, s, false},
        {s, {12, 12, 15, 15}, false},
        {s, {9, 10, 20, 20}, true},
        {s, {10, 9, 20, 20}, true},
        {s, {10, 10, 21, 20}, true},
        {s, {10, 10, 20, 21}, true},
        {s, kEmptyRect, false},  // the canonical empty rect lies inside every rect
    };
    auto n = FilterBase::MakeRoot();
    for (const Case& c : cases) {
        std::string m = Message([&] { n->CheckInputRegion(c.supplied, c.needed); });
        EXPECT_EQ(m, c.fails ? "Input region mismatch." : "");
    }
}

TEST(FilterBase, CheckInputsTable)
{
    TestHost t;
    auto in = Leaf(kInfiniteRect);
    auto n = std::make_shared<PointFilter>(in);
    in->workingRegion = {0, 0, 4, 4};
    auto layerFor = [&](Rect r) {
        LayerPtr l = t.host().NewLayer();
        l->Allocate(r, 8, 4);
        return l;
    };
    struct Case {
        const char* name;
        std::function<std::vector<RenderResult>()> records;
        Rect working;
        std::string message;
    };
    // The checks run from coarse to fine. The record count must match the node's one input, so
    // none and two both fail; then the record needs a layer with data; then the layer's rect must
    // cover the input's working region. An empty working region lifts the demand for data, and a
    // layer larger than needed is accepted.
    const Case cases[] = {
        {"no records", [] { return std::vector<RenderResult>{}; }, {0, 0, 4, 4}, "Missing inputs."},
        {"two records", [] { return std::vector<RenderResult>(2); }, {0, 0, 4, 4}, "Missing inputs."},
        {"no layer", [] { return std::vector<RenderResult>(1); }, {0, 0, 4, 4}, "Missing input."},
        {"layer without data",
         [&] {
             std::vector<RenderResult> r(1);
             r[0].layer = t.host().NewLayer();
             return r;
         },
         {0, 0, 4, 4}, "Missing input."},
        {"no data but nothing needed",
         [&] {
             std::vector<RenderResult> r(1);
             r[0].layer = t.host().NewLayer();
             return r;
         },
         kEmptyRect, ""},
        {"one pixel short",
         [&] {
             std::vector<RenderResult> r(1);
             r[0].layer = layerFor({0, 0, 4, 3});
             return r;
         },
         {0, 0, 4, 4}, "Input region mismatch."},
        {"covers",
         [&] {
             std::vector<RenderResult> r(1);
             r[0].layer = layerFor({-1, 0, 4, 4});
             return r;
         },
         {0, 0, 4, 4}, ""},
    };
    for (const Case& c : cases) {
        // What is needed is read from the input node's workingRegion, not from the node being
        // checked, so each case sets it on the input.
        in->workingRegion = c.working;
        auto records = c.records();
        EXPECT_EQ(Message([&] { n->CheckInputs(records, false); }), c.message) << c.name;
    }
}

// A memory layer that reports half floats.
class HalfLayer : public MemoryLayer {
public:
    using MemoryLayer::MemoryLayer;
    // Only the answer to IsFloat changes. Depth alone cannot tell such a layer from 16-bit
    // integers, so a candidate has to be compared by both.
    bool IsFloat() const override { return bitsPerChannel == 16 || MemoryLayer::IsFloat(); }
};

TEST(FilterBase, AllocateOutputTable)
{
    struct Case {
        const char* name;
        int32_t nodeType;
        uint64_t nodeChannels;
        std::function<LayerPtr()> candidate;
        int32_t bits, channels, white;
    };
    auto memory = [](int bits, int white, int channels) {
        return [=] { return MakeMemoryLayer({0, 0, 2, 2}, bits, white, {0, 1, 2, 3}, channels); };
    };
    // A candidate serves as the model only if its sample type and channel count fit the node's
    // format, and then its white value is kept, as with 0x4000 in the first row. Otherwise the
    // white value follows from the depth that is allocated: 255 for 8 bits, 65535 for 16 bits and
    // 1 for floats.
    const Case cases[] = {
        {"like the candidate", PixelFormat::kS16, 4, memory(16, 0x4000, 4), 16, 4, 0x4000},
        {"three channels rejected", PixelFormat::kS16, 4, memory(16, 0x4000, 3), 16, 4, 65535},
        {"depth rejected", PixelFormat::kU8, 4, memory(16, 0x4000, 4), 8, 4, 255},
        {"no candidate", PixelFormat::kFloat, 1, [] { return LayerPtr(); }, 32, 1, 1},
        {"half float node allocates 32 bits", PixelFormat::kHalf, 4, [] { return LayerPtr(); }, 32, 4, 1},
        {"half float candidate rejected", PixelFormat::kU16, 4,
         [] { return std::make_shared<Layer>(std::make_unique<HalfLayer>(Rect{0, 0, 2, 2}, 16, 0xFFFF)); }, 16, 4,
         65535},
    };
    for (const Case& c : cases) {
        auto n = std::make_shared<PointFilter>(BoundsLeaf({-5, -5, 50, 50}));
        n->format.type = c.nodeType;
        n->format.channels = c.nodeChannels;
        LayerPtr cand = c.candidate();
        RenderResult record;
        record.layer = MakeMemoryLayer({0, 0, 0, 0}, 8, 255);
        // The rect to allocate and the node's bounds differ on purpose. The layer's Rect must be
        // the first and its Bounds the second, and the returned pointer gives the bounds, so
        // mixing up the two would fail.
        Rect* bounds = n->AllocateOutput(record, cand.get(), {1, 2, 4, 6});
        EXPECT_EQ(*record.layer->Rect(), (Rect{1, 2, 4, 6})) << c.name;
        EXPECT_EQ(record.layer->BitsPerChannel(), c.bits) << c.name;
        EXPECT_EQ(record.layer->ChannelCount(), c.channels) << c.name;
        EXPECT_EQ(record.layer->WhiteValue(), c.white) << c.name;
        EXPECT_EQ(*bounds, (Rect{-5, -5, 50, 50})) << c.name;
        EXPECT_EQ(*record.layer->Bounds(), (Rect{-5, -5, 50, 50})) << c.name;
    }
    // An empty rect allocates nothing but still sets the bounds.
    auto n = std::make_shared<PointFilter>(BoundsLeaf({0, 0, 9, 9}));
    RenderResult record;
    record.layer = MakeMemoryLayer({0, 0, 0, 0}, 8, 255);
    n->AllocateOutput(record, nullptr, kEmptyRect);
    EXPECT_FALSE(record.layer->IsValid());
    EXPECT_EQ(*record.layer->Bounds(), (Rect{0, 0, 9, 9}));

    // AllocateRegion: half floats are held as 32-bit floats on the CPU.
    PixelFormat half;
    half.type = PixelFormat::kHalf;
    half.channels = 2;
    n->AllocateRegion(record, nullptr, half, {0, 0, 3, 3});
    EXPECT_EQ(record.layer->BitsPerChannel(), 32);
    EXPECT_EQ(record.layer->ChannelCount(), 2);
    LayerPtr source = MakeMemoryLayer({0, 0, 1, 1}, 16, 0x4000);
    // The default format asks for 8 bits, as the call after this one shows, yet the source's white
    // value of 0x4000 is kept: a source layer takes precedence over the format argument.
    n->AllocateRegion(record, source.get(), PixelFormat{}, {0, 0, 3, 3});
    EXPECT_EQ(record.layer->WhiteValue(), 0x4000);
    n->AllocateRegion(record, nullptr, PixelFormat{}, {0, 0, 3, 3});
    EXPECT_EQ(record.layer->BitsPerChannel(), 8);
}

TEST(FilterBase, SourceLayerCoveringAndMemory)
{
    TestHost t;
    auto app = MakePatternAppLayer(t.app, {0, 0, 10, 10});
    LayerPtr l = t.host().WrapLayer(app.get());
    auto node = std::make_shared<FilterLayer>(l.get());
    node->workingRegion = {2, 2, 5, 5};
    EXPECT_EQ(node->SourceLayerCovering(), l.get());
    // One column beyond the layer's right edge is enough to lose the direct use of the layer;
    // partial cover does not count.
    node->workingRegion = {0, 0, 11, 10};
    EXPECT_EQ(node->SourceLayerCovering(), nullptr);

    auto p = std::make_shared<PointFilter>(Leaf(kInfiniteRect));
    // The sum takes the node's own output and its input's, each with its own region and format: 10
    // x 5 pixels at 4 bytes is 200, 12 x 5 at 16 bytes is 960, together 1160.
    p->requestedRegion = {0, 0, 10, 5};
    p->inputs[0]->requestedRegion = {0, 0, 12, 5};
    p->inputs[0]->format.type = PixelFormat::kFloat;
    EXPECT_EQ(p->MemoryRequired(nullptr), 10u * 5 * 4 + 12u * 5 * 16);
    EXPECT_EQ(node->MemoryRequired(nullptr), 0u);  // a layer node needs nothing on the CPU
}

TEST(FilterBase, NodesOutsideSharedOwnership)
{
    TestHost t;
    // Rendering and Prepare need a shared pointer to the node itself, which an object on the stack
    // cannot give. Nodes must be made with make_shared before either is called; otherwise the
    // standard library's std::bad_weak_ptr comes out, not a VQ::Exception.
    PointFilter onStack(Leaf(kInfiniteRect));
    LayerPtr target = t.host().NewLayer();
    target->Allocate({0, 0, 2, 2}, 8, 4);
    EXPECT_THROW(FilterBase::RenderCpuInto(onStack, t.host(), *target), std::bad_weak_ptr);
    EXPECT_THROW(onStack.Prepare(t.host(), {0, 0, 2, 2}, PixelFormat{}), std::bad_weak_ptr);
}

// --- OptimizeGraph -----------------------------------------------------------

FilterPtr RootOver(const FilterPtr& top)
{
    // The passes rewire a node's consumers, so the top node needs a consumer of its own before it
    // can be replaced. After a pass the current top is root->inputs[0]; a pointer taken earlier
    // may name a node that has been cut out.
    FilterPtr root = FilterBase::MakeRoot();
    root->AddInput(top);
    return root;
}

TEST(OptimizeGraph, EqualLeavesMerge)
{
    TestHost t;
    auto app = MakePatternAppLayer(t.app, {0, 0, 4, 4});
    LayerPtr l = t.host().WrapLayer(app.get());
    auto l1 = std::make_shared<FilterLayer>(l.get()), l2 = std::make_shared<FilterLayer>(l.get());
    auto p1 = std::make_shared<PointFilter>(l1, 1), p2 = std::make_shared<PointFilter>(l2, 2);
    auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{p1, p2});
    FilterPtr root = RootOver(top);
    FilterBase::OptimizeGraph(root);
    // The walk descends into the last input first, so l2 is met first and survives.
    EXPECT_EQ(p1->inputs[0], l2);
    EXPECT_EQ(p2->inputs[0], l2);
    // The merge moves links and does not destroy nodes itself: l1 lives on through the test's
    // pointer but has lost its consumer, and l2 now feeds both point nodes.
    EXPECT_EQ(l2->consumers.size(), 2u);
    EXPECT_TRUE(l1->consumers.empty());
    EXPECT_EQ(top->inputs, (std::vector<FilterPtr>{p1, p2}));  // different consumers stay

    // Leaves that differ stay apart.
    auto a = Leaf(kInfiniteRect, 1), b = Leaf(kInfiniteRect, 2);
    auto top2 = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{a, b});
    FilterBase::OptimizeGraph(RootOver(top2));
    EXPECT_EQ(top2->inputs, (std::vector<FilterPtr>{a, b}));
}

TEST(OptimizeGraph, EqualConsumersTable)
{
    struct Case {
        const char* name;
        bool swapped;
        bool merged;
    };
    // Inputs are compared slot by slot. The swapped pair stays apart even though an addition gives
    // the same sum either way, because the comparison knows nothing of what the node computes.
    const Case cases[] = {{"same inputs, same order", false, true}, {"inputs swapped", true, false}};
    for (const Case& c : cases) {
        auto a = Leaf(kInfiniteRect, 1), b = Leaf(kInfiniteRect, 2);
        auto x1 = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{a, b});
        auto x2 = c.swapped ? std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{b, a})
                            : std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{a, b});
        auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{x1, x2});
        FilterBase::OptimizeGraph(RootOver(top));
        // x1 was built first and so stands before x2 in the leaf's consumer list, which makes it
        // the one that stays. This is the reverse of equal leaves, where the walk's order decides
        // and the later input survives. x2 must also give up its inputs, or the leaf would still
        // count two consumers.
        if (c.merged) {
            EXPECT_EQ(top->inputs, (std::vector<FilterPtr>{x1, x1})) << c.name;  // the earlier consumer is kept
            EXPECT_TRUE(x2->inputs.empty()) << c.name;
            EXPECT_EQ(a->consumers.size(), 1u) << c.name;
        } else {
            EXPECT_EQ(top->inputs, (std::vector<FilterPtr>{x1, x2})) << c.name;
            EXPECT_EQ(a->consumers.size(), 2u) << c.name;
        }
    }
    // Point nodes with equal parameters over one input merge; different ones do not.
    auto a = Leaf(kInfiniteRect);
    auto p1 = std::make_shared<PointFilter>(a, 3), p2 = std::make_shared<PointFilter>(a, 3),
         p3 = std::make_shared<PointFilter>(a, 4);
    auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{p1, p2, p3});
    FilterBase::OptimizeGraph(RootOver(top));
    EXPECT_EQ(top->inputs, (std::vector<FilterPtr>{p1, p1, p3}));
}

// Passes its only input through unchanged.
class PassNode : public PointFilter {
public:
    using PointFilter::PointFilter;
    bool passThrough = true;
    const char* Name() const override { return "testPass"; }
    // The result is the index of the input whose pixels the node hands on, or -1 when it changes
    // them.
    int PassThroughInput() override { return passThrough ? 0 : -1; }
};

TEST(OptimizeGraph, PassThroughChainsAreBypassed)
{
    auto leaf = Leaf(kInfiniteRect);
    // The added values 5 and 6 would change pixels if these nodes ran. They are bypassed all the
    // same, because the pass goes by what PassThroughInput reports and does not look at
    // parameters.
    auto t1 = std::make_shared<PassNode>(leaf, 5);
    auto t2 = std::make_shared<PassNode>(t1, 6);
    auto p = std::make_shared<PointFilter>(t2);
    FilterBase::OptimizeGraph(RootOver(p));
    EXPECT_EQ(p->inputs[0], leaf);
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase*>{p.get()}));
    EXPECT_TRUE(t1->inputs.empty() && t1->consumers.empty());
    EXPECT_TRUE(t2->inputs.empty() && t2->consumers.empty());

    // At the top of the graph too: the root reads the leaf.
    auto t3 = std::make_shared<PassNode>(leaf, 1);
    FilterPtr root = RootOver(t3);
    FilterBase::OptimizeGraph(root);
    EXPECT_EQ(root->inputs[0], leaf);
}

// Folds an identity point node (add 0) that feeds it into itself.
class FoldingAdd : public AddFilter {
public:
    using AddFilter::AddFilter;
    int merges = 0;
    // OptimizeGraph acts on the number returned. 0 leaves the graph as it is, and 1 says that this
    // node has taken over the input's work, so the input's own inputs are put in its place.
    int Merge(const FilterPtr& input) override
    {
        auto* p = dynamic_cast<PointFilter*>(input.get());
        if (!p || p->add != 0)
            return 0;
        ++merges;
        return 1;
    }
};

TEST(OptimizeGraph, MergeOfATwoInputNodeKeepsItsOtherInputs)
{
    struct Case {
        const char* name;
        bool identityFirst;
    };
    for (const Case& c : {Case{"identity first", true}, Case{"identity second", false}}) {
        TestHost t(3);
        auto other = Leaf(kInfiniteRect, 1);
        auto x = Leaf(kInfiniteRect, 2);
        std::weak_ptr<FilterBase> identity;
        std::shared_ptr<FoldingAdd> n;
        {
            // The inner scope ends the test's own hold on the identity node. Once the splice takes
            // it out of n's inputs, nothing outside OptimizeGraph keeps it alive, although its
            // inputs are still to be moved over.
            auto id = std::make_shared<PointFilter>(x, 0);
            identity = id;
            n = c.identityFirst ? std::make_shared<FoldingAdd>(std::initializer_list<FilterPtr>{id, other})
                                : std::make_shared<FoldingAdd>(std::initializer_list<FilterPtr>{other, id});
        }
        // Only n holds the identity node: the splice must keep it alive itself.
        FilterBase::OptimizeGraph(RootOver(n));
        EXPECT_EQ(n->merges, 1) << c.name;
        // x must land in the slot the identity node held. Appending it instead would turn {id,
        // other} into {other, x}, which matters to any node whose inputs are not interchangeable.
        EXPECT_EQ(n->inputs, c.identityFirst ? (std::vector<FilterPtr>{x, other}) : (std::vector<FilterPtr>{other, x}))
            << c.name;
        EXPECT_EQ(x->consumers, (std::vector<FilterBase*>{n.get()})) << c.name;
        EXPECT_EQ(other->consumers, (std::vector<FilterBase*>{n.get()})) << c.name;
        EXPECT_TRUE(identity.expired()) << c.name;

        // The merged graph renders what the unmerged one means: other + x.
        auto fresh = std::make_shared<FoldingAdd>(
            std::initializer_list<FilterPtr>{std::make_shared<PointFilter>(x, 0), other});
        // This graph is handed over unoptimized, and its identity node has a single consumer, so
        // the render itself does the merge. The expected sum stops at 255, the top of the 8-bit
        // target.
        LayerPtr target = t.host().NewLayer();
        target->Allocate({0, 0, 5, 4}, 8, 4);
        FilterBase::RenderCpuInto(*fresh, t.host(), *target);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t xx = 0; xx < 5; ++xx)
                EXPECT_EQ(At8(*target, xx, y, 1), std::min(255, PatternSource::Value(1, xx, y, 1) +
                                                                    PatternSource::Value(2, xx, y, 1)));
    }
}

TEST(OptimizeGraph, NeverMergesAnInputWithASecondConsumer)
{
    struct Case {
        const char* name;
        bool secondConsumer;
    };
    for (const Case& c : {Case{"single consumer", false}, Case{"second consumer", true}}) {
        auto leaf = Leaf(kInfiniteRect);
        auto inner = std::make_shared<PointFilter>(leaf, 2);
        auto outer = std::make_shared<PointFilter>(inner, 3);
        outer->foldInputs = true;
        FilterPtr top = outer;
        // The added branch also reads inner. Without it the fold gives 3 + 2 = 5 and outer reads
        // the leaf directly. With it both nodes must stay as they are, since a Merge may change
        // the input's parameters, as FoldingPoint below does, and the other consumer would then
        // get wrong pixels.
        if (c.secondConsumer)
            top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{outer, std::make_shared<PointFilter>(inner, 9)});
        FilterBase::OptimizeGraph(RootOver(top));
        if (c.secondConsumer) {
            EXPECT_EQ(outer->add, 3) << c.name;
            EXPECT_EQ(outer->inputs[0], inner) << c.name;
        } else {
            EXPECT_EQ(outer->add, 5) << c.name;
            EXPECT_EQ(outer->inputs[0], leaf) << c.name;
            EXPECT_TRUE(inner->inputs.empty()) << c.name;
        }
    }
}

TEST(OptimizeGraph, FoldedPointNodesRenderTheSamePixels)
{
    struct Case {
        int inner, outer;
        bool folds;
    };
    // Folding is exact only when both steps go the same way. With values held to 0..255, 100 + 200
    // stops at 255 and then drops to 155, while one step of +100 gives 200. With +100 twice, 100
    // goes to 200 and then 255, the same as +200 at once.
    for (Case c : {Case{100, 100, true}, Case{-100, -100, true}, Case{200, -100, false}, Case{-100, 200, false}}) {
        TestHost t(2);
        auto app = MakePatternAppLayer(t.app, {0, 0, 16, 16});
        LayerPtr layer = t.host().WrapLayer(app.get());
        // Each call builds its own nodes, since rendering optimizes the graph in place and a fold
        // in the first run would otherwise carry over to the second. The outer node is passed back
        // so that its inputs can be examined afterwards.
        auto render = [&](bool fold, std::shared_ptr<PointFilter>& outer) {
            auto inner = std::make_shared<PointFilter>(std::make_shared<FilterLayer>(layer.get()), c.inner);
            outer = std::make_shared<PointFilter>(inner, c.outer);
            outer->foldInputs = fold;
            LayerPtr out = t.host().NewLayer();
            out->Allocate({0, 0, 16, 16}, 8, 4);
            FilterBase::RenderCpuInto(*outer, t.host(), *out);
            return out;
        };
        std::shared_ptr<PointFilter> folded, plain;
        LayerPtr a = render(true, folded), b = render(false, plain);
        // After a fold the inner point node is gone and outer reads the layer node directly, which
        // tells a real fold from one that was declined but happens to give equal pixels.
        EXPECT_EQ(folded->inputs[0]->IsLayerNode(), c.folds) << c.inner << " " << c.outer;
        EXPECT_TRUE(SamePixels(*a, *b, {0, 0, 16, 16})) << c.inner << " " << c.outer;
    }
}

// Folds itself into a point node below it (result 2), or turns into a
// pass-through node when merged (result 3).
class FoldingPoint : public PointFilter {
public:
    using PointFilter::PointFilter;
    int result = 2;
    bool passNow = false;
    const char* Name() const override { return "testFoldingPoint"; }
    int PassThroughInput() override { return passNow ? 0 : -1; }
    int Merge(const FilterPtr& input) override
    {
        auto* p = dynamic_cast<PointFilter*>(input.get());
        if (!p)
            return 0;
        // The work goes down into the input, the opposite of FoldingAdd. This node's consumers
        // must then read the input instead, or the amount would be added twice.
        p->add += add;
        // passNow starts out false and is set only here, so the node cannot be bypassed before its
        // amount has moved. With result 3, PassThroughInput has to be asked again after the merge
        // for the node to drop out.
        if (result == 3)
            passNow = true;
        return result;
    }
};

TEST(OptimizeGraph, MergeIntoTheInputAndPassThroughAfterMerge)
{
    // Both results must give the same graph: inner holds 2 + 3 = 5, and consumer, which adds 10
    // and has no folding turned on, reads inner directly.
    for (int result : {2, 3}) {
        auto leaf = Leaf(kInfiniteRect);
        auto inner = std::make_shared<PointFilter>(leaf, 2);
        auto outer = std::make_shared<FoldingPoint>(inner, 3);
        outer->result = result;
        auto consumer = std::make_shared<PointFilter>(outer, 10);
        FilterBase::OptimizeGraph(RootOver(consumer));
        EXPECT_EQ(consumer->inputs[0], inner) << result;
        EXPECT_EQ(inner->add, 5) << result;
        EXPECT_EQ(inner->consumers, (std::vector<FilterBase*>{consumer.get()})) << result;
        EXPECT_TRUE(outer->consumers.empty()) << result;
    }
}

// --- PruneConsumers, GraphPassCount, Request ---------------------------------

TEST(PruneConsumers, CutsLinksToNodesOutsideTheGraph)
{
    auto leaf = Leaf(kInfiniteRect);
    auto live = std::make_shared<PointFilter>(leaf, 1);
    // The test's pointer keeps this node alive, but the root does not reach it. Its entry in the
    // leaf's consumers has to go, because a second consumer keeps an input from being folded.
    auto dead = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{leaf, Leaf(kInfiniteRect, 4)});
    FilterPtr root = RootOver(live);
    FilterBase::PruneConsumers(root);
    EXPECT_EQ(leaf->consumers, (std::vector<FilterBase*>{live.get()}));
    // The link is cut at both ends. Removing the leaf from slot 0 moves the remaining input down
    // to that slot.
    EXPECT_EQ(dead->inputs.size(), 1u);  // keeps its other input
    EXPECT_NE(dead->inputs[0], leaf);
    EXPECT_EQ(live->inputs[0], leaf);
}

TEST(GraphPassCount, EachNodeCountsOnce)
{
    auto m = Leaf(kInfiniteRect);  // pass count 1
    auto a = std::make_shared<PointFilter>(m, 1), b = std::make_shared<PointFilter>(m, 2);
    auto c = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{a, b});
    // The leaf, a, b and c come to one pass each, 4 in all; counting along paths would take the
    // leaf twice and give 5. The separable node adds two passes, or one once passSelector picks a
    // single one.
    EXPECT_EQ(c->GraphPassCount(), 4u);  // the diamond's leaf once
    auto sep = std::make_shared<SeparableBoxFilter>(c, 1);
    EXPECT_EQ(sep->GraphPassCount(), 6u);
    sep->passSelector = 1;
    EXPECT_EQ(sep->GraphPassCount(), 5u);
}

// Counts how often it is asked for a region.
class CountingLeaf : public PatternSource {
public:
    using PatternSource::PatternSource;
    int requests = 0;
    void Request(const Rect& region, const PixelFormat& f) override
    {
        ++requests;
        PatternSource::Request(region, f);
    }
};

TEST(Request, AccumulatesAndAsksInputsForTheWholeRegion)
{
    auto leaf = std::make_shared<CountingLeaf>(0, kInfiniteRect);
    auto box = std::make_shared<BoxFilter>(leaf, 1);
    PixelFormat f;
    f.flags = 0;

    // An empty region only sets the format and drops a kept result.
    box->sharedResult.layer = MakeMemoryLayer({0, 0, 1, 1}, 8, 255);
    // A kept result and its use count belong to an earlier render, so both are filled in first to
    // show that even an empty request clears them without reaching the input.
    box->useCount = 2;
    box->Request(kEmptyRect, f);
    EXPECT_TRUE(box->sharedResult.Empty());
    EXPECT_EQ(box->useCount, 0u);
    EXPECT_EQ(box->format.flags, 0);
    EXPECT_TRUE(IsEmpty(box->requestedRegion));
    EXPECT_EQ(leaf->requests, 0);

    struct Step {
        Rect region;
        Rect requested, inputRequested;
        int inputRequests;
    };
    // The steps build on one another over the same box. Its radius of 1 widens what the leaf is
    // asked for. In the last step {0, 0, 11, 10} and {20, 20, 21, 21} unite to {0, 0, 21, 21}, so
    // the leaf gets {-1, -1, 22, 22} and not just the surroundings of the new piece.
    const Step steps[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, {-1, -1, 11, 11}, 1},
        {{2, 2, 5, 5}, {0, 0, 10, 10}, {-1, -1, 11, 11}, 1},     // contained: nothing below changes
        {{0, 0, 11, 10}, {0, 0, 11, 10}, {-1, -1, 12, 11}, 2},   // one pixel out: asks again
        {{20, 20, 21, 21}, {0, 0, 21, 21}, {-1, -1, 22, 22}, 3}, // the inputs get the united region
    };
    for (const Step& s : steps) {
        box->Request(s.region, f);
        EXPECT_EQ(box->requestedRegion, s.requested);
        EXPECT_EQ(box->workingRegion, s.requested);
        EXPECT_EQ(leaf->requestedRegion, s.inputRequested);
        EXPECT_EQ(leaf->requests, s.inputRequests);
    }
    // An infinite request absorbs everything after it.
    box->Request(kInfiniteRect, f);
    EXPECT_EQ(box->requestedRegion, kInfiniteRect);
    EXPECT_EQ(leaf->requestedRegion, kInfiniteRect);
    box->Request({-50, -50, 50, 50}, f);
    // The infinite request was the fourth to reach the leaf. The finite one after it lies inside
    // and stops at the box.
    EXPECT_EQ(leaf->requests, 4);
}

TEST(Request, RegionBookkeeping)
{
    auto leaf = Leaf(kInfiniteRect);
    auto box = std::make_shared<BoxFilter>(leaf, 2);
    box->Request({0, 0, 4, 4}, PixelFormat{});
    FilterBase::SaveGraphRegion(*box);
    // The region saved on the leaf is the one requested of the top node. The leaf's own request
    // was wider, {-2, -2, 6, 6} for radius 2, and ResetGraph below puts the saved rect in its
    // place while dropping the kept result.
    EXPECT_EQ(leaf->savedRegion, (Rect{0, 0, 4, 4}));
    leaf->sharedResult.layer = MakeMemoryLayer({0, 0, 1, 1}, 8, 255);
    leaf->useCount = 1;
    FilterBase::ResetGraph(*box);
    EXPECT_EQ(leaf->requestedRegion, (Rect{0, 0, 4, 4}));
    EXPECT_TRUE(leaf->sharedResult.Empty());
    EXPECT_EQ(leaf->useCount, 0u);

    // AddRegion: only a region that adds something, and it is remembered.
    auto n = std::make_shared<PointFilter>(leaf);
    n->AddRegion(kEmptyRect);
    EXPECT_TRUE(IsEmpty(n->requestedRegion));
    n->AddRegion({0, 0, 2, 2});
    // This region lies inside the one already held, so neither the requested nor the saved region
    // moves. The later {0, 0, 3, 2} adds a column and updates both.
    n->AddRegion({1, 1, 2, 2});
    EXPECT_EQ(n->requestedRegion, (Rect{0, 0, 2, 2}));
    EXPECT_EQ(n->savedRegion, (Rect{0, 0, 2, 2}));
    n->AddRegion({0, 0, 3, 2});
    EXPECT_EQ(n->savedRegion, (Rect{0, 0, 3, 2}));
    EXPECT_EQ(leaf->requestedRegion, (Rect{0, 0, 4, 4}));  // the inputs are not asked
}

// Records whether its region was adjusted.
class AdjustingPoint : public PointFilter {
public:
    using PointFilter::PointFilter;
    int adjusted = 0;
    void AdjustRegion() override { ++adjusted; }
};

TEST(Request, PrepareRunsThePassesAndRequests)
{
    TestHost t;
    auto app = MakePatternAppLayer(t.app, {0, 0, 8, 8});
    LayerPtr l = t.host().WrapLayer(app.get());
    auto l1 = std::make_shared<FilterLayer>(l.get()), l2 = std::make_shared<FilterLayer>(l.get());
    auto a = std::make_shared<AdjustingPoint>(l1, 1);
    auto b = std::make_shared<AdjustingPoint>(l2, 2);
    auto top = std::make_shared<AddFilter>(std::initializer_list<FilterPtr>{a, b});
    top->Prepare(t.host(), {1, 1, 3, 3}, PixelFormat{});
    // Prepare alone has merged the two equal layer nodes. The survivor is l2, under the last
    // input, so the region is checked there; point nodes ask their input for the same rect,
    // without a margin.
    EXPECT_EQ(a->inputs[0], b->inputs[0]);
    EXPECT_EQ(l2->requestedRegion, (Rect{1, 1, 3, 3}));
    FilterBase::AdjustGraphRegions(*top);
    // The sum also takes in any call made during Prepare, so it allows two adjustments in all for
    // the two nodes.
    EXPECT_EQ(a->adjusted + b->adjusted, 2);
}

} // namespace
