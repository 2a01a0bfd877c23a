// The domain-transform blur node: parameters, expansion into its sub-graph,
// regions, and what whole renders through the graph produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/DericheLine.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/blur/DomainTransformDerivativeLines.h"
#include "ip/blur/DomainTransformKernels.h"
#include "ip/core/FilterGraphWalker.h"
#include "test_dt_support.h"

namespace VQ::Test::DT {
namespace {

// Region shared by the tests that need no particular size.
const Rect kRect{0, 0, 96, 80};

// --- parameters ----------------------------------------------------------------

TEST(DomainTransformParams, UncheckedValuesAreClampedAtConstruction)
{
    // Each input goes into both spatial sigmas and the range sigma at once. Zero, negative and NaN
    // values must end at the lower limit of 0.001, while infinity and 1e30 must end at the upper
    // limits. NaN needs its own row because it compares false with everything, so a clamp written
    // with the wrong comparison would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        float sigma;  // stored spatial sigma
        float range;  // stored range sigma
    } cases[] = {
        {2.5f, 2.5f, 2.5f},
        {0.0f, 0.001f, 0.001f},
        {-3.0f, 0.001f, 0.001f},
        {nan, 0.001f, 0.001f},
        {inf, DomainTransformBlurFilter::kMaxSigma, DomainTransformBlurFilter::kMaxRange},
        {1e30f, DomainTransformBlurFilter::kMaxSigma, DomainTransformBlurFilter::kMaxRange},
    };
    // The comparison is exact: a value inside the limits, such as 2.5, has to be stored untouched,
    // and a clamped one has to be the limit itself.
    for (const Case& c : cases) {
        DomainTransformBlurFilter f(Blank(), DomainTransformParams(c.in, c.in, c.in, 3), true);
        EXPECT_EQ(f.sigmaX, c.sigma) << c.in;
        EXPECT_EQ(f.sigmaY, c.sigma) << c.in;
        EXPECT_EQ(f.sigmaRange, c.range) << c.in;
    }
    // The largest 64-bit count is clamped too. Every iteration is one horizontal and one vertical
    // pass, so PassCount is twice the clamped number; doubling the unclamped count would have
    // wrapped around.
    DomainTransformBlurFilter huge(Blank(), DomainTransformParams(1, 1, 1, ~uint64_t(0)), true);
    EXPECT_EQ(huge.iterations, DomainTransformBlurFilter::kMaxIterations);
    EXPECT_EQ(huge.PassCount(), 2 * DomainTransformBlurFilter::kMaxIterations);
}

// The factor scales the blur's sigma for one iteration. For three iterations the squares are
// 16/21, 4/21 and 1/21: each factor is half the one before, and because variances of successive
// blurs add, a sum of 1 means that the iterations together reach the requested sigma.
TEST(DomainTransformParams, IterationSigmasHalveAndTheirSquaresSumToOne)
{
    EXPECT_FLOAT_EQ(DomainTransformBlurFilter::IterationFactor(0, 1), 1.0f);
    const float expect[3] = {0.87287156f, 0.43643578f, 0.21821789f};
    float sum = 0;
    for (uint64_t i = 0; i < 3; ++i) {
        float f = DomainTransformBlurFilter::IterationFactor(i, 3);
        EXPECT_NEAR(f, expect[i], 1e-6f);
        sum += f * f;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // Even the largest iteration count keeps finite, positive factors.
    const uint64_t n = DomainTransformBlurFilter::kMaxIterations;
    // The last factor is the smallest and the one that could underflow to zero; the first is the
    // one that powers of a large count could turn into infinity or NaN.
    EXPECT_GT(DomainTransformBlurFilter::IterationFactor(n - 1, n), 0.0f);
    EXPECT_TRUE(std::isfinite(DomainTransformBlurFilter::IterationFactor(0, n)));
}

// PassThroughInput gives the index of the input that may stand in for the result, or -1 when the
// node has to render. A sigma at the 0.001 limit counts as none, but both axes must be there: {2,
// 0} still renders, since one axis blurs. Zero iterations pass the image through whatever the
// sigmas are.
TEST(DomainTransformParams, PassThroughOnlyWithoutSpatialSigmaOrIterations)
{
    struct Case {
        float sx, sy;
        uint64_t n;
        int expect;
    } cases[] = {{0, 0, 3, 0}, {0.001f, 0.0005f, 3, 0}, {2, 0, 3, -1}, {0, 2, 3, -1}, {2, 2, 0, 0}, {2, 2, 1, -1}};
    for (const Case& c : cases) {
        DomainTransformBlurFilter f(Blank(), DomainTransformParams(c.sx, c.sy, 0.4f, c.n), true);
        EXPECT_EQ(f.PassThroughInput(), c.expect) << c.sx << " " << c.sy << " " << c.n;
    }
}

// --- regions -------------------------------------------------------------------

TEST(DomainTransformRegions, MarginRegionAlignsGrowsAndClips)
{
    // The image's extent is what the regions are clipped to, so it is made much larger than the
    // small request and only the last rows of the table touch its borders.
    LayerPtr img = MakeMemoryLayer({0, 0, 200, 100}, 8, 255);
    auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(img.get()),
                                                          DomainTransformParams(2, 1, 0.4f, 3), true);
    // Margins ceil(3.5 * 2) = 7 and ceil(3.5 * 1) = 4 per iteration.
    struct Case {
        // Rows are first widened to multiples of four, then the margins are added once per
        // iteration. For n = 3, columns 50 to 60 grow by 21 to 29 and 81, while rows 41 to 50
        // become 40 to 52 and grow by 12 to 28 and 64. An infinite request ends up as the whole
        // image.
        Rect r;
        uint64_t n;
        Rect expect;
    } cases[] = {
        {{50, 41, 60, 50}, 0, {50, 40, 60, 52}},
        {{50, 41, 60, 50}, 1, {43, 36, 67, 56}},
        {{50, 41, 60, 50}, 3, {29, 28, 81, 64}},
        {{5, 5, 195, 95}, 3, {0, 0, 200, 100}},   // clipped to the Bounds
        {{0, 0, 200, 100}, 3, {0, 0, 200, 100}},
        {kInfiniteRect, 3, {0, 0, 200, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dt->MarginRegion(c.r, c.n), c.expect) << c.r.x0 << "," << c.r.y0 << " n=" << c.n;
    // The region asked of the input covers the margins of all three iterations, not of one. An
    // empty request must stay empty; growing it by the margins would turn it into real work.
    EXPECT_EQ(dt->InputRegion({50, 41, 60, 50}, 1), dt->MarginRegion({50, 41, 60, 50}, 3));
    EXPECT_TRUE(IsEmpty(dt->MarginRegion(kEmptyRect, 3)));
}

TEST(DomainTransformRegions, HugeSigmasNeverOverflowTheMargins)
{
    // The request sits at the far ends of the coordinate range, where adding any margin in 32 bits
    // would wrap. A wrapped right edge would come out far to the left and a wrapped top edge far
    // below, and the comparisons that follow would fail.
    auto dt = std::make_shared<DomainTransformBlurFilter>(Blank(), DomainTransformParams(1e30f, 1e30f, 0.1f, 1000),
                                                          true);
    // No input: infinite Bounds, so only the saturation keeps the rect sane.
    Rect r = dt->MarginRegion({INT32_MAX - 8, INT32_MIN + 4, INT32_MAX - 4, INT32_MIN + 8}, dt->iterations);
    EXPECT_LE(r.x0, INT32_MAX - 8);
    EXPECT_GE(r.x1, INT32_MAX - 8);
    EXPECT_LE(r.y0, INT32_MIN + 4);
    EXPECT_GE(r.y1, INT32_MIN + 8);
    // A margin too large for the integer type could come out negative, which would shrink regions
    // instead of growing them.
    EXPECT_GT(DomainTransformBlurFilter::Margin(DomainTransformBlurFilter::kMaxSigma), 0);
}

// --- expansion -----------------------------------------------------------------

TEST(DomainTransformExpand, RolesOfTheInputsAndTheSubGraph)
{
    // Three separate layers, so that the pointer found in the expanded graph tells which input
    // took which role.
    LayerPtr a = MakeMemoryLayer(kRect, 8, 255), b = MakeMemoryLayer(kRect, 8, 255), c = MakeMemoryLayer(kRect, 8, 255);
    // A single input is its own guide. With two, the flag decides whether the second is the guide
    // or an edge image, and in the latter case the first guides itself. With three the roles are
    // fixed, second as guide and third as edges, and the flag has no effect.
    struct Case {
        int inputs;
        bool secondIsGuide;
        int guide;  // index of the layer the distances read; -1 no edges
        int edges;
    } cases[] = {{1, true, 0, -1}, {2, true, 1, -1}, {2, false, 0, 1}, {3, true, 1, 2}, {3, false, 1, 2}};
    MemoryHost host;
    for (const Case& k : cases) {
        Layer* layers[3] = {a.get(), b.get(), c.get()};
        std::vector<FilterPtr> leaves;
        for (int i = 0; i < 3; ++i)
            leaves.push_back(std::make_shared<FilterLayer>(layers[i]));
        // The constructor takes only the image; guide and edge image are appended afterwards and
        // are told apart by their position and the flag.
        auto dt = std::make_shared<DomainTransformBlurFilter>(leaves[0], DomainTransformParams(2, 3, 0.5f, 3),
                                                              k.secondIsGuide);
        for (int i = 1; i < k.inputs; ++i)
            dt->AddInput(leaves[static_cast<size_t>(i)]);
        dt->edgeScale = 0.25f;
        // Expansion replaces the input list: the image stays at index 0, the horizontal distances
        // go to index 1 and the vertical ones to index 2, however many inputs there were before.
        dt->Expand(host, nullptr, nullptr);
        ASSERT_TRUE(dt->IsExpanded());
        ASSERT_EQ(dt->inputs.size(), 3u);
        EXPECT_EQ(dt->inputs[0], leaves[0]);
        FilterBase* h = dt->inputs[1].get();
        FilterBase* v = dt->inputs[2].get();
        // An edge image puts one more node on top of each distance node, with the edge layer as
        // its first input and the distances as its second. Stepping to inputs[1] brings h and v
        // back to the distance nodes, so the checks that follow serve both shapes.
        if (k.edges >= 0) {
            EXPECT_STREQ(h->Name(), "domainTransformBlur AddEdges");
            EXPECT_STREQ(v->Name(), "domainTransformBlur AddEdges");
            EXPECT_EQ(h->inputs[0], leaves[static_cast<size_t>(k.edges)]);
            EXPECT_EQ(v->inputs[0], leaves[static_cast<size_t>(k.edges)]);
            EXPECT_EQ(static_cast<DomainTransformBlurFilter_AddEdges*>(h)->scale, 0.25f);
            h = h->inputs[1].get();
            v = v->inputs[1].get();
        }
        EXPECT_STREQ(h->Name(), "domainTransformBlur DX");
        EXPECT_STREQ(v->Name(), "domainTransformBlur DY");
        // The distance scale is the spatial sigma over the range sigma, per axis: 2 / 0.5 = 4
        // across and 3 / 0.5 = 6 down. A smaller range sigma therefore makes the same colour
        // change count as a longer way.
        EXPECT_EQ(static_cast<DomainTransformBlurFilter_DX*>(h)->scale, 2.0f / 0.5f);
        EXPECT_EQ(static_cast<DomainTransformBlurFilter_DY*>(v)->scale, 3.0f / 0.5f);
        EXPECT_EQ(h->inputs[0], leaves[static_cast<size_t>(k.guide)]);
        EXPECT_EQ(v->inputs[0], leaves[static_cast<size_t>(k.guide)]);
        // A second preparation leaves the expanded node as it is.
        dt->Expand(host, nullptr, nullptr);
        // Wrapping the second operand in a std::string makes this compare the text of the names
        // and not the addresses of two literals.
        EXPECT_EQ(dt->inputs[1].get()->Name(), std::string(k.edges >= 0 ? "domainTransformBlur AddEdges"
                                                                         : "domainTransformBlur DX"));
    }
}

// The flag given to the distance nodes is part of their name: false adds a trailing 0. Other tests
// here find nodes by these names, so a renamed node breaks them as well.
TEST(DomainTransformExpand, NamesOfTheNodes)
{
    EXPECT_STREQ(DomainTransformBlurFilter_DX(1, true).Name(), "domainTransformBlur DX");
    EXPECT_STREQ(DomainTransformBlurFilter_DX(1, false).Name(), "domainTransformBlur DX0");
    EXPECT_STREQ(DomainTransformBlurFilter_DY(1, true).Name(), "domainTransformBlur DY");
    EXPECT_STREQ(DomainTransformBlurFilter_DY(1, false).Name(), "domainTransformBlur DY0");
    EXPECT_STREQ(DomainTransformBlurFilter_Planar(Blank(), true).Name(), "domainTransformBlur Planar");
    EXPECT_STREQ(DomainTransformBlurFilter(Blank(), {}, true).Name(), "domainTransformBlur");
}

// Two converters in opposite directions undo each other. Merge then returns 2 and links the second
// one straight to the leaf, past the first. Two in the same direction do not cancel, so Merge must
// return 0 for them.
TEST(DomainTransformExpand, OppositeConvertersCancel)
{
    LayerPtr img = MakeMemoryLayer(kRect, 8, 255);
    auto leaf = std::make_shared<FilterLayer>(img.get());
    auto out = std::make_shared<DomainTransformBlurFilter_Planar>(leaf, true);
    auto in = std::make_shared<DomainTransformBlurFilter_Planar>(out, false);
    auto consumer = std::make_shared<DomainTransformBlurFilter>(in, DomainTransformParams(2, 2, 0.4f, 3), true);
    EXPECT_EQ(in->Merge(out), 2);
    EXPECT_EQ(in->inputs[0], leaf);
    auto same = std::make_shared<DomainTransformBlurFilter_Planar>(leaf, true);
    auto again = std::make_shared<DomainTransformBlurFilter_Planar>(same, true);
    EXPECT_EQ(again->Merge(same), 0);
}

TEST(DomainTransformExpand, RenderingAnUnexpandedNodeThrows)
{
    LayerPtr img = MakeMemoryLayer(kRect, 8, 255), out = MakeMemoryLayer(kRect, 8, 255);
    // The node is handed three layers, as many as an expanded one takes, but Expand was never
    // called. RenderCpu has to notice that itself and must not take the two extra images for
    // distances.
    DomainTransformBlurFilter dt(Blank(), DomainTransformParams(2, 2, 0.4f, 3), true);
    MemoryHost host;
    std::vector<Layer*> ins{img.get(), img.get(), img.get()};
    EXPECT_THROW(dt.RenderCpu(host, *out, ins), VQ::Exception);
}

// --- whole renders ---------------------------------------------------------------

TEST(DomainTransformRender, FlatImageIsUnchangedInEveryFormatAndBuild)
{
    MemoryHost host;
    // The generic build joins the vector builds in one list, since every one of them must
    // reproduce the input exactly.
    std::vector<Build> builds{kGeneric};
    builds.insert(builds.end(), std::begin(kVectorBuilds), std::end(kVectorBuilds));
    for (const DepthCase& d : kDepths) {
        // A different constant in each channel also reveals channels that get mixed up. Pixels
        // must match exactly, even for float: the weights of a line may not drift the level of a
        // constant image.
        const double level[4] = {0.2, 0.6, 0.9, 1.0};
        LayerPtr img = MakeImage(d, kRect, [&](int, int, int c) { return level[c]; });
        for (const Build& b : builds) {
            // The forced feature word lasts until the end of this loop body, so it covers the
            // render and is gone before the next build sets its own.
            VQ::Testing::ScopedCpuFeatures force(b.word);
            LayerPtr out = Render(MakeBlur(img.get(), DomainTransformParams(6, 6, 0.1f, 3)), host, *img, kRect);
            EXPECT_TRUE(SamePixels(*img, *out, kRect)) << d.name << " " << b.name;
        }
    }
}

// A vertical step between two flat halves, with uniform noise of amplitude
// `noise` (in units of white) in the first channel.
LayerPtr NoisyStep(const DepthCase& d, const Rect& r, double noise, uint32_t seed)
{
    // The caller's seed fixes the noise, so that thresholds are tested on the same image in every
    // run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-noise, noise);
    return MakeImage(d, r, [&](int x, int, int c) {
        if (c == 3)
            return 1.0;
        // The step lies at the middle column: for a width of 128, columns up to 63 are at 0.25 and
        // those from 64 on at 0.75. Only channel 0 is noisy, which is why the measurements read
        // that channel.
        return (x < (r.x0 + r.x1) / 2 ? 0.25 : 0.75) + (c == 0 ? u(rng) : 0.0);
    });
}

// Standard deviation of channel 0 over r.
double Spread(const Layer& l, const Rect& r)
{
    // Uses the mean of the squares minus the square of the mean. On a nearly flat area rounding
    // can push that just below zero, and the clamp keeps the square root from giving NaN. The
    // region must not be empty, as its pixel count is the divisor. The result is in raw sample
    // units, so only ratios within one depth are comparable.
    double s = 0, s2 = 0;
    int n = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            double v = Get(l, x, y, 0);
            s += v;
            s2 += v * v;
            ++n;
        }
    double m = s / n;
    return std::sqrt(std::max(0.0, s2 / n - m * m));
}

TEST(DomainTransformRender, NoSpatialSigmaOrNoIterationsLeavesTheImage)
{
    MemoryHost host;
    const DepthCase& d = kDepths[1];
    LayerPtr img = NoisyStep(d, kRect, 0.2, 9);
    // The second set has a sigma below the 0.001 limit and must behave like zero; the third has
    // real sigmas but no iterations.
    for (const DomainTransformParams& p : {DomainTransformParams(0, 0, 0.1f, 3), DomainTransformParams(0.0005f, 0, 0.1f, 3),
                                           DomainTransformParams(5, 5, 0.1f, 0)}) {
        LayerPtr out = Render(MakeBlur(img.get(), p), host, *img, kRect);
        EXPECT_TRUE(SamePixels(*img, *out, kRect)) << p.sigmaX << " " << p.iterations;
    }
    // One axis alone still blurs.
    LayerPtr out = Render(MakeBlur(img.get(), DomainTransformParams(5, 0, 1000.0f, 3)), host, *img, kRect);
    // With a range sigma of 1000 the edges hardly matter, so horizontal smoothing alone must
    // visibly change the noise.
    EXPECT_FALSE(SamePixels(*img, *out, kRect));
}

TEST(DomainTransformRender, KeepsAStepSharpWhileFlatteningNoise)
{
    MemoryHost host;
    const Rect r{0, 0, 128, 96};
    for (const DepthCase& d : kDepths) {
        LayerPtr img = NoisyStep(d, r, 0.02, 7);
        // The range sigma of 0.1 lies between the noise amplitude of 0.02 and the step of 0.5: the
        // noise is crossed, the step is not.
        LayerPtr out = Render(MakeBlur(img.get(), DomainTransformParams(8, 8, 0.1f, 3)), host, *img, r);
        // Flat areas well away from the step and the borders.
        const Rect left{8, 8, 48, 88}, right{80, 8, 120, 88};
        // Both areas keep 16 columns away from the step at 64. If the output were perfectly flat
        // the ratio would be infinite and still pass, because the input's spread is never zero.
        EXPECT_GE(Spread(*img, left) / Spread(*out, left), 5.0) << d.name;
        EXPECT_GE(Spread(*img, right) / Spread(*out, right), 5.0) << d.name;
        // Across the step the change stays within two pixels and near full.
        for (int32_t y = 8; y < 88; y += 16) {
            // Columns 62 and 65 lie on either side of the step between 63 and 64. The full height
            // is 0.5 of white, so more than 0.45 means that at most a tenth of it was lost.
            double a = Get(*out, 62, y, 0) / d.max, b = Get(*out, 65, y, 0) / d.max;
            EXPECT_GT(b - a, 0.45) << d.name << " row " << y;
        }
    }
}

TEST(DomainTransformRender, WideRangeSigmaBlursTheStepAway)
{
    // With a large range sigma the filter is a plain blur: the step spreads.
    MemoryHost host;
    // Same sigmas, columns and step as in the test before, without noise. Only the range sigma
    // differs, so the lost contrast is due to it alone.
    const Rect r{0, 0, 128, 32};
    const DepthCase& d = kDepths[1];
    LayerPtr img = NoisyStep(d, r, 0.0, 1);
    LayerPtr out = Render(MakeBlur(img.get(), DomainTransformParams(8, 8, 1000.0f, 3)), host, *img, r);
    double a = Get(*out, 62, 16, 0) / d.max, b = Get(*out, 65, 16, 0) / d.max;
    EXPECT_LT(b - a, 0.2);
}

TEST(DomainTransformRender, TiledRenderEqualsWholeRender)
{
    MemoryHost host;
    // Negative and odd coordinates matter here, because regions are aligned to four rows: a tile
    // and the whole render have to agree on that alignment for their pixels to match.
    const Rect r{3, -5, 603, 514};  // an origin off the tile grid, a height not in fours
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    for (int depthIndex : {1, 0, 2}) {
        const DepthCase& d = kDepths[depthIndex];
        // Smooth shapes with edges and noise.
        LayerPtr img = MakeImage(d, r, [&](int x, int y, int c) {
            // Cells of 40 by 30 pixels alternate between 0.3 and 0.7, so edges fall at many places
            // relative to the tile borders, and the sine and noise keep the areas between them
            // from being flat.
            double v = ((x / 40 + y / 30) % 2 ? 0.7 : 0.3) + 0.1 * std::sin(x * 0.05 + c) + 0.05 * u(rng);
            return std::clamp(v, 0.0, 1.0);
        });
        const DomainTransformParams p(10, 10, 0.4f, 3);
        LayerPtr whole = Render(MakeBlur(img.get(), p), host, *img, r);
        LayerPtr tiled = MakeMemoryLayer(r, d.bits, d.white);
        // The grid is anchored at zero and not at the region's corner. It starts at -256 to take
        // in the rows above zero.
        for (int32_t ty = -256; ty < r.y1; ty += 256)
            for (int32_t tx = 0; tx < r.x1; tx += 256) {
                // The first tile is clipped to columns 3 to 256 and rows -5 to 0, a strip only
                // five rows high, and the last ones are cut at 603 and 514. Short tiles like these
                // are where a missing margin would show first.
                Rect t{std::max(tx, r.x0), std::max(ty, r.y0), std::min(tx + 256, r.x1), std::min(ty + 256, r.y1)};
                if (IsEmpty(t))
                    continue;
                // Each tile gets a node of its own, since a node is expanded for the region of its
                // render.
                LayerPtr tile = Render(MakeBlur(img.get(), p), host, *img, t);
                for (int32_t y = t.y0; y < t.y1; ++y)
                    std::memcpy(tiled->PixelAddress(t.x0, y), tile->PixelAddress(t.x0, y),
                                size_t(t.x1 - t.x0) * size_t(tile->PixelStride()));
            }
        // The tiles' lines start a full margin of the last iteration's
        // sigma outside what they keep: what is cut off stays below the
        // rounding of every depth.
        EXPECT_TRUE(SamePixels(*whole, *tiled, r)) << d.name << " max diff " << MaxDiff(*whole, *tiled, r);
    }
}

TEST(DomainTransformRender, EveryBuildAgreesWithGeneric)
{
    MemoryHost host;
    const Rect r{0, 0, 90, 70};
    for (const DepthCase& d : kDepths) {
        LayerPtr img = NoisyStep(d, r, 0.05, 12);
        const DomainTransformParams p(5, 4, 0.3f, 3);
        LayerPtr ref;
        {
            // The inner scope ends the forced generic build before the loop starts forcing vector
            // builds, while the reference picture outlives it.
            VQ::Testing::ScopedCpuFeatures force(kGeneric.word);
            ref = Render(MakeBlur(img.get(), p), host, *img, r);
        }
        for (const Build& b : kVectorBuilds) {
            VQ::Testing::ScopedCpuFeatures force(b.word);
            LayerPtr got = Render(MakeBlur(img.get(), p), host, *img, r);
            // Weights differ in their last bits between the exponentials and
            // integers round ties differently: one level at most.
            EXPECT_LE(MaxDiff(*ref, *got, r), d.depth == Depth::F ? 1e-5 : 1.0) << d.name << " " << b.name;
        }
    }
}

TEST(DomainTransformRender, TheGuideDecidesWhereSmoothingStops)
{
    // Unlike the tests above, the distances come from a second image here, so the same picture is
    // smoothed under different guides and only the guide can explain a difference.
    MemoryHost host;
    const Rect r{0, 0, 80, 40};
    const DepthCase& d = kDepths[1];
    LayerPtr img = NoisyStep(d, r, 0.1, 3);
    LayerPtr flatA = MakeImage(d, r, [](int, int, int) { return 0.2; });
    // The second flat guide has other levels, and different ones per channel. Distances depend on
    // changes between neighbours alone, so the result must not depend on the level.
    LayerPtr flatB = MakeImage(d, r, [](int, int, int c) { return 0.1 * c; });
    auto guided = [&](Layer* guide) {
        auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(img.get()),
                                                              DomainTransformParams(6, 6, 0.1f, 3), true);
        dt->AddInput(std::make_shared<FilterLayer>(guide));
        return Render(dt, host, *img, r);
    };
    // Any flat guide gives unit distances: the same plain blur.
    LayerPtr a = guided(flatA.get()), b = guided(flatB.get());
    EXPECT_TRUE(SamePixels(*a, *b, r));
    // The image as its own guide keeps its step; the flat guide does not.
    LayerPtr self = guided(img.get());
    // The step lies between columns 39 and 40 and is 127.5 of the 8-bit levels high. Its own guide
    // has to keep more than 100 of them; under the flat guide less than 60 may be left.
    EXPECT_GT(Get(*self, 41, 20, 0) - Get(*self, 38, 20, 0), 100.0);
    EXPECT_LT(Get(*a, 41, 20, 0) - Get(*a, 38, 20, 0), 60.0);
}

TEST(DomainTransformRender, AnEdgeImageStopsTheSmoothing)
{
    MemoryHost host;
    const Rect r{0, 0, 64, 16};
    const DepthCase& d = kDepths[1];
    // Image: a ramp. Edge image: a line at column 31 (zero elsewhere).
    LayerPtr img = MakeImage(d, r, [](int x, int, int c) { return c == 3 ? 1.0 : x / 63.0; });
    LayerPtr edges = MakeImage(d, r, [](int x, int, int) { return x == 31 ? 1.0 : 0.0; });
    LayerPtr none = MakeImage(d, r, [](int, int, int) { return 0.0; });
    auto blur = [&](Layer* e) {
        // The last argument, false, makes the second input an edge image and leaves the picture as
        // its own guide. The range sigma of 1000 mutes the picture's own edges, so a stop can come
        // only from the edge image times edgeScale.
        auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(img.get()),
                                                              DomainTransformParams(30, 30, 1000.0f, 3), false);
        dt->AddInput(std::make_shared<FilterLayer>(e));
        dt->edgeScale = 1000.0f;
        return Render(dt, host, *img, r);
    };
    LayerPtr plain = Render(MakeBlur(img.get(), DomainTransformParams(30, 30, 1000.0f, 3)), host, *img, r);
    // An edge image of zeros adds nothing to the distances, so the result must equal the blur
    // without one, pixel for pixel.
    EXPECT_TRUE(SamePixels(*blur(none.get()), *plain, r));
    LayerPtr cut = blur(edges.get());
    // The two sides are smoothed separately: their means stay apart.
    EXPECT_GT(Get(*cut, 32, 8, 0) - Get(*cut, 31, 8, 0), 60.0);
    // One step of the ramp is 255 / 63, about 4 levels, so the uncut blur stays well below 10
    // between these columns. When cut, the sides drift towards their own means, about 63 and 192,
    // and the gap between neighbours opens.
    EXPECT_LT(Get(*plain, 32, 8, 0) - Get(*plain, 31, 8, 0), 10.0);
}

