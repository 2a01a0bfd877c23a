// The compound blur: box means against direct sums in every depth and both
// builds, inside and at the borders; the node's regions, answers and passes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ip/blur/CompoundBlurFilter.h"
#include "ip/blur/CompoundBlurKernels.h"
#include "test_balance_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// In RenderIn a value becomes a CPU feature mask that steers the node; the progress and
// cancellation tests use it to call the kernels by name instead.
enum class Build { Generic, Sse41, Sse2 };

VQ::CpuFeatures FeaturesOf(Build b)
{
    // The SSE4.1 mask carries the SSE2 bit too, as on a real CPU, while SSE2 alone leaves the
    // SSE4.1 bit clear so that the two vector builds can be told apart.
    return b == Build::Generic ? 0u : b == Build::Sse2 ? uint32_t(VQ::kCpuSSE2) : uint32_t(VQ::kCpuSSE41 | VQ::kCpuSSE2);
}

// The leading blank lets the name follow a format name directly in a failure message.
const char* NameOf(Build b) { return b == Build::Generic ? " generic" : b == Build::Sse2 ? " sse2" : " sse4.1"; }

// The node gets its inputs as filters, so a layer is wrapped through its raw pointer; the tests
// keep the LayerPtr alive until the last render.
FilterPtr Leaf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }

// Renders the node over out's rectangle from image and control, in a build.
void RenderIn(Build b, CompoundBlurFilter& node, const LayerPtr& image, const LayerPtr& control, Layer& out,
              uint64_t threads = 3)
{
    // Set before the render starts and held until the function returns, so that the whole render
    // runs under one mask.
    VQ::Testing::ScopedCpuFeatures cpu(FeaturesOf(b));
    TestHost th(threads);
    // The order is fixed: image at index 0 and control at index 1, the same order as the node's
    // constructor arguments and the index of InputRegion.
    std::vector<Layer*> ins{image.get(), control.get()};
    node.RenderCpu(th.host(), out, ins);
}

// A control layer of constant grey (alpha a) in format f.
LayerPtr Control(KernelFormat f, const Rect& r, double grey, double a = 0)
{
    // The grey goes into elements 0 to 2 and is in the format's own units, so white is 255 for
    // Rgba8 but WhiteOf(f) in general. Alpha stays 0 unless the caller gives it.
    LayerPtr l = MakeFormatLayer(f, r);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            for (int e = 0; e < 3; ++e)
                SetSample(*l, x, y, e, grey);
            SetSample(*l, x, y, 3, a);
        }
    return l;
}

// Random samples; float values are multiples of 1/256 so that every sum is
// exact in double.
LayerPtr RandomImage(KernelFormat f, const Rect& r, uint32_t seed)
{
    // A fixed seed gives the same samples on each call with the same format and rectangle, so the
    // builds can be compared on equal images.
    std::mt19937 rng(seed);
    LayerPtr l = MakeFormatLayer(f, r);
    const FormatDesc d = Describe(f);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int e = 0; e < 4; ++e) {
                uint32_t u = rng();
                // Float samples run from -1 to 1023 / 256 - 1 = 2.99609375, so negatives and
                // values above 1 occur. The 16-bit formats use their full storage range, which for
                // a white of 0x4000 or 0x8000 includes samples above white.
                double v;
                if (d.bits == 8)
                    v = u & 255;
                else if (d.bits == 32)
                    v = static_cast<double>(u % 1024) / 256.0 - 1.0;
                else if (d.white == 0x4000)
                    v = static_cast<int16_t>(u & 0xFFFF);
                else
                    v = u & 0xFFFF;
                SetSample(*l, x, y, e, v);
            }
    return l;
}

// What a build stores for a box sum s over an area a: the mean is the sum
// times the float reciprocal of the area; the generic build truncates, the
// vector build rounds to nearest even; both saturate.
double Expected(KernelFormat f, Build b, double s, double area)
{
    // The reciprocal is rounded to float before the product, and that shows in the result: a sum
    // of 121 over an area of 121 gives a float just below 1, which truncates to 0 but rounds to 1.
    const float inv = 1.0f / static_cast<float>(area);
    const float m = static_cast<float>(s * static_cast<double>(inv));
    const FormatDesc d = Describe(f);
    if (d.bits == 32)
        return m;
    // The limits are those of the storage and not of white: a white of 0x4000 is held in signed 16
    // bits, while a white of 0x8000 stops at 32768. Float means have returned above without a
    // limit.
    double lo = d.white == 0x4000 ? -32768 : 0;
    double hi = d.bits == 8 ? 255 : d.white == 0x4000 ? 32767 : d.white == 0x8000 ? 32768 : 65535;
    // A mean of 3.5 is stored as 3 by the generic build and as 4 by the vector builds. nearbyint
    // follows the rounding mode in force, which by default is to nearest even.
    double v = b == Build::Generic ? std::trunc(m) : std::nearbyint(m);
    return std::clamp(v, lo, hi);
}

