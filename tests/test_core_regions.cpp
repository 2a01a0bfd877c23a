// Regions, image views, pixel formats and kernel formats.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <vector>

#include "ip/core/KernelFormat.h"
#include "host/FormatString.h"
#include "host/NumberText.h"
#include "ip/core/RectPredicates.h"
#include "support/TestNodes.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// Differs from kInfiniteRect only in y1, by one. The cases that use it pin that a rect counts as
// infinite only when it matches the special value exactly, not when it is merely huge.
constexpr Rect kNearlyInfinite{INT_MIN, INT_MIN, INT_MAX, INT_MAX - 1};

std::string Str(const Rect& r)
{
    return "{" + std::to_string(r.x0) + "," + std::to_string(r.y0) + "," + std::to_string(r.x1) + "," +
           std::to_string(r.y1) + "}";
}

// Shared by the intersect and unite tables. a is the operand that gets overwritten in place, so
// the loops work on a copy and keep c.a for the failure message.
struct RectCase {
    Rect a, b, expected;
};

TEST(Rect, SpecialValues)
{
    // The starts hold the largest value and the ends the smallest, so min/max arithmetic treats
    // this rect as neutral in a union: min(0x7FFFFFFF, 5) is 5 and max(INT32_MIN, 6) is 6.
    EXPECT_EQ(kEmptyRect, (Rect{0x7FFFFFFF, 0x7FFFFFFF, INT32_MIN, INT32_MIN}));
    EXPECT_EQ(kInfiniteRect, (Rect{INT32_MIN, INT32_MIN, 0x7FFFFFFF, 0x7FFFFFFF}));
    EXPECT_TRUE(IsEmpty(kEmptyRect));
    EXPECT_TRUE(IsEmpty(Rect{0, 0, 0, 5}));
    // One inverted axis is enough: the width is 3, but y runs from 5 down to 4.
    EXPECT_TRUE(IsEmpty(Rect{0, 5, 3, 4}));
    EXPECT_FALSE(IsEmpty(Rect{0, 0, 1, 1}));
    EXPECT_TRUE(IsInfinite(kInfiniteRect));
    EXPECT_FALSE(IsInfinite(kNearlyInfinite));
    EXPECT_FALSE(IsEmpty(kInfiniteRect));
    // An inverted rect has height 0, not 2 - 5 = -3, so callers can use the result as a row count.
    EXPECT_EQ(RectHeight(Rect{0, 5, 1, 2}), 0);
    // INT_MAX - INT_MIN is 4294967295, which does not fit a signed 32-bit int; the subtraction has
    // to be done in 64 bits.
    EXPECT_EQ(RectHeight(Rect{0, INT_MIN, 1, INT_MAX}), int64_t(UINT32_MAX));
}

TEST(Rect, IntersectTable)
{
    // The expected rect takes the larger start and the smaller end on each axis. For the disjoint
    // pair that is max(0, 20) = 20 and min(10, 30) = 10, and this inverted result is compared
    // exactly, so code that turned it into kEmptyRect would fail here.
    const RectCase cases[] = {
        {{0, 0, 10, 10}, {20, 20, 30, 30}, {20, 20, 10, 10}},  // disjoint: inverted, not normalised
        {{0, 0, 10, 10}, kInfiniteRect, {0, 0, 10, 10}},
        {kInfiniteRect, {0, 0, 10, 10}, {0, 0, 10, 10}},
        {kInfiniteRect, kInfiniteRect, kInfiniteRect},
        {{0, 0, 10, 10}, {5, -5, 15, 5}, {5, 0, 10, 5}},
        {kNearlyInfinite, {0, 0, INT_MAX, INT_MAX}, {0, 0, INT_MAX, INT_MAX - 1}},  // intersected like any other
        {{0, 0, 10, 10}, kEmptyRect, kEmptyRect},
    };
    for (const RectCase& c : cases) {
        Rect a = c.a;
        Rect& result = IntersectRect(a, c.b);
        // The returned reference must be the first argument itself, which lets calls be chained
        // without a copy.
        EXPECT_EQ(&result, &a);
        EXPECT_EQ(a, c.expected) << Str(c.a) << " & " << Str(c.b) << " gave " << Str(a);
    }
    // The by-value form may return inverted coordinates too, so callers must ask IsEmpty and not
    // compare with kEmptyRect.
    Rect disjoint = Intersection({0, 0, 10, 10}, {20, 20, 30, 30});
    EXPECT_TRUE(IsEmpty(disjoint));
}

