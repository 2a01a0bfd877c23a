// The skin filter leaves an image's transparency as it was: every shipped
// preset and the controls (sharpening, shine, colour correction inside and
// outside the mask, the mask shown, inverted or read from a mask layer) over
// a feathered cut-out of skin tones at 8, 16 and 32 bits, whose alpha takes
// many values between clear and opaque. The alpha rendered equals the input's
// sample for sample, while the colours change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::Host::Param::Parameters;
using VQ::IP::Rect;

// Not square, and no side a multiple of a band or a vector.
constexpr int kWidth = 157, kHeight = 118;

// A value of the layer's depth from a fraction 0-1 (float as it is).
void Put(Layer& l, int x, int y, int c, double v)
{
    uint8_t* p = l.PixelAddress(x, y);
    if (l.bits == 8) {
        p[c] = uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    } else if (l.bits == 16) {
        const uint16_t s = uint16_t(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
        std::memcpy(p + 2 * c, &s, 2);
    } else {
        const float f = float(v);
        std::memcpy(p + 4 * c, &f, 4);
    }
}

// The raw bytes of sample c, for a comparison bit for bit.
std::vector<uint8_t> Sample(const Layer& l, int x, int y, int c)
{
    const size_t bytes = size_t(l.bits / 8);
    const uint8_t* p = l.PixelAddress(x, y) + bytes * size_t(c);
    return std::vector<uint8_t>(p, p + bytes);
}

// Skin tones between the key's dark and light colours with a blotchy
// texture and noise, a bright warm highlight (shine), a blue patch that is
// no skin, and as alpha a feathered ellipse (a cut-out) whose opaque part
// also varies left to right: clear, opaque and many values between.
std::unique_ptr<Layer> CutOut(VQ::Host::App::Host& host, int bits)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, kWidth, kHeight}, bits);
    l->alpha = true;
    uint32_t seed = 11;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (double(seed >> 8) / double(1u << 24) - 0.5) * 0.09;
    };
    const double dark[3] = {222 / 255.0, 180 / 255.0, 166 / 255.0}, light[3] = {1.0, 202 / 255.0, 176 / 255.0};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double t = 0.5 + 0.5 * std::sin(x * 0.31) * std::cos(y * 0.23);
            double rgb[3];
            for (int c = 0; c < 3; ++c)
                rgb[c] = dark[c] + (light[c] - dark[c]) * t + noise();
            const double hx = (x - 100) / 9.0, hy = (y - 40) / 9.0;
            const double shine = std::exp(-(hx * hx + hy * hy));
            const double white[3] = {1.0, 240 / 255.0, 232 / 255.0};
            for (int c = 0; c < 3; ++c)
                rgb[c] = rgb[c] * (1 - shine) + white[c] * shine;
            if (x > 20 && x < 45 && y > 70 && y < 100)
                rgb[0] = 0.2, rgb[1] = 0.3, rgb[2] = 0.8;
            const double ex = (x - 80) / 62.0, ey = (y - 58) / 48.0;
            const double d = std::sqrt(ex * ex + ey * ey);
            const double feather = std::clamp((1.0 - d) / 0.35, 0.0, 1.0);
            const double alpha = feather * (0.45 + 0.55 * x / (kWidth - 1));
            for (int c = 0; c < 3; ++c)
                Put(*l, x, y, c, rgb[c]);
            Put(*l, x, y, 3, alpha);
        }
    return l;
}

// A mask layer: a grey ramp across the image, and an alpha ramp down it.
std::unique_ptr<Layer> MaskLayer(VQ::Host::App::Host& host, int bits)
{
    auto l = std::make_unique<Layer>(&host);
    l->Allocate({0, 0, kWidth, kHeight}, bits);
    l->alpha = true;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c)
                Put(*l, x, y, c, double(x) / (kWidth - 1));
            Put(*l, x, y, 3, double(y) / (kHeight - 1));
        }
    return l;
}

struct AlphaCase {
    const char* name;
    std::function<void(Parameters&)> set;
    // A mask layer is given; its transparency is the mask (the plug-in's
    // reading of mask layers) rather than its colour.
    bool maskLayer = false;
    bool maskFromTransparency = false;
};

void ChoosePreset(Parameters& p, const char* name, const std::function<void(Parameters&, int)>& changed)
{
    p.SetText(name, kPreset);
    changed(p, kPreset);
}

