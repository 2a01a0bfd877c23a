// The domain-transform CPU kernels: every vector build against the generic
// build on the same inputs, the values the arithmetic fixes exactly, rounding
// and saturation per depth, and the planar and float conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "ip/blur/DomainTransformKernels.h"
#include "test_dt_support.h"

namespace VQ::Test::DT {
namespace {

// Random four-channel samples covering the depth's range (S16 also negative).
LayerPtr RandomImage(const DepthCase& d, const Rect& r, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(d.depth == Depth::S16 ? -1.0 : 0.0, 1.0);
    return MakeImage(d, r, [&](int, int, int) { return u(rng); });
}

LayerPtr FloatLayer(const Rect& r, const std::function<float(int, int)>& fn)
{
    LayerPtr l = MakeMemoryLayer(r, 32, 1, {0, 1, 2, 3}, 1);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            float v = fn(x, y);
            std::memcpy(l->PixelAddress(x, y), &v, 4);
        }
    return l;
}

std::vector<Build> AllBuilds()
{
    std::vector<Build> b{kGeneric};
    b.insert(b.end(), std::begin(kVectorBuilds), std::end(kVectorBuilds));
    return b;
}

// --- distance images -------------------------------------------------------

LayerPtr Distances(const Layer& in, const Rect& out, DTImageKernel k, float scale, CpuFeatures word)
{
    VQ::Testing::ScopedCpuFeatures force(word);
    LayerPtr o = FloatLayer(out, [](int, int) { return -7.0f; });
    DTDerivImageRender(DTDepthOf(in), k, ImageView::FromLayer(*o), ImageView::FromLayer(in), out, scale);
    return o;
}

TEST(DTDistanceImage, VectorBuildsAgreeWithGenericInTheLastBits)
{
    const Rect r{3, 5, 40, 29};
    const float scale = 2.5f;
    for (const DepthCase& d : kDepths) {
        LayerPtr img = RandomImage(d, r, 11);
        for (DTImageKernel k : {DTImageKernel::Magnitude, DTImageKernel::X, DTImageKernel::Y}) {
            LayerPtr ref = Distances(*img, r, k, scale, kGeneric.word);
            for (const Build& b : kVectorBuilds) {
                LayerPtr got = Distances(*img, r, k, scale, b.word);
                double worst = 0;
                for (int32_t y = r.y0; y < r.y1; ++y)
                    for (int32_t x = r.x0; x < r.x1; ++x)
                        worst = std::max(worst, double(std::fabs(GetFloat(*got, x, y) - GetFloat(*ref, x, y))));
                // Each term carries at most a few units of 2^-24; D reaches 1 + 4 * scale.
                EXPECT_LE(worst, 4e-6) << d.name << " kernel " << int(k) << " " << b.name;
            }
        }
    }
}

TEST(DTDistanceImage, FlatIsExactlyOneAndTheFullStepExactlyOnePlusThreeScale)
{
    const Rect r{0, 0, 9, 6};
    const float scale = 0.7f;
    const float step = 1.0f + 3.0f * scale;
    for (const DepthCase& d : kDepths) {
        LayerPtr flat = MakeImage(d, r, [](int, int, int c) { return 0.1 + 0.2 * c; });
        // Full-range step to the right neighbour (and the row below) in the
        // first three channels; alpha stays.
        LayerPtr steps = MakeImage(d, r, [](int x, int y, int c) { return c == 3 ? 0.5 : double((x + y) % 2); });
        for (const Build& b : AllBuilds()) {
            for (DTImageKernel k : {DTImageKernel::X, DTImageKernel::Y}) {
                LayerPtr o = Distances(*flat, r, k, scale, b.word);
                LayerPtr s = Distances(*steps, r, k, scale, b.word);
                for (int32_t y = r.y0; y < r.y1; ++y)
                    for (int32_t x = r.x0; x < r.x1; ++x) {
                        EXPECT_EQ(GetFloat(*o, x, y), 1.0f) << d.name << " " << b.name;
                        const bool last = k == DTImageKernel::X ? x == r.x1 - 1 : y == r.y1 - 1;
                        // The neighbour clamps onto the pixel on the last column (row).
                        EXPECT_EQ(GetFloat(*s, x, y), last ? 1.0f : step) << d.name << " " << b.name << " " << x << "," << y;
                    }
            }
        }
    }
}

TEST(DTDistanceImage, AlphaCountsAndNegativeSamplesCountByMagnitude)
{
    const Rect r{0, 0, 2, 1};
    const DepthCase& s16 = kDepths[2];
    LayerPtr alpha = MakeImage(kDepths[1], r, [](int x, int, int c) { return c == 3 ? x * 0.5 : 0.3; });
    LayerPtr neg = MakeImage(s16, r, [](int, int, int c) { return c == 1 ? -1.0 : 0.0; });
    for (const Build& b : AllBuilds()) {
        EXPECT_GT(GetFloat(*Distances(*alpha, r, DTImageKernel::X, 1.0f, b.word), 0, 0), 1.0f) << b.name;
        EXPECT_EQ(GetFloat(*Distances(*neg, r, DTImageKernel::Magnitude, 0.25f, b.word), 1, 0), 1.25f) << b.name;
    }
}

TEST(DTDistanceImage, BandsOutsideTheInputClampAndOddBandsMatchTheWhole)
{
    const Rect in{0, 0, 20, 12};
    for (const DepthCase& d : kDepths) {
        LayerPtr img = RandomImage(d, in, 5);
        for (const Build& b : AllBuilds()) {
            LayerPtr whole = Distances(*img, in, DTImageKernel::Y, 1.5f, b.word);
            // One-column and one-row bands, the last column alone.
            for (Rect band : {Rect{19, 0, 20, 12}, Rect{0, 11, 20, 12}, Rect{7, 3, 8, 4}}) {
                LayerPtr part = Distances(*img, band, DTImageKernel::Y, 1.5f, b.word);
                EXPECT_TRUE(SamePixels(*whole, *part, band)) << d.name << " " << b.name;
            }
            // A band reaching past the input reads clamped pixels.
            LayerPtr wide = Distances(*img, {-2, -1, 22, 13}, DTImageKernel::X, 1.5f, b.word);
            LayerPtr x = Distances(*img, in, DTImageKernel::X, 1.5f, b.word);
            EXPECT_EQ(GetFloat(*wide, 0, -1), GetFloat(*x, 0, 0));
            EXPECT_EQ(GetFloat(*wide, 5, 12), GetFloat(*x, 5, 11));
            EXPECT_EQ(GetFloat(*wide, -2, 4), 1.0f);  // both reads clamp onto column 0
            EXPECT_EQ(GetFloat(*wide, 21, 12), 1.0f);
        }
    }
}

TEST(DTDistanceImage, FloatInputNeedsNoAlignment)
{
    const Rect r{0, 0, 13, 7};
    LayerPtr img = RandomImage(kDepths[0], r, 9);
    // The same pixels four bytes off any 16-byte boundary.
    std::vector<uint8_t> store(size_t(13 * 16 * 7 + 64));
    uint8_t* base = store.data() + (16 - reinterpret_cast<uintptr_t>(store.data()) % 16) % 16 + 4;
    for (int32_t y = 0; y < 7; ++y)
        std::memcpy(base + y * 13 * 16, img->PixelAddress(0, y), 13 * 16);
    ImageView odd{r, base, 13 * 16};
    for (const Build& b : AllBuilds()) {
        for (DTImageKernel k : {DTImageKernel::Magnitude, DTImageKernel::X, DTImageKernel::Y}) {
            LayerPtr ref = Distances(*img, r, k, 3.0f, b.word);
            LayerPtr o = FloatLayer(r, [](int, int) { return 0.0f; });
            VQ::Testing::ScopedCpuFeatures force(b.word);
            DTDerivImageRender(Depth::F, k, ImageView::FromLayer(*o), odd, r, 3.0f);
            EXPECT_TRUE(SamePixels(*ref, *o, r)) << b.name;
        }
        // The passes read and write float pixels off the boundary as well.
        LayerPtr w = FloatLayer(r, [](int x, int y) { return 0.1f * float((x + 2 * y) % 9); });
        for (int pass : {1, 2}) {
            LayerPtr ref = MakeMemoryLayer(r, 32, 1);
            MemoryHost host(1);
            VQ::Testing::ScopedCpuFeatures force(b.word);
            DTPassViews v;
            v.picture = ImageView::FromLayer(*img);
            v.weights = ImageView::FromLayer(*w);
            v.output = ImageView::FromLayer(*ref);
            DTBlurPassRender(Depth::F, pass, host, v, r, 0);
            std::vector<uint8_t> outStore(store.size());
            uint8_t* outBase = outStore.data() + (16 - reinterpret_cast<uintptr_t>(outStore.data()) % 16) % 16 + 4;
            v.picture = odd;
            v.output = ImageView{r, outBase, 13 * 16};
            DTBlurPassRender(Depth::F, pass, host, v, r, 0);
            for (int32_t y = 0; y < 7; ++y)
                EXPECT_EQ(std::memcmp(ref->PixelAddress(0, y), outBase + y * 13 * 16, 13 * 16), 0) << b.name << " pass " << pass;
        }
    }
}

// The AVX2 distances sum each pixel's terms in the order of the SSE4.1
// build's dot product: the same floats to the bit, over runs of eight and the
// pixels left over, bands off the input's origin, and the clamped border.
TEST(DTDistanceImage, Avx2IsTheSse41BuildToTheBit)
{
    if (kVectorBuilds.size() < 4)
        GTEST_SKIP() << "this processor has no AVX2";
    const Build& sse41 = kVectorBuilds[2];
    const Build& avx2 = kVectorBuilds[3];
    const Rect in{-3, 2, 38, 13};  // 41 x 11
    for (const DepthCase& d : kDepths) {
        LayerPtr img = RandomImage(d, in, 31);
        // Equal neighbours (a distance of exactly one) among the noise.
        for (int32_t x = in.x0; x < in.x1; x += 5)
            std::memcpy(img->PixelAddress(x, 4), img->PixelAddress(x, 5), size_t(d.bits / 2));
        for (DTImageKernel k : {DTImageKernel::Magnitude, DTImageKernel::X, DTImageKernel::Y}) {
            for (Rect band : {in, Rect{-1, 3, 30, 9}, Rect{-5, 0, 40, 14}, Rect{4, 6, 13, 7}}) {
                SCOPED_TRACE(std::string(d.name) + " kernel " + std::to_string(int(k)) + " band x " +
                             std::to_string(band.x0) + ".." + std::to_string(band.x1));
                for (float scale : {2.5f, 0.1f}) {
                    LayerPtr ref = Distances(*img, band, k, scale, sse41.word);
                    LayerPtr got = Distances(*img, band, k, scale, avx2.word);
                    EXPECT_TRUE(SamePixels(*ref, *got, band));
                }
            }
        }
    }
}

TEST(DTDistanceImage, UnsupportedDepthOrChannelsThrow)
{
    LayerPtr odd = MakeMemoryLayer({0, 0, 4, 4}, 12, 4095);
    LayerPtr o = FloatLayer({0, 0, 4, 4}, [](int, int) { return 0.0f; });
    EXPECT_THROW(DTDerivImageDispatchX(*odd, {1.0f, true}, *o, {0, 0, 4, 4}), VQ::Exception);
    EXPECT_THROW(DTAddEdgesDispatch(*odd, *o, *o, {0, 0, 4, 4}, 1.0f), VQ::Exception);
    EXPECT_THROW(DTDepthOf(*odd), VQ::Exception);
    // A one-channel layer is not read as four channels.
    EXPECT_THROW(DTDerivImageDispatchX(*o, {1.0f, true}, *o, {0, 0, 4, 4}), VQ::Exception);
    EXPECT_THROW(DTToFloatDispatch(*o, *o, {0, 0, 4, 4}), VQ::Exception);
}

// --- edge addition ---------------------------------------------------------

TEST(DTAddEdges, BuildsAgreeAndZeroEdgesCopyTheDistances)
{
    const Rect r{0, 0, 17, 9};
    LayerPtr dist = FloatLayer(r, [](int x, int y) { return 1.0f + 0.37f * float((x * 7 + y) % 5); });
    for (const DepthCase& d : kDepths) {
        LayerPtr edges = RandomImage(d, r, 21);
        LayerPtr zero = MakeImage(d, r, [](int, int, int) { return 0.0; });
        LayerPtr ref = FloatLayer(r, [](int, int) { return 0.0f; });
        {
            VQ::Testing::ScopedCpuFeatures force(kGeneric.word);
            DTAddEdgesDispatch(*edges, *dist, *ref, r, 0.8f);
        }
        for (const Build& b : AllBuilds()) {
            VQ::Testing::ScopedCpuFeatures force(b.word);
            LayerPtr got = FloatLayer(r, [](int, int) { return 0.0f; });
            DTAddEdgesDispatch(*edges, *dist, *got, r, 0.8f);
            for (int32_t y = 0; y < r.y1; ++y)
                for (int32_t x = 0; x < r.x1; ++x)
                    EXPECT_NEAR(GetFloat(*got, x, y), GetFloat(*ref, x, y), 2e-6) << d.name << " " << b.name;
            DTAddEdgesDispatch(*zero, *dist, *got, r, 0.8f);
            EXPECT_TRUE(SamePixels(*got, *dist, r));
            DTAddEdgesDispatch(*edges, *dist, *got, r, 0.0f);
            EXPECT_TRUE(SamePixels(*got, *dist, r));
        }
    }
}

// The AVX2 edge addition is the SSE4.1 build's to the bit: runs of eight and
// the pixels left over, a band off the layers' origin.
TEST(DTAddEdges, Avx2IsTheSse41BuildToTheBit)
{
    if (kVectorBuilds.size() < 4)
        GTEST_SKIP() << "this processor has no AVX2";
    const Rect r{5, -2, 5 + 27, 9};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(1.0f, 6.0f);
    LayerPtr dist = FloatLayer(r, [&](int, int) { return u(rng); });
    for (const DepthCase& d : kDepths) {
        LayerPtr edges = RandomImage(d, r, 23);
        for (Rect band : {r, Rect{6, 0, 31, 7}, Rect{12, 3, 21, 4}}) {
            for (float scale : {0.8f, 3.0f}) {
                LayerPtr got[2];
                for (int i = 0; i < 2; ++i) {
                    VQ::Testing::ScopedCpuFeatures force(kVectorBuilds[i == 0 ? 2 : 3].word);
                    got[i] = FloatLayer(r, [](int, int) { return -1.0f; });
                    DTAddEdgesDispatch(*edges, *dist, *got[i], band, scale);
                }
                EXPECT_TRUE(SamePixels(*got[0], *got[1], r)) << d.name << " band x " << band.x0 << ".." << band.x1;
            }
        }
    }
}

// --- recursive passes --------------------------------------------------------

// Runs one pass over band of out (rect outRect) from the picture and weights.
LayerPtr RunPass(int pass, const Layer& picture, const Layer& weights, const Rect& outRect, const Rect& band,
                 CpuFeatures word, Depth d)
{
    VQ::Testing::ScopedCpuFeatures force(word);
    LayerPtr out = MakeMemoryLayer(outRect, picture.BitsPerChannel(), picture.WhiteValue());
    MemoryHost host(1);
    DTPassViews v;
    v.picture = ImageView::FromLayer(picture);
    v.weights = ImageView::FromLayer(weights);
    v.output = ImageView::FromLayer(*out);
    DTBlurPassRender(d, pass, host, v, band, 0);
    return out;
}

TEST(DTBlurPass, VectorBuildsMatchGenericFloatExactlyIntegersWithinOne)
{
    const Rect r{2, 1, 45, 38};
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    LayerPtr w = FloatLayer(r, [&](int, int) { return u(rng); });
    for (const DepthCase& d : kDepths) {
        LayerPtr img = RandomImage(d, r, 17);
        for (int pass : {1, 2}) {
            // Pass 1 writes inner columns of every row, pass 2 inner rows.
            const Rect band = pass == 1 ? Rect{9, 1, 40, 38} : Rect{2, 6, 45, 31};
            LayerPtr ref = RunPass(pass, *img, *w, band, band, kGeneric.word, d.depth);
            for (const Build& b : {kVectorBuilds[0], kVectorBuilds[2]}) {
                LayerPtr got = RunPass(pass, *img, *w, band, band, b.word, d.depth);
                if (d.depth == Depth::F)
                    EXPECT_TRUE(SamePixels(*ref, *got, band)) << d.name << " pass " << pass << " " << b.name;
                else
                    EXPECT_LE(MaxDiff(*ref, *got, band), 1.0) << d.name << " pass " << pass << " " << b.name;
            }
        }
    }
}

TEST(DTBlurPass, BandsAndLineGroupsDoNotChangeTheResult)
{
    const Rect r{0, 0, 29, 23};
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0.2f, 1.0f);
    LayerPtr w = FloatLayer(r, [&](int, int) { return u(rng); });
    for (const Build& b : AllBuilds()) {
        for (const DepthCase& d : kDepths) {
            LayerPtr img = RandomImage(d, r, 2);
            for (int pass : {1, 2}) {
                LayerPtr whole = RunPass(pass, *img, *w, r, r, b.word, d.depth);
                // Single lines and a band ending at the line's end.
                const Rect parts[] = {pass == 1 ? Rect{0, 5, 29, 6} : Rect{5, 0, 6, 23},
                                      pass == 1 ? Rect{20, 7, 29, 18} : Rect{7, 14, 18, 23},
                                      pass == 1 ? Rect{3, 0, 11, 23} : Rect{0, 3, 29, 11}};
                for (const Rect& p : parts) {
                    LayerPtr part = RunPass(pass, *img, *w, p, p, b.word, d.depth);
                    EXPECT_TRUE(SamePixels(*whole, *part, p)) << d.name << " pass " << pass << " " << b.name;
                }
            }
        }
    }
}