TEST(Rect, UniteTable)
{
    // A union is the bounding box, including any gap between the operands. In the last row x
    // covers 0 to 30 although nothing lies between 10 and 20, and y runs from min(0, -5) = -5 to
    // max(10, 5) = 10.
    const RectCase cases[] = {
        {kEmptyRect, {5, 5, 6, 6}, {5, 5, 6, 6}},
        {{0, 0, 10, 10}, kEmptyRect, {0, 0, 10, 10}},
        {{0, 0, 10, 10}, {20, 20, 10, 10}, {0, 0, 10, 10}},  // an inverted b counts as empty
        {{5, 5, 0, 0}, {1, 1, 2, 2}, {1, 1, 2, 2}},          // an inverted a is replaced
        {kInfiniteRect, {0, 0, 1, 1}, kInfiniteRect},
        {{0, 0, 10, 10}, kInfiniteRect, kInfiniteRect},  // an infinite b makes a infinite
        {{0, 0, 10, 10}, {20, -5, 30, 5}, {0, -5, 30, 10}},
    };
    for (const RectCase& c : cases) {
        Rect a = c.a;
        UniteRect(a, c.b);
        EXPECT_EQ(a, c.expected) << Str(c.a) << " | " << Str(c.b) << " gave " << Str(a);
    }
}

TEST(Rect, GrowSaturatesAndKeepsInfinite)
{
    // The second rect holds signed distances added edge by edge, so growing needs negative values
    // at the left and top: 0 - 2 = -2 and 10 + 2 = 12.
    EXPECT_EQ(GrowRect({0, 0, 10, 10}, {-2, -3, 2, 3}), (Rect{-2, -3, 12, 13}));
    EXPECT_EQ(GrowRect(kInfiniteRect, {-2, -2, 2, 2}), kInfiniteRect);
    // INT_MIN + 1 - 5 and INT_MAX - 1 + 5 both leave the 32-bit range. The edges must stop at the
    // limits, since wrapping would turn a huge rect into an inverted one.
    EXPECT_EQ(GrowRect({INT_MIN + 1, 0, INT_MAX - 1, 1}, {-5, 0, 5, 0}), (Rect{INT_MIN, 0, INT_MAX, 1}));
}

