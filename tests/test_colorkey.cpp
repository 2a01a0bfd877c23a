// The colour key: ranges, the key, the eight modes in all fifteen formats,
// the drivers' choice of build, and the nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyFilter.h"
#include "base/HostServices.h"
#include "ip/colour/ColorKeyEntries.h"
#include "ip/colour/ColorKeyGeneric.h"
#include "test_colorkey_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;
using VQ::Testing::ScopedCpuFeatures;

namespace {

// The single-precision reciprocal of 0.001f. The float 0.001f lies slightly above one thousandth,
// so its inverse rounds to one step below 1000, and an exact comparison with 1000.0f would fail.
constexpr float kFlooredInverse = 999.99994f;

// RgbToLch writes lightness, chroma and hue through its pointers; they are stored here in reverse,
// so that index 0 is hue, 1 chroma and 2 lightness, the component order that ColorKeyRange uses.
std::array<float, 3> Hcl(float r, float g, float b)
{
    std::array<float, 3> c;
    RgbToLch(r, g, b, &c[2], &c[1], &c[0]);
    return c;
}

// Builds a range by margins in hue, chroma and lightness order. The hue bounds are not wrapped, so
// fgmin[0] may go below 0, which the key accepts because it wraps hues relative to that bound.
ColorKeyRange BoxAround(std::array<float, 3> hcl, std::array<float, 3> margin, float sigma)
{
    ColorKeyRange r;
    for (int i = 0; i < 3; ++i) {
        r.fgmin[i] = hcl[i] - margin[i];
        r.fgmax[i] = hcl[i] + margin[i];
        r.sigma[i] = sigma;
    }
    return r;
}

// The node constructors want input nodes, but Render below hands the pixel layers straight to
// RenderCpu, so these leaves hold no pixels.
FilterPtr Leaf() { return std::make_shared<FilterLayer>(); }

// --- ranges and the key ----------------------------------------------------------

TEST(ColorKeyRange, MakeRunsTheShortWayRound)
{
    // Hues 0.1 and 0.9 are 0.8 apart directly but only 0.2 apart across the wrap, so the range
    // becomes -0.1 to 0.1, whichever hue comes first. The pair 0.2 and 0.7 is half a turn apart, a
    // tie that keeps the direct way.
    struct {
        float h0, h1, lo, hi;
    } cases[] = {{0.1f, 0.9f, -0.1f, 0.1f}, {0.9f, 0.1f, -0.1f, 0.1f}, {0.2f, 0.7f, 0.2f, 0.7f}, {0.3f, 0.4f, 0.3f, 0.4f}};
    const float sigma[3] = {0.1f, 0.2f, 0.3f};
    for (auto& c : cases) {
        // Chroma falls from a to b (0.5 to 0.1) while lightness rises (0.2 to 0.6), so the bounds
        // come out right only if each component is sorted by itself.
        float a[3] = {c.h0, 0.5f, 0.2f}, b[3] = {c.h1, 0.1f, 0.6f};
        ColorKeyRange r;
        MakeColorKeyRange(&r, a, b, sigma);
        EXPECT_NEAR(r.fgmin[0], c.lo, 1e-6f) << c.h0 << " " << c.h1;
        EXPECT_NEAR(r.fgmax[0], c.hi, 1e-6f) << c.h0 << " " << c.h1;
        EXPECT_EQ(r.fgmin[1], 0.1f);
        EXPECT_EQ(r.fgmax[1], 0.5f);
        EXPECT_EQ(r.fgmin[2], 0.2f);
        EXPECT_EQ(r.fgmax[2], 0.6f);
        EXPECT_EQ(r.sigma[2], 0.3f);
    }
}

TEST(ColorKeyRange, EditsByPickedColours)
{
    ColorKeyRange r{{0.1f, 0.2f, 0.3f}, {0.2f, 0.4f, 0.5f}, {0.1f, 0.1f, 0.1f}};
    ColorKeyRange a = r;
    // Hue 0.05 lies below the range and pulls the lower bound down; chroma 0.5 lies above it and
    // pushes the upper bound up.
    float c1[3] = {0.05f, 0.5f, 0.3f};
    a.AddColor(c1);
    EXPECT_FLOAT_EQ(a.fgmin[0], 0.05f);
    EXPECT_FLOAT_EQ(a.fgmax[1], 0.5f);
    a = r;
    // Hue 0.95 is 0.75 above the upper bound, but as -0.05 it is only 0.15 below the lower one.
    // The range grows the shorter way and its lower bound turns negative. Chroma 0.3 is already
    // inside, so those bounds stay.
    float c2[3] = {0.95f, 0.3f, 0.4f};
    a.AddColor(c2);
    EXPECT_NEAR(a.fgmin[0], -0.05f, 1e-6f);
    EXPECT_TRUE(a.fgmin[1] == r.fgmin[1] && a.fgmax[1] == r.fgmax[1]);

    // Midway moves the upper bound; nearer the lower bound moves that one;
    // outside or on a bound nothing moves.
    ColorKeyRange e = r;
    // Hue 0.15 is midway between 0.1 and 0.2, chroma 0.25 is nearer 0.2 than 0.4, and lightness
    // 0.5 sits on its upper bound. One colour thus takes all three branches, one per component.
    float mid[3] = {0.15f, 0.25f, 0.5f};
    e.ExcludeColor(mid);
    EXPECT_FLOAT_EQ(e.fgmax[0], 0.15f);
    EXPECT_FLOAT_EQ(e.fgmin[0], 0.1f);
    EXPECT_FLOAT_EQ(e.fgmin[1], 0.25f);
    EXPECT_FLOAT_EQ(e.fgmax[2], 0.5f);
    EXPECT_FLOAT_EQ(e.fgmin[2], 0.3f);

    ColorKeyRange s = r;
    float one[3] = {0.7f, 0.1f, 0.9f};
    // SetColor collapses the box to a single point, with both bounds equal to the colour, and
    // leaves the softness in sigma alone.
    s.SetColor(one);
    EXPECT_EQ(s.fgmin[0], 0.7f);
    EXPECT_EQ(s.fgmax[2], 0.9f);
    EXPECT_EQ(s.sigma[1], 0.1f);
}

TEST(ColorKeyRange, EqualityIsFloatEquality)
{
    ColorKeyRange a{{0, 0, 0}, {1, 1, 1}, {0.1f, 0.1f, 0.1f}};
    ColorKeyRange b = a;
    EXPECT_TRUE(a == b);
    b.fgmax[2] = 0.9f;
    EXPECT_FALSE(a == b);
    b = a;
    // Both ranges now hold the same NaN. A comparison of bytes would call them equal; comparing
    // floats does not, since NaN differs from itself.
    b.sigma[0] = a.sigma[0] = NAN;
    EXPECT_FALSE(a == b);
}

TEST(ColorKey, InverseSigmaFloorsAtOneThousandth)
{
    // A sigma of 0.001 or less, including zero and negative values, gets the inverse of the floor,
    // so a hard-edged key does not divide by zero. NaN must land on the floor too, which depends
    // on how the comparison is written: NaN fails every ordered comparison.
    struct {
        float sigma, inverse;
    } cases[] = {{0.0f, kFlooredInverse}, {-1.0f, kFlooredInverse}, {0.0005f, kFlooredInverse},
                 {0.001f, kFlooredInverse}, {NAN, kFlooredInverse}, {0.5f, 2.0f}, {0.25f, 4.0f}};
    for (auto& c : cases)
        EXPECT_EQ(InverseSigma(c.sigma), c.inverse) << c.sigma;
}

TEST(ColorKey, KeyValues)
{
    ColorKeyRange r{{0.2f, 0.3f, 0.4f}, {0.3f, 0.5f, 0.6f}, {0.1f, 0.1f, 0.1f}};
    // The key is 1 inside the box and exp(-d * d / 2) outside it, where d is the distance to the
    // nearer bound in sigmas. Chroma 0.6 is 0.1 above the bound 0.5, so with sigma 0.1 d is 1 and
    // the key about 0.607; chroma 0.7 gives d = 2 and about 0.135.
    ColorKeyKernelParams p = MakeColorKeyKernelParams(r);
    struct {
        float h, c, l, key;
    } cases[] = {
        {0.25f, 0.4f, 0.5f, 1.0f},            // inside
        {0.2f, 0.3f, 0.6f, 1.0f},             // on the bounds
        {0.25f, 0.6f, 0.5f, std::exp(-0.5f)}, // one sigma above in chroma
        {0.25f, 0.4f, 0.3f, std::exp(-0.5f)}, // one sigma below in lightness
        {0.1f, 0.4f, 0.5f, std::exp(-0.5f)},  // one sigma below in hue
        {1.25f - 1.0f, NAN, 0.5f, 1.0f},      // a NaN component is at distance 0
        {0.25f, 0.4f + 0.3f, 0.5f, std::exp(-2.0f)},  // two sigmas
    };
    for (auto& c : cases) {
        // A new triple is needed for each call, because the key functions overwrite their argument
        // with the distances. Passing col a second time would key those distances as if they were
        // a colour.
        float col[3] = {c.h, c.c, c.l};
        EXPECT_NEAR(ColorKeyKey(&p, col), c.key, 2e-6f) << c.h << " " << c.c << " " << c.l;
        float col2[3] = {c.h, c.c, c.l};
        EXPECT_NEAR(ColorKeyInvKey(&p, col2), 1.0f - c.key, 2e-6f);
    }
    float inside[3] = {0.25f, 0.4f, 0.5f};
    // Inside the box the key has to be exactly 1, not merely close: the mask tests below expect
    // full white there with no tolerance.
    EXPECT_EQ(ColorKeyKey(&p, inside), 1.0f);
    EXPECT_EQ(inside[0], 0.0f);  // the triple now holds the distances
    float inside2[3] = {0.25f, 0.4f, 0.5f};
    EXPECT_EQ(ColorKeyInvKey(&p, inside2), 0.0f);
    // Chroma 0.1 is 0.2 below the lower bound 0.3, which is two sigmas of 0.1. The sign tells the
    // side; squaring removes it from the key.
    float below[3] = {0.25f, 0.1f, 0.5f};
    ColorKeyKey(&p, below);
    EXPECT_NEAR(below[1], -2.0f, 1e-5f);  // signed, in sigmas
}

TEST(ColorKey, HuesWrapRelativeToTheLowerBound)
{
    // A box around hue 0: a hue of 1 (grey, black) is inside.
    ColorKeyRange r{{-0.05f, 0.0f, 0.0f}, {0.05f, 1.0f, 1.0f}, {0.01f, 0.01f, 0.01f}};
    ColorKeyKernelParams p = MakeColorKeyKernelParams(r);
    // Hue 1 is 1.05 above the lower bound -0.05, more than half a turn, so one turn is taken off.
    // It becomes hue 0, which is inside the box.
    float grey[3] = {1.0f, 0.5f, 0.5f};
    EXPECT_EQ(ColorKeyKey(&p, grey), 1.0f);
    // Exactly half a turn above fgmin stays above; beyond goes below.
    ColorKeyRange h{{0.2f, 0.0f, 0.0f}, {0.3f, 1.0f, 1.0f}, {0.1f, 1.0f, 1.0f}};
    ColorKeyKernelParams q = MakeColorKeyKernelParams(h);
    // Hue 0.7 is 0.5 above the lower bound 0.2, so it is not wrapped, and its distance from the
    // upper bound 0.3 is 0.4, or 4 sigmas.
    float half[3] = {0.7f, 0.5f, 0.5f};
    ColorKeyKey(&q, half);
    EXPECT_NEAR(half[0], 4.0f, 1e-5f);
    // Hue 0.75 is 0.55 above the lower bound and wraps to -0.25. That is 0.45 below 0.2, hence
    // -4.5 sigmas. The distance changes sign at half a turn.
    float beyond[3] = {0.75f, 0.5f, 0.5f};
    ColorKeyKey(&q, beyond);
    EXPECT_NEAR(beyond[0], -4.5f, 1e-4f);
}

TEST(ColorKey, GreyValuesTruncate)
{
    // The key is scaled by the format's white value and cut, not rounded: 0.5 * 255 = 127.5 gives
    // 127, and 0.999 * 255 = 254.7 gives 254. White is 16384 for S16, 32768 for U15 and 65535 for
    // U16; a float format stores the key unscaled.
    EXPECT_EQ(Kernels::Pixel<KernelFormat::Rgba8>::Grey(0.5f), 127);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::Rgba8>::Grey(0.999f), 254);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::Rgba8>::Grey(1.0f), 255);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::ArgbS16>::Grey(0.5f), 8192);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::BgraU15>::Grey(0.5f), 16384);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::ArgbU15>::Grey(1.0f), 32768);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::RgbaU16>::Grey(0.5f), 32767);
    EXPECT_EQ(Kernels::Pixel<KernelFormat::RgbaF>::Grey(0.5f), 0.5f);
}

