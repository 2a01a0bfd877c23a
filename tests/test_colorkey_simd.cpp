// The vector builds (SSE4.1, SSSE3, SSE2) of the colour key, the keyed
// colour correction and the colour correction: every entry against the
// generic build in every format, at every row-start alignment and for short
// and long rows; the three builds against each other; the values the
// conversions are known to give; and the walk over a band.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyEntries.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/colour/ColorKeyGeneric.h"
#include "ip/colour/ColorKeyVector.h"
#include "ip/colour/CCFilter.h"
#include "base/HostServices.h"
#include "test_colorkey_formats.h"

using namespace VQ::IP;
using namespace VQ::Test;
using VQ::Testing::ScopedCpuFeatures;

namespace {

// SSE4.1 first: the others are compared with its bytes.
constexpr SimdBuild kBuilds[] = {SimdBuild::Sse41, SimdBuild::Avx2, SimdBuild::Ssse3, SimdBuild::Sse2};
const char* BuildName(SimdBuild b)
{
    return b == SimdBuild::Avx2 ? "AVX2" : b == SimdBuild::Sse41 ? "SSE4.1" : b == SimdBuild::Ssse3 ? "SSSE3" : "SSE2";
}
constexpr VQ::CpuFeatures kAvx2Word =
    VQ::kCpuSSE2 | VQ::kCpuSSE3 | VQ::kCpuSSSE3 | VQ::kCpuSSE41 | VQ::kCpuAVX | VQ::kCpuAVX2FMA;

// What this processor can run, read from CPUID itself.
bool HostRuns(SimdBuild b)
{
    unsigned a, bx, c, d;
    if (!__get_cpuid(1, &a, &bx, &c, &d))
        return false;
    switch (b) {
    case SimdBuild::Sse41: return (c & bit_SSE4_1) != 0;
    case SimdBuild::Ssse3: return (c & bit_SSSE3) != 0;
    case SimdBuild::Sse2: return (d & bit_SSE2) != 0;
    case SimdBuild::Avx2: return (VQ::DetectCpuFeatures() & kAvx2Word) == kAvx2Word;
    }
    return false;
}

// Mode 8 stands for the colour correction.
constexpr int kModes = 9;
bool IsCC(int m) { return m == 8; }
bool IsKeyCC(int m) { return m == 6 || m == 7; }
const char* ModeName(int m) { return IsCC(m) ? "CC" : ColorKeyModeName(static_cast<ColorKeyMode>(m)); }

// A band of w x h pixels whose rows start `offset` bytes past a 64-byte
// boundary, in a buffer with room around it.
struct Image {
    std::vector<uint8_t> bytes;
    ImageView view;
    int64_t pixel;
    Image(int32_t w, int32_t h, int64_t pixelBytes, int offset, Rect rect = {0, 0, 0, 0})
    {
        pixel = pixelBytes;
        if (rect.x1 == 0 && rect.y1 == 0)
            rect = {0, 0, w, h};
        const int64_t stride = (static_cast<int64_t>(rect.x1 - rect.x0) * pixelBytes + 64 + 63) / 64 * 64;
        bytes.assign(static_cast<size_t>(stride * (rect.y1 - rect.y0) + 256), 0xA5);
        uint8_t* base = bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64;
        view.rect = rect;
        view.data = base + offset;
        view.stride = stride;
    }
    uint8_t* At(int32_t x, int32_t y) const
    {
        return view.data + (static_cast<int64_t>(y) - view.rect.y0) * view.stride + (x - view.rect.x0) * pixel;
    }
};

// A sample of any depth from a nominal value (white 1.0), stored with rounding.
void PutNominal(KernelFormat f, uint8_t* px, int c, double v)
{
    FormatInfo i = InfoOf(f);
    const int bytes = i.bits / 8;
    uint8_t* p = px + c * bytes;
    switch (i.depth) {
    case Depth::F: { float s = static_cast<float>(v); std::memcpy(p, &s, 4); break; }
    case Depth::U8: *p = static_cast<uint8_t>(std::clamp(std::floor(v * 255 + 0.5), 0.0, 255.0)); break;
    case Depth::S16: {
        int16_t s = static_cast<int16_t>(std::clamp(std::floor(v * 16384 + 0.5), -32768.0, 32767.0));
        std::memcpy(p, &s, 2);
        break;
    }
    default: {
        uint16_t s = static_cast<uint16_t>(std::clamp(std::floor(v * i.whiteValue + 0.5), 0.0, i.whiteValue));
        std::memcpy(p, &s, 2);
        break;
    }
    }
}

double GetSample(KernelFormat f, const uint8_t* px, int c)
{
    FormatInfo i = InfoOf(f);
    const uint8_t* p = px + c * (i.bits / 8);
    switch (i.depth) {
    case Depth::F: { float v; std::memcpy(&v, p, 4); return v; }
    case Depth::U8: return *p;
    case Depth::S16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    default: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    }
}

// Pixel colours, white 1.0, in R, G, B, A order.
using Rgba = std::array<double, 4>;

// Random colours away from grey (a grey's hue is decided by rounding noise,
// which the key would magnify), inside the format's range.
Rgba RandomColour(std::mt19937& rng, Depth d)
{
    const double lo = d == Depth::F ? -0.2 : d == Depth::S16 ? -0.3 : 0.0;
    const double hi = d == Depth::F ? 1.2 : d == Depth::S16 ? 1.4 : 1.0;
    std::uniform_real_distribution<double> u(lo, hi), a(0.0, 1.0);
    for (;;) {
        Rgba c{u(rng), u(rng), u(rng), a(rng)};
        if (std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 0.15)
            return c;
    }
}

// Colours at the ends of every range, greys among them.
std::vector<Rgba> EdgeColours(Depth d)
{
    std::vector<Rgba> e = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 0, 0, 1},
                           {0, 1, 0, 0}, {0, 0, 1, 1}, {1, 1, 0, 0.25},      {0.04045, 0.0031308, 0.001, 1}};
    if (d == Depth::S16 || d == Depth::F)
        e.insert(e.end(), {{-2, -2, -2, -2}, {1.99, 1.99, 1.99, 1.99}, {-0.01, 0.5, 1.5, 1}});
    return e;
}

