// The vector builds of the levels kernels against the generic build, the
// values they are known to give, and the four-wide logarithm, exponential
// and power behind the gamma variants.
#include <emmintrin.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "ip/colour/BalanceKernels.h"
#include "test_pointcolor_simd.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test::Simd;

namespace {
// The shared vector helpers, compiled here for SSE2: Log4, Exp4 and Pow4 use
// the same instructions in every build.
#include "ip/colour/PointSimd.inl"

float Lane0(__m128 v) { return _mm_cvtss_f32(v); }
float Log1(float x) { return Lane0(Log4(_mm_set1_ps(x))); }
float Exp1(float x) { return Lane0(Exp4(_mm_set1_ps(x))); }
float Pow1(float x, float e) { return Lane0(Pow4(_mm_set1_ps(x), _mm_set1_ps(e))); }

const BalanceKernel kVariants[] = {BalanceKernel::Balance, BalanceKernel::BalanceClamp, BalanceKernel::BalanceGamma,
                                   BalanceKernel::BalanceGammaClamp};

// One row of samples (one value in every colour channel, alpha given)
// through a variant in the SSE4.1 build; returns the four stored samples of
// each pixel.
std::vector<std::array<double, 4>> RunRow(CpuFeatures word, KernelFormat kf, const std::vector<double>& colour, double alpha,
                                       BalanceKernel k, const BalanceParams& p)
{
    const Fmt f = FmtOf(kf);
    const Rect r{0, 0, static_cast<int32_t>(colour.size()), 1};
    Rows in(r, f.px, 0), out(r, f.px, 0);
    for (size_t i = 0; i < colour.size(); ++i)
        for (int c = 0; c < 4; ++c)
            PutRaw(in.Row(0) + i * f.px, f.depth, c, c == f.alpha ? alpha : colour[i]);
    Image::Progress none;
    {
        Testing::ScopedCpuFeatures force(word);
        BalanceRenderBand(kf, k, out.view, in.view, r, p, none);
    }
    std::vector<std::array<double, 4>> res;
    for (size_t i = 0; i < colour.size(); ++i) {
        std::array<double, 4> px;
        for (int c = 0; c < 4; ++c)
            px[static_cast<size_t>(c)] = GetRaw(out.Row(0) + i * f.px, f.depth, c);
        res.push_back(px);
    }
    return res;
}

const CpuFeatures kSse41 = kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41;

} // namespace

TEST(BalanceVector, FourWideMath)
{
    EXPECT_EQ(Log1(1.0f), 0.0f);
    EXPECT_EQ(Exp1(0.0f), 1.0f);
    EXPECT_TRUE(std::isnan(Log1(0.0f)));
    EXPECT_TRUE(std::isnan(Log1(-1.0f)));
    EXPECT_NEAR(Log1(NAN), -87.33655f, 1e-4);
    EXPECT_NEAR(Log1(2.0f), 0.6931472f, 1e-7);
    EXPECT_NEAR(Log1(1e-30f), std::log(1e-30), 1e-5);
    EXPECT_NEAR(Exp1(1.0f), 2.7182817f, 3e-7);
    for (float t : {88.3762626647949f, 100.0f, NAN})
        EXPECT_NEAR(Exp1(t), 2.4061436e38f, 1e32) << t;
    EXPECT_EQ(Exp1(-87.6832f), 0.0f);
    EXPECT_EQ(Exp1(-1000.0f), 0.0f);
    // Between about -87.68 and -87.34 the result is subnormal.
    const float sub = Exp1(-87.5f);
    EXPECT_GT(sub, 0.0f);
    EXPECT_LT(sub, FLT_MIN);
    for (float e : {0.0f, 1.0f, 2.2f, -3.0f, 1000.0f})
        EXPECT_EQ(Pow1(1.0f, e), 1.0f) << e;
    for (float x : {0.0f, -0.0f, -2.0f, NAN})
        for (float e : {0.0f, 1.0f, 2.2f})
            EXPECT_EQ(Pow1(x, e), 0.0f) << x << " " << e;
    for (float x : {1e-20f, 0.5f, 3.0f, 1e20f})
        EXPECT_EQ(Pow1(x, 0.0f), 1.0f) << x;
    EXPECT_EQ(Pow1(1e-45f, 0.5f), Pow1(1.17549435e-38f, 0.5f));
    EXPECT_NEAR(Pow1(2.0f, 2.2f), 4.594793f, 2e-6);
    EXPECT_NEAR(Pow1(0.5f, 1 / 2.2f), 0.72974f, 1e-5);
    // Every element on its own.
    alignas(16) float r[4];
    _mm_store_ps(r, Pow4(_mm_setr_ps(2.0f, 0.0f, 0.25f, 1.0f), _mm_setr_ps(2.0f, 5.0f, 0.5f, 7.0f)));
    EXPECT_NEAR(r[0], 4.0f, 4e-6);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_NEAR(r[2], 0.5f, 1e-6);
    EXPECT_EQ(r[3], 1.0f);
    // Against the library over a sweep, within a few units in the last place.
    for (float x = 1e-6f; x < 1e6f; x *= 1.37f) {
        EXPECT_NEAR(Log1(x), std::log(x), 2e-7 * std::max(1.0, std::fabs(std::log(static_cast<double>(x))))) << x;
        const float t = std::log(x) / 16.0f;
        EXPECT_NEAR(Exp1(t), std::exp(t), 3e-7 * std::exp(t)) << t;
    }
}

