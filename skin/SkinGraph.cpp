/*
 * Turns one parameter set into a chain of filter nodes and returns the last of them.
 * BuildFilterGraph gathers the values in GraphSettings, derives the smoothing settings from them
 * and from the source's bounds, and then either hands over to a preset's recipe or wires the
 * stages itself. In that wiring `current` carries the picture and `smoothed` the retouched layer,
 * until a mask or colour-key node joins the two. Sharpening, shine removal and colour correction
 * follow the join, in that order. The smoothing store belongs to SkinGraphState and outlives a
 * single graph, so the settings that key it must be complete before the cache node is made.
 */
#include "skin/SkinGraph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ip/blend/MaskFilter.h"
#include "ip/blur/BlurLayersFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKeyFilter.h"
#include "ip/core/FilterGraphWalker.h"
#include "ip/detail/CopyAlphaFilter.h"
#include "ip/detail/DifferenceFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "ip/detail/ShineFilter.h"
#include "skin/AutoSetup.h"
#include "skin/SkinParameters.h"

namespace VQ::Skin {

using namespace VQ::IP;
using VQ::Host::Param::Parameters;
using SmoothingBlur = BlurLayersFilter<DomainTransformBlurFilter>;

namespace {

// NaN and infinity become 0, a value the graph builder's `> 0` and `!= 0` tests read as "stage
// off".
float Finite(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

// The larger side of bounds, or 0 when the bounds do not say.
int64_t LargestSide(const Rect& r)
{
    if (IsEmpty(r) || IsInfinite(r))
        return 0;
    // Widened before the subtraction, so a box reaching from far negative to far positive
    // coordinates does not wrap in 32 bits.
    return std::max<int64_t>(int64_t(r.x1) - r.x0, int64_t(r.y1) - r.y0);
}

void ColourToKey(const double rgb[3], float out[3])
{
    float L, C, H;
    RgbToLch(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]), &L, &C, &H);
    // The order is reversed from RgbToLch's outputs: hue first, lightness last. It has to match
    // the softness arrays given to MakeRange, which list hue, saturation and value.
    out[0] = H;
    out[1] = C;
    out[2] = L;
}

ColorKeyRange MakeRange(const double dark[3], const double light[3], const float softness[3])
{
    float a[3], b[3];
    ColourToKey(dark, a);
    ColourToKey(light, b);
    ColorKeyRange r;
    MakeColorKeyRange(&r, a, b, softness);
    return r;
}

} // namespace

float ComputeSkinToneFactor(const Parameters& params, const Rect& rect, float sx, float sy)
{
    // Written as `!(sx > 0)` so that NaN is refused too. The 0 returned here makes the smoothing
    // radius 0, which turns the smoothing off.
    if (!(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy) || IsEmpty(rect) || IsInfinite(rect))
        return 0.0f;
    // A parameter set that ends before the second bounds point has no face box. Dividing by the
    // scale makes the factor independent of zoom: 1920 x 1080 at scale 1 and 960 x 540 at scale
    // 0.5 both give 1.
    if (params.Count() <= kBounds2) {
        const double w = double(rect.x1) - rect.x0, h = double(rect.y1) - rect.y0;
        return static_cast<float>(std::min(h / sy, w / sx) / 1080.0);
    }
    const VQ::Host::Param::PointValue p1 = params.GetPoint(kBounds1), p2 = params.GetPoint(kBounds2);
    const double b1[2] = {p1.x, p1.y}, b2[2] = {p2.x, p2.y};
    // The array arguments select another overload, so this is no recursion. Bit 0 of each point's
    // flags goes along with its coordinates.
    return VQ::Skin::ComputeSkinToneFactor(b1, (params[kBounds1].flags & 1) != 0, b2, (params[kBounds2].flags & 1) != 0,
                                           rect, sx, sy);
}

float ScaledEdgeWidth(float width, float e)
{
    const float w = width * e;
    // Zero, negative and NaN widths all end as 0, which BuildSmoothingStage takes as "leave the
    // blurs' derivativeSigma alone". A positive width is raised if need be: 2 at scale 0.25 would
    // be 0.5 and becomes 1.
    if (!(w > 0) || !std::isfinite(w))
        return 0.0f;
    // The edge-detection blur is a Gaussian derivative: below about a pixel
    // it samples to almost nothing, the smoothing no longer sees the edges
    // of eyes, nose and lips, and a zoomed-out preview would wipe them out
    // while the full-size render keeps them. One pixel of the preview is
    // the finest edge it can show anyway.
    return std::max(w, 1.0f);
}

