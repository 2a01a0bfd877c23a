// The colour correction: its kernels in every format, the node, and graph
// optimisation around corrections.
#include <gtest/gtest.h>

#include <cmath>

#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorConvert.h"
#include "base/HostServices.h"
#include "ip/colour/ColorKeyEntries.h"
#include "ip/colour/ColorKeyGeneric.h"
#include "test_colorkey_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;
using VQ::Testing::ScopedCpuFeatures;

namespace {

// Satisfies the constructor only. The pixels reach the kernels through Render, which passes its
// layer to RenderCpu directly.
FilterPtr Leaf() { return std::make_shared<FilterLayer>(); }

// Runs the node's kernel even when the correction is neutral; the graph step that drops such a
// node is not involved.
void Render(FilterBase& node, Layer& out, Layer* in, uint64_t threads = 1)
{
    TestHost th(threads);
    node.RenderCpu(th.host(), out, {in});
}

// Besides saturated colours the list has a grey and black, where chroma is zero and hue has no
// meaning, and alphas from 0 to 1, which must not affect the colour.
const std::array<double, 4> kColours[6] = {{0.8, 0.6, 0.5, 0.6}, {0.2, 0.4, 0.9, 1.0}, {0.5, 0.5, 0.5, 0.2},
                                           {0.1, 0.7, 0.3, 0.0}, {0.95, 0.9, 0.2, 0.8}, {0.0, 0.0, 0.0, 0.5}};

TEST(CCKernels, EncodingsClampAndRound)
{
    using Kernels::Encode;
    // The argument is written as stored units over white. Unsigned depths round halves up, S16
    // rounds them away from zero, so -1.5 gives -2.
    EXPECT_EQ(Encode<Depth::U8>(127.5f / 255), 128);
    EXPECT_EQ(Encode<Depth::U8>(127.4f / 255), 127);
    EXPECT_EQ(Encode<Depth::U8>(-0.2f), 0);
    EXPECT_EQ(Encode<Depth::U8>(1.7f), 255);
    // NaN needs a defined result, because converting it to an integer is undefined in C++. It ends
    // at the bottom of the range: 0 for unsigned depths, -32768 for S16.
    EXPECT_EQ(Encode<Depth::U8>(NAN), 0);
    EXPECT_EQ(Encode<Depth::S16>(1.5f / 16384), 2);
    EXPECT_EQ(Encode<Depth::S16>(-1.5f / 16384), -2);
    EXPECT_EQ(Encode<Depth::S16>(-0.4f / 16384), 0);
    // With white at 16384 a value of 3 would be 49152, beyond the type, so S16 stops at 32767. U15
    // stops at its white of 32768, although its storage could hold more.
    EXPECT_EQ(Encode<Depth::S16>(3.0f), 32767);
    EXPECT_EQ(Encode<Depth::S16>(-3.0f), -32768);
    EXPECT_EQ(Encode<Depth::S16>(NAN), -32768);
    EXPECT_EQ(Encode<Depth::U15>(1.5f), 32768);
    EXPECT_EQ(Encode<Depth::U16>(1.5f), 65535);
    EXPECT_EQ(Encode<Depth::F>(-0.25f), -0.25f);
}

class CCFormats : public ::testing::TestWithParam<KernelFormat> {};

// Every format corrects as the float format does on the same inputs, within
// the quantisation of its channels; alpha is kept bit for bit.
TEST_P(CCFormats, MatchesTheFloatFormat)
{
    const KernelFormat f = GetParam(), rf = KernelFormat::RgbaF;
    ScopedCpuFeatures scalar(0);
    const Rect r{0, 0, 3, 2};
    LayerPtr in = MakeFormatLayer(f, r), out = MakeFormatLayer(f, r), rin = MakeFormatLayer(rf, r),
             rout = MakeFormatLayer(rf, r);
    for (int i = 0; i < 6; ++i) {
        SetNominal(*in, f, i % 3, i / 3, kColours[i]);
        // The float input is read back from the quantised one, so both kernels start from the same
        // colour and only the output's rounding is left to compare.
        SetNominal(*rin, rf, i % 3, i / 3, GetNominal(*in, f, i % 3, i / 3));
    }
    // The offsets become a hue shift of 0.1 turns, a chroma factor of 1.3 and a lightness factor
    // of 0.8, strong enough to push some colours out of gamut.
    auto node = std::make_shared<CCFilter>(Leaf(), 0.1f, 0.3f, -0.2f);
    Render(*node, *out, in.get());
    Render(*node, *rout, rin.get());
    const Depth d = InfoOf(f).depth;
    // One step of the format is allowed, 1 / 255 for 8 bits. In the 16-bit formats a step is
    // smaller than the differences of single-precision arithmetic, so 1e-4 takes over.
    const double tol = d == Depth::F ? 0.0 : std::max(1.0 / InfoOf(f).whiteValue, 1e-4);
    for (int i = 0; i < 6; ++i) {
        auto want = GetNominal(*rout, rf, i % 3, i / 3), got = GetNominal(*out, f, i % 3, i / 3);
        for (int c = 0; c < 3; ++c) {
            // The reference keeps colours outside the gamut, so it is clamped to what the tested
            // format can store: almost -2 to 2 for S16, 0 to 1 for the unsigned ones.
            double w = d == Depth::F ? want[c]
                       : d == Depth::S16 ? std::clamp(want[c], -2.0, 32767.0 / 16384)
                                         : std::clamp(want[c], 0.0, 1.0);
            EXPECT_NEAR(got[c], w, tol) << KernelFormatName(f) << " pixel " << i << " channel " << c;
        }
        EXPECT_EQ(GetRaw(*out, f, i % 3, i / 3, 3), GetRaw(*in, f, i % 3, i / 3, 3)) << KernelFormatName(f);
    }
}

TEST_P(CCFormats, IdentityGivesThePixelsBack)
{
    const KernelFormat f = GetParam();
    ScopedCpuFeatures scalar(0);
    const Rect r{0, 0, 3, 2};
    LayerPtr in = MakeFormatLayer(f, r), out = MakeFormatLayer(f, r);
    for (int i = 0; i < 6; ++i)
        SetNominal(*in, f, i % 3, i / 3, kColours[i]);
    // In a graph this node would pass its input through. Called directly the kernel does run, and
    // it must give the same pixels.
    Render(*std::make_shared<CCFilter>(Leaf(), 0.0f, 0.0f, 0.0f), *out, in.get());
    EXPECT_TRUE(SamePixels(*in, *out, r)) << KernelFormatName(f);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, CCFormats, ::testing::ValuesIn(kAllFormats),
                         [](const auto& info) { return std::string(KernelFormatName(info.param)); });

TEST(CCKernels, IdentityClampsOverRangeU15ColourButNotAlpha)
{
    ScopedCpuFeatures scalar(0);
    const KernelFormat f = KernelFormat::ArgbU15;
    LayerPtr in = MakeFormatLayer(f, {0, 0, 1, 1}), out = MakeFormatLayer(f, {0, 0, 1, 1});
    // 40000 fits in 16 bits but exceeds the U15 white of 32768. The colour is decoded and encoded
    // again, which clamps it, while alpha is copied; a neutral kernel is thus not a plain copy.
    for (int c = 0; c < 4; ++c)
        SetRaw(*in, f, 0, 0, c, 40000);
    Render(*std::make_shared<CCFilter>(Leaf(), 0.0f, 0.0f, 0.0f), *out, in.get());
    EXPECT_EQ(GetRawPixel(*out, f, 0, 0), (std::array<double, 4>{32768, 32768, 32768, 40000}));
}

TEST(CCKernels, ChromaZeroGivesGreysAndHalfTurnFlipsTheHue)
{
    ScopedCpuFeatures scalar(0);
    const KernelFormat f = KernelFormat::RgbaF;
    LayerPtr in = MakeFormatLayer(f, {0, 0, 3, 2}), grey = MakeFormatLayer(f, {0, 0, 3, 2}),
             flip = MakeFormatLayer(f, {0, 0, 3, 2});
    for (int i = 0; i < 6; ++i)
        SetNominal(*in, f, i % 3, i / 3, kColours[i]);
    // An offset of -1 gives a chroma factor of 0, so red, green and blue must meet at one value.
    Render(*std::make_shared<CCFilter>(Leaf(), 0.0f, -1.0f, 0.0f), *grey, in.get());
    Render(*std::make_shared<CCFilter>(Leaf(), 0.5f, 0.0f, 0.0f), *flip, in.get());
    for (int i = 0; i < 6; ++i) {
        auto g = GetNominal(*grey, f, i % 3, i / 3), s = GetNominal(*in, f, i % 3, i / 3);
        EXPECT_NEAR(g[0], g[1], 2e-3) << i;
        EXPECT_NEAR(g[1], g[2], 2e-3) << i;
        EXPECT_EQ(g[3], s[3]);
        float L0, C0, H0, L1, C1, H1;
        auto p = GetNominal(*flip, f, i % 3, i / 3);
        RgbToLch(float(s[0]), float(s[1]), float(s[2]), &L0, &C0, &H0);
        RgbToLch(float(p[0]), float(p[1]), float(p[2]), &L1, &C1, &H1);
        EXPECT_NEAR(L1, L0, 1e-4) << i;
        EXPECT_NEAR(C1, C0, 2e-3) << i;
        // Near grey a tiny error in the colour swings the hue widely, so hue is compared only
        // where there is enough chroma to define it.
        if (C0 > 0.05f) {
            // Half a turn can come out as 0.5 or -0.5 after wrapping, hence the absolute value.
            EXPECT_NEAR(std::fabs(WrapHue(H1 - H0)), 0.5, 1e-3) << i;
        }
    }
}

// The matrix path of the correction and the LCh path of the corrected key
// agree up to single-precision rounding where the key is 1.
TEST(CCKernels, AgreesWithTheCorrectedKey)
{
    ScopedCpuFeatures scalar(0);
    const KernelFormat f = KernelFormat::RgbaF;
    const Rect r{0, 0, 3, 2};
    LayerPtr in = MakeFormatLayer(f, r), a = MakeFormatLayer(f, r), b = MakeFormatLayer(f, r);
    for (int i = 0; i < 6; ++i)
        SetNominal(*in, f, i % 3, i / 3, kColours[i]);
    // The huge sigma makes the key round to 1 for all six colours, so the corrected key shows its
    // correction alone and can be set against the plain one.
    ColorKeyRange all{{0, 0, 0}, {1, 2, 2}, {1e6f, 1e6f, 1e6f}};
    Render(*std::make_shared<CCFilter>(Leaf(), 0.15f, 0.2f, -0.1f), *a, in.get());
    TestHost th(1);
    // The same layer serves as both inputs; with a key of 1 the result comes from input 1, alpha
    // included.
    std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), all, false, 0.15f, 0.2f, -0.1f)
        ->RenderCpu(th.host(), *b, {in.get(), in.get()});
    for (int i = 0; i < 6; ++i) {
        auto p = GetNominal(*a, f, i % 3, i / 3), q = GetNominal(*b, f, i % 3, i / 3);
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(p[c], q[c], 2e-4) << i << " " << c;
    }
}