TEST(ColorKey, MixTruncatesTowardZero)
{
    // The second channel shows that the finished sum is cut and not the step: 255 - 127.5 = 127.5
    // gives 127, while cutting the step first would give 255 - 127 = 128.
    uint8_t in0[4] = {0, 255, 10, 255}, in1[4] = {255, 0, 20, 0}, out[4];
    Kernels::Mix<KernelFormat::Rgba8>(out, in0, in1, 0.5f);
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{127, 127, 15, 127}));
    // From -3 to 0 at one half is -1.5. Cutting toward zero gives -1, where a floor would give -2,
    // so only a signed format can tell the two apart.
    int16_t s0[4] = {-3, 0, 0, 0}, s1[4] = {0, 0, 0, 0}, so[4];
    Kernels::Mix<KernelFormat::RgbaS16>(reinterpret_cast<uint8_t*>(so), reinterpret_cast<uint8_t*>(s0),
                                        reinterpret_cast<uint8_t*>(s1), 0.5f);
    EXPECT_EQ(so[0], -1);
}

TEST(ColorKey, GreyStoresKeepAlphaInPlace)
{
    // Source and destination are the same pixel, so alpha has to survive the grey being written
    // around it. The grey 265 is wider than a byte and leaves 265 - 256 = 9.
    uint8_t p8[4] = {17, 1, 2, 3};
    StoreGreyKeepAlpha_8AlphaFirst(p8, p8, 256 + 9);  // low 8 bits
    EXPECT_EQ(std::vector<int>(p8, p8 + 4), (std::vector<int>{17, 9, 9, 9}));
    uint16_t p16[4] = {1, 2, 3, 40000};
    StoreGreyKeepAlpha_16AlphaLast(p16, p16, 0x4000);
    EXPECT_EQ(std::vector<int>(p16, p16 + 4), (std::vector<int>{0x4000, 0x4000, 0x4000, 40000}));
    uint16_t a16[4] = {7, 0, 0, 0}, o16[4];
    StoreGreyKeepAlpha_16AlphaFirst(o16, a16, 5);
    EXPECT_EQ(std::vector<int>(o16, o16 + 4), (std::vector<int>{7, 5, 5, 5}));
    // Alpha is taken from the source at the position the layout gives it. The same f therefore
    // yields 0.3 from index 3 for the alpha-last store and 0.1 from index 0 for the alpha-first
    // one.
    float f[4] = {0.1f, 0.2f, 0.3f, 0.3f}, fo[4];
    StoreGreyKeepAlpha_FAlphaLast(fo, f, 0.5f);
    EXPECT_EQ(fo[3], 0.3f);
    EXPECT_EQ(fo[0], 0.5f);
    StoreGreyKeepAlpha_FAlphaFirst(fo, f, 0.25f);
    EXPECT_EQ(fo[0], 0.1f);
    EXPECT_EQ(fo[3], 0.25f);
}

