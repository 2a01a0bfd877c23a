// The blur-layer mix and the compound blur inside device renders on PoCL:
// the mix runs its own program, alone and fused with point nodes, and equals
// its CPU render in every device format, on odd sizes and in tiles; the
// compound blur has no device program, renders on the CPU inside a device
// render and gives what a CPU render gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/CompoundBlurFilter.h"
#include "skin/SkinGraph.h"
#include "support/GpuFilterChecks.h"
#include "support/GpuTestNodes.h"

namespace {

using namespace VQ::IP;
using VQ::Test::DeviceKinds;
using VQ::Test::Difference;
using VQ::Test::FilledLayer;
using VQ::Test::LayerKind;
using VQ::Test::Pattern;
using VQ::Test::RenderCpu;
using VQ::Test::RenderDevice;

// The mix, counting its CPU renders.
class CountedMix : public BlurLayersMixFilter {
public:
    CountedMix(const FilterPtr& a, const FilterPtr& b, const FilterPtr& c, float s1, float s2)
        : BlurLayersMixFilter(a, s1, s2)
    {
        AddInput(b);
        AddInput(c);
    }
    void RenderCpu(VQ::IP::Host& h, Layer& output, const std::vector<Layer*>& ins) override
    {
        ++cpuRenders;
        BlurLayersMixFilter::RenderCpu(h, output, ins);
    }
    std::atomic<int> cpuRenders{0};
};

// Within one level: the CPU's generic build rounds halves up, the device to
// nearest even; float within 1e-5 relative. Samples of white 0x8000 travel
// to the device and back as full 16-bit samples (doubled, then halved), so
// there one level of the device is two of the layer.
double Tolerance(const LayerKind& k) { return k.bits == 32 ? 1e-5 : k.white == 0x8000 ? 2.0 : 1.0; }

struct MixInputs {
    LayerPtr source, blur1, blur2;
};

MixInputs Inputs(const LayerKind& k, const Rect& r)
{
    // The "blurs" are other patterns: the mix reads them at the same pixel.
    return {FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c, 0); }),
            FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c, 1); }),
            FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c, 2); })};
}

std::shared_ptr<CountedMix> Mix(const MixInputs& in, float s1, float s2)
{
    return std::make_shared<CountedMix>(std::make_shared<FilterLayer>(in.source.get()),
                                        std::make_shared<FilterLayer>(in.blur1.get()),
                                        std::make_shared<FilterLayer>(in.blur2.get()), s1, s2);
}

class BlurLayersGpu : public VQ::Test::PoclSuite {};

TEST_F(BlurLayersGpu, MixEqualsItsCpuRenderInEveryFormatAndSize)
{
    const Rect rects[] = {{0, 0, 1, 1}, {3, -2, 10, 1}, {0, 0, 1000, 1}, {-5, 4, 38, 29}};
    // The skin filter's scales, a general pair, and scales that push the
    // result past white and below black (clamped on integer samples).
    const float scales[][2] = {{0.0f, 0.85f}, {0.3f, 0.6f}, {-0.5f, 2.5f}};
    for (const LayerKind& k : DeviceKinds())
        for (const Rect& r : rects)
            for (const auto& s : scales) {
                const MixInputs in = Inputs(k, r);
                const LayerPtr want = RenderCpu(Mix(in, s[0], s[1]), k, r);
                auto mix = Mix(in, s[0], s[1]);
                const LayerPtr got = RenderDevice(Context(), mix, k, r);
                const std::string what = std::string(k.name) + " " + std::to_string(r.x1 - r.x0) + "x" +
                                         std::to_string(r.y1 - r.y0) + " scales " + std::to_string(s[0]) + ", " +
                                         std::to_string(s[1]);
                EXPECT_EQ(mix->cpuRenders.load(), 0) << what;
                EXPECT_LE(Difference(*want, *got, r), Tolerance(k)) << what;
            }
}

