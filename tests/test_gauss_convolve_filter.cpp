// The separable Gaussian convolution node on the CPU: graph behaviour,
// formats, accuracy against a sampled Gaussian, builds and tiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/CpuBuilds.h"
#include "host/Exception.h"
#include "ip/blur/GaussianConvolve.h"
#include "base/HostServices.h"
#include "test_gauss_support.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

std::shared_ptr<GaussianConvolveFilter> Convolve(const FilterPtr& in, float sx, float sy, int dx = 0, int dy = 0)
{
    return std::make_shared<GaussianConvolveFilter>(in, BlurSigma{sx, sy, 0}, dx, dy);
}

// The generic build and the vector builds this processor executes.
const std::vector<VQ::CpuFeatures> kWords =
    VQ::Test::RunnableBuilds({VQ::kCpuSSE2, VQ::kCpuSSE2 | VQ::kCpuAVX, VQ::kCpuSSE2 | VQ::kCpuAVX | VQ::kCpuAVX2FMA});

} // namespace

// Every depth, through the node's CPU render: a flat image stays flat up to
// its borders (8-bit exactly; others within the fit's 0.05 % gain).
TEST(GaussianConvolveFilter, FlatImageStaysFlatInEveryDepth)
{
    TestHost th(3);
    const Rect r{0, 0, 53, 41};
    for (const SampleFormat& f : kSampleFormats)
        for (VQ::CpuFeatures word : {VQ::CpuFeatures(0), VQ::GetCpuFeatures()}) {
            VQ::Testing::ScopedCpuFeatures force(word);
            const double v = f.isFloat ? 0.6 : std::floor(0.6 * f.hi);
            LayerPtr in = MakeFilledLayer(f, r, [&](int32_t, int32_t, int) { return v; });
            LayerPtr out = MakeMemoryLayer(r, f.bits, f.white);
            auto node = Convolve(std::make_shared<FilterLayer>(in.get()), 4.0f, 2.5f);
            node->RenderCpu(th.host(), *out, {in.get()});
            const double tol = f.bits == 8 ? 0.0 : std::ceil(std::fabs(v) * 5e-4);
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        ASSERT_NEAR(SampleAt(f, *out, x, y, c), v, f.isFloat ? 5e-4 : tol)
                            << f.name << " word " << word << " at " << x << "," << y;
        }
}

// The signed format keeps negative values (they used to be read unsigned).
TEST(GaussianConvolveFilter, SignedSixteenBitKeepsItsSign)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(16, 0x4000);
    const Rect r{0, 0, 40, 30};
    for (VQ::CpuFeatures word : kWords) {
        VQ::Testing::ScopedCpuFeatures force(word);
        LayerPtr in = MakeFilledLayer(f, r, [](int32_t x, int32_t, int) { return x < 20 ? -8000.0 : -4000.0; });
        LayerPtr out = MakeMemoryLayer(r, 16, 0x4000);
        Convolve(std::make_shared<FilterLayer>(in.get()), 2.0f, 2.0f)->RenderCpu(th.host(), *out, {in.get()});
        EXPECT_NEAR(SampleAt(f, *out, 0, 10, 0), -8000, 4);
        EXPECT_NEAR(SampleAt(f, *out, 39, 10, 3), -4000, 2);
        EXPECT_NEAR(SampleAt(f, *out, 20, 10, 1), -6000, 500);
    }
}

// Derivatives of a flat image are zero right up to its borders with the
// replicating edge of the domain-transform derivative stage (request 3).
TEST(GaussianConvolveFilter, FlatImageHasZeroDerivativesAtItsBorders)
{
    TestHost th(3);
    const SampleFormat& f = FormatFor(32, 1);
    const Rect r{0, 0, 37, 29};
    for (VQ::CpuFeatures word : kWords) {
        VQ::Testing::ScopedCpuFeatures force(word);
        LayerPtr in = MakeFilledLayer(f, r, [](int32_t, int32_t, int) { return 0.45; });
        for (auto [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}}) {
            LayerPtr out = MakeMemoryLayer(r, 32, 1);
            GaussianConvolveWorker w(th.host(), *in, *out, 2.0f, 2.0f, dx, dy, 3, 3);
            w.Run();
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        ASSERT_NEAR(SampleAt(f, *out, x, y, c), 0.0, 1e-9) << "word " << word << " at " << x << "," << y;
        }
    }
}

