// The mask filter: modes, bounds, input regions, the render outside the mask
// input, and every mode in every format with its alpha rule.
#include <gtest/gtest.h>

#include <cmath>

#include "ip/blend/MaskFilter.h"
#include "ip/blend/MaskGeneric.h"
#include "test_colorkey_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// Member order matters: the tests fill this with bare brace lists and Node passes the members on
// in the same order, so swapping two of them would silently change which mode each table row
// tests.
struct Flags {
    bool maskOutput, maskToColor, maskFromColor, invert;
};

// A leaf node with bounds and nothing else, enough for tests that ask only about geometry or
// names. storedBounds is set directly, so no pixels have to be allocated.
FilterPtr Bounded(const Rect& r)
{
    auto l = std::make_shared<FilterLayer>();
    l->storedBounds = r;
    return l;
}

// Builds the node under test. A null input becomes an infinite leaf, so tests that don't care
// about geometry can leave the inputs out. RenderMask later passes its layers separately, so these
// leaves need no pixels.
std::shared_ptr<MaskFilter> Node(Flags f, FilterPtr b0 = nullptr, FilterPtr b1 = nullptr, FilterPtr b2 = nullptr)
{
    return std::make_shared<MaskFilter>(b0 ? b0 : Bounded(kInfiniteRect), b1 ? b1 : Bounded(kInfiniteRect),
                                        b2 ? b2 : Bounded(kInfiniteRect), f.maskOutput, f.maskToColor,
                                        f.maskFromColor, f.invert);
}

// The twelve modes: flags, code and name.
struct ModeCase {
    Flags flags;
    // Bit 0 is set when the mask comes from alpha. Mask output adds 4 when it goes to colour and 8
    // when it goes to all four channels. For example {true, true, false} is 4 + 1 = 5. Inversion
    // leaves the code alone and shows only in the name.
    int code;
    const char* name;
};
// maskToColor counts only together with maskOutput, so the four flags give twelve distinct modes
// and not sixteen. The composite rows here keep it false.
const ModeCase kModes[] = {
    {{false, false, true, false}, 0, "MaskCompRGB"},     {{false, false, true, true}, 0, "MaskCompRGBInv"},
    {{false, false, false, false}, 1, "MaskCompAlpha"},  {{false, false, false, true}, 1, "MaskCompAlphaInv"},
    {{true, true, true, false}, 4, "MaskRGBRGB"},        {{true, true, true, true}, 4, "MaskRGBRGBInv"},
    {{true, true, false, false}, 5, "MaskRGBAlpha"},     {{true, true, false, true}, 5, "MaskRGBAlphaInv"},
    {{true, false, true, false}, 8, "MaskAlphaRGB"},     {{true, false, true, true}, 8, "MaskAlphaRGBInv"},
    {{true, false, false, false}, 9, "MaskAlphaAlpha"},  {{true, false, false, true}, 9, "MaskAlphaAlphaInv"}};

TEST(MaskNode, NamesCodesAndEquality)
{
    for (auto& m : kModes) {
        auto n = Node(m.flags);
        EXPECT_EQ(n->ModeCode(), m.code);
        EXPECT_STREQ(n->Name(), m.name);
        EXPECT_TRUE(n->Equals(*Node(m.flags)));
    }
    // These two differ only in maskToColor, which a composite ignores for its name. Equality still
    // compares the flag, so the nodes count as different although they share a name.
    auto a = Node({false, true, true, false}), b = Node({false, false, true, false});
    EXPECT_STREQ(a->Name(), "MaskCompRGB");
    EXPECT_STREQ(b->Name(), "MaskCompRGB");
    EXPECT_FALSE(a->Equals(*b));
    // The base and overlay, too, are read as transparent black beyond them.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(a->InputMayBeEmpty(i));
    EXPECT_EQ(a->FuseFlags(), 3);
}

// A composite covers the base plus the part of the overlay that lies under the mask, and inversion
// swaps the roles of base and overlay. In the first row the overlay and mask meet in {50, 0, 120,
// 50}, and joining that to the base {0, 0, 100, 100} gives {0, 0, 120, 100}. Mask output takes the
// mask input's bounds and nothing else.
TEST(MaskNode, Bounds)
{
    struct {
        Flags flags;
        Rect b0, b1, b2, want;
    } cases[] = {
        {{false, false, true, false}, {0, 0, 100, 100}, {50, 0, 200, 100}, {0, 0, 120, 50}, {0, 0, 120, 100}},
        {{false, false, true, true}, {0, 0, 100, 100}, {50, 0, 200, 100}, {0, 0, 120, 50}, {0, 0, 200, 100}},
        {{true, true, true, false}, {0, 0, 100, 100}, {50, 0, 200, 100}, {0, 0, 120, 50}, {0, 0, 120, 50}},
        {{true, false, false, true}, kInfiniteRect, kInfiniteRect, {5, 5, 6, 6}, {5, 5, 6, 6}},
        {{false, false, true, false}, kInfiniteRect, {50, 0, 200, 100}, {0, 0, 120, 50}, kInfiniteRect},
        {{false, false, true, true}, kInfiniteRect, {50, 0, 200, 100}, {0, 0, 120, 50}, {0, 0, 200, 100}},
        // A mask input beside the overlay shows no overlay: the base's bounds.
        {{false, false, true, false}, {100, 100, 200, 200}, {20, 20, 30, 30}, {0, 0, 10, 10}, {100, 100, 200, 200}},
        {{false, false, true, true}, {20, 20, 30, 30}, {100, 100, 200, 200}, {0, 0, 10, 10}, {100, 100, 200, 200}},
    };
    for (auto& c : cases) {
        auto n = Node(c.flags, Bounded(c.b0), Bounded(c.b1), Bounded(c.b2));
        EXPECT_EQ(n->Bounds(), c.want) << n->Name();
    }
}