// The full-radius box of every pixel of out, summed directly over the image
// within the table rectangle t.
void ExpectBoxMeans(KernelFormat f, Build b, const Layer& image, const Layer& out, const Rect& t, int R)
{
    const Rect o = *out.Rect();
    // Counts mismatches so that a broken kernel prints five failures per call and not one for each
    // sample.
    int bad = 0;
    for (int32_t y = o.y0; y < o.y1; ++y)
        for (int32_t x = o.x0; x < o.x1; ++x) {
            // Boxes are half-open, 2R + 1 wide, and cut at t. With R = 2 the pixel at -7 of an
            // image starting at -7 covers columns -7 to -5, three instead of five.
            const int32_t x0 = std::max(x - R, t.x0), x1 = std::min(x + R + 1, t.x1);
            const int32_t y0 = std::max(y - R, t.y0), y1 = std::min(y + R + 1, t.y1);
            // The divisor is the area left after the cut, so edge pixels are true means and do not
            // darken.
            const double area = double(x1 - x0) * double(y1 - y0);
            for (int e = 0; e < 4; ++e) {
                double s = 0;
                for (int32_t j = y0; j < y1; ++j)
                    for (int32_t i = x0; i < x1; ++i)
                        s += GetSample(image, i, j, e);
                double want = Expected(f, b, s, area);
                double got = GetSample(out, x, y, e);
                // The match must be exact, for float samples too. The count only advances on a
                // mismatch, because && skips it otherwise.
                if (!(got == want) && bad++ < 5)
                    ADD_FAILURE() << KernelFormatName(f) << NameOf(b) << " R "
                                  << R << " at " << x << "," << y << " element " << e << ": " << got << " want "
                                  << want;
            }
        }
}

} // namespace

TEST(CompoundBlur, IntegerRadiiEqualDirectBoxMeans)
{
    // Covers 8-bit, signed 16-bit, 0x8000-white, full 16-bit and float samples, with alpha both
    // first and last in the pixel.
    const KernelFormat formats[] = {KernelFormat::Rgba8, KernelFormat::Abgr8, KernelFormat::BgraS16,
                                    KernelFormat::ArgbU15, KernelFormat::RgbaU16, KernelFormat::ArgbF,
                                    KernelFormat::RgbaF};
    const Rect img{-7, 3, 16, 20};
    for (KernelFormat f : formats)
        for (int R : {1, 2, 5})
            for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
                // The seed depends on R but not on the build, so the three builds blur the same
                // image.
                LayerPtr image = RandomImage(f, img, 11 + R);
                // Black control with invert: every box has the full radius.
                LayerPtr control = Control(f, img, 0, WhiteOf(f));
                CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(float(R), float(R), true));
                // The whole image (boxes cut at its edges), then an inner
                // rectangle whose table reaches R beyond it.
                LayerPtr whole = MakeFormatLayer(f, img);
                RenderIn(b, node, image, control, *whole);
                ExpectBoxMeans(f, b, *image, *whole, img, R);
                // Even at R = 5 the boxes here span x from -6 to 14 and y from 4 to 18, inside the
                // image. No box is cut, so the image rectangle can serve as t in the check.
                const Rect inner{-1, 9, 9, 13};
                LayerPtr part = MakeFormatLayer(f, inner);
                RenderIn(b, node, image, control, *part);
                ExpectBoxMeans(f, b, *image, *part, img, R);
            }
}

TEST(CompoundBlur, WhiteControlWithInvertReturnsTheSourceAtFullHd)
{
    // The size matters for the sums: random 16-bit samples average about half of 65535, so over
    // 2073600 pixels a channel's total is near 6.8e10, far beyond 32 bits.
    const Rect r{0, 0, 1920, 1080};
    for (KernelFormat f : {KernelFormat::Bgra8, KernelFormat::RgbaU16, KernelFormat::RgbaF})
        for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
            LayerPtr image = RandomImage(f, r, 5);
            LayerPtr control = Control(f, r, WhiteOf(f));
            // White inverted gives a radius of 0, so each box is its own pixel and the exact sums
            // must cancel down to that one sample.
            CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(6, 6, true));
            LayerPtr out = MakeFormatLayer(f, r);
            RenderIn(b, node, image, control, *out, 8);
            EXPECT_TRUE(SamePixels(*out, *image, r)) << KernelFormatName(f) << NameOf(b);
        }
}