struct Fixture {
    KernelFormat f;
    int32_t w, h;
    Image in0, in1, out, ref;
};

// Runs the mode once through the given vector build (or, without one, the
// generic build) on the whole band.
void RunMode(int mode, KernelFormat f, const SimdBuild* build, const ImageView& out, const ImageView& in0,
             const ImageView& in1, const Rect& band, const ColorKeyRange& range, const float cc[3])
{
    VQ::Image::Progress progress;
    DispatchKernelFormat(f, [&](auto tag) {
        constexpr KernelFormat F = decltype(tag)::format;
        constexpr int P = FormatTraits<F>::pixelBytes;
        // As the drivers place them: an infinite rectangle places no pixel.
        auto pixelAt = [&](const ImageView& v) {
            return IsInfinite(v.rect) ? nullptr : Kernels::PixelAt(v.data, v.rect, v.stride, P, band.x0, band.y0);
        };
        if (IsCC(mode)) {
            if (build) {
                switch (*build) {
                case SimdBuild::Sse41: CCEntry<SimdBuild::Sse41, F>(out, in0, band, progress, cc[0], cc[1], cc[2]); break;
                case SimdBuild::Ssse3: CCEntry<SimdBuild::Ssse3, F>(out, in0, band, progress, cc[0], cc[1], cc[2]); break;
                case SimdBuild::Sse2: CCEntry<SimdBuild::Sse2, F>(out, in0, band, progress, cc[0], cc[1], cc[2]); break;
                case SimdBuild::Avx2: ADD_FAILURE() << "the colour correction has no AVX2 entry"; break;
                }
                return;
            }
            CCRowContext ctx;
            ctx.in = {in0.rect, pixelAt(in0), in0.stride, {0, 0, 0, 0}};
            ctx.params = MakeCCKernelParams(cc);
            Kernels::CCRowGeneric<F>(out, ctx, band, progress);
            return;
        }
        auto withMode = [&](auto modeTag) {
            constexpr ColorKeyMode M = decltype(modeTag)::value;
            if (build) {
                auto entry = [&](auto buildTag) {
                    constexpr SimdBuild B = decltype(buildTag)::value;
                    if constexpr (M == ColorKeyMode::ColorKeyCC || M == ColorKeyMode::ColorKeyCCInv)
                        ColorKeyCCEntry<B, M, F>(out, in0, in1, band, progress, &range, cc[0], cc[1], cc[2]);
                    else
                        ColorKeyEntry<B, M, F>(out, in0, in1, band, progress, &range);
                };
                switch (*build) {
                case SimdBuild::Sse41: entry(std::integral_constant<SimdBuild, SimdBuild::Sse41>{}); break;
                case SimdBuild::Ssse3: entry(std::integral_constant<SimdBuild, SimdBuild::Ssse3>{}); break;
                case SimdBuild::Sse2: entry(std::integral_constant<SimdBuild, SimdBuild::Sse2>{}); break;
                case SimdBuild::Avx2: entry(std::integral_constant<SimdBuild, SimdBuild::Avx2>{}); break;
                }
                return;
            }
            ColorKeyRowContext ctx;
            ctx.in0 = {in0.rect, pixelAt(in0), in0.stride, {0, 0, 0, 0}};
            ctx.in1 = {in1.rect, pixelAt(in1), in1.stride, {0, 0, 0, 0}};
            ctx.params = MakeColorKeyKernelParams(range, IsKeyCC(mode) ? cc : nullptr);
            Kernels::ColorKeyModeRowGeneric<F, M>(out, ctx, band, progress);
        };
        switch (static_cast<ColorKeyMode>(mode)) {
#define VQ_MODE(M)                                                                                                  \
    case ColorKeyMode::M: withMode(std::integral_constant<ColorKeyMode, ColorKeyMode::M>{}); break;
            VQ_MODE(ColorKey) VQ_MODE(ColorKeyInv) VQ_MODE(ColorKeyMask) VQ_MODE(ColorKeyMaskInv)
            VQ_MODE(ColorKeyMaskAlpha) VQ_MODE(ColorKeyMaskAlphaInv) VQ_MODE(ColorKeyCC) VQ_MODE(ColorKeyCCInv)
#undef VQ_MODE
        }
    });
}

