// The blend program on PoCL: every mode's kernel against the CPU render of
// the same graph in each format the device run serves, over inputs that
// overlap only partly (each read as transparent black outside itself), on
// odd sizes, in tiles, fused behind a point node, and Behind with its inputs
// exchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ip/blend/BlendFilter.h"
#include "support/GpuFilterCompare.h"
#include "support/GpuTestNodes.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuFormat;
using VQ::Test::GpuFormats;

class BlendGpu : public VQ::Test::GpuFilterTest {
protected:
    // Renders the blend of source over backdrop in mode on both roads over
    // target and compares them.
    void Compare(const GpuFormat& f, int32_t mode, float opacity, const Rect& backdrop, const Rect& source,
                 const Rect& target, const std::string& what)
    {
        LayerPtr b = VQ::Test::PatternLayerIn(backdrop, f, 1);
        LayerPtr s = VQ::Test::PatternLayerIn(source, f, 2);
        auto graph = [&] {
            return MakeBlendFilter(std::make_shared<FilterLayer>(b.get()), std::make_shared<FilterLayer>(s.get()), mode,
                                   opacity);
        };
        LayerPtr want = RenderCpu(graph(), target, f);
        FilterPtr node = graph();
        LayerPtr got = RenderDevice(node, target, f);
        ASSERT_TRUE(node->program && node->program->handle) << what << ": the blend did not run on the device";
        std::string where;
        EXPECT_LE(VQ::Test::FormatDifference(*want, *got, f, target, &where), VQ::Test::Tolerance(f))
            << what << " at " << where;
    }
};

// Every mode in every format, over a backdrop and a source that overlap in
// part: the output covers both, so each input is also read where it has no
// pixels. The converted formats take a mode of each kind of arithmetic:
// rounded composites, a separable and a clamped, truncated one, the colour
// functions, the stencils, the alpha-weighted classic modes and Replace.
TEST_F(BlendGpu, EveryModeInEveryFormatEqualsTheCpuOverPartlyOverlappingInputs)
{
    const Rect backdrop{0, 0, 7, 3}, source{3, 1, 9, 5}, all{0, 0, 9, 5};
    const int32_t kinds[] = {kBlendNormal, kBlendMultiply, kBlendSubtract, kBlendHue, kBlendStencilLuma,
                             kBlendClassicColorBurn, kBlendReplace};
    for (const GpuFormat& f : GpuFormats()) {
        if (f.convert) {
            for (int32_t mode : kinds)
                Compare(f, mode, 0.7f, backdrop, source, all, std::string(f.name) + " " + BlendModeName(mode));
            continue;
        }
        for (int32_t mode = 0; mode < kBlendModeCount; ++mode)
            Compare(f, mode, 0.7f, backdrop, source, all, std::string(f.name) + " " + BlendModeName(mode));
    }
}

// Opacities outside 0..1 reach the kernels as given; the integer stores
// saturate as the processor's do.
TEST_F(BlendGpu, OpacitiesOutsideTheUnitRangeSaturateLikeTheCpu)
{
    const Rect r{0, 0, 9, 5};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]})
        for (int32_t mode : {kBlendNormal, kBlendMultiply, kBlendReplace, kBlendStencilLuma, kBlendLuminescentPremul,
                             kBlendClassicColorBurn, kBlendHue})
            for (float opacity : {1.0f, 0.0f, 1.7f, -0.5f})
                Compare(f, mode, opacity, r, r, r,
                        std::string(f.name) + " " + BlendModeName(mode) + " opacity " + std::to_string(opacity));
}

TEST_F(BlendGpu, OddSizesEqualTheCpu)
{
    const Rect sizes[] = {{0, 0, 1, 1}, {0, 0, 7, 3}, {0, 0, 1000, 1}, {-3, 5, -2, 6}};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]})
        for (const Rect& r : sizes)
            for (int32_t mode : {kBlendSoftLight, kBlendDivide, kBlendBehind})
                Compare(f, mode, 0.6f, r, r, r,
                        std::string(f.name) + " " + BlendModeName(mode) + " " + std::to_string(r.x1 - r.x0) + "x" +
                            std::to_string(r.y1 - r.y0));
}