// --- every mode in every format ----------------------------------------------------

struct Scene {
    // The format that all three layers share. It is needed to find the channels of a raw pixel and
    // to convert nominal values.
    KernelFormat f;
    // A plain key shows in1 where the key is 1 and in0 where it is 0. The key is computed from the
    // colours of in1.
    LayerPtr in0, in1, out;
};

// Two pixels: x = 0 inside the key's box (k = 1), x = 1 far outside (k = 0).
constexpr std::array<double, 4> kSkin{0.8, 0.6, 0.5, 0.6}, kBlue{0.1, 0.2, 0.9, 0.3};
// The four colours, alphas included, differ from each other, so a result taken from the wrong
// input or the wrong pixel shows up in the comparison.
constexpr std::array<double, 4> kBase0{0.2, 0.4, 0.1, 0.9}, kBase1{0.7, 0.3, 0.6, 0.5};

// A sigma of 0 is floored to 0.001, which makes the edge practically hard. A component 0.1 outside
// the box is 100 sigmas away, and exp(-5000) is 0 in single precision, so kBlue keys exactly 0.
ColorKeyRange SkinBox() { return BoxAround(Hcl(0.8f, 0.6f, 0.5f), {0.03f, 0.05f, 0.05f}, 0.0f); }

// The output starts as a byte pattern instead of zeros, so that a pixel the node fails to write is
// not taken for a black or empty result.
Scene MakeScene(KernelFormat f)
{
    Scene s{f, MakeFormatLayer(f, {0, 0, 2, 1}), MakeFormatLayer(f, {0, 0, 2, 1}), MakeFormatLayer(f, {0, 0, 2, 1})};
    SetNominal(*s.in1, f, 0, 0, kSkin);
    SetNominal(*s.in1, f, 1, 0, kBlue);
    SetNominal(*s.in0, f, 0, 0, kBase0);
    SetNominal(*s.in0, f, 1, 0, kBase1);
    FillBytes(*s.out, 0xCD);
    return s;
}

// Calls the node's own RenderCpu, without the graph step of FilterBase::RenderCpuInto, so the
// kernels run on exactly these layers. The order of the inputs matters: in0 is the base, in1 the
// layer that is keyed.
void Render(FilterBase& node, Layer& out, Layer* in0, Layer* in1, uint64_t threads = 1)
{
    TestHost th(threads);
    node.RenderCpu(th.host(), out, {in0, in1});
}

// The argument is a copy, so it can be converted in place and returned. ToRaw gives the values as
// the format stores them, which are the values GetRawPixel reads back.
std::array<double, 4> Raw(KernelFormat f, std::array<double, 4> nominal)
{
    for (double& v : nominal)
        v = ToRaw(f, v);
    return nominal;
}