// The skin-like key every comparison uses, and one that ignores hue (for
// greys, whose hue is rounding noise).
ColorKeyRange SkinKey()
{
    float a[3], b[3], sigma[3] = {0.2f, 0.15f, 0.15f};
    RgbToLch(0.55f, 0.4f, 0.3f, &a[2], &a[1], &a[0]);
    RgbToLch(0.9f, 0.75f, 0.65f, &b[2], &b[1], &b[0]);
    ColorKeyRange r;
    MakeColorKeyRange(&r, a, b, sigma);
    return r;
}
ColorKeyRange HueBlindKey() { return {{0.2f, 0.2f, 0.3f}, {0.3f, 0.4f, 0.6f}, {1e7f, 0.2f, 0.2f}}; }

// Whether the walker takes output pixel i of a row that starts at address
// `start` through a group of four, all inputs covering the row.
bool InBody(uintptr_t start, int64_t pixel, int32_t width, int32_t i)
{
    int32_t head = 0;
    while (head < width && (start + head * pixel) % 16 != 0)
        ++head;
    const int32_t groups = (width - head) / 4;
    return i >= head && i < head + 4 * groups;
}

// Float: the builds' logarithms, powers and roots differ in the last bits.
// Integers: the vector builds round to nearest where the generic build
// truncates (or, in the correction, rounds half up), one unit, in every
// column; plus the key's last bits scaled to white.
double TolFor(KernelFormat f)
{
    FormatInfo i = InfoOf(f);
    if (i.depth == Depth::F)
        return 3e-4;
    return 1.0 + 4e-5 * i.whiteValue;
}

void Fill(KernelFormat f, Image& img, int32_t w, int32_t h, const std::function<Rgba(int32_t, int32_t)>& colour)
{
    FormatInfo info = InfoOf(f);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            Rgba c = colour(x, y);
            for (int k = 0; k < 4; ++k)
                PutNominal(f, img.At(x, y), info.positions[k], c[k]);
        }
}

class ColorKeyBuilds : public ::testing::TestWithParam<KernelFormat> {};

// Every entry of every build against the generic build, on random colours
// with the skin key and on the range's edge colours with a hue-blind key; the
// vector builds give the same bytes (widths up to 53 take the AVX2 build's
// sixteen-pixel steps, and its eight-pixel ones after them).
TEST_P(ColorKeyBuilds, EveryEntryMatchesTheGenericBuild)
{
    const KernelFormat f = GetParam();
    const FormatInfo info = InfoOf(f);
    const int64_t P = info.bits / 8 * 4;
    const float cc[3] = {0.07f, 1.3f, 0.9f};
    std::mt19937 rng(static_cast<unsigned>(f) * 7919u + 1u);
    const std::vector<Rgba> edges = EdgeColours(info.depth);
    const int32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 23, 37, 53};
    const int32_t h = 2;
    int64_t checked = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const ColorKeyRange range = pass == 0 ? SkinKey() : HueBlindKey();
        for (int32_t w : widths)
            for (int offset = 0; offset < 16; ++offset) {
                Image in0(w, h, P, (offset * 7) % 16), in1(w, h, P, (offset * 5 + 3 * (w & 1)) % 16);
                std::vector<Rgba> c0, c1;
                for (int32_t k = 0; k < w * h; ++k) {
                    c0.push_back(pass == 0 ? RandomColour(rng, info.depth) : edges[(k + offset) % edges.size()]);
                    c1.push_back(pass == 0 ? RandomColour(rng, info.depth) : edges[(k * 3 + w) % edges.size()]);
                }
                Fill(f, in0, w, h, [&](int32_t x, int32_t y) { return c0[y * w + x]; });
                Fill(f, in1, w, h, [&](int32_t x, int32_t y) { return c1[y * w + x]; });
                const Rect band{0, 0, w, h};
                for (int mode = 0; mode < kModes; ++mode) {
                    Image ref(w, h, P, offset);
                    RunMode(mode, f, nullptr, ref.view, in0.view, in1.view, band, range, cc);
                    std::vector<uint8_t> first;
                    for (SimdBuild b : kBuilds) {
                        if (!HostRuns(b) || (b == SimdBuild::Avx2 && IsCC(mode)))
                            continue;
                        Image out(w, h, P, offset);
                        RunMode(mode, f, &b, out.view, in0.view, in1.view, band, range, cc);
                        std::vector<uint8_t> got;
                        for (int32_t y = 0; y < h; ++y)
                            got.insert(got.end(), out.At(0, y), out.At(0, y) + w * P);
                        if (first.empty())
                            first = got;
                        else
                            EXPECT_EQ(got, first) << BuildName(b) << " " << ModeName(mode) << " w " << w;
                        const double tol = TolFor(f);
                        for (int32_t y = 0; y < h; ++y)
                            for (int32_t x = 0; x < w; ++x) {
                                for (int c = 0; c < 4; ++c) {
                                    const double g = GetSample(f, out.At(x, y), c), r = GetSample(f, ref.At(x, y), c);
                                    double t = tol;
                                    if (info.depth == Depth::F)
                                        t *= std::max(1.0, std::fabs(r));
                                    ++checked;
                                    ASSERT_LE(std::fabs(g - r), t)
                                        << BuildName(b) << " " << ModeName(mode) << " w " << w << " offset " << offset
                                        << " pass " << pass << " at " << x << "," << y << " channel " << c
                                        << " got " << g << " want " << r;
                                }
                            }
                    }
                }
            }
    }
    EXPECT_GT(checked, 0);
}