TEST_F(BlurLayersGpu, SignedSamplesWithinWhiteEqualTheCpuRender)
{
    // Signed 16-bit results between -white and white, negative ones
    // included (a device render brings back no more than white).
    const LayerKind k = VQ::Test::SignedKind();
    for (const Rect& r : {Rect{0, 0, 1, 1}, Rect{2, 3, 9, 6}, Rect{0, 0, 1000, 1}}) {
        auto fill = [&](int seed) {
            return FilledLayer(k, r, [seed](int32_t x, int32_t y, int c) { return 0.1 + 0.4 * Pattern(x, y, c, seed); });
        };
        const MixInputs in{fill(0), fill(1), fill(2)};
        const LayerPtr want = RenderCpu(Mix(in, 0.0f, 0.85f), k, r);
        auto mix = Mix(in, 0.0f, 0.85f);
        const LayerPtr got = RenderDevice(Context(), mix, k, r);
        EXPECT_EQ(mix->cpuRenders.load(), 0);
        EXPECT_LE(Difference(*want, *got, r), 1.0) << r.x1 - r.x0 << "x" << r.y1 - r.y0;
    }
}

TEST_F(BlurLayersGpu, MixEqualsItsCpuRenderWhenTheDeviceConvertsFormats)
{
    // The context keeps pixels in the device's own order and white, and
    // builds the program with the pixel definitions of the format.
    Context()->convertFormats = true;
    struct Restore {
        ~Restore() { VQ::Test::PoclSuite::Context()->convertFormats = false; }
    } restore;
    const Rect r{1, 2, 24, 13};
    for (const LayerKind& k : DeviceKinds()) {
        const MixInputs in = Inputs(k, r);
        const LayerPtr want = RenderCpu(Mix(in, -0.5f, 2.5f), k, r);
        auto mix = Mix(in, -0.5f, 2.5f);
        const LayerPtr got = RenderDevice(Context(), mix, k, r);
        EXPECT_EQ(mix->cpuRenders.load(), 0) << k.name;
        EXPECT_LE(Difference(*want, *got, r), Tolerance(k)) << k.name;
    }
}

TEST_F(BlurLayersGpu, HandWorkedPixelsOnTheDevice)
{
    // 8 bits: in0 200, in1 100, in2 150, scales 0 and 0.5 give 125; scales
    // 0 and 1 with in0 255, in1 250, in2 0 give 505, stored as 255; in0 0,
    // in1 10, in2 200 give -180, stored as 0.
    const LayerKind k = DeviceKinds()[0];
    const Rect r{0, 0, 3, 1};
    const double v0[3] = {200, 255, 0}, v1[3] = {100, 250, 10}, v2[3] = {150, 0, 200};
    const float s2[3] = {0.5f, 1.0f, 1.0f};
    const double want[3] = {125, 255, 0};
    for (int i = 0; i < 3; ++i) {
        auto at = [&](const double* v) { return [v, i](int32_t, int32_t, int) { return v[i] / 255.0; }; };
        const LayerPtr a = FilledLayer(k, r, at(v0)), b = FilledLayer(k, r, at(v1)), c = FilledLayer(k, r, at(v2));
        auto mix = std::make_shared<CountedMix>(std::make_shared<FilterLayer>(a.get()),
                                                std::make_shared<FilterLayer>(b.get()),
                                                std::make_shared<FilterLayer>(c.get()), 0.0f, s2[i]);
        const LayerPtr got = RenderDevice(Context(), mix, k, r);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(VQ::Test::RawSample(*got, 1, 0, ch), want[i]) << "case " << i << " channel " << ch;
        EXPECT_EQ(mix->cpuRenders.load(), 0);
    }
}