// The corrected colour of a nominal colour in raw values (alpha as given).
std::array<double, 4> Corrected(KernelFormat f, const Layer& in1, int32_t x, const float cc[3])
{
    // The sum starts from the stored pixel and not from the nominal colour, so that it sees the
    // same quantised input as the kernel.
    FormatInfo i = InfoOf(f);
    auto raw = GetRawPixel(in1, f, x, 0);
    float L, C, H, rgb[3];
    RgbToLch(float(raw[0] / i.whiteValue), float(raw[1] / i.whiteValue), float(raw[2] / i.whiteValue), &L, &C, &H);
    // Hue is shifted by adding cc[0], while chroma and lightness are scaled by cc[1] and cc[2].
    // The neutral triple is therefore {0, 1, 1}, not three zeros.
    LchToRgb(L * cc[2], C * cc[1], H + cc[0], &rgb[0], &rgb[1], &rgb[2]);
    std::array<double, 4> q;
    for (int c = 0; c < 3; ++c) {
        // Stored units, before rounding. S16 keeps values below 0 and above white up to the limits
        // of the type, and rounds halves away from zero: -1.5 gives -2. The unsigned formats clamp
        // to 0 up to white, and float keeps what it gets.
        double u = double(rgb[c]) * i.whiteValue;
        if (i.depth == Depth::F)
            q[c] = rgb[c];
        else if (i.depth == Depth::S16)  // signed: half away from zero
            q[c] = u < 0 ? -std::floor(-std::max(u, -32768.0) + 0.5) : std::floor(std::min(u, 32767.0) + 0.5);
        else
            q[c] = std::floor(std::clamp(u, 0.0, i.whiteValue) + 0.5);
    }
    // Alpha comes from the keyed layer and takes no part in the correction.
    q[3] = raw[3];
    return q;
}

// Compares stored values, so tol counts steps of an integer format but is an absolute difference
// in a float one.
void ExpectPixel(const Scene& s, int32_t x, std::array<double, 4> want, double tol, const char* what)
{
    auto got = GetRawPixel(*s.out, s.f, x, 0);
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(got[c], want[c], tol) << KernelFormatName(s.f) << " " << what << " x " << x << " channel " << c;
}

class ColorKeyFormats : public ::testing::TestWithParam<KernelFormat> {};

TEST_P(ColorKeyFormats, KeyModesAtKeyOneAndZero)
{
    const KernelFormat f = GetParam();
    // An empty feature word offers no SIMD build, so the generic kernels do the work on whatever
    // machine runs this. The guard must live until the renders are done.
    ScopedCpuFeatures scalar(0);
    const double white = InfoOf(f).whiteValue;
    // Float mixes with k = 1 give (b - a) + a, not b exactly.
    const double mixTol = InfoOf(f).depth == Depth::F ? 1e-7 : 0;
    struct ModeCase {
        // Together these flags select the six uncorrected modes. In the first two maskRgb takes
        // both values, though it has no effect unless mask is set.
        bool mask, maskRgb, invert;
    } modes[] = {{false, false, false}, {false, true, true}, {true, true, false},
                 {true, true, true},    {true, false, false}, {true, false, true}};
    for (auto& m : modes) {
        Scene s = MakeScene(f);
        auto node = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinBox(), m.mask, m.maskRgb, m.invert);
        Render(*node, *s.out, s.in0.get(), s.in1.get());
        const char* name = node->Name();
        auto a0 = Raw(f, kBase0), a1 = Raw(f, kBase1), b0 = Raw(f, kSkin), b1 = Raw(f, kBlue);
        // k at x = 0 and x = 1 after inversion.
        const bool k0 = !m.invert, k1 = m.invert;
        if (!m.mask) {
            ExpectPixel(s, 0, k0 ? b0 : a0, mixTol, name);
            ExpectPixel(s, 1, k1 ? b1 : a1, mixTol, name);
        } else if (m.maskRgb) {
            // Full grey is the white value of the format, not the largest number of its type:
            // 16384 in S16. The colour mask keeps the alpha of input 0, so the expected fourth
            // channel differs between the two pixels.
            double g0 = k0 ? white : 0, g1 = k1 ? white : 0;
            ExpectPixel(s, 0, {g0, g0, g0, a0[3]}, 0, name);
            ExpectPixel(s, 1, {g1, g1, g1, a1[3]}, 0, name);
        } else {
            // The alpha mask writes the grey into all four channels, so nothing of input 0 is left
            // in the output.
            double g0 = k0 ? white : 0, g1 = k1 ? white : 0;
            ExpectPixel(s, 0, {g0, g0, g0, g0}, 0, name);
            ExpectPixel(s, 1, {g1, g1, g1, g1}, 0, name);
        }
    }
}

TEST_P(ColorKeyFormats, CorrectedKeyModesAtKeyOneAndZero)
{
    const KernelFormat f = GetParam();
    ScopedCpuFeatures scalar(0);
    // Integer formats may differ by one step where the correction applies, since a tiny difference
    // before rounding can move a value across a half.
    const double tol = InfoOf(f).depth == Depth::F ? 1e-6 : 1.0;
    for (bool invert : {false, true}) {
        Scene s = MakeScene(f);
        // The constructor takes offsets, so the stored triple is {0.1, 0.7, 1.1}. The expectations
        // read node->cc rather than repeating that sum.
        auto node = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinBox(), invert, 0.1f, -0.3f, 0.1f);
        Render(*node, *s.out, s.in0.get(), s.in1.get());
        if (!invert) {
            ExpectPixel(s, 0, Corrected(f, *s.in1, 0, node->cc), tol, "ColorKeyCC");
            // Where the key is 0 the result must be input 0 with no tolerance at all: no trace of
            // the correction may reach it.
            ExpectPixel(s, 1, Raw(f, kBase1), 0, "ColorKeyCC");
        } else {
            ExpectPixel(s, 0, Raw(f, kBase0), 0, "ColorKeyCCInv");
            ExpectPixel(s, 1, Corrected(f, *s.in1, 1, node->cc), tol, "ColorKeyCCInv");
        }
    }
}

