// Turns a rendered buffer into an 8-bit picture (the preset thumbnails).
#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/core/AppHost.h"

namespace VQ::Host::App {

namespace {
unsigned char To8(const uint8_t* p, int bits)
{
    if (bits == 8)
        return *p;
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
    }
    float f;
    std::memcpy(&f, p, 4);
    if (!(f > 0.0f))
        return 0;
    if (f >= 1.0f)
        return 255;
    return static_cast<unsigned char>(std::lround(f * 255.0f));
}
} // namespace

void Layer::ExportWxImageRgb(wxImage& image) const
{
    const int w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    if (w <= 0 || h <= 0 || !data)
        return;
    const int step = bits / 8;
    for (int i = 0; i < h; ++i) {
        const uint8_t* row = data + static_cast<int64_t>(i) * rowStride;
        for (int j = 0; j < w; ++j) {
            const uint8_t* px = row + static_cast<int64_t>(j) * PixelBytes();
            image.SetRGB(j, i, To8(px, bits), To8(px + step, bits), To8(px + 2 * step, bits));
        }
    }
}

} // namespace VQ::Host::App