TEST(CCKernels, ProgressEvery32RowsAndTheBuildsInOrder)
{
    struct Recording : VQ::Image::Progress {
        std::vector<uint64_t> done;
        void Update(uint64_t d, uint64_t t) override
        {
            done.push_back(d);
            EXPECT_EQ(t, 65u);
        }
    } p;
    // With 65 rows the last report falls on the last row, so a walk that is one row short would
    // miss it.
    LayerPtr in = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 2, 65}), out = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 2, 65});
    CCRowContext ctx{{{0, 0, 2, 65}, in->Data(), in->RowStride(), {0, 0, 0, 0}}, MakeCCKernelParams(std::array<float, 3>{0.1f, 1, 1}.data())};
    Kernels::CCRowGeneric<KernelFormat::Rgba8>(ImageView::FromLayer(*out), ctx, {0, 0, 2, 65}, p);
    EXPECT_EQ(p.done, (std::vector<uint64_t>{0, 32, 64}));

    using VQ::IP::Testing::ColorKeyEntryCalls;
    // The first word offers no SIMD build and the second offers three at once, which shows both
    // the fallback and the order of preference.
    for (VQ::CpuFeatures word : {VQ::CpuFeatures(0), VQ::CpuFeatures(VQ::kCpuSSE2 | VQ::kCpuSSSE3 | VQ::kCpuSSE41)}) {
        ScopedCpuFeatures w(word);
        // The counters add up across renders, so they are cleared before each one.
        VQ::IP::Testing::ResetColorKeyEntryCalls();
        Render(*std::make_shared<CCFilter>(Leaf(), 0.1f, 0, 0), *out, in.get());
        // The first build the word offers takes the band.
        EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Sse41), word ? 1u : 0u);
        // The lesser builds stay at 0 although the second word offers them too. A single thread
        // gives a single band, hence the count of 1 for the build that was chosen.
        EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Ssse3), 0u);
        EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Sse2), 0u);
    }
}

