// The blur-layer mix: values per depth in both builds, the builds against
// each other, graph answers, and the template over a blur node.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/BlurLayersKernels.h"
#include "test_balance_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// Maps each depth under test to one four-channel format. U15 is the only one with ARGB order,
// which does not matter to Mix1 because it writes the same value to all four channels.
KernelFormat FormatOf(Depth d)
{
    switch (d) {
    case Depth::F: return KernelFormat::RgbaF;
    case Depth::U8: return KernelFormat::Rgba8;
    case Depth::S16: return KernelFormat::RgbaS16;
    case Depth::U15: return KernelFormat::ArgbU15;
    case Depth::U16: return KernelFormat::RgbaU16;
    }
    // Reached only for a depth without a case above, which then gets the float format.
    return KernelFormat::RgbaF;
}

// Keeps every (done, total) pair in call order, so a test can check both how often a kernel
// reports and what it reports.
struct Progress : VQ::Image::Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    void Update(uint64_t d, uint64_t t) override { calls.emplace_back(d, t); }
};

// Failure messages print the number, so 0 is the generic code, 1 is SSE4.1 and 2 is SSE2.
enum class Build { Generic, Sse41, Sse2 };

// Mixes single-channel values (all four channels alike) in one build.
double Mix1(Depth d, Build b, double v0, double v1, double v2, float s1, float s2)
{
    // Element 0 receives the result and elements 1 to 3 hold v0, v1 and v2. A single pixel is
    // enough to check the arithmetic.
    KernelFormat f = FormatOf(d);
    LayerPtr l[4];
    for (auto& x : l)
        x = MakeFormatLayer(f, {0, 0, 1, 1});
    for (int e = 0; e < 4; ++e) {
        SetSample(*l[1], 0, 0, e, v0);
        SetSample(*l[2], 0, 0, e, v1);
        SetSample(*l[3], 0, 0, e, v2);
    }
    // The output view comes first, then the three inputs in mix order, the band and the two
    // scales.
    BlurLayersMixArgs a{ImageView::FromLayer(*l[0]), ImageView::FromLayer(*l[1]), ImageView::FromLayer(*l[2]),
                        ImageView::FromLayer(*l[3]), {0, 0, 1, 1}, s1, s2};
    Progress p;
    // Calls the chosen kernel directly instead of going through a node, so CPU feature selection
    // plays no part in the value checks. The vector entries return a success value, and false
    // fails the test.
    if (b == Build::Generic)
        BlurLayersMixRowGeneric(d, a, p);
    else if (b == Build::Sse41)
        EXPECT_TRUE(BlurLayersMixEntrySse41(d, a, p));
    else
        EXPECT_TRUE(BlurLayersMixEntrySse2(d, a, p));
    double r = GetSample(*l[0], 0, 0, 0);
    // Equal inputs must give equal outputs in all channels, alpha included. A mismatch is recorded
    // as a failure, but channel 0 is still returned so that the caller's own check runs too.
    for (int e = 1; e < 4; ++e)
        EXPECT_EQ(GetSample(*l[0], 0, 0, e), r) << "channel " << e;
    return r;
}

// A stand-in for the edge-aware blur: records what it was built with.
class StandInBlur : public Filter {
public:
    // Registers the source as an input, as a real blur node would, which is what makes the
    // consumer count in the template test meaningful.
    StandInBlur(const FilterPtr& source, const DomainTransformParams& p, int f) : params(p), flag(f)
    {
        AddInput(source);
    }
    DomainTransformParams params;
    int flag;
    const char* Name() const override { return "stand-in blur"; }
    bool Equals(const FilterBase&) const override { return false; }
    void RenderBand(const Rect&, uint64_t, int64_t) override {}
};

} // namespace