TEST(CompoundBlur, QuotedMeans)
{
    // A single white pixel on black with a box radius of 0.5: the 1-2-1
    // tent, truncated.
    const Rect r{0, 0, 9, 9};
    LayerPtr image = MakeFormatLayer(KernelFormat::Rgba8, r);
    SetSample(*image, 4, 4, 0, 255);
    LayerPtr white = Control(KernelFormat::Rgba8, r, 255);
    CompoundBlurFilter tent(Leaf(image), Leaf(white), CompoundBlurParams(0.5f, 0.5f, false));
    LayerPtr out = MakeFormatLayer(KernelFormat::Rgba8, r);
    RenderIn(Build::Generic, tent, image, white, *out);
    // At (4,4) the box is [3.5, 5.5) on both axes with area 4 and holds the whole white pixel: 255
    // / 4 = 63.75. One step aside it holds half, 31.875, and one step diagonally a quarter,
    // 15.9375. Two steps away it no longer touches the pixel.
    EXPECT_EQ(GetSample(*out, 4, 4, 0), 63);
    EXPECT_EQ(GetSample(*out, 5, 4, 0), 31);
    EXPECT_EQ(GetSample(*out, 3, 3, 0), 15);
    EXPECT_EQ(GetSample(*out, 6, 4, 0), 0);

    // Uniform bytes through an 11 x 11 box: the float reciprocal of the area
    // brings 151 of the 256 values one lower; 3 x 3 to 9 x 9 keep them all.
    for (int R : {1, 2, 3, 4, 5}) {
        int lower = 0;
        for (int v = 0; v < 256; ++v) {
            // The image is exactly one box in size, so the centre pixel (R, R) is the one whose
            // box is uncut and has the full area.
            const Rect u{0, 0, 2 * R + 1, 2 * R + 1};
            LayerPtr flat = Control(KernelFormat::Rgba8, u, v, v);
            LayerPtr ctl = Control(KernelFormat::Rgba8, u, 255);
            CompoundBlurFilter n(Leaf(flat), Leaf(ctl), CompoundBlurParams(float(R), float(R), false));
            LayerPtr o = MakeFormatLayer(KernelFormat::Rgba8, u);
            RenderIn(Build::Generic, n, flat, ctl, *o, 1);
            // The comparison adds 1 when the stored alpha is one below v; alpha carries the same
            // value v as the colours.
            lower += GetSample(*o, R, R, 3) == v - 1;
        }
        // The float nearest to 1/121 lies slightly below it. For v = 1 the product stays just
        // under 1 and truncates to 0, while for v = 5 it rounds back to 5 in float; over all 256
        // values 151 fall short.
        EXPECT_EQ(lower, R == 5 ? 151 : 0) << R;
    }

    // With exact sums a 64 x 64 white RgbaU16 table gives white back at its
    // bottom-right pixel (a float table gave 65520 there).
    const Rect big{0, 0, 64, 64};
    LayerPtr w16 = Control(KernelFormat::RgbaU16, big, 65535, 65535);
    LayerPtr black = Control(KernelFormat::RgbaU16, big, 0);
    // Black without invert means radius 0, so this is an identity render and any difference comes
    // from the table.
    CompoundBlurFilter id(Leaf(w16), Leaf(black), CompoundBlurParams(4, 4, false));
    LayerPtr o16 = MakeFormatLayer(KernelFormat::RgbaU16, big);
    RenderIn(Build::Generic, id, w16, black, *o16);
    // The sums at this corner reach 65535 * 4096 = 268431360, beyond 2^24, up to which a float
    // holds every integer.
    EXPECT_EQ(GetSample(*o16, 63, 63, 0), 65535);
}