// The response to an impulse against the directly sampled Gaussian (and its
// derivatives, normalised as the filter normalises them) for sigmas 0.5 to
// 100. The tolerance is the fourth-order fit's error relative to the peak
// (its second derivative is about 5 % off).
TEST(GaussianConvolveFilter, MatchesSampledGaussian)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(32, 1);
    struct Case {
        double sigma;
        int order;
        double tol;
    };
    const Case cases[] = {{0.5, 0, 0.05}, {1, 0, 0.01}, {2, 0, 0.005}, {5, 0, 0.005}, {20, 0, 0.005}, {100, 0, 0.005},
                          {1, 1, 0.03},  {3, 1, 0.01},  {20, 1, 0.01},  {2, 2, 0.06},  {10, 2, 0.06}};
    for (const Case& c : cases) {
        const int half = static_cast<int>(std::ceil(6 * c.sigma)) + 4;
        const Rect r{-half, 0, half + 1, 1};
        LayerPtr in = MakeFilledLayer(f, r, [](int32_t x, int32_t, int) { return x == 0 ? 1.0 : 0.0; });
        LayerPtr out = MakeMemoryLayer(r, 32, 1);
        GaussianConvolveWorker w(th.host(), *in, *out, static_cast<float>(c.sigma), 0.0f, c.order, 0, 3, 3);
        w.Run();
        std::vector<double> ref;
        double norm = 0;
        for (int j = -half; j <= half; ++j) {
            // Convolution output at x is sum_j f(x - j) h(j): an impulse at 0
            // shows h(x).
            const double g = SampledGaussian(c.sigma, c.order, j);
            ref.push_back(g);
            norm += c.order == 0 ? g : c.order == 1 ? std::fabs(g) : 0.5 * j * j * g;
        }
        if (c.order == 2)
            norm /= c.sigma * c.sigma;
        double peak = 0, err = 0;
        for (int j = -half; j <= half; ++j) {
            const double want = ref[static_cast<size_t>(j + half)] / norm;
            peak = std::max(peak, std::fabs(want));
            err = std::max(err, std::fabs(SampleAt(f, *out, j, 0, 0) - want));
        }
        EXPECT_LT(err / peak, c.tol) << "sigma " << c.sigma << " order " << c.order << " error " << err / peak;
    }
}

// Each forced build renders what the generic build renders: 8-bit within one
// unit (ties), float to the rounding of the double sums.
TEST(GaussianConvolveFilter, EveryBuildAgreesWithGeneric)
{
    TestHost th(4);
    const Rect r{-5, 3, 131, 77};
    for (const SampleFormat* f : {&FormatFor(8, 255), &FormatFor(16, 0xFFFF), &FormatFor(32, 1)})
        for (auto [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 2}}) {
            AppImage in = MakeAppImage(th, *f, r, PatternOf(*f));
            AppImage ref;
            {
                VQ::Testing::ScopedCpuFeatures force(0);
                ref = Render(th, Convolve(Leaf(in), 3.0f, 1.7f, dx, dy), *f, r);
            }
            for (VQ::CpuFeatures word : kWords) {
                VQ::Testing::ScopedCpuFeatures force(word);
                AppImage got = Render(th, Convolve(Leaf(in), 3.0f, 1.7f, dx, dy), *f, r);
                EXPECT_LE(MaxDifference(*f, *ref.layer, *got.layer, r), f->isFloat ? 1e-5 : 1.0)
                    << f->name << " word " << word << " orders " << dx << dy;
            }
        }
}

