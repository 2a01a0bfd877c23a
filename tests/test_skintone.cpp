// Skin-tone estimation: the colour conversions against textbook CIE
// arithmetic, the key distance, the face check, spatial and alpha weighting,
// the write-back and the tone factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "skin/AutoSetup.h"
#include "skin/SkinTone.h"
#include "support/TestLayers.h"

using namespace VQ::Skin;

namespace {

// sRGB (D65, the four-decimal matrices) to L*, C*ab, hue in degrees, in double.
void ReferenceLch(double r, double g, double b, double& L, double& C, double& hdeg)
{
    auto lin = [](double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; };
    const double R = lin(r) * 100, G = lin(g) * 100, B = lin(b) * 100;
    const double X = 0.4124 * R + 0.3576 * G + 0.1805 * B, Y = 0.2126 * R + 0.7152 * G + 0.0722 * B,
                 Z = 0.0193 * R + 0.1192 * G + 0.9505 * B;
    auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
    const double fx = f(X / 95.047), fy = f(Y / 100), fz = f(Z / 108.883);
    const double a = 500 * (fx - fy), bb = 200 * (fy - fz);
    L = 116 * fy - 16;
    C = std::hypot(a, bb);
    hdeg = std::atan2(bb, a) * 180 / M_PI;
    if (hdeg <= 0)
        hdeg += 360;
}

// An 8-bit RGBA image filled by fn(x, y) -> {r, g, b, a}.
struct Picture {
    int w, h;
    std::vector<uint8_t> px;
    template <class Fn>
    Picture(int width, int height, Fn fn) : w(width), h(height), px(size_t(width) * height * 4)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::array<int, 4> c = fn(x, y);
                for (int k = 0; k < 4; ++k)
                    px[(size_t(y) * w + x) * 4 + k] = uint8_t(c[k]);
            }
    }
    Faces::Image View(bool alpha = false) const
    {
        Faces::Image i;
        i.pixels = px.data();
        i.rowStride = w * 4;
        i.width = w;
        i.height = h;
        i.x1 = w;
        i.y1 = h;
        i.alpha = alpha;
        return i;
    }
};

Faces::Face Box(float x, float y, float w, float h)
{
    Faces::Face f;
    f.x = x, f.y = y, f.width = w, f.height = h;
    return f;
}

void ExpectDefaults(const SkinColours& c, const char* what)
{
    EXPECT_FALSE(c.estimated) << what;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.dark[i], kDefaultDark[i]) << what;
        EXPECT_EQ(c.light[i], kDefaultLight[i]) << what;
        EXPECT_EQ(c.tolerance[i], 0.2f) << what;
    }
}

float Distance(const float a[3], std::array<int, 3> rgb)
{
    float d = 0;
    for (int i = 0; i < 3; ++i)
        d = std::max(d, std::fabs(a[i] - rgb[i] / 255.0f));
    return d;
}

constexpr std::array<int, 4> kSkinA{214, 160, 135, 255}, kSkinB{150, 95, 70, 255};

} // namespace