// Halves: with scale2 = 0.5 (the skin's light presets) every odd difference
// of source and second blur puts the mix on a half level. The device rounds
// them in stored levels to nearest even, as the processor's vector builds
// do, never the other way: a level there is amplified by the colour key
// downstream. Each sample is worked by hand: in1 + (in0 - in2) / 2, a half
// going to the even neighbour.
TEST_F(BlurLayersGpu, HalfLevelsRoundToTheEvenLevelInStoredUnits)
{
    const Rect r{0, 0, 64, 9};
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[1], DeviceKinds()[5]}) {
        const double w = k.white;
        // Stored levels: in2 low, in0 an odd number of levels above it, in1
        // across the range.
        auto level = [&](int32_t x, int32_t y, int c, int which) {
            const double base = std::fmod(x * 37.0 + y * 11.0 + c * 53.0, 200.0) * (w / 255.0);
            const double v = which == 0 ? std::floor(base) + 2 * ((x + c) % 9) + 1
                             : which == 1 ? std::floor(w - base - 3.0 * y)
                                          : std::floor(base);
            return v;
        };
        auto layer = [&](int which) {
            return FilledLayer(k, r, [&, which](int32_t x, int32_t y, int c) { return level(x, y, c, which) / w; });
        };
        const LayerPtr a = layer(0), b = layer(1), c = layer(2);
        auto mix = std::make_shared<CountedMix>(std::make_shared<FilterLayer>(a.get()),
                                                std::make_shared<FilterLayer>(b.get()),
                                                std::make_shared<FilterLayer>(c.get()), 0.0f, 0.5f);
        const LayerPtr got = RenderDevice(Context(), mix, k, r);
        EXPECT_EQ(mix->cpuRenders.load(), 0) << k.name;
        int wrong = 0;
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    const double in0 = VQ::Test::RawSample(*a, x, y, ch), in1 = VQ::Test::RawSample(*b, x, y, ch),
                                 in2 = VQ::Test::RawSample(*c, x, y, ch);
                    const double exact = in1 + (in0 - in2) / 2;
                    double want = std::floor(exact);
                    if (exact - want > 0.5 || (exact - want == 0.5 && std::fmod(want, 2.0) != 0))
                        want += 1;
                    want = std::clamp(want, 0.0, w);
                    if (VQ::Test::RawSample(*got, x, y, ch) != want && ++wrong <= 3)
                        ADD_FAILURE() << k.name << " at (" << x << ", " << y << ") channel " << ch << ": "
                                      << VQ::Test::RawSample(*got, x, y, ch) << ", by hand " << want;
                }
        EXPECT_EQ(wrong, 0) << k.name;
    }
}

TEST_F(BlurLayersGpu, TiledRenderEqualsTheWholeCpuRender)
{
    const Rect r{0, 0, 45, 31};
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]}) {
        const MixInputs in = Inputs(k, r);
        const LayerPtr want = RenderCpu(Mix(in, 0.0f, 0.85f), k, r);
        const LayerPtr got = RenderDevice(Context(), Mix(in, 0.0f, 0.85f), k, r, 16);
        EXPECT_LE(Difference(*want, *got, r), Tolerance(k)) << k.name;
    }
}

TEST_F(BlurLayersGpu, FusedWithPointInputsEqualsTheCpuRender)
{
    // Point nodes of the test family feed all three inputs: the mix absorbs
    // them into one generated kernel with its own text rebound.
    const Rect r{0, 0, 29, 17};
    const VQ::Test::LayerKind k = DeviceKinds()[2];
    const LayerPtr source = FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c); });
    auto graph = [&] {
        FilterPtr leaf = std::make_shared<FilterLayer>(source.get());
        auto p = [&](float gain, float offset) {
            return std::make_shared<VQ::Test::GpuPointFilter>(leaf, gain, std::array<float, 4>{offset, 0, 0, 0});
        };
        return std::make_shared<CountedMix>(p(1.0f, 0.0f), p(0.9f, 0.05f), p(0.7f, 0.1f), 0.0f, 0.85f);
    };
    const LayerPtr want = RenderCpu(graph(), k, r);
    auto mix = graph();
    const LayerPtr got = RenderDevice(Context(), mix, k, r);
    // The group's program is cached under a key naming its members.
    bool fused = false;
    for (const auto& [key, program] : Context()->programs)
        fused = fused || (key.find("blurLayers") != std::string::npos && key.find("gpuPoint") != std::string::npos &&
                          program && program->handle);
    EXPECT_TRUE(fused);
    EXPECT_EQ(mix->cpuRenders.load(), 0);
    EXPECT_LE(Difference(*want, *got, r), 1e-5);
}