// The same rule as the numeric bounds, but as text in which inputs are numbered from 1: bounds1 is
// the base, bounds2 the overlay and bounds3 the mask.
TEST(MaskNode, BoundsExpressions)
{
    for (auto& m : kModes) {
        std::string e = Node(m.flags)->BoundsExpression();
        if (m.flags.maskOutput)
            EXPECT_EQ(e, "bounds3");
        else
            EXPECT_EQ(e.size(), 44u);
    }
    EXPECT_EQ(Node({false, false, true, false})->BoundsExpression(), "extend(intersect(bounds2, bounds3), bounds1)");
    EXPECT_EQ(Node({false, false, false, true})->BoundsExpression(), "extend(intersect(bounds1, bounds3), bounds2)");
}

// Asks which part of each input is needed for a requested output area. The picture that shows only
// through the mask is clipped to the mask's bounds as well as its own, while the other is clipped
// to its own bounds alone.
TEST(MaskNode, InputRegions)
{
    const Rect b0{0, 0, 100, 100}, b1{50, 0, 200, 100}, b2{0, 0, 120, 50}, req{10, 10, 150, 90};
    struct {
        Flags flags;
        // In the first row the overlay gets request ∩ b1 ∩ b2 = {50, 10, 120, 50}, while the base
        // keeps {10, 10, 100, 90}. Modes 4 and 5 still need the base for its alpha, and modes 8
        // and 9 need the mask only. An input that is not needed must report kEmptyRect.
        Rect want[3];
    } cases[] = {
        {{false, false, true, false}, {{10, 10, 100, 90}, {50, 10, 120, 50}, {10, 10, 120, 50}}},
        {{false, false, true, true}, {{10, 10, 100, 50}, {50, 10, 150, 90}, {10, 10, 120, 50}}},
        {{true, true, true, false}, {{10, 10, 100, 90}, kEmptyRect, {10, 10, 120, 50}}},
        {{true, true, false, true}, {{10, 10, 100, 50}, kEmptyRect, {10, 10, 120, 50}}},
        {{true, false, true, false}, {kEmptyRect, kEmptyRect, {10, 10, 120, 50}}},
        {{true, false, false, true}, {kEmptyRect, kEmptyRect, {10, 10, 120, 50}}},
    };
    for (auto& c : cases) {
        auto n = Node(c.flags, Bounded(b0), Bounded(b1), Bounded(b2));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(n->InputRegion(req, i), c.want[i]) << n->Name() << " input " << i;
    }
    // An infinite request must come back cut to the input's own bounds, otherwise a caller would
    // be told to fetch an unbounded area.
    auto n = Node({false, false, true, false}, Bounded(b0), Bounded(b1), Bounded(b2));
    EXPECT_EQ(n->InputRegion(kInfiniteRect, 0), b0);
    EXPECT_EQ(n->InputRegion(kInfiniteRect, 2), b2);
    // With an infinite mask nothing but the request and the overlay's own bounds limits the
    // overlay, so its region grows from {50, 10, 120, 50} to {50, 10, 150, 90}.
    auto open = Node({false, false, true, false}, Bounded(b0), Bounded(b1), Bounded(kInfiniteRect));
    EXPECT_EQ(open->InputRegion(req, 1), (Rect{50, 10, 150, 90}));
}

// --- rendering -----------------------------------------------------------------------

void RenderMask(MaskFilter& n, Layer& out, Layer* in0, Layer* in1, Layer* in2, uint64_t threads = 1)
{
    TestHost th(threads);
    n.RenderCpu(th.host(), out, {in0, in1, in2});
}

// One output pixel of a mode from one pixel of each input, stored values in
// R, G, B, A order.
std::array<double, 4> Pixel1(KernelFormat f, Flags flags, std::array<double, 4> p0, std::array<double, 4> p1,
                             std::array<double, 4> p2)
{
    const Rect r{0, 0, 1, 1};
    LayerPtr a = MakeFormatLayer(f, r), b = MakeFormatLayer(f, r), m = MakeFormatLayer(f, r), o = MakeFormatLayer(f, r);
    for (int c = 0; c < 4; ++c) {
        SetRaw(*a, f, 0, 0, c, p0[c]);
        SetRaw(*b, f, 0, 0, c, p1[c]);
        SetRaw(*m, f, 0, 0, c, p2[c]);
    }
    auto n = Node(flags);
    RenderMask(*n, *o, a.get(), b.get(), m.get());
    return GetRawPixel(*o, f, 0, 0);
}

