// The OpenCL programs of the detail filters (minimum and maximum,
// difference, sharpen and grain, alpha copy, shine mix) on PoCL against the
// CPU render of the same graph, alone and fused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ip/blur/DomainTransformBlur.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "support/GpuFilterCompare.h"

namespace {

using namespace VQ::IP;
using namespace VQ::Test::GpuFilters;

FilterPtr ShineMix(const Sources& s)
{
    auto mix = std::make_shared<ShineMixFilter>(0.7f);
    for (const FilterPtr& in : s)
        mix->AddInput(in);
    return mix;
}

FilterPtr ShineWithBlurs(const FilterPtr& in)
{
    return std::make_shared<ShineFilter<DomainTransformBlurFilter>>(in, DomainTransformParams(3, 2, 0.4f, 2), 0.7f);
}

std::vector<FilterCase> Cases()
{
    return {
        {"difference", 2, "difference", [](const Sources& s) { return FilterPtr(std::make_shared<DifferenceFilter>(s[0], s[1])); }},
        {"alpha copy", 2, "copyalpha", [](const Sources& s) { return FilterPtr(std::make_shared<CopyAlphaFilter>(s[0], s[1])); }},
        // The 8-bit vector builds of sharpen and grain multiply in 8.8 fixed
        // point and may differ from the generic build by two steps: the
        // device follows the vector builds, which every SSE2 processor runs.
        {"sharpen", 1, "sharpen", [](const Sources& s) { return FilterPtr(std::make_shared<SharpenFilter>(s[0], 0.5f)); },
         1e-5, 0, {}, 1.0, false, true, true, false},
        {"grain", 2, "grain", [](const Sources& s) { return FilterPtr(std::make_shared<GrainFilter>(s[0], s[1], 0.8f)); },
         1e-5, 0, {}, 1.0, false, true, true, false},
        // The mix's floor is none for 16-bit layers (signed ones too) and
        // 0.001 of white for float ones.
        {"shine mix", 3, "shine", [](const Sources& s) { return ShineMix(s); }},
        // Light blurs around the floor of the mix: 16-bit steps lie below it.
        {"shine mix, dark", 3, "shine", [](const Sources& s) { return ShineMix(s); }, 1e-5, 0, {1.0, 0.004, 0.002}},
        // The whole shine filter: its three edge-aware blurs (the compact
        // program set, through buffer objects) and the mix.
        {"shine with its blurs", 1, "shine", [](const Sources& s) { return ShineWithBlurs(s[0]); }},
        // One kernel (radii up to 1), the two passes split into two nodes,
        // and both passes in one node through a buffer between them.
        {"maximum 1,1", 1, "max_1_1", [](const Sources& s) { return FilterPtr(std::make_shared<MaxFilter>(s[0], 1, 1)); }},
        {"minimum 1,0", 1, "minmax_1_0", [](const Sources& s) { return FilterPtr(std::make_shared<MinFilter>(s[0], 1, 0)); }},
        {"maximum 3,3", 1, "maxy", [](const Sources& s) { return FilterPtr(std::make_shared<MaxFilter>(s[0], 3, 3)); }},
        {"minimum 3,3", 1, "minmaxy", [](const Sources& s) { return FilterPtr(std::make_shared<MinFilter>(s[0], 3, 3)); }},
        {"minimum 5,1", 1, "minmaxx", [](const Sources& s) { return FilterPtr(std::make_shared<MinFilter>(s[0], 5, 1)); }},
        {"maximum 0,4", 1, "maxx", [](const Sources& s) { return FilterPtr(std::make_shared<MaxFilter>(s[0], 0, 4)); }},
        // The skin graph's edge map: the local range of one image.
        {"edge range 2", 1, "difference",
         [](const Sources& s) {
             auto lo = std::make_shared<MinFilter>(s[0], 2, 2);
             auto hi = std::make_shared<MaxFilter>(s[0], 2, 2);
             return FilterPtr(std::make_shared<DifferenceFilter>(lo, hi));
         }},
        {"edge range 1 fused", 1, "difference",
         [](const Sources& s) {
             auto lo = std::make_shared<MinFilter>(s[0], 1, 1);
             auto hi = std::make_shared<MaxFilter>(s[0], 1, 1);
             return FilterPtr(std::make_shared<DifferenceFilter>(lo, hi));
         },
         1e-5, 3},
        // Fused: a sharpen handing its value to a difference, whose value an
        // alpha copy takes.
        {"fused chain", 2, "difference",
         [](const Sources& s) {
             auto sharp = std::make_shared<SharpenFilter>(s[0], 0.25f);
             auto diff = std::make_shared<DifferenceFilter>(sharp, s[1]);
             return FilterPtr(std::make_shared<CopyAlphaFilter>(diff, s[0]));
         },
         1e-5, 3},
    };
}

class DetailGpu : public GpuFilterTest {
};

} // namespace

TEST_F(DetailGpu, EveryFilterInEveryFormatEqualsItsCpuRender) { CheckEveryFormat(Cases()); }

TEST_F(DetailGpu, TiledRendersEqualTheWholeCpuRender) { CheckTiled(Cases()); }