TEST(Rect, ClipViewRectTable)
{
    struct Case {
        Rect view, offset, clip, expected;
    };
    // A positive offset shortens the end of the view before clipping. With x offset 1 and a view
    // ending at 10, pixel 9 would read pixel 10, which is already outside, so the usable end is 9.
    // The infinite clip row shows that this happens even when the clip itself cuts nothing.
    const Case cases[] = {
        {{0, 0, 10, 10}, {0, 0, 0, 0}, {2, 3, 20, 5}, {2, 3, 10, 5}},
        {{0, 0, 10, 10}, {0, 0, 1, 0}, {0, 0, 10, 10}, {0, 0, 9, 10}},  // reads its right neighbour
        {{0, 0, 10, 10}, {0, 0, 0, 1}, {0, 0, 10, 10}, {0, 0, 10, 9}},  // reads the pixel below
        {kInfiniteRect, {0, 0, 0, 0}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {{0, 0, 10, 10}, {0, 0, 1, 0}, kInfiniteRect, {0, 0, 9, 10}},
        {{0, 0, 10, 10}, {0, 0, 0, 0}, {20, 20, 30, 30}, {20, 20, 10, 10}},  // not normalised
    };
    for (const Case& c : cases) {
        KernelView v;
        v.rect = c.view;
        v.offset = c.offset;
        EXPECT_EQ(ClipViewRect(v, c.clip), c.expected) << Str(c.view) << " clip " << Str(c.clip);
    }
}

TEST(Rect, AlignRegionTable)
{
    // ax and ay are the grid steps in pixels, and a step of 1 leaves that axis alone. clip says
    // whether the aligned result is cut to the bounds afterwards.
    struct Case {
        Rect bounds, rect;
        int ax, ay;
        bool clip;
        Rect expected;
    };
    // Starts round down and ends round up, measured from the origin of the bounds. With bounds
    // starting at 10 and step 4, y 15 is 5 past the origin and goes back to 4, giving 14; y 19 is
    // 9 past and goes up to 12, giving 22. For the negative start, -6 % 4 is -2 in C++, and -6 + 2
    // = -4.
    const Case cases[] = {
        {{0, 0, 100, 100}, {3, 5, 50, 9}, 1, 4, false, {3, 4, 50, 12}},
        {{0, 0, 100, 100}, {0, 98, 10, 103}, 1, 4, true, {0, 96, 10, 100}},
        {{0, 0, 100, 100}, {0, 98, 10, 103}, 1, 4, false, {0, 96, 10, 104}},
        {{10, 10, 110, 110}, {13, 15, 50, 19}, 1, 4, false, {13, 14, 50, 22}},  // grid anchored at the Bounds
        // Truncating remainder: left of the origin starts round towards it.
        {{0, 0, 100, 100}, {-5, -6, 3, 3}, 4, 4, false, {-4, -4, 4, 4}},
        {{0, 0, 100, 100}, {-5, -6, 3, 3}, 4, 4, true, {0, 0, 4, 4}},
        {{0, 0, 100, 100}, kInfiniteRect, 4, 4, false, kInfiniteRect},
        {{0, 0, 100, 100}, kInfiniteRect, 4, 4, true, {0, 0, 100, 100}},
    };
    for (const Case& c : cases) {
        // AlignRegion is a node method that takes no bounds argument, so each row builds a small
        // chain whose source supplies them.
        auto node = std::make_shared<PointFilter>(std::make_shared<PatternSource>(0, c.bounds));
        EXPECT_EQ(node->AlignRegion(c.rect, c.ax, c.ay, c.clip), c.expected) << Str(c.rect);
    }
}

TEST(RectPredicates, OverlapAndContainsTable)
{
    struct Case {
        Rect a, b;
        bool overlap, contains;
    };
    // RectsOverlap is wider than a non-empty intersection: in the first row the shared area is
    // {10, 0, 10, 10}, which IsEmpty accepts, yet overlap is true. Code that needs shared pixels
    // has to test the intersection. RectContains accepts equal edges but is not symmetric, as the
    // two rows with kInfiniteRect show.
    const Case cases[] = {
        {{0, 0, 10, 10}, {10, 0, 20, 10}, true, false},  // touching edges overlap
        {{0, 0, 10, 10}, {11, 0, 20, 10}, false, false},
        {{0, 0, 10, 10}, {0, 11, 10, 20}, false, false},
        {kInfiniteRect, {5, 5, 6, 6}, true, true},
        {{5, 5, 6, 6}, kInfiniteRect, true, false},
        {{0, 0, 10, 10}, {0, 0, 10, 10}, true, true},
        {{1, 0, 10, 10}, {0, 0, 10, 10}, true, false},
        {{0, 0, 10, 10}, {0, 0, 11, 10}, true, false},
        {{0, 0, 10, 10}, {2, 2, 8, 8}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RectsOverlap(c.a, c.b), c.overlap) << Str(c.a) << " " << Str(c.b);
        EXPECT_EQ(RectContains(c.a, c.b), c.contains) << Str(c.a) << " " << Str(c.b);
    }
    EXPECT_TRUE(RectContains({0, 0, 10, 10}, kEmptyRect));  // the empty rect lies inside everything
}

// A memory layer that can deny its channel map or report half floats.
class ProbeLayer : public MemoryLayer {
public:
    using MemoryLayer::MemoryLayer;
    // When set, ChannelMap returns false and leaves the caller's array unwritten, so a reader must
    // not use the array without checking the result.
    bool noMap = false;
    // Makes a 16-bit layer claim to be floating point, which is what separates type 4 from the
    // 16-bit integer types in the table.
    bool halfFloat = false;
    bool ChannelMap(int32_t map[4]) const override { return noMap ? false : MemoryLayer::ChannelMap(map); }
    bool IsFloat() const override { return halfFloat || MemoryLayer::IsFloat(); }
};

TEST(PixelFormat, LayerFormatTable)
{
    // bits to halfFloat describe the layer to build; type to flags are what Layer::Format must
    // report for it.
    struct Case {
        const char* name;
        int bits, white;
        std::array<int32_t, 4> order;
        int channels;
        bool bottomUp, negateStride, noMap, halfFloat;
        int32_t type, formatWhite;
        uint8_t orderByte;
        int32_t flags;
    };
    // The order byte packs four 2-bit positions, the first channel highest: {1, 2, 3, 0} gives
    // 1*64 + 2*16 + 3*4 + 0 = 108. formatWhite is nonzero only for the 16-bit integer rows; the
    // 8-bit, half and float rows report 0 whatever white the layer has.
    const Case cases[] = {
        {"S16", 16, 0x4000, {0, 1, 2, 3}, 4, false, false, false, false, 3, 0x4000, 27, 0},
        {"U16", 16, 0xFFFF, {0, 1, 2, 3}, 4, false, false, false, false, 2, 0xFFFF, 27, 0},
        {"U15 ARGB", 16, 0x8000, {1, 2, 3, 0}, 4, false, false, false, false, 2, 0x8000, 108, 0},
        {"8 BGRA", 8, 255, {2, 1, 0, 3}, 4, false, false, false, false, 0, 0, 147, 0},
        {"8 ABGR", 8, 255, {3, 2, 1, 0}, 4, false, false, false, false, 0, 0, 228, 0},
        {"float 1ch", 32, 1, {0, 1, 2, 3}, 1, false, false, false, false, 5, 0, 27, 0},
        {"half", 16, 0xFFFF, {0, 1, 2, 3}, 4, false, false, false, true, 4, 0, 27, 0},
        {"no map", 8, 255, {3, 2, 1, 0}, 4, false, false, true, false, 0, 0, 27, 0},
        // flags bit 1: exactly one of bottom-up storage and negative stride.
        {"bottom-up, negative stride", 8, 255, {0, 1, 2, 3}, 4, true, false, false, false, 0, 0, 27, 0},
        {"bottom-up, positive stride", 8, 255, {0, 1, 2, 3}, 4, true, true, false, false, 0, 0, 27, 2},
        {"top-down, negative stride", 8, 255, {0, 1, 2, 3}, 4, false, true, false, false, 0, 0, 27, 2},
    };
    for (const Case& c : cases) {
        auto impl = std::make_unique<ProbeLayer>(Rect{0, 0, 4, 3}, c.bits, c.white, c.order, c.channels, c.bottomUp);
        // The switches are set through impl before it is moved into the Layer, because the
        // unique_ptr is null afterwards.
        impl->noMap = c.noMap;
        impl->halfFloat = c.halfFloat;
        // Only the sign of the stride changes, while the data pointer stays where it was. That is
        // enough here because the loop asks for the format and reads no pixels.
        if (c.negateStride)
            impl->rowStride = -impl->rowStride;
        Layer layer(std::move(impl));
        PixelFormat f = Layer::Format(layer);
        EXPECT_EQ(f.type, c.type) << c.name;
        EXPECT_EQ(f.white, c.formatWhite) << c.name;
        EXPECT_EQ(f.order, c.orderByte) << c.name;
        EXPECT_EQ(f.flags, c.flags) << c.name;
        EXPECT_EQ(f.channels, uint64_t(c.channels)) << c.name;
        // Scale stays 1 even for layers whose white is below the type's maximum; that ratio comes
        // separately from PixelFormat::WhiteScale.
        EXPECT_EQ(f.scale, 1.0f) << c.name;
        EXPECT_EQ(f.clamp, 0) << c.name;
    }
}

TEST(PixelFormat, DefaultsAndSizes)
{
    PixelFormat d;
    EXPECT_EQ(d.channels, 4u);
    EXPECT_EQ(d.scale, 1.0f);
    EXPECT_EQ(d.type, 0);
    EXPECT_EQ(d.order, 27);
    // The default has flag value 2 set, unlike the plain top-down layers in the table above, which
    // report 0. A default format is therefore not equal to the format of an ordinary RGBA layer.
    EXPECT_EQ(d.flags, 2);
    EXPECT_EQ(d.white, 0);
    EXPECT_EQ(d.clamp, 0);
    EXPECT_EQ(std::make_shared<ClearFilter>()->format, d);

    // Types outside 0 to 5 have size 0 instead of raising an error, so PixelBytes is 0 for them as
    // well. A caller that divides by the size must rule them out first.
    const int bytes[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 4}, {6, 0}, {-1, 0}};
    for (auto [type, n] : bytes) {
        EXPECT_EQ(PixelFormat::BytesPerChannel(type), n) << type;
        PixelFormat f;
        f.type = type;
        f.channels = 3;
        EXPECT_EQ(PixelFormat::PixelBytes(f), 3 * n) << type;
    }

    struct WhiteCase {
        int32_t type, white;
        float scale;
    };
    // Only types 2 and 3 are scaled, by white over the largest value of the type: 0x4000 / 32767
    // is just over one half. The other types give 1 whatever white says, including the unknown
    // type 9.
    const WhiteCase whites[] = {
        {3, 0x4000, 16384.0f / 32767.0f}, {2, 0x8000, 32768.0f / 65535.0f}, {2, 0xFFFF, 1.0f}, {0, 0, 1.0f},
        {0, 255, 1.0f},  {1, 127, 1.0f},  {5, 7, 1.0f},  {4, 0x4000, 1.0f}, {9, 100, 1.0f},
    };
    for (const WhiteCase& w : whites) {
        PixelFormat f;
        f.type = w.type;
        f.white = w.white;
        EXPECT_EQ(PixelFormat::WhiteScale(f), w.scale) << w.type << " " << w.white;
    }
}