std::array<double, 4> Grey(double v, double a) { return {v, v, v, a}; }
std::array<double, 4> All(double v) { return {v, v, v, v}; }

// Expected results follow (overlay - base) * m + base in float, with the fraction dropped on
// conversion to integer. Base 100, overlay 0 and mask 128 give 100 - 100 * 128 / 255 = 49.8,
// stored as 49.
TEST(MaskComposite, Values)
{
    const Flags rgb{false, false, true, false}, rgbInv{false, false, true, true};
    const Flags alpha{false, false, false, false}, alphaInv{false, false, false, true};
    const KernelFormat u8 = KernelFormat::Rgba8;
    struct {
        KernelFormat f;
        Flags flags;
        std::array<double, 4> p0, p1, p2;
        double want;  // every channel
    } cases[] = {
        {u8, rgb, All(0), All(255), Grey(128, 7), 128},      {u8, rgbInv, All(0), All(255), Grey(128, 7), 126},
        {u8, rgb, All(0), All(255), Grey(192, 0), 192},      {u8, rgbInv, All(0), All(255), Grey(192, 0), 62},
        {u8, rgb, All(0), All(255), Grey(254, 0), 254},      {u8, rgbInv, All(0), All(255), Grey(254, 0), 0},
        {u8, rgb, All(0), All(255), {255, 255, 254, 0}, 254}, {u8, rgb, All(255), All(0), Grey(128, 0), 127},
        {u8, rgbInv, All(255), All(0), Grey(128, 0), 128},   {u8, rgb, All(0), All(255), {255, 255, 255, 0}, 255},
        {u8, alpha, All(100), All(0), All(128), 49},          {u8, alpha, All(0), All(255), Grey(255, 128), 128},
        {u8, alphaInv, All(0), All(255), Grey(255, 128), 126}, {u8, alphaInv, All(0), All(255), Grey(255, 127), 127},
        {KernelFormat::RgbaS16, alpha, All(-101), All(0), All(0x2000), -50},
        {KernelFormat::ArgbS16, rgb, All(0), All(16384), {-2, 0, 0, 0}, 0},
        {KernelFormat::ArgbS16, rgb, All(0), All(16384), {-3, 0, 0, 0}, -1},
        {KernelFormat::AbgrS16, rgb, All(0), All(-3), Grey(8192, 0), -1},
        {KernelFormat::RgbaU16, rgb, All(0), All(65535), Grey(32768, 0), 32768},
        {KernelFormat::RgbaU16, rgbInv, All(0), All(65535), Grey(32768, 0), 32767},
        {KernelFormat::RgbaU16, alphaInv, All(0), All(65535), All(32768), 32767},
        {KernelFormat::RgbaF, rgb, All(0), All(0.5), Grey(2, 0), 1.0},
        {KernelFormat::BgraF, alpha, All(0), All(1), All(1.5), 1.5},
        {KernelFormat::ArgbF, alphaInv, All(0), All(1), All(1.5), -0.5},
        // Out-of-range masks extrapolate; integers saturate, never wrap.
        {KernelFormat::RgbaS16, alpha, All(0), All(30000), All(32767), 32767},
        {KernelFormat::BgraU15, alpha, All(0), All(60000), All(65535), 65535},
        {KernelFormat::ArgbS16, alphaInv, All(20000), All(0), All(-32768), -32768},
    };
    for (auto& c : cases) {
        auto got = Pixel1(c.f, c.flags, c.p0, c.p1, c.p2);
        EXPECT_EQ(got, All(c.want)) << KernelFormatName(c.f) << " " << Node(c.flags)->Name() << " p0 " << c.p0[0]
                                    << " p1 " << c.p1[0] << " mask " << c.p2[0] << "/" << c.p2[3];
    }
}