TEST(BlurLayersMix, QuotedValuesInBothBuilds)
{
    // The rows follow v1 + s1 * (v2 - v1) + s2 * (v0 - v2), then rounding and clamping to the
    // depth's range. With 200, 100, 150 and scales 0 and 0.5 that is 100 + 0.5 * 50 = 125. In the
    // last row, 0.2 + 0.1 - 0.45 = -0.15 stays negative because float is not clamped.
    struct Case {
        Depth d;
        double v0, v1, v2;
        float s1, s2;
        // The columns differ only on exact halves: generic rounds them away from zero (2.5 to 3,
        // -2.5 to -3), the vector builds to even (2 and -2). 125.5 gives 126 either way. The sse41
        // column also serves the SSE2 build.
        double generic, sse41;
    } cases[] = {
        {Depth::U8, 200, 100, 150, 0, 0.5f, 125, 125},
        {Depth::U8, 201, 100, 150, 0, 0.5f, 126, 126},   // 125.5
        {Depth::U8, 0, 1, 4, 0.5f, 0, 3, 2},              // 2.5: half up / half even
        {Depth::U8, 0, 0, 255, 0, 2, 0, 0},                // -510
        {Depth::U8, 255, 255, 0, 0, 2, 255, 255},          // 765
        {Depth::S16, 0, 0, 5, 0, -0.5f, 3, 2},             // 2.5
        {Depth::S16, 0, 0, -5, 0, -0.5f, -3, -2},          // -2.5
        {Depth::S16, -32768, 0, 32767, 0, 1, -32768, -32768},
        {Depth::S16, 32767, 0, -32768, 0, 1, 32767, 32767},
        {Depth::U15, 40000, 0, 0, 0, 1, 32768, 32768},
        {Depth::U16, 40000, 0, 0, 0, 1, 40000, 40000},
        {Depth::U16, 65535, 0, 0, 0, 3, 65535, 65535},
        {Depth::F, 1.2, 0, 0, 0, 1, 1.2f, 1.2f},
        {Depth::F, 0.5, 0.6, 0.4, 0, 0.5f, 0.65f, 0.65f},
        {Depth::F, 0, 0.2, 0.3, 1, 1.5f, -0.15f, -0.15f},
    };
    // The tolerance absorbs the gap between float results and double literals. For integer depths
    // it still demands the exact value.
    for (const Case& c : cases) {
        EXPECT_NEAR(Mix1(c.d, Build::Generic, c.v0, c.v1, c.v2, c.s1, c.s2), c.generic, 1e-6)
            << int(c.d) << " " << c.v0 << " " << c.v1 << " " << c.v2;
        for (Build b : {Build::Sse41, Build::Sse2})
            EXPECT_NEAR(Mix1(c.d, b, c.v0, c.v1, c.v2, c.s1, c.s2), c.sse41, 1e-6)
                << int(c.d) << " " << c.v0 << " " << c.v1 << " " << c.v2 << " build " << int(b);
    }
    // NaN goes to the lower bound in both builds.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN scale poisons the sum even though the inputs are equal, since NaN times 0 is NaN. The
    // lower bound is 0 for the unsigned depths and -32768 for S16.
    EXPECT_EQ(Mix1(Depth::U8, Build::Generic, 10, 10, 10, nan, 0), 0);
    EXPECT_EQ(Mix1(Depth::U8, Build::Sse41, 10, 10, 10, nan, 0), 0);
    EXPECT_EQ(Mix1(Depth::S16, Build::Sse41, 10, 10, 10, nan, 0), -32768);
    EXPECT_EQ(Mix1(Depth::U16, Build::Sse2, 10, 10, 10, nan, 0), 0);
    EXPECT_EQ(Mix1(Depth::S16, Build::Sse2, 10, 10, 10, nan, 0), -32768);
}

