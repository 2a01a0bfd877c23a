// Blend modes through the node: every mode in every format against the
// independent model, and the values the design quotes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ip/blend/BlendFilter.h"
#include "base/HostServices.h"
#include "ip/blend/BlendGenericKernels.h"
#include "ip/blend/BlendPixel.h"
#include "support/CpuBuilds.h"
#include "support/TestLayers.h"
#include "test_blend_reference.h"

using namespace VQ::IP;
using BlendRef::Dep;
using BlendRef::Format;
using BlendRef::Pix;

namespace {

const Format& FormatOf(KernelFormat kf) { return BlendRef::Formats()[static_cast<size_t>(kf)]; }

void Put(const Format& f, Layer& l, int32_t x, int32_t y, const Pix& p)
{
    uint8_t* a = l.PixelAddress(x, y);
    for (int k = 0; k < 4; ++k) {
        uint8_t* c = a + f.order[k] * (f.bits / 8);
        switch (f.dep) {
        case Dep::F: std::memcpy(c, &p[k], 4); break;
        case Dep::U8: *c = static_cast<uint8_t>(p[k]); break;
        case Dep::S16: {
            int16_t v = static_cast<int16_t>(p[k]);
            std::memcpy(c, &v, 2);
            break;
        }
        default: {
            uint16_t v = static_cast<uint16_t>(p[k]);
            std::memcpy(c, &v, 2);
        }
        }
    }
}

Pix Get(const Format& f, const Layer& l, int32_t x, int32_t y)
{
    const uint8_t* a = l.PixelAddress(x, y);
    Pix p;
    for (int k = 0; k < 4; ++k) {
        const uint8_t* c = a + f.order[k] * (f.bits / 8);
        switch (f.dep) {
        case Dep::F: std::memcpy(&p[k], c, 4); break;
        case Dep::U8: p[k] = *c; break;
        case Dep::S16: {
            int16_t v;
            std::memcpy(&v, c, 2);
            p[k] = v;
            break;
        }
        default: {
            uint16_t v;
            std::memcpy(&v, c, 2);
            p[k] = v;
        }
        }
    }
    return p;
}

bool Same(const Pix& a, const Pix& b)
{
    for (int k = 0; k < 4; ++k) {
        if (std::isnan(a[k]) && std::isnan(b[k]))
            continue;
        if (std::memcmp(&a[k], &b[k], 4) != 0)
            return false;
    }
    return true;
}

std::string Show(const Pix& p)
{
    char s[128];
    std::snprintf(s, sizeof s, "(%.9g, %.9g, %.9g, %.9g)", p[0], p[1], p[2], p[3]);
    return s;
}

LayerPtr MakeLayer(const Format& f, const Rect& r, bool bottomUp = false)
{
    return VQ::Test::MakeMemoryLayer(r, f.bits, f.white, f.order, 4, bottomUp);
}

void Render(const Format& f, int32_t mode, float opacity, Layer& out, Layer& in0, Layer& in1, uint64_t threads = 2)
{
    VQ::Test::TestHost th(threads);
    auto node = std::make_shared<BlendFilter>(std::make_shared<FilterLayer>(&in0), std::make_shared<FilterLayer>(&in1),
                                              mode, opacity);
    std::vector<Layer*> ins{&in0, &in1};
    node->RenderCpu(th.host(), out, ins);
    (void)f;
}

// One pixel of one mode: backdrop b and source s given as (R, G, B, A).
Pix BlendOne(KernelFormat kf, int32_t mode, float opacity, const Pix& b, const Pix& s)
{
    const Format& f = FormatOf(kf);
    auto out = MakeLayer(f, {0, 0, 1, 1});
    auto l0 = MakeLayer(f, {0, 0, 1, 1});
    auto l1 = MakeLayer(f, {0, 0, 1, 1});
    Put(f, *l0, 0, 0, b);
    Put(f, *l1, 0, 0, s);
    Render(f, mode, opacity, *out, *l0, *l1, 1);
    return Get(f, *out, 0, 0);
}

// A pixel neither layer covers: both inputs read transparent black.
Pix BlendOutside(KernelFormat kf, int32_t mode, float opacity)
{
    const Format& f = FormatOf(kf);
    auto out = MakeLayer(f, {0, 0, 1, 1});
    auto l0 = MakeLayer(f, {5, 5, 6, 6});
    auto l1 = MakeLayer(f, {7, 7, 8, 8});
    Put(f, *l0, 5, 5, {50, 60, 70, 80});
    Put(f, *l1, 7, 7, {90, 100, 110, 120});
    Render(f, mode, opacity, *out, *l0, *l1, 1);
    return Get(f, *out, 0, 0);
}

// A deterministic sample of a format's values: colours across the range,
// alphas transparent, partial and opaque, a few beyond the nominal range
// where the encoding can hold them.
struct Lcg {
    uint32_t s;
    uint32_t Next() { return s = s * 1664525u + 1013904223u; }
    float Uniform() { return static_cast<float>(Next() >> 8) / 16777216.0f; }
};

Pix Sample(const Format& f, Lcg& g)
{
    Pix p;
    const float W = BlendRef::Wf(f.dep);
    for (int k = 0; k < 4; ++k) {
        float u = g.Uniform();
        uint32_t pick = g.Next() >> 28;
        if (k == 3 && pick < 4)
            u = pick == 0 ? 0.0f : 1.0f;  // transparent and opaque alphas
        if (f.dep == Dep::F) {
            p[k] = (pick == 15 && k < 3) ? u * 1.5f - 0.25f : u;
        } else if (f.dep == Dep::S16 && pick == 15) {
            p[k] = std::floor(u * 65535.0f) - 32768.0f;  // anywhere in the word
        } else {
            p[k] = std::floor(u * W + 0.5f);
        }
    }
    return p;
}

bool Inside(const Rect& r, int32_t x, int32_t y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; }

// The generic build (0) and every vector build of the blend family this
// processor runs.
const std::vector<VQ::CpuFeatures>& BlendBuilds()
{
    using namespace VQ;
    static const std::vector<CpuFeatures> words = VQ::Test::RunnableBuilds(
        {kCpuSSE2, kCpuSSSE3 | kCpuSSE3 | kCpuSSE2, kCpuSSE41 | kCpuSSSE3 | kCpuSSE3 | kCpuSSE2});
    return words;
}

// The modes whose colour is a blend laid over the backdrop by the
// compositing step, and how far the builds' blends may part before it in
// stored units: half a unit that only the generic build rounds away, a unit
// where Add, Subtract and Divide are truncated there and not here.
double BlendError(int32_t mode)
{
    switch (mode) {
    case kBlendAdd: case kBlendSubtract: case kBlendDivide:
        return 1.0;
    case kBlendNormal: case kBlendBehind: case kBlendReplace: case kBlendAlphaAdd: case kBlendLuminescentPremul:
    case kBlendStencilAlpha: case kBlendStencilLuma: case kBlendSilhouetteAlpha: case kBlendSilhouetteLuma:
    case kBlendDarken: case kBlendLighten: case kBlendSoftLight: case kBlendClassicColorBurn:
    case kBlendClassicColorDodge: case kBlendClassicDifference: case kBlendDarkerColor: case kBlendLighterColor:
        return 0.0;
    default:
        return mode >= 0 && mode < kBlendModeCount ? 0.5 : 0.0;
    }
}

// How much compositing magnifies an error in the blend: ab x f, with
// f = as / ao (as where ao is not positive). At most 1 for opacities and
// alphas in 0..1; a negative opacity can bring ao near 0.
double CompositeGain(const Format& f, const Pix& b, const Pix& s, float opacity)
{
    const double W = BlendRef::Wf(f.dep);
    const double ab = b[3] / W, as = double(s[3]) * opacity / W;
    const double ao = (as + ab) - as * ab;
    return std::fabs(ab * (ao > 0.0 ? as / ao : as));
}

// The generic build matches the model bit for bit. A vector build rounds to
// nearest even on the 0..1 scale where the generic build rounds half up in
// stored units, so it may differ by one unit (float: by the rounding of
// differently ordered sums), and by the blend's error times the gain where
// compositing magnifies it beyond 1; not at all where both copy or truncate
// stored values: Replace, and the colours the stencils and silhouettes keep.
// DarkerColor and LighterColor sum the weighted differences in another
// order, so within rounding of a tie the vector build may pick the other
// layer.
bool Agrees(const Format& f, VQ::CpuFeatures word, int32_t mode, float opacity, const Pix& b, const Pix& s,
            const Pix& want, const Pix& got);

// Where the SSE4.1 build computes a mode its own way (BlendRef::Sse41Blend),
// its four-pixel result, which every pixel of its rows gets: same bit for
// bit, floats included.
bool TheSse41ValueOf(const Format& f, VQ::CpuFeatures word, int32_t mode, float opacity, const Pix& b, const Pix& s,
                     Pix& want)
{
    return (word & VQ::kCpuSSE41) != 0 && BlendRef::Sse41Blend(f.dep, mode, b, s, opacity, want);
}

bool Agrees(const Format& f, VQ::CpuFeatures word, int32_t mode, float opacity, const Pix& b, const Pix& s,
            const Pix& generic, const Pix& got)
{
    Pix own;
    if (TheSse41ValueOf(f, word, mode, opacity, b, s, own))
        return Same(own, got);
    // A blend beyond what the format holds: the generic build limits it,
    // the SSE4.1 build composites it as it is (within a unit, and the
    // blend's rounding times the compositing's gain).
    if ((word & VQ::kCpuSSE41) != 0 && BlendRef::Sse41Unlimited(f.dep, mode, b, s, opacity, own)) {
        const double tolerance = 1.0 + CompositeGain(f, b, s, opacity);
        for (int k = 0; k < 4; ++k)
            if (!(std::fabs(own[k] - got[k]) <= tolerance))
                return false;
        return true;
    }
    const Pix& want = generic;
    if (word == 0 || Same(want, got))
        return Same(want, got);
    const double d = 0.3 * (double(s[0]) - b[0]) + 0.59 * (double(s[1]) - b[1]) + 0.11 * (double(s[2]) - b[2]);
    if ((mode == kBlendDarkerColor || mode == kBlendLighterColor) && std::fabs(d) < 1e-3 * BlendRef::Wf(f.dep))
        return true;
    const bool stencil = mode == kBlendStencilAlpha || mode == kBlendStencilLuma || mode == kBlendSilhouetteAlpha ||
                         mode == kBlendSilhouetteLuma;
    for (int k = 0; k < 4; ++k) {
        if (std::isnan(want[k]) || std::isnan(got[k])) {
            if (std::isnan(want[k]) != std::isnan(got[k]))
                return false;
            continue;
        }
        if (mode == kBlendReplace || (stencil && k < 3)) {
            if (std::memcmp(&want[k], &got[k], 4) != 0)
                return false;
            continue;
        }
        const double gain = CompositeGain(f, b, s, opacity);
        const double tolerance = f.dep == Dep::F ? 4e-6 * std::max(1.0f, std::fabs(want[k]))
                                 : gain <= 1.0     ? 1.0
                                                   : 1.0 + BlendError(mode) * gain;
        if (!(std::fabs(want[k] - got[k]) <= tolerance))
            return false;
    }
    return true;
}

} // namespace

