/*
 * Derives a levels map from brightness and contrast and hands it to the base filter through
 * ScaleOffset, whose own ranges are set to identity. Equality and pass-through combine the base's
 * answer with the two fields.
 */
#include "ip/colour/BrightnessContrastFilter.h"

#include <typeinfo>

namespace VQ::IP {

BrightnessContrastFilter::BrightnessContrastFilter(const FilterPtr& input, float b, float c, bool clampResult)
    : BalanceFilter(input, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, false), brightness(b), contrast(c)
{
    clamp = clampResult;
}

ScaleOffsetPair BrightnessContrastFilter::ScaleOffset() const
{
    // Brightness 1 shifts the output by 100/255, about 0.392.
    float B = brightness * 100.0f;
    B = B / 255.0f;
    const float c = contrast;
    // Contrast 0.5 gives h = 0.25: input 0.25..0.75 covers the whole output range. NaN also lands
    // here.
    if (!(c < 0.0f)) {
        float h = (1.0f - c) * 0.5f;
        return LinearMapFromRanges(0.5f - h, 0.5f + h, 0.0f + B, 1.0f + B);
    }
    // Contrast -0.5 gives h = 0.25: the whole input is squeezed into 0.25..0.75, plus B.
    float h = (c + 1.0f) * 0.5f;
    return LinearMapFromRanges(0.0f, 1.0f, (0.5f - h) + B, (h + 0.5f) + B);
}

bool BrightnessContrastFilter::Equals(const FilterBase& other) const
{
    if (!BalanceFilter::Equals(other))
        return false;
    const auto& o = static_cast<const BrightnessContrastFilter&>(other);
    return brightness == o.brightness && contrast == o.contrast;
}

int BrightnessContrastFilter::PassThroughInput()
{
    if (brightness == 0.0f && contrast == 0.0f && BalanceFilter::PassThroughInput() == 0)
        return 0;
    return -1;
}

} // namespace VQ::IP
