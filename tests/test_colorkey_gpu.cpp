// The colour-key and colour-correction programs on PoCL: each of the eight
// key programs and "CC" against the CPU render of the same graph in each
// format the device run serves, on inputs of different rectangles (the
// output is where both are), odd sizes and a tiled render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyFilter.h"
#include "support/GpuFilterCompare.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuFormat;
using VQ::Test::GpuFormats;

// A box of warm colours (hue, chroma, lightness) with soft edges: the
// pattern's colours fall inside, on the slopes and far outside it.
ColorKeyRange WarmRange()
{
    const float a[3] = {0.0f, 0.1f, 0.2f}, b[3] = {0.2f, 0.6f, 0.9f}, sigma[3] = {0.03f, 0.05f, 0.05f};
    ColorKeyRange r;
    MakeColorKeyRange(&r, a, b, sigma);
    return r;
}

// The eight modes: flags of ColorKeyFilter, or the corrected key.
struct KeyMode {
    const char* name;
    bool cc, mask, maskRgb, invert;
};
const KeyMode kModes[] = {
    {"ColorKey", false, false, false, false},         {"ColorKeyInv", false, false, false, true},
    {"ColorKeyMask", false, true, true, false},       {"ColorKeyMaskInv", false, true, true, true},
    {"ColorKeyMaskAlpha", false, true, false, false}, {"ColorKeyMaskAlphaInv", false, true, false, true},
    {"ColorKeyCC", true, false, false, false},        {"ColorKeyCCInv", true, false, false, true},
};

FilterPtr KeyNode(const KeyMode& m, const FilterPtr& in0, const FilterPtr& in1)
{
    if (m.cc)
        return std::make_shared<ColorKeyCCFilter>(in0, in1, WarmRange(), m.invert, 0.15f, 0.4f, -0.1f);
    return std::make_shared<ColorKeyFilter>(in0, in1, WarmRange(), m.mask, m.maskRgb, m.invert);
}

class ColorKeyGpu : public VQ::Test::GpuFilterTest {
protected:
    void Compare(const std::function<FilterPtr()>& graph, const Rect& target, const GpuFormat& f,
                 const std::string& what)
    {
        LayerPtr want = RenderCpu(graph(), target, f);
        FilterPtr node = graph();
        LayerPtr got = RenderDevice(node, target, f);
        ASSERT_TRUE(node->program && node->program->handle) << what << ": not rendered on the device";
        std::string where;
        EXPECT_LE(VQ::Test::FormatDifference(*want, *got, f, target, &where), VQ::Test::Tolerance(f))
            << what << " at " << where;
    }
};

TEST_F(ColorKeyGpu, EveryKeyProgramInEveryFormatEqualsTheCpu)
{
    const Rect r0{0, 0, 11, 6}, r1{2, 1, 13, 8}, both{2, 1, 11, 6};
    for (const GpuFormat& f : GpuFormats()) {
        LayerPtr l0 = VQ::Test::PatternLayerIn(r0, f, 1), l1 = VQ::Test::PatternLayerIn(r1, f, 2);
        for (const KeyMode& m : kModes)
            if (!f.convert || &m == &kModes[0] || &m == &kModes[7])  // converted: two programs
                Compare([&] { return KeyNode(m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get())); },
                    both, f, std::string(f.name) + " " + m.name);
    }
}

// The comparison means something only where keys are partial: the pattern
// has colours inside the box, on its slopes and outside it.
TEST_F(ColorKeyGpu, ThePatternMeetsEveryPartOfTheKey)
{
    const GpuFormat& f = GpuFormats()[3];
    const Rect r{2, 1, 11, 6};
    LayerPtr l = VQ::Test::PatternLayerIn(r, f, 2);
    LayerPtr key = RenderDevice(KeyNode(kModes[4], std::make_shared<FilterLayer>(l.get()), std::make_shared<FilterLayer>(l.get())), r, f);
    int inside = 0, slope = 0, outside = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x) {
            const double k = VQ::Test::UnitAt(*key, f, x, y, 3);
            (k > 0.999 ? inside : k < 0.001 ? outside : slope)++;
        }
    EXPECT_GT(inside, 0);
    EXPECT_GT(slope, 3);
    EXPECT_GT(outside, 0);
}