// Runs an expanded node's RenderCpu directly with hand-made inputs: the image
// over MarginRegion and flat distance images.
struct DirectRun {
    // The leaf inside dt is given a plain pointer to this layer. The member keeps the layer alive,
    // and being declared before dt it is also destroyed after it.
    LayerPtr img;
    std::shared_ptr<DomainTransformBlurFilter> dt;
    LayerPtr h, v;
    MemoryHost host;

    DirectRun(const DepthCase& d, const Rect& bounds, const DomainTransformParams& p)
    {
        img = MakeImage(d, bounds, [](int x, int y, int c) { return ((x * 13 + y * 7 + c * 5) % 17) / 16.0; });
        dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(img.get()), p, true);
        // RenderCpu refuses a node that is not expanded. The distance nodes made here are never
        // rendered; Run passes h and v in their place.
        dt->Expand(host, nullptr, nullptr);
        // Distances are one float per pixel, unlike the four-channel images.
        h = MakeMemoryLayer(bounds, 32, 1, {0, 1, 2, 3}, 1);
        v = MakeMemoryLayer(bounds, 32, 1, {0, 1, 2, 3}, 1);
        for (int32_t y = bounds.y0; y < bounds.y1; ++y)
            for (int32_t x = bounds.x0; x < bounds.x1; ++x) {
                // A distance of 1 is that of neighbours without any edge between them, so the node
                // acts as a plain blur.
                float one = 1.0f;
                std::memcpy(h->PixelAddress(x, y), &one, 4);
                std::memcpy(v->PixelAddress(x, y), &one, 4);
            }
    }
    // Calls the node without the graph around it, so the caller picks the layers, their extents
    // and their depths freely. The order is image, horizontal distances, vertical distances, the
    // same as after Expand.
    void Run(Layer& image, Layer& out) { dt->RenderCpu(host, out, {&image, h.get(), v.get()}); }
};

