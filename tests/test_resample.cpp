// The cubic resampler: its weight tables, the window walk, edge handling,
// storage of each sample type, and independence from the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "host/Exception.h"
#include "skin/Resample.h"
#include "support/TestLayers.h"

using namespace VQ;
using namespace VQ::Host;
using VQ::Test::TestHost;

namespace {

// Both lie within one float step of 1/3, so the exact thirds in MitchellRef agree with them well
// inside the tolerances used below.
constexpr float kB = 0.33333331f, kC = 0.33333334f;

// The Mitchell-Netravali cubic, B = C = 1/3, in double.
double MitchellRef(double x)
{
    const double B = 1.0 / 3, C = 1.0 / 3, a = std::fabs(x);
    // The two pieces meet at a = 1, where both give 1/18; the peak at 0 is 16/18 and the outer
    // piece falls to 0 at a = 2.
    if (a < 1)
        return ((12 - 9 * B - 6 * C) * a * a * a + (-18 + 12 * B + 6 * C) * a * a + (6 - 2 * B)) / 6;
    if (a < 2)
        return ((-B - 6 * C) * a * a * a + (6 * B + 30 * C) * a * a + (-12 * B - 48 * C) * a + (8 * B + 24 * C)) / 6;
    return 0;
}

// A four-channel image of any sample type in plain memory.
template <class T>
struct Pixels {
    int w, h;
    std::vector<T> px;
    Pixels(int width, int height) : w(width), h(height), px(size_t(width) * height * 4) {}
    // Channels are interleaved and the index is not checked: with w = 10, at(3, 2, 1) is element
    // (2 * 10 + 3) * 4 + 1 = 93.
    T& at(int x, int y, int c) { return px[(size_t(y) * w + x) * 4 + c]; }
    // The result only points into px, so this object must outlive it. The stride is in bytes: 10
    // columns of uint16_t make 80.
    ResampleSource Source() const
    {
        ResampleSource s;
        s.data = reinterpret_cast<const uint8_t*>(px.data());
        s.rowStride = w * 4 * int(sizeof(T));
        s.bitsPerChannel = int(sizeof(T)) * 8;
        s.width = w;
        s.height = h;
        return s;
    }
};

template <class T>
T Out(const VQ::IP::Layer& l, int x, int y, int c)
{
    T v;
    // Rows are found through RowStride, which need not equal the width times the pixel size. The
    // copy avoids reading a T through a byte pointer.
    std::memcpy(&v, l.Data() + int64_t(y) * l.RowStride() + (int64_t(x) * 4 + c) * sizeof(T), sizeof(T));
    return v;
}

// Brute force: every output pixel centred on source position k (w-1)/(W-1),
// the cubic stretched by max(scale, 1), indices clamped to the image.
double Reference(const Pixels<float>& src, int W, int H, int x, int y, int c)
{
    // Corners map onto corners: 40 -> 17 columns gives 39 / 16 = 2.4375, so output column 16 is
    // centred on source column 39. W and H must be above 1.
    const double sx = double(src.w - 1) / (W - 1), sy = double(src.h - 1) / (H - 1);
    const double fx = std::max(sx, 1.0), fy = std::max(sy, 1.0);
    const double cx = x * sx, cy = y * sy;
    double sum = 0, wsum = 0;
    // The cubic reaches 2 * fy rows to each side; the extra row at either end weighs nothing and
    // only guards against rounding.
    for (int j = int(std::floor(cy - 2 * fy)) - 1; j <= int(std::ceil(cy + 2 * fy)) + 1; ++j) {
        const double wy = MitchellRef((j - cy) / fy);
        if (wy == 0)
            continue;
        double row = 0, rsum = 0;
        for (int i = int(std::floor(cx - 2 * fx)) - 1; i <= int(std::ceil(cx + 2 * fx)) + 1; ++i) {
            const double wx = MitchellRef((i - cx) / fx);
            // The cast is needed because at() is not const; nothing is written. Clamping repeats
            // the edge pixel for taps outside the image, so they keep their weight.
            row += wx * const_cast<Pixels<float>&>(src).at(std::clamp(i, 0, src.w - 1), std::clamp(j, 0, src.h - 1), c);
            rsum += wx;
        }
        sum += wy * row / rsum;
        wsum += wy;
    }
    return sum / wsum;
}

} // namespace

