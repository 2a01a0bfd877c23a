// sRGB <-> XYZ <-> normalised LCh.
#include <gtest/gtest.h>

#include <cmath>

#include "ip/colour/ColorConvert.h"

using namespace VQ::IP;

namespace {

// One row of the colour table: an sRGB input and the normalised LCh it must give.
struct LchCase {
    const char* name;
    float r, g, b;
    // H is a fraction of a turn, so red's 0.11111 is 40 degrees. C may pass 1, as blue's 1.04544
    // does.
    float L, C, H;
    // Shared by all three results; the 0 in the black row demands exact equality, including its
    // fixed hue of 1.
    float tol;
};

class RgbToLchTable : public ::testing::TestWithParam<LchCase> {};

TEST_P(RgbToLchTable, KnownColours)
{
    const LchCase& c = GetParam();
    float L, C, H;
    RgbToLch(c.r, c.g, c.b, &L, &C, &H);
    EXPECT_NEAR(L, c.L, c.tol) << c.name;
    EXPECT_NEAR(C, c.C, c.tol) << c.name;
    EXPECT_NEAR(H, c.H, c.tol) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Colours, RgbToLchTable,
                         ::testing::Values(LchCase{"black", 0, 0, 0, 0.0f, 0.0f, 1.0f, 0.0f},
                                           LchCase{"red", 1, 0, 0, 0.50698f, 0.81700f, 0.11111f, 2e-5f},
                                           LchCase{"green", 0, 1, 0, 0.83559f, 0.93577f, 0.37782f, 2e-5f},
                                           LchCase{"blue", 0, 0, 1, 0.30764f, 1.04544f, 0.85080f, 2e-5f}));

TEST(ColorConvert, WhiteFollowsTheWhitePointMismatch)
{
    float X, Y, Z;
    RgbToXyz(1, 1, 1, &X, &Y, &Z);
    EXPECT_NEAR(X, 95.05f, 1e-3f);
    EXPECT_NEAR(Y, 100.0f, 1e-3f);
    EXPECT_NEAR(Z, 108.9f, 1e-3f);
    float L, C, H;
    RgbToLch(1, 1, 1, &L, &C, &H);
    // White's L* of 100 is stored as 100/105 = 0.952381, so full white stays below 1.
    EXPECT_NEAR(L, 0.952381f, 1e-5f);
    EXPECT_LT(C, 1e-4f);
    // The hue follows the tiny a*, b* left by the mismatch, not the grey rule.
    EXPECT_NEAR(H, 0.824f, 0.02f);
}

TEST(ColorConvert, RoundTripsWithinTheMatricesPrecision)
{
    // The expected results are not simply the inputs: red returns with 0.0003 of green, and the
    // 1e-4 tolerance would reject an exact 0 there.
    struct {
        float r, g, b, er, eg, eb;
    } cases[] = {{1, 0, 0, 1.0000f, 0.0003f, 0.0000f}, {1, 1, 1, 1.00001f, 1.00002f, 1.00001f}};
    for (auto& c : cases) {
        float L, C, H, r, g, b;
        RgbToLch(c.r, c.g, c.b, &L, &C, &H);
        LchToRgb(L, C, H, &r, &g, &b);
        EXPECT_NEAR(r, c.er, 1e-4f);
        EXPECT_NEAR(g, c.eg, 1e-4f);
        EXPECT_NEAR(b, c.eb, 1e-4f);
    }
}

TEST(ColorConvert, NothingIsClamped)
{
    float X, Y, Z;
    RgbToXyz(-0.5f, 0, 0, &X, &Y, &Z);
    EXPECT_NEAR(Y, -0.5 / 12.92 * 100 * 0.2126, 1e-4);  // linear below the threshold, negative kept
    RgbToXyz(2.0f, 0, 0, &X, &Y, &Z);
    // About 105.3: red alone, at twice its full value, exceeds white's Y of 100.
    EXPECT_NEAR(Y, 100 * 0.2126 * std::pow(2.055 / 1.055, 2.4), 1e-3);
    float r, g, b;
    XyzToRgb(200, 200, 200, &r, &g, &b);
    EXPECT_GT(g, 1.2f);
}

TEST(ColorConvert, ZeroChromaIsNeutralAndHueIsPeriodic)
{
    for (float L : {0.1f, 0.5f, 0.9f}) {
        float r, g, b;
        LchToRgb(L, 0, 0.3f, &r, &g, &b);
        EXPECT_NEAR(r, g, 1e-3f);
        EXPECT_NEAR(g, b, 1e-3f);
        float r1, g1, b1, r2, g2, b2;
        // Hues 0.2 and 1.2 lie one whole turn apart, so both must give the same colour.
        LchToRgb(L, 0.3f, 0.2f, &r1, &g1, &b1);
        LchToRgb(L, 0.3f, 1.2f, &r2, &g2, &b2);
        EXPECT_NEAR(r1, r2, 1e-4f);
        EXPECT_NEAR(g1, g2, 1e-4f);
        EXPECT_NEAR(b1, b2, 1e-4f);
    }
}

TEST(ColorConvert, NanPropagates)
{
    float L, C, H;
    RgbToLch(NAN, 0, 0, &L, &C, &H);
    // Black has the fixed hue 1; a NaN input must not end up with such an ordinary value.
    EXPECT_TRUE(std::isnan(H));
}

} // namespace
