// Brightness and contrast as a levels map: contrast narrows (or, below 0,
// compresses) the range around the middle grey, brightness shifts the output
// range.
#pragma once
#include "ip/colour/BalanceFilter.h"

namespace VQ::IP {

class BrightnessContrastFilter : public BalanceFilter {
public:
    BrightnessContrastFilter(const FilterPtr& input, float brightness, float contrast, bool clamp);

    float brightness;
    float contrast;

    // The map is derived from brightness and contrast alone, so a folded-in
    // range map would be lost: this node absorbs nothing.
    int Merge(const FilterPtr&) override { return 0; }
    bool Equals(const FilterBase& other) const override;
    const char* Name() const override { return "brightness/contrast"; }
    int PassThroughInput() override;
    ScaleOffsetPair ScaleOffset() const override;
};

} // namespace VQ::IP