TEST(BalanceVector, EveryFormatAndVariantMatchesTheGenericBuild)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    struct Params {
        BalanceParams p;
        const char* what;
    };
    BalanceParams rgb;
    const float sc[4] = {1.3f, 0.6f, 2.0f, 1.0f}, of[4] = {-0.1f, 0.25f, 0.0f, 0.0f};
    std::memcpy(rgb.scale, sc, sizeof sc);
    std::memcpy(rgb.offset, of, sizeof of);
    rgb.exponent = 0.45f;
    const Params sets[] = {{BalanceParams::Uniform(1, 0, 1), "identity"},
                           {BalanceParams::Uniform(1.7f, -0.2f, 2.2f), "uniform"},
                           {rgb, "per channel"}};
    for (KernelFormat kf : AllKernelFormats())
        for (BalanceKernel k : kVariants)
            for (const Params& s : sets) {
                SCOPED_TRACE(std::string(BalanceKernelName(k)) + " " + s.what);
                const bool gamma = IsGammaKernel(k);
                // Ties round up in the generic build and to even in the vector
                // builds; the 8-bit and 16-bit generic loads divide where the
                // vector loads multiply: one stored step. Float: the generic
                // build's power is the C library's.
                Tolerance t{1, gamma ? 2e-7 : 0, gamma ? 2e-6 : 0};
                // Float NaN and infinities through a power are compared in
                // their own test.
                ExpectParity(kf, 1, 11u + static_cast<uint32_t>(k), !gamma, t,
                             [&](const ImageView& out, const ImageView* in, const Rect& band) {
                                 Image::Progress none;
                                 BalanceRenderBand(kf, k, out, in[0], band, s.p, none);
                             });
            }
}