// In the mask output modes the result is grey in R, G and B. Modes 4 and 5 copy the base's alpha,
// and modes 8 and 9 write the mask into alpha as well.
TEST(MaskOutput, Values)
{
    const Flags rgbRgb{true, true, true, false}, rgbRgbInv{true, true, true, true};
    const Flags rgbA{true, true, false, false}, rgbAInv{true, true, false, true};
    const Flags aRgb{true, false, true, false}, aRgbInv{true, false, true, true};
    const Flags aA{true, false, false, false}, aAInv{true, false, false, true};
    const KernelFormat u8 = KernelFormat::Argb8;
    // Its colours differ from each other and from the overlay's 77, so any colour leaking from
    // either picture would show. Just the alpha of 17 may turn up in a result.
    const std::array<double, 4> base{1, 2, 3, 17};
    struct {
        KernelFormat f;
        Flags flags;
        std::array<double, 4> p2, want;
    } cases[] = {
        {u8, rgbRgb, {10, 20, 31, 99}, Grey(20, 17)},       {u8, rgbRgbInv, {10, 20, 31, 99}, Grey(235, 17)},
        {u8, rgbRgb, {1, 1, 0, 0}, Grey(0, 17)},             {u8, rgbRgbInv, {1, 1, 0, 0}, Grey(255, 17)},
        {u8, rgbRgbInv, Grey(65, 0), Grey(189, 17)},         {u8, rgbA, Grey(255, 0), Grey(0, 17)},
        {u8, rgbAInv, Grey(255, 0), Grey(255, 17)},          {u8, rgbAInv, Grey(0, 66), Grey(189, 17)},
        {u8, aRgb, {10, 20, 30, 0}, All(20)},                {u8, aRgbInv, Grey(128, 0), All(126)},
        {u8, aA, Grey(255, 17), All(17)},                    {u8, aAInv, Grey(0, 254), All(0)},
        {KernelFormat::RgbaU16, aAInv, Grey(0, 383), All(65151)},
        {KernelFormat::RgbaU16, aRgbInv, Grey(383, 0), All(65151)},
        {KernelFormat::RgbaU16, rgbAInv, Grey(0, 1), Grey(65534, 17)},
        {KernelFormat::BgraS16, rgbRgbInv, {-5, 0, 0, 0}, Grey(16385, 17)},
        {KernelFormat::AbgrS16, rgbAInv, Grey(0, 0x5000), Grey(-0x1000, 17)},
        {KernelFormat::ArgbS16, aAInv, Grey(0, -0x2000), All(0x6000)},
        {KernelFormat::BgraU15, rgbAInv, Grey(0, 0x2000), Grey(0x6000, 17)},
        {KernelFormat::ArgbU15, aRgbInv, Grey(0x8000, 0), All(0)},
        {KernelFormat::RgbaF, rgbRgb, {0.25, 0.5, 0.75, 0}, Grey(0.5, 17)},
        {KernelFormat::RgbaF, rgbRgbInv, {0.25, 0.5, 0.75, 0}, Grey(0.5, 17)},
        {KernelFormat::AbgrF, aRgbInv, Grey(1.5, 0), All(-0.5)},
        {KernelFormat::BgraF, aAInv, Grey(0, 1.25), All(-0.25)},
        // Inverted results beyond the channel saturate instead of wrapping.
        {KernelFormat::RgbaS16, aAInv, Grey(0, -0x5000), All(32767)},
        {KernelFormat::ArgbU15, aAInv, Grey(0, 40000), All(0)},
        {KernelFormat::BgraU15, rgbRgbInv, Grey(40000, 0), Grey(0, 17)},
    };
    for (auto& c : cases) {
        auto got = Pixel1(c.f, c.flags, base, All(77), c.p2);
        EXPECT_EQ(got, c.want) << KernelFormatName(c.f) << " " << Node(c.flags)->Name() << " mask " << c.p2[0] << "/"
                               << c.p2[3];
    }
}

// Runs each possible 8-bit and 16-bit alpha through the inverted mode 9. A result may be white - v
// or one less, and the number of "one less" cases and the first of them are fixed, so a change in
// the float arithmetic or its order shows up even where single samples still agree.
TEST(MaskOutput, InversionOfEveryValue)
{
    struct {
        KernelFormat f;
        int n, width;
        int oneLess, smallest;
    } cases[] = {{KernelFormat::Rgba8, 256, 256, 159, 65}, {KernelFormat::RgbaU16, 65536, 256, 13653, 383}};
    for (auto& c : cases) {
        // Value v sits at column v % width and row v / width, so 65536 values fill a 256 by 256
        // layer. The read-back loop must use the same mapping.
        const Rect r{0, 0, c.width, c.n / c.width};
        LayerPtr m = MakeFormatLayer(c.f, r), o = MakeFormatLayer(c.f, r), z = MakeFormatLayer(c.f, r);
        for (int v = 0; v < c.n; ++v)
            SetRaw(*m, c.f, v % c.width, v / c.width, 3, v);
        auto n = Node({true, false, false, true});
        // Mode 9 reads the mask alone, so one blank layer can serve as both base and overlay. Four
        // threads split the work, which must not change any value.
        RenderMask(*n, *o, z.get(), z.get(), m.get(), 4);
        int oneLess = 0, smallest = -1;
        const int white = c.n - 1;
        for (int v = 0; v < c.n; ++v) {
            double got = GetRaw(*o, c.f, v % c.width, v / c.width, 0);
            // Negative values never arise here, as v = white is expected to give exactly 0.
            // Anything other than the two permitted results fails in the else branch.
            if (got == white - v - 1) {
                ++oneLess;
                if (smallest < 0)
                    smallest = v;
            } else {
                EXPECT_EQ(got, white - v) << v;
            }
        }
        EXPECT_EQ(oneLess, c.oneLess);
        EXPECT_EQ(smallest, c.smallest);
    }
}

// Every mode in every format: a mask of 1 and of 0 from colour and from
// alpha, the alpha rule of each mode, and a pixel outside the base.
class MaskFormats : public ::testing::TestWithParam<KernelFormat> {};