TEST(DomainTransformRender, OutputOutsideTheBoundsIsCleared)
{
    const DepthCase& d = kDepths[1];
    const Rect bounds{0, 0, 40, 32};
    DirectRun run(d, bounds, DomainTransformParams(3, 3, 0.5f, 2));
    // The output reaches 8 pixels beyond the image on every side; it starts
    // filled with garbage.
    const Rect wide{-8, -8, 48, 40};
    // The starting value cannot be mistaken for a cleared pixel: any sample that the render skips
    // still reads 0.7 of white and fails the test for zero.
    LayerPtr out = MakeImage(d, wide, [](int, int, int) { return 0.7; });
    run.Run(*run.img, *out);
    LayerPtr inside = MakeMemoryLayer(bounds, 8, 255);
    // A second render whose output ends exactly at the image gives the reference. A larger output
    // must change nothing inside the bounds.
    run.Run(*run.img, *inside);
    EXPECT_TRUE(SamePixels(*out, *inside, bounds));
    for (int32_t y = wide.y0; y < wide.y1; ++y)
        for (int32_t x = wide.x0; x < wide.x1; ++x)
            if (x < 0 || y < 0 || x >= 40 || y >= 32) {
                ASSERT_EQ(Get(*out, x, y, 1), 0) << x << "," << y;
            }
}