// A 256 x 256 tiled render equals the whole render. Tiles read their margins
// of ceil(3.5 sigma) and replicate beyond them, where the whole render reads
// on: the recursive filter's tail there is below half an 8-bit unit.
TEST(GaussianConvolveFilter, TiledRenderEqualsWholeRender)
{
    TestHost th(4);
    ExpectTilesEqualTheWholeRender(th, {0, 0, 600, 530}, 2e-3,
                                   [](const FilterPtr& in) { return Convolve(in, 5.0f, 3.0f); });
}

// Zero sigmas with both orders 0 leave the node out of the graph; a
// derivative keeps it.
TEST(GaussianConvolveFilter, ZeroSigmaIsPassThrough)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(8, 255);
    const Rect r{0, 0, 40, 20};
    AppImage in = MakeAppImage(th, f, r, PatternOf(f));
    auto node = Convolve(Leaf(in), 0.0f, 0.0f);
    EXPECT_EQ(node->PassThroughInput(), 0);
    EXPECT_EQ(Convolve(Leaf(in), 0.0f, 0.0f, 0, 1)->PassThroughInput(), -1);
    EXPECT_EQ(Convolve(Leaf(in), 0.0f, 0.0005f)->PassThroughInput(), 0);
    AppImage out = Render(th, node, f, r);
    EXPECT_EQ(MaxDifference(f, *in.layer, *out.layer, r), 0.0);
}

// An axis with a tiny sigma is not filtered, but a derivative along it is
// still taken: a ramp along x keeps its slope in the result.
TEST(GaussianConvolveFilter, DerivativeAlongANarrowAxisIsTaken)
{
    TestHost th(2);
    const SampleFormat& f = FormatFor(32, 1);
    const Rect r{0, 0, 60, 10};
    LayerPtr in = MakeFilledLayer(f, r, [](int32_t x, int32_t, int) { return 0.01 * x; });
    LayerPtr out = MakeMemoryLayer(r, 32, 1);
    Convolve(std::make_shared<FilterLayer>(in.get()), 0.25f, 0.0f, 1, 0)->RenderCpu(th.host(), *out, {in.get()});
    const double mid = SampleAt(f, *out, 30, 5, 0);
    EXPECT_GT(std::fabs(mid), 1e-3);
    EXPECT_NEAR(SampleAt(f, *out, 35, 5, 2), mid, 1e-6);
}