SmoothingSettings ComputeSmoothingSettings(const Parameters& params, float a, float b, float c, const Rect& bounds,
                                           float e)
{
    SmoothingSettings s;
    // Clears the three padding bytes after `enabled` as well, which a byte comparison would
    // otherwise see. It also leaves the edge fields at 0 when contrast is off, and edgeWidth at 0
    // until the caller sets it.
    std::memset(&s, 0, sizeof s);
    const float f = ComputeSkinToneFactor(params, bounds, e, e);
    // The radius is in pixels of the render. An amount of 10 on a 960 x 540 preview at scale 0.5,
    // without a face box, has f = 1 and gives 5.
    float radius = a * e * f;
    if (!std::isfinite(radius) || radius < 0)
        radius = 0;
    s.radius = radius;
    s.rangeSigma = 0.4f;
    s.radius2 = radius;
    s.rangeSigma2 = 0.1f;
    s.scale1 = 0;
    s.scale2 = std::isfinite(b) ? 1.0f - b : 1.0f;
    s.iterations = 3;
    s.enabled = radius > 0;
    // Without positive contrast edgeRadius and edgeStrength stay 0, and BuildSmoothingStage then
    // adds no edge map.
    if (std::isfinite(c) && c > 0 && std::isfinite(e) && e > 0) {
        // At least one pixel: a window of none would drop the edge map, and
        // with it the protection of eyes and lips, from a preview zoomed
        // far out (below a twentieth) while the full render keeps it.
        double r = std::max(std::floor((double(c) * 40.0 + 10.0) * e + 0.5), 1.0);
        // A window wider than the image measures nothing more.
        const int64_t side = LargestSide(bounds);
        // A side of 0 means that the bounds are unknown, so it must not act as a limit.
        if (side > 0)
            r = std::min<double>(r, double(side));
        // Limited while still a double, so a huge contrast cannot overflow the integer. A contrast
        // of 0.5 at full size gives 0.5 * 40 + 10 = 30 pixels.
        s.edgeRadius = static_cast<int32_t>(std::min<double>(r, MinMaxFilterBase::kMaxRadius));
        // The strength starts just above 0.5 for the smallest contrast and reaches its ceiling of
        // 1 at a contrast of 0.5.
        s.edgeStrength = std::min(c + 0.5f, 1.0f);
    }
    return s;
}

FilterPtr BuildSmoothingStage(const FilterPtr& input, const SmoothingSettings& s, float edgeWidth)
{
    if (!(s.radius > 0))
        return input;
    auto blur = std::make_shared<SmoothingBlur>(input, DomainTransformParams(s.radius, s.radius, s.rangeSigma, s.iterations),
                                                DomainTransformParams(s.radius2, s.radius2, s.rangeSigma2, s.iterations),
                                                s.scale1, s.scale2);
    if (edgeWidth > 0) {
        blur->blur1->derivativeSigma = edgeWidth;
        blur->blur2->derivativeSigma = edgeWidth;
    }
    if (s.edgeRadius > 0 && s.edgeStrength > 0) {
        // Both filters read the unsmoothed input. Where it is flat, minimum and maximum agree and
        // their difference is near zero; across an edge they part. Only the first blur receives
        // this map.
        auto lo = std::make_shared<MinFilter>(input, s.edgeRadius, s.edgeRadius);
        auto hi = std::make_shared<MaxFilter>(input, s.edgeRadius, s.edgeRadius);
        auto edges = std::make_shared<DifferenceFilter>(lo, hi);
        blur->blur1->AddInput(edges);
        blur->blur1->secondInputIsGuide = false;
        blur->blur1->edgeScale = s.edgeStrength;
    }
    return blur;
}