TEST(CCKernels, RefusesFormatsItHasNoKernelFor)
{
    // Either the depth is unknown, or a 16-bit white value comes with a channel order that has no
    // kernel. Input and output match each other, so the refusal is about the format itself.
    struct {
        int bits, white;
        std::array<int32_t, 4> order;
    } cases[] = {{12, 255, {0, 1, 2, 3}}, {16, 0xFFFF, {2, 1, 0, 3}}, {16, 0x8000, {3, 2, 1, 0}}, {64, 1, {0, 1, 2, 3}}};
    auto node = std::make_shared<CCFilter>(Leaf(), 0.1f, 0, 0);
    for (auto& c : cases) {
        LayerPtr in = MakeMemoryLayer({0, 0, 2, 2}, c.bits, c.white, c.order);
        LayerPtr out = MakeMemoryLayer({0, 0, 2, 2}, c.bits, c.white, c.order);
        EXPECT_THROW(Render(*node, *out, in.get()), VQ::Exception) << c.bits << " " << c.white;
    }
    LayerPtr out = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 2, 2});
    // Both formats are supported, but they differ in channel order. The kernel reads its input in
    // the output's format, so red and blue would trade places.
    LayerPtr other = MakeFormatLayer(KernelFormat::Bgra8, {0, 0, 2, 2});
    EXPECT_THROW(Render(*node, *out, other.get()), VQ::Exception);
}

