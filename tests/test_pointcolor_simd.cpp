// The vector builds of the tint, HSV, edges and ramp kernels against the
// generic build, and the values they are known to give.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCKernels.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"
#include "test_pointcolor_simd.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test::Simd;

namespace {

const CpuFeatures kSse2 = kCpuSSE2;
const CpuFeatures kSse41 = kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41;

using Rgba = std::array<double, 4>;  // raw samples, in the order R, G, B, A

// Pixels given as R, G, B, A raw samples through render, with the output row
// at a byte offset from a 64-byte boundary; the results as R, G, B, A.
std::vector<Rgba> Pixels(CpuFeatures word, KernelFormat kf, const std::vector<std::vector<Rgba>>& inputs, int outOffset,
                         const std::function<void(const ImageView&, const ImageView*, const Rect&)>& render, size_t n = 0,
                         int32_t x0 = 10)
{
    const Fmt f = FmtOf(kf);
    // Maps the logical order R, G, B, A to each format's memory positions. One set of expected
    // values can then serve all channel orders of a depth.
    const int pos[4] = {f.R, f.G, f.B, f.alpha};
    // The argument n counts only when there are no sources, as for the ramp. With several sources
    // the first one sets the length, so the others need at least as many pixels.
    if (!inputs.empty())
        n = inputs[0].size();
    // A single row, y = 20. The start column matters to a kernel that computes from coordinates,
    // which is why the ramp tests choose x0 themselves.
    const Rect r{x0, 20, x0 + static_cast<int32_t>(n), 21};
    std::vector<Rows> in;
    std::vector<ImageView> views;
    for (const auto& pixels : inputs) {
        in.emplace_back(r, f.px, 0);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 4; ++c)
                PutRaw(in.back().Row(20) + i * f.px, f.depth, pos[c], pixels[i][static_cast<size_t>(c)]);
    }
    // The views point into buffers owned by the Rows in the vector, so that vector has to stay
    // alive until render has returned. Sources sit on the 64-byte boundary; outOffset moves the
    // output alone.
    for (auto& i : in)
        views.push_back(i.view);
    Rows out(r, f.px, outOffset);
    {
        // The inner scope keeps the forced word to the render call, so the results are read back
        // outside it.
        Testing::ScopedCpuFeatures force(word);
        render(out.view, views.data(), r);
    }
    std::vector<Rgba> res(n);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c)
            res[i][static_cast<size_t>(c)] = GetRaw(out.Row(20) + i * f.px, f.depth, pos[c]);
    return res;
}

// The parameter mode is a plain integer rather than one of the named modes, so that tests can also
// pass a value such as 7.
TintParams MakeTint(std::array<float, 4> a, std::array<std::array<float, 3>, 4> c, int32_t mode)
{
    TintParams p;
    for (int k = 0; k < 4; ++k) {
        p.amount[k] = a[static_cast<size_t>(k)];
        for (int j = 0; j < 3; ++j)
            p.color[k][j] = c[static_cast<size_t>(k)][static_cast<size_t>(j)];
    }
    p.mode = mode;
    return p;
}

auto TintWith(KernelFormat kf, const TintParams& p)
{
    // Captures by value: the closure is stored in a std::function and called after the arguments
    // of this function are gone. The factories below do the same, and all of them yield the
    // render(out, in, band) shape that Pixels and ExpectParity call.
    return [kf, p](const ImageView& out, const ImageView* in, const Rect& band) {
        Image::Progress none;
        TintRenderBand(kf, out, in[0], band, none, p);
    };
}
auto HsvWith(KernelFormat kf, float h, float s, float v)
{
    return [=](const ImageView& out, const ImageView* in, const Rect& band) {
        Image::Progress none;
        HSVCCRenderBand(kf, out, in[0], band, none, h, s, v);
    };
}
auto EdgesWith(KernelFormat kf, bool invert, float t)
{
    // Reads in[0] and in[1], so the caller has to supply two sources.
    return [=](const ImageView& out, const ImageView* in, const Rect& band) {
        Image::Progress none;
        EdgesRenderBand(kf, invert, out, in[0], in[1], band, none, t);
    };
}
auto RampWith(KernelFormat kf, const RampParams& p)
{
    // The source pointer is ignored. With no inputs it comes from an empty vector and must not be
    // dereferenced.
    return [=](const ImageView& out, const ImageView*, const Rect& band) {
        Image::Progress none;
        RampRenderBand(kf, out, band, none, p);
    };
}

// Neighbouring colours differ in a way that reveals the segment: red alone rises in the first,
// green replaces red in the second, and red and blue join green in the third.
const std::array<std::array<float, 3>, 4> kBlackRedGreenWhite{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}};

} // namespace

// --- Every entry against the generic build -----------------------------------