TEST(DTBlurPass, ZeroWeightsCopyAndUnitWeightsSpreadTheFirstPixel)
{
    const Rect r{0, 0, 11, 6};
    LayerPtr zero = FloatLayer(r, [](int, int) { return 0.0f; });
    LayerPtr one = FloatLayer(r, [](int, int) { return 1.0f; });
    for (const DepthCase& d : kDepths) {
        LayerPtr img = RandomImage(d, r, 31);
        for (const Build& b : AllBuilds()) {
            for (int pass : {1, 2}) {
                LayerPtr copy = RunPass(pass, *img, *zero, r, r, b.word, d.depth);
                EXPECT_TRUE(SamePixels(*img, *copy, r)) << d.name << " " << b.name;
                if (d.depth == Depth::F)
                    continue;
                LayerPtr flat = RunPass(pass, *img, *one, r, r, b.word, d.depth);
                for (int32_t y = 0; y < r.y1; ++y)
                    for (int32_t x = 0; x < r.x1; ++x)
                        for (int c = 0; c < 4; ++c)
                            EXPECT_EQ(Get(*flat, x, y, c), pass == 1 ? Get(*img, 0, y, c) : Get(*img, x, 0, c))
                                << d.name << " " << b.name;
            }
        }
    }
}

// Two-pixel rows [a, b] with weight w between them: the second pixel is
// stored from (a - b) * w + b, the first from the backward step.
TEST(DTBlurPass, RoundingAndSaturationPerBuild)
{
    struct Case {
        int depthIndex;
        double a, b;
        float w;
        double genericSecond, vectorSecond;
        double genericFirst, vectorFirst;
    } cases[] = {
        {1, 5, 0, 0.5f, 3, 2, 4, 4},                     // 8-bit tie 2.5: half up / to even
        {2, -5, 0, 0.5f, -3, -2, -4, -4},                 // S16 tie -2.5: away from zero / to even
        {1, 255, 0, 2.0f, 255, 255, 255, 255},            // above 255 saturates
        {2, -32768, 0, 2.0f, -32768, -32768, -32768, -32768},
        {3, 32768, 0, 2.0f, 32768, 32768, 32768, 32768},  // U15 tops out at 32768
        {4, 65535, 0, 2.0f, 65535, 65535, 65535, 65535},
        // A U15 first sample above white is kept by the generic build's
        // scratch and limited to 32768 by the vector builds.
        {3, 40000, 0, 0.5f, 20000, 20000, 30000, 26384},
    };
    const Rect r{0, 0, 2, 1};
    for (const Case& c : cases) {
        const DepthCase& d = kDepths[c.depthIndex];
        LayerPtr img = MakeMemoryLayer(r, d.bits, d.white);
        for (int ch = 0; ch < 4; ++ch) {
            Set(*img, 0, 0, ch, c.a);
            Set(*img, 1, 0, ch, c.b);
        }
        LayerPtr w = FloatLayer(r, [&](int, int) { return c.w; });
        for (const Build& b : {kGeneric, kVectorBuilds[0], kVectorBuilds[2]}) {
            LayerPtr out = RunPass(1, *img, *w, r, r, b.word, d.depth);
            const bool generic = b.word == 0;
            EXPECT_EQ(Get(*out, 1, 0, 2), generic ? c.genericSecond : c.vectorSecond) << d.name << " " << c.a << " " << b.name;
            EXPECT_EQ(Get(*out, 0, 0, 2), generic ? c.genericFirst : c.vectorFirst) << d.name << " " << c.a << " " << b.name;
        }
    }
}