// Soft keys: every format gives what the float format gives on the same
// (quantised) inputs, within the quantisation of its output, so channel
// positions, scales and truncations are right.
TEST_P(ColorKeyFormats, SoftKeysMatchTheFloatFormat)
{
    const KernelFormat f = GetParam();
    ScopedCpuFeatures scalar(0);
    const Rect r{0, 0, 4, 2};
    // The colours stray from the centre of the box by different amounts, so that the wide sigma
    // below gives partial keys and not just 0 and 1.
    const std::array<double, 4> colours[8] = {{0.8, 0.6, 0.5, 0.6}, {0.85, 0.6, 0.45, 1.0}, {0.7, 0.6, 0.55, 0.2},
                                              {0.9, 0.5, 0.4, 0.8},  {0.6, 0.55, 0.5, 0.0}, {0.8, 0.7, 0.65, 0.4},
                                              {0.3, 0.6, 0.2, 0.7},  {0.95, 0.8, 0.7, 0.9}};
    ColorKeyRange range = BoxAround(Hcl(0.8f, 0.6f, 0.5f), {0.01f, 0.02f, 0.02f}, 0.08f);
    Scene s{f, MakeFormatLayer(f, r), MakeFormatLayer(f, r), MakeFormatLayer(f, r)};
    const KernelFormat rf = KernelFormat::RgbaF;
    Scene ref{rf, MakeFormatLayer(rf, r), MakeFormatLayer(rf, r), MakeFormatLayer(rf, r)};
    for (int i = 0; i < 8; ++i) {
        SetNominal(*s.in1, f, i % 4, i / 4, colours[i]);
        // Input 0 gets the same colours in reverse order. As i and 7 - i are never equal, each
        // pixel mixes two different colours, and a wrong weight cannot hide.
        SetNominal(*s.in0, f, i % 4, i / 4, colours[7 - i]);
        // The reference reads the quantised value back from the tested format. Given the exact
        // colour instead, it would also measure the loss on input, which the tolerance does not
        // allow for.
        SetNominal(*ref.in1, rf, i % 4, i / 4, GetNominal(*s.in1, f, i % 4, i / 4));
        SetNominal(*ref.in0, rf, i % 4, i / 4, GetNominal(*s.in0, f, i % 4, i / 4));
    }
    // Truncation loses up to one step, an encode before the mix half another;
    // the single-precision conversions differ in their last bits (1e-4).
    const double tol = InfoOf(f).depth == Depth::F ? 0.0 : std::max(2.0 / InfoOf(f).whiteValue, 1e-4);
    // The number stands for the flags: 0 and 1 are the plain key, 2 and 3 the colour mask, 4 and 5
    // the alpha mask, 6 and 7 the corrected key, and odd numbers are inverted. For modes 0 and 1
    // maskRgb is set but has no effect.
    for (int mode = 0; mode < kColorKeyModeCount; ++mode) {
        auto make = [&]() -> FilterPtr {
            if (mode >= 6)
                return std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), range, mode == 7, 0.05f, 0.2f, -0.1f);
            return std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), range, mode >= 2, mode < 4, mode % 2 == 1);
        };
        FilterPtr a = make(), b = make();
        Render(*a, *ref.out, ref.in0.get(), ref.in1.get());
        Render(*b, *s.out, s.in0.get(), s.in1.get());
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                auto want = GetNominal(*ref.out, rf, x, y), got = GetNominal(*s.out, f, x, y);
                // Corrections leave the gamut; integer encodes clamp, float keeps.
                const Depth d = InfoOf(f).depth;
                // The float reference is brought into the range the tested format can hold. S16
                // has white at 16384, so it reaches from -2 to 32767 / 16384, just under 2; the
                // unsigned formats hold 0 to 1.
                for (double& v : want)
                    if (d != Depth::F)
                        v = d == Depth::S16 ? std::clamp(v, -2.0, 32767.0 / 16384) : std::clamp(v, 0.0, 1.0);
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(got[c], want[c], tol) << KernelFormatName(f) << " " << b->Name() << " " << x << ","
                                                      << y << " channel " << c;
            }
    }
}

TEST_P(ColorKeyFormats, IdentityCorrectionEqualsThePlainKey)
{
    const KernelFormat f = GetParam();
    ScopedCpuFeatures scalar(0);
    ColorKeyRange range = BoxAround(Hcl(0.8f, 0.6f, 0.5f), {0.01f, 0.02f, 0.02f}, 0.08f);
    for (bool invert : {false, true}) {
        Scene a = MakeScene(f), b = MakeScene(f);
        // Replaces the blue pixel with a colour near the skin tone, which the soft range keys
        // partially. With only 0 and 1 the mix itself would go unchecked.
        SetNominal(*a.in1, f, 1, 0, {0.82, 0.62, 0.45, 0.5});
        SetNominal(*b.in1, f, 1, 0, {0.82, 0.62, 0.45, 0.5});
        auto key = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), range, false, false, invert);
        // Three zero offsets store the neutral triple {0, 1, 1}. The comparison below has no
        // tolerance, so a neutral correction must not disturb the mixed pixels even in the float
        // formats.
        auto cc = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), range, invert, 0.0f, 0.0f, 0.0f);
        Render(*key, *a.out, a.in0.get(), a.in1.get());
        Render(*cc, *b.out, b.in0.get(), b.in1.get());
        EXPECT_TRUE(SamePixels(*a.out, *b.out, {0, 0, 2, 1})) << KernelFormatName(f);
    }
}

// Repeats each TEST_P above once per entry of kAllFormats and puts the format's name in the test
// name, so a failure says which layout broke.
INSTANTIATE_TEST_SUITE_P(AllFormats, ColorKeyFormats, ::testing::ValuesIn(kAllFormats),
                         [](const auto& info) { return std::string(KernelFormatName(info.param)); });

