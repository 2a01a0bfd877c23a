// Documents for the plug-in's tests made of the sample portrait as the
// application reads it: mirrored out at its edges to any size, so that a
// large document still holds a face everywhere.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/core/AppHost.h"
#include "editor/TestEditor.h"

namespace VQ::Testing {

// The portrait (original, 512 x 512) mirrored out to w x h as a document of
// the depth (16 bits:
// the editor's white 32768) with or without transparency (a ramp of its own).
inline Document Mirrored(const VQ::Host::App::Layer& original, int32_t w, int32_t h, int32_t bits, bool transparency)
{
    auto mirror = [](int32_t v) {
        v %= 1024;
        return v < 512 ? v : 1023 - v;
    };
    Document d;
    d.width = w;
    d.height = h;
    d.bits = bits;
    d.mode = bits == 16 ? plugInModeRGB48 : plugInModeRGBColor;
    d.transparency = transparency;
    d.planes = transparency ? 4 : 3;
    d.pixels.resize(size_t(w) * size_t(h) * size_t(d.planes) * d.Sample());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t p = 0; p < d.planes; ++p) {
                const int v = p < 3 ? original.PixelAddress(mirror(x), mirror(y))[p] : 150 + (x * 7 + y) % 106;
                if (bits == 8) {
                    *d.At(x, y, p) = uint8_t(v);
                } else {
                    const uint16_t deep = uint16_t(std::lround(v * 32768.0 / 255));
                    std::memcpy(d.At(x, y, p), &deep, 2);
                }
            }
    return d;
}

// Replaces the colour planes of d with skin-coloured waves without a face:
// the automatic set-up smooths such a photograph at the scale of the whole
// image, and every tile's margin reaches across all of it.
inline void Faceless(Document& d)
{
    for (int32_t y = 0; y < d.height; ++y)
        for (int32_t x = 0; x < d.width; ++x)
            for (int32_t p = 0; p < 3; ++p) {
                const int v = int(std::lround(200 - 40 * p + 25 * std::sin((x + 2 * y + 300 * p) / 90.0)));
                if (d.bits == 8) {
                    *d.At(x, y, p) = uint8_t(v);
                } else {
                    const uint16_t deep = uint16_t(v * 128);
                    std::memcpy(d.At(x, y, p), &deep, 2);
                }
            }
}

} // namespace VQ::Testing
