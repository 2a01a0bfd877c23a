// Preset recipes: one node, or a small sub-graph, per layer of the preset,
// each built on the layer's input, so that the layers form a chain from the
// source image to the result unless they name other inputs.
#include <algorithm>
#include <cmath>
#include <map>

#include "ip/blend/BlendFilter.h"
#include "ip/blur/CompoundBlurFilter.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/BrightnessContrastFilter.h"
#include "ip/colour/CCFilter.h"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/GradientFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/LightBurstFilter.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/detail/MinMaxFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "skin/SkinGraph.h"
#include "skin/SkinParameters.h"

namespace VQ::Skin {

using namespace VQ::IP;
namespace P = Presets;

namespace {

// Holds the state for turning one preset into a filter chain. Build prepares the shared smoothing
// and mask stages, then walks the layers in order; BuildLayer makes the node for each, handing the
// longer kinds to their own methods. A null from any of them means the layer adds nothing.
class Recipe {
public:
    // Keeps references to the settings and the context, so both must outlive the object, and
    // context.plugin must be valid because the render scale is read here.
    Recipe(const GraphSettings& current, const FilterPtr& source, const RecipeContext& context)
        : current_(current), source_(source), context_(context), e_(context.plugin->RenderScale())
    {
        // Lookup relies on this entry as its fallback, so it has to exist before any layer is
        // built.
        nodes_["input"] = source;
        // A missing source gives empty bounds. MapPoint then leaves points as they are, and
        // ImageRadius falls back to the filters' own maximum.
        bounds_ = source ? source->Bounds() : kEmptyRect;
    }

    FilterPtr Build(const P::Preset& preset)
    {
        // The stages shared between layers are built up front, and just when some layer can use
        // them: a preset of blurs and tints pays for neither, one with a smoothing layer gets
        // base_, and one with a product layer gets base_ and full_.
        size_t products = 0, smoothings = 0;
        for (const P::Layer& l : preset.layers) {
            products += l.kind == P::kProduct;
            smoothings += l.kind == P::kSmoothing;
        }
        if (products + smoothings > 0) {
            const SmoothingSettings s = Smoothing(current_.smoothingAmount, current_.blurring, current_.contrast, bounds_);
            base_ = BuildSmoothingStage(source_, s, 0.0f);
        }
        if (products > 0) {
            GraphInputs in{context_.plugin, source_, context_.mask};
            // The mask for the current settings, keyed on base_, which must therefore be built
            // first. The null last argument stands where BuildProduct passes a locked layer's own
            // settings.
            full_ = BuildFilterGraph(in, *context_.params, context_.cache, true, base_, nullptr, nullptr,
                                     OutputType::Mask, nullptr);
        }

        FilterPtr out = source_;
        for (const P::Layer& layer : preset.layers) {
            FilterPtr in = out;
            // An input name that no earlier layer made keeps the chain going
            // from the previous layer, like an empty one.
            if (!layer.inputName.empty()) {
                auto it = nodes_.find(layer.inputName);
                if (it != nodes_.end() && it->second)
                    in = it->second;
            }
            // Set before the build so that a layer that makes nothing passes on its own input, not
            // the previous result. With layers A and B, where B names "input" and fails to parse,
            // the result after B is the source and A drops out of the chain.
            out = in;
            if (FilterPtr made = BuildLayer(layer, in))
                out = made;
            // Recorded even when the layer made nothing, so later layers can still name it.
            // Recording after the build means a layer can't refer to itself, and a repeated name
            // replaces the earlier node for the layers that follow.
            nodes_[layer.name] = out;
        }
        return out;
    }

private:
    // Lookup of a layer named in a setting: none for an empty name, the
    // "input" node for a name no layer made.
    FilterPtr Lookup(const std::string& name) const
    {
        if (name.empty())
            return nullptr;
        auto it = nodes_.find(name);
        if (it != nodes_.end())
            return it->second;
        // The constructor put this entry in and nothing erases it, so at() doesn't throw. The
        // result can still be null when there is no source, which is why callers test it.
        return nodes_.at("input");
    }

    SmoothingSettings Smoothing(float a, float b, float c, const Rect& bounds) const
    {
        return ComputeSmoothingSettings(*context_.params, a, b, c, bounds, e_);
    }