TEST(PointVector, TintMatchesTheGenericBuild)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // The first two sets share stops and differ in mode. The third has two equal middle stops, a
    // segment of zero width, and a last stop above white. The fourth has falling stops and a mode
    // outside the named ones.
    const TintParams sets[] = {
        MakeTint({0.2137f, 0.4391f, 0.6513f, 0.8777f}, {{{0.1f, 0.2f, 0.3f}, {1, 0.5f, 0}, {0, 0.9f, 0.4f}, {2, -1, 0.5f}}}, 0),
        MakeTint({0.2137f, 0.4391f, 0.6513f, 0.8777f}, {{{0.1f, 0.2f, 0.3f}, {1, 0.5f, 0}, {0, 0.9f, 0.4f}, {2, -1, 0.5f}}}, 1),
        MakeTint({0.1173f, 0.5119f, 0.5119f, 1.3311f}, kBlackRedGreenWhite, 2),
        MakeTint({0.8f, 0.6f, 0.4f, 0.2f}, kBlackRedGreenWhite, 7),
    };
    for (KernelFormat kf : AllKernelFormats())
        for (const TintParams& p : sets) {
            // The mode differs from set to set, so it identifies the set in a failure message. It
            // also shifts the sample seed, giving 31, 32, 33 and 38.
            SCOPED_TRACE(p.mode);
            // Generic stores truncate, vector stores round: one step. Float:
            // the luma sums in memory order, a few ulps through the division.
            ExpectParity(kf, 1, 31u + static_cast<uint32_t>(p.mode), false, Tolerance{1, 2e-6, 2e-6}, TintWith(kf, p));
        }
}

TEST(PointVector, HSVMatchesTheGenericBuild)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // The hue shifts include 2.4 and -1.6, more than a whole turn either way, and the saturation
    // factors reach 2.5, which can push a channel below zero.
    const std::array<float, 3> sets[] = {{0.3f, 1.4f, 0.8f}, {-0.7f, 0.5f, 1.6f}, {0.05f, 2.5f, 1}, {2.4f, 1, 1}, {-1.6f, 0.3f, 1.2f}};
    for (KernelFormat kf : AllKernelFormats())
        for (auto [h, s, v] : sets) {
            SCOPED_TRACE(h);
            // Half up (generic), to even (blocks) or truncated (single
            // pixels): one step. Float: reciprocals against divisions.
            ExpectParity(kf, 1, 41u, false, Tolerance{1, 4e-6, 4e-6}, HsvWith(kf, h, s, v));
        }
}

// Samples include NaN, infinities and huge values here, and one threshold is NaN. The float
// tolerance is zero, so finite results must be numerically equal, while CompareRows accepts NaN
// against NaN. With alphaExact false, alpha is held to the same tolerance as colour instead of a
// byte comparison.
TEST(PointVector, EdgesMatchTheGenericBuild)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    for (KernelFormat kf : AllKernelFormats())
        for (bool inv : {false, true})
            for (float t : {0.0f, 0.1f, 0.5f, NAN}) {
                SCOPED_TRACE(t);
                // The generic build rounds the length before it subtracts it
                // from white: one step at a tie.
                ExpectParity(kf, 2, 51u, true, Tolerance{1, 0, 0, false}, EdgesWith(kf, inv, t));
            }
}

TEST(PointVector, RampMatchesTheGenericBuild)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // ExpectParity renders columns from -3 and rows 7 to 9. The first ramp spans almost the whole
    // long row, the second runs right to left with amount1 above amount2, and the third is
    // vertical: row 7 lies before point 1, row 8 has t = 0 and row 9 has t = 1/3.
    const RampParams sets[] = {
        {0.25f, 0.75f, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, -1, 0.5f}, {-3, 7}, {60, 10}},
        {0.6f, 0.3f, {0.1f, 0.2f, 0.3f}, {0.9f, 0.1f, 0.5f}, {0.3f, 0.3f, 0.7f}, {1, 1, 1}, {50, 8}, {-2, 9}},
        {0.0f, 1.0f, {0, 0, 0}, {1, 0.5f, 0.25f}, {0.3f, 0.6f, 0.9f}, {1, 1, 1}, {0, 8}, {0, 11}},
    };
    for (KernelFormat kf : AllKernelFormats())
        for (const RampParams& p : sets)
            // Generic stores truncate, vector stores round: one step.
            ExpectParity(kf, 0, 61u, false, Tolerance{1, 0, 0, false}, RampWith(kf, p));
}

// --- Progress ------------------------------------------------------------------

