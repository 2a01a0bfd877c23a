// The derivative distances made line by line straight from the guide: to the
// bit what the float-copy road makes (the guide converted to floats with
// white 1.0, the float line kernel over the copy into a derivative image, the
// distance kernel over that image), in every depth, instruction-set build,
// axis and derivative order, over output rects at the guide's borders and
// inside it, through the node over tiles and at any thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "ip/blur/DomainTransformDerivativeLines.h"
#include "ip/blur/DomainTransformKernels.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/blur/SampleUnit.h"
#include "ip/core/LayerView.h"
#include "test_dt_support.h"

namespace VQ::Test::DT {
namespace {

// The line builds: generic, SSE2 (the SSE words), AVX, AVX+FMA.
std::vector<Build> LineBuilds()
{
    std::vector<Build> b{kGeneric, {"SSE2", kCpuSSE2}, {"SSE4.1", kSse41Word}};
    for (const Build& v : {Build{"AVX", kSse41Word | kCpuAVX}, Build{"AVX+FMA", kSse41Word | kCpuAVX | kCpuAVX2FMA}})
        if (HostRuns(v.word))
            b.push_back(v);
    return b;
}

// Colour steps of different positions per channel under noise, on a rect
// that does not start at the origin: the derivative differs per channel and
// along both axes.
LayerPtr Guide(const DepthCase& d, const Rect& r, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 0.08);
    return MakeImage(d, r, [&](int x, int y, int c) {
        const double step = ((x + 7 * c) / 11 + (y + 5 * c) / 9) % 3 * 0.3;
        const double v = step + u(rng);
        return d.depth == Depth::S16 ? v * 1.6 - 0.7 : v;  // signed samples below zero too
    });
}

// The float-copy road over out: the guide's needed region as floats, the
// worker's float derivative, then the distances.
LayerPtr FloatCopyRoad(MemoryHost& host, const Layer& guide, const Rect& out, float sigma, int order, bool alongX,
                       float scale)
{
    const int32_t m = GaussianMargin(sigma);
    const Rect need = Intersection(GrowByMargins(out, alongX ? m : 0, alongX ? 0 : m), *guide.Rect());
    LayerPtr floats = MakeMemoryLayer(need, 32, 1);
    DTToFloatDispatch(guide, *floats, need);
    LayerPtr derivative = MakeMemoryLayer(out, 32, 1);
    {
        GaussianConvolveWorker worker(host, *floats, *derivative, alongX ? sigma : 0.0f, alongX ? 0.0f : sigma,
                                      alongX ? order : 0, alongX ? 0 : order, 3, 3);
        worker.Run();
    }
    LayerPtr distances = MakeMemoryLayer(out, 32, 1, {0, 1, 2, 3}, 1);
    DTDerivImageDispatchX(*derivative, DTImageParams{scale, false}, *distances, out);
    return distances;
}

// Pixels of two one-channel float layers over r whose bits differ.
int64_t DifferentFloats(const Layer& a, const Layer& b, const Rect& r)
{
    int64_t n = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        n += std::memcmp(a.PixelAddress(r.x0, y), b.PixelAddress(r.x0, y), size_t(r.x1 - r.x0) * 4) != 0;
    return n;
}

struct Case {
    float sigma;
    int order;
    Rect out;  // inside the guide rect kGuide
};
const Rect kGuide{-13, 6, 190, 83};  // 203 x 77
const Case kCases[] = {
    {1.5f, 1, kGuide},                    // the whole guide: both ends clipped
    {4.0f, 1, Rect{-13, 6, 60, 40}},      // at the guide's first corner
    {2.5f, 1, Rect{21, 30, 190, 83}},     // at its far corner
    {3.0f, 2, Rect{40, 20, 101, 59}},     // inside, margins on every side
    {0.6f, 1, Rect{100, 50, 101, 51}},    // one pixel
};

// The vector loads make the float conversion's quotients without dividing:
// every sample of every integer depth, against the float division.
TEST(SampleUnit, ProductAndTableGiveEverySamplesQuotient)
{
    auto check = [](auto tag, int32_t lo, int32_t hi, float white) {
        constexpr Depth D = decltype(tag)::value;
        int64_t wrong = 0;
        for (int32_t v = lo; v <= hi; ++v) {
            const float quotient = SampleUnit<D>::kDivide ? float(v) / white : float(v) * (1.0f / white);
            wrong += ToUnitFloat<D>(float(v)) != quotient;
            wrong += ToUnitFloatByProduct<D>(v) != quotient;
            if constexpr (D == Depth::U8)
                wrong += kUnitTable8[size_t(v)] != double(quotient);
        }
        return wrong;
    };
    EXPECT_EQ(check(std::integral_constant<Depth, Depth::U8>{}, 0, 255, 255.0f), 0);
    EXPECT_EQ(check(std::integral_constant<Depth, Depth::U16>{}, 0, 65535, 65535.0f), 0);
    EXPECT_EQ(check(std::integral_constant<Depth, Depth::U15>{}, 0, 65535, 32768.0f), 0);
    EXPECT_EQ(check(std::integral_constant<Depth, Depth::S16>{}, -32768, 32767, 16384.0f), 0);
    // A product of the float reciprocal would not do: it is off for some.
    int64_t off = 0;
    for (int v = 0; v < 256; ++v)
        off += float(v) * (1.0f / 255.0f) != float(v) / 255.0f;
    EXPECT_GT(off, 0);
}

TEST(DerivativeLines, DistancesEqualTheFloatCopyRoadInEveryDepthBuildAndAxis)
{
    MemoryHost host;
    for (const DepthCase& d : kDepths) {
        LayerPtr guide = Guide(d, kGuide, 3);
        for (const Build& b : LineBuilds()) {
            VQ::Testing::ScopedCpuFeatures force(b.word);
            for (const Case& c : kCases)
                for (int axis = 0; axis < 2; ++axis) {
                    SCOPED_TRACE(std::string(d.name) + " " + b.name + (axis == 0 ? " along x" : " along y") +
                                 " sigma " + std::to_string(c.sigma) + " order " + std::to_string(c.order));
                    const float scale = 9.0f;
                    LayerPtr want = FloatCopyRoad(host, *guide, c.out, c.sigma, c.order, axis == 0, scale);
                    // The guide over exactly what the lines read, as a graph hands it over.
                    const int32_t m = GaussianMargin(c.sigma);
                    LayerPtr view = MakeLayerView(
                        *guide, Intersection(GrowByMargins(c.out, axis == 0 ? m : 0, axis == 0 ? 0 : m), kGuide));
                    LayerPtr got = MakeMemoryLayer(c.out, 32, 1, {0, 1, 2, 3}, 1);
                    DTDerivativeDistances(host, *view, *got, c.sigma, c.order, axis == 0, scale);
                    EXPECT_EQ(DifferentFloats(*want, *got, c.out), 0);
                    // Two scales from the same lines, as two blurs over one
                    // guide take them: each as its own road makes it.
                    const float other = 2.5f;
                    LayerPtr wantOther = FloatCopyRoad(host, *guide, c.out, c.sigma, c.order, axis == 0, other);
                    LayerPtr first = MakeMemoryLayer(c.out, 32, 1, {0, 1, 2, 3}, 1);
                    LayerPtr second = MakeMemoryLayer(c.out, 32, 1, {0, 1, 2, 3}, 1);
                    DTDerivativeDistances(host, *view, *first, c.sigma, c.order, axis == 0, scale, second.get(),
                                          other);
                    EXPECT_EQ(DifferentFloats(*want, *first, c.out), 0) << "the first of two";
                    EXPECT_EQ(DifferentFloats(*wantOther, *second, c.out), 0) << "the second of two";
                    // Not a flat answer: the guide's steps show.
                    EXPECT_GT(GetFloat(*got, c.out.x0, c.out.y0) + GetFloat(*got, c.out.x1 - 1, c.out.y1 - 1) +
                                  GetFloat(*got, (c.out.x0 + c.out.x1) / 2, (c.out.y0 + c.out.y1) / 2),
                              3.0f);
                }
        }
    }
}

// Through the node: tiles of the output, each with the input region the graph
// gives it (the tile grown by the margin along the axis: a tile's lines end
// there, as the recursion's margins have it), at one thread and at more
// threads than parts of small tiles.
TEST(DerivativeLines, NodeTilesAtAnyThreadCountGiveTheFloatCopyRoadsDistances)
{
    MemoryHost host;
    const DepthCase& d = kDepths[1];
    const Rect r{0, 0, 300, 170};
    LayerPtr guide = Guide(d, r, 8);
    const float sigma = 2.0f, scale = 5.5f;
    for (int axis = 0; axis < 2; ++axis) {
        SCOPED_TRACE(axis == 0 ? "along x" : "along y");
        const Rect tiles[] = {{0, 0, 128, 64}, {128, 0, 300, 64}, {0, 64, 128, 170}, {128, 64, 300, 170},
                              {37, 11, 38, 160}};
        for (uint64_t threads : {1u, 3u, 40u}) {
            host.SetThreadCount(threads);
            for (const Rect& t : tiles) {
                auto g = std::make_shared<DomainTransformBlurFilter_GaussDeriv>(std::make_shared<FilterLayer>(guide.get()),
                                                                                sigma, axis == 0, axis == 1, scale);
                g->passSelector = axis == 0 ? 1 : 2;
                (axis == 0 ? g->sigmaY : g->sigmaX) = 0.0f;
                LayerPtr out = MakeMemoryLayer(t, 32, 1, {0, 1, 2, 3}, 1);
                *out->MutableBounds() = r;
                FilterBase::RenderCpuInto(*g, host, *out);
                LayerPtr want = FloatCopyRoad(host, *guide, t, sigma, 1, axis == 0, scale);
                EXPECT_EQ(DifferentFloats(*want, *out, t), 0)
                    << threads << " threads, tile " << t.x0 << "," << t.y0 << " " << t.x1 << "," << t.y1;
            }
        }
    }
    host.SetThreadCount(0);
}

TEST(DerivativeLines, GuideShortOfTheOutputOrAFourChannelOutputIsRefused)
{
    MemoryHost host;
    const DepthCase& d = kDepths[1];
    LayerPtr guide = Guide(d, kGuide, 1);
    const Rect out{20, 20, 60, 60};
    // The guide does not reach the output's first column: refused before a
    // band runs. (A margin clipped by the guide's end is its border, where
    // the end samples repeat.)
    LayerPtr narrow = MakeLayerView(*guide, Rect{21, 20, 90, 60});
    LayerPtr distances = MakeMemoryLayer(out, 32, 1, {0, 1, 2, 3}, 1);
    EXPECT_THROW(DTDerivativeDistances(host, *narrow, *distances, 2.0f, 1, true, 1.0f), VQ::Exception);
    EXPECT_THROW(DTDerivativeDistances(host, *MakeLayerView(*guide, Rect{20, 21, 60, 67}), *distances, 2.0f, 1,
                                       false, 1.0f),
                 VQ::Exception);
    EXPECT_NO_THROW(DTDerivativeDistances(host, *MakeLayerView(*guide, Rect{20, 13, 60, 67}), *distances, 2.0f, 1,
                                          false, 1.0f));
    LayerPtr four = MakeMemoryLayer(out, 32, 1);
    EXPECT_THROW(DTDerivativeDistances(host, *guide, *four, 2.0f, 1, true, 1.0f), VQ::Exception);
    LayerPtr three = MakeMemoryLayer(kGuide, 8, 255, {0, 1, 2, 3}, 3);
    EXPECT_FALSE(DTDerivativeLinesTake(*three));
    EXPECT_TRUE(DTDerivativeLinesTake(*guide));
}

} // namespace
} // namespace VQ::Test::DT