// --- the node --------------------------------------------------------------------

TEST(CCNode, PassThroughOnlyForTheExactIdentity)
{
    // The result is the index of the input to pass through, or -1 for none. Negative zero equals
    // zero and passes; NaN equals nothing, so it cannot count as neutral and the node stays.
    struct {
        float h, s, l;
        int pass;
    } cases[] = {{0, 0, 0, 0}, {-0.0f, 0, 0, 0}, {0.1f, 0, 0, -1}, {0, 0.5f, 0, -1}, {0, 0, NAN, -1}, {NAN, 0, 0, -1}};
    for (auto& c : cases)
        EXPECT_EQ(std::make_shared<CCFilter>(Leaf(), c.h, c.s, c.l)->PassThroughInput(), c.pass) << c.h << c.s << c.l;
}

TEST(CCNode, MergesCorrectionsButNotIntoCorrectedKeys)
{
    auto inner = std::make_shared<CCFilter>(Leaf(), 0.25f, 1.0f, 0.0f);   // {0.25, 2, 1}
    auto outer = std::make_shared<CCFilter>(inner, 0.25f, -0.5f, 2.0f);  // {0.25, 0.5, 3}
    // The outer node absorbs the inner one: hues add, 0.25 + 0.25 = 0.5, while factors multiply, 2
    // * 0.5 = 1 for chroma and 1 * 3 = 3 for lightness.
    EXPECT_EQ(outer->Merge(inner), 1);
    EXPECT_EQ(outer->cc[0], 0.5f);
    EXPECT_EQ(outer->cc[1], 1.0f);
    EXPECT_EQ(outer->cc[2], 3.0f);

    ColorKeyRange r{{0, 0, 0}, {1, 1, 1}, {0.1f, 0.1f, 0.1f}};
    for (bool invert : {false, true}) {
        // A corrected key applies its correction only to input 1, by the weight of the key. The
        // outer correction applies to the mixed result, input 0 included, so folding it into the
        // key would leave the base uncorrected. Merge must return 0 and leave key->cc alone.
        auto key = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), r, invert, 0.1f, 0.0f, 0.0f);
        auto cc = std::make_shared<CCFilter>(key, 0.2f, 0.5f, 0.0f);
        EXPECT_EQ(cc->Merge(key), 0);
        EXPECT_EQ(key->cc[0], 0.1f);
        EXPECT_EQ(key->cc[1], 1.0f);
    }
    auto plain = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), r, false, false, false);
    EXPECT_EQ(std::make_shared<CCFilter>(plain, 0.2f, 0, 0)->Merge(plain), 0);
}

