// Blend modes pinned with values worked by hand from the formulas: the
// channel function of each separable mode, Hue and Saturation through Lum,
// SetSat and SetLum, and the compositing step with partial alphas. Float
// pixels with binary fractions give the blend exactly; the 8-bit cases stay
// clear of rounding ties, so every build must give them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ip/blend/BlendFilter.h"
#include "ip/blend/BlendMode.h"
#include "support/MemoryHost.h"
#include "test_detail_util.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

using RGB = std::array<double, 3>;

// One pixel in format f from its R, G, B and A, in the format's order.
LayerPtr Pixel(KernelFormat f, const RGB& c, double a)
{
    const FormatInfo i = InfoOf(f);
    return MakeLayer(f, {0, 0, 1, 1}, [&](int, int, int m) {
        for (int k = 0; k < 3; ++k)
            if (i.order[static_cast<size_t>(k)] == m)
                return c[static_cast<size_t>(k)];
        return a;
    });
}

// Channel k (0 R .. 3 A) of the blend of source over backdrop.
std::array<double, 4> Blend(KernelFormat f, int32_t mode, float opacity, const RGB& cb, double ab, const RGB& cs,
                            double sa, VQ::CpuFeatures build)
{
    VQ::Testing::ScopedCpuFeatures force(build);
    MemoryLayerHost host(1);
    LayerPtr b = Pixel(f, cb, ab), s = Pixel(f, cs, sa), out = Pixel(f, {0, 0, 0}, 0);
    BlendFilter node(Blank(), Blank(), mode, opacity);
    node.RenderCpu(host, *out, {b.get(), s.get()});
    const FormatInfo i = InfoOf(f);
    std::array<double, 4> r{};
    for (int k = 0; k < 4; ++k)
        r[static_cast<size_t>(k)] = Sample(*out, 0, 0, i.order[static_cast<size_t>(k)], i.depth);
    return r;
}

std::vector<VQ::CpuFeatures> Builds() { return {0, VQ::DetectCpuFeatures()}; }

struct FloatCase {
    int32_t mode;
    const char* name;
    RGB cb, cs;  // opaque backdrop and source at opacity 1 unless partial
    RGB want;
    double ab = 1, sa = 1;
    float opacity = 1;
    double wantAlpha = 1;
};

