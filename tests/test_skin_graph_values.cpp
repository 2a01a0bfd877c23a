// Which value reaches which node of the skin graph: the amounts of grain,
// sharpening, shine removal and colour correction and the skin key's colours
// and softness, for every place each stage can take (inside the mask or after
// it, with a mask layer or the colour key, every output type, without
// smoothing, with a smoothed layer handed in, with a settings record instead
// of the parameters). Every amount is set to a value of its own, so a value
// that reaches the wrong node, or a stage built in the wrong place, shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "ip/blend/MaskFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::IP::CCFilter;
using VQ::IP::ColorKeyCCFilter;
using VQ::IP::ColorKeyFilter;
using VQ::IP::ColorKeyRange;
using VQ::IP::FilterBase;
using VQ::IP::FilterGraphWalker;
using VQ::IP::FilterLayer;
using VQ::IP::FilterPtr;
using VQ::IP::GrainFilter;
using VQ::IP::MaskFilter;
using VQ::IP::Rect;
using VQ::IP::SharpenFilter;
using VQ::IP::ShineMixFilter;
using VQ::Test::TestSkinPlugin;

// The values of the parameters, each different from every other one.
constexpr double kSharpenPct = 40, kShinePct = 60, kGrainPct = 55;
constexpr double kHueDegrees = 36, kSatPct = 20, kBrightnessPct = -30;
constexpr double kSoftHue = 11, kSoftSat = 23, kSoftVal = 37;
const VQ::Host::Param::ColourValue kDark{0.55, 0.35, 0.25}, kLight{0.95, 0.80, 0.70};

// What the nodes must hold, worked by hand from the values above: the
// sharpen node keeps three times its amount, the correction nodes keep the
// hue in turns and the saturation and lightness as factors (1 + offset).
constexpr float kSharpenScale = 1.2f;
constexpr float kShineScale = 0.6f;
constexpr float kGrainScale = 0.55f;
constexpr float kCc[3] = {0.1f, 1.2f, 0.7f};

// A key box spans the two colours in (hue, chroma, lightness), each axis from
// the smaller to the larger of the two, with the softness as given; two hues
// more than half a turn apart span the short way round, through 0.
ColorKeyRange BoxOf(const double a[3], const double b[3], const float softness[3])
{
    float la, ca, ha, lb, cb, hb;
    VQ::IP::RgbToLch(float(a[0]), float(a[1]), float(a[2]), &la, &ca, &ha);
    VQ::IP::RgbToLch(float(b[0]), float(b[1]), float(b[2]), &lb, &cb, &hb);
    ColorKeyRange r;
    const float first[3] = {ha, ca, la}, second[3] = {hb, cb, lb};
    for (int i = 0; i < 3; ++i) {
        r.fgmin[i] = std::min(first[i], second[i]);
        r.fgmax[i] = std::max(first[i], second[i]);
        r.sigma[i] = softness[i];
    }
    if (r.fgmax[0] - r.fgmin[0] > 0.5f) {
        const float low = r.fgmax[0] - 1.0f;
        r.fgmax[0] = r.fgmin[0];
        r.fgmin[0] = low;
    }
    return r;
}

ColorKeyRange SkinBox()
{
    const double dark[3] = {kDark.r, kDark.g, kDark.b}, light[3] = {kLight.r, kLight.g, kLight.b};
    const float softness[3] = {float(kSoftHue / 100), float(kSoftSat / 100), float(kSoftVal / 100)};
    return BoxOf(dark, light, softness);
}

// Bright pixels between light skin and white, soft on hue, tight on chroma
// and lightness.
ColorKeyRange ShineBox()
{
    const double skin[3] = {1.0, 174 / 255.0, 149 / 255.0}, white[3] = {1.0, 1.0, 1.0};
    const float softness[3] = {1.0f, 0.05f, 0.1f};
    return BoxOf(skin, white, softness);
}

void ExpectRange(const ColorKeyRange& got, const ColorKeyRange& want, const char* what)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(got.fgmin[i], want.fgmin[i]) << what << " low " << i;
        EXPECT_FLOAT_EQ(got.fgmax[i], want.fgmax[i]) << what << " high " << i;
        EXPECT_FLOAT_EQ(got.sigma[i], want.sigma[i]) << what << " softness " << i;
    }
}

void ExpectCc(const float cc[3], const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(cc[i], kCc[i]) << what << " " << i;
}