TEST(ColorKeyModes, MaskModesReadOnlyWhatTheyShow)
{
    ScopedCpuFeatures scalar(0);
    const KernelFormat f = KernelFormat::Argb8;
    for (bool alphaOut : {false, true}) {
        Scene a = MakeScene(f), b = MakeScene(f);
        // Other input-0 colours and input-1 alpha; for the alpha output also
        // another input-0 alpha.
        SetRaw(*b.in0, f, 0, 0, 0, 3);
        // Scene b differs from scene a only in values the chosen mask has no use for. If the
        // outputs differ, the kernel has read something it should ignore.
        SetRaw(*b.in0, f, 1, 0, 2, 200);
        SetRaw(*b.in1, f, 0, 0, 3, 0);
        SetRaw(*b.in1, f, 1, 0, 3, 255);
        // The alpha of input 0 may change only for the alpha mask, since the colour mask copies it
        // to the output.
        if (alphaOut)
            SetRaw(*b.in0, f, 0, 0, 3, 1);
        auto node = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinBox(), true, !alphaOut, false);
        Render(*node, *a.out, a.in0.get(), a.in1.get());
        Render(*node, *b.out, b.in0.get(), b.in1.get());
        EXPECT_TRUE(SamePixels(*a.out, *b.out, {0, 0, 2, 1}));
    }
}

TEST(ColorKeyModes, MaskAlphaNeedsNoPixelsOfInput0)
{
    ScopedCpuFeatures scalar(0);
    Scene s = MakeScene(KernelFormat::Rgba8);
    // An empty rectangle covers no pixel of the output. The drivers refuse an input that does not
    // cover the output, so this render passes only if input 0 is exempt in this mode.
    LayerPtr none = MakeFormatLayer(KernelFormat::Rgba8, {0, 0, 0, 0});
    auto node = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinBox(), true, false, false);
    Render(*node, *s.out, none.get(), s.in1.get());
    EXPECT_EQ(GetRaw(*s.out, s.f, 0, 0, 3), 255);
    EXPECT_EQ(GetRaw(*s.out, s.f, 1, 0, 3), 0);
}

TEST(ColorKeyModes, BottomUpLayersAndManyBands)
{
    ScopedCpuFeatures scalar(0);
    const KernelFormat f = KernelFormat::BgraS16;
    // The origin is negative in x and off zero in y, so addresses must be taken relative to the
    // rectangle. Its 70 rows can be split between the 7 threads.
    const Rect r{-3, 5, 9, 75};
    LayerPtr in0 = MakeFormatLayer(f, r, true), in1 = MakeFormatLayer(f, r), out = MakeFormatLayer(f, r, true),
             ref0 = MakeFormatLayer(f, r), ref = MakeFormatLayer(f, r);
    // The colours change along both x and y, so a row fetched from the wrong end of a bottom-up
    // layer, or a band starting at the wrong place, gives other pixels.
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            std::array<double, 4> a{0.3 + 0.01 * (x + 3), 0.6, 0.4 + 0.005 * (y - 5), 0.7};
            std::array<double, 4> b{0.8, 0.6 - 0.003 * (y - 5), 0.5, 0.2 + 0.05 * (x + 3)};
            SetNominal(*in0, f, x, y, a);
            SetNominal(*ref0, f, x, y, a);
            SetNominal(*in1, f, x, y, b);
        }
    ColorKeyRange range = BoxAround(Hcl(0.8f, 0.6f, 0.5f), {0.01f, 0.02f, 0.02f}, 0.08f);
    auto node = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), range, false, 0.1f, 0.0f, 0.0f);
    Render(*node, *out, in0.get(), in1.get(), 7);
    Render(*node, *ref, ref0.get(), in1.get(), 1);
    EXPECT_TRUE(SamePixels(*out, *ref, r));
    // Guards against an empty success: two outputs that merely repeat input 0 would also be equal.
    EXPECT_NE(GetRaw(*out, f, 0, 40, 0), GetRaw(*ref0, f, 0, 40, 0));
}

// --- the walk ------------------------------------------------------------------

struct RecordingProgress : VQ::Image::Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // With -1 no row count reported in these tests matches, so nothing is thrown unless a test
    // sets another value.
    int64_t throwAt = -1;
    void Update(uint64_t done, uint64_t total) override
    {
        // The call is recorded before the throw, so the list also holds the report that
        // interrupted the walk.
        calls.push_back({done, total});
        if (static_cast<int64_t>(done) == throwAt)
            throw VQ::Interrupted();
    }
};

struct WalkFixture {
    LayerPtr in0, in1, out;
    ColorKeyRowContext ctx;
    explicit WalkFixture(const Rect& r)
    {
        in0 = MakeFormatLayer(KernelFormat::Rgba8, r);
        in1 = MakeFormatLayer(KernelFormat::Rgba8, r);
        out = MakeFormatLayer(KernelFormat::Rgba8, r);
        FillBytes(*in0, 10);
        FillBytes(*in1, 200);
        FillBytes(*out, 0xAB);
        // The context holds bare pointers into the layers, which the fixture owns, so it must not
        // outlive them. The last four numbers are the shift, zero here, which places the layer
        // where its rectangle says.
        ctx.in0 = {r, in0->Data(), in0->RowStride(), {0, 0, 0, 0}};
        ctx.in1 = {r, in1->Data(), in1->RowStride(), {0, 0, 0, 0}};
        // With a sigma of a million even a colour 1 outside the box is a millionth of a sigma
        // away, and its key rounds to 1. Written pixels therefore hold the 200 of in1 and
        // unwritten ones keep 0xAB.
        ColorKeyRange range{{0, 0, 0}, {1, 2, 2}, {1e6f, 1e6f, 1e6f}};  // everything keys 1
        ctx.params = MakeColorKeyKernelParams(range);
    }
    // Runs the generic row walk directly, with no driver to check formats or split the work, so
    // the band must lie inside the fixture's rectangle.
    void Walk(const Rect& band, VQ::Image::Progress& p)
    {
        Kernels::ColorKeyModeRowGeneric<KernelFormat::Rgba8, ColorKeyMode::ColorKey>(ImageView::FromLayer(*out), ctx,
                                                                                      band, p);
    }
};

TEST(ColorKeyWalk, ReportsEvery32Rows)
{
    // For 70 rows the reports come at 0, 32 and 64, with none at the end. A band without rows
    // reports nothing, while one with rows but no width still does.
    struct {
        int rows, width;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
    } cases[] = {{70, 3, {{0, 70}, {32, 70}, {64, 70}}}, {1, 3, {{0, 1}}}, {0, 3, {}}, {5, 0, {{0, 5}}}};
    for (auto& c : cases) {
        WalkFixture w({0, 0, 3, 70});
        RecordingProgress p;
        w.Walk({0, 0, c.width, c.rows}, p);
        EXPECT_EQ(p.calls, c.calls) << c.rows << "x" << c.width;
    }
}