TEST_F(ColorKeyGpu, TheCorrectionInEveryFormatEqualsTheCpu)
{
    const Rect r{-2, 3, 10, 9};
    struct Correction {
        float hue, saturation, lightness;
    } corrections[] = {{0.1f, 0.3f, -0.2f}, {0.0f, 0.0f, 0.25f}, {-0.35f, -0.5f, 0.0f}};
    for (const GpuFormat& f : GpuFormats()) {
        LayerPtr l = VQ::Test::PatternLayerIn(r, f, 3);
        for (const Correction& c : corrections)
            if (!f.convert || &c == corrections)
                Compare([&] { return std::make_shared<CCFilter>(std::make_shared<FilterLayer>(l.get()), c.hue, c.saturation, c.lightness); },
                    r, f, std::string(f.name) + " CC " + std::to_string(c.hue));
    }
}

TEST_F(ColorKeyGpu, OddSizesAndTilesEqualTheCpu)
{
    const Rect sizes[] = {{0, 0, 1, 1}, {0, 0, 7, 3}, {0, 0, 1000, 1}};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]})
        for (const Rect& r : sizes) {
            LayerPtr l0 = VQ::Test::PatternLayerIn(r, f, 4), l1 = VQ::Test::PatternLayerIn(r, f, 5);
            const std::string size = std::to_string(r.x1 - r.x0) + "x" + std::to_string(r.y1 - r.y0);
            for (const KeyMode& m : {kModes[1], kModes[6]})
                Compare([&] { return KeyNode(m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get())); },
                        r, f, std::string(f.name) + " " + m.name + " " + size);
            Compare([&] { return std::make_shared<CCFilter>(std::make_shared<FilterLayer>(l1.get()), 0.2f, 0.1f, 0.1f); }, r, f,
                    std::string(f.name) + " CC " + size);
        }
    // Tiles of an output rendered one by one.
    const Rect all{0, 0, 14, 9};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]}) {
        LayerPtr l0 = VQ::Test::PatternLayerIn(all, f, 6), l1 = VQ::Test::PatternLayerIn(all, f, 7);
        for (int32_t y = 0; y < 9; y += 4)
            for (int32_t x = 0; x < 14; x += 5) {
                const Rect tile{x, y, std::min(x + 5, 14), std::min(y + 4, 9)};
                const std::string what = std::string(f.name) + " tile " + std::to_string(x) + "," + std::to_string(y);
                Compare([&] { return KeyNode(kModes[7], std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get())); },
                        tile, f, what + " ColorKeyCCInv");
                Compare([&] { return std::make_shared<CCFilter>(std::make_shared<FilterLayer>(l1.get()), -0.1f, 0.2f, 0.0f); }, tile,
                        f, what + " CC");
            }
    }
}

// The device follows the processor's vector kernels, which every processor
// with SSE2 runs over the body of each row (the row's first and last few
// pixels go one at a time there, truncated): over the body the keys agree
// level for level in every format, and float results bit for bit.
TEST_F(ColorKeyGpu, TheRowBodiesEqualTheProcessorsVectorBuildExactly)
{
    const Rect r{3, 2, 43, 7};
    const Rect body{r.x0 + 4, r.y0, r.x1 - 4, r.y1};
    for (const GpuFormat& f : GpuFormats()) {
        // Warm colours across the key's slopes over a backdrop of others.
        LayerPtr l0 = VQ::Test::PatternLayerIn(r, f, 0, [](int32_t x, int32_t y, int c) {
            return c == 3 ? 0.5 + 0.01 * x : ((x * 13 + y * 7 + c * 40) % 90) / 255.0;
        });
        LayerPtr l1 = VQ::Test::PatternLayerIn(r, f, 0, [](int32_t x, int32_t y, int c) {
            return (c == 0 ? 150 + 2 * x : c == 1 ? 70 + 9 * y + x : c == 2 ? 60 + (3 * x + y) % 120 : 200 + x) / 255.0;
        });
        for (const KeyMode& m : kModes) {
            if (f.convert && &m != &kModes[0] && &m != &kModes[7])
                continue;
            const std::string what = std::string(f.name) + " " + m.name;
            auto graph = [&] {
                return KeyNode(m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get()));
            };
            LayerPtr want = VQ::Test::FormatLayer(r, f);
            {
                VQ::Test::MemoryLayerHost h(2);
                FilterBase::RenderCpuInto(*graph(), h, *want);
            }
            LayerPtr got = RenderDevice(graph(), r, f);
            std::string where;
            EXPECT_EQ(VQ::Test::FormatDifference(*want, *got, f, body, &where), 0.0) << what << " at " << where;
        }
    }
}