// The same pixels give the same bytes whether the group loads are aligned or
// not: sources at every offset against sources on a 16-byte boundary.
TEST_P(ColorKeyBuilds, AlignedAndUnalignedSourcesAgree)
{
    const KernelFormat f = GetParam();
    const FormatInfo info = InfoOf(f);
    const int64_t P = info.bits / 8 * 4;
    const float cc[3] = {-0.1f, 0.8f, 1.1f};
    const int32_t w = 24, h = 2;
    std::mt19937 rng(99);
    std::vector<Rgba> c0, c1;
    for (int32_t k = 0; k < w * h; ++k) {
        c0.push_back(RandomColour(rng, info.depth));
        c1.push_back(RandomColour(rng, info.depth));
    }
    const SimdBuild b = SimdBuild::Sse41;
    if (!HostRuns(b))
        GTEST_SKIP() << "no SSE4.1";
    for (int mode = 0; mode < kModes; ++mode) {
        std::vector<uint8_t> want;
        for (int offset = 0; offset < 16; offset += (P == 4 ? 4 : P == 8 ? 2 : 4)) {
            Image in0(w, h, P, offset), in1(w, h, P, (offset * 3) % 16), out(w, h, P, 0);
            Fill(f, in0, w, h, [&](int32_t x, int32_t y) { return c0[y * w + x]; });
            Fill(f, in1, w, h, [&](int32_t x, int32_t y) { return c1[y * w + x]; });
            RunMode(mode, f, &b, out.view, in0.view, in1.view, {0, 0, w, h}, SkinKey(), cc);
            std::vector<uint8_t> got;
            for (int32_t y = 0; y < h; ++y)
                got.insert(got.end(), out.At(0, y), out.At(0, y) + w * P);
            if (want.empty())
                want = got;
            else
                EXPECT_EQ(got, want) << ModeName(mode) << " source offset " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ColorKeyBuilds, ::testing::ValuesIn(kAllFormats),
                         [](const auto& i) { return std::string(KernelFormatName(i.param)); });

// --- values ------------------------------------------------------------------------

// One pixel repeated along a row of 12, its output at the row's head (x = 0
// of an output starting 4 bytes past a boundary, gathered into a copy) and
// in the body, read in place.
struct TwoPaths {
    Rgba head, body;
};

TwoPaths RunBothPaths(int mode, KernelFormat f, Rgba a, Rgba b, const ColorKeyRange& range, const float cc[3])
{
    const FormatInfo info = InfoOf(f);
    const int64_t P = info.bits / 8 * 4;
    const int32_t w = 12;
    Image in0(w, 1, P, 0), in1(w, 1, P, 0), out(w, 1, P, P == 16 ? 0 : 16 - static_cast<int>(P));
    Fill(f, in0, w, 1, [&](int32_t, int32_t) { return a; });
    Fill(f, in1, w, 1, [&](int32_t, int32_t) { return b; });
    const SimdBuild build = SimdBuild::Sse41;
    if (P == 16) {
        // Float rows on a boundary have no head: take the lone pixel from a
        // row that is one pixel wide.
        Image one(1, 1, P, 0);
        RunMode(mode, f, &build, one.view, in0.view, in1.view, {0, 0, 1, 1}, range, cc);
        RunMode(mode, f, &build, out.view, in0.view, in1.view, {0, 0, w, 1}, range, cc);
        TwoPaths r;
        for (int c = 0; c < 4; ++c) {
            r.head[c] = GetSample(f, one.At(0, 0), info.positions[c]);
            r.body[c] = GetSample(f, out.At(4, 0), info.positions[c]);
        }
        return r;
    }
    RunMode(mode, f, &build, out.view, in0.view, in1.view, {0, 0, w, 1}, range, cc);
    EXPECT_FALSE(InBody(reinterpret_cast<uintptr_t>(out.At(0, 0)), P, w, 0));
    EXPECT_TRUE(InBody(reinterpret_cast<uintptr_t>(out.At(0, 0)), P, w, 4));
    TwoPaths r;
    for (int c = 0; c < 4; ++c) {
        r.head[c] = GetSample(f, out.At(0, 0), info.positions[c]);
        r.body[c] = GetSample(f, out.At(4, 0), info.positions[c]);
    }
    return r;
}

class ColorKeyValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HostRuns(SimdBuild::Sse41))
            GTEST_SKIP() << "no SSE4.1";
    }
};