GraphSettings ReadGraphSettings(const Parameters& p)
{
    GraphSettings g;
    const auto dark = p.GetColour(kDarkColor), light = p.GetColour(kLightColor);
    g.darkColor[0] = dark.r, g.darkColor[1] = dark.g, g.darkColor[2] = dark.b;
    g.lightColor[0] = light.r, g.lightColor[1] = light.g, g.lightColor[2] = light.b;
    g.smoothingAmount = Finite(p.GetNumber(kSmoothingAmount));
    // Percentages become fractions: 30 is stored as 0.3, from which ComputeSmoothingSettings makes
    // a scale2 of 0.7.
    g.blurring = Finite(p.GetNumber(kBlurring) / 100);
    g.contrast = Finite(p.GetNumber(kContrast) / 100);
    g.rangeHue = Finite(p.GetNumber(kRangeHue) / 100);
    g.rangeSat = Finite(p.GetNumber(kRangeSat) / 100);
    g.rangeVal = Finite(p.GetNumber(kRangeVal) / 100);
    g.grain = Finite(p.GetNumber(kGrain) / 100);
    g.sharpenMask = p.GetBool(kSharpenMask);
    g.sharpenAmount = Finite(p.GetNumber(kSharpenAmount) / 100);
    g.ccUseMask = p.GetBool(kCcUseMask);
    g.ccHueAngle = Finite(p.GetNumber(kCcHueAngle) / 360);
    g.ccSat = Finite(p.GetNumber(kCcSat) / 100);
    g.ccBrightness = Finite(p.GetNumber(kCcBrightness) / 100);
    g.shineAmount = Finite(p.GetNumber(kShineAmount) / 100);
    return g;
}