// Tiles of the output, each rendered by itself: a tile that meets only one
// input, one beyond both, one across the overlap.
TEST_F(BlendGpu, ATiledRenderEqualsTheCpuTileByTile)
{
    const Rect backdrop{0, 0, 13, 6}, source{6, 3, 20, 11};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]})
        for (int32_t y = 0; y < 11; y += 4)
            for (int32_t x = 0; x < 20; x += 6) {
                const Rect tile{x, y, std::min(x + 6, 20), std::min(y + 4, 11)};
                Compare(f, kBlendOverlay, 0.8f, backdrop, source, tile,
                        std::string(f.name) + " tile " + std::to_string(x) + "," + std::to_string(y));
            }
}

// Behind lays the backdrop over the source: on the device the kernel
// "kNormal" gets the inputs exchanged, so Behind of (a, b) is Normal of
// (b, a).
TEST_F(BlendGpu, BehindIsNormalWithTheInputsExchanged)
{
    const GpuFormat& f = GpuFormats()[3];
    const Rect a{0, 0, 6, 4}, b{2, 1, 8, 5}, all{0, 0, 8, 5};
    LayerPtr la = VQ::Test::PatternLayerIn(a, f, 3), lb = VQ::Test::PatternLayerIn(b, f, 4);
    FilterPtr behind = MakeBlendFilter(std::make_shared<FilterLayer>(la.get()), std::make_shared<FilterLayer>(lb.get()),
                                       kBlendBehind, 1.0f);
    FilterPtr normal = MakeBlendFilter(std::make_shared<FilterLayer>(lb.get()), std::make_shared<FilterLayer>(la.get()),
                                       kBlendNormal, 1.0f);
    LayerPtr got = RenderDevice(behind, all, f), want = RenderDevice(normal, all, f);
    EXPECT_EQ(VQ::Test::FormatDifference(*want, *got, f, all), 0.0);
    // And not the same as Normal of (a, b) where they overlap.
    FilterPtr plain = MakeBlendFilter(std::make_shared<FilterLayer>(la.get()), std::make_shared<FilterLayer>(lb.get()),
                                      kBlendNormal, 1.0f);
    EXPECT_GT(VQ::Test::FormatDifference(*RenderDevice(plain, all, f), *got, f, all), 0.1);
}

// A mode outside 0-42 renders as Normal on both roads, its inputs not
// exchanged.
TEST_F(BlendGpu, ModesOutsideTheTableRenderAsNormal)
{
    const Rect backdrop{0, 0, 6, 4}, source{2, 1, 8, 5}, all{0, 0, 8, 5};
    for (int32_t mode : {99, -1}) {
        Compare(GpuFormats()[0], mode, 0.75f, backdrop, source, all, "mode " + std::to_string(mode));
        FilterPtr n = MakeBlendFilter(VQ::Test::Blank(), VQ::Test::Blank(), mode, 1.0f);
        EXPECT_EQ(static_cast<BlendFilter&>(*n).KernelName(), "kNormal");
    }
}

// One build of "Blend" serves every mode of a context: each node takes its
// kernel out of it.
TEST_F(BlendGpu, OneBuildOfTheProgramServesEveryMode)
{
    const GpuFormat& f = GpuFormats()[0];
    const Rect r{0, 0, 3, 2};
    for (int32_t mode : {kBlendScreen, kBlendColor, kBlendPhoenix})
        Compare(f, mode, 0.5f, r, r, r, BlendModeName(mode));
    int builds = 0, kernels = 0;
    for (const auto& [key, built] : Context(false)->programs) {
        if (key.rfind("Blend:", 0) == 0)
            ++builds;
        if (key.rfind("Blend_k", 0) == 0)
            ++kernels;
    }
    EXPECT_EQ(builds, 1);
    EXPECT_GE(kernels, 3);
}