    // The factor must be the one the setting was bound with: 0.01 for percentages, 1/360 for the
    // hue angle, 1 for the smoothing amount. Otherwise value and limits would be in different
    // units.
    float Clamp(int index, float value, float factor) const
    {
        return ClampToRecord(*context_.params, index, value, factor);
    }

    // A point given as fractions of the source's bounds, in pixels.
    void MapPoint(float p[2]) const
    {
        if (IsEmpty(bounds_) || IsInfinite(bounds_))
            return;
        // With x0 = 100 and x1 = 300, a fraction of 0.5 becomes 200. Working in double keeps the
        // width from overflowing and large coordinates from losing precision before the final
        // cast.
        p[0] = static_cast<float>(bounds_.x0 + double(p[0]) * (double(bounds_.x1) - bounds_.x0));
        p[1] = static_cast<float>(bounds_.y0 + double(p[1]) * (double(bounds_.y1) - bounds_.y0));
    }

    // A pixel radius of the full image at this render's scale, held to the
    // image: a larger window reads nothing more.
    int32_t ImageRadius(int32_t r) const
    {
        // Truncates rather than rounds: a radius of 10 at scale 0.25 gives 2, and a radius of 3
        // gives 0, which the Min and Max layers treat as no layer at all.
        double n = std::trunc(double(r) * e_);
        // The longer side is the limit. It is computed in 64 bits because the difference of two
        // extreme 32-bit coordinates may not fit in 32.
        const int64_t side = IsEmpty(bounds_) || IsInfinite(bounds_)
                                 ? int64_t(MinMaxFilterBase::kMaxRadius)
                                 : std::max<int64_t>(int64_t(bounds_.x1) - bounds_.x0, int64_t(bounds_.y1) - bounds_.y0);
        if (!std::isfinite(n) || n <= 0)
            return 0;
        // The limits are applied while the value is still a double, since converting an
        // out-of-range double to int32_t is undefined.
        return static_cast<int32_t>(std::min<double>({n, double(side), double(MinMaxFilterBase::kMaxRadius)}));
    }

    // Writes the settings found in the layer's text through the pointers held in b, so the bound
    // variables must still be in scope here and any use of their values has to come afterwards.
    static bool Parse(P::Bindings& b, const P::Layer& layer)
    {
        std::string_view cursor(layer.settings);
        return P::ParseSettings(b, cursor);
    }

    FilterPtr BuildLayer(const P::Layer& layer, const FilterPtr& in);
    FilterPtr BuildProduct(const P::Layer& layer, FilterPtr in);
    FilterPtr BuildSmoothingLayer(const P::Layer& layer, const FilterPtr& in);
    FilterPtr BuildColorPresets(const P::Layer& layer, const FilterPtr& in);