TEST(PointVector, ProgressEvery32RowsInEveryFamily)
{
    const Fmt f = FmtOf(KernelFormat::Bgra8);
    const TintParams tint = MakeTint({0.2f, 0.4f, 0.6f, 0.8f}, kBlackRedGreenWhite, 1);
    const RampParams ramp{0.25f, 0.75f, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 0}, {9, 0}};
    // Word 0 selects the generic build, so the same reporting is demanded with and without
    // vectors.
    for (CpuFeatures word : {CpuFeatures{0}, kSse2, kSse41}) {
        if (word == kSse41 && !HostHasSse41())
            continue;
        // Width 0 checks that reports follow the row count even when there are no pixels to write.
        for (int width : {0, 6}) {
            // Rows 2 to 34 make 33, one more than the interval. A report is therefore due before
            // the first row and again after 32 rows, and no closing 33 of 33 is expected.
            const Rect band{1, 2, 1 + width, 35};
            Rows a(band, f.px, 0), b(band, f.px, 0), out(band, f.px, 0);
            // The buffers keep their canary bytes as samples, since only the reports are compared.
            // The lambdas hold references to locals of this iteration and must run before it ends.
            std::vector<std::function<void(Image::Progress&)>> runs{
                [&](Image::Progress& p) { TintRenderBand(f.f, out.view, a.view, band, p, tint); },
                [&](Image::Progress& p) { HSVCCRenderBand(f.f, out.view, a.view, band, p, 0.3f, 1, 1); },
                [&](Image::Progress& p) { EdgesRenderBand(f.f, true, out.view, a.view, b.view, band, p, 0.1f); },
                [&](Image::Progress& p) { RampRenderBand(f.f, out.view, band, p, ramp); },
            };
            for (size_t i = 0; i < runs.size(); ++i) {
                RecordingProgress rec;
                Testing::ScopedCpuFeatures force(word);
                runs[i](rec);
                EXPECT_EQ(rec.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 33}, {32, 33}}))
                    << "family " << i << " word " << word << " width " << width;
            }
        }
    }
}

// --- Tint ------------------------------------------------------------------------