TEST(Layer, AccessorsAndViews)
{
    // Bottom-up rows: the first row of the rect is the last one in memory.
    LayerPtr l = MakeMemoryLayer({10, 20, 14, 23}, 8, 255, {2, 1, 0, 3}, 4, true);
    // Four pixels of four bytes make 16 bytes per row, negative because the next row down lies
    // earlier in memory.
    EXPECT_EQ(l->RowStride(), -16);
    // Coordinates are absolute, not relative to the rect: (11, 21) is one pixel right (+4) and one
    // row down (-16) from the corner (10, 20), which Data() points at.
    EXPECT_EQ(l->PixelAddress(11, 21), l->Data() + 4 - 16);
    EXPECT_EQ(l->ChannelIndex(0), 2);
    EXPECT_EQ(l->ChannelIndex(3), 3);
    EXPECT_EQ(l->Width(), 4);
    EXPECT_EQ(l->Height(), 3);
    ImageView v = ImageView::FromLayer(*l);
    EXPECT_EQ(v.rect, (Rect{10, 20, 14, 23}));
    EXPECT_EQ(v.data, l->Data());
    EXPECT_EQ(v.stride, -16);
    // Row takes an absolute y too and points at the rect's left edge, x = 10.
    EXPECT_EQ(v.Row(22), l->PixelAddress(10, 22));
    // A default view holds the inverted kEmptyRect, not four zeros, so it stays neutral when
    // united with other rects.
    ImageView empty;
    EXPECT_EQ(empty.rect, kEmptyRect);
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.stride, 0);

    auto impl = std::make_unique<ProbeLayer>(Rect{0, 0, 1, 1}, 8, 255, std::array<int32_t, 4>{3, 2, 1, 0});
    impl->noMap = true;
    Layer noMap(std::move(impl));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(noMap.ChannelIndex(i), i);  // identity, as Layer::Format reads it
}