// Runs the same random inputs through the node under three CPU feature sets and compares the
// outputs over the whole rectangle, which is 37 pixels wide, 77 rows high and starts at a negative
// y.
TEST(BlurLayersMix, BuildsAgreeOnEveryDepth)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    const Rect r{3, -2, 40, 75};
    for (Depth d : {Depth::F, Depth::U8, Depth::S16, Depth::U15, Depth::U16}) {
        KernelFormat f = FormatOf(d);
        double lo = d == Depth::S16 ? -32768 : 0;
        double hi = d == Depth::F ? 1.5 : d == Depth::U8 ? 255 : d == Depth::S16 ? 32767 : d == Depth::U15 ? 32768 : 65535;
        std::uniform_real_distribution<double> dist(lo, hi);
        LayerPtr in[3], out[3];
        for (auto& l : in) {
            l = MakeFormatLayer(f, r);
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int e = 0; e < 4; ++e)
                        SetSample(*l, x, y, e, d == Depth::F ? dist(rng) : std::floor(dist(rng)));
        }
        // The negative scale drives sums out of range as well: v0 = 0, v1 = v2 = 255 with scales 0
        // and -0.4 gives 255 + 102 = 357, which must clamp to 255.
        for (float s1 : {0.0f, 0.3f, 1.0f})
            for (float s2 : {0.0f, 0.85f, 1.0f, -0.4f}) {
                for (int b = 0; b < 3; ++b) {
                    // Must stay in scope until RenderCpu returns, because the forced feature set
                    // decides which build the node runs. No features means the generic code.
                    VQ::Testing::ScopedCpuFeatures cpu(b == 0   ? 0u
                                                       : b == 1 ? uint32_t(VQ::kCpuSSE41 | VQ::kCpuSSE2)
                                                                : uint32_t(VQ::kCpuSSE2));
                    auto node = std::make_shared<BlurLayersMixFilter>(Blank(), s1, s2);
                    out[b] = MakeFormatLayer(f, r, b == 1);
                    TestHost th(3);
                    std::vector<Layer*> ins{in[0].get(), in[1].get(), in[2].get()};
                    node->RenderCpu(th.host(), *out[b], ins);
                }
                double worst = 0;
                for (int32_t y = r.y0; y < r.y1; ++y)
                    for (int32_t x = r.x0; x < r.x1; ++x)
                        for (int e = 0; e < 4; ++e)
                            worst = std::max(worst, std::fabs(GetSample(*out[0], x, y, e) - GetSample(*out[1], x, y, e)));
                // Float has to match bit for value, while integers may be one step apart, as when
                // 2.5 becomes 3 in one build and 2 in the other. The two vector builds get no such
                // allowance.
                EXPECT_LE(worst, d == Depth::F ? 0.0 : 1.0) << int(d) << " " << s1 << " " << s2;
                EXPECT_TRUE(SamePixels(*out[1], *out[2], r)) << "sse4.1 against sse2, depth " << int(d);
                // With both scales 0 the formula collapses to v1, so the second input must come
                // back unchanged.
                if (s1 == 0 && s2 == 0) {
                    EXPECT_TRUE(SamePixels(*out[0], *in[1], r)) << int(d);
                }
            }
    }
}

TEST(BlurLayersMix, ProgressEvery32Rows)
{
    LayerPtr l[4];
    for (auto& x : l)
        x = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 3, 80});
    for (Build b : {Build::Generic, Build::Sse41, Build::Sse2}) {
        // The band covers rows 5 to 74 of an 80-row layer, so the total is 70 and progress counts
        // from the band's top, not from the layer's.
        BlurLayersMixArgs a{ImageView::FromLayer(*l[0]), ImageView::FromLayer(*l[1]), ImageView::FromLayer(*l[2]),
                            ImageView::FromLayer(*l[3]), {0, 5, 3, 75}, 0.1f, 0.2f};
        Progress p;
        if (b == Build::Generic)
            BlurLayersMixRowGeneric(Depth::U8, a, p);
        else if (b == Build::Sse41)
            BlurLayersMixEntrySse41(Depth::U8, a, p);
        else
            BlurLayersMixEntrySse2(Depth::U8, a, p);
        // Reports come before rows 0, 32 and 64 of the band; there is no closing call with 70 of
        // 70.
        EXPECT_EQ(p.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 70}, {32, 70}, {64, 70}}));
    }
}