TEST(ColorKeyWalk, InterruptionLeavesLaterRowsUntouched)
{
    WalkFixture w({0, 0, 2, 70});
    RecordingProgress p;
    p.throwAt = 32;
    EXPECT_THROW(w.Walk({0, 0, 2, 70}, p), VQ::Interrupted);
    // Row 32 is already written when its report throws, because the walk reports a row after
    // finishing it. Rows from 33 on still hold the fill pattern.
    EXPECT_EQ(At8(*w.out, 1, 32, 0), 200);
    EXPECT_EQ(At8(*w.out, 0, 33, 0), 0xAB);
    EXPECT_EQ(At8(*w.out, 1, 69, 3), 0xAB);
}

TEST(ColorKeyWalk, ClipRectToLayer)
{
    // Only the rectangle and the shift matter here, so the view carries no pixel data.
    ColorKeyLayerView v{{10, 10, 20, 20}, nullptr, 0, {0, 0, 0, 0}};
    Rect out, req = kInfiniteRect;
    EXPECT_EQ(*ClipRectToLayer(&v, &out, &req), (Rect{10, 10, 20, 20}));
    req = {15, 0, 30, 12};
    EXPECT_EQ(*ClipRectToLayer(&v, &out, &req), (Rect{15, 10, 20, 12}));
    // The request lies wholly to the right of the layer. The result may be an inverted rectangle,
    // so callers must test for x1 <= x0 and not expect zeros.
    req = {30, 0, 40, 5};
    ClipRectToLayer(&v, &out, &req);
    EXPECT_TRUE(out.x1 <= out.x0);
    // The shift is subtracted from the layer's rectangle before clipping: 10 - 2 = 8 and 20 - 2 =
    // 18.
    v.shift = {2, 2, 2, 2};
    req = kInfiniteRect;
    EXPECT_EQ(*ClipRectToLayer(&v, &out, &req), (Rect{8, 8, 18, 18}));
}

// --- drivers ---------------------------------------------------------------------

TEST(ColorKeyDrivers, FormatRuleAndRefusals)
{
    ScopedCpuFeatures scalar(0);
    auto node = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinBox(), false, false, false);
    auto render = [&](LayerPtr out, LayerPtr in0, LayerPtr in1) { Render(*node, *out, in0.get(), in1.get()); };
    // Builds layers from bare depth, white value and channel order, so that combinations outside
    // the fifteen formats can be made as well.
    auto layer = [&](int bits, int white, std::array<int32_t, 4> order, Rect rr = {0, 0, 2, 1}) {
        return MakeMemoryLayer(rr, bits, white, order);
    };
    // 16-bit white 0x8000 in BGRA is BgraU15: alpha at position 3.
    {
        LayerPtr in0 = layer(16, 0x8000, {2, 1, 0, 3}), in1 = layer(16, 0x8000, {2, 1, 0, 3}),
                 out = layer(16, 0x8000, {2, 1, 0, 3});
        SetNominal(*in1, KernelFormat::BgraU15, 0, 0, kSkin);
        render(out, in0, in1);
        EXPECT_EQ(GetRaw(*out, KernelFormat::BgraU15, 0, 0, 3), ToRaw(KernelFormat::BgraU15, kSkin[3]));
    }
    // The depth alone does not decide. U15 and U16 are both 16 bits wide, yet each is refused in
    // an order that has no kernel for it.
    struct Refused {
        const char* what;
        int bits, white;
        std::array<int32_t, 4> order;
    } refused[] = {{"12-bit", 12, 255, {0, 1, 2, 3}},
                   {"64-bit", 64, 1, {0, 1, 2, 3}},
                   {"U15 in RGBA", 16, 0x8000, {0, 1, 2, 3}},
                   {"U15 in ABGR", 16, 0x8000, {3, 2, 1, 0}},
                   {"U16 in BGRA", 16, 0xFFFF, {2, 1, 0, 3}}};
    for (auto& c : refused) {
        LayerPtr in0 = layer(c.bits, c.white, c.order), in1 = layer(c.bits, c.white, c.order),
                 out = layer(c.bits, c.white, c.order);
        EXPECT_THROW(render(out, in0, in1), VQ::Exception) << c.what;
    }
    // Inputs read in the output's format must be in it.
    LayerPtr out = layer(8, 255, {0, 1, 2, 3});
    // The output is RGBA with 8 bits. First input 0 has another channel order, then input 1 has
    // another depth; either mismatch is enough to refuse.
    EXPECT_THROW(render(out, layer(8, 255, {2, 1, 0, 3}), layer(8, 255, {0, 1, 2, 3})), VQ::Exception);
    EXPECT_THROW(render(out, layer(8, 255, {0, 1, 2, 3}), layer(16, 0xFFFF, {0, 1, 2, 3})), VQ::Exception);
    // Here the depth agrees and the white value does not: 0x4000 for the output, 0x8000 for input
    // 1. Reading on regardless would take white for twice its value.
    EXPECT_THROW(render(layer(16, 0x4000, {0, 1, 2, 3}), layer(16, 0x4000, {0, 1, 2, 3}),
                        layer(16, 0x8000, {1, 2, 3, 0})),
                 VQ::Exception);
    // An input that does not cover the output is refused, not read beyond.
    EXPECT_THROW(render(out, layer(8, 255, {0, 1, 2, 3}), layer(8, 255, {0, 1, 2, 3}, {0, 0, 1, 1})), VQ::Exception);
}

// --- nodes -----------------------------------------------------------------------

TEST(ColorKeyNodes, NamesFromFlags)
{
    // Without mask the maskRgb flag does not change the name, so the first two rows agree.
    struct {
        bool mask, maskRgb, invert;
        const char* name;
    } cases[] = {{false, false, false, "ColorKey"},          {false, true, false, "ColorKey"},
                 {false, true, true, "ColorKeyInv"},         {true, true, false, "ColorKeyMask"},
                 {true, true, true, "ColorKeyMaskInv"},      {true, false, false, "ColorKeyMaskAlpha"},
                 {true, false, true, "ColorKeyMaskAlphaInv"}};
    for (auto& c : cases)
        EXPECT_STREQ(std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinBox(), c.mask, c.maskRgb, c.invert)->Name(),
                     c.name);
    EXPECT_STREQ(std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinBox(), false, 0, 0, 0)->Name(), "ColorKeyCC");
    EXPECT_STREQ(std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinBox(), true, 0, 0, 0)->Name(), "ColorKeyCCInv");
}