std::vector<AlphaCase> Cases(const std::function<void(Parameters&, int)>& changed)
{
    std::vector<AlphaCase> cases = {{"None (the defaults)", [](Parameters&) {}}};
    for (const char* preset : {"Light Smoothing", "Warm Skin", "Shine Control", "Portrait Finish", "Soft Glow",
                               "Strong Smoothing"})
        cases.push_back({preset, [preset, changed](Parameters& p) { ChoosePreset(p, preset, changed); }});
    auto effects = [](Parameters& p) {
        p.SetNumber(80, kSharpenAmount);
        p.SetNumber(70, kShineAmount);
        p.SetNumber(12, kCcHueAngle);
        p.SetNumber(25, kCcSat);
        p.SetNumber(15, kCcBrightness);
    };
    cases.push_back({"sharpened, shine removed, colours corrected over the picture", effects});
    cases.push_back({"the same inside the mask", [effects](Parameters& p) {
                         effects(p);
                         p.SetBool(true, kSharpenMask);
                         p.SetBool(true, kCcUseMask);
                     }});
    cases.push_back({"inverted mask, no fine detail carried back, no edge contrast", [effects](Parameters& p) {
                         effects(p);
                         p.SetBool(true, kMaskInvert);
                         p.SetNumber(0, kGrain);
                         p.SetNumber(0, kContrast);
                         p.SetNumber(-100, kBlurring);
                     }});
    cases.push_back({"no smoothing, the other effects on", [effects](Parameters& p) {
                         effects(p);
                         p.SetNumber(0, kSmoothingAmount);
                     }});
    cases.push_back({"strongest smoothing", [](Parameters& p) {
                         p.SetNumber(100, kSmoothingAmount);
                         p.SetNumber(100, kBlurring);
                         p.SetNumber(100, kGrain);
                     }});
    cases.push_back({"the mask shown", [](Parameters& p) { p.SetBool(true, kShowMask); }});
    cases.push_back({"a mask layer's brightness", effects, true});
    cases.push_back({"a mask layer's brightness, inside the mask", [effects](Parameters& p) {
                         effects(p);
                         p.SetBool(true, kSharpenMask);
                         p.SetBool(true, kCcUseMask);
                     },
                     true});
    cases.push_back({"a mask layer, shown", [](Parameters& p) { p.SetBool(true, kShowMask); }, true});
    cases.push_back({"a mask layer's transparency", [effects](Parameters& p) {
                         effects(p);
                         p.SetInt(1, kMaskChannel);
                     },
                     true, true});
    cases.push_back({"a preset over a mask layer", [changed](Parameters& p) {
                         ChoosePreset(p, "Strong Smoothing", changed);
                     },
                     true});
    return cases;
}

class RenderAlpha : public ::testing::TestWithParam<int> {};

template <class Plugin>
void RenderCase(Plugin& plugin, const AlphaCase& c, int bits)
{
    SCOPED_TRACE(c.name);
    Parameters params;
    plugin.DefineParameters(params);
    params.SetBool(false, kAutoMask);
    params.SetBool(false, kAutoSetup);
    params.SetBool(false, kUseGPU);
    c.set(params);
    auto source = CutOut(plugin, bits);
    auto mask = c.maskLayer ? MaskLayer(plugin, bits) : nullptr;
    Layer out(&plugin);
    out.Allocate(source->rect, bits);
    out.alpha = true;
    plugin.Render(params, *source, out, nullptr, mask.get());

    int64_t alphaChanged = 0, colourChanged = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if (Sample(out, x, y, 3) != Sample(*source, x, y, 3)) {
                if (alphaChanged++ == 0)
                    first = "first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
            for (int ch = 0; ch < 3; ++ch)
                colourChanged += Sample(out, x, y, ch) != Sample(*source, x, y, ch);
        }
    EXPECT_EQ(alphaChanged, 0) << first;
    // The render did retouch the picture.
    EXPECT_GT(colourChanged, kWidth * kHeight / 20);
}

TEST_P(RenderAlpha, EveryPresetAndControlKeepsTheInputsAlpha)
{
    const int bits = GetParam();
    VQ::Test::SkinTestHost::presetFolder = std::string(VELURA_RESOURCES_DIR) + "/presets/";
    VQ::Test::TestSkinPlugin plugin;
    VQ::Test::TestSkinPluginAlpha alphaPlugin;
    VQ::Test::SkinTestHost::presetFolder.clear();
    ASSERT_NE(plugin.PresetStore(), nullptr);
    ASSERT_EQ(plugin.PresetStore()->GetNames().size(), 6u);
    auto changed = [&plugin](Parameters& p, int index) { plugin.ParameterChanged(p, index); };
    for (const AlphaCase& c : Cases(changed)) {
        if (c.maskFromTransparency)
            RenderCase(alphaPlugin, c, bits);
        else
            RenderCase(plugin, c, bits);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, RenderAlpha, ::testing::Values(8, 16, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Bits" + std::to_string(info.param);
                         });

} // namespace
