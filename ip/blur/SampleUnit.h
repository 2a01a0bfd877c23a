// A sample as a float with white 1.0: the 8- and 16-bit depths divide by
// their white, the two 15-bit encodings multiply by an exact power of two,
// floats stay as they are. The domain transform's float conversion and the
// line kernels that read integer samples straight into a float derivative
// share this, so both give the same floats to the bit.
#pragma once
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

template <Depth D>
struct SampleUnit {
    // true: v / value; false: v * value (1 for floats).
    static constexpr bool kDivide = D == Depth::U8 || D == Depth::U16;
    static constexpr float kValue = D == Depth::U8    ? 255.0f
                                    : D == Depth::U16 ? 65535.0f
                                    : D == Depth::S16 ? 6.103515625e-05f
                                    : D == Depth::U15 ? 3.0517578125e-05f
                                                      : 1.0f;
};

template <Depth D>
inline float ToUnitFloat(float v)
{
    if constexpr (D == Depth::F)
        return v;
    else if constexpr (SampleUnit<D>::kDivide)
        return v / SampleUnit<D>::kValue;
    else
        return v * SampleUnit<D>::kValue;
}

} // namespace VQ::IP