TEST(DTBlurPass, AStepInTheWeightsStopsTheSmoothingAtThatPair)
{
    // Distance stored at x describes the pair (x, x + 1): a zero weight at
    // x = 4 separates columns 0-4 from 5-9 in both directions.
    const Rect r{0, 0, 10, 1};
    const DepthCase& d = kDepths[0];
    LayerPtr img = MakeImage(d, r, [](int x, int, int) { return x < 5 ? 0.0 : 1.0; });
    LayerPtr w = FloatLayer(r, [](int x, int) { return x == 4 ? 0.0f : 0.9f; });
    for (const Build& b : AllBuilds()) {
        LayerPtr out = RunPass(1, *img, *w, r, r, b.word, d.depth);
        for (int32_t x = 0; x < 10; ++x)
            EXPECT_EQ(Get(*out, x, 0, 0), x < 5 ? 0.0 : 1.0) << x << " " << b.name;
    }
}

TEST(DTBlurPass, WeightsMadeInThePassEqualTheWeightImage)
{
    // The iterations let each pass make its weights from the distances; the
    // values must be those of the weight kernel of the same build, and the
    // output may be the picture's own memory.
    const Rect r{0, 0, 37, 29};
    const float k = -std::sqrt(2.0f) / (2.5f * std::log(2.0f));
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> u(1.0f, 6.0f);
    LayerPtr dist = FloatLayer(r, [&](int, int) { return u(rng); });
    for (const Build& b : {kGeneric, kVectorBuilds[0], kVectorBuilds[2]}) {
        for (const DepthCase& d : kDepths) {
            LayerPtr img = RandomImage(d, r, 13);
            for (int pass : {1, 2}) {
                VQ::Testing::ScopedCpuFeatures force(b.word);
                LayerPtr w = FloatLayer(r, [](int, int) { return 0.0f; });
                DTBlurWeightsRender(ImageView::FromLayer(*w), ImageView::FromLayer(*dist), r, k);
                const Rect band = pass == 1 ? Rect{4, 0, 30, 29} : Rect{0, 3, 37, 25};
                LayerPtr ref = MakeMemoryLayer(band, d.bits, d.white);
                MemoryHost host(1);
                DTPassViews v;
                v.picture = ImageView::FromLayer(*img);
                v.weights = ImageView::FromLayer(*w);
                v.output = ImageView::FromLayer(*ref);
                DTBlurPassRender(d.depth, pass, host, v, band, 0);
                LayerPtr inPlace = MakeMemoryLayer(r, d.bits, d.white);
                inPlace->CopyOverlap(*img);
                DTPassViews f;
                f.picture = ImageView::FromLayer(*inPlace);
                f.output = DTSubView(f.picture, band, inPlace->PixelStride());
                f.distance = ImageView::FromLayer(*dist);
                f.k = k;
                DTBlurPassRender(d.depth, pass, host, f, band, 0);
                EXPECT_TRUE(SamePixels(*ref, *inPlace, band)) << d.name << " pass " << pass << " " << b.name;
            }
        }
    }
}

