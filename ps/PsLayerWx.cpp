// The plug-in layer's exchange with the toolkit's images, for the preset
// thumbnails of the parameter dialog.
#include <wx/image.h>

#include <algorithm>

#include "ps/PsLayer.h"

namespace VQ::Host::PS {

void Layer::ExportWxImageRgb(wxImage& image) const
{
    if (!data || !image.IsOk())
        return;
    const int w = std::min(image.GetWidth(), rect.x1 - rect.x0);
    const int h = std::min(image.GetHeight(), rect.y1 - rect.y0);
    // A plane the layer lacks falls back to offset 0, so a grey layer puts its one sample in red,
    // green and blue alike.
    const int32_t second = planes > 1 ? planeBytes : 0, third = planes > 2 ? 2 * planeBytes : 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // data points at the pixel (rect.x0, rect.y0), so image pixel (0, 0) takes the layer's
            // top left corner wherever the rectangle lies.
            const uint8_t* p = data + int64_t(y) * rowStride + int64_t(x) * colBytes;
            image.SetRGB(x, y, p[0], p[second], p[third]);
        }
}

void Layer::ImportWxImageRgb(const wxImage& image)
{
    const int w = image.GetWidth(), h = image.GetHeight();
    Allocate({0, 0, w, h}, 8, 4);
    if (!data)
        return;
    const unsigned char* rgb = image.GetData();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = PixelAddress(x, y);
            // The toolkit packs three bytes per pixel without row padding: in an image 10 wide,
            // pixel (2, 1) starts at byte (10 + 2) * 3 = 36.
            const unsigned char* q = rgb + (size_t(y) * size_t(w) + size_t(x)) * 3;
            for (int c = 0; c < 3; ++c)
                p[int64_t(c) * planeBytes] = q[c];
            if (planes > 3)
                p[int64_t(3) * planeBytes] = 255;
        }
}

} // namespace VQ::Host::PS