TEST(BlurLayersMix, GraphAnswers)
{
    // The answer is the index of the input that can replace the node, or -1. Scales 0 and 0 leave
    // v1, index 1; scales 1 and 1 leave v2 + v0 - v2 = v0, index 0. Scales 1 and 0 reduce to v2,
    // yet the expected answer is still -1.
    struct Case {
        float s1, s2;
        int pass;
    } cases[] = {{0, 0, 1}, {1, 1, 0}, {1, 0, -1}, {0, 0.85f, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(BlurLayersMixFilter(Blank(), c.s1, c.s2).PassThroughInput(), c.pass);
    BlurLayersMixFilter m(Blank(), 0, 0.85f);
    EXPECT_STREQ(m.Name(), "blurLayers");
    // Program "BlurLayers" of stored chunks on OpenCL; none without a device
    // back end that has one.
    EXPECT_EQ(m.ProgramSourceFor(GpuBackend::OpenCL).Name(), "BlurLayers");
    EXPECT_TRUE(m.ProgramSourceFor(GpuBackend::OpenCL).HasChunks());
    EXPECT_TRUE(m.ProgramSourceFor(GpuBackend::Other).IsEmpty());
    EXPECT_TRUE(m.ProgramSource(nullptr, nullptr, {}).IsEmpty());
    EXPECT_EQ(m.FuseFlags(), 3);
    EXPECT_FALSE(m.IsPointwise());
    std::vector<KernelParam> p;
    m.KernelParams(p);
    // An assertion, since the lines below index into the list and must not run if it is shorter.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_STREQ(p[0].name, "scale1");
    EXPECT_EQ(p[0].kind, KernelParam::kFloat1);
    EXPECT_EQ(p[0].value[0].f, 0.0f);
    EXPECT_STREQ(p[1].name, "scale2");
    EXPECT_EQ(p[1].value[0].f, 0.85f);
    EXPECT_TRUE(m.Equals(BlurLayersMixFilter(Blank(), 0, 0.85f)));
    EXPECT_FALSE(m.Equals(BlurLayersMixFilter(Blank(), 0.1f, 0.85f)));
    // NaN compares unequal to itself, so a node with a NaN scale does not even equal itself.
    BlurLayersMixFilter n(Blank(), std::numeric_limits<float>::quiet_NaN(), 0);
    EXPECT_FALSE(n.Equals(n));
    // An output depth without kernels is refused.
    LayerPtr odd = MakeMemoryLayer({0, 0, 2, 2}, 12, 255);
    LayerPtr in = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 2, 2});
    TestHost th;
    // The same valid layer fills all three inputs, which leaves the output as the only reason to
    // throw.
    std::vector<Layer*> ins{in.get(), in.get(), in.get()};
    EXPECT_THROW(m.RenderCpu(th.host(), *odd, ins), VQ::Exception);
    // An input short of the band is refused, not read past.
    LayerPtr shortIn = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 2, 1});
    LayerPtr out = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 2, 2});
    // Only the second input is short, with one row where the output needs two, so checking just
    // the first input would not be enough.
    std::vector<Layer*> shortIns{in.get(), shortIn.get(), in.get()};
    EXPECT_THROW(m.RenderCpu(th.host(), *out, shortIns), VQ::Exception);
}