TEST_F(ColorKeyValues, ColourCorrectionQuotedColours)
{
    const KernelFormat f8 = KernelFormat::Rgba8, ff = KernelFormat::RgbaF;
    const ColorKeyRange none = SkinKey();
    struct Case {
        Rgba in;
        float cc[3];
        Rgba want8;
    } cases[] = {
        // White is not neutral under these constants: half a turn moves it
        // by less than half a level.
        {{1, 1, 1, 1}, {0.5f, 1, 1}, {255, 255, 255, 255}},
        {{1, 0, 0, 1}, {0.5f, 1, 1}, {0, 161, 243, 255}},
        {{204 / 255.0, 153 / 255.0, 128 / 255.0, 1}, {0, 1, 0}, {38, 0, 0, 255}},
    };
    for (auto& c : cases) {
        TwoPaths r = RunBothPaths(8, f8, c.in, c.in, none, c.cc);
        EXPECT_EQ(r.head, c.want8) << c.in[0] << " " << c.cc[0];
        EXPECT_EQ(r.body, c.want8) << c.in[0] << " " << c.cc[0];
    }
    struct FloatCase {
        Rgba in;
        float cc[3];
        Rgba want;
        double tol;
    } floats[] = {
        {{1, 1, 1, 0.5}, {1.0f, 1, 1}, {1.000006, 1.000024, 1.000007, 0.5}, 3e-6},
        {{1, 1, 1, 1}, {0.5f, 1, 1}, {0.999996, 1.000043, 0.999848, 1}, 3e-6},
        {{1, 0, 0, 1}, {0.5f, 1, 1}, {-6.606, 0.6333, 0.9526, 1}, 1e-3},
        {{0.8, 0.6, 0.5, 1}, {0, 0, 1}, {0.6435, 0.6435, 0.6434, 1}, 1e-4},
        {{0.8, 0.6, 0.5, 0.25}, {0, 0, 0}, {0, 0, 0, 0.25}, 0},
        {{0.8, 0.6, 0.5, 1}, {0, 1, 0}, {0.1503, -0.0558, -0.1961, 1}, 1e-4},
    };
    for (auto& c : floats) {
        TwoPaths r = RunBothPaths(8, ff, c.in, c.in, none, c.cc);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(r.head[k], c.want[k], c.tol) << c.in[0] << " " << c.cc[0] << " channel " << k;
            EXPECT_NEAR(r.body[k], c.want[k], c.tol) << c.in[0] << " " << c.cc[0] << " channel " << k;
        }
    }
}

TEST_F(ColorKeyValues, IdentityCorrectionGivesEveryStoredValueBack)
{
    const float identity[3] = {0, 1, 1};
    for (KernelFormat f : kAllFormats) {
        const FormatInfo info = InfoOf(f);
        const int64_t P = info.bits / 8 * 4;
        const int32_t w = 64;
        Image in(w, 1, P, 4), out(w, 1, P, 8);
        std::mt19937 rng(5);
        for (int64_t i = 0; i < w * P; ++i)
            in.At(0, 0)[i] = static_cast<uint8_t>(rng());
        // Keep float samples finite and 15-bit samples within their range.
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                if (info.depth == Depth::F)
                    PutNominal(f, in.At(x, 0), c, std::uniform_real_distribution<double>(-1, 2)(rng));
                if (info.depth == Depth::U15)
                    PutNominal(f, in.At(x, 0), c, std::uniform_real_distribution<double>(0, 1)(rng));
            }
        const SimdBuild b = SimdBuild::Sse41;
        RunMode(8, f, &b, out.view, in.view, in.view, {0, 0, w, 1}, SkinKey(), identity);
        EXPECT_EQ(0, std::memcmp(in.At(0, 0), out.At(0, 0), static_cast<size_t>(w * P))) << KernelFormatName(f);
    }
}

// Black has a* = b* = 0: its hue is 1.0 on both paths, so its key does not
// depend on its column.
TEST_F(ColorKeyValues, BlackKeysAlikeOnBothPaths)
{
    ColorKeyRange r{{0.3f, 0, 0}, {0.4f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}};
    for (KernelFormat f : {KernelFormat::RgbaF, KernelFormat::Bgra8, KernelFormat::RgbaU16}) {
        TwoPaths p = RunBothPaths(4, f, {0.3, 0.3, 0.3, 1}, {0, 0, 0, 1}, r, nullptr);
        const double white = InfoOf(f).whiteValue;
        // exp(-(0.3 x 10)^2 / 2), hue 1.0 taken as 0.0, 0.3 below the range.
        EXPECT_NEAR(p.body[0] / white, 0.011108996, InfoOf(f).depth == Depth::F ? 1e-7 : 1.0 / white);
        EXPECT_NEAR(p.head[0] / white, 0.011108996, InfoOf(f).depth == Depth::F ? 1e-7 : 1.0 / white);
    }
}

TEST_F(ColorKeyValues, InsideTheRangeEveryModeWritesItsEnd)
{
    ColorKeyRange all{{-1, -1, -1}, {2, 3, 3}, {0.1f, 0.1f, 0.1f}};
    const float identity[3] = {0, 1, 1};
    const Rgba a{0.2, 0.4, 0.1, 0.9}, b{0.8, 0.6, 0.5, 0.6};
    for (KernelFormat f : kAllFormats) {
        const FormatInfo info = InfoOf(f);
        auto stored = [&](Rgba v) {
            Rgba s;
            uint8_t px[16];
            for (int c = 0; c < 4; ++c) {
                PutNominal(f, px, 0, v[c]);
                s[c] = GetSample(f, px, 0);
            }
            return s;
        };
        const Rgba A = stored(a), B = stored(b);
        const double W = info.whiteValue;
        struct {
            int mode;
            Rgba want;
        } cases[] = {{0, B}, {1, A}, {2, {W, W, W, A[3]}}, {3, {0, 0, 0, A[3]}}, {4, {W, W, W, W}},
                     {5, {0, 0, 0, 0}}, {6, B}, {7, A}};
        for (auto& c : cases) {
            TwoPaths p = RunBothPaths(c.mode, f, a, b, all, identity);
            // Float blends at weight 1 give (B - A) + A.
            const double tol = info.depth == Depth::F ? 1e-7 : 0;
            for (int k = 0; k < 4; ++k) {
                EXPECT_NEAR(p.head[k], c.want[k], tol) << KernelFormatName(f) << " " << ModeName(c.mode) << " " << k;
                EXPECT_NEAR(p.body[k], c.want[k], tol) << KernelFormatName(f) << " " << ModeName(c.mode) << " " << k;
            }
        }
    }
}