    const GraphSettings& current_;
    FilterPtr source_;
    const RecipeContext& context_;
    // Render scale. Radii given in pixels of the full image are multiplied by it, so a reduced
    // render keeps the same look.
    float e_;
    Rect bounds_;
    // Output of each layer by name, plus "input" for the source.
    std::map<std::string, FilterPtr> nodes_;
    // Shared smoothing stage and mask for the current settings, both built from source_; null when
    // no layer of the preset calls for them. Layers compare against these pointers to decide
    // whether they can share them.
    FilterPtr base_, full_;
};

// The cases follow one pattern: locals start at their defaults, settings are bound to them by
// name, and Parse overwrites those present in the text. A setting left out therefore keeps the
// default given here. Percentages are bound with 0.01, so "From Low" at 10 becomes 0.1.
FilterPtr Recipe::BuildLayer(const P::Layer& layer, const FilterPtr& in)
{
    P::Bindings b;
    switch (layer.kind) {
    case P::kAutoBalance: {
        float fromLow = 0.1f, fromHigh = 0.9f, toLow = 0.1f, toHigh = 0.9f;
        bool clamp = false;
        P::BindScaled(b, "From Low", &fromLow, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "From High", &fromHigh, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "To Low", &toLow, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "To High", &toHigh, 0.01f, P::kSettingNumber);
        P::Bind(b, "Clamp", &clamp, P::kSettingBool);
        if (!Parse(b, layer))
            return nullptr;
        return std::make_shared<AutoBalanceFilter>(in, fromLow, fromHigh, toLow, toHigh, clamp);
    }
    case P::kBalance:
    case P::kBalanceRGB: {
        float fromLow = 0, fromHigh = 1, toLow = 0, toHigh = 1, gamma = 1;
        bool clamp = false;
        float rgb[4][3] = {};
        P::BindScaled(b, "From Low", &fromLow, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "From High", &fromHigh, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "To Low", &toLow, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "To High", &toHigh, 0.01f, P::kSettingNumber);
        P::Bind(b, "Gamma", &gamma, P::kSettingNumber);
        P::Bind(b, "Clamp", &clamp, P::kSettingBool);
        // The per-channel names are known just to the RGB kind. Channels left out stay at zero.
        if (layer.kind == P::kBalanceRGB) {
            P::Bind(b, "From Low RGB", rgb[0], P::kSettingNumber3);
            P::Bind(b, "From High RGB", rgb[1], P::kSettingNumber3);
            P::Bind(b, "To Low RGB", rgb[2], P::kSettingNumber3);
            P::Bind(b, "To High RGB", rgb[3], P::kSettingNumber3);
        }
        if (!Parse(b, layer))
            return nullptr;
        if (layer.kind == P::kBalance)
            return std::make_shared<BalanceFilter>(in, fromLow, fromHigh, toLow, toHigh, gamma, clamp);
        return std::make_shared<BalanceRGBFilter>(in, fromLow, fromHigh, toLow, toHigh, rgb[0], rgb[1], rgb[2], rgb[3],
                                                  gamma, clamp);
    }
    case P::kProduct:
        return BuildProduct(layer, in);
    case P::kBlend: {
        std::string name, mode;
        float opacity = 1;
        P::Bind(b, "Layer", &name, P::kSettingText);
        P::Bind(b, "Blend Mode", &mode, P::kSettingText);
        P::BindScaled(b, "Opacity", &opacity, 0.01f, P::kSettingNumber);
        if (!Parse(b, layer) || name.empty())
            return nullptr;
        // A name that no layer made yields the "input" node, so the blend is then with the source
        // image rather than dropped.
        FilterPtr other = Lookup(name);
        if (!other)
            return nullptr;
        return std::make_shared<BlendFilter>(in, other, ParseBlendMode(mode), opacity);
    }
    case P::kBlur: {
        float r = 0;
        P::Bind(b, "Radius", &r, P::kSettingNumber);
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // radii.
        if (!Parse(b, layer) || !(r > 0))
            return nullptr;
        return std::make_shared<GaussianBlurFilter>(in, BlurSigma{r * e_, r * e_, 0}, 0, 0);
    }
    case P::kBrightnessContrast: {
        float brightness = 0, contrast = 0;
        bool clamp = false;
        P::BindScaled(b, "Brightness", &brightness, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "Contrast", &contrast, 0.01f, P::kSettingNumber);
        P::Bind(b, "Clamp", &clamp, P::kSettingBool);
        if (!Parse(b, layer))
            return nullptr;
        return std::make_shared<BrightnessContrastFilter>(in, brightness, contrast, clamp);
    }
    case P::kCieCC:
    case P::kColorCorrection: {
        float hue = 0, sat = 0, bright = 0;
        // The hue is given in degrees and passed on as a fraction of a turn: 90 becomes 0.25.
        P::BindScaled(b, "Adjust Hue", &hue, 1.0f / 360.0f, P::kSettingNumber);
        P::BindScaled(b, "Adjust Saturation", &sat, 0.01f, P::kSettingNumber);
        P::BindScaled(b, "Adjust Brightness", &bright, 0.01f, P::kSettingNumber);
        if (!Parse(b, layer))
            return nullptr;
        if (layer.kind == P::kCieCC)
            return std::make_shared<CCFilter>(in, hue, sat, bright);
        return std::make_shared<HSVCCFilter>(in, hue, sat, bright);
    }
    case P::kClear:
        // Takes no input, so the chain starts afresh here; earlier layers remain reachable by
        // name.
        return std::make_shared<ClearFilter>();
    case P::kColorPresets:
        return BuildColorPresets(layer, in);
    case P::kCompoundBlur: {
        std::string name;
        float r = 0;
        bool invert = false;
        P::Bind(b, "Blur Layer", &name, P::kSettingText);
        P::Bind(b, "Maximum Radius", &r, P::kSettingNumber);
        P::Bind(b, "Invert Blur", &invert, P::kSettingBool);
        if (!Parse(b, layer) || name.empty() || !(r > 0))
            return nullptr;
        FilterPtr control = Lookup(name);
        // Tested after scaling, because a finite radius can still overflow to infinity when
        // multiplied.
        const float re = r * e_;
        if (!control || !std::isfinite(re))
            return nullptr;
        return std::make_shared<CompoundBlurFilter>(in, control, CompoundBlurParams(re, re, invert));
    }
    case P::kEdges: {
        float r = 0, threshold = 0;
        bool invert = false;
        P::Bind(b, "Radius", &r, P::kSettingNumber);
        P::Bind(b, "Invert", &invert, P::kSettingBool);
        P::BindScaled(b, "Threshold", &threshold, 0.01f, P::kSettingNumber);
        if (!Parse(b, layer))
            return nullptr;
        const BlurSigma sigma{r * e_, r * e_, 0};
        // Both convolutions read the same input and differ just in which of the last two arguments
        // is 2. EdgesFilter receives this pair and not the input itself.
        auto gx = std::make_shared<GaussianConvolveFilter>(in, sigma, 2, 0);
        auto gy = std::make_shared<GaussianConvolveFilter>(in, sigma, 0, 2);
        return std::make_shared<EdgesFilter>(gx, gy, invert, threshold);
    }
    case P::kGradient: {
        GradientParams p{};
        const char* colours[4] = {"Color 1", "Color 2", "Color 3", "Color 4"};
        const char* points[4] = {"Point 1", "Point 2", "Point 3", "Point 4"};
        for (int i = 0; i < 4; ++i) {
            P::Bind(b, points[i], p.point[i], P::kSettingNumber2);
            P::Bind(b, colours[i], p.color[i], P::kSettingNumber3);
        }
        if (!Parse(b, layer))
            return nullptr;
        // The filter gets no input image to take a size from, so the fractional points must be
        // turned into pixels here, after parsing has filled them in.
        for (auto& pt : p.point)
            MapPoint(pt);
        return std::make_shared<GradientFilter>(p);
    }
    case P::kLightBurst: {
        float radius = 0, centre[2] = {0, 0}, amount = 0;
        P::Bind(b, "Radius", &radius, P::kSettingNumber);
        P::Bind(b, "Center", centre, P::kSettingNumber2);
        P::BindScaled(b, "Amount", &amount, 0.01f, P::kSettingNumber);
        if (!Parse(b, layer))
            return nullptr;
        MapPoint(centre);
        return std::make_shared<LightBurstFilter>(in, radius, centre[0], centre[1], amount);
    }
    case P::kMin:
    case P::kMax: {
        int32_t r = 0;
        P::Bind(b, "Radius", &r, P::kSettingInt);
        if (!Parse(b, layer))
            return nullptr;
        const int32_t n = ImageRadius(r);
        if (n <= 0)
            return nullptr;
        if (layer.kind == P::kMin)
            return std::make_shared<MinFilter>(in, n, n);
        return std::make_shared<MaxFilter>(in, n, n);
    }
    case P::kRamp:
    case P::kSolid: {
        // The defaults describe a ramp across the middle of the image, from the left edge to the
        // right, with the inner stops at a quarter and three quarters.
        RampFilter::Params p{};
        p.point1[0] = 0, p.point1[1] = 0.5f;
        p.amount1 = 0.25f, p.amount2 = 0.75f;
        p.point2[0] = 1, p.point2[1] = 0.5f;
        if (layer.kind == P::kRamp) {
            P::Bind(b, "Point 1", p.point1, P::kSettingNumber2);
            // Despite the names, "Point 2" and "Point 3" are single percentages that set the inner
            // stops, while "Point 1" and "Point 4" are the x, y ends.
            P::BindScaled(b, "Point 2", &p.amount1, 0.01f, P::kSettingNumber);
            P::BindScaled(b, "Point 3", &p.amount2, 0.01f, P::kSettingNumber);
            P::Bind(b, "Point 4", p.point2, P::kSettingNumber2);
            P::Bind(b, "Color 1", p.color1, P::kSettingNumber3);
            P::Bind(b, "Color 2", p.color2, P::kSettingNumber3);
            P::Bind(b, "Color 3", p.color3, P::kSettingNumber3);
            P::Bind(b, "Color 4", p.color4, P::kSettingNumber3);
        } else {
            P::Bind(b, "Color", p.color1, P::kSettingNumber3);
        }
        if (!Parse(b, layer))
            return nullptr;
        // A solid is a ramp whose four colours are equal, so the points and amounts make no
        // difference to it. The copy has to follow Parse, which fills color1.
        if (layer.kind == P::kSolid)
            for (float* c : {p.color2, p.color3, p.color4})
                std::copy(p.color1, p.color1 + 3, c);
        MapPoint(p.point1);
        MapPoint(p.point2);
        return std::make_shared<RampFilter>(p);
    }
    case P::kSharpen: {
        float amount = 0.1f;
        P::BindScaled(b, "Amount", &amount, 0.01f, P::kSettingNumber);
        if (!Parse(b, layer))
            return nullptr;
        return std::make_shared<SharpenFilter>(in, Clamp(kSharpenAmount, amount, 0.01f));
    }
    case P::kSmoothing:
        return BuildSmoothingLayer(layer, in);
    case P::kTint: {
        TintParams p;
        p.amount[0] = 0, p.amount[1] = 0.33f, p.amount[2] = 0.66f, p.amount[3] = 1;
        const char* colours[4] = {"Color 1", "Color 2", "Color 3", "Color 4"};
        const char* points[4] = {"Point 1", "Point 2", "Point 3", "Point 4"};
        for (int i = 0; i < 4; ++i)
            P::BindScaled(b, points[i], &p.amount[i], 0.01f, P::kSettingNumber);
        for (int i = 0; i < 4; ++i)
            P::Bind(b, colours[i], p.color[i], P::kSettingNumber3);
        if (!Parse(b, layer))
            return nullptr;
        p.mode = TintLinear;
        return std::make_shared<TintFilter>(in, p);
    }
    default:
        // "Glow" and unknown keywords add nothing.
        return nullptr;
    }
}

// Works out a layer's settings, then which smoothed image serves as its key, and last whether the
// shared mask will do or a graph of its own is needed. The order of the tests matters, since each
// relies on the key left by the one before.
FilterPtr Recipe::BuildProduct(const P::Layer& layer, FilterPtr in)
{
    GraphSettings s = current_;
    // The layer starts from the current settings, but these effects begin at zero so that they
    // come from the preset's text and not from the current controls.
    s.grain = s.sharpenAmount = s.ccHueAngle = s.ccSat = s.ccBrightness = s.shineAmount = 0;
    s.sharpenMask = s.ccUseMask = 0;
    bool locked = false, maskLocked = false, sharpenMask = false, ccUseMask = false;
    float dark[3] = {0, 0, 0}, light[3] = {0, 0, 0};
    // Smoothing and mask ranges default to the current values, so a setting that the layer omits
    // follows the controls.
    float amount = s.smoothingAmount, blurring = s.blurring, contrast = s.contrast;
    float hueR = s.rangeHue, satR = s.rangeSat, valR = s.rangeVal;
    float grain = 0, sharpen = 0, ccHue = 0, ccSat = 0, ccBright = 0, shine = 0;
    std::string keySource, foreground, outputText;

    P::Bindings b;
    P::Bind(b, "Locked", &locked, P::kSettingBool);
    P::Bind(b, "Mask Locked", &maskLocked, P::kSettingBool);
    P::Bind(b, "Smoothing Amount", &amount, P::kSettingNumber);
    P::BindScaled(b, "Skin Detail Smoothing", &blurring, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Contrast Enhance", &contrast, 0.01f, P::kSettingNumber);
    P::Bind(b, "Mask/Dark Color", dark, P::kSettingNumber3);
    P::Bind(b, "Mask/Light Color", light, P::kSettingNumber3);
    P::BindScaled(b, "Mask/Hue Range", &hueR, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Mask/Saturation Range", &satR, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Mask/Value Range", &valR, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Preserve Small Detail", &grain, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Sharpen/Amount", &sharpen, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Color Correction/Adjust Hue", &ccHue, 1.0f / 360.0f, P::kSettingNumber);
    P::BindScaled(b, "Color Correction/Adjust Saturation", &ccSat, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Color Correction/Adjust Brightness", &ccBright, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Shine Removal/Amount", &shine, 0.01f, P::kSettingNumber);
    P::Bind(b, "Sharpen/Use Mask", &sharpenMask, P::kSettingBool);
    P::Bind(b, "Color Correction/Use Mask", &ccUseMask, P::kSettingBool);
    P::Bind(b, "Key Source", &keySource, P::kSettingText);
    P::Bind(b, "Foreground", &foreground, P::kSettingText);
    P::Bind(b, "Output Type", &outputText, P::kSettingText);
    if (!Parse(b, layer))
        return nullptr;

    // Values reach the filters only within the limits of the controls.
    s.smoothingAmount = Clamp(kSmoothingAmount, amount, 1.0f);
    s.blurring = Clamp(kBlurring, blurring, 0.01f);
    s.contrast = Clamp(kContrast, contrast, 0.01f);
    s.rangeHue = Clamp(kRangeHue, hueR, 0.01f);
    s.rangeSat = Clamp(kRangeSat, satR, 0.01f);
    s.rangeVal = Clamp(kRangeVal, valR, 0.01f);
    s.grain = Clamp(kGrain, grain, 0.01f);
    s.sharpenAmount = Clamp(kSharpenAmount, sharpen, 0.01f);
    s.ccHueAngle = Clamp(kCcHueAngle, ccHue, 1.0f / 360.0f);
    s.ccSat = Clamp(kCcSat, ccSat, 0.01f);
    s.ccBrightness = Clamp(kCcBrightness, ccBright, 0.01f);
    s.shineAmount = Clamp(kShineAmount, shine, 0.01f);
    s.sharpenMask = sharpenMask;
    s.ccUseMask = ccUseMask;

    // An empty name gives null, which the steps below read as "choose a key", whereas an unknown
    // name gives the source and counts as an explicit choice.
    FilterPtr key = Lookup(keySource), fore = Lookup(foreground);
    const OutputType type = ParseOutputType(outputText);
    // Without this test, a layer that omits the colour would replace the current one with the
    // black that the local starts from.
    if (b.WasRead("Mask/Dark Color"))
        for (int i = 0; i < 3; ++i)
            s.darkColor[i] = std::clamp(dark[i], 0.0f, 1.0f);
    if (b.WasRead("Mask/Light Color"))
        for (int i = 0; i < 3; ++i)
            s.lightColor[i] = std::clamp(light[i], 0.0f, 1.0f);

    // Exact comparison is enough: a near miss merely means that the shared stage isn't used as the
    // key.
    const bool sameSmoothing = s.smoothingAmount == current_.smoothingAmount && s.blurring == current_.blurring &&
                               s.contrast == current_.contrast;
    // base_ was made from the source with the current smoothing, so it fits when the layer reads
    // the source and either follows the current values or is locked to equal ones. A named key
    // takes precedence.
    if ((!locked || sameSmoothing) && base_ && in == source_ && !key)
        key = base_;
    // With no key and no smoothing settings of its own, the layer uses its input as the key. For
    // example, a product layer placed after a blur, with neither given, is keyed on the blurred
    // image.
    if (!key && !b.WasRead("Smoothing Amount") && !b.WasRead("Skin Detail Smoothing") &&
        !b.WasRead("Contrast Enhance"))
        key = in;
    // A mask that isn't locked and rests on the shared smoothing is the one already built, so the
    // node is reused instead of a second graph being made.
    if (!maskLocked && full_ && type == OutputType::Mask && (key == base_ || (in == source_ && !key)))
        return full_;
    // Has to come after sameSmoothing is worked out, which needs the layer's own values. It
    // matters when just the mask is locked: the layer's settings are then passed on, but with the
    // current smoothing.
    if (!locked) {
        s.smoothingAmount = current_.smoothingAmount;
        s.blurring = current_.blurring;
        s.contrast = current_.contrast;
    }
    GraphInputs inputs{context_.plugin, in, context_.mask};
    // The layer's settings are handed over if either lock is set. With both off the argument is
    // null, as it is for full_, and the values read above, such as grain and sharpening, aren't
    // passed on.
    return BuildFilterGraph(inputs, *context_.params, context_.cache, true, key, fore, full_, type,
                            locked || maskLocked ? &s : nullptr);
}

// An unlocked layer ignores its three stored values and follows the current settings. A locked one
// uses its own, held to the control limits, and a value it omits counts as zero before clamping.
FilterPtr Recipe::BuildSmoothingLayer(const P::Layer& layer, const FilterPtr& in)
{
    bool locked = false;
    float a = 0, b2 = 0, c = 0;
    P::Bindings b;
    P::Bind(b, "Locked", &locked, P::kSettingBool);
    P::Bind(b, "Smoothing Amount", &a, P::kSettingNumber);
    P::BindScaled(b, "Skin Detail Smoothing", &b2, 0.01f, P::kSettingNumber);
    P::BindScaled(b, "Contrast Enhance", &c, 0.01f, P::kSettingNumber);
    if (!Parse(b, layer))
        return nullptr;
    if (!locked) {
        a = current_.smoothingAmount;
        b2 = current_.blurring;
        c = current_.contrast;
    } else {
        a = Clamp(kSmoothingAmount, a, 1.0f);
        b2 = Clamp(kBlurring, b2, 0.01f);
        c = Clamp(kContrast, c, 0.01f);
    }
    const bool same = a == current_.smoothingAmount && b2 == current_.blurring && c == current_.contrast;
    // Returning the shared node itself, not an equal copy, also lets a later product layer that
    // names this one as its key match base_ by pointer and so share full_.
    if (base_ && in == source_ && (!locked || same))
        return base_;
    // Uses the bounds of this layer's input, which need not be those of the source once other
    // layers have come before it.
    const SmoothingSettings s = Smoothing(a, b2, c, in ? in->Bounds() : kEmptyRect);
    return BuildSmoothingStage(in, s, 0.0f);
}

// Picks the preset whose dark and light colours lie nearest the current ones and returns the layer
// it names. It makes no new node, just selects an existing one.
FilterPtr Recipe::BuildColorPresets(const P::Layer& layer, const FilterPtr& in)
{
    float colours[4][2][3] = {};
    std::string names[4];
    P::Bindings b;
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "Preset " + std::to_string(i + 1) + "/";
        P::Bind(b, prefix + "Dark Color", colours[i][0], P::kSettingNumber3);
        P::Bind(b, prefix + "Light Color", colours[i][1], P::kSettingNumber3);
        // The first preset has no layer name because choosing it means keeping the input.
        if (i > 0)
            P::Bind(b, prefix + "Layer", &names[i], P::kSettingText);
    }
    if (!Parse(b, layer))
        return nullptr;
    int chosen = 0;
    float best = 1e38f;
    // The distance is the sum of the absolute differences over the six colour channels. The strict
    // comparison lets the lower index win a tie: distances 0.3, 0.1, 0.1 and 0.5 choose the second
    // preset. A preset missing from the text still competes, with both its colours black.
    for (int i = 0; i < 4; ++i) {
        float d = 0;
        for (int k = 0; k < 3; ++k)
            d += std::fabs(colours[i][0][k] - static_cast<float>(current_.darkColor[k])) +
                 std::fabs(colours[i][1][k] - static_cast<float>(current_.lightColor[k]));
        if (d < best) {
            best = d;
            chosen = i;
        }
    }
    if (chosen == 0)
        return in;
    // A chosen preset without a layer keeps the input.
    FilterPtr node = Lookup(names[chosen]);
    return node ? node : in;
}

} // namespace

// The Recipe lives for this one call, so its references to current and context need not outlast
// it, and the named nodes and shared stages start afresh each time. The returned pointer keeps the
// result alive. A preset without layers returns the source itself.
FilterPtr BuildRecipeGraph(const P::Preset& preset, const GraphSettings& current, const FilterPtr& source,
                           const RecipeContext& context)
{
    Recipe recipe(current, source, context);
    return recipe.Build(preset);
}

} // namespace VQ::Skin