// On the CPU a node splits into a horizontal node feeding a vertical one.
TEST(GaussianConvolveFilter, ExpandSplitsIntoRowAndColumnNodes)
{
    TestHost th(1);
    AppImage in = MakeAppImage(th, FormatFor(8, 255), {0, 0, 4, 4}, [](int32_t, int32_t, int) { return 0.0; });
    FilterPtr leaf = Leaf(in);
    auto node = std::make_shared<GaussianConvolveFilter>(leaf, BlurSigma{2.0f, 3.0f, 0.5f}, 1, 2);
    node->Expand(th.host(), nullptr, nullptr);
    ASSERT_EQ(node->inputs.size(), 1u);
    auto* h = dynamic_cast<GaussianConvolveFilter*>(node->inputs[0].get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(node->splitPartner.get(), h);
    EXPECT_EQ(h->passSelector, 1);
    EXPECT_EQ(node->passSelector, 2);
    EXPECT_EQ(h->sigmaX, 2.0f);
    EXPECT_EQ(h->sigmaY, 0.0f);
    EXPECT_EQ(h->derivativeX, 1);
    EXPECT_EQ(h->derivativeY, 0);
    EXPECT_EQ(h->threshold, 0.5f);
    EXPECT_EQ(node->sigmaX, 0.0f);
    EXPECT_EQ(node->sigmaY, 3.0f);
    EXPECT_EQ(node->derivativeX, 0);
    EXPECT_EQ(node->derivativeY, 2);
    EXPECT_EQ(h->inputs[0], leaf);
    node->Expand(th.host(), nullptr, nullptr);  // a split node never splits again
    EXPECT_EQ(node->inputs[0].get(), h);
    EXPECT_STREQ(node->Name(), "gaussianConvolve");
}

// Merging combines sigmas in quadrature, so the merged graph renders what
// the two nodes render one after the other; a derivative merges only where
// it stays exact.
TEST(GaussianConvolveFilter, MergeInQuadratureRendersLikeTheCascade)
{
    TestHost th(4);
    const SampleFormat& f = FormatFor(32, 1);
    const Rect r{0, 0, 160, 120};
    AppImage in = MakeAppImage(th, f, r, PatternOf(f));

    // The cascade, the first node rendered into a layer of its own.
    AppImage first = Render(th, Convolve(Leaf(in), 2.0f, 2.0f), f, r);
    AppImage cascade = Render(th, Convolve(Leaf(first), 3.0f, 3.0f), f, r);
    auto outer = Convolve(Convolve(Leaf(in), 2.0f, 2.0f), 3.0f, 3.0f);
    AppImage merged = Render(th, outer, f, r);
    // One node was left, then split into its row and column halves.
    EXPECT_EQ(outer->sigmaY, static_cast<float>(std::sqrt(13.0)));
    auto* row = dynamic_cast<GaussianConvolveFilter*>(outer->inputs[0].get());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->sigmaX, static_cast<float>(std::sqrt(13.0)));
    EXPECT_TRUE(row->inputs[0]->IsLayerNode());
    // Away from the borders, where replicating before or after the first
    // blur differs, within the fit's accuracy.
    const Rect inner{20, 20, r.x1 - 20, r.y1 - 20};
    EXPECT_LE(MaxDifference(f, *cascade.layer, *merged.layer, inner), 2e-3);
    // Summing the sigmas instead would be far off.
    AppImage summed = Render(th, Convolve(Leaf(in), 5.0f, 5.0f), f, r);
    EXPECT_GT(MaxDifference(f, *cascade.layer, *summed.layer, inner), 1e-2);

    auto a = Convolve(Leaf(in), 2.0f, 2.0f);
    auto b = Convolve(Leaf(in), 3.0f, 3.0f);
    EXPECT_EQ(a->Merge(b), 1);
    EXPECT_EQ(a->sigmaX, static_cast<float>(std::sqrt(13.0)));
    EXPECT_EQ(a->sigmaY, static_cast<float>(std::sqrt(13.0)));

    struct Case {
        float sa[2];
        int da[2];
        float sb[2];
        int db[2];
        int merged;
    };
    const Case cases[] = {
        {{2, 0}, {1, 0}, {0, 3}, {0, 0}, 1},  // derivative along x, blur along y: exact
        {{2, 0}, {1, 0}, {2, 0}, {1, 0}, 0},  // two derivatives along one axis
        {{2, 0}, {2, 0}, {0, 0}, {1, 0}, 0},  // orders above 2
        {{2, 1}, {0, 0}, {3, 1}, {0, 1}, 0},  // blur then derivative along y
    };
    for (const Case& c : cases) {
        auto p = Convolve(Leaf(in), c.sa[0], c.sa[1], c.da[0], c.da[1]);
        auto q = Convolve(Leaf(in), c.sb[0], c.sb[1], c.db[0], c.db[1]);
        EXPECT_EQ(p->Merge(q), c.merged);
        if (c.merged) {
            EXPECT_EQ(p->sigmaX, 2.0f);
            EXPECT_EQ(p->sigmaY, 3.0f);
            EXPECT_EQ(p->derivativeX, 1);
        }
    }
    auto s = Convolve(Leaf(in), 2.0f, 2.0f);
    s->passSelector = 1;
    EXPECT_EQ(s->Merge(Convolve(Leaf(in), 2.0f, 2.0f)), 0);  // different pass selectors
}