// The keyed correction blends the corrected colour unclamped on both paths:
// an 8-bit colour pushed out of the gamut under a soft key comes out within
// the paths' two truncation steps of the body.
TEST_F(ColorKeyValues, KeyedCorrectionBlendsUnclampedOnBothPaths)
{
    const float cc[3] = {0.0f, 1.0f, 1.6f};  // lightness x 1.6 leaves the gamut
    ColorKeyRange soft{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.3f}, {1.0f, 1.0f, 0.5f}};
    const Rgba a{100 / 255.0, 0.2, 0.3, 1}, b{0.9, 0.85, 0.8, 1};
    TwoPaths p = RunBothPaths(6, KernelFormat::Rgba8, a, b, soft, cc);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(p.head[k], p.body[k], 2.0) << k;
        EXPECT_GT(p.body[k], 150) << k;
    }
}

TEST_F(ColorKeyValues, RowHeadsStoreWhatTheBodyStores)
{
    // A pixel's value does not depend on its column: the row's head, which
    // an output's alignment or a tile's edge puts anywhere in an image, is
    // stored as the body stores the same colours, in every mode and format.
    ColorKeyRange soft{{0.1f, 0.1f, 0.1f}, {0.2f, 0.2f, 0.2f}, {0.3f, 0.3f, 0.3f}};
    const float cc[3] = {0.1f, 1.2f, 0.9f};
    for (KernelFormat f : kAllFormats)
        for (int mode = 0; mode < kModes; ++mode) {
            TwoPaths p = RunBothPaths(mode, f, {0.2, 0.5, 0.7, 0.8}, {0.9, 0.3, 0.6, 1}, soft, cc);
            EXPECT_EQ(p.head, p.body) << KernelFormatName(f) << " " << ModeName(mode);
        }
}

// 15-bit values above white saturate to white, at the row's head as in the
// body.
TEST_F(ColorKeyValues, FifteenBitValuesAboveWhite)
{
    ColorKeyRange all{{-1, -1, -1}, {2, 3, 3}, {0.1f, 0.1f, 0.1f}};
    for (KernelFormat f : {KernelFormat::ArgbU15, KernelFormat::BgraU15}) {
        const int32_t w = 12;
        Image in0(w, 1, 8, 0), in1(w, 1, 8, 0), out(w, 1, 8, 8);
        std::memset(in0.At(0, 0), 0xFF, 8 * w);
        std::memset(in1.At(0, 0), 0xFF, 8 * w);
        const SimdBuild b = SimdBuild::Sse41;
        RunMode(0, f, &b, out.view, in0.view, in1.view, {0, 0, w, 1}, all, nullptr);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(GetSample(f, out.At(0, 0), c), 0x8000) << KernelFormatName(f) << " head, channel " << c;
            EXPECT_EQ(GetSample(f, out.At(4, 0), c), 0x8000) << KernelFormatName(f) << " body, channel " << c;
        }
    }
}

// Key values read back from the float mask-alpha mode (the key in every
// channel), at the row's head and in the body alike.
TEST_F(ColorKeyValues, KeysOnBothPaths)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        const char* what;
        ColorKeyRange range;
        Rgba colour;
        double key, tol;
    } cases[] = {
        {"inside", {{-1, -1, -1}, {2, 3, 3}, {0.1f, 0.1f, 0.1f}}, {0.3, 0.6, 0.2, 1}, 1.0, 0},
        // Hue about 0.082, taken as 1.082 against a range across 0.
        {"hue wrap", {{0.8f, 0, 0}, {1.1f, 1, 1}, {0.5f, 0.5f, 0.5f}}, {0.9, 0.3, 0.3, 1}, 1.0, 0},
        // A NaN channel puts every distance at 0.
        {"NaN", {{0.3f, 0.3f, 0.3f}, {0.4f, 0.4f, 0.4f}, {0.01f, 0.01f, 0.01f}}, {nan, 0.2, 0.7, 1}, 1.0, 0},
        // Far outside: the exponential underflows to exactly 0.
        {"far", {{0.3f, 0.9f, 0.9f}, {0.31f, 1, 1}, {0.001f, 0.001f, 0.001f}}, {0.1, 0.1, 0.1, 1}, 0.0, 0},
        // An infinite softness leaves chroma and lightness out of the key.
        {"no softness", {{-1, 5, 5}, {2, 6, 6}, {1, INFINITY, INFINITY}}, {0.8, 0.2, 0.3, 1}, 1.0, 0},
    };
    for (auto& c : cases) {
        TwoPaths p = RunBothPaths(4, KernelFormat::RgbaF, {0, 0, 0, 0}, c.colour, c.range, nullptr);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(p.head[k], c.key, c.tol) << c.what;
            EXPECT_NEAR(p.body[k], c.key, c.tol) << c.what;
        }
    }
}