TEST(KernelFormat, LayerToFormatTable)
{
    struct Case {
        int bits, white, order;  // order: memory position of red (0 RGBA, 1 ARGB, 2 BGRA, 3 ABGR)
        int expected;            // -1: refused
    };
    using K = KernelFormat;
    // With 16 bits the white value selects the family: 0x4000, 0x8000 or 0xFFFF. The families
    // accept different orders: 0x8000 takes only ARGB and BGRA, and 0xFFFF only RGBA. An
    // unsupported pair must throw, not fall back to a format with another channel order.
    const Case cases[] = {
        {8, 255, 0, int(K::Rgba8)},       {8, 255, 1, int(K::Argb8)},       {8, 255, 2, int(K::Bgra8)},
        {8, 255, 3, int(K::Abgr8)},       {32, 1, 0, int(K::RgbaF)},        {32, 1, 3, int(K::AbgrF)},
        {16, 0x4000, 0, int(K::RgbaS16)}, {16, 0x4000, 3, int(K::AbgrS16)}, {16, 0x8000, 1, int(K::ArgbU15)},
        {16, 0x8000, 2, int(K::BgraU15)}, {16, 0x8000, 0, -1},              {16, 0x8000, 3, -1},
        {16, 0xFFFF, 0, int(K::RgbaU16)}, {16, 0xFFFF, 1, -1},              {16, 0xFFFF, 2, -1},
        {16, 0xFFFF, 3, -1},              {12, 255, 0, -1},
    };
    for (const Case& c : cases) {
        if (c.expected < 0) {
            EXPECT_THROW(KernelFormatOf(c.bits, c.white, c.order), VQ::Exception) << c.bits << " " << c.white;
            continue;
        }
        KernelFormat f = KernelFormatOf(c.bits, c.white, c.order);
        EXPECT_EQ(int(f), c.expected) << c.bits << " " << c.white << " " << c.order;
        // The traits of the dispatched format put red where the layer has it.
        int red = DispatchKernelFormat(f, [](auto tag) { return decltype(tag)::Traits::R; });
        EXPECT_EQ(red, c.order) << KernelFormatName(f);
    }
    // Red sits at memory position 2 in this channel map, so the layer overload must reach the same
    // result as passing order 2 by hand.
    LayerPtr bgra = MakeMemoryLayer({0, 0, 1, 1}, 16, 0x8000, {2, 1, 0, 3});
    EXPECT_EQ(KernelFormatOf(*bgra), K::BgraU15);
}

