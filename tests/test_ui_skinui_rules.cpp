// The skin window's rules that need no window: how a thumbnail fits its
// box, which snapshot buttons can be used, and what a colour pick does to
// the two skin colours.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/SkinUI.h"
#include "ui/SkinUIBase.h"
#include "ip/colour/ColorConvert.h"

using VQ::Host::Param::FitThumbnail;
using VQ::Host::Param::SnapshotButtonRule;
using VQ::Host::Param::ApplyPickToColours;
using VQ::Host::Param::ColourValue;
using VQ::Host::Param::PreviewPick;

struct FitCase {
    int64_t w, h;
    int W, H, smallW, smallH;
};

TEST(SkinUiRules, ThumbnailsFitTheBoxWithAPixelASide)
{
    // Worked by hand: the long side becomes 160 (32 for the small icon), the
    // short side long/short of it, truncated, never below 1.
    const FitCase cases[] = {
        {512, 512, 160, 160, 32, 32},
        {4000, 3000, 160, 120, 32, 24},
        {3000, 4000, 120, 160, 24, 32},
        {100, 50, 160, 80, 32, 16},        // magnified
        {10, 100000, 1, 160, 1, 32},       // would be 160 x 1,600,000 at 160 / width
        {100000, 50, 160, 1, 32, 1},       // would be 160 x 0
        {1, 1, 160, 160, 32, 32},
        {4001, 3000, 160, 119, 32, 23},    // 3000 * 160 / 4001 = 119.97
        {4999, 1, 160, 1, 32, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        const auto g = FitThumbnail(c.w, c.h);
        EXPECT_EQ(g.width, c.W);
        EXPECT_EQ(g.height, c.H);
        EXPECT_EQ(g.smallWidth, c.smallW);
        EXPECT_EQ(g.smallHeight, c.smallH);
        EXPECT_LE(g.width, 160);
        EXPECT_LE(g.height, 160);
        EXPECT_FLOAT_EQ(g.scale, float(160.0 / double(std::max(c.w, c.h))));
    }
}

TEST(SkinUiRules, NoImageGivesNoThumbnail)
{
    for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 0}, {0, 10}, {10, 0}, {-5, 10}}) {
        const auto g = FitThumbnail(w, h);
        EXPECT_EQ(g.width, 0);
        EXPECT_EQ(g.height, 0);
        EXPECT_EQ(g.scale, 0.0f);
    }
}

TEST(SkinUiRules, SnapshotButtons)
{
    struct Case {
        int slot;
        bool stored;
        bool save, view, load;
    } cases[] = {
        {0, false, false, false, false}, {0, true, false, false, false},  {1, false, true, false, false},
        {2, false, true, false, false},  {3, false, true, false, false},   {1, true, true, true, true},
        {3, true, true, true, true},     {4, true, false, false, false},  {-1, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " stored " << c.stored);
        const auto s = SnapshotButtonRule(c.slot, c.stored);
        EXPECT_EQ(s.save, c.save);
        EXPECT_EQ(s.view, c.view);
        EXPECT_EQ(s.load, c.load);
    }
}

namespace {

PreviewPick Pick(float r, float g, float b, int32_t phase, bool valid = true)
{
    PreviewPick p;
    p.red = r, p.green = g, p.blue = b, p.alpha = 1;
    p.phase = phase;
    p.valid = valid;
    return p;
}

void ExpectColour(const ColourValue& c, double r, double g, double b, double tol = 2e-4)
{
    EXPECT_NEAR(c.r, r, tol);
    EXPECT_NEAR(c.g, g, tol);
    EXPECT_NEAR(c.b, b, tol);
}

// The lightness of an RGB colour in the key's units.
float Lightness(const ColourValue& c)
{
    float L, C, H;
    VQ::IP::RgbToLch(float(c.r), float(c.g), float(c.b), &L, &C, &H);
    return L;
}

const double kSoft[3] = {0.1, 0.1, 0.1};

} // namespace

TEST(SkinUiRules, SetColourCollapsesTheRangeOnThePickedColour)
{
    const ColourValue dark{0.3, 0.2, 0.1}, light{0.9, 0.7, 0.6};
    for (int phase : {0, 1}) {
        const auto out = ApplyPickToColours(dark, light, kSoft, 1, Pick(0.5f, 0.25f, 0.75f, phase));
        ExpectColour(out.dark, 0.5, 0.25, 0.75);
        ExpectColour(out.light, 0.5, 0.25, 0.75);
    }
}

TEST(SkinUiRules, AddColourGrowsAndBackgroundShrinks)
{
    // Two greys: the key is a lightness span, so a lighter grey grows the
    // top and a grey inside, nearer the top, moves the top down to it.
    const ColourValue dark{0.2, 0.2, 0.2}, light{0.6, 0.6, 0.6};
    auto grown = ApplyPickToColours(dark, light, kSoft, 2, Pick(0.8f, 0.8f, 0.8f, 1));
    ExpectColour(grown.dark, 0.2, 0.2, 0.2);
    ExpectColour(grown.light, 0.8, 0.8, 0.8);

    auto shrunk = ApplyPickToColours(dark, light, kSoft, 3, Pick(0.5f, 0.5f, 0.5f, 0));
    ExpectColour(shrunk.dark, 0.2, 0.2, 0.2);
    ExpectColour(shrunk.light, 0.5, 0.5, 0.5);
    EXPECT_LT(Lightness(shrunk.light), Lightness(light));
}

// An RGB colour from a key triple (hue, chroma, lightness).
ColourValue FromKey(float h, float c, float l)
{
    float r, g, b;
    VQ::IP::LchToRgb(l, c, h, &r, &g, &b);
    return {r, g, b};
}

TEST(SkinUiRules, ReleaseInvalidPickAndOtherModesLeaveTheColours)
{
    // Two colours that already are the lower and upper corners of their key
    // box come back as they went in.
    const ColourValue dark = FromKey(0.05f, 0.2f, 0.3f), light = FromKey(0.1f, 0.3f, 0.7f);
    const PreviewPick picks[] = {Pick(0.5f, 0.5f, 0.5f, 2, false), Pick(0.5f, 0.5f, 0.5f, 2, true),
                                 Pick(0.5f, 0.5f, 0.5f, 0, false)};
    for (const auto& p : picks) {
        const auto out = ApplyPickToColours(dark, light, kSoft, 1, p);
        ExpectColour(out.dark, dark.r, dark.g, dark.b);
        ExpectColour(out.light, light.r, light.g, light.b);
    }
    for (int mode : {0, 4}) {
        const auto out = ApplyPickToColours(dark, light, kSoft, mode, Pick(0.5f, 0.5f, 0.5f, 0));
        ExpectColour(out.dark, dark.r, dark.g, dark.b);
        ExpectColour(out.light, light.r, light.g, light.b);
    }
}