TEST(CompoundBlur, BuildsAgreeOnFractionalRadiiInEveryFormat)
{
    // The rectangle is 41 x 31 and starts away from the origin, with negative rows, so the width
    // is no multiple of four and coordinates differ from table offsets.
    const Rect r{100, -20, 141, 11};
    for (KernelFormat f : kAllFormats) {
        LayerPtr image = RandomImage(f, r, 3);
        LayerPtr control = RandomImage(f, r, 4);
        // Random floats go down to -1, so the absolute value removes negative greys. Alpha keeps
        // its raw value because it takes no part in the luma.
        if (Describe(f).bits == 32)  // a float control on 0..1
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int e = 0; e < 3; ++e)
                        SetSample(*control, x, y, e, std::fabs(GetSample(*control, x, y, e)) / 2);
        for (bool inv : {false, true}) {
            // The two radii differ on purpose: with 3.7 and 2.0 a build that swapped them would
            // stand out from the others.
            CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(3.7f, 2.0f, inv));
            LayerPtr a = MakeFormatLayer(f, r), b = MakeFormatLayer(f, r), c = MakeFormatLayer(f, r);
            RenderIn(Build::Generic, node, image, control, *a);
            RenderIn(Build::Sse41, node, image, control, *b);
            RenderIn(Build::Sse2, node, image, control, *c);
            // The two vector builds do the same arithmetic.
            EXPECT_TRUE(SamePixels(*b, *c, r)) << KernelFormatName(f) << " invert " << inv;
            // Comparing the generic output with b is enough, since c has just been required to
            // equal b.
            double worst = 0;
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int e = 0; e < 4; ++e)
                        worst = std::max(worst, std::fabs(GetSample(*a, x, y, e) - GetSample(*b, x, y, e)));
            // The builds form the luma in another order and round the mean
            // differently: one unit, or float rounding.
            EXPECT_LE(worst, Describe(f).bits == 32 ? 1e-5 : 1.0) << KernelFormatName(f) << " invert " << inv;
        }
    }
}

TEST(CompoundBlur, FractionalBoxesAtLargeCoordinates)
{
    // R and the box radius just below 3, near x = 10000: the rounding of
    // x + d + 1 reaches one cell beyond floor(R) + 1. The means still match
    // a direct area-weighted sum.
    const Rect r{9990, 0, 10006, 9};
    LayerPtr image = RandomImage(KernelFormat::RgbaF, r, 9);
    // Black with invert sets the radius to R at each pixel, so the reference needs no luma.
    LayerPtr control = Control(KernelFormat::RgbaF, r, 0);
    // Floats near 10000 are about 0.00098 apart, so 10000 + 2.9999 + 1 becomes 10004 and not
    // 10003.9999. The box then ends at column x + 4, where floor(R) + 1 would give x + 3.
    const float R = 2.9999f;
    for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
        CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(R, R, true));
        LayerPtr out = MakeFormatLayer(KernelFormat::RgbaF, r);
        RenderIn(b, node, image, control, *out);
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x) {
                // x - R and x + R + 1 are worked out in float and widened afterwards, so the
                // reference edges are rounded as well: at x = 10000 they are 9997 and 10004. They
                // are then cut at the image.
                const double l = std::max<double>(x - R, r.x0), rt = std::min<double>(x + R + 1, r.x1);
                const double t = std::max<double>(y - R, r.y0), bt = std::min<double>(y + R + 1, r.y1);
                double s = 0;
                for (int32_t j = r.y0; j < r.y1; ++j)
                    for (int32_t i = r.x0; i < r.x1; ++i) {
                        // The weight is the length the cell [i, i + 1) shares with the box, and 0
                        // where they do not meet, so the loops can run over the whole image.
                        double wx = std::max(0.0, std::min<double>(i + 1, rt) - std::max<double>(i, l));
                        double wy = std::max(0.0, std::min<double>(j + 1, bt) - std::max<double>(j, t));
                        s += wx * wy * GetSample(*image, i, j, 1);
                    }
                // The division uses the cut box's area. The tolerance leaves room for box edges
                // moved by float rounding at these coordinates.
                EXPECT_NEAR(GetSample(*out, x, y, 1), s / ((rt - l) * (bt - t)), 2e-3) << x << "," << y;
            }
    }
}