TEST(PointVector, TintKnownValues)
{
    // The cases below force the SSE4.1 word directly, without the check on the processor that
    // ExpectParity makes, so the whole test has to be skipped where those instructions do not
    // exist.
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    const std::array<float, 4> stops{0.2f, 0.4f, 0.6f, 0.8f};
    for (CpuFeatures word : {kSse2, kSse41}) {
        SCOPED_TRACE(word);
        // One pixel repeated five times, one more than a group of four. The column must not affect
        // the result, so the checks are free to index different ones.
        auto one = [&](KernelFormat kf, const TintParams& p, Rgba in) {
            return Pixels(word, kf, {{in, in, in, in, in}}, 0, TintWith(kf, p));
        };
        const TintParams lin = MakeTint(stops, kBlackRedGreenWhite, TintLinear);
        const TintParams cst = MakeTint(stops, kBlackRedGreenWhite, TintConst);
        const TintParams smo = MakeTint(stops, kBlackRedGreenWhite, TintSmoothstep);
        // Equal channels make the luma equal to the sample. Here 0.3 is halfway between the stops
        // 0.2 and 0.4, so red is (0.3 - 0.2) / 0.2 = 0.5 on the way from black.
        for (const auto& px : one(KernelFormat::RgbaF, lin, {0.3, 0.3, 0.3, 0.25})) {
            EXPECT_NEAR(px[0], 0.5, 1e-6);
            EXPECT_EQ(px[1], 0);
            EXPECT_EQ(px[2], 0);
            EXPECT_EQ(px[3], 0.25);
        }
        // Const writes the colour at the lower end of the segment without blending, so a luma of
        // 0.3 still gives black.
        EXPECT_EQ(one(KernelFormat::RgbaF, cst, {0.3, 0.3, 0.3, 0.25})[2], (Rgba{0, 0, 0, 0.25}));
        EXPECT_NEAR(one(KernelFormat::RgbaF, lin, {0.25, 0.25, 0.25, 1})[4][0], 0.25, 1e-6);
        // The position in the segment is s = (0.25 - 0.2) / 0.2 = 0.25, and smoothstep gives s * s
        // * (3 - 2 * s) = 0.0625 * 2.5 = 0.15625.
        EXPECT_NEAR(one(KernelFormat::RgbaF, smo, {0.25, 0.25, 0.25, 1})[4][0], 0.15625, 1e-6);
        // Outside the outer stops the result is flat in each of the three modes: 0.19 is under the
        // first stop and 0.81 is over the last.
        for (const TintParams& p : {lin, cst, smo}) {
            EXPECT_EQ(one(KernelFormat::ArgbF, p, {0.19, 0.19, 0.19, 1})[1], (Rgba{0, 0, 0, 1}));
            EXPECT_EQ(one(KernelFormat::BgraF, p, {0.81, 0.81, 0.81, 1})[1], (Rgba{1, 1, 1, 1}));
        }
        // These probe Const on either side of the 0.4 stop and just under the 0.8 stop: black,
        // then red, then green.
        EXPECT_EQ(one(KernelFormat::RgbaF, cst, {0.399, 0.399, 0.399, 1})[0], (Rgba{0, 0, 0, 1}));
        EXPECT_EQ(one(KernelFormat::RgbaF, cst, {0.41, 0.41, 0.41, 1})[0], (Rgba{1, 0, 0, 1}));
        EXPECT_EQ(one(KernelFormat::RgbaF, cst, {0.79, 0.79, 0.79, 1})[0], (Rgba{0, 1, 0, 1}));
        // Two equal stops: a luma on them opens the upper segment.
        const TintParams twin = MakeTint({0.2f, 0.5f, 0.5f, 0.8f}, kBlackRedGreenWhite, TintLinear);
        EXPECT_EQ(one(KernelFormat::RgbaF, twin, {0.5, 0.5, 0.5, 1})[0], (Rgba{0, 1, 0, 1}));
        // Just below the twin stops the first segment is nearly complete: (0.49 - 0.2) / 0.3 =
        // 0.967 of red.
        EXPECT_NEAR(one(KernelFormat::RgbaF, twin, {0.49, 0.49, 0.49, 1})[0][0], 0.967, 1e-3);
        // Falling stops: black up to the first, white above.
        const TintParams fall = MakeTint({0.8f, 0.6f, 0.4f, 0.2f}, kBlackRedGreenWhite, TintLinear);
        // 0.7 exceeds the other three stops but not the first, 0.8, and the first one decides.
        EXPECT_EQ(one(KernelFormat::RgbaF, fall, {0.7, 0.7, 0.7, 1})[0], (Rgba{0, 0, 0, 1}));
        EXPECT_EQ(one(KernelFormat::RgbaF, fall, {0.81, 0.81, 0.81, 1})[0], (Rgba{1, 1, 1, 1}));
        // 8-bit, every column of a row.
        for (const auto& px : one(KernelFormat::Abgr8, lin, {77, 77, 77, 200}))
            EXPECT_EQ(px, (Rgba{130, 0, 0, 200}));
        // The first stop is 51 in 8-bit units and the segment is 51 wide. Linear gives (77 - 51) /
        // 51 * 255 = 130 for the check above. Smoothstep at 64 has s = 13 / 51 = 0.255, which
        // yields 0.1618 * 255 = 41.26, stored as 41.
        for (const auto& px : one(KernelFormat::Bgra8, smo, {64, 64, 64, 200}))
            EXPECT_EQ(px, (Rgba{41, 0, 0, 200}));
        // Alpha is copied as stored at every depth, also above white.
        EXPECT_EQ(one(KernelFormat::BgraU15, lin, {9000, 9000, 9000, 40000})[3][3], 40000);
        EXPECT_EQ(one(KernelFormat::RgbaS16, lin, {9000, 9000, 9000, -5})[1][3], -5);
        // Colours outside [0, 1].
        const TintParams wild = MakeTint(stops, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, -1, 0.5f}}}, TintLinear);
        // Scaled by 255 the last colour is 510, -255 and 127.5. The first two saturate and the tie
        // goes to the even 128.
        EXPECT_EQ(one(KernelFormat::Rgba8, wild, {255, 255, 255, 9})[4], (Rgba{255, 0, 128, 9}));
        EXPECT_EQ(one(KernelFormat::RgbaF, wild, {1, 1, 1, 1})[2], (Rgba{2, -1, 0.5, 1}));
        // Colours far outside: the stores still saturate.
        const TintParams huge = MakeTint(stops, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1e30f, -1e30f, 0.5f}}}, TintLinear);
        EXPECT_EQ(one(KernelFormat::Rgba8, huge, {255, 255, 255, 9})[4], (Rgba{255, 0, 128, 9}));
        EXPECT_EQ(one(KernelFormat::RgbaU16, huge, {65535, 65535, 65535, 9})[1], (Rgba{65535, 0, 32768, 9}));
        // S16 saturates at the limits of the 16-bit type, not at its white of 16384, so 32767 and
        // -32768 are the expected extremes.
        EXPECT_EQ(one(KernelFormat::ArgbS16, huge, {16384, 16384, 16384, 9})[0], (Rgba{32767, -32768, 8192, 9}));
        // Negative S16 colour: luma below the first stop.
        EXPECT_EQ(one(KernelFormat::ArgbS16, lin, {-300, -5, -9, 16384})[0], (Rgba{0, 0, 0, 16384}));
        // A NaN colour channel: segment 3; Const writes colour 3.
        const auto nanLin = one(KernelFormat::RgbaF, lin, {NAN, 0.5, 0.5, 1})[0];
        EXPECT_TRUE(std::isnan(nanLin[0]) && std::isnan(nanLin[1]) && std::isnan(nanLin[2]));
        EXPECT_EQ(nanLin[3], 1);
        // Colours are counted from one here: colour 3 is color[2], green.
        EXPECT_EQ(one(KernelFormat::RgbaF, cst, {NAN, 0.5, 0.5, 0.75})[0], (Rgba{0, 1, 0, 0.75}));
        // An infinite alpha takes no part in the luma and is copied.
        const auto infA = one(KernelFormat::RgbaF, lin, {0.3, 0.3, 0.3, INFINITY})[0];
        // Giving alpha a weight of zero in a dot product would not be enough, because zero times
        // infinity is NaN and would spoil the luma.
        EXPECT_NEAR(infA[0], 0.5, 1e-6);
        EXPECT_EQ(infA[3], INFINITY);
        // Mode 7 is linear.
        EXPECT_EQ(one(KernelFormat::RgbaF, MakeTint(stops, kBlackRedGreenWhite, 7), {0.3, 0.3, 0.3, 1})[0],
                  one(KernelFormat::RgbaF, lin, {0.3, 0.3, 0.3, 1})[0]);
    }
}