// The AVX2 passes do to each half of their vectors what the SSE4.1 build
// does to a pixel: the same output to the bit, over whole groups of lines
// and a remainder, from a weight image and from distances, with ties at one
// half and saturation among the values.
TEST(DTBlurPass, Avx2PassesAreTheSse41BuildToTheBit)
{
    if (kVectorBuilds.size() < 4)
        GTEST_SKIP() << "this processor has no AVX2";
    const Build& sse41 = kVectorBuilds[2];
    const Build& avx2 = kVectorBuilds[3];
    const Rect r{3, 2, 3 + 2 * 16 + 11, 45};
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    LayerPtr w = FloatLayer(r, [&](int x, int y) {
        const int kind = (x + y) % 3;
        return kind == 0 ? 0.5f : kind == 1 ? 1.25f : u(rng);
    });
    LayerPtr dist = FloatLayer(r, [&](int, int) { return 1.0f + 5.0f * u(rng); });
    const float k = -std::sqrt(2.0f) / (3.5f * std::log(2.0f));
    for (int pass : {1, 2}) {
        // Pass 1: rows 5 to 43 (four groups of eight, one of four and three
        // more), inner columns; pass 2: every column from 4 on, inner rows.
        const Rect band = pass == 1 ? Rect{6, 5, 40, 44} : Rect{4, 5, r.x1, 38};
        for (const DepthCase& d : {kDepths[0], kDepths[1]}) {
            SCOPED_TRACE(std::string(d.name) + " pass " + std::to_string(pass));
            LayerPtr img = RandomImage(d, r, 5);
            LayerPtr ref = RunPass(pass, *img, *w, band, band, sse41.word, d.depth);
            LayerPtr got = RunPass(pass, *img, *w, band, band, avx2.word, d.depth);
            EXPECT_TRUE(SamePixels(*ref, *got, band)) << "weight image";
            LayerPtr made[2];
            for (int i = 0; i < 2; ++i) {
                VQ::Testing::ScopedCpuFeatures force(i == 0 ? sse41.word : avx2.word);
                made[i] = MakeMemoryLayer(band, d.bits, d.white);
                MemoryHost host(1);
                DTPassViews v;
                v.picture = ImageView::FromLayer(*img);
                v.distance = ImageView::FromLayer(*dist);
                v.k = k;
                v.output = ImageView::FromLayer(*made[i]);
                DTBlurPassRender(d.depth, pass, host, v, band, 0);
            }
            EXPECT_TRUE(SamePixels(*made[0], *made[1], band)) << "weights from distances";
            EXPECT_FALSE(SamePixels(*made[0], *ref, band)) << "the two roads had different weights";
        }
    }
}