TEST(CompoundBlur, OutputBeyondTheImageIsZero)
{
    const Rect img{0, 0, 10, 10}, o{-3, -2, 12, 10};
    LayerPtr image = Control(KernelFormat::Rgba8, img, 200, 200);
    // The control has to cover the output rectangle, which is larger than the image here.
    LayerPtr control = Control(KernelFormat::Rgba8, o, 255);
    for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
        CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(2, 2, false));
        // The output starts at 7, so the zeros checked below must have been written by the render.
        LayerPtr out = Control(KernelFormat::Rgba8, o, 7, 7);
        RenderIn(b, node, image, control, *out);
        // The box of (-1, 5) spans columns -3 to 1 and would catch image columns 0 and 1. The
        // result is still 0: a pixel outside the image is cleared, and the blur does not spread
        // past the image edge.
        EXPECT_EQ(GetSample(*out, -1, 5, 0), 0);
        EXPECT_EQ(GetSample(*out, 11, 0, 3), 0);
        EXPECT_EQ(GetSample(*out, 0, 0, 0), 200);  // a corner averages what exists
        EXPECT_EQ(GetSample(*out, 5, 5, 2), 200);
    }
}

TEST(CompoundBlur, ControlAlphaChangesNothing)
{
    const Rect r{0, 0, 12, 12};
    LayerPtr image = RandomImage(KernelFormat::Argb8, r, 2);
    // Both controls are black, which inverted gives radius 3 everywhere. Alpha is the one
    // difference, at 0 and at full, so its entry into the luma would change the boxes.
    LayerPtr c1 = Control(KernelFormat::Argb8, r, 0, 0), c2 = Control(KernelFormat::Argb8, r, 0, 255);
    for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
        CompoundBlurFilter n1(Leaf(image), Leaf(c1), CompoundBlurParams(3, 3, true));
        LayerPtr o1 = MakeFormatLayer(KernelFormat::Argb8, r), o2 = MakeFormatLayer(KernelFormat::Argb8, r);
        RenderIn(b, n1, image, c1, *o1);
        // The same node runs again with only the control in the input list exchanged.
        RenderIn(b, n1, image, c2, *o2);
        EXPECT_TRUE(SamePixels(*o1, *o2, r));
    }
}

TEST(CompoundBlur, NodeAnswers)
{
    LayerPtr l = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 100, 100});
    FilterPtr leaf = Leaf(l);
    CompoundBlurFilter a(leaf, leaf, CompoundBlurParams(2.5f, 2.5f, false));
    EXPECT_STREQ(a.Name(), "compound blur");
    // The passes are the row sums, the column sums and the blur itself.
    EXPECT_EQ(a.PassCount(), 3u);
    // The radius of 2.5 is rounded up, so the region grows by 3 whole pixels on each side. Both
    // inputs get the same answer.
    EXPECT_EQ(a.InputRegion({10, 10, 20, 20}, 0), (Rect{7, 7, 23, 23}));
    EXPECT_EQ(a.InputRegion({10, 10, 20, 20}, 1), (Rect{7, 7, 23, 23}));
    // The growth stops at the input's own bounds, which also turn an infinite request into a
    // finite one.
    EXPECT_EQ(a.InputRegion({0, 0, 20, 20}, 0), (Rect{0, 0, 23, 23}));
    EXPECT_EQ(a.InputRegion(kInfiniteRect, 0), (Rect{0, 0, 100, 100}));
    // Up and down the region reaches the farther of the two radii: boxes
    // reach radius1 on both axes.
    CompoundBlurFilter shortReach(leaf, leaf, CompoundBlurParams(3, 1, false));
    // The vertical reach is max(3, 1) = 3.
    EXPECT_EQ(shortReach.InputRegion({10, 10, 20, 20}, 0), (Rect{7, 7, 23, 23}));
    CompoundBlurFilter tall(leaf, leaf, CompoundBlurParams(1, 3, false));
    // Across, the reach is radius1 = 1; up and down it is max(1, 3) = 3.
    EXPECT_EQ(tall.InputRegion({10, 10, 20, 20}, 0), (Rect{9, 7, 21, 23}));
    // The table covers the grown region, 7 to 23 on both axes, which is 16 x 16 cells of 32 bytes
    // each.
    EXPECT_EQ(a.ExtraMemory(nullptr, {10, 10, 20, 20}, {}), 32u * 16u * 16u);
    EXPECT_TRUE(a.Equals(CompoundBlurFilter(leaf, leaf, CompoundBlurParams(2.5f, 2.5f, false))));
    // Each changed parameter alone must break equality: here the second radius, below the invert
    // flag.
    EXPECT_FALSE(a.Equals(CompoundBlurFilter(leaf, leaf, CompoundBlurParams(2.5f, 2, false))));
    EXPECT_FALSE(a.Equals(CompoundBlurFilter(leaf, leaf, CompoundBlurParams(2.5f, 2.5f, true))));
    EXPECT_TRUE(a.ProgramSource(nullptr, nullptr, {}).IsEmpty());
}