TEST_F(BlurLayersGpu, TheSkinSmoothingStageAgreesWithItsCpuRender)
{
    // The skin filter's smoothing stage: the mix on the device over its two
    // edge-aware blurs, which render wherever the run puts them (on the CPU
    // while they have no device programs: the run falls back for them).
    Context()->cpuFallback = true;
    struct Restore {
        ~Restore() { VQ::Test::PoclSuite::Context()->cpuFallback = false; }
    } restore;
    VQ::Skin::SmoothingSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.radius = settings.radius2 = 6.0f;
    settings.rangeSigma = 0.4f;
    settings.rangeSigma2 = 0.1f;
    settings.scale1 = 0.0f;
    settings.scale2 = 0.85f;
    settings.iterations = 3;
    settings.enabled = 1;
    settings.edgeWidth = 1.0f;
    const Rect r{0, 0, 97, 61};
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]}) {
        const LayerPtr src = FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c); });
        auto stage = [&] {
            return VQ::Skin::BuildSmoothingStage(std::make_shared<FilterLayer>(src.get()), settings, 1.0f);
        };
        const LayerPtr want = RenderCpu(stage(), k, r);
        const LayerPtr got = RenderDevice(Context(), stage(), k, r);
        // On the device the blurs' edge measure (a Gaussian across its axis
        // and its first derivative along it) is sampled where the CPU filters
        // recursively, and the stage's range scale (radius over range sigma,
        // 60 for the second blur) multiplies the small difference in the
        // distances: the blurs differ by up to 2 levels in 8 bits on this
        // noisy pattern, and by under a 8-bit level (2e-3 here) in float.
        EXPECT_LE(Difference(*want, *got, r), k.bits == 32 ? 4e-3 : 2.0) << k.name;
    }
}

// --- compound blur -------------------------------------------------------------

TEST_F(BlurLayersGpu, CompoundBlurRendersOnTheCpuInsideADeviceRender)
{
    // No device program: the run renders it on the CPU and hands its result
    // to the device mix above it; the whole equals the CPU render.
    const Rect rects[] = {{0, 0, 1, 1}, {2, 1, 9, 4}, {0, 0, 1000, 1}, {0, 0, 41, 23}};
    for (const LayerKind& k : {DeviceKinds()[0], DeviceKinds()[2]})
        for (const Rect& r : rects) {
            const LayerPtr image = FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c); });
            const LayerPtr other = FilledLayer(k, r, [](int32_t x, int32_t y, int c) { return Pattern(x, y, c, 3); });
            const LayerPtr control =
                FilledLayer(k, r, [&](int32_t x, int32_t, int) { return (x - r.x0) / double(r.x1 - r.x0); });
            auto graph = [&] {
                FilterPtr img = std::make_shared<FilterLayer>(image.get());
                auto blur = std::make_shared<CompoundBlurFilter>(img, std::make_shared<FilterLayer>(control.get()),
                                                                 CompoundBlurParams(3.5f, 3.5f, false));
                return std::make_shared<CountedMix>(img, blur, std::make_shared<FilterLayer>(other.get()), 0.0f, 0.5f);
            };
            const LayerPtr want = RenderCpu(graph(), k, r);
            auto mix = graph();
            const LayerPtr got = RenderDevice(Context(), mix, k, r);
            const LayerPtr tiled = RenderDevice(Context(), graph(), k, r, 8);
            const std::string what = std::string(k.name) + " " + std::to_string(r.x1 - r.x0) + "x" +
                                     std::to_string(r.y1 - r.y0);
            EXPECT_EQ(mix->cpuRenders.load(), 0) << what;
            EXPECT_LE(Difference(*want, *got, r), Tolerance(k)) << what;
            EXPECT_LE(Difference(*want, *tiled, r), Tolerance(k)) << what;
        }
}

} // namespace
