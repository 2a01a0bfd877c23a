/*
 * Checks the minimum and maximum window filters against a slow reference that scans each window
 * sample by sample. Most tests build a layer, wrap it as the input of a filter node, render it
 * under several CPU feature sets and compare the result with the reference. An extremum is a copy
 * of some input sample and involves no arithmetic, so the comparisons demand exact equality. Other
 * tests call the row and column kernels directly, or question the node itself about merging,
 * splitting into two passes, input regions and GPU launch parameters, without rendering.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/MinMaxKernels.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// The extremum over the window clipped to the input, sample by sample.
LayerPtr BruteForce(const Layer& in, KernelFormat f, int rx, int ry, bool isMax)
{
    // The output has the input's rectangle, so pixels near the border get smaller windows, not
    // padded ones. A caller that renders a smaller area compares only that part.
    const Rect r = *in.Rect();
    const Depth d = InfoOf(f).depth;
    LayerPtr out = MakeLayer(f, r, [](int, int, int) { return 0.0; });
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                // The start value loses to any finite sample. With radii of zero or more the
                // window holds at least its own pixel, so the infinity does not survive for finite
                // input.
                double best = isMax ? -INFINITY : INFINITY;
                // The rectangle is half open, so the last row is y1 - 1. With rows 5 to 27 and ry
                // = 9, the window of y = 27 runs from 18 to 27 and that of y = 5 from 5 to 14.
                for (int v = std::max(r.y0, y - ry); v <= std::min(r.y1 - 1, y + ry); ++v)
                    for (int u = std::max(r.x0, x - rx); u <= std::min(r.x1 - 1, x + rx); ++u) {
                        double s = Sample(in, u, v, c, d);
                        best = isMax ? std::max(best, s) : std::min(best, s);
                    }
                SetSample(*out, x, y, c, d, best);
            }
    return out;
}

// Returns the base pointer so that rendering tests can loop over both kinds. Tests that read radii
// or the pass selector construct the concrete class instead.
FilterPtr Make(bool isMax, const LayerPtr& l, int rx, int ry)
{
    if (isMax)
        return std::make_shared<MaxFilter>(Leaf(l), rx, ry);
    return std::make_shared<MinFilter>(Leaf(l), rx, ry);
}

// One pixel format with one pair of radii. The tables pair them so that a few rows cover many
// formats and window shapes without running every combination.
struct Case {
    KernelFormat format;
    int rx, ry;
};

} // namespace

TEST(MinMax, EveryBuildMatchesBruteForceWindow)
{
    // The radii include no window at all (0, 0), a single axis (0, 5 and 3, 0), and windows larger
    // than the 37 by 23 image (50, 50), where every pixel must give the extremum of the whole
    // image.
    const Case cases[] = {{KernelFormat::RgbaF, 0, 0},   {KernelFormat::Bgra8, 1, 1},    {KernelFormat::ArgbS16, 2, 3},
                          {KernelFormat::BgraU15, 5, 1}, {KernelFormat::RgbaU16, 7, 7},  {KernelFormat::AbgrF, 13, 2},
                          {KernelFormat::Rgba8, 0, 5},   {KernelFormat::RgbaS16, 3, 0},  {KernelFormat::ArgbU15, 20, 9},
                          {KernelFormat::Argb8, 50, 50}, {KernelFormat::RgbaU16, 33, 41}};
    // The origin is not zero and the left edge is negative, so code that confuses image
    // coordinates with offsets into the buffer gives wrong pixels here.
    const Rect r{-3, 5, 34, 28};
    for (const Case& k : cases) {
        const Depth d = InfoOf(k.format).depth;
        LayerPtr in = MakeLayer(k.format, r, [&](int x, int y, int c) { return Noise(x, y, c, d); });
        for (bool isMax : {true, false}) {
            LayerPtr want = BruteForce(*in, k.format, k.rx, k.ry, isMax);
            for (CpuFeatures b : AllBuilds()) {
                LayerPtr got = RenderWith(Make(isMax, in, k.rx, k.ry), k.format, r, b);
                EXPECT_EQ(MaxDiff(*got, *want, r, d), 0.0)
                    << KernelFormatName(k.format) << " r " << k.rx << "," << k.ry << (isMax ? " max" : " min")
                    << " build " << b;
            }
        }
    }
}

// Sweeps each radius from 0 to 50 across a 41 pixel wide row, which passes through every relation
// between window and row: from radius 40 on, each window holds the entire row.
TEST(MinMax, RadiiZeroToFifty)
{
    const Rect r{0, 0, 41, 29};
    LayerPtr in = MakeLayer(KernelFormat::Bgra8, r, [](int x, int y, int c) { return Noise(x, y, c, Depth::U8, 7); });
    for (int radius = 0; radius <= 50; ++radius)
        for (bool isMax : {true, false}) {
            // The vertical radius is half the horizontal one, rounded down, so the two axes differ
            // for every radius but 0. Radius 7 gives a window of 15 by 7, and swapped axes would
            // show.
            LayerPtr want = BruteForce(*in, KernelFormat::Bgra8, radius, radius / 2, isMax);
            for (CpuFeatures b : {CpuFeatures(0), CpuFeatures(kCpuSSE2)}) {
                LayerPtr got = RenderWith(Make(isMax, in, radius, radius / 2), KernelFormat::Bgra8, r, b);
                ASSERT_EQ(MaxDiff(*got, *want, r, Depth::U8), 0.0) << radius << " build " << b;
            }
        }
}

TEST(MinMax, RowExampleAndUnsignedSignedOrder)
{
    // 5 10 3 7 with r = 1: max 10 10 10 7, min 5 3 3 3.
    const double row[] = {5, 10, 3, 7};
    // Pairs whose order depends on how the bits are read. 0x9000 taken as signed is -28672 and
    // would lose to 0x1000, 0xFFFF would be -1 and lose to 0, and -100 taken as unsigned would be
    // 65436 and beat 50.
    struct {
        KernelFormat f;
        double a, b, maxAB;
    } orders[] = {{KernelFormat::RgbaS16, -100, 50, 50}, {KernelFormat::RgbaU16, 0x9000, 0x1000, 0x9000},
                  {KernelFormat::RgbaU16, 0, 0xFFFF, 0xFFFF}, {KernelFormat::RgbaF, 0.5, -0.0, 0.5}};
    for (CpuFeatures b : AllBuilds()) {
        LayerPtr in = MakeLayer(KernelFormat::Rgba8, {0, 0, 4, 1}, [&](int x, int, int) { return row[x]; });
        LayerPtr mx = RenderWith(Make(true, in, 1, 0), KernelFormat::Rgba8, {0, 0, 4, 1}, b);
        LayerPtr mn = RenderWith(Make(false, in, 1, 0), KernelFormat::Rgba8, {0, 0, 4, 1}, b);
        const double wantMax[] = {10, 10, 10, 7}, wantMin[] = {5, 3, 3, 3};
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(Sample(*mx, x, 0, 0, Depth::U8), wantMax[x]);
            EXPECT_EQ(Sample(*mn, x, 0, 0, Depth::U8), wantMin[x]);
        }
        for (auto& o : orders) {
            Depth d = InfoOf(o.f).depth;
            LayerPtr p = MakeLayer(o.f, {0, 0, 2, 1}, [&](int x, int, int) { return x ? o.b : o.a; });
            // With radius 1 over two pixels, the window of pixel 0 holds both values, so that one
            // sample shows which of them the build takes for the larger.
            LayerPtr m = RenderWith(Make(true, p, 1, 0), o.f, {0, 0, 2, 1}, b);
            EXPECT_EQ(Sample(*m, 0, 0, 0, d), o.maxAB) << KernelFormatName(o.f) << " build " << b;
        }
    }
}

TEST(MinMax, NaNStaysInsideItsWindow)
{
    // A NaN may decide the windows that hold it, but never reaches beyond
    // them, and the scalar window never scans past its own elements.
    const Rect r{0, 0, 40, 6};
    LayerPtr in = MakeLayer(KernelFormat::RgbaF, r, [](int x, int y, int c) {
        return (x == 20 && y == 3) ? std::numeric_limits<double>::quiet_NaN() : Noise(x, y, c, Depth::F, 3);
    });
    // The same noise with an ordinary number in place of the NaN. The 0.5 can affect only the
    // windows that hold that pixel, and those are left out of the comparison, so its value does
    // not matter.
    LayerPtr clean = MakeLayer(KernelFormat::RgbaF, r, [&](int x, int y, int c) {
        return (x == 20 && y == 3) ? 0.5 : Noise(x, y, c, Depth::F, 3);
    });
    for (bool isMax : {true, false}) {
        LayerPtr want = BruteForce(*clean, KernelFormat::RgbaF, 4, 1, isMax);
        for (CpuFeatures b : AllBuilds()) {
            LayerPtr got = RenderWith(Make(isMax, in, 4, 1), KernelFormat::RgbaF, r, b);
            // Radii 4 and 1 around (20, 3) exclude columns 16 to 24 of rows 2 to 4. Column 15 is
            // compared again, as its window ends at 19. A NaN equals nothing, so one that leaks
            // out fails the equality.
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 40; ++x)
                    if (std::abs(x - 20) > 4 || std::abs(y - 3) > 1) {
                        for (int c = 0; c < 4; ++c)
                            ASSERT_EQ(Sample(*got, x, y, c, Depth::F), Sample(*want, x, y, c, Depth::F))
                                << x << "," << y << " build " << b;
                    }
        }
    }
}

TEST(MinMax, WindowsThatMissTheInputGiveZeros)
{
    // A band reaching beyond the input: windows that still meet the input
    // take what they hold, the others zeros; no read outside the input.
    const Rect ir{10, 0, 20, 3};
    LayerPtr in = MakeLayer(KernelFormat::Rgba8, ir, [](int x, int, int) { return 100 + x; });
    // The fill of 77 is neither zero nor a possible maximum of the input, so a pixel the row
    // kernel leaves unwritten is noticed.
    LayerPtr out = MakeLayer(KernelFormat::Rgba8, {0, 0, 32, 3}, [](int, int, int) { return 77.0; });
    const Rect band{0, 0, 32, 3};
    // The kernel is called directly, with a band wider than the input, so the test itself supplies
    // the views, the scratch memory and the progress object.
    for (auto entry : {&MaxXEntrySse2_8}) {
        alignas(64) uint8_t scratch[256 * 7 + 16 * 42];
        Image::Progress p;
        ASSERT_TRUE(entry(ImageView::FromLayer(*out), ImageView::FromLayer(*in), scratch, band, p, 3));
        for (int x = 0; x < 32; ++x) {
            // The input covers columns 10 to 19 and rises to the right, so the maximum sits at the
            // window's right end. Column 7 sees 4 to 10 and gives 110, column 22 sees 19 to 25 and
            // gives 119, while 6 and 23 see nothing.
            double want = x < 7 || x > 22 ? 0 : 100 + std::min(19, x + 3);
            EXPECT_EQ(Sample(*out, x, 1, 0, Depth::U8), want) << x;
        }
    }
    LayerPtr none = MakeLayer(KernelFormat::Rgba8, {0, 0, 0, 0}, [](int, int, int) { return 0.0; });
    alignas(64) uint8_t scratch[256 * 3 + 16 * 32];
    Image::Progress p;
    MinYEntrySse2_8(ImageView::FromLayer(*out), ImageView::FromLayer(*none), scratch, band, p, 1);
    EXPECT_EQ(Sample(*out, 5, 2, 0, Depth::U8), 0);
}

TEST(MinMax, GraphAnswers)
{
    // A constant image is enough, because this test reads the nodes' answers and renders nothing.
    // Its 30 by 30 size matters only where regions are clipped to it.
    LayerPtr l = MakeLayer(KernelFormat::Rgba8, {0, 0, 30, 30}, [](int, int, int) { return 1.0; });
    // Names and program keys.
    EXPECT_EQ(std::make_shared<MaxFilter>(Leaf(l), 1, 1)->ProgramKey(), "maxFilter_1_1");
    EXPECT_EQ(std::make_shared<MinFilter>(Leaf(l), 0, 1)->ProgramKey(), "minFilter_0_1");
    // Radii of 0 or 1 appear in the key, so those small windows have separate programs. The (2, 1)
    // node has a key without radii.
    EXPECT_EQ(std::make_shared<MaxFilter>(Leaf(l), 2, 1)->ProgramKey(), "maxFilter");
    // Regions.
    auto m = std::make_shared<MaxFilter>(Leaf(l), 3, 2);
    // The region grows by the radii, 3 columns and 2 rows on each side. The next case would start
    // at -3, -2 and is cut to the input's edge at 0, 0.
    EXPECT_EQ(m->InputRegion({10, 10, 20, 20}, 0), (Rect{7, 8, 23, 22}));
    EXPECT_EQ(m->InputRegion({0, 0, 5, 5}, 0), (Rect{0, 0, 8, 7}));
    // Preset radii: negative is no window, huge is held to the limit.
    auto neg = std::make_shared<MinFilter>(Leaf(l), -5, -1);
    EXPECT_EQ(neg->xRadius, 0);
    EXPECT_EQ(neg->PassThroughInput(), 0);
    auto huge = std::make_shared<MaxFilter>(Leaf(l), INT32_MAX, 2);
    EXPECT_EQ(huge->xRadius, MinMaxFilterBase::kMaxRadius);
    auto huge2 = std::make_shared<MaxFilter>(Leaf(l), INT32_MAX, 2);
    // The radii add on a merge, so two nodes already at the limit would exceed it unless the sum
    // is held to the limit again.
    huge->Merge(huge2);
    EXPECT_EQ(huge->xRadius, MinMaxFilterBase::kMaxRadius);
    // Merge: same kind and selector add; max and min never merge.
    auto a = std::make_shared<MaxFilter>(Leaf(l), 2, 2);
    // A maximum of radius 2 over one of radius 1 reaches 2 + 1 = 3 pixels each way, so one node
    // with radius 3 gives the same result. The return value is 1 when merged and 0 when refused.
    EXPECT_EQ(a->Merge(std::make_shared<MaxFilter>(Leaf(l), 1, 1)), 1);
    EXPECT_EQ(a->xRadius, 3);
    EXPECT_EQ(a->yRadius, 3);
    EXPECT_EQ(a->Merge(std::make_shared<MinFilter>(Leaf(l), 1, 1)), 0);
    // Expand: (3, 3) splits into a row node and a column node; (5, 1) stays.
    TestHost th;
    auto e = std::make_shared<MaxFilter>(Leaf(l), 3, 3);
    // A rectangular window's extremum is the column extremum of the row extrema, so 7 + 7 reads
    // replace 49. The node itself becomes the column pass, and a new row node is put between it
    // and the old input, so the rows run first.
    e->Expand(th.host(), nullptr, nullptr);
    ASSERT_EQ(e->inputs.size(), 1u);
    auto* row = dynamic_cast<MaxFilter*>(e->inputs[0].get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->xRadius, 3);
    EXPECT_EQ(row->yRadius, 0);
    EXPECT_EQ(row->passSelector, 1);
    EXPECT_EQ(e->xRadius, 0);
    EXPECT_EQ(e->yRadius, 3);
    EXPECT_EQ(e->passSelector, 2);
    auto f = std::make_shared<MinFilter>(Leaf(l), 5, 1);
    f->Expand(th.host(), nullptr, nullptr);
    EXPECT_EQ(f->passSelector, 0);
    EXPECT_EQ(f->xRadius, 5);
    // GPU descriptors and launch parameters.
    auto one = std::make_shared<MaxFilter>(Leaf(l), 1, 0);
    EXPECT_EQ(one->ProgramSourceFor(GpuBackend::OpenCL).Name(), "Max_1_0");
    EXPECT_EQ(one->OneKernelOptions(), "-D XRADIUS=1 -D YRADIUS=0");
    // The radii reach the kernel as macros. The closing #undef lines let another text with
    // different radii follow in the same source without redefining them.
    EXPECT_EQ(one->PrepareSource("T"), "#define XRADIUS 1\n#define YRADIUS 0\nT\n#undef XRADIUS\n#undef YRADIUS\n");
    EXPECT_EQ(std::make_shared<MinFilter>(Leaf(l), 1, 1)->ProgramSourceFor(GpuBackend::OpenCL).Name(), "MinMax_1_1");
    EXPECT_TRUE(std::make_shared<MinFilter>(Leaf(l), 2, 1)->ProgramSourceFor(GpuBackend::OpenCL).IsEmpty());
    auto cu = std::make_shared<MinFilter>(Leaf(l), 3, 3)->ProgramSourceFor(GpuBackend::Cuda, 1);
    EXPECT_EQ(cu.Name(), "MinMax");
    EXPECT_EQ(cu.ExtraText(), "MinMaxX");
    auto p3 = std::make_shared<MaxFilter>(Leaf(l), 3, 3);
    // Radius 3 means a window of 7, and the row pass cuts the 100 columns into blocks of 7: 15 of
    // them, the last one partial. The 50 rows are rounded up to 64, and the buffer size is 4 * 7 *
    // 15 = 420.
    auto p1 = p3->PassLaunchParams(1, {0, 0, 100, 50});
    EXPECT_EQ(std::string(p1[1].name), "global");
    EXPECT_EQ(p1[1].value[0].i, 15);
    EXPECT_EQ(p1[1].value[1].i, 64);
    EXPECT_EQ(p1[3].value[0].i, 420);
    // The column pass swaps the roles: 100 columns are rounded up to 128, and 50 rows make 8
    // blocks of 7, so the buffer size is 4 * 7 * 8 = 224.
    auto p2 = p3->PassLaunchParams(2, {0, 0, 100, 50});
    EXPECT_EQ(p2[1].value[0].i, 128);
    EXPECT_EQ(p2[1].value[1].i, 8);
    EXPECT_EQ(std::string(p2[3].name), "globalmem0");
    EXPECT_EQ(p2[3].value[0].i, 224);
    EXPECT_EQ(p2.back().kind, KernelParam::kEnd);
    // Runs of 8 blocks per work item (the OpenCL passes): 15 blocks of 7
    // along the rows take 2 items, 8 along the columns 1, each with 14 slots
    // of four floats.
    auto r1 = p3->PassLaunchParams(1, {0, 0, 100, 50}, 8);
    EXPECT_EQ(r1[1].value[0].i, 2);
    EXPECT_EQ(r1[1].value[1].i, 64);
    EXPECT_EQ(r1[3].value[0].i, 4 * 14 * 2);
    auto r2 = p3->PassLaunchParams(2, {0, 0, 100, 50}, 8);
    EXPECT_EQ(r2[1].value[0].i, 128);
    EXPECT_EQ(r2[1].value[1].i, 1);
    EXPECT_EQ(r2[3].value[0].i, 4 * 14 * 1);
}

// The square 70 by 70 image gives both passes a total of 70, so one filter on the total collects
// the reports of both. Both radii are above zero, so neither pass drops out.
TEST(MinMax, ProgressEvery32RowsAndColumns)
{
    LayerPtr in = MakeLayer(KernelFormat::Rgba8, {0, 0, 70, 70}, [](int x, int y, int c) { return (x * 7 + y + c) % 251; });
    for (CpuFeatures b : AllBuilds()) {
        Testing::ScopedCpuFeatures force(b);
        MemoryHost host(1);
        LayerPtr out = MakeLayer(KernelFormat::Rgba8, {0, 0, 70, 70}, [](int, int, int) { return 0.0; });
        FilterBase::RenderCpuInto(*std::make_shared<MaxFilter>(Leaf(in), 2, 1), host, *out);
        // Only the calls' order and counts are kept. Each pass reports 0, 32 and 64, the multiples
        // of 32 below 70, and the count starts again at 0 for the second pass.
        std::vector<uint64_t> done;
        for (auto& c : host.calls)
            if (c.total == 70)
                done.push_back(c.done);
        // The row pass reports rows, then the column pass columns.
        EXPECT_EQ(done, (std::vector<uint64_t>{0, 32, 64, 0, 32, 64})) << b;
    }
}

TEST(MinMax, BottomUpInput)
{
    const Rect r{0, 0, 19, 13};
    LayerPtr in = MakeLayer(KernelFormat::RgbaS16, r, [](int x, int y, int c) { return Noise(x, y, c, Depth::S16, 4); }, true);
    // The test depends on a negative stride, where the next row lies at a lower address. Without
    // this check, a layer stored top down would pass and prove nothing about it.
    ASSERT_LT(in->RowStride(), 0);
    LayerPtr want = BruteForce(*in, KernelFormat::RgbaS16, 3, 2, false);
    for (CpuFeatures b : AllBuilds()) {
        LayerPtr got = RenderWith(std::make_shared<MinFilter>(Leaf(in), 3, 2), KernelFormat::RgbaS16, r, b);
        EXPECT_EQ(MaxDiff(*got, *want, r, Depth::S16), 0.0) << b;
    }
}

// Windows smaller than the image, over an output inside it: every window
// reads pixels beyond the output's edges, so a margin or a window edge that
// is one pixel short shows against the brute force over the whole image.
TEST(MinMax, WindowsInsideALargerImage)
{
    // The image exceeds the output by at least 6 pixels on every side and the largest radius is 5,
    // so no window is clipped: the leftmost column read is 1 - 5 = -4, inside the edge at -6.
    const Rect image{-6, -4, 37, 29};
    const Rect out{1, 2, 30, 21};
    const Case cases[] = {{KernelFormat::Rgba8, 1, 0}, {KernelFormat::Bgra8, 0, 1}, {KernelFormat::ArgbS16, 2, 3},
                          {KernelFormat::BgraU15, 4, 1}, {KernelFormat::RgbaF, 3, 5}, {KernelFormat::RgbaU16, 5, 4}};
    for (const Case& k : cases) {
        const Depth d = InfoOf(k.format).depth;
        LayerPtr in = MakeLayer(k.format, image, [&](int x, int y, int c) { return Noise(x, y, c, d, 3); });
        for (bool isMax : {true, false}) {
            // The reference covers the whole image while the render covers only the inner
            // rectangle, so the difference below is taken over the latter.
            LayerPtr want = BruteForce(*in, k.format, k.rx, k.ry, isMax);
            for (CpuFeatures b : AllBuilds()) {
                LayerPtr got = RenderWith(Make(isMax, in, k.rx, k.ry), k.format, out, b);
                EXPECT_EQ(MaxDiff(*got, *want, out, d), 0.0)
                    << KernelFormatName(k.format) << " r " << k.rx << "," << k.ry << (isMax ? " max" : " min")
                    << " build " << b;
            }
        }
    }
}