TEST(CompoundBlur, RadiiAreCheckedWhereTheParametersAreMade)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A negative, NaN or infinite value must throw in either position, before a node exists.
    for (float bad : {-0.5f, nan, inf, -inf}) {
        EXPECT_THROW(CompoundBlurParams(bad, 1, false), VQ::Exception) << bad;
        EXPECT_THROW(CompoundBlurParams(1, bad, false), VQ::Exception) << bad;
    }
    // A finite radius that is too large is limited to 1048576 = 2^20 and does not throw; 3e9
    // itself would not fit a signed 32-bit integer. Zero is valid and stays 0.
    EXPECT_EQ(CompoundBlurParams(3e9f, 0, false).radius1, 1048576.0f);
    EXPECT_EQ(CompoundBlurParams(0, 0, false).radius1, 0.0f);
}

TEST(CompoundBlur, IntersectRectF)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // An unbounded second rectangle must leave the first as it is.
    RectF r = IntersectRectF({0, 0, 10, 5}, {-inf, -inf, inf, inf});
    EXPECT_EQ(r.x1, 10.0f);
    EXPECT_EQ(r.y1, 5.0f);
    // Low edges take the larger value and high edges the smaller: x runs from max(0, -1.5) to
    // min(10, 11), y from max(0, 2.5) to min(5, 4).
    r = IntersectRectF({0, 0, 10, 5}, {-1.5f, 2.5f, 11, 4});
    EXPECT_EQ(r.x0, 0.0f);
    EXPECT_EQ(r.y0, 2.5f);
    EXPECT_EQ(r.x1, 10.0f);
    EXPECT_EQ(r.y1, 4.0f);
    // A NaN edge must come through. The order of operands matters for that, since std::max(a, b)
    // returns a when b is NaN.
    EXPECT_TRUE(std::isnan(IntersectRectF({0, 0, 10, 5}, {nan, 0, 1, 1}).x0));
}

TEST(CompoundBlur, PassesReportProgress)
{
    // Records each report as a pair of work done and total.
    struct Rec : VQ::Image::Progress {
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        void Update(uint64_t d, uint64_t t) override { calls.emplace_back(d, t); }
    };
    const Rect r{0, 0, 40, 70};
    LayerPtr image = MakeFormatLayer(KernelFormat::Rgba8, r);
    // One table cell per pixel, with rows 40 cells apart. The view holds a pointer into this
    // vector, which must therefore outlive it and keep its size.
    std::vector<uint8_t> mem(40 * 70 * kSatCellBytes);
    SatView t{r, mem.data(), 40 * kSatCellBytes};
    using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
    for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
        Rec rows, cols;
        // The kernels are called directly here, so no feature mask is involved. The row pass goes
        // first because the column pass adds up the row sums left in the same table.
        if (b == Build::Generic) {
            CompoundBlurSumRowsGeneric(Depth::U8, t, ImageView::FromLayer(*image), r, rows);
            CompoundBlurSumColumnsGeneric(Depth::U8, t, r, cols);
        } else if (b == Build::Sse41) {
            CompoundBlurSumRowsSse41(Depth::U8, t, ImageView::FromLayer(*image), r, rows);
            CompoundBlurSumColumnsSse41(Depth::U8, t, r, cols);
        } else {
            CompoundBlurSumRowsSse2(Depth::U8, t, ImageView::FromLayer(*image), r, rows);
            CompoundBlurSumColumnsSse2(Depth::U8, t, r, cols);
        }
        // Reports come at 0 and then every 32 units, with no closing report at the total. The row
        // pass counts the 70 rows and the column pass the 40 columns.
        EXPECT_EQ(rows.calls, (Calls{{0, 70}, {32, 70}, {64, 70}}));
        EXPECT_EQ(cols.calls, (Calls{{0, 40}, {32, 40}}));
    }
    // The node counts three passes on the first progress level.
    LayerPtr control = Control(KernelFormat::Rgba8, r, 0);
    CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(1, 1, false));
    LayerPtr out = MakeFormatLayer(KernelFormat::Rgba8, r);
    // The host is made here and not through RenderIn because its progress state is read after the
    // render.
    TestHost th(2);
    std::vector<Layer*> ins{image.get(), control.get()};
    node.RenderCpu(th.host(), *out, ins);
    EXPECT_EQ(th.host().GetProgressState()->level[0].index, 3u);
    EXPECT_EQ(th.host().GetProgressState()->level[0].count, 3u);
}

