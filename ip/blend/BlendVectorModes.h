// Which blend modes the vector builds render themselves. Every other mode
// falls through to the generic build; a mode joins this list together with
// its operator in BlendVectorKernels.h.
#pragma once
#include <cstdint>

#include "ip/blend/BlendMode.h"

namespace VQ::IP {

constexpr bool BlendModeVectorBuilt(int32_t mode)
{
    switch (mode) {
    case kBlendNormal:
    case kBlendBehind:
    case kBlendDarken:
    case kBlendLighten:
    case kBlendMultiply:
    case kBlendScreen:
    case kBlendAdd:
    case kBlendSubtract:
    case kBlendAverage:
    case kBlendDifference:
    case kBlendClassicDifference:
    case kBlendExclusion:
    case kBlendNegation:
    case kBlendDivide:
    case kBlendLinearBurn:
    case kBlendLinearDodge:
    case kBlendPhoenix:
        return true;
    default:
        // A value outside 0-42 renders as Normal.
        return static_cast<uint32_t>(mode) >= static_cast<uint32_t>(kBlendModeCount);
    }
}

} // namespace VQ::IP