// Sigmas and orders from presets are clamped when the node is built, and
// margins never go negative or wrap.
TEST(GaussianConvolveFilter, ParametersAreClampedAndMarginsSaturate)
{
    TestHost th(1);
    AppImage in = MakeAppImage(th, FormatFor(8, 255), {0, 0, 4, 4}, [](int32_t, int32_t, int) { return 0.0; });
    auto n = Convolve(Leaf(in), std::nanf(""), -3.0f, 7, -2);
    EXPECT_EQ(n->sigmaX, 0.0f);
    EXPECT_EQ(n->sigmaY, 0.0f);
    EXPECT_EQ(n->derivativeX, 2);
    EXPECT_EQ(n->derivativeY, 0);
    EXPECT_EQ(Convolve(Leaf(in), 1e30f, INFINITY)->sigmaX, kMaxBlurSigma);

    EXPECT_EQ(GaussianMargin(-1.0), 0);
    EXPECT_EQ(GaussianMargin(std::nan("")), 0);
    EXPECT_EQ(GaussianMargin(2.0), 7);
    EXPECT_EQ(GaussianMargin(1e12), INT_MAX);
    EXPECT_EQ(GrowByMargins({INT_MIN + 2, 0, INT_MAX - 1, 5}, 10, 3), (Rect{INT_MIN, -3, INT_MAX, 8}));
    EXPECT_EQ(GrowByMargins(kInfiniteRect, 10, 3), kInfiniteRect);
    EXPECT_TRUE(IsEmpty(GrowByMargins(kEmptyRect, INT_MAX, INT_MAX)));

    // The region asked of the input: margins, then the input's bounds; an
    // infinite request stays infinite before the bounds.
    auto g = Convolve(Leaf(in), 2.0f, 0.5f);
    EXPECT_EQ(g->InputRegion({1, 1, 2, 2}, 0), (Rect{0, 0, 4, 4}));
    auto big = Convolve(std::make_shared<ClearFilter>(), 2.0f, 0.5f);
    EXPECT_EQ(big->InputRegion({10, 10, 20, 20}, 0), (Rect{3, 8, 27, 22}));
    EXPECT_EQ(big->InputRegion(kInfiniteRect, 0), kInfiniteRect);
}

// A depth without a kernel is an error, never an untouched output.
TEST(GaussianConvolveFilter, UnsupportedDepthThrows)
{
    TestHost th(1);
    const Rect r{0, 0, 8, 8};
    for (int bits : {12, 64}) {
        LayerPtr in = MakeMemoryLayer(r, bits, 255);
        LayerPtr out = MakeMemoryLayer(r, bits, 255);
        EXPECT_THROW(Convolve(std::make_shared<FilterLayer>(in.get()), 2.0f, 2.0f)->RenderCpu(th.host(), *out, {in.get()}),
                     VQ::Exception);
    }
}