TEST(CompoundBlur, RefusesInputsThatDoNotFit)
{
    const Rect r{0, 0, 8, 8};
    LayerPtr image = MakeFormatLayer(KernelFormat::Rgba8, r);
    // Right format, but one row short of the output rectangle.
    LayerPtr smallControl = Control(KernelFormat::Rgba8, {0, 0, 8, 7}, 0);
    // Right rectangle, but 16-bit samples beside an 8-bit image.
    LayerPtr control16 = Control(KernelFormat::RgbaU16, r, 0);
    CompoundBlurFilter node(Leaf(image), Leaf(smallControl), CompoundBlurParams(1, 1, false));
    LayerPtr out = MakeFormatLayer(KernelFormat::Rgba8, r);
    TestHost th;
    // Both cases go through the same node, so the refusal of control16 has to come from the inputs
    // given at render time.
    std::vector<Layer*> a{image.get(), smallControl.get()}, b{image.get(), control16.get()};
    EXPECT_THROW(node.RenderCpu(th.host(), *out, a), VQ::Exception);
    EXPECT_THROW(node.RenderCpu(th.host(), *out, b), VQ::Exception);
}

TEST(CompoundBlur, FloatControlWithoutALuma)
{
    // A NaN control: the generic build counts it as black, the vector build
    // writes NaN; neither reads outside the table.
    const Rect r{0, 0, 12, 12};
    LayerPtr image = Control(KernelFormat::RgbaF, r, 0.25, 1);
    LayerPtr control = Control(KernelFormat::RgbaF, r, std::numeric_limits<double>::quiet_NaN());
    CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(4, 4, false));
    LayerPtr a = MakeFormatLayer(KernelFormat::RgbaF, r);
    RenderIn(Build::Generic, node, image, control, *a);
    // Black without invert gives radius 0, so the pixel itself comes back exactly.
    EXPECT_EQ(GetSample(*a, 6, 6, 0), 0.25);
    EXPECT_EQ(GetSample(*a, 0, 0, 3), 1.0);
    for (Build v : {Build::Sse41, Build::Sse2}) {
        LayerPtr b = MakeFormatLayer(KernelFormat::RgbaF, r);
        RenderIn(v, node, image, control, *b);
        // The NaN comes from the box and not from the image, so it must show in colour and alpha
        // alike, inside and at the corner.
        EXPECT_TRUE(std::isnan(GetSample(*b, 6, 6, 0))) << NameOf(v);
        EXPECT_TRUE(std::isnan(GetSample(*b, 0, 0, 3))) << NameOf(v);
    }
}

TEST(CompoundBlur, CancellationLeavesTheRestOfTheBand)
{
    // A sink that cancels at its second report: rows 0..32 are written, the
    // rest of the band keeps what it held, and the exception passes through.
    struct Cancel : VQ::Image::Progress {
        int n = 0;
        void Update(uint64_t, uint64_t) override
        {
            // The first report comes at the start of the band and the second at row 32, which has
            // been written by then; this is why the first untouched row is 33.
            if (++n == 2)
                throw VQ::Interrupted();
        }
    };
    const Rect r{0, 0, 6, 70};
    LayerPtr image = Control(KernelFormat::Rgba8, r, 90, 90);
    LayerPtr control = Control(KernelFormat::Rgba8, r, 255);
    for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
        LayerPtr out = Control(KernelFormat::Rgba8, r, 7, 7);
        std::vector<uint8_t> mem(6 * 70 * kSatCellBytes);
        SatView t{r, mem.data(), 6 * kSatCellBytes};
        VQ::Image::Progress none;
        // The generic passes build the table for all three builds, so the last pass is the only
        // thing that differs. The plain Progress object serves as a sink that never cancels.
        CompoundBlurSumRowsGeneric(Depth::U8, t, ImageView::FromLayer(*image), r, none);
        CompoundBlurSumColumnsGeneric(Depth::U8, t, r, none);
        // A white control and radius 1 make 3 x 3 boxes over a uniform image, so a written pixel
        // is 90 and an untouched one is still 7.
        CompoundBlurBand band{ImageView::FromLayer(*out), t, ImageView::FromLayer(*control), r, 1.0f, false};
        // A fresh sink for each build, since the count must start at 0 for the second report to be
        // the one that throws.
        Cancel c;
        auto run = [&] {
            if (b == Build::Generic)
                CompoundBlurRowGeneric(KernelFormat::Rgba8, band, c);
            else if (b == Build::Sse41)
                CompoundBlurEntrySse41(KernelFormat::Rgba8, band, c);
            else
                CompoundBlurEntrySse2(KernelFormat::Rgba8, band, c);
        };
        EXPECT_THROW(run(), VQ::Interrupted) << NameOf(b);
        EXPECT_EQ(GetSample(*out, 3, 32, 0), 90) << NameOf(b);
        EXPECT_EQ(GetSample(*out, 3, 33, 0), 7) << NameOf(b);
    }
}