TEST_P(MaskFormats, EveryModeWithItsAlphaRule)
{
    const KernelFormat f = GetParam();
    const double w = InfoOf(f).whiteValue;
    const double tol = InfoOf(f).depth == Depth::F ? 1e-7 : 0;  // float mixes at m = 1 give (b - a) + a
    const Rect r{0, 0, 3, 1};
    // x = 0: white colour, alpha 0; x = 1: black colour, white alpha;
    // x = 2: white colour, alpha 0, outside the base.
    LayerPtr base = MakeFormatLayer(f, {0, 0, 2, 1}), over = MakeFormatLayer(f, r), mask = MakeFormatLayer(f, r);
    // Given in nominal 0..1 units in R, G, B, A order. The four channels differ within each pixel,
    // so a mix-up of channel order in a format is noticed.
    const std::array<double, 4> p0[2] = {{0.2, 0.4, 0.6, 0.8}, {0.9, 0.7, 0.5, 0.3}};
    const std::array<double, 4> p1[3] = {{0.1, 0.3, 0.5, 0.7}, {0.6, 0.2, 0.8, 0.4}, {0.5, 0.5, 0.1, 0.9}};
    for (int x = 0; x < 3; ++x) {
        if (x < 2)
            SetNominal(*base, f, x, 0, p0[x]);
        SetNominal(*over, f, x, 0, p1[x]);
    }
    // Colour and alpha hold opposite masks in each pixel, so a mode that read the wrong source
    // would produce the opposite picture.
    SetNominal(*mask, f, 0, 0, {1, 1, 1, 0});
    SetNominal(*mask, f, 1, 0, {0, 0, 0, 1});
    SetNominal(*mask, f, 2, 0, {1, 1, 1, 0});
    auto raw = [&](std::array<double, 4> v) {
        for (double& c : v)
            c = ToRaw(f, c);
        return v;
    };
    const std::array<double, 4> zero{0, 0, 0, 0};
    for (auto& mc : kModes) {
        LayerPtr out = MakeFormatLayer(f, r);
        // The fill pattern makes sure that a pixel the render skips cannot pass for a correct
        // zero.
        FillBytes(*out, 0x5A);
        auto n = Node(mc.flags);
        RenderMask(*n, *out, base.get(), over.get(), mask.get());
        const bool fromColor = mc.flags.maskFromColor;
        for (int x = 0; x < 3; ++x) {
            // m before inversion: colour white at x = 0, 2; alpha white at x = 1.
            bool m = fromColor ? x != 1 : x == 1;
            if (mc.flags.invert)
                m = !m;
            // Past the base's right edge the base counts as zero in all four channels. At x = 2
            // mode 4 therefore gives white with alpha 0, and the inverted colour composite gives
            // transparent black.
            const std::array<double, 4> b0 = x < 2 ? raw(p0[x]) : zero, b1 = raw(p1[x]);
            std::array<double, 4> want;
            // Codes 0 and 1 pick a whole pixel, alpha included. Codes 4 and 5 write grey and keep
            // the base's alpha, and the remaining 8 and 9 write the mask to all four channels.
            if (mc.code <= 1)
                want = m ? b1 : b0;
            else if (mc.code <= 5)
                want = Grey(m ? w : 0, b0[3]);
            else
                want = All(m ? w : 0);
            auto got = GetRawPixel(*out, f, x, 0);
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(got[c], want[c], tol) << KernelFormatName(f) << " " << mc.name << " x " << x << " ch " << c;
        }
    }
}

// Inside the mask input the float format on the same quantised inputs is
// the reference for soft masks, within one step of the channels.
TEST_P(MaskFormats, SoftMasksMatchTheFloatFormat)
{
    const KernelFormat f = GetParam(), rf = KernelFormat::RgbaF;
    const Rect r{0, 0, 4, 2};
    auto make = [&](KernelFormat g) {
        return std::array<LayerPtr, 4>{MakeFormatLayer(g, r), MakeFormatLayer(g, r), MakeFormatLayer(g, r),
                                       MakeFormatLayer(g, r)};
    };
    // Entries 0 to 2 are base, overlay and mask, and entry 3 is the output, which each mode
    // overwrites in turn.
    auto s = make(f), ref = make(rf);
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 3; ++k) {
            std::array<double, 4> v{std::fmod(0.13 * i + 0.29 * k, 1.0), std::fmod(0.41 * i + 0.07 * k, 1.0),
                                    std::fmod(0.23 * i + 0.17 * k + 0.5, 1.0), std::fmod(0.31 * i + 0.11 * k, 1.0)};
            SetNominal(*s[k], f, i % 4, i / 4, v);
            // The mean of an integer mask is quantised to whole steps first.
            auto q = GetNominal(*s[k], f, i % 4, i / 4);
            SetNominal(*ref[k], rf, i % 4, i / 4, q);
        }
    }
    // One step is 1 / 255 for 8-bit channels. The mean and the final conversion each drop a
    // fraction, hence the allowance of two steps. For float formats the step is 0 and only 1e-6
    // remains.
    const double step = InfoOf(f).depth == Depth::F ? 0 : 1.0 / InfoOf(f).whiteValue;
    for (auto& mc : kModes) {
        auto n = Node(mc.flags);
        RenderMask(*n, *s[3], s[0].get(), s[1].get(), s[2].get());
        RenderMask(*n, *ref[3], ref[0].get(), ref[1].get(), ref[2].get());
        for (int i = 0; i < 8; ++i) {
            auto got = GetNominal(*s[3], f, i % 4, i / 4), want = GetNominal(*ref[3], rf, i % 4, i / 4);
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(got[c], want[c], 2 * step + 1e-6) << KernelFormatName(f) << " " << mc.name << " " << i;
        }
    }
}

