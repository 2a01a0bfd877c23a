// The smoothing measures of support/SkinMeasures.h over the toolkit's images
// (a screen shot, an image file read back).
#pragma once
#include <wx/image.h>

#include "support/SkinMeasures.h"

namespace VQ::Testing {

template <>
struct LumaOf<wxImage> {
    static double At(const wxImage& im, int x, int y)
    {
        return 0.299 * im.GetRed(x, y) + 0.587 * im.GetGreen(x, y) + 0.114 * im.GetBlue(x, y);
    }
};

} // namespace VQ::Testing