FilterPtr BuildFilterGraph(const GraphInputs& inputs, const Parameters& params, bool cache, bool nested,
                           const FilterPtr& blurInput, const FilterPtr& smoothedOverride, const FilterPtr& maskOverride,
                           OutputType type, const GraphSettings* settingsOverride)
{
    // The plug-in state is required, as it is dereferenced unchecked; a null source is allowed for
    // in the bounds and layer lookups below.
    SkinGraphState& plugin = *inputs.plugin;
    const FilterPtr& source = inputs.source;
    const float e = plugin.RenderScale();
    const DomainTransformParams shineBlur(30 * e, 30 * e, 0.4f, 3);

    // As long as `smoothed` is the same node as `source`, nothing has been smoothed; the grain and
    // sharpening steps test for exactly that.
    FilterPtr current = source, smoothed = source;
    // An override replaces these values only. Show Mask, the preset name, mask inversion, mask
    // channel, edge width and face bounds still come from params.
    GraphSettings g = settingsOverride ? *settingsOverride : ReadGraphSettings(params);
    const bool showMask = params.GetBool(kShowMask);
    const std::string presetName = params.GetText(kPreset);
    const bool invert = params.GetBool(kMaskInvert);
    const int32_t maskChannel = params.GetInt(kMaskChannel);

    // A missing source gives empty bounds, hence a skin tone factor of 0 and no smoothing.
    const Rect sourceBounds = source ? source->Bounds() : kEmptyRect;
    SmoothingSettings smoothing =
        ComputeSmoothingSettings(params, g.smoothingAmount, g.blurring, g.contrast, sourceBounds, e);
    // Must be filled in before the settings reach MarkStaleIfChanged, or a changed edge width
    // would reuse the old stored smoothing.
    smoothing.edgeWidth = ScaledEdgeWidth(plugin.EdgeWidth(params), e);

    // Decided before the recipe context is filled, so that nested builds inherit it.
    if (cache && plugin.RendersOnGpu(params))
        cache = false;

    const int32_t outType = static_cast<int32_t>(type) >= 0 ? static_cast<int32_t>(type) : showMask ? 1 : 0;
    // Transparent output is wired like a mask (1), while outType keeps the 4 that later steps use
    // to tell them apart.
    const int32_t working = outType == 4 ? 1 : outType;

    FilterPtr mask = inputs.mask;
    bool maskPresent = false;
    if (mask) {
        const Rect b = mask->Bounds();
        // Judged on the user's mask before any override: maskOverride changes which node is read,
        // but does not by itself select the mask branch.
        maskPresent = !IsEmpty(b);
    }
    if (maskOverride)
        mask = maskOverride;

    // A preset's recipe replaces the whole graph when the retouched image
    // is wanted.
    Presets::Store* store = plugin.PresetStore();
    if (working == 0 && !nested && store) {
        // Find counts from 1 and returns 0 for an unknown name, hence the `index - 1`. Requiring
        // `!nested` keeps a recipe's inner builds from starting the recipe again.
        const size_t index = store->Find(presetName);
        const Presets::Preset* preset = index > 0 ? store->GetPreset(index - 1) : nullptr;
        if (preset) {
            RecipeContext context{&plugin, inputs.mask, &params, cache};
            FilterPtr root = BuildRecipeGraph(*preset, g, source, context);
            if (plugin.analysisValid && plugin.histogram.count > 0) {
                for (FilterGraphWalker w(root); w; w.Next()) {
                    // The name is the sole check before the static_cast, so no other filter type
                    // may call itself "auto-balance".
                    if (std::strcmp(w.Current()->Name(), "auto-balance") == 0)
                        static_cast<AutoBalanceFilter*>(w.Current())->SetHistogram(plugin.histogram);
                }
            }
            // A recipe's layers composite with the union of their alphas
            // (a smoothed layer with the skin key as its transparency laid
            // over a copy, a blurred copy screened over the image): the
            // result keeps the source's transparency, as the usual graph's
            // does. A recipe that leaves the image alone stays the source.
            if (root != source)
                root = std::make_shared<CopyAlphaFilter>(root, source);
            return root;
        }
    }

    const float skinSoftness[3] = {g.rangeHue, g.rangeSat, g.rangeVal};
    const ColorKeyRange skinRange = MakeRange(g.darkColor, g.lightColor, skinSoftness);
    const double shineDark[3] = {255 / 255.0, 174 / 255.0, 149 / 255.0};
    const double shineLight[3] = {1.0, 1.0, 1.0};
    const float shineSoftness[3] = {1.0f, 0.05f, 0.1f};
    const ColorKeyRange shineRange = MakeRange(shineDark, shineLight, shineSoftness);

    const bool alphaPolicy = plugin.MaskFromAlphaPolicy();
    // Without the alpha policy the mask is read from its colour whatever the channel parameter
    // says; with it, only channel 0 does so.
    const bool maskFromColor = alphaPolicy ? maskChannel == 0 : true;
    const bool cc = g.ccHueAngle != 0 || g.ccSat != 0 || g.ccBrightness != 0;

    bool masking = true;
    // With no radius a plain result has nothing to blend and skips the masking block. The mask
    // outputs still enter it and key on the unsmoothed source, as Quick Mask does at any radius.
    if (!(smoothing.radius > 0)) {
        if (working == 0)
            masking = false;
    } else if (working == 2) {
    } else if (blurInput) {
        smoothed = blurInput;
    } else {
        FilterPtr blur = BuildSmoothingStage(source, smoothing, smoothing.edgeWidth);
        smoothed = blur;
        Layer* sourceLayer = source ? source->SourceLayer() : nullptr;
        // A preset's recipe may smooth with several settings, which one
        // store cannot keep side by side: its graphs keep nothing per image.
        const bool tiling = plugin.TilingImage() && !nested;
        const uint64_t run = tiling ? plugin.TilingRun() : 0;
        // A stored result needs something to identify its image: the source layer or a tile run.
        // With neither, the blur stays uncached.
        if (cache && (plugin.Interactive() || tiling) && (sourceLayer || run != 0)) {
            auto node = std::make_shared<FilterCache>(&plugin.smoothingStore, blur);
            // The run takes precedence because tiles may arrive in input layers of their own;
            // keying on the layer would then make each tile look like a new image.
            if (run != 0)
                node->MarkStaleIfChanged(smoothing, FilterCache::Source::OfTileRun(run, sourceBounds));
            else
                node->MarkStaleIfChanged(smoothing, *sourceLayer, plugin.sourceGeneration);
            // The margin of the smoothing reaches across much of a
            // photograph: each tile would smooth most of the image again.
            if (tiling)
                node->fillRegion = sourceBounds;
            smoothed = node;
        }
    }

    if (masking) {
        // Returns ahead of grain, sharpening and the alpha transfer, so this output is the bare
        // smoothing stage.
        if (outType == 3)
            return smoothed;
        if (smoothed != source) {
            if (g.grain > 0)
                smoothed = std::make_shared<GrainFilter>(source, smoothed, g.grain);
            if (g.sharpenAmount > 0 && g.sharpenMask)
                smoothed = std::make_shared<SharpenFilter>(smoothed, g.sharpenAmount);
        }
        if (maskPresent) {
            // Replaces the node after grain and sharpening, so neither affects the override.
            if (smoothedOverride)
                smoothed = smoothedOverride;
            if (cc && g.ccUseMask && working == 0)
                smoothed = std::make_shared<CCFilter>(smoothed, g.ccHueAngle, g.ccSat, g.ccBrightness);
            if (working == 0) {
                // Correction limited to the mask is already in `smoothed` here, and blending
                // through the mask confines it. Otherwise it is applied to the whole picture near
                // the end.
                current = std::make_shared<MaskFilter>(current, smoothed, mask, false, false, maskFromColor, invert);
            } else {
                current =
                    std::make_shared<MaskFilter>(current, smoothed, mask, true, outType != 4, maskFromColor, invert);
                // Takes the colours from `smoothed` and the alpha from the mask node just built.
                if (outType == 4)
                    current = std::make_shared<CopyAlphaFilter>(smoothed, current);
            }
        } else if (working != 0) {
            current = std::make_shared<ColorKeyFilter>(current, smoothed, skinRange, true, outType != 4, invert);
            if (outType == 4)
                current = std::make_shared<CopyAlphaFilter>(smoothed, current);
        } else if (!smoothedOverride) {
            if (cc && g.ccUseMask)
                current = std::make_shared<ColorKeyCCFilter>(current, smoothed, skinRange, invert, g.ccHueAngle, g.ccSat,
                                                             g.ccBrightness);
            else
                current = std::make_shared<ColorKeyFilter>(current, smoothed, skinRange, false, false, invert);
        } else {
            // The key must be built before `smoothed` is replaced, since it is measured on the
            // ordinary smoothing and not on the override. `!alphaPolicy` appears here and in the
            // MaskFilter below, so that the key is written where it is then read.
            FilterPtr key = std::make_shared<ColorKeyFilter>(current, smoothed, skinRange, true, !alphaPolicy, invert);
            smoothed = smoothedOverride;
            if (cc && g.ccUseMask)
                smoothed = std::make_shared<CCFilter>(smoothed, g.ccHueAngle, g.ccSat, g.ccBrightness);
            // The inversion already happened in the key; passing `invert` again would undo it.
            current = std::make_shared<MaskFilter>(source, smoothed, key, false, false, !alphaPolicy, false);
        }
    }

    if (g.sharpenAmount > 0 && (outType == 4 || (!g.sharpenMask && working == 0)))
        current = std::make_shared<SharpenFilter>(current, g.sharpenAmount);
    if (g.shineAmount > 0 && (outType == 4 || working == 0)) {
        auto shine = std::make_shared<ShineFilter<DomainTransformBlurFilter>>(current, shineBlur, g.shineAmount);
        // The shine-reduced picture is laid back through its own colour key, so it shows only
        // where the colour falls in the shine range.
        current = std::make_shared<ColorKeyFilter>(current, shine, shineRange, false, false, false);
    }
    if (cc && (outType == 4 || (!g.ccUseMask && working == 0)))
        current = std::make_shared<CCFilter>(current, g.ccHueAngle, g.ccSat, g.ccBrightness);
    // Transparent output is left out because its alpha holds the skin mask, which the source's
    // alpha would overwrite.
    if (outType != 4)
        current = std::make_shared<CopyAlphaFilter>(current, source);
    return current;
}