TEST(DomainTransformRender, PlanarLayoutRendersTheSameImage)
{
    for (const DepthCase& d : kDepths) {
        const Rect bounds{0, 0, 36, 24};
        DirectRun run(d, bounds, DomainTransformParams(2, 3, 0.5f, 3));
        LayerPtr plain = MakeMemoryLayer(bounds, d.bits, d.white);
        run.Run(*run.img, *plain);
        // The same node between planar converters: planar in, planar out.
        LayerPtr planarIn = MakeMemoryLayer(bounds, d.bits, d.white);
        // Target first, source second. The distance images are left as they are; only the picture
        // is rearranged.
        DTPlanarTranspose(d.bits, *planarIn, *run.img, bounds);
        LayerPtr planarOut = MakeMemoryLayer(bounds, d.bits, d.white);
        // The switch is set after the ordinary render, so one expanded node with the same
        // distances gives both pictures.
        run.dt->planar = true;
        run.Run(*planarIn, *planarOut);
        LayerPtr back = MakeMemoryLayer(bounds, d.bits, d.white);
        // The same routine turns the planar result back, which makes it comparable with the
        // ordinary one sample by sample.
        DTPlanarTranspose(d.bits, *back, *planarOut, bounds);
        EXPECT_TRUE(SamePixels(*plain, *back, bounds)) << d.name;
    }
}