// --- HSV -------------------------------------------------------------------------

TEST(PointVector, HSVKnownValuesOnBothPaths)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // Four pixels at a 16-byte aligned output go through the block in place;
    // a lone pixel through the block from a copy, with the same result.
    auto block = [](KernelFormat kf, Rgba in, float h, float s, float v) {
        return Pixels(kSse41, kf, {{in, in, in, in}}, 0, HsvWith(kf, h, s, v))[0];
    };
    auto single = [](KernelFormat kf, Rgba in, float h, float s, float v) {
        return Pixels(kSse41, kf, {{in}}, 4, HsvWith(kf, h, s, v))[0];
    };
    // Worked example for the first case: 200, 100, 50 has a hue of 1/18 turn. Adding 0.5 and
    // multiplying by 6 gives 3.333, sector 3. There red is the minimum 50, blue the maximum 200,
    // and green is 200 - 150 * 0.333 = 150.
    struct Case {
        Rgba in;
        // The hue shift h is in turns and is added; s and v are factors. The scaled saturation is
        // not limited to 1: with s = 2 the colour 200, 100, 50 has saturation 1.5, which brings
        // green to exactly 0, where a limit of 1 would leave it at about 67.
        float h, s, v;
        Rgba want;
    } cases[] = {
        {{200, 100, 50, 9}, 0.5f, 1, 1, {50, 150, 200, 9}},
        {{255, 0, 0, 9}, -0.25f, 1, 1, {128, 0, 255, 9}},
        {{255, 0, 0, 9}, 1.0f / 3, 1, 1, {0, 255, 0, 9}},
        {{200, 100, 50, 9}, 1, 1, 1, {200, 100, 50, 9}},
        {{200, 100, 50, 9}, -1, 1, 1, {200, 100, 50, 9}},
        {{100, 100, 100, 9}, 0.3f, 3, 1.5f, {150, 150, 150, 9}},
        {{0, 0, 0, 9}, 0.7f, 3, 2, {0, 0, 0, 9}},
        {{200, 100, 50, 9}, 0.1f, 0, 1, {200, 200, 200, 9}},
        {{200, 100, 50, 9}, 0.0f, 2, 1, {200, 0, 0, 9}},
        {{255, 255, 255, 9}, 0.2f, 1, 1.5f, {255, 255, 255, 9}},
        // Beyond a turn: the hue wraps by h - floor(h) on both paths.
        {{255, 0, 0, 9}, 1.5f, 1, 1, {0, 255, 255, 9}},
        {{255, 0, 0, 9}, -2.5f, 1, 1, {0, 255, 255, 9}},
        {{255, 0, 0, 9}, 3.0f + 1.0f / 3, 1, 1, {0, 255, 0, 9}},
    };
    for (KernelFormat kf : {KernelFormat::Rgba8, KernelFormat::Argb8, KernelFormat::Bgra8, KernelFormat::Abgr8})
        for (const Case& c : cases) {
            EXPECT_EQ(block(kf, c.in, c.h, c.s, c.v), c.want) << KernelFormatName(kf) << " hue " << c.h;
            EXPECT_EQ(single(kf, c.in, c.h, c.s, c.v), c.want) << KernelFormatName(kf) << " hue " << c.h;
        }
    // Float: unclamped on both paths.
    const Rgba f{0.8, 0.4, 0.2, 1};
    // The saturation is 0.75 * 2 = 1.5, so blue becomes 0.8 * (1 - 1.5) = -0.4 and green lands on
    // 0.
    for (const Rgba& got : {block(KernelFormat::RgbaF, f, 0, 2, 1), single(KernelFormat::RgbaF, f, 0, 2, 1)}) {
        EXPECT_NEAR(got[0], 0.8, 1e-7);
        EXPECT_NEAR(got[1], 0.0, 1e-7);
        EXPECT_NEAR(got[2], -0.4, 1e-7);
    }
    EXPECT_NEAR(block(KernelFormat::BgraF, {1, 1, 1, 1}, 0.2f, 1, 1.5f)[1], 1.5, 1e-7);
    // Alpha above white is copied as stored by both paths; colour above
    // white stores white.
    EXPECT_EQ(block(KernelFormat::ArgbU15, {0x8000, 0x4000, 0, 0x9000}, 0.1f, 1, 1.5f), (Rgba{0x8000, 0x8000, 0, 0x9000}));
    EXPECT_EQ(single(KernelFormat::BgraU15, {0x8000, 0x4000, 0, 0x9000}, 0.1f, 1, 1.5f)[3], 0x9000);
    // S16 keeps a negative p.
    EXPECT_LT(block(KernelFormat::RgbaS16, {12000, 6000, 3000, 16384}, 0.0f, 2, 1)[2], 0);
    // The smallest channel is 12000 * (1 - 0.75 * 2) = -6000, which a signed format can hold.
    EXPECT_LT(single(KernelFormat::RgbaS16, {12000, 6000, 3000, 16384}, 0.0f, 2, 1)[2], 0);
    // A float row whose output is not 16-byte aligned goes through copies.
    const auto off = Pixels(kSse41, KernelFormat::RgbaF, {{f, f, f, f, f, f}}, 8, HsvWith(KernelFormat::RgbaF, 0.37f, 1.3f, 1));
    // The comparison below is exact, so the copied pixels may not differ from the lone one by even
    // a rounding step.
    const auto one = single(KernelFormat::RgbaF, f, 0.37f, 1.3f, 1);
    for (const Rgba& px : off)
        EXPECT_EQ(px, one);
}