OutputType ParseOutputType(const std::string& text)
{
    if (text == "Mask")
        return OutputType::Mask;
    if (text == "Quick Mask")
        return OutputType::QuickMask;
    if (text == "Blur Only")
        return OutputType::BlurOnly;
    if (text == "Transparent")
        return OutputType::Transparent;
    // Any other text, "Result" included, gives Default, which BuildFilterGraph resolves through
    // Show Mask.
    return OutputType::Default;
}

int32_t ParseBlendMode(const std::string& name)
{
    // A name's position is the number returned ("Screen" is 9, "Replace" 42), so inserting or
    // reordering entries renumbers the modes. The loop bound below must match the array size.
    static const char* const kNames[43] = {
        "Normal", "Darken", "Multiply", "Color Burn", "Classic Color Burn", "Linear Burn", "Darker Color", "Add",
        "Lighten", "Screen", "Color Dodge", "Classic Color Dodge", "Linear Dodge", "Lighter Color", "Overlay",
        "Soft Light", "Hard Light", "Linear Light", "Vivid Light", "Pin Light", "Hard Mix", "Difference",
        "Classic Difference", "Exclusion", "Subtract", "Divide", "Hue", "Saturation", "Color", "Luminosity",
        "Stencil Alpha", "Stencil Luma", "Silhouette Alpha", "Silhouette Luma", "Alpha Add", "Luminescent Premul",
        "Average", "Negation", "Reflect", "Glow", "Phoenix", "Behind", "Replace",
    };
    for (int32_t i = 0; i < 43; ++i)
        if (name == kNames[i])
            return i;
    return 0;
}

} // namespace VQ::Skin
