// Preset file text: layers, tokens and the layer-name map, then the preset
// applied to the skin parameters through the settings parser.
#include <cstdint>
#include <string>

#include "skin/Presets.h"

using namespace VQ::Skin::Presets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Preset preset;
    preset.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    // The bound is tested first, so a bad index traps before it is used on the layers.
    for (const auto& [name, index] : preset.layerNames)
        if (index >= preset.layers.size() || preset.layers[index].name != name)
            __builtin_trap();
    (void)preset.FindLayer(kProduct, {}, "Locked=true");
    (void)preset.FindLayer(kSmoothing, "a", "Locked=true", "\"Mask Locked\"=true");
    // Fresh targets for each layer, so no value carries over; the bindings are given their
    // addresses, and the three-number setting needs room for three floats.
    for (const auto& l : preset.layers) {
        float n = 0, three[3] = {0, 0, 0};
        bool b = false;
        std::string t;
        Bindings bindings;
        Bind(bindings, "Smoothing Amount", &n, kSettingNumber);
        Bind(bindings, "Mask/Dark Color", three, kSettingNumber3);
        Bind(bindings, "Locked", &b, kSettingBool);
        Bind(bindings, "Output Type", &t, kSettingText);
        // ParseSettings moves the view it is given, so it gets a local one and the layer keeps its
        // text.
        std::string_view c(l.settings);
        ParseSettings(bindings, c);
    }
    return 0;
}
