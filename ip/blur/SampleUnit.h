// A sample as a float with white 1.0: the 8- and 16-bit depths divide by
// their white, the two 15-bit encodings multiply by an exact power of two,
// floats stay as they are. The domain transform's float conversion and the
// line kernels that read integer samples straight into a float derivative
// share this, so both give the same floats to the bit.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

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

// The same floats without a division, for the vector loads: the sample
// times the unit in double precision, rounded once to float. For every 8-
// and 16-bit sample this is the float quotient exactly (a test checks each
// value); the 15-bit units are powers of two, exact either way.
template <Depth D>
inline constexpr double kUnitProduct = D == Depth::U8    ? 1.0 / 255.0
                                       : D == Depth::U16 ? 1.0 / 65535.0
                                       : D == Depth::S16 ? 6.103515625e-05
                                       : D == Depth::U15 ? 3.0517578125e-05
                                                         : 1.0;

template <Depth D>
inline float ToUnitFloatByProduct(int32_t v)
{
    return static_cast<float>(static_cast<double>(v) * kUnitProduct<D>);
}

template <Depth D>
constexpr float ToUnitFloat(float v)
{
    if constexpr (D == Depth::F)
        return v;
    else if constexpr (SampleUnit<D>::kDivide)
        return v / SampleUnit<D>::kValue;
    else
        return v * SampleUnit<D>::kValue;
}

// Every 8-bit sample's float as a double, for loads that look it up.
inline constexpr std::array<double, 256> kUnitTable8 = [] {
    std::array<double, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[static_cast<size_t>(v)] = static_cast<double>(ToUnitFloat<Depth::U8>(static_cast<float>(v)));
    return t;
}();

} // namespace VQ::IP