// How many nodes of each stage a graph holds, split into those that feed the
// skin mask stage (a key or a mask node that picks between the image and the
// smoothed layer) and those after it.
struct Census {
    int grain = 0;
    int sharpenInside = 0, sharpenAfter = 0;
    int ccInside = 0, ccAfter = 0;
    int keyCc = 0;  // colour correction inside the colour key itself
    int shine = 0, shineKeys = 0;
    int skinKeys = 0, masks = 0;
    bool operator==(const Census&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Census& c)
{
    return o << "grain " << c.grain << ", sharpen " << c.sharpenInside << "+" << c.sharpenAfter << ", cc "
             << c.ccInside << "+" << c.ccAfter << ", key cc " << c.keyCc << ", shine " << c.shine << "/"
             << c.shineKeys << ", skin keys " << c.skinKeys << ", masks " << c.masks;
}

bool IsShineKey(const FilterBase* n)
{
    return dynamic_cast<const ColorKeyFilter*>(n) && n->inputs.size() > 1 &&
           dynamic_cast<const ShineMixFilter*>(n->inputs[1].get());
}

// Walks the graph, checks the value every node of a stage holds, and counts
// the stages by place.
Census CheckGraph(const FilterPtr& root, bool invert = false)
{
    // Everything under a skin key or a mask node is inside the mask stage.
    std::set<const FilterBase*> inside;
    for (FilterGraphWalker w(root); w; w.Next()) {
        const FilterBase* n = w.Current();
        const bool stage = dynamic_cast<const MaskFilter*>(n) || dynamic_cast<const ColorKeyCCFilter*>(n) ||
                           (dynamic_cast<const ColorKeyFilter*>(n) && !IsShineKey(n));
        if (!stage)
            continue;
        for (FilterGraphWalker under(w.CurrentHandle()); under; under.Next())
            if (under.Current() != n)
                inside.insert(under.Current());
    }
    Census c;
    const ColorKeyRange skin = SkinBox(), shine = ShineBox();
    for (FilterGraphWalker w(root); w; w.Next()) {
        const FilterBase* n = w.Current();
        const bool in = inside.count(n) != 0;
        if (auto* g = dynamic_cast<const GrainFilter*>(n)) {
            ++c.grain;
            EXPECT_FLOAT_EQ(g->scale, kGrainScale) << "grain";
        } else if (auto* s = dynamic_cast<const SharpenFilter*>(n)) {
            ++(in ? c.sharpenInside : c.sharpenAfter);
            EXPECT_FLOAT_EQ(s->scale, kSharpenScale) << "sharpen";
        } else if (auto* cc = dynamic_cast<const CCFilter*>(n)) {
            ++(in ? c.ccInside : c.ccAfter);
            ExpectCc(cc->cc, "colour correction");
        } else if (auto* kcc = dynamic_cast<const ColorKeyCCFilter*>(n)) {
            ++c.keyCc;
            ExpectCc(kcc->cc, "key with colour correction");
            ExpectRange(kcc->range, skin, "key with colour correction");
            EXPECT_EQ(kcc->invert, invert);
        } else if (auto* sh = dynamic_cast<const ShineMixFilter*>(n)) {
            ++c.shine;
            EXPECT_FLOAT_EQ(sh->scale, kShineScale) << "shine";
        } else if (auto* k = dynamic_cast<const ColorKeyFilter*>(n)) {
            if (IsShineKey(n)) {
                ++c.shineKeys;
                ExpectRange(k->range, shine, "shine key");
                EXPECT_FALSE(k->invert) << "the shine key is never inverted";
                EXPECT_EQ(k->inputs[1]->inputs[0], k->inputs[0]) << "shine is removed from the key's own image";
            } else {
                ++c.skinKeys;
                ExpectRange(k->range, skin, "skin key");
                EXPECT_EQ(k->invert, invert);
            }
        } else if (dynamic_cast<const MaskFilter*>(n)) {
            ++c.masks;
        }
    }
    return c;
}

std::shared_ptr<FilterLayer> Placeholder(const Rect& r)
{
    auto n = std::make_shared<FilterLayer>();
    n->storedBounds = r;
    return n;
}

struct ValuesFixture : ::testing::Test {
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    std::shared_ptr<FilterLayer> source = Placeholder({0, 0, 540, 360});
    void SetUp() override
    {
        plugin.DefineParameters(params);
        params.SetBool(false, kAutoMask);
        params.SetBool(false, kAutoSetup);
        params.SetNumber(kSharpenPct, kSharpenAmount);
        params.SetNumber(kShinePct, kShineAmount);
        params.SetNumber(kGrainPct, kGrain);
        params.SetNumber(kHueDegrees, kCcHueAngle);
        params.SetNumber(kSatPct, kCcSat);
        params.SetNumber(kBrightnessPct, kCcBrightness);
        params.SetNumber(kSoftHue, kRangeHue);
        params.SetNumber(kSoftSat, kRangeSat);
        params.SetNumber(kSoftVal, kRangeVal);
        params.SetColour(kDark, kDarkColor);
        params.SetColour(kLight, kLightColor);
    }
    FilterPtr Build(OutputType type, const FilterPtr& mask, const FilterPtr& smoothedOverride = nullptr,
                    const GraphSettings* settings = nullptr)
    {
        return BuildFilterGraph(GraphInputs{&plugin, source, mask}, params, false, false, nullptr, smoothedOverride,
                                nullptr, type, settings);
    }
};

// Every place of every stage. The counts follow the recipe of the skin graph:
// grain and "sharpen inside the mask" work on the smoothed layer and need a
// smoothing; "correct inside the mask" sits in the colour key (no mask layer)
// or on the smoothed layer (mask layer) of the retouched image only; the
// transparent output sharpens and corrects its whole layer after the mask; the
// mask outputs get no shine, sharpening or correction after the mask.
struct Placement {
    const char* what;
    OutputType type;
    bool maskLayer;
    bool sharpenMask;
    bool ccUseMask;
    double smoothing;
    Census want;
};

Census Want(int grain, int sharpenIn, int sharpenAfter, int ccIn, int ccAfter, int keyCc, int shine, int skinKeys,
            int masks)
{
    Census c;
    c.grain = grain, c.sharpenInside = sharpenIn, c.sharpenAfter = sharpenAfter, c.ccInside = ccIn;
    c.ccAfter = ccAfter, c.keyCc = keyCc, c.shine = c.shineKeys = shine, c.skinKeys = skinKeys, c.masks = masks;
    return c;
}

const Placement kPlacements[] = {
    // what                                   type                      mask   sh.in  cc.in  smooth
    {"result, key, both after", OutputType::Result, false, false, false, 20, Want(1, 0, 1, 0, 1, 0, 1, 1, 0)},
    {"result, key, both inside", OutputType::Result, false, true, true, 20, Want(1, 1, 0, 0, 0, 1, 1, 0, 0)},
    {"result, key, sharpen inside", OutputType::Result, false, true, false, 20, Want(1, 1, 0, 0, 1, 0, 1, 1, 0)},
    {"result, key, cc inside", OutputType::Result, false, false, true, 20, Want(1, 0, 1, 0, 0, 1, 1, 0, 0)},
    {"result, mask, both after", OutputType::Result, true, false, false, 20, Want(1, 0, 1, 0, 1, 0, 1, 0, 1)},
    {"result, mask, both inside", OutputType::Result, true, true, true, 20, Want(1, 1, 0, 1, 0, 0, 1, 0, 1)},
    {"mask, key", OutputType::Mask, false, true, true, 20, Want(1, 1, 0, 0, 0, 0, 0, 1, 0)},
    {"mask, mask layer", OutputType::Mask, true, true, true, 20, Want(1, 1, 0, 0, 0, 0, 0, 0, 1)},
    {"quick mask", OutputType::QuickMask, false, true, true, 20, Want(0, 0, 0, 0, 0, 0, 0, 1, 0)},
    {"transparent, key, inside", OutputType::Transparent, false, true, true, 20, Want(1, 1, 1, 0, 1, 0, 1, 1, 0)},
    {"transparent, key, after", OutputType::Transparent, false, false, false, 20, Want(1, 0, 1, 0, 1, 0, 1, 1, 0)},
    {"transparent, mask layer", OutputType::Transparent, true, true, true, 20, Want(1, 1, 1, 0, 1, 0, 1, 0, 1)},
    {"no smoothing, after", OutputType::Result, false, false, false, 0, Want(0, 0, 1, 0, 1, 0, 1, 0, 0)},
    {"no smoothing, inside", OutputType::Result, false, true, true, 0, Want(0, 0, 0, 0, 0, 0, 1, 0, 0)},
};

TEST_F(ValuesFixture, EveryPlacementOfEveryStageGetsItsOwnValue)
{
    for (const Placement& p : kPlacements) {
        SCOPED_TRACE(p.what);
        params.SetBool(p.sharpenMask, kSharpenMask);
        params.SetBool(p.ccUseMask, kCcUseMask);
        params.SetNumber(p.smoothing, kSmoothingAmount);
        FilterPtr mask = p.maskLayer ? FilterPtr(Placeholder(source->storedBounds)) : nullptr;
        EXPECT_EQ(CheckGraph(Build(p.type, mask)), p.want);
    }
}

// The same values given as a settings record (as a preset's layer does) reach
// the same nodes, whatever the parameter set holds.
TEST_F(ValuesFixture, ASettingsRecordReplacesEveryValueOfTheParameters)
{
    GraphSettings g;
    g.darkColor[0] = kDark.r, g.darkColor[1] = kDark.g, g.darkColor[2] = kDark.b;
    g.lightColor[0] = kLight.r, g.lightColor[1] = kLight.g, g.lightColor[2] = kLight.b;
    g.smoothingAmount = 20;
    g.blurring = 0.15f;
    g.contrast = 1.0f;
    g.rangeHue = float(kSoftHue / 100), g.rangeSat = float(kSoftSat / 100), g.rangeVal = float(kSoftVal / 100);
    g.grain = float(kGrainPct / 100);
    g.sharpenAmount = float(kSharpenPct / 100);
    g.ccHueAngle = float(kHueDegrees / 360), g.ccSat = float(kSatPct / 100), g.ccBrightness = float(kBrightnessPct / 100);
    g.shineAmount = float(kShinePct / 100);

    // Parameters that would give other values everywhere.
    params.SetNumber(90, kSharpenAmount);
    params.SetNumber(5, kShineAmount);
    params.SetNumber(15, kGrain);
    params.SetNumber(-10, kCcHueAngle);
    params.SetNumber(70, kCcSat);
    params.SetNumber(45, kCcBrightness);
    params.SetNumber(3, kRangeHue);
    params.SetNumber(4, kRangeSat);
    params.SetNumber(5, kRangeVal);
    params.SetColour({0.2, 0.5, 0.9}, kDarkColor);
    params.SetColour({0.1, 0.9, 0.3}, kLightColor);
    params.SetBool(false, kSharpenMask);
    params.SetBool(false, kCcUseMask);

    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside the mask" : "after the mask");
        g.sharpenMask = inside;
        g.ccUseMask = inside;
        EXPECT_EQ(CheckGraph(Build(OutputType::Result, nullptr, nullptr, &g)),
                  inside ? Want(1, 1, 0, 0, 0, 1, 1, 0, 0) : Want(1, 0, 1, 0, 1, 0, 1, 1, 0));
        EXPECT_EQ(CheckGraph(Build(OutputType::Transparent, nullptr, nullptr, &g)),
                  inside ? Want(1, 1, 1, 0, 1, 0, 1, 1, 0) : Want(1, 0, 1, 0, 1, 0, 1, 1, 0));
    }
}