TEST(ColorKeyParams, BlocksFromTheFilterParameters)
{
    ColorKeyRange r{{-0.2f, 0.1f, 0.2f}, {0.1f, 0.5f, 0.6f}, {1.0f, 0.05f, 0.1f}};
    Kernels::ColorKeyParamBlock p = Kernels::MakeColorKeyParamBlock(r);
    EXPECT_EQ(p.fgmin[0], -0.2f);
    EXPECT_EQ(p.fgmax[0], 0.1f);
    EXPECT_EQ(p.sigma[0], 1.0f);
    EXPECT_EQ(p.sigma[1], 20.0f);
    EXPECT_EQ(p.sigma[2], 10.0f);
    EXPECT_EQ(p.fgmin[3], 0.0f);
    EXPECT_EQ(p.fgmax[3], 0.0f);
    EXPECT_EQ(p.sigma[3], 0.0f);
    struct {
        float sigma, inverse;
    } softness[] = {{0.0f, 999.99994f}, {-1.0f, 999.99994f}, {NAN, 999.99994f}, {0.001f, 999.99994f},
                    {0.002f, 499.99997f}, {INFINITY, 0.0f}};
    for (auto& c : softness) {
        r.sigma[1] = c.sigma;
        EXPECT_EQ(Kernels::MakeColorKeyParamBlock(r).sigma[1], c.inverse) << c.sigma;
    }
    const float cc[3] = {0.25f, 0.5f, 1.5f};
    Kernels::ColorKeyCCParamBlock q = Kernels::MakeColorKeyCCParamBlock(r, cc);
    EXPECT_EQ(q.cc[0], 0.25f);
    EXPECT_EQ(q.cc[1], 0.5f);
    EXPECT_EQ(q.cc[2], 1.5f);

    const float half[3] = {0.5f, 2.0f, 0.5f};
    Kernels::CCParamBlock h = Kernels::MakeCCParamBlock(half);
    EXPECT_EQ(h.diagonal[0], 0.5f);
    EXPECT_EQ(h.diagonal[1], -2.0f);
    EXPECT_EQ(h.diagonal[2], -2.0f);
    EXPECT_EQ(h.cross[0], 0.0f);
    EXPECT_NEAR(h.cross[1], 8.742278e-8f * 2, 1e-13);
    EXPECT_NEAR(h.cross[2], -8.742278e-8f * 2, 1e-13);
    EXPECT_EQ(h.cc[0], 0.5f);
    const float quarter[3] = {0.25f, 1.0f, 1.0f};
    Kernels::CCParamBlock t = Kernels::MakeCCParamBlock(quarter);
    EXPECT_NEAR(t.diagonal[1], -4.371139e-8f, 1e-13);
    EXPECT_EQ(t.cross[2], 1.0f);
    EXPECT_EQ(t.cross[1], -1.0f);
}

// --- the walk ------------------------------------------------------------------------

struct RecordingProgress : VQ::Image::Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int64_t throwAt = -1;
    void Update(uint64_t done, uint64_t total) override
    {
        calls.push_back({done, total});
        if (static_cast<int64_t>(done) == throwAt)
            throw VQ::Interrupted();
    }
};

TEST(ColorKeyWalk, ProgressAndCancellation)
{
    const KernelFormat f = KernelFormat::Bgra8;
    const ColorKeyRange range = SkinKey();
    for (int rows : {1, 32, 33, 65}) {
        Image in0(5, rows, 4, 0), in1(5, rows, 4, 0), out(5, rows, 4, 0);
        RecordingProgress p;
        Kernels::Sse2::ColorKeyBand(ColorKeyMode::ColorKey, f, out.view, in0.view, in1.view, {0, 0, 5, rows}, p,
                                    range, nullptr);
        std::vector<std::pair<uint64_t, uint64_t>> want;
        for (int r = 0; r < rows; r += 32)
            want.push_back({static_cast<uint64_t>(r), static_cast<uint64_t>(rows)});
        EXPECT_EQ(p.calls, want) << rows;
    }
    Image in0(6, 70, 4, 0), in1(6, 70, 4, 0), out(6, 70, 4, 0);
    std::memset(out.At(0, 0), 0xAB, static_cast<size_t>(out.view.stride * 70));
    std::memset(in0.At(0, 0), 0, static_cast<size_t>(in0.view.stride * 70));
    std::memset(in1.At(0, 0), 0, static_cast<size_t>(in1.view.stride * 70));
    RecordingProgress p;
    p.throwAt = 32;
    EXPECT_THROW(Kernels::Sse41::CCBand(f, out.view, in0.view, {0, 0, 6, 70}, p, std::array<float, 3>{0.1f, 1, 1}.data()),
                 VQ::Interrupted);
    EXPECT_EQ(out.At(5, 32)[0], 0);
    EXPECT_EQ(out.At(0, 33)[0], 0xAB);
    // A band without width still reports its rows.
    RecordingProgress q;
    Kernels::Sse41::CCBand(f, out.view, in0.view, {2, 0, 2, 40}, q, std::array<float, 3>{0.1f, 1, 1}.data());
    EXPECT_EQ(q.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 40}, {32, 40}}));
}