// Every mode (and two values outside 0-42) in every format, every build and
// at opacities 0, inside and outside 0..1, over a band where each layer
// covers only a part: the rendered pixels equal the model (Agrees), outside
// pixels included.
class BlendAllModes : public ::testing::TestWithParam<int> {};

TEST_P(BlendAllModes, MatchesModelInAndOutsideEachLayer)
{
    const Format& f = BlendRef::Formats()[static_cast<size_t>(GetParam())];
    const Rect ro{0, 0, 12, 9}, rb{-3, 2, 8, 11}, rs{4, -2, 15, 6};
    const bool bottomUp = (GetParam() & 1) != 0;
    auto l0 = MakeLayer(f, rb, bottomUp);
    auto l1 = MakeLayer(f, rs);
    Lcg g{static_cast<uint32_t>(GetParam() * 7919 + 1)};
    for (int32_t y = rb.y0; y < rb.y1; ++y)
        for (int32_t x = rb.x0; x < rb.x1; ++x)
            Put(f, *l0, x, y, Sample(f, g));
    for (int32_t y = rs.y0; y < rs.y1; ++y)
        for (int32_t x = rs.x0; x < rs.x1; ++x)
            Put(f, *l1, x, y, Sample(f, g));

    int failures = 0;
    for (VQ::CpuFeatures word : BlendBuilds()) {
        VQ::Testing::ScopedCpuFeatures forced(word);
        for (float opacity : {1.0f, 0.5f, 0.0f, 0.37f, 1.7f, -0.3f}) {
            for (int32_t mode = -1; mode <= 43; ++mode) {
                auto out = MakeLayer(f, ro, !bottomUp);
                Render(f, mode, opacity, *out, *l0, *l1, 3);
                for (int32_t y = ro.y0; y < ro.y1; ++y)
                    for (int32_t x = ro.x0; x < ro.x1; ++x) {
                        Pix b = Inside(rb, x, y) ? Get(f, *l0, x, y) : Pix{0, 0, 0, 0};
                        Pix s = Inside(rs, x, y) ? Get(f, *l1, x, y) : Pix{0, 0, 0, 0};
                        Pix want = BlendRef::Blend(f.dep, mode, b, s, opacity);
                        Pix got = Get(f, *out, x, y);
                        if (!Agrees(f, word, mode, opacity, b, s, want, got) && ++failures <= 5)
                            ADD_FAILURE() << f.name << " word " << word << " mode " << mode << " ("
                                          << BlendModeName(mode) << ") opacity " << opacity << " at (" << x << ", "
                                          << y << "): backdrop " << Show(b) << " source " << Show(s) << " want "
                                          << Show(want) << " got " << Show(got);
                    }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, BlendAllModes, ::testing::Range(0, 15),
                         [](const auto& info) { return std::string(BlendRef::Formats()[info.param].name); });

// ---- values the design quotes ----------------------------------------------

struct Quoted {
    KernelFormat kf;
    int32_t mode;
    float opacity;
    Pix backdrop, source, expected;  // (R, G, B, A) in stored units
};

class BlendQuoted : public ::testing::TestWithParam<Quoted> {};

std::string QuotedName(const ::testing::TestParamInfo<Quoted>& info)
{
    return std::string(KernelFormatName(info.param.kf)) + BlendModeName(info.param.mode) + "Case" +
           std::to_string(info.index);
}

TEST_P(BlendQuoted, GivesTheQuotedPixel)
{
    const Quoted& q = GetParam();
    const Format& f = FormatOf(q.kf);
    for (VQ::CpuFeatures word : BlendBuilds()) {
        VQ::Testing::ScopedCpuFeatures forced(word);
        Pix got = BlendOne(q.kf, q.mode, q.opacity, q.backdrop, q.source);
        // Float values are quoted as decimals: within a unit of the last place.
        bool ok = Agrees(f, word, q.mode, q.opacity, q.backdrop, q.source, q.expected, got);
        // Where the SSE4.1 build has arithmetic of its own, the quoted
        // generic value is not its value: Agrees held it to its own.
        Pix own;
        if (f.dep == Dep::F && !TheSse41ValueOf(f, word, q.mode, q.opacity, q.backdrop, q.source, own)) {
            ok = true;
            for (int k = 0; k < 4; ++k)
                ok = ok && std::fabs(got[k] - q.expected[k]) <= 2e-7f * std::max(1.0f, std::fabs(q.expected[k]));
        }
        EXPECT_TRUE(ok) << KernelFormatName(q.kf) << " " << BlendModeName(q.mode) << " word " << word << ": got "
                        << Show(got) << " want " << Show(q.expected);
    }
}

using K = KernelFormat;
INSTANTIATE_TEST_SUITE_P(
    EightBit, BlendQuoted,
    ::testing::Values(
        Quoted{K::Rgba8, kBlendNormal, 0.5f, {0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}},
        Quoted{K::Bgra8, kBlendNormal, 1.0f, {9, 9, 9, 0}, {10, 20, 30, 128}, {10, 20, 30, 128}},
        Quoted{K::Rgba8, kBlendReplace, 0.5f, {0, 0, 0, 255}, {255, 255, 255, 40}, {127, 127, 127, 40}},
        Quoted{K::Rgba8, kBlendReplace, 0.0f, {1, 2, 3, 255}, {9, 9, 9, 7}, {1, 2, 3, 7}},
        Quoted{K::Rgba8, kBlendReplace, 0.5f, {10, 20, 30, 255}, {21, 40, 60, 128}, {15, 30, 45, 128}},
        Quoted{K::Rgba8, kBlendReplace, 0.0f, {10, 20, 30, 255}, {21, 40, 60, 128}, {10, 20, 30, 128}},
        Quoted{K::Argb8, kBlendReplace, 0.5f, {0, 0, 0, 9}, {3, 3, 3, 9}, {1, 1, 1, 9}},
        Quoted{K::Rgba8, kBlendAlphaAdd, 1.0f, {1, 1, 1, 200}, {1, 1, 1, 200}, {1, 1, 1, 255}},
        Quoted{K::Rgba8, kBlendAlphaAdd, 1.0f, {1, 1, 1, 100}, {1, 1, 1, 50}, {1, 1, 1, 150}},
        Quoted{K::Rgba8, kBlendLuminescentPremul, 0.6f, {0, 0, 0, 0}, {255, 255, 255, 255}, {255, 255, 255, 153}},
        Quoted{K::Bgra8, kBlendLuminescentPremul, 1.0f, {10, 20, 30, 255}, {100, 100, 100, 128}, {105, 110, 115, 255}},
        Quoted{K::Rgba8, kBlendStencilAlpha, 1.0f, {5, 6, 7, 128}, {0, 0, 0, 128}, {5, 6, 7, 64}},
        Quoted{K::Rgba8, kBlendSilhouetteAlpha, 1.0f, {5, 6, 7, 200}, {0, 0, 0, 255}, {5, 6, 7, 0}},
        Quoted{K::Rgba8, kBlendSilhouetteAlpha, 1.0f, {5, 6, 7, 200}, {0, 0, 0, 0}, {5, 6, 7, 200}},
        Quoted{K::Rgba8, kBlendSilhouetteAlpha, 1.0f, {5, 6, 7, 200}, {0, 0, 0, 64}, {5, 6, 7, 150}},
        Quoted{K::Argb8, kBlendStencilAlpha, 1.0f, {5, 6, 7, 255}, {0, 0, 0, 128}, {5, 6, 7, 128}},
        Quoted{K::Argb8, kBlendStencilAlpha, 0.5f, {5, 6, 7, 255}, {0, 0, 0, 128}, {5, 6, 7, 64}},
        Quoted{K::Argb8, kBlendSilhouetteAlpha, 1.0f, {5, 6, 7, 255}, {0, 0, 0, 128}, {5, 6, 7, 127}},
        Quoted{K::Argb8, kBlendStencilAlpha, 1.0f, {5, 6, 7, 200}, {0, 0, 0, 100}, {5, 6, 7, 78}},
        Quoted{K::Argb8, kBlendSilhouetteAlpha, 1.0f, {5, 6, 7, 200}, {0, 0, 0, 100}, {5, 6, 7, 122}},
        Quoted{K::Argb8, kBlendStencilLuma, 1.0f, {5, 6, 7, 255}, {255, 0, 0, 255}, {5, 6, 7, 77}},
        Quoted{K::Argb8, kBlendSilhouetteLuma, 1.0f, {5, 6, 7, 255}, {255, 0, 0, 255}, {5, 6, 7, 179}},
        Quoted{K::Rgba8, kBlendStencilLuma, 1.0f, {5, 6, 7, 200}, {255, 255, 255, 255}, {5, 6, 7, 200}},
        Quoted{K::Rgba8, kBlendSilhouetteLuma, 1.0f, {5, 6, 7, 200}, {255, 255, 255, 255}, {5, 6, 7, 0}},
        Quoted{K::Rgba8, kBlendStencilLuma, 0.5f, {5, 6, 7, 255}, {255, 255, 255, 255}, {5, 6, 7, 128}},
        Quoted{K::Rgba8, kBlendColor, 1.0f, {255, 0, 0, 255}, {128, 128, 128, 255}, {77, 77, 77, 255}},
        Quoted{K::Abgr8, kBlendColor, 1.0f, {255, 0, 0, 255}, {128, 128, 128, 255}, {77, 77, 77, 255}},
        Quoted{K::Rgba8, kBlendLuminosity, 1.0f, {255, 0, 0, 255}, {128, 128, 128, 255}, {255, 74, 74, 255}},
        Quoted{K::Rgba8, kBlendColor, 1.0f, {20, 20, 20, 255}, {0, 0, 255, 255}, {0, 0, 182, 255}},
        Quoted{K::Rgba8, kBlendClassicColorDodge, 0.5f, {255, 255, 255, 128}, {255, 255, 255, 255}, {255, 255, 255, 192}},
        Quoted{K::Rgba8, kBlendAdd, 1.0f, {100, 100, 100, 255}, {200, 200, 200, 255}, {255, 255, 255, 255}},
        Quoted{K::Rgba8, kBlendSubtract, 1.0f, {51, 51, 51, 255}, {153, 153, 153, 255}, {0, 0, 0, 255}},
        Quoted{K::Rgba8, kBlendSubtract, 1.0f, {3, 200, 3, 255}, {1, 100, 1, 255}, {1, 100, 1, 255}},
        Quoted{K::Rgba8, kBlendDivide, 1.0f, {3, 3, 3, 255}, {5, 0, 5, 255}, {152, 0, 152, 255}},
        Quoted{K::Rgba8, kBlendMultiply, 1.0f, {128, 128, 128, 255}, {128, 128, 128, 255}, {64, 64, 64, 255}},
        Quoted{K::Rgba8, kBlendMultiply, 0.5f, {200, 200, 200, 255}, {100, 100, 100, 255}, {139, 139, 139, 255}},
        Quoted{K::Rgba8, kBlendMultiply, 1.0f, {10, 20, 30, 200}, {40, 50, 60, 0}, {10, 20, 30, 200}},
        Quoted{K::Rgba8, kBlendMultiply, 1.0f, {10, 20, 30, 0}, {40, 50, 60, 255}, {40, 50, 60, 255}},
        Quoted{K::Rgba8, kBlendBehind, 1.0f, {10, 20, 30, 255}, {200, 200, 200, 255}, {10, 20, 30, 255}},
        Quoted{K::Rgba8, kBlendBehind, 0.5f, {10, 20, 30, 255}, {200, 200, 200, 255}, {105, 110, 115, 255}},
        Quoted{K::Rgba8, kBlendBehind, 0.5f, {10, 20, 30, 0}, {200, 100, 50, 255}, {200, 100, 50, 255}},
        Quoted{K::Rgba8, kBlendDarkerColor, 1.0f, {200, 10, 10, 255}, {10, 100, 10, 255}, {10, 100, 10, 255}},
        Quoted{K::Rgba8, kBlendLighterColor, 1.0f, {200, 10, 10, 255}, {10, 100, 10, 255}, {200, 10, 10, 255}},
        // Differences (59, -30, 0) weigh a rounding error above zero;
        // (-24, 4, 44) exactly zero, which takes the source.
        Quoted{K::Argb8, kBlendDarkerColor, 1.0f, {0, 30, 0, 255}, {59, 0, 0, 255}, {0, 30, 0, 255}},
        Quoted{K::Argb8, kBlendLighterColor, 1.0f, {0, 30, 0, 255}, {59, 0, 0, 255}, {59, 0, 0, 255}},
        Quoted{K::Argb8, kBlendDarkerColor, 1.0f, {30, 0, 0, 255}, {6, 4, 44, 255}, {6, 4, 44, 255}},
        Quoted{K::Argb8, kBlendLighterColor, 1.0f, {30, 0, 0, 255}, {6, 4, 44, 255}, {6, 4, 44, 255}},
        Quoted{K::Argb8, kBlendDarkerColor, 1.0f, {10, 0, 0, 255}, {0, 5, 0, 255}, {0, 5, 0, 255}},
        Quoted{K::Argb8, kBlendLighterColor, 1.0f, {10, 0, 0, 255}, {0, 5, 0, 255}, {10, 0, 0, 255}},
        Quoted{K::Argb8, kBlendDarkerColor, 0.5f, {0, 0, 0, 0}, {50, 100, 150, 200}, {50, 100, 150, 100}}),
    QuotedName);

INSTANTIATE_TEST_SUITE_P(
    Float, BlendQuoted,
    ::testing::Values(
        Quoted{K::ArgbF, kBlendAlphaAdd, 1.0f, {1, 0, 0, 0.75f}, {0, 1, 0, 0.5f}, {0.5f, 0.5f, 0, 1}},
        Quoted{K::ArgbF, kBlendClassicDifference, 1.0f, {0.75f, 0.5f, 0.25f, 1}, {0.25f, 0.5f, 1, 1}, {0.5f, 0, 0.75f, 1}},
        Quoted{K::ArgbF, kBlendReplace, 0.5f, {1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0.5f, 0.5f, 0, 0.5f}},
        Quoted{K::ArgbF, kBlendLuminescentPremul, 0.0f, {0.25f, 0.25f, 0.25f, 1}, {0.5f, 0, 0, 0.5f}, {0.75f, 0.25f, 0.25f, 1}},
        Quoted{K::RgbaF, kBlendAdd, 1.0f, {0.4f, 0.4f, 0.4f, 1}, {0.8f, 0.8f, 0.8f, 1}, {0.4f + 0.8f, 0.4f + 0.8f, 0.4f + 0.8f, 1}},
        Quoted{K::BgraF, kBlendSubtract, 1.0f, {0.2f, 0.2f, 0.2f, 1}, {0.6f, 0.6f, 0.6f, 1}, {0.2f - 0.6f, 0.2f - 0.6f, 0.2f - 0.6f, 1}},
        // Classic modes leave 0..1 with partial alphas: 4/3 and -1/3.
        Quoted{K::RgbaF, kBlendClassicColorDodge, 1.0f, {1, 1, 1, 0.5f}, {1, 1, 1, 0.5f}, {1 / 0.75f, 1 / 0.75f, 1 / 0.75f, 0.75f}},
        Quoted{K::RgbaF, kBlendClassicColorBurn, 1.0f, {0, 0, 0, 0.5f}, {0, 0, 0, 0.5f}, {1 - 1 / 0.75f, 1 - 1 / 0.75f, 1 - 1 / 0.75f, 0.75f}},
        // SoftLight over a transparent backdrop: the soft light over 0.5.
        Quoted{K::RgbaF, kBlendSoftLight, 1.0f, {0, 0, 0, 0}, {1, 0.25f, 1, 1}, {std::sqrt(0.5f), 0.375f, std::sqrt(0.5f), 1}},
        Quoted{K::AbgrF, kBlendNormal, 1.0f, {0, 0, 1, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}}),
    QuotedName);

INSTANTIATE_TEST_SUITE_P(
    SixteenBit, BlendQuoted,
    ::testing::Values(
        Quoted{K::BgraS16, kBlendReplace, 0.5f, {16384, 0, 0, 16384}, {0, 16384, 0, 8192}, {8192, 8192, 0, 8192}},
        Quoted{K::ArgbS16, kBlendReplace, 0.5f, {0, 0, 0, 16384}, {3, -3, 0, 16384}, {1, -1, 0, 16384}},
        Quoted{K::BgraS16, kBlendStencilAlpha, 1.0f, {1, 2, 3, 16384}, {0, 0, 0, 8192}, {1, 2, 3, 8192}},
        Quoted{K::BgraS16, kBlendSilhouetteAlpha, 1.0f, {1, 2, 3, 16384}, {0, 0, 0, 8192}, {1, 2, 3, 8192}},
        // Rounded half up as floor(x + 0.5): a negative value keeps its place.
        Quoted{K::ArgbS16, kBlendStencilAlpha, 1.0f, {1, 2, 3, -3}, {0, 0, 0, 16384}, {1, 2, 3, -3}},
        Quoted{K::BgraS16, kBlendDarkerColor, 1.0f, {16384, 0, 0, 16384}, {0, 0, 16384, 16384}, {0, 0, 16384, 16384}},
        Quoted{K::BgraS16, kBlendLighterColor, 1.0f, {16384, 0, 0, 16384}, {0, 0, 16384, 16384}, {16384, 0, 0, 16384}},
        Quoted{K::RgbaS16, kBlendAdd, 1.0f, {16384, 16384, 16384, 16384}, {16384, 16384, 16384, 16384}, {32767, 32767, 32767, 16384}},
        Quoted{K::RgbaS16, kBlendSubtract, 1.0f, {0, 0, 0, 16384}, {16384, 16384, 16384, 16384}, {-16384, -16384, -16384, 16384}},
        Quoted{K::ArgbU15, kBlendStencilAlpha, 1.0f, {1, 2, 3, 0x8000}, {0, 0, 0, 0x4000}, {1, 2, 3, 0x4000}},
        Quoted{K::BgraU15, kBlendStencilAlpha, 0.5f, {1, 2, 3, 0x8000}, {0, 0, 0, 0x4000}, {1, 2, 3, 0x2000}},
        Quoted{K::BgraU15, kBlendSilhouetteAlpha, 1.0f, {1, 2, 3, 0x8000}, {0, 0, 0, 0x4000}, {1, 2, 3, 0x4000}},
        Quoted{K::BgraU15, kBlendStencilLuma, 1.0f, {1, 2, 3, 0x8000}, {0x8000, 0, 0, 0x8000}, {1, 2, 3, 9830}},
        Quoted{K::ArgbU15, kBlendSilhouetteLuma, 1.0f, {1, 2, 3, 0x8000}, {0x8000, 0, 0, 0x8000}, {1, 2, 3, 22938}},
        Quoted{K::ArgbU15, kBlendReplace, 0.5f, {0, 0, 0, 0x8000}, {3, 3, 3, 0x8000}, {1, 1, 1, 0x8000}},
        Quoted{K::RgbaU16, kBlendReplace, 0.5f, {0, 0, 0, 65535}, {65535, 65535, 65535, 0}, {32767, 32767, 32767, 0}},
        Quoted{K::RgbaU16, kBlendAdd, 1.0f, {40000, 40000, 40000, 65535}, {40000, 40000, 40000, 65535}, {65535, 65535, 65535, 65535}}),
    QuotedName);

// Outside both layers every mode writes transparent black, except
// ClassicColorBurn, whose colour is white there.
TEST(BlendOutside, BothLayersMissingGiveTransparentBlack)
{
    for (const Format& f : BlendRef::Formats())
        for (int32_t mode = 0; mode < kBlendModeCount; ++mode) {
            Pix got = BlendOutside(f.kf, mode, 0.8f);
            float c = mode == kBlendClassicColorBurn ? BlendRef::Wf(f.dep) : 0.0f;
            EXPECT_TRUE(Same(got, Pix{c, c, c, 0})) << f.name << " " << BlendModeName(mode) << " " << Show(got);
        }
}

// Replace where only the backdrop covers: its colour faded by 1 - opacity,
// alpha 0 in the generic build; the source alpha wins there even at opacity
// 0 over an opaque backdrop. Every build, bit for bit.
TEST(BlendOutside, ReplaceWithoutSourceFadesTheBackdrop)
{
    const Format& f = FormatOf(K::Rgba8);
    for (VQ::CpuFeatures word : BlendBuilds()) {
        VQ::Testing::ScopedCpuFeatures forced(word);
        auto out = MakeLayer(f, {0, 0, 2, 1});
        auto l0 = MakeLayer(f, {0, 0, 2, 1});
        auto l1 = MakeLayer(f, {1, 0, 2, 1});
        Put(f, *l0, 0, 0, {100, 200, 50, 255});
        Put(f, *l0, 1, 0, {100, 200, 50, 255});
        Put(f, *l1, 1, 0, {7, 7, 7, 99});
        // The SSE4.1 build mixes the alphas as it mixes the colours and
        // rounds to nearest even on the scale where white is 1: 255 x 0.5 =
        // 127.5 -> 128, (7 - 100) x 0.5 + 100 = 53.5 -> 54 and 103.5 -> 104,
        // 28.5 (a hair above in single precision) -> 29, (99 - 255) x 0.5 +
        // 255 = 177; at opacity 0 it gives the backdrop pixel whole.
        const bool sse41 = (word & VQ::kCpuSSE41) != 0;
        Render(f, kBlendReplace, 0.5f, *out, *l0, *l1);
        EXPECT_TRUE(Same(Get(f, *out, 0, 0), sse41 ? Pix{50, 100, 25, 128} : Pix{50, 100, 25, 0})) << word;
        EXPECT_TRUE(Same(Get(f, *out, 1, 0), sse41 ? Pix{54, 104, 29, 177} : Pix{53, 103, 28, 99})) << word;
        Render(f, kBlendReplace, 0.0f, *out, *l0, *l1);
        EXPECT_TRUE(Same(Get(f, *out, 1, 0), sse41 ? Pix{100, 200, 50, 255} : Pix{100, 200, 50, 99})) << word;
    }
}

// Saturation instead of wrap-around: Classic results above white, an opacity
// above 1 and LuminescentPremul over a transparent backdrop all stop at the
// channel's limit.
TEST(BlendSaturation, IntegerStoresStopAtTheRange)
{
    VQ::Testing::ScopedCpuFeatures generic(0);
    EXPECT_TRUE(Same(BlendOne(K::Rgba8, kBlendClassicColorBurn, 1.0f, {0, 0, 0, 128}, {0, 0, 0, 128}),
                     Pix{0, 0, 0, 192}));
    EXPECT_TRUE(Same(BlendOne(K::Rgba8, kBlendLuminescentPremul, 0.6f, {0, 0, 0, 0}, {255, 255, 255, 255}),
                     Pix{255, 255, 255, 153}));
    EXPECT_TRUE(Same(BlendOne(K::Rgba8, kBlendNormal, 3.0f, {0, 0, 0, 255}, {255, 255, 255, 255}),
                     Pix{255, 255, 255, 255}));
    EXPECT_TRUE(Same(BlendOne(K::Rgba8, kBlendReplace, 2.0f, {200, 200, 200, 255}, {10, 10, 10, 9}),
                     Pix{0, 0, 0, 9}));
    // Signed 16-bit Multiply of -2 by -2: 4.0 does not fit and saturates.
    EXPECT_TRUE(Same(BlendOne(K::RgbaS16, kBlendMultiply, 1.0f, {-32768, 0, 0, 16384}, {-32768, 0, 0, 16384}),
                     Pix{32767, 0, 0, 16384}));
    EXPECT_TRUE(Same(BlendOne(K::ArgbU15, kBlendLuminescentPremul, 0.5f, {0, 0, 0, 0}, {0x8000, 0, 0, 0x8000}),
                     Pix{0x8000, 0, 0, 0x4000}));
}

// A grey shifted to a luminosity a rounding error outside 0..1 takes its luma
// (here black or white within a rounding error) instead of dividing zero by
// zero.
TEST(BlendNonSeparable, ColorOfEveryGreyOverBlackIsFinite)
{
    for (int v = 0; v < 256; ++v) {
        float g = static_cast<float>(v) / 255.0f;
        Pix got = BlendOne(K::RgbaF, kBlendColor, 1.0f, {0, 0, 0, 1}, {g, g, g, 1});
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(std::isfinite(got[k])) << v;
            EXPECT_NEAR(got[k], 0.0f, 1e-6f) << v;
        }
        Pix got8 = BlendOne(K::Rgba8, kBlendColor, 1.0f, {0, 0, 0, 255}, {float(v), float(v), float(v), 255});
        EXPECT_TRUE(Same(got8, Pix{0, 0, 0, 255})) << v;
    }
    // The same for a grey pushed just above white.
    for (int v = 0; v < 256; ++v) {
        float g = static_cast<float>(v) / 255.0f;
        Pix got = BlendOne(K::RgbaF, kBlendColor, 1.0f, {1, 1, 1, 1}, {g, g, g, 1});
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[k], 1.0f, 1e-6f) << v;
    }
}

// The channel functions at their thresholds and guards.
TEST(BlendChannels, ThresholdsAndGuards)
{
    for (float cs : {0.0f, 0.3f, 1.0f})
        EXPECT_EQ(BlendChannel_Overlay(0.5f, cs), cs);
    for (float cb : {0.0f, 0.7f, 1.0f}) {
        EXPECT_EQ(BlendChannel_Overlay(0.5f, cb), cb);  // HardLight at cs = 0.5 returns cb
        EXPECT_EQ(BlendChannel_ColorBurn(cb, 0.0f), 0.0f);
        EXPECT_EQ(BlendChannel_Divide(cb, 0.0f), 0.0f);
        EXPECT_EQ(BlendChannel_ColorDodge(cb, 1.0f), 1.0f);
        EXPECT_EQ(BlendChannel_Reflect(cb, 1.0f), 1.0f);
        EXPECT_EQ(BlendChannel_Reflect(1.0f, cb), 1.0f);  // Glow with cb = 1
        EXPECT_EQ(BlendChannel_VividLight(cb, 0.0f), 0.0f);
        EXPECT_EQ(BlendChannel_VividLight(cb, 1.0f), 1.0f);
        EXPECT_EQ(BlendChannel_Phoenix(cb, cb), 1.0f);
    }
    // HardMix is 1 where VividLight is exactly 0.5.
    EXPECT_EQ(BlendChannel_VividLight(0.5f, 0.5f), 0.5f);
    EXPECT_EQ(BlendChannel_HardMix(0.5f, 0.5f), 1.0f);
    EXPECT_EQ(BlendChannel_HardMix(0.25f, 0.25f), 0.0f);
    EXPECT_TRUE(std::isnan(BlendChannel_Phoenix(NAN, 0.5f)));
    EXPECT_TRUE(std::isnan(BlendChannel_Phoenix(0.5f, NAN)));
    // The soft light switches at 0.25 from the polynomial to the root: 0.5 both.
    // (With cs = 1 the channel is that value itself.)
    EXPECT_EQ(BlendSoftLightChannel(nullptr, 0.25f, 1.0f, 1.0f, 1.0f), 0.5f);
    EXPECT_NEAR(BlendSoftLightChannel(nullptr, std::nextafter(0.25f, 0.0f), 1.0f, 1.0f, 1.0f), 0.5f, 1e-6f);
    EXPECT_EQ(BlendSoftLightChannel(nullptr, 0.64f, 1.0f, 1.0f, 1.0f), 0.8f);
}

TEST(BlendNonSeparable, SetSatAndSetLum)
{
    BlendColorF grey{0.4f, 0.4f, 0.4f, 0.7f};
    BlendColorF s = BlendSetSat(grey, 0.5f);
    EXPECT_EQ(s.r, 0.0f);
    EXPECT_EQ(s.g, 0.0f);
    EXPECT_EQ(s.b, 0.0f);
    EXPECT_EQ(s.a, 0.7f);
    // Ties: the first maximum gets s; of two equal others the later gets m (0).
    BlendColorF t = BlendSetSat({0.8f, 0.2f, 0.2f, 0}, 0.6f);
    EXPECT_EQ(t.r, 0.6f);
    EXPECT_EQ(t.g, 0.0f);
    EXPECT_EQ(t.b, 0.0f);
    BlendColorF u = BlendSetSat({0.8f, 0.8f, 0.2f, 0}, 0.6f);
    EXPECT_EQ(u.r, 0.6f);
    EXPECT_FLOAT_EQ(u.g, 0.6f);
    EXPECT_EQ(u.b, 0.0f);
    // Luminosity of grey 128 over red: the upper clip.
    BlendColorF l = BlendSetLum({1, 0, 0, 1}, 128.0f / 255.0f);
    EXPECT_EQ(l.r, 1.0f);
    EXPECT_NEAR(l.g, 0.2885f, 1e-4f);
    EXPECT_EQ(l.g, l.b);
}

// The alpha-first layouts read alpha at position 0: an AbgrF source stored
// (1, 0, 0, 1) is opaque red and blends as the BgraF source (0, 0, 1, 1).
TEST(BlendLayouts, AlphaFirstFormatsReadAlphaAtPositionZero)
{
    for (int32_t mode : {kBlendHue, kBlendColor, kBlendDarkerColor, kBlendStencilLuma, kBlendMultiply, kBlendNormal}) {
        Pix abgr = BlendOne(K::AbgrF, mode, 1.0f, {0.2f, 0.6f, 0.4f, 1}, {1, 0, 0, 1});
        Pix bgra = BlendOne(K::BgraF, mode, 1.0f, {0.2f, 0.6f, 0.4f, 1}, {1, 0, 0, 1});
        EXPECT_TRUE(Same(abgr, bgra)) << BlendModeName(mode);
    }
    // The raw memory of the ABGR result: alpha first, then blue, green, red.
    const Format& f = FormatOf(K::Abgr8);
    auto out = MakeLayer(f, {0, 0, 1, 1});
    auto l0 = MakeLayer(f, {0, 0, 1, 1});
    auto l1 = MakeLayer(f, {0, 0, 1, 1});
    Put(f, *l0, 0, 0, {10, 20, 30, 255});
    Put(f, *l1, 0, 0, {200, 100, 50, 128});
    Render(f, kBlendStencilAlpha, 1.0f, *out, *l0, *l1);
    const uint8_t* p = out->PixelAddress(0, 0);
    EXPECT_EQ(p[0], 128);
    EXPECT_EQ(p[1], 30);
    EXPECT_EQ(p[2], 20);
    EXPECT_EQ(p[3], 10);
}

// ---- long runs and the integer forms of the 8-bit kernels ------------------------

namespace {

// Renders mode over a w x h image that both layers cover entirely (so every
// row is one long run) and counts the pixels that differ from the model.
int LongRunFailures(const Format& f, int32_t mode, float opacity, int32_t w, int32_t h,
                    Pix (*backdrop)(const Format&, int32_t, int32_t), Pix (*source)(const Format&, int32_t, int32_t))
{
    const Rect r{0, 0, w, h};
    auto l0 = MakeLayer(f, r), l1 = MakeLayer(f, r), out = MakeLayer(f, r);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            Put(f, *l0, x, y, backdrop(f, x, y));
            Put(f, *l1, x, y, source(f, x, y));
        }
    Render(f, mode, opacity, *out, *l0, *l1, 3);
    int failures = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const Pix b = backdrop(f, x, y), s = source(f, x, y);
            const Pix want = BlendRef::Blend(f.dep, mode, b, s, opacity), got = Get(f, *out, x, y);
            if (!Same(want, got) && ++failures <= 3)
                ADD_FAILURE() << f.name << " mode " << BlendModeName(mode) << " opacity " << opacity << " at (" << x
                              << ", " << y << "): backdrop " << Show(b) << " source " << Show(s) << " want "
                              << Show(want) << " got " << Show(got);
        }
    return failures;
}