// The shine filter's three blurs render on the device in every format (a
// blur that went to the CPU would have been cut up into its CPU sub-graph
// first), and their programs are built once.
TEST_F(DetailGpu, TheShineFiltersBlursRenderOnTheDevice)
{
    const Rect r{-2, 1, 19, 12};
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        LayerPtr source = Source(r, f, 3);
        auto shine = std::static_pointer_cast<ShineFilter<DomainTransformBlurFilter>>(
            ShineWithBlurs(std::make_shared<FilterLayer>(source.get())));
        LayerPtr got = MakeMemoryLayer(r, f.bits, f.white, f.order);
        RenderGpu(shine, *got);
        ASSERT_TRUE(shine->program && shine->program->handle);
        for (const auto& blur : {shine->blur1, shine->blur2, shine->blur3}) {
            EXPECT_FALSE(blur->IsExpanded());
            EXPECT_TRUE(blur->program && blur->program->handle);
        }
    }
    EXPECT_TRUE(Built("domaintransform_dtblur"));
}

// The pass programs take the radius at each launch: one program per pass
// and operation serves every radius, while the one-kernel programs of radii
// up to 1 are kept apart by their radii.
TEST_F(DetailGpu, OnePassProgramServesEveryRadius)
{
    const Rect r{0, 0, 40, 9};
    LayerPtr source = Source(r, kFormats[0], 2);
    for (auto radii : {std::pair{3, 3}, std::pair{5, 2}, std::pair{2, 6}, std::pair{1, 1}, std::pair{1, 0}}) {
        LayerPtr got = MakeMemoryLayer(r, 8, 255);
        RenderGpu(std::make_shared<MaxFilter>(std::make_shared<FilterLayer>(source.get()), radii.first, radii.second),
                  *got);
    }
    auto count = [&](const std::string& prefix) {
        int n = 0;
        for (const auto& [key, program] : Context()->programs)
            if (key.compare(0, prefix.size(), prefix) == 0 && program && program->handle)
                ++n;
        return n;
    };
    EXPECT_EQ(count("MaxX"), 1);
    EXPECT_EQ(count("MaxY"), 1);
    EXPECT_EQ(count("Max_1_1:-D XRADIUS=1 -D YRADIUS=1"), 1);
    EXPECT_EQ(count("Max_1_0:-D XRADIUS=1 -D YRADIUS=0"), 1);
}

// 8-bit sharpen and grain on the device move each sample by the vector
// builds' 8.8 fixed-point term, which every SSE2 processor renders: k = the
// scale x 256 truncated, the term (distance x k) / 256 rounded toward minus
// infinity, added in whole levels and saturated. Worked here from that
// definition with a sorted neighbourhood (edges clamped), on a non-square
// image whose distances from the median reach both signs; rounding the move
// in float instead is a level or two off on many samples.
TEST_F(DetailGpu, EightBitMovesAreTheFixedPointTermInWholeLevels)
{
    const VQ::Test::GpuFormat& f = VQ::Test::GpuFormats()[0];
    const Rect r{0, 0, 37, 11};
    LayerPtr image = VQ::Test::PatternLayerIn(r, f, 0, [](int32_t x, int32_t y, int c) {
        return ((x * 41 + y * 67 + c * 23) % 211 + 20) / 255.0;
    });
    LayerPtr base = VQ::Test::PatternLayerIn(r, f, 0, [](int32_t x, int32_t y, int c) {
        return ((x * 5 + y * 3 + c * 17) % 60 + 90) / 255.0;
    });
    auto at = [&](const LayerPtr& l, int32_t x, int32_t y, int c) {
        return static_cast<int>(l->PixelAddress(std::clamp(x, r.x0, r.x1 - 1), std::clamp(y, r.y0, r.y1 - 1))[c]);
    };
    auto median = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v[4];
    };
    auto term = [](int e, float scale) {
        const int k = static_cast<int>(scale * 256.0f);
        return static_cast<int>(std::floor(e * k / 256.0));
    };
    struct Case {
        const char* what;
        float scale;
        bool grain;
    } cases[] = {{"sharpen 0.37", 0.37f * 3.0f, false}, {"sharpen 0.9", 0.9f * 3.0f, false},
                 {"grain 0.8", 0.8f, true}, {"grain 0.33", 0.33f, true}};
    for (const Case& k : cases) {
        auto in = std::make_shared<FilterLayer>(image.get());
        FilterPtr node = k.grain ? FilterPtr(std::make_shared<GrainFilter>(in, std::make_shared<FilterLayer>(base.get()), k.scale))
                                 : FilterPtr(std::make_shared<SharpenFilter>(in, k.scale / 3.0f));
        LayerPtr got = RenderDevice(node, r, f);
        ASSERT_TRUE(node->program && node->program->handle) << k.what;
        int wrong = 0;
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c) {
                    std::vector<int> d;
                    for (int j = -1; j <= 1; ++j)
                        for (int i = -1; i <= 1; ++i)
                            d.push_back(at(image, x + i, y + j, c) - (k.grain ? at(base, x + i, y + j, c) : 0));
                    const int centre = at(image, x, y, c) - (k.grain ? at(base, x, y, c) : 0);
                    const int from = k.grain ? at(base, x, y, c) : at(image, x, y, c);
                    const int want = std::clamp(from + term(centre - median(d), k.scale), 0, 255);
                    const int have = got->PixelAddress(x, y)[c];
                    if (have != want && ++wrong <= 3)
                        ADD_FAILURE() << k.what << " at (" << x << ", " << y << ") channel " << c << ": " << have
                                      << ", by hand " << want;
                }
        EXPECT_EQ(wrong, 0) << k.what;
    }
}