// Where the band leaves an input's rectangle the input reads as a zero pixel,
// never beyond its buffer; inside it every pixel is the input's own.
TEST(ColorKeyWalk, ReadsOnlyInsideEachInput)
{
    const KernelFormat f = KernelFormat::RgbaF;
    const Rect band{-3, -2, 9, 5};
    ColorKeyRange all{{-1, -1, -1}, {2, 3, 3}, {0.1f, 0.1f, 0.1f}};
    // Every colour keys 1, so ColorKey writes input 1: its own pixels where
    // it covers the band, a zero pixel where it does not.
    Image in0(12, 7, 16, 0, band), in1(4, 3, 16, 4, {1, 0, 5, 3}), out(12, 7, 16, 0, band);
    for (int32_t y = band.y0; y < band.y1; ++y)
        for (int32_t x = band.x0; x < band.x1; ++x)
            for (int c = 0; c < 4; ++c)
                PutNominal(f, in0.At(x, y), c, 0.25);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 1; x < 5; ++x)
            for (int c = 0; c < 4; ++c)
                PutNominal(f, in1.At(x, y), c, 0.5);
    for (SimdBuild b : kBuilds) {
        if (!HostRuns(b))
            continue;
        RunMode(0, f, &b, out.view, in0.view, in1.view, band, all, nullptr);
        for (int32_t y = band.y0; y < band.y1; ++y)
            for (int32_t x = band.x0; x < band.x1; ++x) {
                const bool inside = x >= 1 && x < 5 && y >= 0 && y < 3;
                EXPECT_NEAR(GetSample(f, out.At(x, y), 3), inside ? 0.5 : 0.0, 1e-7) << x << "," << y;
            }
    }
    // An input whose rectangle is infinite has no placed pixels: it reads as
    // zero everywhere rather than at an address far outside its buffer.
    ImageView infinite = in1.view;
    infinite.rect = kInfiniteRect;
    const SimdBuild b = SimdBuild::Sse41;
    RunMode(0, f, &b, out.view, in0.view, infinite, band, all, nullptr);
    EXPECT_EQ(GetSample(f, out.At(2, 1), 0), 0.0);
    PutNominal(f, out.At(2, 1), 0, 0.75);
    RunMode(0, f, nullptr, out.view, in0.view, infinite, band, all, nullptr);
    EXPECT_EQ(GetSample(f, out.At(2, 1), 0), 0.0) << "generic build";
}

// --- the drivers -----------------------------------------------------------------------

TEST(ColorKeyDrivers, TheForcedWordPicksTheBuild)
{
    using VQ::IP::Testing::ColorKeyEntryCalls;
    // The colour correction has no AVX2 entry: its SSE4.1 entry serves there.
    struct {
        VQ::CpuFeatures word;
        uint64_t avx2, sse41, ssse3, sse2;
    } cases[] = {{0, 0, 0, 0, 0},
                 {VQ::kCpuSSE2, 0, 0, 0, 1},
                 {VQ::kCpuSSE2 | VQ::kCpuSSSE3, 0, 0, 1, 0},
                 {VQ::kCpuSSE2 | VQ::kCpuSSSE3 | VQ::kCpuSSE41, 0, 1, 0, 0},
                 {kAvx2Word, 1, 0, 0, 0}};
    const KernelFormat f = KernelFormat::AbgrS16;
    for (auto& c : cases) {
        if ((c.word & kAvx2Word) == kAvx2Word && !HostRuns(SimdBuild::Avx2))
            continue;
        ScopedCpuFeatures word(c.word);
        std::vector<FilterPtr> nodes = {
            std::make_shared<ColorKeyFilter>(std::make_shared<FilterLayer>(), std::make_shared<FilterLayer>(),
                                             SkinKey(), false, false, false),
            std::make_shared<ColorKeyCCFilter>(std::make_shared<FilterLayer>(), std::make_shared<FilterLayer>(),
                                               SkinKey(), true, 0.1f, 0, 0),
            std::make_shared<CCFilter>(std::make_shared<FilterLayer>(), 0.1f, 0, 0)};
        for (auto& node : nodes) {
            VQ::IP::Testing::ResetColorKeyEntryCalls();
            LayerPtr in0 = MakeFormatLayer(f, {0, 0, 5, 3}), in1 = MakeFormatLayer(f, {0, 0, 5, 3}),
                     out = MakeFormatLayer(f, {0, 0, 5, 3});
            SetNominal(*in0, f, 1, 1, {0.2, 0.4, 0.1, 0.9});
            SetNominal(*in1, f, 1, 1, {0.8, 0.6, 0.5, 0.6});
            TestHost th(1);
            if (node->inputs.size() == 2)
                node->RenderCpu(th.host(), *out, {in0.get(), in1.get()});
            else
                node->RenderCpu(th.host(), *out, {in1.get()});
            const bool cc = node == nodes[2];
            EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Avx2), cc ? 0 : c.avx2) << c.word << " " << node->Name();
            EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Sse41), cc ? c.sse41 + c.avx2 : c.sse41)
                << c.word << " " << node->Name();
            EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Ssse3), c.ssse3) << c.word << " " << node->Name();
            EXPECT_EQ(ColorKeyEntryCalls(SimdBuild::Sse2), c.sse2) << c.word << " " << node->Name();
        }
    }
}

} // namespace