// Colours and alphas from a hash of the position, across each format's range.
Pix Hashed(const Format& f, int32_t x, int32_t y, uint32_t salt)
{
    Lcg g{static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^ salt};
    g.Next();
    return Sample(f, g);
}
Pix HashedBackdrop(const Format& f, int32_t x, int32_t y) { return Hashed(f, x, y, 0x9E3779B9u); }
Pix HashedSource(const Format& f, int32_t x, int32_t y) { return Hashed(f, x, y, 0x85EBCA6Bu); }

// 8-bit pixels in which (x, y) runs through every pair of backdrop and source
// values: red pairs (x, y), green (y, x), blue two other permutations; the
// alphas are opaque, or every pair (x, y) as well.
Pix PairBackdrop(const Format&, int32_t x, int32_t y)
{
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>((x * 7 + y) & 255), 255};
}
Pix PairSource(const Format&, int32_t x, int32_t y)
{
    return {static_cast<float>(y), static_cast<float>(x), static_cast<float>((y * 13 + x * 5) & 255), 255};
}
Pix PairAlphaBackdrop(const Format& f, int32_t x, int32_t y)
{
    Pix p = PairBackdrop(f, x, y);
    p[3] = static_cast<float>(y);
    return p;
}
Pix PairAlphaSource(const Format& f, int32_t x, int32_t y)
{
    Pix p = PairSource(f, x, y);
    p[3] = static_cast<float>(x);
    return p;
}

} // namespace