// The passes' parts: every line of the rectangle in exactly one part, parts
// starting at whole line groups from the rectangle's first line (so that only
// the last part can end in single lines), on one thread and on several.
TEST(DTParallel, PartsCoverEveryLineOnceInWholeGroups)
{
    struct Seen {
        std::mutex m;
        std::vector<Rect> parts;
    };
    auto record = [](void* user, VQ::IP::Host&, const Rect& band, uint64_t) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(s->m);
        s->parts.push_back(band);
    };
    const Rect r{5, 3, 5 + 397, 3 + 1001};
    for (uint64_t threads : {1, 3, 15}) {
        for (bool rows : {true, false}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, " << (rows ? "rows" : "columns"));
            MemoryHost host(threads);
            Seen seen;
            (rows ? DTParallelRows : DTParallelColumns)(host, r, record, &seen);
            std::vector<int> hits(size_t(rows ? r.y1 - r.y0 : r.x1 - r.x0), 0);
            const int unit = rows ? 8 : 16;
            for (const Rect& p : seen.parts) {
                const int a = rows ? p.y0 - r.y0 : p.x0 - r.x0, b = rows ? p.y1 - r.y0 : p.x1 - r.x0;
                EXPECT_TRUE(rows ? (p.x0 == r.x0 && p.x1 == r.x1) : (p.y0 == r.y0 && p.y1 == r.y1));
                EXPECT_EQ(a % unit, 0) << a;
                // Only the last part may end off a whole group.
                EXPECT_TRUE(b == int(hits.size()) || b % unit == 0) << b;
                for (int i = a; i < b; ++i)
                    ++hits[size_t(i)];
            }
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), int64_t(hits.size()));
            if (threads > 1) {
                EXPECT_GT(seen.parts.size(), size_t(threads)) << "more parts than threads";
            }
        }
    }
}