TEST(SkinColourConversions, AgainstCieArithmetic)
{
    const float colours[][3] = {{0.87058824f, 0.7058824f, 0.6509804f}, {1, 0.7921569f, 0.6901961f}, {1, 0, 0.5f},
                                {1, 0.75f, 0}, {0.2f, 0.5f, 0.9f}, {0.01f, 0.02f, 0.005f}, {0.5f, 0.5f, 0.5f}};
    for (auto& c : colours) {
        float L, C, h;
        RgbToLchNormalised(c[0], c[1], c[2], L, C, h);
        double rl, rc, rh;
        ReferenceLch(c[0], c[1], c[2], rl, rc, rh);
        EXPECT_NEAR(L, rl / 105, 2e-6) << c[0] << " " << c[1] << " " << c[2];
        EXPECT_NEAR(C, rc / 128, 2e-6);
        if (rc > 0.5) {  // the hue of a near-grey is noise
            EXPECT_NEAR(h, rh / 360, 2e-6);
        }
        EXPECT_GT(h, 0.0f);
        EXPECT_LE(h, 1.0f);
        // The four-decimal matrices are not exact inverses of each other.
        float r, g, b;
        LchNormalisedToRgb(L, C, h, r, g, b);
        EXPECT_NEAR(r, c[0], 5e-4);
        EXPECT_NEAR(g, c[1], 5e-4);
        EXPECT_NEAR(b, c[2], 5e-4);
        float r2, g2, b2;  // a negative hue is the same colour
        LchNormalisedToRgb(L, C, h - 1.0f, r2, g2, b2);
        EXPECT_NEAR(r2, r, 1e-4);
        EXPECT_NEAR(b2, b, 1e-4);
    }
    float L, C, h;
    RgbToLchNormalised(0, 0, 0, L, C, h);
    EXPECT_EQ(h, 1.0f) << "an angle of exactly 0 is a whole turn";
    // The default key box, about hue 0.1235-0.1470, chroma 0.1435-0.1973,
    // lightness 0.7299-0.8126.
    const ColorKey k = DefaultSkinKey();
    EXPECT_NEAR(k.low[0], 0.1235, 5e-4);
    EXPECT_NEAR(k.high[0], 0.1470, 5e-4);
    EXPECT_NEAR(k.low[1], 0.1435, 5e-4);
    EXPECT_NEAR(k.high[1], 0.1973, 5e-4);
    EXPECT_NEAR(k.low[2], 0.7299, 5e-4);
    EXPECT_NEAR(k.high[2], 0.8126, 5e-4);
}

TEST(SkinColourKey, WrapAndDistance)
{
    struct {
        float hue, ref, want;
    } wraps[] = {{0.9f, 0.1f, -0.1f}, {0.1f, 0.9f, 1.1f}, {0.6f, 0.1f, 0.6f}, {-0.4f, 0.1f, -0.4f}, {0.3f, 0.2f, 0.3f}};
    for (auto& w : wraps)
        EXPECT_NEAR(WrapHueNear(w.hue, w.ref), w.want, 1e-6) << w.hue << " " << w.ref;

    ColorKey k;
    k.low[0] = 0.1f, k.high[0] = 0.2f;
    k.low[1] = 0.3f, k.high[1] = 0.4f;
    k.low[2] = 0.5f, k.high[2] = 0.6f;
    k.tolerance[0] = 0.05f, k.tolerance[1] = 0.1f, k.tolerance[2] = 0.0f;  // 0 acts as 0.001
    k.PrepareInverse();
    EXPECT_EQ(k.inverse[2], 1.0f / 0.001f);
    EXPECT_EQ(ColorKeyDistance(k, 0.15f, 0.35f, 0.55f), 1.0f);
    EXPECT_EQ(ColorKeyDistance(k, 1.15f, 0.35f, 0.55f), 1.0f) << "a whole turn away is the same hue";
    EXPECT_NEAR(ColorKeyDistance(k, 0.25f, 0.35f, 0.55f), std::exp(-0.5), 1e-6);
    EXPECT_NEAR(ColorKeyDistance(k, 0.05f, 0.2f, 0.55f), std::exp(-1.0), 1e-6);
    EXPECT_NEAR(ColorKeyDistance(k, 0.15f, 0.35f, 0.6005f), std::exp(-0.125), 1e-3);
}