TEST(PointVector, HSVRowEndsStoreWhatTheBodyStores)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // One colour along a row at every alignment: every pixel, the row's ends
    // included, stores what the block stores (a tile's edge puts row ends
    // anywhere in an image).
    for (KernelFormat kf : AllKernelFormats()) {
        const Fmt f = FmtOf(kf);
        const double W = WhiteOf(f.depth);
        const Rgba c{0.63 * W, 0.2 * W, 0.41 * W, W};
        // PutRaw truncates for integer depths, so the samples are rounded beforehand. Float keeps
        // the fractions.
        const Rgba in = f.depth == Depth::F ? c : Rgba{std::round(c[0]), std::round(c[1]), std::round(c[2]), W};
        // All three shifts wrap to a hue shift of 0.37. Pixels are compared within one row, not
        // from one shift to another.
        for (float h : {0.37f, 1.37f, -0.63f}) {
            for (int offset = 0; offset < 16; ++offset) {
                const auto px = Pixels(kSse41, kf, {std::vector<Rgba>(13, in)}, offset, HsvWith(kf, h, 1.3f, 1.1f));
                // The first whole block starts where the output is aligned.
                const int lead = ((16 - offset) % 16) / f.px;
                // Offset 4 with 4-byte pixels leaves 12 bytes to the boundary, so lead is 3 and
                // pixels 3 to 6 form the first whole block. Offset 3 leaves 13 bytes, not a
                // multiple of 4, so no pixel starts on a 16-byte boundary and there is no such
                // block to compare with.
                const bool aligned = (16 - offset) % 16 % f.px == 0;
                if (!aligned || lead + 4 > 13)
                    continue;
                const Rgba body = px[static_cast<size_t>(lead)];
                for (size_t i = 0; i < px.size(); ++i)
                    EXPECT_EQ(px[i], body) << KernelFormatName(kf) << " offset " << offset << " pixel " << i;
                EXPECT_EQ(px[static_cast<size_t>(lead)], px[static_cast<size_t>(lead + 3)]);
            }
        }
    }
}

// --- Edges -----------------------------------------------------------------------