// The lambda turns the format into the test name suffix. GoogleTest accepts only unique names made
// of letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(AllFormats, MaskFormats, ::testing::ValuesIn(kAllFormats),
                         [](const auto& info) { return std::string(KernelFormatName(info.param)); });

// Feeds identical bytes to two formats that differ only in the places of red and blue. Mixing
// treats each channel alike and the mean doesn't depend on order, so the output must match as
// well. This is what allows such a pair to share a kernel.
TEST(MaskFormatsShared, BgraEqualsRgbaIn8BitAndS16)
{
    struct {
        KernelFormat a, b;
    } pairs[] = {{KernelFormat::Bgra8, KernelFormat::Rgba8},
                 {KernelFormat::BgraS16, KernelFormat::RgbaS16},
                 {KernelFormat::Abgr8, KernelFormat::Argb8}};
    const Rect r{0, 0, 5, 3};
    for (auto& p : pairs)
        for (auto& mc : kModes) {
            std::array<LayerPtr, 4> la, lb;
            for (int k = 0; k < 4; ++k) {
                la[k] = MakeFormatLayer(p.a, r);
                lb[k] = MakeFormatLayer(p.b, r);
                // The fourth layer is the output and is only allocated.
                if (k == 3)
                    break;
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < 5; ++x)
                        for (int c = 0; c < 4; ++c) {
                            double v = std::fmod(37.0 * x + 11.0 * y + 53.0 * c + 7.0 * k, 255.0);
                            uint8_t* pa = la[k]->PixelAddress(x, y);
                            uint8_t* pb = lb[k]->PixelAddress(x, y);
                            // The same bytes in both layers.
                            SetRaw(*la[k], p.a, x, y, c, v);
                            // The whole pixel is copied after each channel is set, so the copy
                            // made after the last channel holds all four.
                            std::memcpy(pb, pa, static_cast<size_t>(la[k]->PixelStride()));
                        }
            }
            auto n = Node(mc.flags);
            RenderMask(*n, *la[3], la[0].get(), la[1].get(), la[2].get());
            RenderMask(*n, *lb[3], lb[0].get(), lb[1].get(), lb[2].get());
            EXPECT_TRUE(SamePixels(*la[3], *lb[3], r)) << KernelFormatName(p.a) << " " << mc.name;
        }
}

// --- outside the mask input ---------------------------------------------------------

TEST(MaskStrips, OutsideTheMaskInput)
{
    struct {
        KernelFormat f;
        double white;
    } formats[] = {{KernelFormat::Rgba8, 255},     {KernelFormat::ArgbU15, 0x8000}, {KernelFormat::AbgrS16, 0x4000},
                   {KernelFormat::RgbaU16, 0xFFFF}, {KernelFormat::BgraF, 1.0}};
    // The mask is inset on all four sides, so the output has strips above, below, left and right
    // of it. Right and bottom edges are exclusive: columns 2 to 4 and rows 1 to 3 are inside.
    const Rect r{0, 0, 8, 6}, m{2, 1, 5, 4};
    for (auto& fc : formats) {
        const KernelFormat f = fc.f;
        LayerPtr base = MakeFormatLayer(f, r), over = MakeFormatLayer(f, r), mask = MakeFormatLayer(f, m);
        for (int32_t y = 0; y < 6; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                SetNominal(*base, f, x, y, {0.1, 0.2, 0.3, 0.4});
                SetNominal(*over, f, x, y, {0.5, 0.6, 0.7, 0.8});
            }
        for (auto& mc : kModes) {
            LayerPtr out = MakeFormatLayer(f, r);
            FillBytes(*out, 0x5A);
            RenderMask(*Node(mc.flags), *out, base.get(), over.get(), mask.get(), 3);
            // Both pictures are uniform, so pixel 0, 0 stands for the whole layer. For mask output
            // the value fills alpha too, even in modes 4 and 5, which differ from this only inside
            // the mask.
            std::array<double, 4> want = !mc.flags.maskOutput ? GetRawPixel(mc.flags.invert ? *over : *base, f, 0, 0)
                                         : mc.flags.invert    ? All(fc.white)
                                                              : All(0);
            // Inside, the mask input is all zero: m = 0 before inversion, so
            // the composites give the same, and the RGB outputs keep the base's
            // alpha.
            std::array<double, 4> inner = want;
            // Inside the mask input, modes 4 and 5 take alpha from the base, while in the strips
            // they don't. This step at the mask's edge is the expected result.
            if (mc.code == 4 || mc.code == 5)
                inner[3] = GetRaw(*base, f, 0, 0, 3);
            for (int32_t y = 0; y < 6; ++y)
                for (int32_t x = 0; x < 8; ++x) {
                    bool inside = x >= m.x0 && x < m.x1 && y >= m.y0 && y < m.y1;
                    EXPECT_EQ(GetRawPixel(*out, f, x, y), inside ? inner : want)
                        << KernelFormatName(f) << " " << mc.name << " " << x << "," << y;
                }
        }
    }
}