// Integer results round to the nearest level as the processor's vector
// kernels store them (every processor with SSE2 runs those), not down as the
// generic build's single pixels do: truncating left the device half a level
// low on average, and two keys in a row (the skin's mask, then its shine)
// three. Each sample is worked out from the definition in double precision:
// first + (second - first) x key, and the key as grey, rounded to nearest;
// samples within a hundredth of a level of a half are left out (the
// single-precision approximations of the curve, a few parts in a million,
// may fall either way there).
TEST_F(ColorKeyGpu, IntegerResultsRoundToTheNearestLevel)
{
    const GpuFormat& f = GpuFormats()[0];
    const Rect r{0, 0, 96, 64};
    // Warm colours on the key's slopes, and a backdrop far from them.
    LayerPtr l0 = VQ::Test::PatternLayerIn(r, f, 0, [](int32_t x, int32_t y, int c) {
        return c == 3 ? 1.0 : ((x * 13 + y * 7 + c * 40) % 90) / 255.0;
    });
    LayerPtr l1 = VQ::Test::PatternLayerIn(r, f, 0, [](int32_t x, int32_t y, int c) {
        return (c == 0 ? 150 + x : c == 1 ? 90 + 2 * y : c == 2 ? 60 + (x + y) % 120 : 200 + x % 56) / 255.0;
    });
    const ColorKeyKernelParams params = MakeColorKeyKernelParams(WarmRange());
    for (const KeyMode* m : {&kModes[0], &kModes[4]}) {
        FilterPtr node = KeyNode(*m, std::make_shared<FilterLayer>(l0.get()), std::make_shared<FilterLayer>(l1.get()));
        LayerPtr got = RenderDevice(node, r, f);
        ASSERT_TRUE(node->program && node->program->handle) << m->name;
        int checked = 0, partial = 0, wrong = 0;
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x) {
                const uint8_t* p0 = l0->PixelAddress(x, y);
                const uint8_t* p1 = l1->PixelAddress(x, y);
                float L, C, H;
                RgbToLch(p1[0] / 255.0f, p1[1] / 255.0f, p1[2] / 255.0f, &L, &C, &H);
                float hcl[3] = {H, C, L};
                const double k = ColorKeyKey(&params, hcl);
                partial += k > 0.01 && k < 0.99;
                for (int c = 0; c < 4; ++c) {
                    const double exact = m->mask ? k * 255.0 : p0[c] + (double(p1[c]) - p0[c]) * k;
                    if (std::fabs(exact - std::floor(exact) - 0.5) < 1e-2)
                        continue;
                    ++checked;
                    const double want = std::clamp(std::floor(exact + 0.5), 0.0, 255.0);
                    if (got->PixelAddress(x, y)[c] != want && ++wrong <= 3)
                        ADD_FAILURE() << m->name << " at (" << x << ", " << y << ") channel " << c << ": "
                                      << int(got->PixelAddress(x, y)[c]) << ", by hand " << want << " (" << exact
                                      << ")";
                }
            }
        EXPECT_EQ(wrong, 0) << m->name << " of " << checked;
        EXPECT_GT(partial, r.x1 * r.y1 / 8) << m->name << ": too few colours on the key's slopes";
    }
}

} // namespace