TEST(ResampleKernel, ShrinkStretchesTheCubic)
{
    TestHost th(1);
    const float s = 999.0f / 499.0f;  // 1000 -> 500 columns
    ResampleKernel k(th.host(), kB, kC, s);
    // The cubic spans 4 * s = 8.008 source columns, which takes nine taps.
    EXPECT_EQ(k.taps, 9);
    EXPECT_FLOAT_EQ(k.width, s);
    EXPECT_FLOAT_EQ(k.offset, -2 * s);
    for (int p = 0; p < ResampleKernel::kPhases; ++p) {
        double sum = 0;
        for (int t = 0; t < k.taps; ++t)
            sum += k.Phase(p)[t];
        EXPECT_NEAR(sum, 1.0, 1e-6) << p;
        // A count covers the taps up to the zero tail, so a sum that stops there equals one over
        // all the taps.
        EXPECT_GE(k.counts[p], 1);
        EXPECT_LE(k.counts[p], k.taps);
        for (int t = int(k.counts[p]); t < k.taps; ++t)
            EXPECT_EQ(k.Phase(p)[t], 0.0f) << "tail past the count must be zero";
    }
    // Phase p stands for the offset p/256 - 1: compare with the cubic itself.
    for (int p : {0, 1, 77, 128, 255, 256}) {
        // Phase 0 is the exception to the formula: it means no offset, not -1, and so has the same
        // weights as phase 256. Phase 128 is half a pixel back.
        const double gp = p == 0 ? 0 : p / 256.0 - 1;
        double raw[9], sum = 0;
        // Distance of tap t from the centre, in units of the stretched cubic: at phase 0, tap 4
        // lies at (4 - 4.004) / 2.002 = -0.002, almost on the peak.
        for (int t = 0; t < 9; ++t)
            sum += raw[t] = MitchellRef((t - 2.0 * s - gp) / s);
        for (int t = 0; t < 9; ++t)
            EXPECT_NEAR(k.Phase(p)[t], raw[t] / sum, 2e-6) << p << " " << t;
    }
}

TEST(ResampleKernel, UpscalePhaseZeroIsTheUnstretchedCubic)
{
    TestHost th(1);
    // A scale below 1 enlarges, and the cubic is not narrowed for it: the offset stays at -2
    // instead of becoming -1.
    ResampleKernel k(th.host(), kB, kC, 0.5f);
    EXPECT_EQ(k.taps, 4);
    EXPECT_FLOAT_EQ(k.offset, -2.0f);
    // M(-2), M(-1), M(0), M(1) = 0, 1/18, 16/18, 1/18; they already sum to 1.
    const double want[4] = {0, 1.0 / 18, 16.0 / 18, 1.0 / 18};
    for (int t = 0; t < 4; ++t)
        EXPECT_NEAR(k.Phase(0)[t], want[t], 1e-7) << t;
    // The zero weight at the front is still counted; only a tail of zeros falls outside the count.
    EXPECT_EQ(k.counts[0], 4);
}

TEST(ResampleWindow, CornersMapOntoCorners)
{
    struct Case {
        int w, W;
    } cases[] = {{10, 19}, {100, 397}, {33, 33}, {41, 21}, {1001, 501}, {7, 4}};
    for (auto& c : cases) {
        // The scales here are 0.5, 0.25, 1, 2, 2 and 2, all exact in a float, so the steps add up
        // without rounding and the end position can be compared exactly.
        const float s = float(c.w - 1) / float(c.W - 1);
        const float f = std::max(s, 1.0f);
        ResampleWindow win(-2 * f, s);
        ASSERT_EQ(win.Phase(), 0);
        EXPECT_EQ(win.e, int64_t(-2 * f)) << "column 0 centred on source column 0";
        for (int k = 1; k < c.W; ++k)
            win.Advance();
        // The centre tap (2f from the window start) is the last column; the
        // phase is a whole pixel, 0 or 256.
        const int p = win.Phase();
        // Both phases mean a whole pixel, but with 256 the window starts one column later, hence
        // the 1 taken off below. For 41 -> 21, e goes from -4 to 36 in 20 steps of 2, and 36 + 4 =
        // 40 is the last column; with phase 256 it would be 37.
        EXPECT_TRUE(p == 0 || p == 256) << c.w << "->" << c.W << " phase " << p;
        EXPECT_EQ(win.e + int64_t(2 * f) - (p == 256 ? 1 : 0), c.w - 1) << c.w << "->" << c.W;
    }
}

TEST(ResampleImage, FloatMatchesTheCubicByBruteForce)
{
    // Smooth content: the 1/256-pixel phase table stays within 1e-3 of the
    // continuous filter.
    struct Case {
        // The third case shrinks the columns while it enlarges the rows, so a mix-up of the two
        // axes would show.
        int w, h, W, H;
    } cases[] = {{40, 30, 17, 11}, {23, 19, 50, 41}, {31, 9, 12, 20}, {64, 64, 13, 29}};
    for (auto& c : cases) {
        Pixels<float> src(c.w, c.h);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    src.at(x, y, ch) = float(0.5 + 0.4 * std::sin(0.3 * x + 0.1 * ch) * std::cos(0.21 * y - 0.2 * ch));
        TestHost th(3);
        auto out = ResampleImage(th.host(), src.Source(), c.W, c.H);
        ASSERT_EQ(out->Width(), c.W);
        ASSERT_EQ(out->Height(), c.H);
        ASSERT_EQ(out->BitsPerChannel(), 32);
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    ASSERT_NEAR(Out<float>(*out, x, y, ch), Reference(src, c.W, c.H, x, y, ch), 1e-3)
                        << c.w << "x" << c.h << "->" << c.W << "x" << c.H << " at " << x << "," << y << " ch " << ch;
    }
}