TEST(DTBlurPass, BandsOffTheLinesAreRefused)
{
    const Rect r{0, 0, 8, 8};
    LayerPtr img = MakeMemoryLayer(r, 8, 255);
    LayerPtr w = FloatLayer({0, 0, 8, 4}, [](int, int) { return 0.5f; });
    LayerPtr out = MakeMemoryLayer(r, 8, 255);
    MemoryHost host(1);
    DTPassViews v;
    v.picture = ImageView::FromLayer(*img);
    v.weights = ImageView::FromLayer(*w);
    v.output = ImageView::FromLayer(*out);
    EXPECT_THROW(DTBlurPassRender(Depth::U8, 1, host, v, {0, 2, 8, 6}, 0), VQ::Exception);  // weights too short
    EXPECT_THROW(DTBlurPassRender(Depth::U8, 1, host, v, {4, 0, 9, 2}, 0), VQ::Exception);  // past the line
    EXPECT_NO_THROW(DTBlurPassRender(Depth::U8, 1, host, v, {4, 0, 8, 2}, 0));
}

// --- weights -------------------------------------------------------------------

TEST(DTBlurWeights, SseAgreesWithGenericAndHitsTheExactValues)
{
    const Rect r{0, 0, 23, 5};
    const float sigma = 3.0f;
    const float k = -std::sqrt(2.0f) / (sigma * std::log(2.0f));
    LayerPtr d = FloatLayer(r, [](int x, int y) { return 1.0f + 0.73f * float(x * y); });
    auto run = [&](const Layer& dist, CpuFeatures word, float kk) {
        VQ::Testing::ScopedCpuFeatures force(word);
        LayerPtr o = FloatLayer(r, [](int, int) { return -1.0f; });
        DTBlurWeightsRender(ImageView::FromLayer(*o), ImageView::FromLayer(dist), r, kk);
        return o;
    };
    LayerPtr g = run(*d, 0, k), s = run(*d, kCpuSSE2, k);
    for (int32_t y = 0; y < r.y1; ++y)
        for (int32_t x = 0; x < r.x1; ++x) {
            float a = GetFloat(*g, x, y), b = GetFloat(*s, x, y);
            // The vector build rounds k * ln 2 once: its relative error grows
            // with the exponent, about 2^-24 per unit (exponents up to 30 here).
            EXPECT_NEAR(a, b, 4e-6f * a + 1e-37f) << x << "," << y;
            EXPECT_GE(b, 0.0f);
            EXPECT_LE(b, 1.0f);
        }
    EXPECT_NEAR(GetFloat(*s, 0, 0), std::exp(-std::sqrt(2.0f) / sigma), 2e-7);
    // d = 0 gives exactly 1; an exponent below -87.7 gives exactly 0.
    LayerPtr zero = FloatLayer(r, [](int, int) { return 0.0f; });
    EXPECT_EQ(GetFloat(*run(*zero, kCpuSSE2, k), 3, 3), 1.0f);
    EXPECT_EQ(GetFloat(*run(*zero, 0, k), 3, 3), 1.0f);
    LayerPtr far = FloatLayer(r, [](int, int) { return 90.0f; });
    EXPECT_EQ(GetFloat(*run(*far, kCpuSSE2, -1.0f / std::log(2.0f)), 0, 0), 0.0f);
}