TEST(DomainTransformRender, ProgressCountsTwoStepsPerIteration)
{
    MemoryHost host;
    const Rect r{0, 0, 40, 40};
    LayerPtr img = MakeImage(kDepths[1], r, [](int x, int, int) { return x / 40.0; });
    Render(MakeBlur(img.get(), DomainTransformParams(3, 3, 0.4f, 3)), host, *img, r);
    // Three iterations of one horizontal and one vertical step make 6. The index must end at the
    // count, so the progress shown reaches its end.
    EXPECT_EQ(host.state.level[0].count, 6u);
    EXPECT_EQ(host.state.level[0].index, 6u);
    EXPECT_GT(host.progressCalls.load(), 0u);
}

TEST(DomainTransformRender, MismatchedImageDepthIsRefused)
{
    DirectRun run(kDepths[1], {0, 0, 8, 8}, DomainTransformParams(2, 2, 0.5f, 1));
    // First case: picture and output disagree, 8 bits against 16.
    LayerPtr out16 = MakeMemoryLayer({0, 0, 8, 8}, 16, 65535);
    EXPECT_THROW(run.Run(*run.img, *out16), VQ::Exception);
    // Second case: both sides agree, but on 12 bits, so it is the depth itself that must be
    // refused.
    LayerPtr odd = MakeMemoryLayer({0, 0, 8, 8}, 12, 4095);
    EXPECT_THROW(run.Run(*odd, *odd), VQ::Exception);
}