TEST(PointVector, EdgesKnownValues)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // With length = sqrt(u * u + v * v), inv is the length and plain is white minus it. A length
    // under t counts as 0: 30 and 40 give 50, or 0.19608 of white, which is dropped at t = 0.2 and
    // kept at 0.196. Negative and NaN samples count as 0. S16 keeps results beyond white, 16384 -
    // 23170.47 = -6786 after rounding, while the unsigned depths clamp.
    struct Case {
        KernelFormat f;
        double u, v;
        float t;
        double plain, inv;
    } cases[] = {
        {KernelFormat::RgbaF, 0.3, 0.4, 0.5f, 0.5, 0.5},
        {KernelFormat::Bgra8, 30, 40, 0.2f, 255, 0},
        {KernelFormat::Abgr8, 30, 40, 0.196f, 205, 50},
        {KernelFormat::Argb8, 255, 255, 0, 0, 255},
        {KernelFormat::ArgbS16, 16384, 16384, 0, -6786, 23170},
        {KernelFormat::BgraU15, 32768, 32768, 0, 0, 32768},
        {KernelFormat::ArgbU15, 32768, 32768, 0, 0, 32768},
        {KernelFormat::AbgrF, -5, 0, 0, 1, 0},
        {KernelFormat::RgbaS16, -5, 0, 0, 16384, 0},
        {KernelFormat::BgraF, NAN, 0, 0, 1, 0},
        {KernelFormat::RgbaU16, 65535, 65535, 0, 0, 65535},
        {KernelFormat::Rgba8, 3, 4, 0, 250, 5},
    };
    for (CpuFeatures word : {kSse2, kSse41})
        for (const Case& c : cases)
            for (bool inv : {false, true}) {
                // The sources carry alpha 0 but the output must have white there, so alpha has to
                // be written rather than copied.
                const Rgba a{c.u, c.u, c.u, 0}, b{c.v, c.v, c.v, 0};
                const auto px = Pixels(word, c.f, {{a, a, a, a, a}, {b, b, b, b, b}}, 0, EdgesWith(c.f, inv, c.t));
                for (const Rgba& p : px) {
                    for (int k = 0; k < 3; ++k)
                        EXPECT_EQ(p[static_cast<size_t>(k)], inv ? c.inv : c.plain) << KernelFormatName(c.f) << " t " << c.t;
                    EXPECT_EQ(p[3], WhiteOf(FmtOf(c.f).depth)) << KernelFormatName(c.f);
                }
            }
    // Float: no clamp either way.
    const Rgba one{1, 1, 1, 0};
    EXPECT_NEAR(Pixels(kSse41, KernelFormat::RgbaF, {{one}, {one}}, 0, EdgesWith(KernelFormat::RgbaF, false, 0))[0][0], 1 - std::sqrt(2.0), 1e-6);
    // A band without width writes nothing.
    const Fmt f = FmtOf(KernelFormat::Rgba8);
    // With no columns rowBytes is 0, so OnlyRowsWritten counts the entire buffer as outside the
    // rows and detects a change to any byte.
    const Rect empty{4, 0, 4, 3};
    Rows a(empty, f.px, 0), out(empty, f.px, 0);
    Image::Progress none;
    Testing::ScopedCpuFeatures force(kSse41);
    EdgesRenderBand(KernelFormat::Rgba8, false, out.view, a.view, a.view, empty, none, 0);
    EXPECT_TRUE(out.OnlyRowsWritten());
}

// --- Ramp ------------------------------------------------------------------------