TEST(EstimateSkinColours, ImagesWithoutSkinKeepTheDefaults)
{
    // Black: mean similarity to the default box far below 1 %.
    Picture black(40, 30, [](int, int) { return std::array<int, 4>{0, 0, 0, 255}; });
    ExpectDefaults(EstimateSkinColours(black.View(), {}), "black");
    // Mid grey and a blue sky reach 1 % but their centre is not skin.
    Picture grey(40, 30, [](int, int) { return std::array<int, 4>{128, 128, 128, 255}; });
    ExpectDefaults(EstimateSkinColours(grey.View(), {}), "grey");
    Picture sky(40, 30, [](int x, int) { return std::array<int, 4>{90 + x, 140, 220, 255}; });
    ExpectDefaults(EstimateSkinColours(sky.View(), {}), "sky");
    // A grey face box fails the face check and leaves nothing to measure.
    auto c = EstimateSkinColours(grey.View(), {Box(5, 5, 20, 20)});
    EXPECT_TRUE(c.faces.empty());
    ExpectDefaults(c, "grey face");
}

TEST(EstimateSkinColours, UniformSkinGivesItsOwnColour)
{
    Picture skin(36, 24, [](int, int) { return kSkinA; });
    for (bool withFace : {false, true}) {
        auto c = EstimateSkinColours(skin.View(), withFace ? std::vector<Faces::Face>{Box(3, 2, 20, 15)}
                                                           : std::vector<Faces::Face>{});
        EXPECT_TRUE(c.estimated);
        EXPECT_LT(Distance(c.dark, {214, 160, 135}), 1e-3f) << withFace;
        EXPECT_LT(Distance(c.light, {214, 160, 135}), 1e-3f) << withFace;
        EXPECT_FLOAT_EQ(c.tolerance[0], 0.08f);
        EXPECT_FLOAT_EQ(c.tolerance[1], 0.15f);
        EXPECT_FLOAT_EQ(c.tolerance[2], 0.15f);
    }
}

TEST(EstimateSkinColours, FaceBoxesSteerTheMeasurement)
{
    // Left half light skin, right half dark skin; the image origin is (100, 50).
    Picture two(60, 40, [](int x, int) { return x < 30 ? kSkinA : kSkinB; });
    Faces::Image view = two.View();
    view.x0 = 100, view.y0 = 50, view.x1 = 160, view.y1 = 90;
    // A face on the left half, in the image's own coordinates.
    auto left = EstimateSkinColours(view, {Box(102, 55, 24, 30)});
    ASSERT_EQ(left.faces.size(), 1u);
    EXPECT_LT(Distance(left.dark, {214, 160, 135}), 1e-3f);
    EXPECT_LT(Distance(left.light, {214, 160, 135}), 1e-3f);
    // The same box one pixel past the far edge is dropped: the centred
    // Gaussian then sees both halves.
    auto past = EstimateSkinColours(view, {Box(140, 55, 21, 30)});
    EXPECT_TRUE(past.faces.empty());
    EXPECT_TRUE(past.estimated);
    EXPECT_LT(Distance(past.dark, {150, 95, 70}), 2e-2f);
    EXPECT_LT(Distance(past.light, {214, 160, 135}), 3e-2f);
    // Faces on both halves: both colours, each face kept in the given order.
    auto both = EstimateSkinColours(view, {Box(135, 55, 20, 30), Box(102, 55, 20, 30), Box(100, 50, 0.5f, 30)});
    ASSERT_EQ(both.faces.size(), 2u) << "an empty box is removed";
    EXPECT_EQ(both.faces[0].x, 135.0f);
    EXPECT_LT(Distance(both.dark, {150, 95, 70}), 2e-2f);
    EXPECT_LT(Distance(both.light, {214, 160, 135}), 3e-2f);
}

TEST(EstimateSkinColours, AlphaWeightsOnlyWhenSomePixelIsOpaque)
{
    Picture two(60, 40, [](int x, int) {
        auto c = x < 30 ? kSkinA : kSkinB;
        c[3] = x < 30 ? 255 : 0;
        return c;
    });
    auto masked = EstimateSkinColours(two.View(true), {});
    EXPECT_LT(Distance(masked.dark, {214, 160, 135}), 1e-3f) << "the transparent half has no weight";
    EXPECT_LT(Distance(masked.light, {214, 160, 135}), 1e-3f);

    Picture clear(60, 40, [](int x, int) {
        auto c = x < 30 ? kSkinA : kSkinB;
        c[3] = 0;
        return c;
    });
    auto a = EstimateSkinColours(clear.View(true), {});
    auto b = EstimateSkinColours(clear.View(false), {});
    EXPECT_TRUE(a.estimated);
    EXPECT_EQ(std::memcmp(a.dark, b.dark, sizeof a.dark), 0) << "alpha 0 everywhere counts as no alpha";
    EXPECT_EQ(std::memcmp(a.light, b.light, sizeof a.light), 0);
}

