// Settings text: every binding type, including scaled numbers; parsed values
// must be finite and the cursor must only move forward inside the text.
#include <cmath>
#include <cstdint>
#include <string>

#include "skin/Presets.h"

using namespace VQ::Skin::Presets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    bool b = false;
    int32_t i = 0;
    float n = 0, s = 0, two[2] = {0, 0}, three[3] = {0, 0, 0};
    std::string t;
    Bindings bindings;
    Bind(bindings, "b", &b, kSettingBool);
    Bind(bindings, "i", &i, kSettingInt);
    Bind(bindings, "n", &n, kSettingNumber);
    BindScaled(bindings, "s", &s, 1e30f, kSettingNumber);
    Bind(bindings, "two", two, kSettingNumber2);
    Bind(bindings, "Mask/Dark Color", three, kSettingNumber3);
    Bind(bindings, "t", &t, kSettingText);
    Bind(bindings, "x", nullptr, 99);
    std::string_view c(text);
    ParseSettings(bindings, c);
    if (c.data() < text.data() || c.data() + c.size() != text.data() + text.size())
        __builtin_trap();
    for (float v : {n, s, two[0], two[1], three[0], three[1], three[2]})
        if (!std::isfinite(v))
            __builtin_trap();
    // Every token read moves the cursor, so these loops end.
    for (char delim : {' ', '='}) {
        std::string_view d(text);
        while (!d.empty())
            ReadToken(d, delim);
    }
    return 0;
}
