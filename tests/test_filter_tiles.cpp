// An image must not depend on how it was cut into tiles: every filter that
// reads beyond the pixel it writes, or reads several inputs, renders the same
// pixels tile by tile as in one piece. The inputs' rectangles differ from the
// output's (larger, smaller, shifted) so that a read from the wrong origin or
// a margin clipped at a tile's edge shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ip/blend/BlendFilter.h"
#include "ip/blend/MaskFilter.h"
#include "ip/blur/CompoundBlurFilter.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/LightBurstFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "test_detail_util.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

using Build = std::function<FilterPtr(const std::vector<FilterPtr>&)>;

struct TileCase {
    const char* name;
    int inputCount;
    Build build;
};

ColorKeyRange KeyRange()
{
    ColorKeyRange r{};
    const float a[3] = {0.2f, 0.3f, 0.1f}, b[3] = {0.7f, 0.6f, 0.8f};
    r.SetColor(a);
    r.AddColor(b);
    for (float& s : r.sigma)
        s = 0.15f;
    return r;
}

std::vector<TileCase> Cases()
{
    return {
        {"compound blur, radius2 < radius1", 2,
         [](auto& in) { return std::make_shared<CompoundBlurFilter>(in[0], in[1], CompoundBlurParams(6.5f, 1.0f, false)); }},
        {"compound blur, radius2 > radius1, inverted", 2,
         [](auto& in) { return std::make_shared<CompoundBlurFilter>(in[0], in[1], CompoundBlurParams(3.0f, 7.0f, true)); }},
        {"max", 1, [](auto& in) { return std::make_shared<MaxFilter>(in[0], 4, 2); }},
        {"min", 1, [](auto& in) { return std::make_shared<MinFilter>(in[0], 1, 5); }},
        {"sharpen", 1, [](auto& in) { return std::make_shared<SharpenFilter>(in[0], 0.7f); }},
        {"grain", 2, [](auto& in) { return std::make_shared<GrainFilter>(in[0], in[1], 0.6f); }},
        {"colour key", 2,
         [](auto& in) { return std::make_shared<ColorKeyFilter>(in[0], in[1], KeyRange(), false, false, false); }},
        {"colour key mask", 2,
         [](auto& in) { return std::make_shared<ColorKeyFilter>(in[0], in[1], KeyRange(), true, true, true); }},
        {"keyed correction", 2,
         [](auto& in) { return std::make_shared<ColorKeyCCFilter>(in[0], in[1], KeyRange(), false, 0.1f, 0.2f, -0.1f); }},
        {"colour correction", 1, [](auto& in) { return std::make_shared<CCFilter>(in[0], 0.1f, 0.2f, -0.1f); }},
        {"HSV correction", 1, [](auto& in) { return std::make_shared<HSVCCFilter>(in[0], 0.1f, 0.2f, -0.1f); }},
        {"shine mix", 3,
         [](auto& in) {
             auto s = std::make_shared<ShineMixFilter>(0.8f);
             for (auto& i : in)
                 s->AddInput(i);
             return s;
         }},
        {"light burst", 1, [](auto& in) { return std::make_shared<LightBurstFilter>(in[0], 9.0f, 11.0f, 30.0f, 0.7f); }},
        {"blend multiply", 2, [](auto& in) { return std::make_shared<BlendFilter>(in[0], in[1], 2, 0.8f); }},
        {"blend behind", 2, [](auto& in) { return std::make_shared<BlendFilter>(in[0], in[1], 41, 1.0f); }},
        {"mask", 3, [](auto& in) { return std::make_shared<MaskFilter>(in[0], in[1], in[2], false, false, false, false); }},
        {"mask output", 3, [](auto& in) { return std::make_shared<MaskFilter>(in[0], in[1], in[2], true, true, false, true); }},
    };
}

// Windows of one image: larger than the output, inside it, and shifted
// across it, each cut to the image's extent. Outside its window a layer
// reads as zeros.
const Rect kInputRects[3] = {{-7, -5, 46, 42}, {3, 2, 38, 33}, {-4, 6, 35, 50}};
const Rect kOutput{0, 0, 41, 37};

// The image's extent per input. Where it does not cover the output, the whole
// render repeats the edges of what the node covers, and a tile wholly beyond
// the node's bounds must get those same edge pixels.
struct Extent {
    const char* name;
    Rect bounds[3];
};
const Extent kExtents[] = {
    {"image covers the output", {{-12, -12, 60, 60}, {-12, -12, 60, 60}, {-12, -12, 60, 60}}},
    {"image inside the output", {{9, 7, 27, 22}, {9, 7, 27, 22}, {9, 7, 27, 22}}},
    {"mask layer smaller than the image", {{-12, -12, 60, 60}, {-12, -12, 60, 60}, {14, 3, 30, 19}}},
};

TEST(Tiles, TiledRenderEqualsTheWholeRender)
{
    for (const Extent& extent : kExtents)
        for (KernelFormat f : {KernelFormat::Rgba8, KernelFormat::ArgbS16}) {
            SCOPED_TRACE(extent.name);
            const Depth d = InfoOf(f).depth;
            std::vector<LayerPtr> layers;
            // A layer holds no pixels beyond the image's extent.
            for (int i = 0; i < 3; ++i) {
                Rect window = kInputRects[i];
                IntersectRect(window, extent.bounds[i]);
                layers.push_back(MakeLayer(f, window, [=](int x, int y, int c) {
                    return Noise(x / (1 + i), y, c, d, static_cast<uint32_t>(i + 7));
                }));
                *layers.back()->MutableBounds() = extent.bounds[i];
            }
            for (const TileCase& c : Cases()) {
                auto graph = [&] {
                    std::vector<FilterPtr> in;
                    for (int i = 0; i < c.inputCount; ++i)
                        in.push_back(Leaf(layers[static_cast<size_t>(i)]));
                    return c.build(in);
                };
                for (VQ::CpuFeatures build : {VQ::CpuFeatures(0), VQ::GetCpuFeatures()}) {
                LayerPtr whole;
                try {
                    whole = RenderWith(graph(), f, kOutput, build);
                } catch (const VQ::Exception& e) {
                    ADD_FAILURE() << c.name << ", " << KernelFormatName(f) << ": " << e.what();
                    continue;
                }
                // Tiles of odd sizes, the last of each row and column cut short.
                for (const auto& [tw, th] : {std::pair{8, 5}, std::pair{13, 11}}) {
                    double worst = 0;
                    for (int32_t y = kOutput.y0; y < kOutput.y1; y += th)
                        for (int32_t x = kOutput.x0; x < kOutput.x1; x += tw) {
                            const Rect t{x, y, std::min(x + tw, kOutput.x1), std::min(y + th, kOutput.y1)};
                            LayerPtr tile = RenderWith(graph(), f, t, build, 1);
                            worst = std::max(worst, MaxDiff(*whole, *tile, t, d));
                        }
                    EXPECT_EQ(worst, 0.0) << c.name << ", " << KernelFormatName(f) << ", tiles " << tw << " x " << th << ", build " << build;
                }
                }
            }
        }
}

} // namespace