TEST(BalanceVector, KnownValues)
{
    if (!HostHasSse41())
        GTEST_SKIP() << "no SSE4.1";
    using K = BalanceKernel;
    for (CpuFeatures word : {CpuFeatures{kCpuSSE2}, kSse41}) {
        SCOPED_TRACE(word);
        auto colour = [&](KernelFormat f, std::vector<double> v, K k, const BalanceParams& p, double alpha = 0) {
            const Fmt fm = FmtOf(f);
            std::vector<double> r;
            for (auto& px : RunRow(word, f, v, alpha, k, p))
                r.push_back(px[static_cast<size_t>(fm.R)]);
            return r;
        };
        // Scale 1, offset 0 returns every stored value in [0, 1].
        std::vector<double> all8(256), u15, s16, u16;
        for (int i = 0; i < 256; ++i)
            all8[static_cast<size_t>(i)] = i;
        for (int i = 0; i <= 0x8000; i += 7)
            u15.push_back(i);
        for (int i = 0; i <= 0x4000; i += 3)
            s16.push_back(i);
        for (int i = 0; i <= 65535; i += 11)
            u16.push_back(i);
        const BalanceParams id = BalanceParams::Uniform(1, 0, 1);
        EXPECT_EQ(colour(KernelFormat::Rgba8, all8, K::Balance, id), all8);
        EXPECT_EQ(colour(KernelFormat::BgraU15, u15, K::Balance, id), u15);
        EXPECT_EQ(colour(KernelFormat::AbgrS16, s16, K::Balance, id), s16);
        EXPECT_EQ(colour(KernelFormat::RgbaU16, u16, K::Balance, id), u16);
        // The power with exponent 1 gives every integer value back.
        EXPECT_EQ(colour(KernelFormat::Rgba8, all8, K::BalanceGamma, id), all8);
        EXPECT_EQ(colour(KernelFormat::RgbaU16, u16, K::BalanceGammaClamp, id), u16);
        // Quoted cases.
        for (K k : {K::Balance, K::BalanceClamp})
            EXPECT_EQ(colour(KernelFormat::ArgbU15, {0x4000}, k, BalanceParams::Uniform(1.5f, 0.25f)), std::vector<double>{0x8000});
        EXPECT_EQ(colour(KernelFormat::RgbaS16, {0x4000}, K::BalanceClamp, BalanceParams::Uniform(2, 0)), std::vector<double>{0x4000});
        EXPECT_EQ(colour(KernelFormat::RgbaS16, {0x4000}, K::Balance, BalanceParams::Uniform(2, 0)), std::vector<double>{32767});
        EXPECT_EQ(colour(KernelFormat::BgraS16, {-8192}, K::Balance, BalanceParams::Uniform(1, 0.25f)), std::vector<double>{0});
        EXPECT_EQ(colour(KernelFormat::BgraS16, {-8192}, K::BalanceGamma, BalanceParams::Uniform(1, 0.25f, 0.7f)),
                  std::vector<double>{4096});
        for (K k : {K::BalanceGamma, K::BalanceGammaClamp})
            for (float e : {0.001f, 1.0f, 1000.0f})
                EXPECT_EQ(colour(KernelFormat::Bgra8, {0}, k, BalanceParams::Uniform(1, 0.2f, e)), std::vector<double>{51});
        // Ties to even: 0.5 / 255 above 0 stores 0, above 254 stores 255.
        EXPECT_EQ(colour(KernelFormat::Bgra8, {0, 254}, K::Balance, BalanceParams::Uniform(1, 0.5f / 255)),
                  (std::vector<double>{0, 255}));
        const double g = colour(KernelFormat::RgbaF, {2.0}, K::BalanceGamma, BalanceParams::Uniform(1, 0, 0.5f))[0];
        EXPECT_NEAR(g, 1.4142135, 3e-7);
        EXPECT_EQ(colour(KernelFormat::RgbaF, {2.0}, K::BalanceGammaClamp, BalanceParams::Uniform(1, 0, 0.5f))[0], 1.0);
        EXPECT_EQ(colour(KernelFormat::RgbaF, {0.5}, K::BalanceGamma, BalanceParams::Uniform(1, 0, 2))[0], 0.25);
        // The largest float through the power meets the exponential's limit;
        // a power below the smallest normal float is 0.
        EXPECT_NEAR(colour(KernelFormat::RgbaF, {FLT_MAX}, K::BalanceGamma, id)[0], 2.4061436e38, 1e32);
        EXPECT_EQ(colour(KernelFormat::RgbaF, {1e-30}, K::BalanceGamma, BalanceParams::Uniform(1, 0, 1.3f))[0], 0.0);
        // A NaN channel: the linear variants pass it as the generic build
        // does; the power takes it as 0, so the gamma variants store the
        // floored, capped offset.
        EXPECT_TRUE(std::isnan(colour(KernelFormat::RgbaF, {NAN}, K::Balance, BalanceParams::Uniform(2, 0.1f))[0]));
        EXPECT_TRUE(std::isnan(colour(KernelFormat::RgbaF, {NAN}, K::BalanceClamp, BalanceParams::Uniform(2, 0.1f))[0]));
        EXPECT_NEAR(colour(KernelFormat::RgbaF, {NAN}, K::BalanceGamma, BalanceParams::Uniform(2, 0.1f, 3))[0], 0.1, 1e-7);
        EXPECT_EQ(colour(KernelFormat::RgbaF, {NAN}, K::BalanceGammaClamp, BalanceParams::Uniform(2, 1.5f, 3))[0], 1.0);
        EXPECT_EQ(colour(KernelFormat::Rgba8, {100}, K::Balance, BalanceParams::Uniform(NAN, 0))[0], 0.0);
        // Alpha keeps its stored sample in every variant: S16 32767, 8-bit
        // 128, U15 above white, float NaN and negative.
        for (K k : kVariants) {
            EXPECT_EQ(RunRow(word, KernelFormat::RgbaS16, {100}, 32767, k, id)[0][3], 32767);
            EXPECT_EQ(RunRow(word, KernelFormat::Abgr8, {100}, 128, k, BalanceParams::Uniform(2, 0.3f, 2))[0][0], 128);
            EXPECT_EQ(RunRow(word, KernelFormat::ArgbU15, {100, 5, 6, 7, 8}, 0x9000, k, id)[4][0], 0x9000);
            EXPECT_EQ(RunRow(word, KernelFormat::BgraF, {0.5}, -3, k, BalanceParams::Uniform(2, 0.3f, 2))[0][3], -3);
            EXPECT_TRUE(std::isnan(RunRow(word, KernelFormat::ArgbF, {0.5, 0.1, 0.2, 0.3, 0.4}, NAN, k, id)[3][0]));
        }
        // Per channel on Argb8: R doubled, G kept, B halved, A kept.
        BalanceParams p;
        const float s[4] = {2, 1, 0.5f, 1};
        std::memcpy(p.scale, s, sizeof s);
        const auto px = RunRow(word, KernelFormat::Argb8, {100}, 77, K::Balance, p)[0];
        EXPECT_EQ(px, (std::array<double, 4>{77, 200, 100, 50}));
    }
}