// Three channel pairs per mode, each in one colour channel: over an opaque
// backdrop at full opacity the output is B(cb, cs) itself.
const FloatCase kFloatCases[] = {
    {kBlendDarken, "Darken", {0.25, 0.75, 0.5}, {0.75, 0.25, 0.5}, {0.25, 0.25, 0.5}},
    {kBlendMultiply, "Multiply", {0.5, 0.25, 1}, {0.5, 0.75, 0.125}, {0.25, 0.1875, 0.125}},
    {kBlendColorBurn, "ColorBurn", {0.75, 0.25, 0.5}, {0.5, 0.5, 0}, {0.5, 0, 0}},
    {kBlendLinearBurn, "LinearBurn", {0.75, 0.25, 1}, {0.5, 0.5, 1}, {0.25, 0, 1}},
    {kBlendLighten, "Lighten", {0.25, 0.75, 0.5}, {0.75, 0.25, 0.5}, {0.75, 0.75, 0.5}},
    {kBlendScreen, "Screen", {0.5, 0.25, 0}, {0.5, 0.75, 0.125}, {0.75, 0.8125, 0.125}},
    {kBlendColorDodge, "ColorDodge", {0.25, 0.75, 0.5}, {0.5, 0.5, 1}, {0.5, 1, 1}},
    {kBlendLinearDodge, "LinearDodge", {0.25, 0.75, 0}, {0.5, 0.5, 0.125}, {0.75, 1, 0.125}},
    {kBlendOverlay, "Overlay", {0.25, 0.75, 0.5}, {0.5, 0.5, 0.25}, {0.25, 0.75, 0.25}},
    {kBlendHardLight, "HardLight", {0.5, 0.5, 0.25}, {0.25, 0.75, 0.5}, {0.25, 0.75, 0.25}},
    {kBlendLinearLight, "LinearLight", {0.5, 0.75, 0.25}, {0.25, 0.25, 0.75}, {0, 0.25, 0.75}},
    {kBlendVividLight, "VividLight", {0.75, 0.25, 0.5}, {0.25, 0.75, 0}, {0.5, 0.5, 0}},
    {kBlendPinLight, "PinLight", {0.75, 0.25, 0.25}, {0.25, 0.75, 0.25}, {0.5, 0.5, 0.25}},
    {kBlendHardMix, "HardMix", {0.75, 0.25, 0.5}, {0.25, 0.25, 0.75}, {1, 0, 1}},
    {kBlendDifference, "Difference", {0.25, 0.75, 0.5}, {0.75, 0.25, 0.125}, {0.5, 0.5, 0.375}},
    {kBlendExclusion, "Exclusion", {0.5, 0.25, 1}, {0.5, 0.75, 0.25}, {0.5, 0.625, 0.75}},
    {kBlendAverage, "Average", {0.25, 0.5, 1}, {0.75, 0, 0.5}, {0.5, 0.25, 0.75}},
    {kBlendNegation, "Negation", {0.25, 0.75, 0.5}, {0.25, 0.75, 0.25}, {0.5, 0.5, 0.75}},
    {kBlendReflect, "Reflect", {0.5, 0.25, 0.75}, {0.5, 0.75, 0.5}, {0.5, 0.25, 1}},
    {kBlendGlow, "Glow", {0.5, 0.75, 1}, {0.5, 0.25, 0.375}, {0.5, 0.25, 1}},
    {kBlendPhoenix, "Phoenix", {0.25, 0.75, 0.5}, {0.75, 0.5, 0.5}, {0.5, 0.75, 1}},
    // Hue: the source's hue with the backdrop's saturation and luminosity.
    // Red under blue: SetSat gives (0, 0, 1), SetLum adds 0.19 and ClipColor
    // pulls 1.19 back to 1 about L = 0.3.
    {kBlendHue, "Hue", {1, 0, 0}, {0, 0, 1}, {0.3 - 0.11 * 0.7 / 0.89, 0.3 - 0.11 * 0.7 / 0.89, 1}},
    {kBlendHue, "Hue over grey", {0.5, 0.5, 0.5}, {0, 0, 1}, {0.5, 0.5, 0.5}},
    {kBlendHue, "Hue", {0.75, 0.5, 0.25}, {0.25, 0.5, 1}, {0.5475 - 0.15333333, 0.5475 + 0.01333333, 0.5475 + 0.34666667}},
    // Saturation: the source's saturation with the backdrop's hue and
    // luminosity. SetSat((0.75, 0.5, 0.25), 1) = (1, 0.5, 0); SetLum to
    // 0.5475 gives B = -0.0475, which ClipColor lifts to 0 about L.
    {kBlendSaturation, "Saturation", {0.75, 0.5, 0.25}, {1, 0, 0},
     {0.5475 + 0.405 * 0.5475 / 0.595, 0.5475 - 0.095 * 0.5475 / 0.595, 0}},
    {kBlendSaturation, "Saturation of grey", {0.75, 0.5, 0.25}, {0.5, 0.5, 0.5}, {0.5475, 0.5475, 0.5475}},
    // Partial alphas: as = 0.5, ab = 0.5, ao = 0.75, f = 2/3; the blend counts
    // by the backdrop's alpha, cs' = (B - cs) ab + cs, out = (cs' - cb) f + cb.
    {kBlendMultiply, "Multiply, half alphas", {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {5 / 12.0, 5 / 12.0, 5 / 12.0}, 0.5, 1,
     0.5f, 0.75},
    {kBlendScreen, "Screen, half alphas", {0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}, {0.6041666667, 0.6041666667, 0.6041666667},
     0.5, 0.5, 1, 0.75},
    // Darken and Lighten fold the backdrop alpha into the comparison: a half
    // transparent backdrop 0.25 counts as 0.625 in Darken, 0.75 as 0.375 in
    // Lighten; f = 1 with an opaque source.
    {kBlendDarken, "Darken, half backdrop", {0.25, 0.25, 0.25}, {0.75, 0.75, 0.75}, {0.625, 0.625, 0.625}, 0.5},
    {kBlendLighten, "Lighten, half backdrop", {0.75, 0.75, 0.75}, {0.25, 0.25, 0.25}, {0.375, 0.375, 0.375}, 0.5},
};

TEST(BlendByHand, FloatModes)
{
    for (KernelFormat f : {KernelFormat::RgbaF, KernelFormat::ArgbF, KernelFormat::BgraF, KernelFormat::AbgrF})
        for (const FloatCase& c : kFloatCases)
            for (VQ::CpuFeatures build : Builds()) {
                const auto got = Blend(f, c.mode, c.opacity, c.cb, c.ab, c.cs, c.sa, build);
                for (size_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(got[k], c.want[k], 2e-6)
                        << c.name << " " << KernelFormatName(f) << " channel " << k << " build " << build;
                EXPECT_NEAR(got[3], c.wantAlpha, 1e-6) << c.name << " " << KernelFormatName(f) << " alpha";
            }
}

struct ByteCase {
    int32_t mode;
    const char* name;
    RGB cb, cs, want;  // codes; want is trunc(B x 255 + 0.5) over an opaque backdrop
    double pa = 255, sa = 255;
};

const ByteCase kByteCases[] = {
    {kBlendDarken, "Darken", {102, 204, 153}, {153, 51, 204}, {102, 51, 153}},
    {kBlendMultiply, "Multiply", {102, 204, 153}, {153, 51, 204}, {61, 41, 122}},
    {kBlendColorBurn, "ColorBurn", {102, 255, 128}, {153, 128, 255}, {0, 255, 128}},
    {kBlendLinearBurn, "LinearBurn", {102, 153, 255}, {153, 204, 128}, {0, 102, 128}},
    {kBlendLighten, "Lighten", {102, 204, 51}, {153, 51, 102}, {153, 204, 102}},
    {kBlendScreen, "Screen", {102, 204, 153}, {153, 51, 204}, {194, 214, 235}},
    {kBlendColorDodge, "ColorDodge", {102, 51, 0}, {153, 102, 255}, {255, 85, 255}},
    {kBlendLinearDodge, "LinearDodge", {102, 51, 0}, {153, 102, 64}, {255, 153, 64}},
    {kBlendOverlay, "Overlay", {102, 204, 153}, {153, 51, 204}, {122, 173, 214}},
    {kBlendHardLight, "HardLight", {102, 204, 153}, {153, 51, 204}, {133, 82, 214}},
    {kBlendLinearLight, "LinearLight", {102, 204, 153}, {153, 51, 204}, {153, 51, 255}},
    {kBlendVividLight, "VividLight", {153, 51, 0}, {204, 102, 0}, {255, 0, 0}},
    {kBlendPinLight, "PinLight", {102, 153, 51}, {153, 204, 102}, {102, 153, 51}},
    {kBlendHardMix, "HardMix", {102, 51, 255}, {153, 102, 255}, {255, 0, 255}},
    {kBlendDifference, "Difference", {102, 204, 191}, {153, 51, 64}, {51, 153, 127}},
    {kBlendExclusion, "Exclusion", {102, 204, 153}, {153, 51, 204}, {133, 173, 112}},
    {kBlendAverage, "Average", {102, 0, 51}, {204, 128, 153}, {153, 64, 102}},
    {kBlendNegation, "Negation", {102, 153, 255}, {153, 204, 128}, {255, 153, 127}},
    {kBlendReflect, "Reflect", {102, 204, 153}, {153, 51, 204}, {102, 204, 255}},
    {kBlendGlow, "Glow", {102, 204, 153}, {153, 51, 204}, {153, 51, 255}},
    {kBlendPhoenix, "Phoenix", {102, 204, 191}, {153, 51, 64}, {204, 102, 128}},
    // HardLight and Glow hand the backdrop to the channel function second
    // and then take the source's alpha: with a half-transparent source,
    // as = 128 / 255 and ab = 1, so out = (B - cb) x 128 / 255 + cb.
    {kBlendHardLight, "HardLight, half source", {102, 102, 102}, {153, 153, 153}, {118, 118, 118}, 255, 128},
    {kBlendGlow, "Glow, half source", {102, 102, 102}, {153, 153, 153}, {128, 128, 128}, 255, 128},
};

TEST(BlendByHand, EightBitModes)
{
    for (KernelFormat f : {KernelFormat::Rgba8, KernelFormat::Argb8, KernelFormat::Bgra8, KernelFormat::Abgr8})
        for (const ByteCase& c : kByteCases)
            for (VQ::CpuFeatures build : Builds()) {
                const auto got = Blend(f, c.mode, 1.0f, c.cb, c.pa, c.cs, c.sa, build);
                // The generic build stores the mode's result as a sample before
                // compositing, the vector build composites the exact value
                // (HardLight over a half source: 117.56 against 117.36), so a
                // vector build may land one level away.
                const int tolerance = build == 0 ? 0 : 1;
                for (size_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(got[k], c.want[k], tolerance)
                        << c.name << " " << KernelFormatName(f) << " channel " << k << " build " << build;
                EXPECT_EQ(got[3], 255) << c.name << " " << KernelFormatName(f) << " alpha";
            }
}

} // namespace
