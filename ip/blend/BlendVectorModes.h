// Which blend modes the vector builds render themselves. A mode joins this
// list together with its operator in BlendVectorKernels.h; a mode not listed
// falls through to the generic build.
#pragma once
#include <cstdint>

#include "ip/blend/BlendMode.h"

namespace VQ::IP {

// Every mode is built; a value outside 0-42 renders as Normal.
constexpr bool BlendModeVectorBuilt(int32_t mode)
{
    (void)mode;
    return true;
}

} // namespace VQ::IP