TEST(CCNode, KernelParamsAndDescriptors)
{
    auto n = std::make_shared<CCFilter>(Leaf(), 0.25f, 1.0f, 0.5f);
    std::vector<KernelParam> p;
    n->KernelParams(p);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_STREQ(p[0].name, "ccL");
    EXPECT_EQ(p[0].kind, KernelParam::kFloat1);
    EXPECT_EQ(p[0].value[0].f, 1.5f);
    EXPECT_STREQ(p[1].name, "ccAB");
    EXPECT_EQ(p[1].kind, KernelParam::kFloat4);
    // Hue and chroma act as a 2 by 2 matrix, a rotation scaled by the chroma factor. A quarter
    // turn has cosine 0 and sine 1, and the factor is 2, which gives 0, 2, -2, 0. The cosine is
    // not exactly 0 in single precision, hence the tolerance.
    const float want[4] = {0, 2, -2, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(p[1].value[i].f, want[i], 1e-6f);
    // One program serves both backends under the same name, unlike the colour key, which passes
    // its mode as extra text for CUDA.
    EXPECT_EQ(n->ProgramSourceFor(GpuBackend::OpenCL).Name(), "CC");
    EXPECT_EQ(n->ProgramSourceFor(GpuBackend::Cuda).Name(), "CC");
    EXPECT_TRUE(n->ProgramSourceFor(GpuBackend::Other).IsEmpty());
    EXPECT_STREQ(n->Name(), "CC");
    EXPECT_TRUE(n->Equals(*std::make_shared<CCFilter>(Leaf(), 0.25f, 1.0f, 0.5f)));
    EXPECT_FALSE(n->Equals(*std::make_shared<CCFilter>(Leaf(), 0.25f, 1.0f, 0.25f)));
}

// --- graphs ------------------------------------------------------------------------

struct GraphFixture {
    // Members are destroyed in reverse order, so the host declared first outlives the application
    // layers, and these outlive the wrappers made from them. Changing the order would break that.
    TestHost th{0};
    std::vector<std::unique_ptr<VQ::Host::App::Layer>> appLayers;
    std::vector<LayerPtr> wrapped;
    int bits;
    Rect r{0, 0, 40, 37};

    explicit GraphFixture(int b) : bits(b) {}

    // Fills a layer with a repeating pattern that the seed shifts. Colours stay within 0.15 to
    // 0.85 and alpha within 0.2 to 0.8, away from the limits. The returned node refers to the
    // layer by pointer; appLayers keeps it alive.
    FilterPtr Source(int seed)
    {
        appLayers.push_back(MakeAppLayer(th.app, r, bits, [&](int x, int y, int c) {
            double v = c == 3 ? 0.2 + 0.6 * ((x + y) % 5) / 4.0
                              : 0.15 + 0.7 * std::fmod(0.37 * x + 0.23 * y + 0.31 * c + 0.11 * seed, 1.0);
            return bits == 32 ? v : bits == 8 ? std::floor(v * 255) : std::floor(v * 65535);
        }));
        return std::make_shared<FilterLayerWrapper<VQ::Host::App::Layer>>(th.host(), appLayers.back().get());
    }
    // The wrapper is also stored in the fixture, because LeafOf hands on only a bare pointer to
    // it.
    LayerPtr Target()
    {
        appLayers.push_back(std::make_unique<VQ::Host::App::Layer>(&th.app));
        appLayers.back()->Allocate(r, bits);
        wrapped.push_back(th.host().WrapLayer(appLayers.back().get()));
        return wrapped.back();
    }
    FilterPtr LeafOf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }
    // The largest difference of two targets over r, in stored units.
    double MaxDiff(const Layer& a, const Layer& b)
    {
        double m = 0;
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    m = std::max(m, std::fabs(GetRaw(a, Fmt(), x, y, c) - GetRaw(b, Fmt(), x, y, c)));
        return m;
    }
    // The 16-bit graph layers are U16 with white at 65535, matching the scale Source uses, and not
    // S16 or U15.
    KernelFormat Fmt() const
    {
        return bits == 8 ? KernelFormat::Rgba8 : bits == 16 ? KernelFormat::RgbaU16 : KernelFormat::RgbaF;
    }
};