// A coloured control sets each box through its luma 0.3 R + 0.59 G + 0.11 B,
// read at the format's R, G and B positions. The reference integrates the
// image over the fractional box [x - d, x + d + 1)^2 directly, each pixel
// weighted by the part of it the box covers.
TEST(CompoundBlur, ColouredControlAgainstTheAreaIntegral)
{
    // The image extends at least 8 pixels beyond the output on each side. With a radius of at most
    // 6 no box is cut, and the reference reads stay inside the image.
    const Rect img{-9, -8, 31, 27};
    const Rect out{0, 0, 22, 18};
    const float radius = 6.0f;
    // Pure and mixed colours whose lumas differ from any other weighting.
    const double colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.9, 0.1, 0.5}, {0.2, 0.8, 0.05}, {0.05, 0.3, 1}};
    // The remainder of a negative number is negative in C++, so 6 is added before the second one:
    // at (-9, -8) the sum is -67, its remainder -1 and the index 5. Neighbours always differ in
    // colour.
    auto colourAt = [&](int32_t x, int32_t y) { return colours[((x * 3 + y * 5) % 6 + 6) % 6]; };
    auto overlap = [](double a0, double a1, double b0, double b1) {
        return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
    };
    for (KernelFormat f : {KernelFormat::ArgbF, KernelFormat::BgraF})
        for (bool invert : {false, true})
            for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
                LayerPtr image = RandomImage(f, img, 23);
                LayerPtr control = MakeFormatLayer(f, img);
                for (int32_t y = img.y0; y < img.y1; ++y)
                    for (int32_t x = img.x0; x < img.x1; ++x) {
                        // Elements 0 to 2 are R, G and B for both formats, whatever their order in
                        // memory.
                        for (int e = 0; e < 3; ++e)
                            SetSample(*control, x, y, e, colourAt(x, y)[e]);
                        SetSample(*control, x, y, 3, 0.25);
                    }
                // The second radius is far smaller than the first, so a box that took its height
                // from it would miss the reference.
                CompoundBlurFilter node(Leaf(image), Leaf(control), CompoundBlurParams(radius, 1.0f, invert));
                LayerPtr got = MakeFormatLayer(f, out);
                RenderIn(b, node, image, control, *got);
                double worst = 0;
                for (int32_t y = out.y0; y < out.y1; ++y)
                    for (int32_t x = out.x0; x < out.x1; ++x) {
                        const double* c = colourAt(x, y);
                        const double luma = std::clamp(0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2], 0.0, 1.0);
                        // Pure red has a luma of 0.3, so d is 1.8, or 4.2 when inverted.
                        const double d = radius * (invert ? 1.0 - luma : luma);
                        const double x0 = x - d, x1 = x + d + 1, y0 = y - d, y1 = y + d + 1;
                        for (int e = 0; e < 4; ++e) {
                            double s = 0;
                            // Floor and ceil take in each pixel the box touches. For x = 0 and d =
                            // 1.8 the box is [-1.8, 2.8): columns -2 and 2 count 0.8 each and the
                            // three between them 1, together the width of 4.6.
                            for (int32_t j = int32_t(std::floor(y0)); j < int32_t(std::ceil(y1)); ++j)
                                for (int32_t i = int32_t(std::floor(x0)); i < int32_t(std::ceil(x1)); ++i)
                                    s += overlap(i, i + 1, x0, x1) * overlap(j, j + 1, y0, y1) * GetSample(*image, i, j, e);
                            const double want = s / ((x1 - x0) * (y1 - y0));
                            worst = std::max(worst, std::fabs(GetSample(*got, x, y, e) - want));
                        }
                    }
                // Float tables and a float luma: a few units of the last place
                // of samples up to 3.
                EXPECT_LE(worst, 1e-4) << KernelFormatName(f) << NameOf(b) << (invert ? " inverted" : "");
            }
}