// A smoothed layer handed in (a preset's foreground) is corrected on its own
// before the mask, and the key that picks it keeps the skin box; an inverted
// key carries the flag, the shine key never does.
TEST_F(ValuesFixture, AHandedInSmoothedLayerIsCorrectedBeforeTheKeyPicksIt)
{
    auto foreground = Placeholder(source->storedBounds);
    params.SetBool(true, kCcUseMask);
    params.SetBool(false, kSharpenMask);
    params.SetBool(true, kMaskInvert);
    FilterPtr root = Build(OutputType::Result, nullptr, foreground);
    EXPECT_EQ(CheckGraph(root, true), Want(1, 0, 1, 1, 0, 0, 1, 1, 1));
    // The correction works on the handed-in layer itself.
    bool found = false;
    for (FilterGraphWalker w(root); w; w.Next())
        if (auto* cc = dynamic_cast<CCFilter*>(w.Current())) {
            found = true;
            EXPECT_EQ(cc->inputs[0], foreground);
        }
    EXPECT_TRUE(found);
}

// The shine removal blurs over 30 pixels at full size, in proportion at a
// preview scale, with the range and passes of the shine blur.
TEST_F(ValuesFixture, ShineBlurFollowsTheRenderScale)
{
    for (float scale : {1.0f, 0.5f, 0.25f}) {
        SCOPED_TRACE(scale);
        plugin.renderScale = scale;
        FilterPtr root = Build(OutputType::Result, nullptr);
        int seen = 0;
        for (FilterGraphWalker w(root); w; w.Next())
            if (auto* shine = dynamic_cast<VQ::IP::ShineFilter<VQ::IP::DomainTransformBlurFilter>*>(w.Current())) {
                ++seen;
                EXPECT_FLOAT_EQ(shine->scale, kShineScale);
                for (const auto& blur : {shine->blur1, shine->blur2, shine->blur3}) {
                    EXPECT_FLOAT_EQ(blur->sigmaX, 30 * scale);
                    EXPECT_FLOAT_EQ(blur->sigmaY, 30 * scale);
                    EXPECT_FLOAT_EQ(blur->sigmaRange, 0.4f);
                    EXPECT_EQ(blur->iterations, 3u);
                }
            }
        EXPECT_EQ(seen, 1);
    }
}

} // namespace