TEST(DomainTransformRender, ThreadCountAndHostDoNotChangeThePixels)
{
    const Rect r{0, 0, 150, 110};
    const DepthCase& d = kDepths[1];
    LayerPtr img = NoisyStep(d, r, 0.1, 4);
    const DomainTransformParams p(7, 5, 0.3f, 3);
    // One thread leaves nothing to divide, seven cut the lines into many shares. Equal pixels show
    // that no result depends on where the shares begin.
    MemoryHost one(1), many(7);
    LayerPtr a = Render(MakeBlur(img.get(), p), one, *img, r);
    LayerPtr b = Render(MakeBlur(img.get(), p), many, *img, r);
    EXPECT_TRUE(SamePixels(*a, *b, r));
    // The application's host and layers (its own buffers for every temporary).
    TestHost app(5);
    // Get returns raw 8-bit levels, and the application layer is 8-bit too, so both hosts start
    // from the same samples.
    auto source = MakeAppLayer(app.app, r, 8, [&](int32_t x, int32_t y, int c) { return Get(*img, x, y, c); });
    auto leaf = std::make_shared<FilterLayerWrapper<VQ::Host::App::Layer>>(app.host(), source.get());
    VQ::Host::App::Layer target(&app.app);
    target.Allocate(r, 8);
    LayerPtr out = app.host().WrapLayer(&target);
    FilterBase::RenderCpuInto(*std::make_shared<DomainTransformBlurFilter>(leaf, p, true), app.host(), *out);
    EXPECT_TRUE(SamePixels(*a, *out, r));
}

TEST(DomainTransformRender, BottomUpLayersRenderTheSameImage)
{
    MemoryHost host;
    const Rect r{0, 0, 70, 50};
    for (const DepthCase& d : {kDepths[0], kDepths[3]}) {
        LayerPtr img = NoisyStep(d, r, 0.1, 8);
        // The last argument stores the rows from the bottom up. CopyOverlap then fills in the same
        // picture, so only the order of the rows in memory differs.
        LayerPtr flipped = MakeMemoryLayer(r, d.bits, d.white, {0, 1, 2, 3}, 4, true);
        flipped->CopyOverlap(*img);
        const DomainTransformParams p(4, 4, 0.2f, 3);
        LayerPtr ref = Render(MakeBlur(img.get(), p), host, *img, r);
        // The output is bottom-up as well, so reading and writing both have to go by the layer's
        // own row direction.
        LayerPtr out = MakeMemoryLayer(r, d.bits, d.white, {0, 1, 2, 3}, 4, true);
        FilterBase::RenderCpuInto(*MakeBlur(flipped.get(), p), host, *out);
        EXPECT_TRUE(SamePixels(*ref, *out, r)) << d.name;
    }
}

TEST(DomainTransformRender, CancellingStopsTheRender)
{
    MemoryHost host(3);
    const Rect r{0, 0, 200, 200};
    LayerPtr img = NoisyStep(kDepths[0], r, 0.1, 2);
    // Set before the render starts. The interruption is raised while several threads are at work
    // and still has to reach the caller as this exception type.
    host.cancelAfter = 3;
    EXPECT_THROW(Render(MakeBlur(img.get(), DomainTransformParams(5, 5, 0.3f, 3)), host, *img, r), VQ::Interrupted);
}

// --- Gaussian-derivative distances ---------------------------------------------

TEST(DomainTransformDerivative, ExpandsIntoBlurThenDerivativePerAxis)
{
    LayerPtr img = MakeMemoryLayer(kRect, 8, 255);
    auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(img.get()),
                                                          DomainTransformParams(4, 6, 0.5f, 3), true);
    // A positive derivativeSigma switches the distances from neighbour differences to Gaussian
    // derivatives. It has to be set before the graph is prepared, as the sub-graph is built then.
    dt->derivativeSigma = 1.5f;
    MemoryHost host;
    FilterPtr top = FilterBase::PrepareGraph(dt, host, nullptr, nullptr);
    ASSERT_EQ(top.get(), dt.get());
    ASSERT_EQ(dt->inputs.size(), 3u);
    for (int axis = 0; axis < 2; ++axis) {
        // Index 1 holds the distances along x and index 2 those along y, as with the difference
        // nodes.
        auto* g = dynamic_cast<DomainTransformBlurFilter_GaussDeriv*>(dt->inputs[size_t(1 + axis)].get());
        ASSERT_NE(g, nullptr);
        EXPECT_STREQ(g->Name(), "domainTransformBlur Gaussian Deriv");
        // Again spatial over range sigma: 4 / 0.5 = 8 for x and 6 / 0.5 = 12 for y.
        EXPECT_EQ(g->scale, axis == 0 ? 8.0f : 12.0f);
        EXPECT_EQ(g->threshold, g->scale);
        EXPECT_TRUE(g->dtDerivative);
        EXPECT_EQ(g->derivativeX, axis == 0 ? 1 : 0);
        EXPECT_EQ(g->derivativeY, axis == 0 ? 0 : 1);
        // Each stage has a sigma on its own axis only. The smoothing across that axis is left to
        // the blur that feeds it, which makes that blur independent of the scale and so usable by
        // several stages.
        EXPECT_EQ(g->sigmaX, axis == 0 ? 1.5f : 0.0f);
        EXPECT_EQ(g->sigmaY, axis == 0 ? 0.0f : 1.5f);
        EXPECT_EQ(g->passSelector, axis == 0 ? 1 : 2);
        ASSERT_EQ(g->inputs.size(), 1u);
        auto* blur = dynamic_cast<GaussianConvolveFilter*>(g->inputs[0].get());
        ASSERT_NE(blur, nullptr);
        // The blur runs across the derivative's axis.
        EXPECT_EQ(blur->sigmaX, axis == 0 ? 0.0f : 1.5f);
        // A two-dimensional Gaussian derivative splits into a derivative along one axis and a
        // plain Gaussian along the other, so sigmas and pass selector are swapped compared with
        // the stage above.
        EXPECT_EQ(blur->sigmaY, axis == 0 ? 1.5f : 0.0f);
        EXPECT_EQ(blur->derivativeX + blur->derivativeY, 0);
        EXPECT_EQ(blur->passSelector, axis == 0 ? 2 : 1);
        // Only the distance pass takes the threshold.
        EXPECT_EQ(blur->threshold, 0.0f);
    }
}