TEST(CCGraphs, OptimisationKeepsTheCorrectedKeyPixels)
{
    for (int bits : {8, 16, 32}) {
        GraphFixture g(bits);
        ColorKeyRange range;
        float a[3], b[3], sigma[3] = {0.05f, 0.1f, 0.1f};
        RgbToLch(0.5f, 0.4f, 0.3f, &a[2], &a[1], &a[0]);
        RgbToLch(0.8f, 0.6f, 0.5f, &b[2], &b[1], &b[0]);
        // The key runs between two picked colours with moderate sigmas, so the pattern yields keys
        // between 0 and 1, the case in which a wrongly merged correction would change the picture.
        MakeColorKeyRange(&range, a, b, sigma);
        FilterPtr s0 = g.Source(0), s1 = g.Source(1);
        // One graph, optimised as every render does.
        LayerPtr optimised = g.Target();
        auto key = std::make_shared<ColorKeyCCFilter>(s0, s1, range, false, 0.1f, 0.2f, 0.0f);
        // The outer correction turns the hue by 0.05 and lifts lightness by 1.1 over the whole
        // mix. The optimiser has to keep it as a second pass.
        auto top = std::make_shared<CCFilter>(key, 0.05f, 0.0f, 0.1f);
        FilterBase::RenderCpuInto(*top, g.th.host(), *optimised);
        // The same two nodes rendered one after the other.
        LayerPtr mid = g.Target(), stepwise = g.Target();
        FilterBase::RenderCpuInto(*std::make_shared<ColorKeyCCFilter>(s0, s1, range, false, 0.1f, 0.2f, 0.0f),
                                  g.th.host(), *mid);
        FilterBase::RenderCpuInto(*std::make_shared<CCFilter>(g.LeafOf(mid), 0.05f, 0.0f, 0.1f), g.th.host(),
                                  *stepwise);
        // Both routes run the same two kernels on the same stored data, so not even rounding may
        // differ, in float as well.
        EXPECT_EQ(g.MaxDiff(*optimised, *stepwise), 0.0) << bits;
    }
}

TEST(CCGraphs, MergedCorrectionsMatchSuccessiveOnesWithinRounding)
{
    struct {
        int bits;
        // The tolerance counts stored units: 2 of 255, 8 of 65535, or 2e-4 in float. The stepwise
        // route rounds once more, at the layer in between, and its second correction magnifies
        // that error.
        double tol;
    } cases[] = {{8, 2}, {16, 8}, {32, 2e-4}};
    for (auto& c : cases) {
        GraphFixture g(c.bits);
        FilterPtr s = g.Source(3);
        LayerPtr optimised = g.Target(), mid = g.Target(), stepwise = g.Target();
        // Merged, this is a hue shift of 0.05 - 0.02 = 0.03, a chroma factor of 1.1 * 0.95 = 1.045
        // and a lightness factor of 1.05 * 1 = 1.05.
        auto top = std::make_shared<CCFilter>(std::make_shared<CCFilter>(s, 0.05f, 0.1f, 0.05f), -0.02f, -0.05f, 0.0f);
        FilterBase::RenderCpuInto(*top, g.th.host(), *optimised);
        FilterBase::RenderCpuInto(*std::make_shared<CCFilter>(s, 0.05f, 0.1f, 0.05f), g.th.host(), *mid);
        FilterBase::RenderCpuInto(*std::make_shared<CCFilter>(g.LeafOf(mid), -0.02f, -0.05f, 0.0f), g.th.host(),
                                  *stepwise);
        EXPECT_LE(g.MaxDiff(*optimised, *stepwise), c.tol) << c.bits;
    }
}

TEST(CCGraphs, IdentityCorrectionDropsOut)
{
    GraphFixture g(8);
    FilterPtr s = g.Source(2);
    LayerPtr a = g.Target(), b = g.Target();
    // Rendering through the neutral node must equal rendering the source alone, with no difference
    // in any channel.
    FilterBase::RenderCpuInto(*std::make_shared<CCFilter>(s, 0.0f, 0.0f, 0.0f), g.th.host(), *a);
    FilterBase::RenderCpuInto(*s, g.th.host(), *b);
    EXPECT_EQ(g.MaxDiff(*a, *b), 0.0);
}

} // namespace