TEST(ResampleImage, IntegerSamplesClampThenTruncate)
{
    // A hard step rings above white and below black: the float build keeps
    // the overshoot, 8- and 16-bit clamp it and truncate, from the same sums.
    const int w = 24, h = 6, W = 61, H = 5;
    Pixels<float> f(w, h);
    Pixels<uint8_t> b(w, h);
    Pixels<uint16_t> s(w, h);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                const int v8 = x < w / 2 ? 0 : 255;
                // Bands three columns wide, alternating between noise of 0 to 199 and full white,
                // so that the sums overshoot 65535.
                const int v16 = (x / 3) % 2 ? 65535 : int(rng() % 200);
                b.at(x, y, c) = uint8_t(v8);
                s.at(x, y, c) = uint16_t(v16);
                // The float copy holds the same 0 to 255 values, not scaled to 1, so its sums
                // compare directly with the 8-bit result.
                f.at(x, y, c) = float(v8);
            }
    TestHost th(2);
    auto of = ResampleImage(th.host(), f.Source(), W, H);
    auto ob = ResampleImage(th.host(), b.Source(), W, H);
    ASSERT_EQ(ob->BitsPerChannel(), 8);
    bool above = false, below = false;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c) {
                const float v = Out<float>(*of, x, y, c);
                above |= v > 255.0f;
                below |= v < 0.0f;
                // 254.9 becomes 254, not 255; -3 becomes 0 and 262 becomes 255. Clamping comes
                // first because converting an out-of-range float to an integer type is undefined.
                const float want = std::trunc(std::clamp(v, 0.0f, 255.0f));
                ASSERT_EQ(Out<uint8_t>(*ob, x, y, c), uint8_t(want)) << x << "," << y << " sum " << v;
            }
    EXPECT_TRUE(above && below) << "the step should ring both ways";

    // 16-bit against the float build on the same values.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                f.at(x, y, c) = float(s.at(x, y, c));
    // Every 16-bit value is exact in a float, so both builds start from equal samples.
    auto of2 = ResampleImage(th.host(), f.Source(), W, H);
    auto os = ResampleImage(th.host(), s.Source(), W, H);
    ASSERT_EQ(os->BitsPerChannel(), 16);
    bool clamped = false;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c) {
                const float v = Out<float>(*of2, x, y, c);
                clamped |= v > 65535.0f;
                ASSERT_EQ(Out<uint16_t>(*os, x, y, c), uint16_t(std::trunc(std::clamp(v, 0.0f, 65535.0f))));
            }
    // Without an overshoot in the data, the upper clamp would pass untested.
    EXPECT_TRUE(clamped);
}

TEST(ResampleImage, SameBytesOnOneAndFifteenThreads)
{
    struct Case {
        // The last two cases have 2 and 14 output rows, fewer than the 15 threads.
        int w, h, W, H;
    } cases[] = {{301, 257, 97, 61}, {37, 29, 211, 157}, {50, 40, 7, 2}, {64, 300, 31, 14}};
    std::mt19937 rng(3);
    for (auto& c : cases) {
        Pixels<uint8_t> src(c.w, c.h);
        for (auto& v : src.px)
            v = uint8_t(rng());
        TestHost one(1), many(15);
        auto a = ResampleImage(one.host(), src.Source(), c.W, c.H);
        auto b = ResampleImage(many.host(), src.Source(), c.W, c.H);
        // Rows are compared one by one over their pixels only, so bytes between the end of a row
        // and the next stride do not matter.
        for (int y = 0; y < c.H; ++y)
            ASSERT_EQ(std::memcmp(a->Data() + int64_t(y) * a->RowStride(), b->Data() + int64_t(y) * b->RowStride(),
                                  size_t(c.W) * 4),
                      0)
                << c.w << "x" << c.h << "->" << c.W << "x" << c.H << " row " << y;
    }
}

TEST(ResampleImage, RefusesTargetsBelowTwoByTwo)
{
    Pixels<uint8_t> src(8, 8);
    TestHost th(1);
    // The scale divides by W - 1 and H - 1, so a side of 1 has no defined mapping; 2x2, which
    // takes just the four corners, is the smallest target.
    for (auto [W, H] : {std::pair{1, 5}, std::pair{5, 1}, std::pair{0, 0}, std::pair{-3, 4}})
        EXPECT_THROW(ResampleImage(th.host(), src.Source(), W, H), VQ::Exception) << W << "x" << H;
    EXPECT_NO_THROW(ResampleImage(th.host(), src.Source(), 2, 2));
    // A default-constructed source describes no image and must be refused even though the target
    // size is valid.
    ResampleSource empty;
    EXPECT_THROW(ResampleImage(th.host(), empty, 4, 4), VQ::Exception);
}