TEST(DomainTransformDerivative, UncheckedDerivativeSigmaFallsBackToDifferences)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The field is written after construction, so the constructor's clamping does not reach it and
    // Expand has to judge the value. NaN, negative and zero all mean no derivative.
    for (float bad : {nan, -2.0f, 0.0f}) {
        LayerPtr img = MakeMemoryLayer(kRect, 8, 255);
        auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(img.get()),
                                                              DomainTransformParams(4, 4, 0.5f, 3), true);
        dt->derivativeSigma = bad;
        MemoryHost host;
        dt->Expand(host, nullptr, nullptr);
        EXPECT_STREQ(dt->inputs[1]->Name(), "domainTransformBlur DX") << bad;
    }
}

TEST(DomainTransformDerivative, FlatImageGivesUnitDistancesUpToTheBorders)
{
    MemoryHost host;
    for (const DepthCase& d : kDepths) {
        LayerPtr img = MakeImage(d, kRect, [](int, int, int c) { return 0.3 + 0.2 * c; });
        for (int axis = 0; axis < 2; ++axis) {
            // The stage is rendered alone. Its scale of 40 enlarges any leftover derivative, so
            // even a tiny one at a border would move the distance away from 1.
            auto g = std::make_shared<DomainTransformBlurFilter_GaussDeriv>(std::make_shared<FilterLayer>(img.get()),
                                                                            2.0f, axis == 0, axis == 1, 40.0f);
            LayerPtr out = MakeMemoryLayer(kRect, 32, 1, {0, 1, 2, 3}, 1);
            *out->MutableBounds() = kRect;
            FilterBase::RenderCpuInto(*g, host, *out);
            double worst = 0;
            for (int32_t y = kRect.y0; y < kRect.y1; ++y)
                for (int32_t x = kRect.x0; x < kRect.x1; ++x)
                    worst = std::max(worst, std::fabs(GetFloat(*out, x, y) - 1.0));
            // The recursions start from their own steady states: no
            // derivative builds up at the borders, the distance is exactly 1.
            EXPECT_EQ(worst, 0.0) << d.name << " axis " << axis;
        }
        LayerPtr out = Render(
            [&] {
                // MakeBlur returns the base type, but derivativeSigma belongs to the blur node;
                // the lambda sets it before Render sees the graph.
                auto dt = std::static_pointer_cast<DomainTransformBlurFilter>(
                    MakeBlur(img.get(), DomainTransformParams(6, 6, 0.1f, 3)));
                dt->derivativeSigma = 1.0f;
                return std::static_pointer_cast<FilterBase>(dt);
            }(),
            host, *img, kRect);
        // Integer depths round small errors away and must match exactly; float has nothing to hide
        // them, hence a tolerance.
        if (d.depth == Depth::F)
            EXPECT_LT(MaxDiff(*img, *out, kRect), 1e-6) << d.name;
        else
            EXPECT_TRUE(SamePixels(*img, *out, kRect)) << d.name;
    }
}

TEST(DomainTransformDerivative, KeepsAStepWhileFlatteningNoise)
{
    MemoryHost host;
    const Rect r{0, 0, 128, 96};
    for (const DepthCase& d : {kDepths[0], kDepths[1]}) {
        LayerPtr img = NoisyStep(d, r, 0.02, 5);
        auto dt = std::static_pointer_cast<DomainTransformBlurFilter>(
            MakeBlur(img.get(), DomainTransformParams(8, 8, 0.1f, 3)));
        dt->derivativeSigma = 1.0f;
        LayerPtr out = Render(dt, host, *img, r);
        const Rect left{8, 8, 48, 88}, right{80, 8, 120, 88};
        EXPECT_GE(Spread(*img, left) / Spread(*out, left), 5.0) << d.name;
        EXPECT_GE(Spread(*img, right) / Spread(*out, right), 5.0) << d.name;
        // Columns 61 and 66 are further apart, and the limit is lower than in the test with plain
        // differences, because a derivative taken with sigma 1 spreads the step's distance over
        // several pixels.
        for (int32_t y = 8; y < 88; y += 16)
            EXPECT_GT((Get(*out, 66, y, 0) - Get(*out, 61, y, 0)) / d.max, 0.4) << d.name << " row " << y;
    }
}

// An image of a photograph's proportions, larger than the node renders in
// one piece along and across either axis: every line is still filtered
// whole, so the distance is 1 + scale times the channels' summed magnitude of
// Deriche's first derivative run over the complete row (column) of the
// image as floats.
TEST(DomainTransformDerivative, ImageLargerThanOnePieceIsFilteredAlongWholeLines)
{
    MemoryHost host;
    const Rect r{0, 0, 1500, 1000};
    // Guards the point of the test: if the piece size grew beyond these 1.5 million pixels, the
    // image would fit into one piece and nothing would be checked.
    ASSERT_GT(int64_t(r.x1) * r.y1, DomainTransformBlurFilter_GaussDeriv::kStripPixels);
    const DepthCase& d = kDepths[1];
    // A small generator, advanced on every call, gives repeatable noise. Its top four bits, 0 to
    // 15, add at most 0.075 to a pattern of 0, 0.3 or 0.6.
    uint32_t seed = 11;
    LayerPtr img = MakeImage(d, r, [&](int x, int y, int c) {
        seed = seed * 1664525u + 1013904223u;
        return (x / 40 + y / 30 + c) % 3 * 0.3 + double(seed >> 28) / 200.0;
    });
    const float sigma = 2.5f, scale = 7.0f;
    for (int axis = 0; axis < 2; ++axis) {
        SCOPED_TRACE(axis == 0 ? "along x" : "along y");
        auto g = std::make_shared<DomainTransformBlurFilter_GaussDeriv>(std::make_shared<FilterLayer>(img.get()), sigma,
                                                                        axis == 0, axis == 1, scale);
        // Restricts the node to one axis, as Expand does, and the sigma of the other axis is
        // cleared too. Otherwise smoothing across the lines would enter and the line-by-line
        // reference would not apply.
        g->passSelector = axis == 0 ? 1 : 2;
        if (axis == 0)
            g->sigmaY = 0.0f;
        else
            g->sigmaX = 0.0f;
        LayerPtr out = MakeMemoryLayer(r, 32, 1, {0, 1, 2, 3}, 1);
        *out->MutableBounds() = r;
        FilterBase::RenderCpuInto(*g, host, *out);

        DericheCoefficients k;
        k.Setup(sigma, 1, 3);
        // Along x there are 1000 lines of 1500 samples, along y 1500 lines of 1000.
        const int n = axis == 0 ? r.x1 : r.y1, lines = axis == 0 ? r.y1 : r.x1;
        std::vector<float> line(size_t(n) * 4), derivative(size_t(n) * 4);
        std::vector<double> scratch(static_cast<size_t>(n));
        double worst = 0;
        for (int l = 0; l < lines; ++l) {
            // Copies a complete row or column, four channels interleaved, scaled by the depth's
            // maximum to the range the distances are computed in.
            for (int j = 0; j < n; ++j)
                for (int c = 0; c < 4; ++c)
                    line[size_t(j) * 4 + size_t(c)] =
                        float(Get(*img, axis == 0 ? j : l, axis == 0 ? l : j, c) / d.max);
            // Each channel is filtered on its own: start at offset c and step four floats at a
            // time.
            for (int c = 0; c < 4; ++c)
                GaussConvolveDispatchGeneric(line.data() + c, derivative.data() + c, scratch.data(), 32, 1, n, n, 4, 4,
                                             0, k);
            for (int j = 0; j < n; ++j) {
                double sum = 0;
                for (int c = 0; c < 4; ++c)
                    sum += std::fabs(derivative[size_t(j) * 4 + size_t(c)]);
                // With channel magnitudes of 0.1, 0.2, 0 and 0 and the scale of 7 this gives 1 + 7
                // * 0.3 = 3.1.
                const double expected = 1.0 + scale * sum;
                const double got = GetFloat(*out, axis == 0 ? j : l, axis == 0 ? l : j);
                // The error is relative. The expected distance is at least 1, so the division is
                // harmless.
                worst = std::max(worst, std::fabs(got - expected) / expected);
            }
        }
        // The vector builds of the line kernel sum in another order.
        EXPECT_LT(worst, 1e-5);
    }
}

