/*
 * Renders the sharpen, grain, difference, copy-alpha and shine filters over small generated layers
 * and checks the pixels against scalar arithmetic or worked-out numbers. A typical test fills
 * inputs with MakeLayer, wraps them with Leaf, renders through RenderWith under a chosen CPU
 * feature mask, and compares samples with a reference function. Expected values depend on the
 * build: 8-bit sharpen and grain use fixed point outside the generic build, so their references
 * take a flag for it. Other tests ask the nodes about bounds, equality, pass-through and graph
 * folding, or watch the progress calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/core/KernelFormat.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "ip/detail/DetailKernels.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// Each mask contains the ones below it, because a build for a later instruction set also relies on
// the earlier ones. The tests treat a mask other than kGeneric as a vector build.
const CpuFeatures kGeneric = 0, kSse2 = kCpuSSE2, kSse41 = kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41;
const CpuFeatures kAvx2 = kSse41 | kCpuAVX | kCpuAVX2FMA;

// Every build of sharpen and grain, the AVX2 one where this processor has it.
const std::vector<CpuFeatures>& SharpenGrainBuilds()
{
    // Filled once, on the first call, so the processor is queried then and the loops that follow
    // share one list. Pushing kAvx2 without the check would run instructions the processor may not
    // have.
    static const std::vector<CpuFeatures> b = [] {
        std::vector<CpuFeatures> v = AllBuilds();
        if (RunsAvx2Build(DetectCpuFeatures()))
            v.push_back(kAvx2);
        return v;
    }();
    return b;
}

// Only S16 reaches below zero. Depth::F also falls through to 0, which does no harm because the
// callers return their float result before they clamp.
double Lo(Depth d) { return d == Depth::S16 ? -32768 : 0; }
double Hi(Depth d)
{
    // U15 ends at 32768, one above the S16 limit, so the two cannot share a bound. The final 0 is
    // for float, whose callers never clamp.
    return d == Depth::U8 ? 255 : d == Depth::S16 ? 32767 : d == Depth::U15 ? 32768 : d == Depth::U16 ? 65535 : 0;
}

// The nine values of channel c around (x, y), clamped into the layer.
std::vector<double> Nine(const Layer& l, int x, int y, int c, Depth d)
{
    // The rectangle is half open, so the last column is x1 - 1. For columns 0 to 11, x = 11 with i
    // = 1 asks for 12 and reads 11 again. The layer must not be empty, or the clamp limits would
    // cross.
    const Rect r = *l.Rect();
    std::vector<double> v;
    // Rows run outside and columns inside, which puts the pixel itself at index 4. The reference
    // functions read the centre from there.
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            v.push_back(Sample(l, std::clamp(x + i, r.x0, r.x1 - 1), std::clamp(y + j, r.y0, r.y1 - 1), c, d));
    return v;
}
// Takes the vector by value because nth_element reorders it, while the callers still need index 4
// of their own copy as the centre. Expects exactly nine values.
double MedianOf(std::vector<double> v)
{
    // Puts the fifth smallest of the nine at index 4, with no need to sort the rest.
    std::nth_element(v.begin(), v.begin() + 4, v.end());
    return v[4];
}

// The generic store: clamp, then half up (half away from zero when signed).
double HalfUp(double x, Depth d)
{
    // Float results are not clamped, only narrowed, so that they can be compared exactly with the
    // stored float.
    if (d == Depth::F)
        return static_cast<float>(x);
    // Clamping first keeps the rounding inside the range: 255 + 0.5 truncates back to 255 and
    // -32768 - 0.5 to -32768. In between, 102.5 becomes 103 and, for S16, -2.5 becomes -3.
    double y = std::min(std::max(x, Lo(d)), Hi(d));
    return std::trunc(y + (y < 0 ? -0.5 : 0.5));
}

// Sharpen by its definition. fixed: the 8-bit vector arithmetic (8.8 fixed
// point, product rounded towards minus infinity).
double SharpenRef(const Layer& in, int x, int y, int c, Depth d, float scale, bool fixed)
{
    auto v = Nine(in, x, y, c, d);
    const double centre = v[4], m = MedianOf(v);
    // The casts round to float after the subtraction. A result worked out in double throughout
    // could differ in the last bit, and the comparison allows no tolerance.
    if (d == Depth::F)
        return static_cast<float>(static_cast<float>(centre - m) * scale + static_cast<float>(centre));
    if (fixed) {
        // With scale 0.25, k is 64: a centre of 100 over a median of 90 gives 640 / 256 = 2.5,
        // floored to 2, so 102. The floor also applies below zero, where -0.5 becomes -1 and not
        // 0.
        int k = FixedPointScale(scale);
        double p = std::floor(k * (centre - m) / 256.0);
        return std::min(std::max(centre + p, 0.0), 255.0);
    }
    // Rounds once, after the centre has been added, unlike the fixed-point branch, which rounds
    // the product by itself.
    return HalfUp(static_cast<float>(static_cast<float>(centre - m) * scale + static_cast<float>(centre)), d);
}

// Takes the median of the nine differences image minus base, scales how far the centre difference
// lies from it, and adds that to the base pixel. The image's own value therefore reaches the
// result only through the differences.
double GrainRef(const Layer& img, const Layer& base, int x, int y, int c, Depth d, float scale, bool fixed)
{
    // Each layer is clamped to its own rectangle, so at an edge a pair may come from different
    // rows. If the image starts at row 0 and the base at row 1, the upper neighbours of y = 1 are
    // image row 0 and base row 1.
    auto a = Nine(img, x, y, c, d), b = Nine(base, x, y, c, d);
    std::vector<double> diff(9);
    // Float differences are rounded before the median is chosen, since that rounding can decide
    // the order. Integer differences are exact in double.
    for (int i = 0; i < 9; ++i)
        diff[i] = d == Depth::F ? static_cast<float>(static_cast<float>(a[i]) - static_cast<float>(b[i])) : a[i] - b[i];
    const double dc = diff[4], m = MedianOf(diff);
    if (d == Depth::F)
        return static_cast<float>(static_cast<float>(dc - m) * scale + static_cast<float>(b[4]));
    // The term is made whole before the base is added: floored in fixed point, cut towards zero
    // otherwise. The 16-bit limits cannot change an 8-bit result, because a term that large
    // already drives the sum past 0 or 255.
    double term = fixed ? std::clamp(std::floor(FixedPointScale(scale) * (dc - m) / 256.0), -32768.0, 32767.0)
                        : std::trunc(static_cast<float>(dc - m) * scale);
    // Base and term are both whole numbers here, so clamping is enough and no rounding follows.
    return std::min(std::max(b[4] + term, Lo(d)), Hi(d));
}

// Takes the reference as a callable of x, y and channel, so that one loop serves the different
// filters. The failed assertion leaves only this function: the first wrong sample ends this
// comparison, and the caller goes on to its next build.
template <class Ref>
void ExpectAgainst(const Layer& got, const Rect& r, Depth d, Ref ref, const char* what)
{
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(Sample(got, x, y, c, d), ref(x, y, c)) << what << " at " << x << "," << y << " channel " << c;
}

} // namespace

TEST(Sharpen, EveryFormatAndBuildAgainstTheDefinition)
{
    // Starts at x = 2 and y = -1, so code that took coordinates as offsets from zero would read
    // the wrong pixels.
    const Rect r{2, -1, 15, 9};
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        LayerPtr in = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, d, 5); });
        // Tripled, these give scales of about 0.75, 1, -0.6 and 150: a fraction, the plain
        // difference, a negative scale that pulls towards the median, and one that saturates.
        for (float amount : {0.25f, 1.0f / 3, -0.2f, 50.0f}) {
            const float scale = amount * 3;
            for (CpuFeatures b : SharpenGrainBuilds()) {
                // Only 8-bit vector builds use fixed point. The other depths must give the generic
                // result in each build.
                const bool fixed = d == Depth::U8 && b != kGeneric;
                LayerPtr got = RenderWith(std::make_shared<SharpenFilter>(Leaf(in), amount), f, r, b);
                ExpectAgainst(*got, r, d, [&](int x, int y, int c) { return SharpenRef(*in, x, y, c, d, scale, fixed); },
                              KernelFormatName(f));
                if (fixed) {
                    // The 8.8 fixed point keeps the builds within 2 steps.
                    LayerPtr gen = RenderWith(std::make_shared<SharpenFilter>(Leaf(in), amount), f, r, kGeneric);
                    // At amount 50 the bound of 255 admits any two 8-bit values, so there the
                    // comparison with the reference above does the checking.
                    EXPECT_LE(MaxDiff(*got, *gen, r, d), amount < 1 ? 2.0 : 255.0);
                }
            }
        }
    }
}

TEST(Grain, EveryFormatAndBuildAgainstTheDefinition)
{
    const Rect r{0, 0, 12, 10};
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        LayerPtr img = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, d, 9); });
        // Wider than the image but with fewer rows. The output rectangle below is where the two
        // overlap, and its top and bottom rows make the base repeat its edge while the image still
        // has a real neighbour.
        LayerPtr base = MakeLayer(f, {-2, 1, 14, 9}, [&](int x, int y, int c) { return Noise(x, y, c, d, 11); });
        const Rect out{0, 1, 12, 9};
        // The grain filter takes its scale as given, without the factor of three that sharpen
        // applies to its amount.
        for (float scale : {0.27f, 1.0f, -0.6f, 200.0f}) {
            for (CpuFeatures b : SharpenGrainBuilds()) {
                const bool fixed = d == Depth::U8 && b != kGeneric;
                LayerPtr got = RenderWith(std::make_shared<GrainFilter>(Leaf(img), Leaf(base), scale), f, out, b);
                ExpectAgainst(*got, out, d,
                              [&](int x, int y, int c) { return GrainRef(*img, *base, x, y, c, d, scale, fixed); },
                              KernelFormatName(f));
            }
        }
    }
}

// The AVX2 build takes four pixels a step and leaves the rest of a row to
// the SSE4.1 arithmetic: every width around a step's multiple, inputs offset
// against the output, amounts that saturate both ways.
TEST(SharpenGrain, Avx2IsTheSse41BuildToTheBit)
{
    if (!RunsAvx2Build(DetectCpuFeatures()))
        GTEST_SKIP() << "this processor runs no AVX2 build";
    const KernelFormat f = KernelFormat::Rgba8;
    // Widths 1 to 3 hold no whole step of four, 4, 8 and 16 divide evenly, and 37 is nine steps
    // with one pixel over.
    for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 23, 37}) {
        for (int x0 : {0, 3}) {
            SCOPED_TRACE(::testing::Message() << "width " << w << " from " << x0);
            const Rect out{x0, 2, x0 + w, 7};
            // Both inputs reach at least one pixel beyond the output on each side, so no neighbour
            // is clamped here. Their left margins differ, 2 for the image and 1 for the base,
            // which shifts their rows against each other.
            LayerPtr img = MakeLayer(f, {x0 - 2, 0, x0 + w + 1, 9}, [&](int x, int y, int c) {
                return Noise(x, y, c, Depth::U8, 21);
            });
            LayerPtr base = MakeLayer(f, {x0 - 1, 1, x0 + w + 3, 8}, [&](int x, int y, int c) {
                return Noise(x, y, c, Depth::U8, 23);
            });
            for (float amount : {0.3f, -0.2f, 50.0f}) {
                // Makes a new node per call, so the two renders compared share no node.
                auto sharpen = [&] { return std::make_shared<SharpenFilter>(Leaf(img), amount); };
                LayerPtr a = RenderWith(sharpen(), f, out, kAvx2), s = RenderWith(sharpen(), f, out, kSse41);
                EXPECT_EQ(MaxDiff(*a, *s, out, Depth::U8), 0) << "sharpen " << amount;
            }
            for (float scale : {0.27f, -0.6f, 200.0f}) {
                auto grain = [&] { return std::make_shared<GrainFilter>(Leaf(img), Leaf(base), scale); };
                LayerPtr a = RenderWith(grain(), f, out, kAvx2), s = RenderWith(grain(), f, out, kSse41);
                EXPECT_EQ(MaxDiff(*a, *s, out, Depth::U8), 0) << "grain " << scale;
            }
        }
    }
}

TEST(Sharpen, QuotedValues)
{
    // Centre c over eight neighbours of value m: the median is m.
    auto dot = [](KernelFormat f, double c, double m) {
        // Eight of the nine values equal m, so the fifth smallest is m whether c lies above or
        // below it.
        return MakeLayer(f, {0, 0, 3, 3}, [=](int x, int y, int) { return x == 1 && y == 1 ? c : m; });
    };
    // Here scale is the final factor, not the amount. The S16 row gives 16384 + 3 x 16384 = 65536
    // and stops at 32767; the U15 row gives 60000 and stops at 32768; the U16 row gives 50000 +
    // 0.1 x 40000 = 54000.
    struct Row {
        KernelFormat f;
        double c, m;
        float scale;
        double generic, vector;
    } rows[] = {
        {KernelFormat::Rgba8, 100, 90, 0.25f, 103, 102},      // 102.5 rounds up; k = 64 gives 2
        {KernelFormat::Rgba8, 100, 101, 0.5f, 100, 99},       // e = -1, p = -1 in fixed point
        {KernelFormat::RgbaS16, 16384, 0, 3.0f, 32767, 32767},
        {KernelFormat::ArgbU15, 30000, 0, 1.0f, 32768, 32768},
        {KernelFormat::RgbaU16, 50000, 10000, 0.1f, 54000, 54000},  // float arithmetic in every build
    };
    for (const Row& w : rows) {
        LayerPtr in = dot(w.f, w.c, w.m);
        const Depth d = InfoOf(w.f).depth;
        for (CpuFeatures b : AllBuilds()) {
            auto node = std::make_shared<SharpenFilter>(Leaf(in), w.scale / 3);
            // Dividing by 3 and multiplying again need not return the same float, so the exact
            // scale is set on the node. This has to happen before the render.
            node->scale = w.scale;
            LayerPtr got = RenderWith(node, w.f, {0, 0, 3, 3}, b);
            EXPECT_EQ(Sample(*got, 1, 1, InfoOf(w.f).order[0], d), b == kGeneric ? w.generic : w.vector)
                << KernelFormatName(w.f) << " build " << b;
        }
    }
}

TEST(Grain, QuotedValues)
{
    // Base flat 100; image 100 with a centre of 100 + e: dc - m = e.
    for (double e : {10.0, -10.0}) {
        LayerPtr base = MakeLayer(KernelFormat::Bgra8, {0, 0, 3, 3}, [](int, int, int) { return 100.0; });
        LayerPtr img = MakeLayer(KernelFormat::Bgra8, {0, 0, 3, 3},
                                 [=](int x, int y, int) { return x == 1 && y == 1 ? 100 + e : 100.0; });
        // For e = 10 the builds agree, as 690 / 256 = 2.69 also drops to 2. Only the negative case
        // separates cutting towards zero from rounding down.
        for (CpuFeatures b : AllBuilds()) {
            LayerPtr got = RenderWith(std::make_shared<GrainFilter>(Leaf(img), Leaf(base), 0.27f), KernelFormat::Bgra8,
                                      {0, 0, 3, 3}, b);
            // Generic: 2.7 truncates to 2. Fixed point: k = 69, -690 >> 8 = -3.
            double want = e > 0 ? 102 : (b == kGeneric ? 98 : 97);
            EXPECT_EQ(Sample(*got, 1, 1, 0, Depth::U8), want) << e << " build " << b;
        }
    }
}

TEST(Sharpen, EmptyInputGivesZerosAndOnePixelIsKept)
{
    LayerPtr one = MakeLayer(KernelFormat::RgbaF, {4, 4, 5, 5}, [](int, int, int c) { return 0.25 * c; });
    LayerPtr none = MakeLayer(KernelFormat::RgbaF, {0, 0, 0, 0}, [](int, int, int) { return 0.0; });
    const Rect band{0, 0, 3, 2};
    // Calls the entry points directly, with no choice by CPU features, so each one must handle an
    // empty input by itself.
    for (auto entry : {&SharpenEntrySse41_F, &SharpenEntrySse2_F}) {
        // Filled with 9 so that the zeros found afterwards must have been written by the entry.
        LayerPtr out = MakeLayer(KernelFormat::RgbaF, band, [](int, int, int) { return 9.0; });
        Image::Progress p;
        entry(ImageView::FromLayer(*out), ImageView::FromLayer(*none), band, p, 3.0f);
        EXPECT_EQ(MaxDiff(*out, *MakeLayer(KernelFormat::RgbaF, band, [](int, int, int) { return 0.0; }), band, Depth::F),
                  0.0);
        // Every neighbour of a one-pixel input is that pixel.
        entry(ImageView::FromLayer(*out), ImageView::FromLayer(*one), band, p, 3.0f);
        // The band lies wholly outside the single pixel at (4, 4), so each read is clamped to it.
        // Centre and median are then equal, the scaled term is 0, and channel 3 keeps 3 x 0.25 =
        // 0.75.
        EXPECT_EQ(Sample(*out, 1, 1, 3, Depth::F), 0.75);
    }
}

TEST(SharpenGrain, GraphAnswers)
{
    LayerPtr l = MakeLayer(KernelFormat::Rgba8, {0, 0, 10, 10}, [](int, int, int) { return 1.0; });
    auto s = std::make_shared<SharpenFilter>(Leaf(l), 0.5f);
    std::vector<KernelParam> params;
    s->KernelParams(params);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_STREQ(params[0].name, "scale");
    EXPECT_EQ(params[0].value[0].f, 1.5f);
    // A 3 x 3 neighbourhood needs one more pixel on each side. The next check shows the request
    // being cut back to the input's bounds.
    EXPECT_EQ(s->InputRegion({2, 2, 5, 5}, 0), (Rect{1, 1, 6, 6}));
    EXPECT_EQ(s->InputRegion({0, 0, 10, 10}, 0), (Rect{0, 0, 10, 10}));
    EXPECT_EQ(std::make_shared<SharpenFilter>(Leaf(l), 0.0f)->PassThroughInput(), 0);
    // At scale 0 grain leaves the base, which is input 1, whereas sharpen leaves its only input,
    // 0. A NaN scale must not count as zero, hence -1 for no pass-through.
    EXPECT_EQ(std::make_shared<GrainFilter>(Leaf(l), Leaf(l), 0.0f)->PassThroughInput(), 1);
    EXPECT_EQ(std::make_shared<GrainFilter>(Leaf(l), Leaf(l), NAN)->PassThroughInput(), -1);
    auto g1 = std::make_shared<GrainFilter>(Leaf(l), Leaf(l), 0.3f);
    auto g2 = std::make_shared<GrainFilter>(Leaf(l), Leaf(l), 0.3f);
    // The nearest float above 0.3, so equality has to compare scales exactly and not within a
    // tolerance.
    auto g3 = std::make_shared<GrainFilter>(Leaf(l), Leaf(l), std::nextafter(0.3f, 1.0f));
    EXPECT_TRUE(g1->Equals(*g2));
    EXPECT_FALSE(g1->Equals(*g3));
    EXPECT_FALSE(g1->Equals(*s));
    EXPECT_EQ(g1->ProgramSourceFor(GpuBackend::OpenCL).Name(), "Grain");
    // For CUDA, grain is found under the Sharpen source and told apart by its extra text, while
    // OpenCL has a source named Grain.
    EXPECT_EQ(g1->ProgramSourceFor(GpuBackend::Cuda).Name(), "Sharpen");
    EXPECT_EQ(g1->ProgramSourceFor(GpuBackend::Cuda).ExtraText(), "Grain");
    EXPECT_TRUE(g1->ProgramSourceFor(GpuBackend::Other).IsEmpty());
    EXPECT_THROW(std::make_shared<GrainFilter>(Leaf(l), nullptr, 1.0f), Exception);
}

TEST(SharpenGrain, ProgressEvery32Rows)
{
    LayerPtr in = MakeLayer(KernelFormat::Rgba8, {0, 0, 5, 70}, [](int x, int y, int c) { return x + y + c; });
    for (CpuFeatures b : AllBuilds()) {
        // Must stay alive until the render is finished, since the forced features last as long as
        // this object.
        Testing::ScopedCpuFeatures force(b);
        MemoryHost host(1);
        LayerPtr out = MakeLayer(KernelFormat::Rgba8, {0, 0, 5, 70}, [](int, int, int) { return 0.0; });
        FilterBase::RenderCpuInto(*std::make_shared<SharpenFilter>(Leaf(in), 1.0f), host, *out);
        std::vector<uint64_t> done;
        // Keeps only the calls whose total is the 70 rows. Reports come at rows 0, 32 and 64, with
        // none at 70 from this loop.
        for (auto& c : host.calls)
            if (c.total == 70)
                done.push_back(c.done);
        EXPECT_EQ(done, (std::vector<uint64_t>{0, 32, 64})) << b;
    }
}

TEST(Difference, EveryFormatAndBuildAgainstTheDefinition)
{
    const Rect r{0, 0, 11, 5};
    for (KernelFormat f : AllFormats()) {
        const Depth d = InfoOf(f).depth;
        LayerPtr a = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, d, 1); });
        LayerPtr b = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, d, 2); });
        for (CpuFeatures build : AllBuilds())
            for (bool swap : {false, true}) {
                // An absolute difference does not depend on the order of its inputs, so both
                // orders are held to the same reference.
                auto node = swap ? std::make_shared<DifferenceFilter>(Leaf(b), Leaf(a))
                                 : std::make_shared<DifferenceFilter>(Leaf(a), Leaf(b));
                LayerPtr got = RenderWith(node, f, r, build);
                ExpectAgainst(*got, r, d,
                              [&](int x, int y, int c) {
                                  double u = Sample(*a, x, y, c, d), v = Sample(*b, x, y, c, d);
                                  // The cast to double is needed for compilation: fabs of a float
                                  // returns float, and the lambda's two returns must have one
                                  // type.
                                  if (d == Depth::F)
                                      return static_cast<double>(std::fabs(static_cast<float>(u) - static_cast<float>(v)));
                                  return std::min(std::fabs(u - v), d == Depth::S16 ? 32767.0 : 65535.0);
                              },
                              KernelFormatName(f));
            }
    }
}

TEST(Difference, QuotedValues)
{
    // Two S16 values can lie up to 65535 apart, so -20000 and 20000 differ by 40000 and stop at
    // 32767. In the U16 rows, 0x9000 would be negative if read as signed, which would spoil a
    // signed subtraction or comparison.
    struct {
        KernelFormat f;
        double a, b, want;
    } rows[] = {{KernelFormat::RgbaS16, -20000, 20000, 32767}, {KernelFormat::ArgbU15, 0, 0x8000, 0x8000},
                {KernelFormat::RgbaU16, 0x9000, 0x1000, 0x8000}, {KernelFormat::RgbaU16, 0, 65535, 65535},
                {KernelFormat::RgbaS16, 16384, -32768, 32767}};
    for (auto& w : rows)
        for (CpuFeatures b : AllBuilds()) {
            const Depth d = InfoOf(w.f).depth;
            LayerPtr a = MakeLayer(w.f, {0, 0, 1, 1}, [&](int, int, int) { return w.a; });
            LayerPtr c = MakeLayer(w.f, {0, 0, 1, 1}, [&](int, int, int) { return w.b; });
            LayerPtr got = RenderWith(std::make_shared<DifferenceFilter>(Leaf(a), Leaf(c)), w.f, {0, 0, 1, 1}, b);
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(Sample(*got, 0, 0, ch, d), w.want) << KernelFormatName(w.f) << " build " << b;
        }
    LayerPtr n = MakeLayer(KernelFormat::RgbaF, {0, 0, 1, 1}, [](int, int, int) { return NAN; });
    for (CpuFeatures b : AllBuilds()) {
        LayerPtr got = RenderWith(std::make_shared<DifferenceFilter>(Leaf(n), Leaf(n)), KernelFormat::RgbaF, {0, 0, 1, 1}, b);
        // NaN equals nothing, itself included, so the result needs isnan and not an equality
        // check.
        EXPECT_TRUE(std::isnan(Sample(*got, 0, 0, 0, Depth::F)));
    }
    EXPECT_THROW(std::make_shared<DifferenceFilter>(Leaf(n), nullptr), Exception);
}

TEST(CopyAlpha, ColourOfTheImageAlphaOfTheSource)
{
    const Rect r{0, 0, 6, 3};
    for (KernelFormat f : AllFormats()) {
        const FormatInfo i = InfoOf(f);
        // Float formats get a NaN in the first colour channel of column 2. The copy must carry it
        // through unchanged, and comparing bytes can confirm that where comparing values would
        // fail.
        LayerPtr img = MakeLayer(f, r, [&](int x, int y, int c) {
            return i.depth == Depth::F && c == i.order[0] && x == 2 ? NAN : Noise(x, y, c, i.depth, 4);
        });
        LayerPtr src = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, i.depth, 6); });
        for (CpuFeatures b : {kGeneric, kSse41}) {
            LayerPtr got = RenderWith(std::make_shared<CopyAlphaFilter>(Leaf(img), Leaf(src)), f, r, b);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 6; ++x) {
                    const int bytes = i.bits / 8;
                    for (int c = 0; c < 4; ++c) {
                        // Here c counts channels as they lie in memory, so alpha is found at
                        // order[3], which varies with the format.
                        const Layer& from = c == i.order[3] ? *src : *img;
                        EXPECT_EQ(std::memcmp(got->PixelAddress(x, y) + c * bytes, from.PixelAddress(x, y) + c * bytes, bytes),
                                  0)
                            << KernelFormatName(f);
                    }
                }
        }
    }
}

// Either input may be a node whose result the render lets the copy write
// over (the output then takes that input's memory): each pixel's alpha is
// still the alpha source's, and its colour the image's, as when both
// inputs are layers.
TEST(CopyAlpha, WrittenOverEitherInputsOwnResult)
{
    const Rect r{0, 0, 9, 5};
    for (KernelFormat f : AllFormats()) {
        const FormatInfo i = InfoOf(f);
        LayerPtr img = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, i.depth, 4); });
        LayerPtr src = MakeLayer(f, r, [&](int x, int y, int c) { return Noise(x, y, c, i.depth, 6); });
        // If the output takes over input 0, colour is already in place and alpha must be written;
        // with input 1 it is the reverse. Code that handles one case only would leave the wrong
        // channels in the other.
        for (int nodeInput : {0, 1}) {
            // The node input's pixels, rendered by themselves.
            auto node = [&] { return std::make_shared<SharpenFilter>(Leaf(nodeInput == 0 ? img : src), 0.4f); };
            // Rendered with the same build as the full graph below, because 8-bit sharpen gives
            // different bytes in generic and vector builds.
            LayerPtr alone = RenderWith(node(), f, r, kGeneric);
            const Layer& colour = nodeInput == 0 ? *alone : *img;
            const Layer& alpha = nodeInput == 1 ? *alone : *src;
            FilterPtr top = nodeInput == 0 ? std::make_shared<CopyAlphaFilter>(node(), Leaf(src))
                                           : std::make_shared<CopyAlphaFilter>(Leaf(img), node());
            LayerPtr got = RenderWith(top, f, r, kGeneric);
            const int bytes = i.bits / 8;
            for (int y = r.y0; y < r.y1; ++y)
                for (int x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c) {
                        const Layer& from = c == i.order[3] ? alpha : colour;
                        EXPECT_EQ(std::memcmp(got->PixelAddress(x, y) + c * bytes, from.PixelAddress(x, y) + c * bytes,
                                              bytes),
                                  0)
                            << KernelFormatName(f) << " node on input " << nodeInput << " at (" << x << ", " << y
                            << ") channel " << c;
                    }
        }
    }
}

TEST(CopyAlpha, GraphFolding)
{
    LayerPtr lx = MakeLayer(KernelFormat::Rgba8, {0, 0, 4, 4}, [](int, int, int) { return 1.0; });
    LayerPtr ly = MakeLayer(KernelFormat::Rgba8, {1, 0, 4, 4}, [](int, int, int) { return 2.0; });
    LayerPtr lz = MakeLayer(KernelFormat::Rgba8, {0, 0, 3, 4}, [](int, int, int) { return 3.0; });
    FilterPtr X = Leaf(lx), Y = Leaf(ly), Z = Leaf(lz);
    // Hangs the node under a root, because folding may replace the node itself. The result is
    // therefore read back from the root's input, not from the pointer passed in.
    auto optimise = [](const FilterPtr& top) {
        FilterPtr root = FilterBase::MakeRoot();
        FilterBase::AddInput(*root, top);
        FilterBase::OptimizeGraph(root);
        return root->inputs.at(0);
    };
    // The outer copy replaces the alpha that Y supplied, so Y no longer matters and X with Z
    // remains.
    FilterPtr a = optimise(std::make_shared<CopyAlphaFilter>(std::make_shared<CopyAlphaFilter>(X, Y), Z));
    ASSERT_EQ(a->inputs.size(), 2u);
    EXPECT_EQ(a->inputs[0], X);
    EXPECT_EQ(a->inputs[1], Z);
    // The inner copy hands on only its alpha, which is Z's, so Y's colour drops out.
    FilterPtr b = optimise(std::make_shared<CopyAlphaFilter>(X, std::make_shared<CopyAlphaFilter>(Y, Z)));
    EXPECT_EQ(b->inputs[0], X);
    EXPECT_EQ(b->inputs[1], Z);
    // The same node on both inputs leaves the graph.
    EXPECT_EQ(optimise(std::make_shared<CopyAlphaFilter>(X, X)), X);
    // An inner copy with a second consumer is not folded.
    auto inner = std::make_shared<CopyAlphaFilter>(X, Y);
    auto outer = std::make_shared<CopyAlphaFilter>(inner, Z);
    auto other = std::make_shared<DifferenceFilter>(inner, Z);
    FilterPtr root = FilterBase::MakeRoot();
    FilterBase::AddInput(*root, outer);
    FilterBase::AddInput(*root, other);
    FilterBase::OptimizeGraph(root);
    // The difference node still needs the inner result, so folding would not save that render.
    EXPECT_EQ(outer->inputs[0], inner);
    // Bounds: the intersection.
    EXPECT_EQ(std::make_shared<CopyAlphaFilter>(Y, Z)->Bounds(), (Rect{1, 0, 3, 4}));
    EXPECT_EQ(std::make_shared<DifferenceFilter>(Y, Z)->BoundsExpression(), "intersect(bounds1, bounds2)");
    EXPECT_THROW(std::make_shared<CopyAlphaFilter>(X, nullptr), Exception);
}

namespace {
// A stand-in blur: copies its input, and records how it was made.
struct RecordingBlur : Filter {
    // Takes the input, parameters and guide flag in the order in which ShineFilter constructs its
    // blur type.
    RecordingBlur(const FilterPtr& in, const DomainTransformParams& p, bool guide) : params(p), guide(guide) { AddInput(in); }
    DomainTransformParams params;
    bool guide;
    const char* Name() const override { return "recording blur"; }
    // Copies row by row, as rows need not be adjacent in memory. The input must cover the band and
    // have the output's pixel size.
    void RenderBand(const Rect& band, uint64_t, int64_t) override
    {
        for (int y = band.y0; y < band.y1; ++y)
            std::memcpy(Output().PixelAddress(band.x0, y), InputLayer(0).PixelAddress(band.x0, y),
                        static_cast<size_t>((band.x1 - band.x0) * Output().PixelStride()));
    }
};
} // namespace

TEST(Shine, ChainAndGraphAnswers)
{
    LayerPtr l = MakeLayer(KernelFormat::Rgba8, {0, 0, 4, 4}, [](int, int, int) { return 1.0; });
    FilterPtr in = Leaf(l);
    DomainTransformParams p(30, 30, 0.4f, 3);
    // Builds three blurs in a row, each reading the one before, and mixes the image with the first
    // and the last. The second is reachable only through the third.
    auto s = std::make_shared<ShineFilter<RecordingBlur>>(in, p, 0.5f);
    ASSERT_EQ(s->inputs.size(), 3u);
    EXPECT_EQ(s->inputs[0], in);
    EXPECT_EQ(s->inputs[1], s->blur1);
    EXPECT_EQ(s->inputs[2], s->blur3);
    EXPECT_EQ(s->blur2->inputs[0], s->blur1);
    EXPECT_EQ(s->blur3->inputs[0], s->blur2);
    EXPECT_EQ(s->blur1->inputs[0], in);
    EXPECT_TRUE(s->blur3->guide);
    EXPECT_EQ(s->blur3->params.sigmaRange, 0.4f);
    EXPECT_STREQ(s->Name(), "shine");
    EXPECT_EQ(std::make_shared<ShineMixFilter>(0.0f)->PassThroughInput(), 0);
    // A shine node equals a bare mix node of the same scale, so neither the blur type nor the
    // inputs take part in the comparison.
    EXPECT_TRUE(s->Equals(*std::make_shared<ShineMixFilter>(0.5f)));
    EXPECT_FALSE(std::make_shared<ShineMixFilter>(NAN)->Equals(*std::make_shared<ShineMixFilter>(NAN)));
    EXPECT_EQ(s->ProgramSourceFor(GpuBackend::Cuda).Name(), "Shine");
    // Scale 0: the optimised graph reads the image itself.
    FilterPtr root = FilterBase::MakeRoot();
    // A mix at scale 0 passes input 0 through, so the root ends up on the image and the blurs are
    // no longer reached from it.
    FilterBase::AddInput(*root, std::make_shared<ShineFilter<RecordingBlur>>(in, p, 0.0f));
    FilterBase::OptimizeGraph(root);
    EXPECT_EQ(root->inputs[0], in);
}

TEST(Shine, HalvesRoundByBuild)
{
    // a x (c / b): 253 x 1/2 = 126.5 and 255 x 1/2 = 127.5.
    for (double a : {253.0, 255.0})
        for (CpuFeatures b : AllBuilds()) {
            auto mix = std::make_shared<ShineMixFilter>(1.0f);
            LayerPtr la = MakeLayer(KernelFormat::Rgba8, {0, 0, 1, 1}, [=](int, int, int) { return a; });
            LayerPtr lb = MakeLayer(KernelFormat::Rgba8, {0, 0, 1, 1}, [](int, int, int) { return 2.0; });
            LayerPtr lc = MakeLayer(KernelFormat::Rgba8, {0, 0, 1, 1}, [](int, int, int) { return 1.0; });
            // The order of these calls sets the roles a, b and c in the formula above.
            mix->AddInput(Leaf(la));
            mix->AddInput(Leaf(lb));
            mix->AddInput(Leaf(lc));
            LayerPtr got = RenderWith(mix, KernelFormat::Rgba8, {0, 0, 1, 1}, b);
            // Generic rounds halves up, the vector builds to the even neighbour: 126.5 gives 127
            // or 126. For 127.5 both rules reach 128, so only 253 tells them apart.
            double want = a == 255 ? 128 : (b == kGeneric ? 127 : 126);
            EXPECT_EQ(Sample(*got, 0, 0, 0, Depth::U8), want) << a << " build " << b;
        }
}