TEST(BalanceVector, InPlaceGivesTheSameRows)
{
    // The output may be the source: each pixel is read before it is written.
    for (const Build& b : VectorBuilds()) {
        if (!b.runs)
            continue;
        for (KernelFormat kf : {KernelFormat::Rgba8, KernelFormat::ArgbU15, KernelFormat::BgraF, KernelFormat::AbgrS16})
            for (BalanceKernel k : kVariants) {
                const Fmt f = FmtOf(kf);
                const Rect band{0, 0, 11, 2};
                SampleSource src(7);
                const std::vector<uint8_t> content = Content(f, band, src);
                Rows a(band, f.px, 4), out(band, f.px, 4);
                a.CopyFrom(content);
                const BalanceParams p = BalanceParams::Uniform(1.2f, -0.05f, 1.7f);
                Image::Progress none;
                Testing::ScopedCpuFeatures force(b.word);
                BalanceRenderBand(kf, k, out.view, a.view, band, p, none);
                BalanceRenderBand(kf, k, a.view, a.view, band, p, none);
                for (int32_t y = 0; y < 2; ++y)
                    EXPECT_EQ(std::memcmp(a.Row(y), out.Row(y), static_cast<size_t>(a.rowBytes)), 0) << b.name << " " << KernelFormatName(kf);
            }
    }
}

TEST(BalanceVector, ProgressEvery32Rows)
{
    for (const Build& b : VectorBuilds()) {
        if (!b.runs)
            continue;
        for (int width : {0, 5}) {
            const Rect band{2, 1, 2 + width, 34};
            Rows in(band, 4, 0), out(band, 4, 0);
            RecordingProgress rec;
            Testing::ScopedCpuFeatures force(b.word);
            BalanceRenderBand(KernelFormat::Rgba8, BalanceKernel::Balance, out.view, in.view, band,
                              BalanceParams::Uniform(1, 0), rec);
            EXPECT_EQ(rec.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 33}, {32, 33}})) << b.name;
        }
        RecordingProgress none;
        const Rect flat{0, 5, 9, 5};
        Rows in(flat, 4, 0), out(flat, 4, 0);
        Testing::ScopedCpuFeatures force(b.word);
        BalanceRenderBand(KernelFormat::Rgba8, BalanceKernel::Balance, out.view, in.view, flat, BalanceParams::Uniform(1, 0), none);
        EXPECT_TRUE(none.calls.empty());
    }
}
