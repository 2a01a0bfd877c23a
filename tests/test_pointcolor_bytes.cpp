// The 8-bit point-colour rows against the per-pixel steps over every one of
// the 2^24 colours: the rows are written for speed (whole-pixel words,
// masks instead of branches), and must give exactly what the steps give.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "ip/colour/TintFilter.h"
#include "test_detail_util.h"

using namespace VQ;
using namespace VQ::IP;
using namespace VQ::Test;

namespace {

// A 4096 x 4096 layer whose pixel i holds red i & 255, green (i >> 8) & 255
// and blue i >> 16, with an alpha that varies from pixel to pixel.
constexpr int kSide = 4096;

LayerPtr AllColours(KernelFormat f)
{
    const FormatInfo info = InfoOf(f);
    LayerPtr l = MakeMemoryLayer({0, 0, kSide, kSide}, 8, 255, info.order);
    for (int y = 0; y < kSide; ++y) {
        uint8_t* p = l->PixelAddress(0, y);
        for (int x = 0; x < kSide; ++x, p += 4) {
            const uint32_t i = static_cast<uint32_t>(y) * kSide + static_cast<uint32_t>(x);
            p[info.order[0]] = static_cast<uint8_t>(i);
            p[info.order[1]] = static_cast<uint8_t>(i >> 8);
            p[info.order[2]] = static_cast<uint8_t>(i >> 16);
            p[info.order[3]] = static_cast<uint8_t>(i * 2654435761u >> 24);
        }
    }
    return l;
}

LayerPtr Render(const FilterPtr& node, KernelFormat f)
{
    // The generic rows: the vector builds store by their own rounding.
    Testing::ScopedCpuFeatures generic(0);
    MemoryHost host(4);
    LayerPtr out = MakeMemoryLayer({0, 0, kSide, kSide}, 8, 255, InfoOf(f).order);
    FilterBase::RenderCpuInto(*node, host, *out);
    return out;
}

uint8_t TruncByte(float v)
{
    float y = v * 255.0f;
    if (!(y > 0))
        y = 0;
    if (y > 255)
        y = 255;
    return static_cast<uint8_t>(y);
}

// The tint of one luma, test by test as the steps order them.
std::array<float, 3> TintSteps(const TintParams& p, float L)
{
    const float* a = p.amount;
    if (a[0] >= L)
        return {p.color[0][0], p.color[0][1], p.color[0][2]};
    if (L >= a[3])
        return {p.color[3][0], p.color[3][1], p.color[3][2]};
    const int k = L < a[1] ? 0 : L < a[2] ? 1 : 2;
    const float t = (L - a[k]) / (a[k + 1] - a[k]);
    const float s = p.mode == TintConst ? 0.0f : p.mode == TintSmoothstep ? (3 - (t + t)) * (t * t) : t;
    std::array<float, 3> v;
    for (int c = 0; c < 3; ++c)
        v[c] = (p.color[k + 1][c] - p.color[k][c]) * s + p.color[k][c];
    return v;
}

} // namespace

TEST(TintBytes, EveryColourInEveryMode)
{
    struct Case {
        KernelFormat format;
        int mode;
        std::array<float, 4> stops;
    } cases[] = {
        {KernelFormat::Rgba8, TintLinear, {0.0f, 0.33f, 0.66f, 1.0f}},
        {KernelFormat::Argb8, TintSmoothstep, {0.1f, 0.5f, 0.5f, 0.9f}},  // band 2 empty
        {KernelFormat::Abgr8, TintConst, {0.2f, 0.7f, 0.4f, 0.95f}},      // out of order
        {KernelFormat::Bgra8, 5, {0.05f, 0.3f, 0.8f, 0.8f}},              // linear; band 3 empty
    };
    // Colours beyond white and below black exercise the saturation.
    const float colours[4][3] = {{-0.2f, 0.1f, 0.9f}, {1.3f, 0.5f, 0.25f}, {0.2f, 0.99f, -1.0f}, {0.75f, 1.0f, 0.5f}};
    for (const Case& c : cases) {
        TintParams p;
        p.mode = c.mode;
        for (int k = 0; k < 4; ++k) {
            p.amount[k] = c.stops[k];
            for (int ch = 0; ch < 3; ++ch)
                p.color[k][ch] = colours[k][ch];
        }
        LayerPtr in = AllColours(c.format);
        LayerPtr out = Render(std::make_shared<TintFilter>(Leaf(in), p), c.format);
        const FormatInfo info = InfoOf(c.format);
        int64_t wrong = 0;
        for (int y = 0; y < kSide; ++y) {
            const uint8_t* i = in->PixelAddress(0, y);
            const uint8_t* o = out->PixelAddress(0, y);
            for (int x = 0; x < kSide; ++x, i += 4, o += 4) {
                const float R = i[info.order[0]] / 255.0f, G = i[info.order[1]] / 255.0f, B = i[info.order[2]] / 255.0f;
                const std::array<float, 3> v = TintSteps(p, (0.3f * R + 0.59f * G) + 0.11f * B);
                bool same = o[info.order[3]] == i[info.order[3]];
                for (int ch = 0; ch < 3; ++ch)
                    same = same && o[info.order[ch]] == TruncByte(v[ch]);
                if (!same && wrong++ < 5)
                    ADD_FAILURE() << KernelFormatName(c.format) << " mode " << c.mode << " colour " << int(i[info.order[0]])
                                  << "," << int(i[info.order[1]]) << "," << int(i[info.order[2]]);
            }
        }
        EXPECT_EQ(wrong, 0) << KernelFormatName(c.format);
    }
}