TEST(MaskStrips, UncoveredPixelsAreClearedAndInPlaceInputsKept)
{
    const KernelFormat f = KernelFormat::Rgba8;
    const Rect r{0, 0, 6, 4};
    // The base covers only the left half; the mask input only column 5.
    LayerPtr base = MakeFormatLayer(f, {0, 0, 3, 4}), over = MakeFormatLayer(f, r), mask = MakeFormatLayer(f, {5, 0, 6, 4});
    FillBytes(*base, 40);
    FillBytes(*over, 90);
    FillBytes(*mask, 0);
    LayerPtr out = MakeFormatLayer(f, r);
    FillBytes(*out, 0x5A);
    RenderMask(*Node({false, false, true, false}), *out, base.get(), over.get(), mask.get());
    // Columns 3 and 4 lie outside both base and mask and must be cleared from 0x5A to 0. Column 5
    // is inside the mask, where m = 0 selects a base that isn't there, which gives 0 too.
    for (int32_t x = 0; x < 6; ++x)
        EXPECT_EQ(At8(*out, x, 2, 1), x < 3 ? 40 : 0) << x;
    // An output that is the overlay's memory keeps it where the inverted
    // composite shows the overlay.
    LayerPtr shared = MakeFormatLayer(f, r);
    // ViewOf makes the output use the overlay's own pixels, so clearing the output before copying
    // would destroy the input.
    shared->ViewOf(*over, r);
    RenderMask(*Node({false, false, true, true}), *shared, base.get(), over.get(), mask.get());
    for (int32_t x = 0; x < 6; ++x)
        EXPECT_EQ(At8(*over, x, 3, 2), 90) << x;  // strips and, at mask 0 inverted, the kernel
}

// Mask and output don't overlap at all, so the whole output lies outside the mask input. The
// inverted mode 8 must then fill it with white, 0x4000 in this format, in alpha as well.
TEST(MaskStrips, OutputBesideTheMaskInput)
{
    const KernelFormat f = KernelFormat::RgbaS16;
    const Rect r{0, 0, 4, 4};
    LayerPtr base = MakeFormatLayer(f, r), over = MakeFormatLayer(f, r), mask = MakeFormatLayer(f, {10, 10, 12, 12});
    LayerPtr out = MakeFormatLayer(f, r);
    RenderMask(*Node({true, false, true, true}), *out, base.get(), over.get(), mask.get());
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_EQ(GetRawPixel(*out, f, x, y), All(0x4000));
}

TEST(MaskRender, RefusesWhatItCannotRead)
{
    const Rect r{0, 0, 2, 2};
    // The default mode is a composite, which reads all three inputs, so a mismatch in any one of
    // them matters.
    auto render = [&](LayerPtr out, LayerPtr a, LayerPtr b, LayerPtr c, Flags flags = {false, false, true, false}) {
        RenderMask(*Node(flags), *out, a.get(), b.get(), c.get());
    };
    auto l = [&](int bits, int white, std::array<int32_t, 4> order) { return MakeMemoryLayer(r, bits, white, order); };
    const std::array<int32_t, 4> rgba{0, 1, 2, 3}, bgra{2, 1, 0, 3};
    // Four refusals in turn: an unsupported 12-bit depth, a 16-bit white of 0x8000 in RGBA order,
    // a base whose channel order differs from the output's, and a mask of another bit depth.
    EXPECT_THROW(render(l(12, 1, rgba), l(12, 1, rgba), l(12, 1, rgba), l(12, 1, rgba)), VQ::Exception);
    EXPECT_THROW(render(l(16, 0x8000, rgba), l(16, 0x8000, rgba), l(16, 0x8000, rgba), l(16, 0x8000, rgba)),
                 VQ::Exception);
    EXPECT_THROW(render(l(8, 255, rgba), l(8, 255, bgra), l(8, 255, rgba), l(8, 255, rgba)), VQ::Exception);
    EXPECT_THROW(render(l(8, 255, rgba), l(8, 255, rgba), l(8, 255, rgba), l(32, 1, rgba)), VQ::Exception);
    // An input the mode does not read may be of anything, or hold nothing.
    LayerPtr none = MakeMemoryLayer({0, 0, 0, 0}, 8, 255, rgba);
    // Mode 8 reads only the mask, so the empty base and the 32-bit overlay must not be checked
    // against the output's format.
    EXPECT_NO_THROW(render(l(8, 255, rgba), none, l(32, 1, rgba), l(8, 255, rgba), {true, false, true, false}));
}

// --- graphs ----------------------------------------------------------------------------