TEST(KernelFormat, TraitsAgreeWithOrderBytes)
{
    // The cast relies on the enumerators running from 0 to kKernelFormatCount - 1 without gaps. A
    // new format needs both a matching Traits::index and an updated count, or it escapes this
    // loop.
    for (int i = 0; i < kKernelFormatCount; ++i) {
        auto f = static_cast<KernelFormat>(i);
        DispatchKernelFormat(f, [&](auto tag) {
            using T = typename decltype(tag)::Traits;
            EXPECT_EQ(T::index, i);
            // Same packing as PixelFormat::order, so kernels and layers can be compared by one
            // number. BGRA has R=2, G=1, B=0, A=3: 128 + 16 + 0 + 3 = 147.
            const int order = T::R * 64 + T::G * 16 + T::B * 4 + T::A;
            const int expected[] = {27, 108, 147, 228};  // by order code: RGBA, ARGB, BGRA, ABGR
            EXPECT_EQ(order, expected[int(T::order)]) << KernelFormatName(f);
        });
    }
}

TEST(FormatString, FormatsAndEmptiesOnFailure)
{
    std::string s = "old";
    VQ::FormatString(s, "DTBlur_%d_%d", 5, 4);
    EXPECT_EQ(s, "DTBlur_5_4");
    // The f after %f is literal text, which makes the number a float literal in the resulting
    // option.
    VQ::FormatString(s, "-D PIXEL_SCALE=%ff", 0.5);
    EXPECT_EQ(s, "-D PIXEL_SCALE=0.500000f");
    // A wide character with no multibyte form makes formatting fail.
    VQ::FormatString(s, "%ls", L"\xD800");
    // The previous contents must be gone too; a caller can detect the failure by the empty string
    // and never sees stale text.
    EXPECT_EQ(s, "");
}

TEST(FormatString, NumbersStayInTheCLocale)
{
    // Installed locales differ between systems in both language and spelling. setlocale returns
    // null for a missing one and leaves the current locale as it was, so the names can simply be
    // tried in turn.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"};
    const char* chosen = nullptr;
    for (const char* n : names)
        if (std::setlocale(LC_NUMERIC, n)) {
            chosen = n;
            break;
        }
    // Without a decimal comma in force the expected text would appear anyway and prove nothing, so
    // the test is skipped.
    if (!chosen)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::string s;
    VQ::FormatString(s, "scale%f_", 1.5);
    // The locale is global to the process, so it is put back before the check to keep it from
    // leaking into later tests.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(s, "scale1.500000_");
}

TEST(FormatFixed, SixDecimalsWithAPointInEveryLocale)
{
    // The values cover rounding at the sixth decimal: 1/32768 is 0.0000305..., shown as 0.000031,
    // while 1e-7 rounds to zero. 1e10 is exactly representable as a float, so all its digits are
    // predictable.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {1.5f, "1.500000"},          {255.0f, "255.000000"},   {2.0f / 3.0f, "0.666667"},
        {-0.25f, "-0.250000"},       {65535.0f, "65535.000000"}, {1.0f / 32768.0f, "0.000031"},
        {1e-7f, "0.000000"},         {1e10f, "10000000000.000000"},
    };
    // Unlike the test above, this one still runs when none of these is installed, since the digits
    // and rounding are worth checking in any locale.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    const char* comma = nullptr;
    for (const char* n : names)
        if (std::setlocale(LC_NUMERIC, n)) {
            comma = n;
            break;
        }
    // The texts are produced while the comma locale is active and compared only after it is reset.
    // got keeps the order of cases, so index i pairs them.
    std::vector<std::string> got;
    for (const auto& c : cases)
        got.push_back(VQ::FormatFixed(c.value));
    std::setlocale(LC_NUMERIC, "C");
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].text) << (comma ? comma : "C");
}

} // namespace