// The skin graph's smoothing pair: two blurs over one guide that differ only
// in their range sigma, i.e. in the scale of their derivative distances.
// guide2, when set, is a second leaf over a copy of the image for the second
// blur, so that nothing can be shared; edges, when set, is added to the
// first blur's distances as the edge map is.
std::shared_ptr<BlurLayersFilter<DomainTransformBlurFilter>> SmoothingPair(Layer* image, Layer* guide2, Layer* edges)
{
    // Both blurs hang from this one leaf, and that common input is what lets the prepared graph
    // use the same cross blurs for both. The scales still differ: 5 / 0.4 = 12.5 and 5 / 0.1 = 50.
    auto leaf = std::make_shared<FilterLayer>(image);
    auto mix = std::make_shared<BlurLayersFilter<DomainTransformBlurFilter>>(
        leaf, DomainTransformParams(5, 5, 0.4f, 3), DomainTransformParams(5, 5, 0.1f, 3), 0.0f, 0.85f);
    mix->blur1->derivativeSigma = 1.5f;
    mix->blur2->derivativeSigma = 1.5f;
    if (guide2) {
        // The old input has to go first; added behind it, the new leaf would become a guide and
        // the picture would still come from the shared leaf.
        mix->blur2->ClearInputs();
        mix->blur2->AddInput(std::make_shared<FilterLayer>(guide2));
    }
    if (edges) {
        mix->blur1->AddInput(std::make_shared<FilterLayer>(edges));
        // Without this the second input would be read as a guide and replace the picture in the
        // distance computation.
        mix->blur1->secondInputIsGuide = false;
        mix->blur1->edgeScale = 0.7f;
    }
    return mix;
}

// Distinct nodes of the prepared graph with the name.
int CountNodes(const FilterPtr& top, const char* name)
{
    // Counts by name over the walker's visits, so a node used by two consumers has to be visited
    // once for the totals to tell sharing from copies.
    int n = 0;
    for (FilterGraphWalker w(top); w; w.Next())
        n += std::strcmp(w.Current()->Name(), name) == 0;
    return n;
}

TEST(DomainTransformDerivative, TwoBlursOverOneGuideShareTheBlursAcross)
{
    const Rect r{0, 0, 90, 62};
    for (const DepthCase& d : {kDepths[0], kDepths[1], kDepths[4]}) {
        for (bool withEdges : {false, true}) {
            SCOPED_TRACE(std::string(d.name) + (withEdges ? " with edges" : ""));
            uint32_t seed = 3;
            LayerPtr img = MakeImage(d, r, [&](int x, int y, int c) {
                seed = seed * 1664525u + 1013904223u;
                return (x < 40 ? 0.2 : 0.7) + (y > 30) * 0.1 * c + double(seed >> 28) / 300.0;
            });
            LayerPtr copy = MakeImage(d, r, [&](int x, int y, int c) { return Get(*img, x, y, c) / d.max; });
            // The copy must match exactly, since the test puts any difference between the two
            // renders down to sharing.
            ASSERT_TRUE(SamePixels(*img, *copy, r));
            LayerPtr edges = MakeImage(d, r, [&](int x, int y, int c) { return ((x + 2 * y + c) % 7) / 7.0; });
            Layer* e = withEdges ? edges.get() : nullptr;

            MemoryHost host;
            // These two graphs are prepared only to be counted. The renders further down build
            // their own pairs, as preparing changes the nodes.
            FilterPtr shared = FilterBase::PrepareGraph(SmoothingPair(img.get(), nullptr, e), host, nullptr, nullptr);
            FilterPtr apart = FilterBase::PrepareGraph(SmoothingPair(img.get(), copy.get(), e), host, nullptr, nullptr);
            // Each blur keeps its own two derivative stages (their scales
            // differ); the blurs across the axes are one per axis.
            EXPECT_EQ(CountNodes(shared, "domainTransformBlur Gaussian Deriv"), 4);
            EXPECT_EQ(CountNodes(shared, "gaussianConvolve"), 2);
            EXPECT_EQ(CountNodes(apart, "domainTransformBlur Gaussian Deriv"), 4);
            EXPECT_EQ(CountNodes(apart, "gaussianConvolve"), 4);

            // The counter keeps running across renders, so each render's share is a difference:
            // the first from before, the second also less the first render's lines.
            const uint64_t before = DTDerivativeLinesFiltered();
            LayerPtr one = Render(SmoothingPair(img.get(), nullptr, e), host, *img, r);
            const uint64_t sharedLines = DTDerivativeLinesFiltered() - before;
            LayerPtr two = Render(SmoothingPair(img.get(), copy.get(), e), host, *img, r);
            const uint64_t apartLines = DTDerivativeLinesFiltered() - before - sharedLines;
            EXPECT_TRUE(SamePixels(*one, *two, r));
            // Over one guide the first derivative stage of each axis filters
            // its lines for both blurs, which take their own distances.
            EXPECT_GE(sharedLines, uint64_t(r.x1 - r.x0 + r.y1 - r.y0));
            // Sharing must halve the work and not just change the graph. For 90 by 62 pixels one
            // set of lines is 62 rows and 90 columns, 152 in all; without sharing each blur
            // filters its own set.
            EXPECT_EQ(apartLines, 2 * sharedLines);
            // Both blurs reach the result: it is not the image.
            EXPECT_GT(MaxDiff(*one, *img, r), 0.0);
        }
    }
}

} // namespace
} // namespace VQ::Test::DT