TEST(MaskGraph, CompositeAndMaskOutputThroughTheGraph)
{
    TestHost th(0);
    const Rect r{0, 0, 30, 20}, mr{5, 4, 25, 16};
    auto app = [&](const Rect& rr, auto fn) { return MakeAppLayer(th.app, rr, 8, fn); };
    auto base = app(r, [](int x, int, int c) { return c == 3 ? 255 : 10 + x; });
    auto over = app(r, [](int, int y, int c) { return c == 3 ? 128 : 100 + y; });
    // The mask's alpha is 0 throughout, so a composite that took alpha by mistake would show the
    // plain base. The grey runs from 0 to 19 * 12 = 228 and stays within a byte.
    auto mask = app(mr, [](int x, int, int c) { return c == 3 ? 0 : (x - 5) * 12; });
    auto leaf = [&](VQ::Host::App::Layer* l) {
        return std::make_shared<FilterLayerWrapper<VQ::Host::App::Layer>>(th.host(), l);
    };
    auto target = std::make_unique<VQ::Host::App::Layer>(&th.app);
    target->Allocate(r, 8);
    LayerPtr t = th.host().WrapLayer(target.get());
    FilterPtr b = leaf(base.get()), o = leaf(over.get()), m = leaf(mask.get());

    FilterBase::RenderCpuInto(*std::make_shared<MaskFilter>(b, o, m, false, false, true, false), th.host(), *t);
    EXPECT_EQ(At8(*t, 0, 0, 0), 10);   // outside the mask: the base
    EXPECT_EQ(At8(*t, 29, 19, 3), 255);
    const int q = (12 - 5) * 12;      // mask grey at x = 12
    // With q = 84 the overlay's 110 over the base's 22 gives 88 * 84 / 255 + 22 = 50.99, stored as
    // 50. Writing it in float with a cast repeats the filter's order of operations and its dropped
    // fraction.
    EXPECT_EQ(At8(*t, 12, 10, 0), static_cast<int>((110.0f - 22.0f) * (q / 255.0f) + 22.0f));
    EXPECT_EQ(At8(*t, 12, 10, 3), static_cast<int>((128.0f - 255.0f) * (q / 255.0f) + 255.0f));

    // Mask output: the overlay is asked for nothing and holds no pixels.
    LayerPtr t2 = th.host().WrapLayer(target.get());
    FilterBase::RenderCpuInto(*std::make_shared<MaskFilter>(b, o, m, true, false, true, true), th.host(), *t2);
    // For q = 84 both corrections are 0 and the expected alpha is 255 - 84 = 171. Alpha carries
    // the mask here because this mode writes it to all four channels.
    EXPECT_EQ(At8(*t2, 12, 10, 3), 255 - q - (q % 2 == 1 && q < 127 ? 1 : 0) - (q >= 127 ? 1 : 0));
    EXPECT_EQ(At8(*t2, 5, 4, 0), 255);
}

} // namespace

namespace {

// Drives the row kernel directly, without a node or threads, to check when it reports progress and
// what is already written when an update throws.
TEST(MaskWalk, ProgressAndInterruption)
{
    struct Recording : VQ::Image::Progress {
        std::vector<uint64_t> done;
        int64_t throwAt = -1;
        void Update(uint64_t d, uint64_t) override
        {
            // The value is recorded before the throw, so the interrupting update appears in the
            // list as well.
            done.push_back(d);
            if (static_cast<int64_t>(d) == throwAt)
                throw VQ::Interrupted();
        }
    };
    const KernelFormat f = KernelFormat::Rgba8;
    const Rect r{0, 0, 3, 70};
    LayerPtr in = MakeFormatLayer(f, r), out = MakeFormatLayer(f, r);
    FillBytes(*in, 200);
    static const uint8_t zero[16] = {};
    MaskRowContext ctx;
    // All the inputs share one layer filled with 200. The kernel runs code 9 without inversion, so
    // each row it finishes holds 200 in all channels.
    for (auto& v : ctx.in)
        v = {r, in->Data(), in->RowStride(), {0, 0, 0, 0}, zero};
    struct {
        int rows;
        int64_t throwAt;
        std::vector<uint64_t> done;
    } cases[] = {{20, -1, {0}}, {70, -1, {0, 32, 64}}, {0, -1, {}}, {70, 32, {0, 32}}};
    // Updates come at rows 0, 32 and 64, so 20 rows give one report, 70 rows give three and an
    // empty area gives none.
    for (auto& c : cases) {
        FillBytes(*out, 0xAB);
        Recording p;
        p.throwAt = c.throwAt;
        auto walk = [&] {
            Kernels::MaskRowGeneric<KernelFormat::Rgba8, 9, false>(ImageView::FromLayer(*out), ctx, {0, 0, 3, c.rows}, p);
        };
        if (c.throwAt >= 0) {
            EXPECT_THROW(walk(), VQ::Interrupted);
            // The report for row 32 comes after that row is written and before row 33 is begun. An
            // interruption there leaves row 32 complete and row 33 still at the fill value.
            EXPECT_EQ(At8(*out, 2, 32, 0), 200);
            EXPECT_EQ(At8(*out, 0, 33, 0), 0xAB);
        } else {
            walk();
        }
        EXPECT_EQ(p.done, c.done) << c.rows;
    }
}

} // namespace
