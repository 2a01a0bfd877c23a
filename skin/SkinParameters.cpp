#include "skin/SkinParameters.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "host/Utilities.h"

namespace VQ::Skin {

using namespace VQ::Host::Param;

namespace {

Parameter Keyed(Parameter p, const char* key)
{
    p.key = key;
    return p;
}

} // namespace

void DefineParameters(Parameters& params, Presets::Store& store, bool gpuOptionFlag)
{
    auto add = [&params](Parameter p, const char* key) { params.Add(Keyed(std::move(p), key)); };
    const LabelPair none{};

    add(MakeNumber(Label("Smoothing Amount"), 20, 0, 100, 0, 200, 0x40004), "smoothingAmount");
    add(MakeNumber(Label("Skin Detail Smoothing"), 15, -100, 100, -400, 100, 0x40000), "blurring");
    add(MakeNumber(Label("Contrast Enhance"), 100, 0, 100, 0x40000), "contrast");
    add(MakeGroupStart(Label("Info Only"), 0x100), "infoGroupStart");
    add(MakePoint(Label("Bounds 1"), {0, 0}, 0x40001), "bounds1");
    add(MakePoint(Label("Bounds 2"), {1, 1}, 0x40001), "bounds2");
    add(MakeGroupEnd(none, 0), "infoGroupEnd");
    add(MakeGroupStart(Label("Mask"), 0), "keyGroupStart");
    {
        Parameter mode = MakeChoice(Label("Mode"), 0, 0x2000);
        for (const char* item : {"Off", "Set Color", "Add Color", "Background"})
            mode.AddChoice(Label(item), 0);
        add(mode, "mode");
    }
    add(MakePlaceholder(), "");
    add(MakeBool(Label("Show Mask"), false, 0x800), "showMask1");
    add(MakeColour(Label("Dark Color"), {222 / 255.0, 180 / 255.0, 166 / 255.0}, 0x40000), "darkColor");
    add(MakeColour(Label("Light Color"), {255 / 255.0, 202 / 255.0, 176 / 255.0}, 0x40000), "lightColor");
    add(MakeNumber(Label("Hue Range"), 8, 0, 100, 0x40001), "rangeHue");
    add(MakeNumber(Label("Saturation Range"), 15, 0, 100, 0x40001), "rangeSat");
    add(MakeNumber(Label("Value Range"), 15, 0, 100, 0x40001), "rangeVal");
    add(MakeLayerInput(Label("Mask Input"), 0, INT32_MAX, 0), "mask");
    {
        Parameter channel = MakeChoice(Label("Mask Channel"), 0, 0);
        for (const char* item : {"Luminance", "Layer Transparency"})
            channel.AddChoice(Label(item), 0);
        add(channel, "maskChannel");
    }
    add(MakeBool(Label("Mask Invert"), false, 0), "maskInvert");
    add(MakePlaceholder(), "");
    add(MakePlaceholder(), "");
    add(MakePlaceholder(), "");
    add(MakeGroupEnd(none, 0), "keyGroupEnd");
    add(MakeNumber(Label("Preserve Small Detail"), 75, 0, 100, 0x40001), "grain");
    add(MakeGroupStart(Label("Sharpen"), 0x100), "sharpenGroupStart");
    add(MakeBool(Label("Use Mask"), false, 0x40000), "sharpenMask");
    add(MakeNumber(Label("Amount"), 0, 0, 100, 0, 300, 0x40000), "sharpenAmount");
    add(MakeGroupEnd(none, 0), "sharpenGroupEnd");
    add(MakeGroupStart(Label("Color Correction"), 0x100), "ccGroupStart");
    add(MakeBool(Label("Use Mask"), false, 0x40000), "ccUseMask");
    add(MakeNumber(Label("Adjust Hue"), 0, -50, 50, -360, 360, 0x40002), "ccHueAngle");
    add(MakeNumber(Label("Adjust Saturation"), 0, -100, 100, 0x40000), "ccSat");
    add(MakeNumber(Label("Adjust Brightness"), 0, -100, 100, 0x40000), "ccBrightness");
    add(MakeGroupEnd(none, 0), "ccGroupEnd");
    {
        LabelPair noneItem = Label("None");
        Parameter preset = MakeTextChoice(Label("Preset"), noneItem.label, 0x400);
        preset.AddChoice(noneItem, 0);
        for (const auto& name : store.GetNames())
            preset.AddChoice({name, name}, 0);
        add(preset, "preset");
    }
    add(MakeGroupStart(Label("Shine Removal"), 0x100), "shineGroupStart");
    add(MakeNumber(Label("Amount"), 0, 0, 100, 0x40000), "shineAmount");
    add(MakeGroupEnd(none, 0), "shineGroupEnd");
    add(MakePlaceholder(), "");
    add(MakeBool(Label("Use GPU"), true, gpuOptionFlag ? 0x450 : 0x440), "useGPU");
    add(MakeBool(Label("Auto-Mask"), true, 0x800), "autoMask");
    add(MakeBool(Label("Auto-Setup"), true, 0x800), "autoSetup");
    add(MakeNumber(Label("Edge Width"), 0, 0, 100, 0x40004), "edgeWidth");
}

const char* ScriptingKey(int index)
{
    static const char* const keys[kSkinParamCount] = {
        "VlBa", "VlBx", "VlBc", "",     "VlB1", "VlB2", "",     "",     "",     "VlSp", "VlSm",
        "VlC1", "VlC2", "VlT1", "VlT2", "VlT3", "VlMa", "VlMc", "VlMi", "",     "VlPf", "VlPi",
        "",     "VlGr", "",     "Vlsm", "Vlss", "",     "",     "VlcM", "VlcH", "VlcS", "VlcB",
        "",     "Vlpr", "",     "VlIs", "",     "",     "VlGP", "VlAm", "VlAs", "",
    };
    return index >= 0 && index < kSkinParamCount ? keys[index] : "";
}

float ClampToRecord(const Parameters& params, int index, float value, float factor)
{
    const Parameter& r = params[index];
    double lo = r.slots[Parameter::kMin].d[0] * factor, hi = r.slots[Parameter::kMax].d[0] * factor;
    if (lo > hi)
        std::swap(lo, hi);
    if (!std::isfinite(value))
        return static_cast<float>(r.slots[Parameter::kDefault].d[0] * factor);
    return static_cast<float>(std::clamp(static_cast<double>(value), lo, hi));
}

void ParameterChanged(Parameters& params, int index, Presets::Store& store, bool gpuOptionEnabled)
{
    if (index < 0 || index == kUseGPU)
        params.SetApplicable(gpuOptionEnabled, kUseGPU);
    if (index != kPreset)
        return;

    namespace P = Presets;
    // The working values start at the table's defaults, so "None" and a name
    // the store does not know both reset the eleven records.
    float smoothing = 20, blurring = 15, contrast = 100, grain = 75, sharpen = 0;
    float hue = 0, sat = 0, bright = 0, shine = 0;
    bool sharpenMask = false, ccMask = false;

    size_t i = store.Find(params.GetText(kPreset));
    if (i > 0) {
        if (const P::Preset* preset = store.GetPreset(i - 1)) {
            bool locked = false, maskLocked = false;
            float dark[3] = {0, 0, 0}, light[3] = {0, 0, 0}, hueRange = 0, satRange = 0, valRange = 0;
            std::string keySource, foreground, outputType;

            P::Bindings b;
            P::Bind(b, "Locked", &locked, P::kSettingBool);
            P::Bind(b, "Smoothing Amount", &smoothing, P::kSettingNumber);
            P::Bind(b, "Skin Detail Smoothing", &blurring, P::kSettingNumber);
            P::Bind(b, "Contrast Enhance", &contrast, P::kSettingNumber);
            if (const P::Layer* l = preset->FindLayer(P::kSmoothing, {}, "Locked=true", "\"Mask Locked\"=true")) {
                std::string_view c(l->settings);
                P::ParseSettings(b, c);
            }
            P::Bind(b, "Mask Locked", &maskLocked, P::kSettingBool);
            P::Bind(b, "Mask/Dark Color", dark, P::kSettingNumber3);
            P::Bind(b, "Mask/Light Color", light, P::kSettingNumber3);
            P::Bind(b, "Mask/Hue Range", &hueRange, P::kSettingNumber);
            P::Bind(b, "Mask/Saturation Range", &satRange, P::kSettingNumber);
            P::Bind(b, "Mask/Value Range", &valRange, P::kSettingNumber);
            P::Bind(b, "Key Source", &keySource, P::kSettingText);
            P::Bind(b, "Foreground", &foreground, P::kSettingText);
            P::Bind(b, "Output Type", &outputType, P::kSettingText);
            P::Bind(b, "Preserve Small Detail", &grain, P::kSettingNumber);
            P::Bind(b, "Sharpen/Amount", &sharpen, P::kSettingNumber);
            P::Bind(b, "Color Correction/Adjust Hue", &hue, P::kSettingNumber);
            P::Bind(b, "Color Correction/Adjust Saturation", &sat, P::kSettingNumber);
            P::Bind(b, "Color Correction/Adjust Brightness", &bright, P::kSettingNumber);
            P::Bind(b, "Shine Removal/Amount", &shine, P::kSettingNumber);
            P::Bind(b, "Sharpen/Use Mask", &sharpenMask, P::kSettingBool);
            P::Bind(b, "Color Correction/Use Mask", &ccMask, P::kSettingBool);
            if (const P::Layer* l = preset->FindLayer(P::kProduct, {}, "Locked=true")) {
                std::string_view c(l->settings);
                P::ParseSettings(b, c);
            }
        }
    }

    // SetNumber holds each value to its record's limits.
    params.SetNumber(smoothing, kSmoothingAmount);
    params.SetNumber(blurring, kBlurring);
    params.SetNumber(contrast, kContrast);
    params.SetNumber(grain, kGrain);
    params.SetNumber(sharpen, kSharpenAmount);
    params.SetNumber(hue, kCcHueAngle);
    params.SetNumber(sat, kCcSat);
    params.SetNumber(bright, kCcBrightness);
    params.SetNumber(shine, kShineAmount);
    params.SetBool(sharpenMask, kSharpenMask);
    params.SetBool(ccMask, kCcUseMask);
}

} // namespace VQ::Skin