// Bottom-up rows, three-channel layers and a host buffer at an odd address
// all give the result of the plain four-channel layer.
TEST(GaussianConvolveFilter, LayoutsGiveTheSameResult)
{
    TestHost th(3);
    const SampleFormat& f = FormatFor(32, 1);
    const Rect r{0, 0, 45, 33};
    auto fill = [](int32_t x, int32_t y, int c) { return Pattern(x, y, c); };
    LayerPtr in = MakeFilledLayer(f, r, fill);
    LayerPtr ref = MakeMemoryLayer(r, 32, 1);
    Convolve(std::make_shared<FilterLayer>(in.get()), 2.5f, 1.5f)->RenderCpu(th.host(), *ref, {in.get()});

    LayerPtr upIn = MakeMemoryLayer(r, 32, 1, {0, 1, 2, 3}, 4, true);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                f.Put(upIn->PixelAddress(x, y) + 4 * c, fill(x, y, c));
    LayerPtr upOut = MakeMemoryLayer(r, 32, 1, {0, 1, 2, 3}, 4, true);
    Convolve(std::make_shared<FilterLayer>(upIn.get()), 2.5f, 1.5f)->RenderCpu(th.host(), *upOut, {upIn.get()});
    EXPECT_LE(MaxDifference(f, *ref, *upOut, r), 1e-6);

    if (!VQ::Test::HostRuns(VQ::kCpuAVX | VQ::kCpuAVX2FMA))
        GTEST_SKIP() << "this processor has no AVX2 and FMA";
    VQ::Testing::ScopedCpuFeatures force(VQ::GetCpuFeatures() | VQ::kCpuAVX2FMA);
    LayerPtr in3 = MakeFilledLayer(f, r, fill, 3);
    LayerPtr out3 = MakeMemoryLayer(r, 32, 1, {0, 1, 2, 3}, 3);
    Convolve(std::make_shared<FilterLayer>(in3.get()), 2.5f, 1.5f)->RenderCpu(th.host(), *out3, {in3.get()});
    double worst = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(f.Get(out3->PixelAddress(x, y) + 4 * c) - SampleAt(f, *ref, x, y, c)));
    EXPECT_LE(worst, 1e-6);

    // Float pixels at addresses that are not 16-byte aligned.
    LayerPtr inMem = MakeMemoryLayer(r, 32, 1), outMem = MakeMemoryLayer(r, 32, 1);
    LayerPtr inView = MakeLayerView(*inMem, r), outView = MakeLayerView(*outMem, r);
    inView->Impl().data += 4;  // same geometry, one float further on; the
    outView->Impl().data += 4; // layers keep slack beyond their last row
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                f.Put(inView->PixelAddress(x, y) + 4 * c, fill(x, y, c));
    Convolve(std::make_shared<FilterLayer>(inView.get()), 2.5f, 1.5f)->RenderCpu(th.host(), *outView, {inView.get()});
    EXPECT_LE(MaxDifference(f, *ref, *outView, r), 1e-6);
}

// Progress: rows first, then columns, one combined count, every 32nd line;
// a cancelled host ends the render with VQ::Interrupted.
TEST(GaussianConvolveFilter, ProgressAndCancel)
{
    TestHost th(1);
    const SampleFormat& f = FormatFor(8, 255);
    const Rect r{0, 0, 40, 70};
    LayerPtr in = MakeFilledLayer(f, r, [](int32_t, int32_t, int) { return 9.0; });
    LayerPtr out = MakeMemoryLayer(r, 8, 255);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    th.app.refreshProgress = [&](uint64_t d, uint64_t t) { seen.emplace_back(d, t); };
    GaussianConvolveWorker(th.host(), *in, *out, 2.0f, 2.0f, 0, 0, 1, 1).Run();
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 110}, {32, 110}, {64, 110}, {70, 110}, {102, 110}};
    EXPECT_EQ(seen, want);

    th.app.Cancel();
    EXPECT_THROW(GaussianConvolveWorker(th.host(), *in, *out, 2.0f, 2.0f, 0, 0, 1, 1).Run(), VQ::Interrupted);
}

// The passes run in parts taken in turn: one thread, a few, and more threads
// than a narrow image has lines make the same bytes, both passes, a
// derivative along either axis and a second derivative.
TEST(GaussianConvolveFilter, ThreadCountsMakeTheSameBytes)
{
    const Rect r{-5, 3, 131, 77};
    for (const SampleFormat* f : {&FormatFor(8, 255), &FormatFor(32, 1)})
        for (auto [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 2}}) {
            TestHost one(1);
            AppImage in = MakeAppImage(one, *f, r, PatternOf(*f));
            AppImage ref = Render(one, Convolve(Leaf(in), 3.0f, 1.7f, dx, dy), *f, r);
            for (uint64_t threads : {3u, 40u, 200u}) {
                TestHost th(threads);
                AppImage got = Render(th, Convolve(Leaf(in), 3.0f, 1.7f, dx, dy), *f, r);
                int64_t different = 0;
                for (int32_t y = r.y0; y < r.y1; ++y)
                    different += std::memcmp(ref.layer->PixelAddress(r.x0, y), got.layer->PixelAddress(r.x0, y),
                                             size_t(r.x1 - r.x0) * size_t(ref.layer->PixelStride())) != 0;
                EXPECT_EQ(different, 0) << f->name << " orders " << dx << dy << ", " << threads << " threads";
            }
        }
}