// Rows long enough for the covered run to be processed many pixels at a time,
// with an odd width for the pixels left over: every mode in every format, at
// opacities that keep, overshoot and lose the range, bit-exact with the model.
class BlendLongRuns : public ::testing::TestWithParam<int> {};

TEST_P(BlendLongRuns, MatchModelForEveryMode)
{
    const Format& f = BlendRef::Formats()[static_cast<size_t>(GetParam())];
    VQ::Testing::ScopedCpuFeatures generic(0);
    int failures = 0;
    for (float opacity : {1.0f, 0.37f, 1.7f, -0.3f, std::numeric_limits<float>::quiet_NaN()})
        for (int32_t mode = 0; mode < kBlendModeCount; ++mode)
            failures += LongRunFailures(f, mode, opacity, 61, 3, HashedBackdrop, HashedSource);
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, BlendLongRuns, ::testing::Range(0, 15),
                         [](const auto& info) { return std::string(BlendRef::Formats()[info.param].name); });

// The 8-bit Multiply channel in integer steps equals the float form,
// trunc((b / 255) * (s / 255) * 255 + 0.5), for every pair of samples.
TEST(BlendExact, Multiply8EqualsTheFloatFormForEveryPair)
{
    int failures = 0;
    for (int32_t b = 0; b < 256; ++b)
        for (int32_t s = 0; s < 256; ++s) {
            const float y = (static_cast<float>(b) / 255.0f) * (static_cast<float>(s) / 255.0f);
            const auto want = static_cast<int32_t>(y * 255.0f + 0.5f);
            const int32_t got = BlendGeneric::BlendMultiply8(b, s);
            if (got != want && ++failures <= 3)
                ADD_FAILURE() << b << " x " << s << ": want " << want << " got " << got;
        }
    EXPECT_EQ(failures, 0);
}

// Normal and Multiply through the node in alpha-last and alpha-first 8-bit
// layouts over every pair of colour values, with opaque alphas (Multiply then
// stores its channel function's value itself) and with every pair of alphas,
// at opacities inside and outside 0..1 and NaN.
TEST(BlendExact, Normal8AndMultiply8OverEveryPair)
{
    VQ::Testing::ScopedCpuFeatures generic(0);
    int failures = 0;
    for (KernelFormat kf : {KernelFormat::Rgba8, KernelFormat::Abgr8})
        for (int32_t mode : {kBlendNormal, kBlendMultiply})
            for (float opacity : {1.0f, 0.8f, 0.37f, 1.7f, -0.3f, std::numeric_limits<float>::quiet_NaN()}) {
                failures += LongRunFailures(FormatOf(kf), mode, opacity, 256, 256, PairBackdrop, PairSource);
                failures +=
                    LongRunFailures(FormatOf(kf), mode, opacity, 256, 256, PairAlphaBackdrop, PairAlphaSource);
            }
    EXPECT_EQ(failures, 0);
}