// --- planar layout and float conversion ------------------------------------------

TEST(DTPlanar, TransposingTwiceGivesBackTheLayer)
{
    const Rect r{1, 2, 14, 14};
    for (const DepthCase& d : kDepths) {
        LayerPtr img = RandomImage(d, r, 41);
        LayerPtr planar = MakeMemoryLayer(r, d.bits, d.white), back = MakeMemoryLayer(r, d.bits, d.white);
        DTPlanarTranspose(d.bits, *planar, *img, r);
        // Row y0 + 4g + c holds channel c of the group's four rows.
        EXPECT_EQ(Get(*planar, 5, 2 + 4 + 1, 2), Get(*img, 5, 2 + 4 + 2, 1)) << d.name;
        EXPECT_FALSE(SamePixels(*img, *planar, r));
        DTPlanarTranspose(d.bits, *back, *planar, r);
        EXPECT_TRUE(SamePixels(*img, *back, r)) << d.name;
        // In place too.
        DTPlanarTranspose(d.bits, *back, *back, r);
        EXPECT_TRUE(SamePixels(*planar, *back, r)) << d.name;
    }
}

TEST(DTPlanar, ShortLastGroupRepeatsTheLastRowAndWritesOnlyExistingRows)
{
    const Rect r{0, 0, 3, 6};
    const DepthCase& d = kDepths[1];
    LayerPtr img = MakeImage(d, r, [](int, int y, int c) { return (y * 4 + c) / 255.0; });
    LayerPtr out = MakeMemoryLayer(r, 8, 255);
    DTPlanarTranspose(8, *out, *img, {0, 4, 3, 8});  // a band reaching two rows below
    // Group rows 4, 5, then 5 again twice.
    EXPECT_EQ(Get(*out, 1, 4, 0), 16);
    EXPECT_EQ(Get(*out, 1, 4, 1), 20);
    EXPECT_EQ(Get(*out, 1, 4, 2), 20);
    EXPECT_EQ(Get(*out, 1, 5, 3), 21);
}