TEST(ColorKeyNodes, Equality)
{
    // Each call makes its own leaves, so the nodes that must compare equal have different input
    // objects. Equality here rests on the node's settings, not on the identity of its inputs.
    auto key = [](bool mask, bool maskRgb, ColorKeyRange r = SkinBox()) {
        return std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), r, mask, maskRgb, false);
    };
    // maskRgb differs but has no effect without mask, so the nodes render alike and count as
    // equal. In the next line mask is set, and the same difference matters.
    EXPECT_TRUE(key(false, false)->Equals(*key(false, true)));
    EXPECT_FALSE(key(true, false)->Equals(*key(true, true)));
    ColorKeyRange n = SkinBox();
    // Two nodes with the same NaN bound are unequal, as the range compares floats.
    n.fgmin[1] = NAN;
    EXPECT_FALSE(key(false, false, n)->Equals(*key(false, false, n)));
    auto cc = [](float hue) { return std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinBox(), false, hue, 0, 0); };
    EXPECT_TRUE(cc(0.1f)->Equals(*cc(0.1f)));
    EXPECT_FALSE(cc(0.1f)->Equals(*cc(0.2f)));
    EXPECT_FALSE(cc(NAN)->Equals(*cc(NAN)));
    EXPECT_FALSE(cc(0.1f)->Equals(*key(false, false)));
}

TEST(ColorKeyNodes, ConstructorStoresFactors)
{
    // Hue is stored as given, chroma and lightness as 1 plus the offset: 1 - 0.5 = 0.5 and 1 + 0.5
    // = 1.5. These numbers are exact in binary, so they can be compared without tolerance.
    auto n = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinBox(), false, 0.25f, -0.5f, 0.5f);
    EXPECT_EQ(n->cc[0], 0.25f);
    EXPECT_EQ(n->cc[1], 0.5f);
    EXPECT_EQ(n->cc[2], 1.5f);
    EXPECT_EQ(n->inputs.size(), 2u);
}

TEST(ColorKeyNodes, KernelParamsInOrderWithInverseSigmas)
{
    ColorKeyRange r{{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.0f, 0.5f, 0.25f}};
    std::vector<KernelParam> p;
    std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), r, false, 0.1f, 0.2f, 0.3f)->KernelParams(p);
    ASSERT_EQ(p.size(), 4u);
    // The order is part of the contract tested here, and the entry named sigma carries the
    // inverses: 0 gives the floored value, 0.5 gives 2 and 0.25 gives 4. The unused fourth
    // component is 0.
    const char* names[] = {"fgmin", "fgmax", "sigma", "cc"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(p[i].name, names[i]);
        EXPECT_EQ(p[i].kind, KernelParam::kFloat3);
        EXPECT_EQ(p[i].value[3].f, 0.0f);
    }
    EXPECT_EQ(p[0].value[2].f, 0.3f);
    EXPECT_EQ(p[1].value[0].f, 0.4f);
    EXPECT_EQ(p[2].value[0].f, kFlooredInverse);
    EXPECT_EQ(p[2].value[1].f, 2.0f);
    EXPECT_EQ(p[2].value[2].f, 4.0f);
    EXPECT_FLOAT_EQ(p[3].value[1].f, 1.2f);
    std::vector<KernelParam> q;
    // A plain key has no correction, so its list ends after sigma.
    std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), r, true, true, false)->KernelParams(q);
    EXPECT_EQ(q.size(), 3u);
}

TEST(ColorKeyNodes, ProgramDescriptors)
{
    auto key = std::make_shared<ColorKeyFilter>(Leaf(), Leaf(), SkinBox(), true, false, true);
    // For OpenCL the mode's name is the program's name. For CUDA the modes share the program
    // ColorKey, and the mode travels in the extra text, so both parts are needed to tell two modes
    // apart.
    EXPECT_EQ(key->ProgramSourceFor(GpuBackend::OpenCL).Name(), "ColorKeyMaskAlphaInv");
    EXPECT_TRUE(key->ProgramSourceFor(GpuBackend::OpenCL).ExtraText().empty());
    auto cuda = key->ProgramSourceFor(GpuBackend::Cuda);
    EXPECT_EQ(cuda.Name(), "ColorKey");
    EXPECT_EQ(cuda.ExtraText(), "ColorKeyMaskAlphaInv");
    EXPECT_TRUE(key->ProgramSourceFor(GpuBackend::Other).IsEmpty());
    EXPECT_TRUE(key->ProgramSource(nullptr, nullptr, PixelFormat{}).IsEmpty());
    auto cc = std::make_shared<ColorKeyCCFilter>(Leaf(), Leaf(), SkinBox(), false, 0, 0, 0);
    EXPECT_EQ(cc->ProgramSourceFor(GpuBackend::Cuda).ExtraText(), "ColorKeyCC");
}

TEST(ColorKeyNodes, BoundsIntersectTheInputs)
{
    auto a = std::make_shared<FilterLayer>(), b = std::make_shared<FilterLayer>();
    // The overlap takes the larger lower bounds, x 20 and y 0, and the smaller upper ones, x 100
    // and y 40.
    a->storedBounds = {0, 0, 100, 50};
    b->storedBounds = {20, -10, 200, 40};
    auto n = std::make_shared<ColorKeyFilter>(a, b, SkinBox(), false, false, false);
    EXPECT_EQ(n->Bounds(), (Rect{20, 0, 100, 40}));
    EXPECT_EQ(n->BoundsExpression(), "intersect(bounds1, bounds2)");
    // Changed after the node was built: Bounds has to ask its inputs at each call and not keep an
    // earlier answer. An infinite input leaves the other one's bounds as they are.
    b->storedBounds = kInfiniteRect;
    EXPECT_EQ(n->Bounds(), (Rect{0, 0, 100, 50}));
}

} // namespace