TEST(EstimateSkinColours, SameResultOnAnyThreadCount)
{
    std::mt19937 rng(5);
    Picture noisy(97, 61, [&](int, int) {
        return std::array<int, 4>{int(150 + rng() % 90), int(100 + rng() % 70), int(70 + rng() % 70), 255};
    });
    auto serial = EstimateSkinColours(noisy.View(), {Box(10, 5, 40, 40)});
    for (uint64_t threads : {1, 4, 15}) {
        VQ::Test::TestHost th(threads);
        auto c = EstimateSkinColours(noisy.View(), {Box(10, 5, 40, 40)}, &th.host());
        EXPECT_EQ(std::memcmp(c.dark, serial.dark, sizeof c.dark), 0) << threads;
        EXPECT_EQ(std::memcmp(c.light, serial.light, sizeof c.light), 0) << threads;
    }
}

TEST(AutoSetup, EdgeWidthAndToneFactor)
{
    EXPECT_EQ(AutoEdgeWidth(3839), 0);
    EXPECT_EQ(AutoEdgeWidth(3840), 1);
    EXPECT_EQ(AutoEdgeWidth(7679), 1);
    EXPECT_EQ(AutoEdgeWidth(7680), 2);

    const VQ::IP::Rect r{0, 0, 4000, 3000};
    const double a[2] = {100, 200}, b[2] = {370, 600};  // 270 x 400 pixels
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(a, false, b, false, r, 1, 1), 1.0f);
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(a, false, b, false, r, 0.5f, 0.5f), 2.0f);
    const double ra[2] = {0.1, 0.1}, rb[2] = {0.1675, 0.5};  // 270 x 1200 as fractions of 4000 x 3000
    EXPECT_NEAR(ComputeSkinToneFactor(ra, true, rb, true, r, 1, 1), 1.0f, 1e-5);
    // A zero-size box: the smaller side over 1080.
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(a, false, a, false, r, 1, 1), 3000.0f / 1080.0f);
    // The default bounds (whole image): the smaller side over 270.
    const double z[2] = {0, 0}, one[2] = {1, 1};
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(z, true, one, true, r, 1, 1), 3000.0f / 270.0f);
    // A scale of 0 would divide by zero; it counts as 1.
    EXPECT_FLOAT_EQ(ComputeSkinToneFactor(a, false, b, false, r, 0, 0), 1.0f);
}

namespace {

struct Recorder : AutoSetupTarget {
    std::vector<std::string> calls;
    void SetPointAndDefault(int i, double x, double y) override
    {
        calls.push_back("point " + std::to_string(i) + " " + std::to_string(x) + " " + std::to_string(y));
    }
    void SetColourAndDefault(int i, double, double, double) override { calls.push_back("colour " + std::to_string(i)); }
    void SetNumber(int i, double v) override { calls.push_back("number " + std::to_string(i) + " " + std::to_string(v)); }
};

} // namespace