TEST(BlurLayersFilterTemplate, BuildsItsTwoBlurs)
{
    // Declared before the source that is built from its raw pointer, so it is destroyed after it.
    LayerPtr l = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 4, 4});
    FilterPtr source = std::make_shared<FilterLayer>(l.get());
    DomainTransformParams p1(7, 7, 0.4f, 3), p2(7, 7, 0.1f, 3);
    auto node = std::make_shared<BlurLayersFilter<StandInBlur>>(source, p1, p2, 0.0f, 0.85f);
    ASSERT_EQ(node->inputs.size(), 3u);
    EXPECT_EQ(node->inputs[0], source);
    EXPECT_EQ(node->inputs[1], node->blur1);
    EXPECT_EQ(node->inputs[2], node->blur2);
    // Two blurs and the mix node itself read the source. This must be checked before the second
    // node is built below on the same source.
    EXPECT_EQ(source->consumers.size(), 3u);
    EXPECT_EQ(node->blur1->flag, 1);
    EXPECT_EQ(node->blur2->flag, 1);
    EXPECT_EQ(node->blur1->params.sigmaRange, 0.4f);
    EXPECT_EQ(node->blur2->params.sigmaRange, 0.1f);
    // The node's own parameters are those of the first blur: 0.4, not 0.1.
    EXPECT_EQ(node->params.sigmaRange, 0.4f);
    EXPECT_EQ(node->params.iterations, 3u);
    EXPECT_EQ(node->scale2, 0.85f);
    // Both scales 0: the node gives way to its first blur.
    auto zero = std::make_shared<BlurLayersFilter<StandInBlur>>(source, p1, p2, 0.0f, 0.0f);
    // Taken before the graph is prepared, so the comparison does not depend on what preparation
    // leaves in the node.
    auto firstBlur = zero->blur1;
    TestHost th;
    FilterPtr top = FilterBase::PrepareGraph(zero, th.host(), nullptr, nullptr);
    EXPECT_EQ(top, firstBlur);
}

TEST(BlurLayersMix, EveryFormatThroughTheNode)
{
    // in0 = 0.8 W, in1 = 0.4 W, in2 = 0.6 W with scale2 0.5: 0.5 W in every
    // channel, alpha included, whatever the channel order.
    for (KernelFormat f : kAllFormats) {
        const double W = WhiteOf(f);
        const bool isFloat = Describe(f).bits == 32;
        LayerPtr in[3];
        const double v[3] = {0.8, 0.4, 0.6};
        for (int i = 0; i < 3; ++i) {
            in[i] = MakeFormatLayer(f, {0, 0, 3, 2});
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < 3; ++x)
                    for (int e = 0; e < 4; ++e)
                        SetSample(*in[i], x, y, e, isFloat ? v[i] : std::round(v[i] * W));
        }
        for (VQ::CpuFeatures cpu : {0u, uint32_t(VQ::kCpuSSE41 | VQ::kCpuSSE2), uint32_t(VQ::kCpuSSE2)}) {
            VQ::Testing::ScopedCpuFeatures force(cpu);
            BlurLayersMixFilter node(Blank(), 0, 0.5f);
            LayerPtr out = MakeFormatLayer(f, {0, 0, 3, 2});
            TestHost th;
            std::vector<Layer*> ins{in[0].get(), in[1].get(), in[2].get()};
            node.RenderCpu(th.host(), *out, ins);
            // Reads the inputs back instead of using 0.5 W. With W = 255 the samples are 204, 102
            // and 153, giving 102 + 0.5 * 51 = 127.5, which rounds to 128 by either rule.
            const double i0 = GetSample(*in[0], 0, 0, 0), i1 = GetSample(*in[1], 0, 0, 0), i2 = GetSample(*in[2], 0, 0, 0);
            // The generic expectation below, floor(t + 0.5), fits because t is positive here; for
            // -2.5 it would give -2, where the generic build gives -3.
            const double t = i1 + 0.5 * (i0 - i2);
            // Halves go up in the generic build and to even in the vector one.
            const double want = isFloat ? t : cpu == 0 ? std::floor(t + 0.5) : std::nearbyint(t);
            // Checks the last pixel of the 3 by 2 layer. Every pixel has the same inputs, so the
            // expectation taken from pixel (0, 0) holds there too.
            for (int e = 0; e < 4; ++e)
                EXPECT_NEAR(GetSample(*out, 2, 1, e), want, isFloat ? 1e-6 : 0)
                    << KernelFormatName(f) << " element " << e << " cpu " << cpu;
        }
    }
}