// A blend whose input is a point node: the chain fuses into one kernel in
// which the blend is an inline member (Behind exchanging its values itself),
// whose values stay float up to the one write. In 8 bits the modes that
// jump at a threshold (HardMix, the colour picks) may differ from the CPU,
// which stores the point node's result in 8 bits first, so the 8-bit cases
// take modes that change smoothly; float takes a mode of each kind. Add, Subtract and
// Divide stay out of fused kernels.
TEST_F(BlendGpu, FusedBlendsEqualTheCpu)
{
    const Rect a{0, 0, 9, 4}, b{3, 2, 12, 7}, all{0, 0, 12, 7};
    struct Case {
        const GpuFormat& f;
        std::vector<int32_t> modes;
    };
    // A mode of each kind of arithmetic (each fused program is a build).
    const std::vector<int32_t> kinds = {kBlendDarken, kBlendClassicColorBurn, kBlendDarkerColor, kBlendSoftLight,
                                        kBlendHardMix, kBlendLuminosity, kBlendSilhouetteLuma, kBlendAlphaAdd,
                                        kBlendLuminescentPremul, kBlendGlow, kBlendReplace};
    const Case cases[] = {
        {GpuFormats()[0], {kBlendMultiply, kBlendBehind, kBlendHue, kBlendAdd}},
        {GpuFormats()[3], kinds},
    };
    for (const Case& c : cases)
        for (int32_t mode : c.modes) {
            const GpuFormat& f = c.f;
            LayerPtr la = VQ::Test::PatternLayerIn(a, f, 5), lb = VQ::Test::PatternLayerIn(b, f, 6);
            auto graph = [&](std::shared_ptr<VQ::Test::GpuPointFilter>* point) {
                auto p = std::make_shared<VQ::Test::GpuPointFilter>(std::make_shared<FilterLayer>(lb.get()), 0.5f,
                                                                    std::array<float, 4>{0.25f, 0.1f, 0.0f, 0.2f});
                if (point)
                    *point = p;
                return MakeBlendFilter(std::make_shared<FilterLayer>(la.get()), p, mode, 0.9f);
            };
            LayerPtr want = RenderCpu(graph(nullptr), all, f);
            std::shared_ptr<VQ::Test::GpuPointFilter> point;
            FilterPtr top = graph(&point);
            LayerPtr got = RenderDevice(top, all, f);
            const std::string what = std::string(f.name) + " " + BlendModeName(mode);
            EXPECT_EQ(point->cpuRenders.load(), 0) << what;
            const bool fusable = mode != kBlendAdd && mode != kBlendSubtract && mode != kBlendDivide;
            EXPECT_EQ(top->fusedNodes.empty(), !fusable) << what;
            std::string where;
            EXPECT_LE(VQ::Test::FormatDifference(*want, *got, f, all, &where), VQ::Test::Tolerance(f))
                << what << " at " << where;
        }
}

} // namespace

// An input that delivered no pixels (a layer of none) is transparent black
// on both roads, whichever input it is: the program runs over it.
TEST_F(BlendGpu, AnInputWithoutPixelsIsTransparentBlack)
{
    const Rect none{2, 2, 2, 2}, image{0, 0, 7, 3}, all{-1, 0, 8, 4};
    for (const GpuFormat& f : {GpuFormats()[0], GpuFormats()[3]})
        for (int32_t mode : {kBlendNormal, kBlendMultiply, kBlendBehind, kBlendReplace}) {
            const std::string what = std::string(f.name) + " " + BlendModeName(mode);
            Compare(f, mode, 0.7f, none, image, all, what + ", no backdrop");
            Compare(f, mode, 0.7f, image, none, all, what + ", no source");
        }
}