TEST(AutoSetup, WriteBack)
{
    AutoSetupResult r;
    Recorder failed;
    ApplyAutoAnalysis(r, failed);
    EXPECT_TRUE(failed.calls.empty()) << "a failed analysis writes nothing";

    r.ok = true;
    Recorder noFace;
    ApplyAutoAnalysis(r, noFace);
    EXPECT_EQ(noFace.calls, (std::vector<std::string>{"point 4 0.000000 0.000000", "point 5 1.000000 1.000000",
                                                      "colour 11", "colour 12"}))
        << "without a face the bounds are the whole image";

    r.faceFound = true;
    r.bounds1[0] = 0.25, r.bounds1[1] = 0.5, r.bounds2[0] = 0.75, r.bounds2[1] = 1;
    Recorder face;
    ApplyAutoAnalysis(r, face);
    ApplyAutoEdgeWidth(8000, face);
    EXPECT_EQ(face.calls, (std::vector<std::string>{"point 4 0.250000 0.500000", "point 5 0.750000 1.000000",
                                                    "colour 11", "colour 12", "number 42 2.000000"}));
}

TEST(EstimateSkinColours, ByteTableGivesTheSameAsFloatSamples)
{
    std::mt19937 rng(11);
    Picture bytes(53, 41, [&](int, int) {
        return std::array<int, 4>{int(120 + rng() % 130), int(80 + rng() % 100), int(50 + rng() % 100), 255};
    });
    std::vector<float> floats(bytes.px.size());
    for (size_t i = 0; i < floats.size(); ++i)
        floats[i] = bytes.px[i] / 255.0f;
    Faces::Image f = bytes.View();
    f.pixels = reinterpret_cast<const uint8_t*>(floats.data());
    f.rowStride = bytes.w * 16;
    f.bitsPerChannel = 32;
    f.white = 1;
    for (const std::vector<Faces::Face>& faces : {std::vector<Faces::Face>{}, std::vector<Faces::Face>{Box(4, 3, 30, 30)}}) {
        auto a = EstimateSkinColours(bytes.View(), faces), b = EstimateSkinColours(f, faces);
        EXPECT_TRUE(a.estimated);
        EXPECT_EQ(std::memcmp(a.dark, b.dark, sizeof a.dark), 0);
        EXPECT_EQ(std::memcmp(a.light, b.light, sizeof a.light), 0);
    }
}

TEST(EstimateSkinColours, OverlappingFacesTakeTheLargerWeightNotTheSum)
{
    // Two faces side by side that overlap in the middle; a light band sits in
    // the overlap, dark skin everywhere else. Both colours lie in the default
    // box, so only where they are decides their weight.
    const int W = 60, H = 12, band0 = 27, band1 = 33;
    const std::array<int, 4> light{255, 202, 176, 255}, dark{222, 180, 166, 255};
    Picture img(W, H, [&](int x, int) { return x >= band0 && x < band1 ? light : dark; });
    const Faces::Face f1 = Box(0, 0, 40, H), f2 = Box(20, 0, 40, H);
    // The light band's share of the weight with the larger of the two column
    // Gaussians, and with their sum (rows weigh alike for both faces).
    auto g = [](double x, double centre) { return std::exp(-(x - centre) * (x - centre) / (2 * (40 / 6.0) * (40 / 6.0))); };
    double bandMax = 0, allMax = 0, bandSum = 0, allSum = 0;
    for (int x = 0; x < W; ++x) {
        const double a = x < 40 ? g(x, 20) : 0, b = x >= 20 ? g(x, 40) : 0;
        const bool inBand = x >= band0 && x < band1;
        allMax += std::max(a, b), allSum += a + b;
        if (inBand)
            bandMax += std::max(a, b), bandSum += a + b;
    }
    ASSERT_LT(bandMax / allMax, 0.1);
    ASSERT_GT(bandSum / allSum, 0.1);
    // Lightness takes its upper bound 10 % from the top: with the larger
    // weight the band stays below that and the light colour is the dark skin.
    const SkinColours c = EstimateSkinColours(img.View(), {f1, f2});
    ASSERT_EQ(c.faces.size(), 2u);
    EXPECT_LT(Distance(c.light, {222, 180, 166}), 1e-3f);
    EXPECT_LT(Distance(c.dark, {222, 180, 166}), 1e-3f);
}