TEST(PointVector, RampKnownValues)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // Position along the ramp is t = x / 64, which puts amount1 at column 16 and amount2 at column
    // 48. The points share a y, so row 20 gives the same values as row 0.
    const RampParams p{0.25f, 0.75f, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5f, 0.5f, 0.5f}, {0, 0}, {64, 0}};
    for (CpuFeatures word : {kSse2, kSse41})
        for (KernelFormat kf : AllKernelFormats()) {
            const Fmt f = FmtOf(kf);
            const double W = WhiteOf(f.depth);
            auto at = [&](const RampParams& q, int x0, size_t n) {
                return Pixels(word, kf, {}, 0, RampWith(kf, q), n, x0);
            };
            const auto row = at(p, -2, 70);  // columns -2 .. 67
            auto col = [&](int x) { return row[static_cast<size_t>(x + 2)]; };
            // Under the default rounding mode nearbyint turns 127.5 into 128 and 32767.5 into
            // 32768, matching how the vector builds store ties.
            const double half = f.depth == Depth::F ? 0.5 : std::nearbyint(0.5 * W);  // ties to even
            EXPECT_EQ(col(-2), (Rgba{W, 0, 0, W})) << KernelFormatName(kf);
            EXPECT_EQ(col(0), (Rgba{W, 0, 0, W}));
            EXPECT_EQ(col(16), (Rgba{0, W, 0, W}));
            // Column 32 has t = 0.5, midway between the green at 0.25 and the blue at 0.75.
            EXPECT_EQ(col(32), (Rgba{0, half, half, W}));
            EXPECT_EQ(col(48), (Rgba{0, 0, W, W}));
            EXPECT_EQ(col(64), (Rgba{half, half, half, W}));
            EXPECT_EQ(col(67), (Rgba{half, half, half, W}));
            // Coinciding points: colour 1 everywhere.
            RampParams same = p;
            // Both points are now at the origin, so the ramp has zero length and t cannot be found
            // by dividing by it.
            same.point2[0] = 0;
            for (const Rgba& px : at(same, 5, 6))
                EXPECT_EQ(px, (Rgba{W, 0, 0, W}));
        }
    // Vertical ramp; colours outside [0, 1] clamp only at integer depths.
    const RampParams v{0.25f, 0.75f, {2, -1, 0.5f}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {0, 30}, {0, 94}};
    for (KernelFormat kf : {KernelFormat::RgbaF, KernelFormat::ArgbS16, KernelFormat::Bgra8}) {
        const double W = WhiteOf(FmtOf(kf).depth);
        const auto px = Pixels(kSse41, kf, {}, 0, RampWith(kf, v), 3);  // row 20, above point 1
        // Colour 1 is 2, -1, 0.5. S16 scales it to 32768, -16384 and 8192 and has to clip just the
        // first; 8 bits clip the first two and round 127.5 to 128.
        const Rgba want = kf == KernelFormat::RgbaF ? Rgba{2, -1, 0.5, 1}
                          : kf == KernelFormat::ArgbS16 ? Rgba{32767, -16384, 8192, W}
                                                        : Rgba{255, 0, 128, W};
        EXPECT_EQ(px[1], want) << KernelFormatName(kf);
    }
    // amount1 = 0: the first segment never applies; amount2 = 1: colour 4
    // only from t = 1.
    const RampParams edge{0.0f, 1.0f, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {10, 0}, {18, 0}};
    const auto px = Pixels(kSse41, KernelFormat::RgbaF, {}, 0, RampWith(KernelFormat::RgbaF, edge), 9);  // x 10..18
    // Here t = (x - 10) / 8. Column 10 has t = 0 and stores colour 1, although amount1 is 0 as
    // well. Column 14 has t = 0.5, midway from colour 2 to colour 3, and column 18 reaches 1.
    EXPECT_EQ(px[0], (Rgba{1, 0, 0, 1}));
    EXPECT_EQ(px[4], (Rgba{0, 0.5, 0.5, 1}));
    EXPECT_EQ(px[8], (Rgba{1, 1, 1, 1}));
}

// --- Stores ----------------------------------------------------------------------

TEST(PointVector, StoresRoundToEvenAndSaturate)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    // A float whose product with white is exactly p.
    auto exactly = [](float p, float white) {
        // The division is rounded, so c * white can miss p slightly. The loop moves c one
        // representable float at a time towards the exact product and gives up after 64 steps.
        // Without an exact 2.5 or 3.5 the store would see no tie, and the even rounding to 2 and 4
        // would go untested.
        float c = p / white;
        for (int i = 0; i < 64 && c * white != p; ++i)
            c = std::nextafter(c, c * white < p ? INFINITY : -INFINITY);
        return c;
    };
    struct Case {
        KernelFormat f;
        float colour;
        // U15 stops at its white, 0x8000, even though 1.5 * 32768 = 49152 would fit in 16 bits.
        // S16 runs on to the limits of its type: 2.5 * 16384 = 40960 becomes 32767.
        double want;
    } cases[] = {
        {KernelFormat::Rgba8, exactly(2.5f, 255), 2},   {KernelFormat::Rgba8, exactly(3.5f, 255), 4},
        {KernelFormat::Rgba8, 0.5f, 128},               {KernelFormat::Rgba8, -0.1f, 0},
        {KernelFormat::Rgba8, 1.5f, 255},               {KernelFormat::Rgba8, 1e30f, 255},
        {KernelFormat::ArgbU15, 1.5f, 0x8000},          {KernelFormat::BgraU15, -1e30f, 0},
        {KernelFormat::RgbaS16, 2.5f, 32767},           {KernelFormat::AbgrS16, -3.0f, -32768},
        {KernelFormat::ArgbS16, 1e30f, 32767},          {KernelFormat::RgbaU16, 1.0f, 65535},
        {KernelFormat::RgbaU16, 1e30f, 65535},          {KernelFormat::RgbaF, -7.25f, -7.25},
    };
    for (CpuFeatures word : {kSse2, kSse41})
        for (const Case& c : cases) {
            // Left of point 1 the ramp is colour 1, stored as it is.
            const RampParams p{0.25f, 0.75f, {c.colour, c.colour, c.colour}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {100, 0}, {200, 0}};
            // Columns 10 to 14 are well left of point 1 at x = 100, so no blending takes part and
            // the result depends on the store alone.
            for (const Rgba& px : Pixels(word, c.f, {}, 0, RampWith(c.f, p), 5))
                EXPECT_EQ(px, (Rgba{c.want, c.want, c.want, WhiteOf(FmtOf(c.f).depth)})) << KernelFormatName(c.f) << " " << c.colour;
        }
}