TEST(DTPlanar, PermutationReordersTheRowsOfEveryGroupInPlace)
{
    const Rect r{0, 0, 5, 8};
    const DepthCase& d = kDepths[3];
    LayerPtr img = RandomImage(d, r, 3);
    LayerPtr l = MakeMemoryLayer(r, d.bits, d.white);
    l->CopyOverlap(*img);
    const int32_t identity[4] = {0, 1, 2, 3}, swap[4] = {2, 1, 0, 3};
    DTPlanarPermute(16, *l, *l, identity, r);
    EXPECT_TRUE(SamePixels(*img, *l, r));
    DTPlanarPermute(16, *l, *l, swap, r);
    for (int32_t g = 0; g < 8; g += 4)
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(SamePixels(*l, *img, {0, g + k, 5, g + k + 1}) == (k == 1 || k == 3));
    EXPECT_EQ(Get(*l, 2, 4, 1), Get(*img, 2, 6, 1));
}

TEST(DTPlanar, ChannelMapBetweenOrders)
{
    using P = PixelFormat;
    struct Case {
        uint8_t device, layer;
        std::array<int32_t, 4> map;
    } cases[] = {
        {P::kOrderRGBA, P::kOrderRGBA, {0, 1, 2, 3}},
        {P::kOrderBGRA, P::kOrderRGBA, {2, 1, 0, 3}},
        {P::kOrderRGBA, P::kOrderBGRA, {2, 1, 0, 3}},
        {P::kOrderARGB, P::kOrderRGBA, {1, 2, 3, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DTPlanarChannelMap(c.device, c.layer), c.map) << int(c.device) << " " << int(c.layer);
    // Applied in place over bands of row groups by the host's threads.
    const Rect r{0, 0, 6, 12};
    LayerPtr img = RandomImage(kDepths[0], r, 5);
    LayerPtr l = MakeMemoryLayer(r, 32, 1);
    l->CopyOverlap(*img);
    MemoryHost host(3);
    DTPermuteJob job{l.get(), l.get(), DTPlanarChannelMap(P::kOrderARGB, P::kOrderRGBA)};
    DTParallelRowGroups(host, r, &DTPlanarPermuteBandCallback, &job);
    EXPECT_EQ(Get(*l, 3, 4, 2), Get(*img, 3, 5, 2));  // row 4g takes row 4g + 1
    EXPECT_EQ(Get(*l, 3, 7, 2), Get(*img, 3, 4, 2));  // row 4g + 3 takes row 4g
}

TEST(DTToFloat, WhiteOfEveryDepthIsOne)
{
    const Rect r{0, 0, 2, 1};
    for (const DepthCase& d : kDepths) {
        LayerPtr img = MakeMemoryLayer(r, d.bits, d.white);
        for (int c = 0; c < 4; ++c) {
            Set(*img, 0, 0, c, d.max);
            Set(*img, 1, 0, c, d.depth == Depth::S16 ? -d.max : 0);
        }
        LayerPtr out = MakeMemoryLayer(r, 32, 1);
        DTToFloatDispatch(*img, *out, r);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(Get(*out, 0, 0, c), 1.0) << d.name;
            EXPECT_EQ(Get(*out, 1, 0, c), d.depth == Depth::S16 ? -1.0 : 0.0) << d.name;
        }
    }
}

} // namespace
} // namespace VQ::Test::DT
