// Exact IEEE conversions between half and single floats: round to nearest
// with ties to even, NaN to 0xFFFF, overflow to infinity.
#pragma once
#include <cstdint>

namespace VQ::GPGPU {

float HalfToFloat(uint16_t h);
uint16_t FloatToHalf(float x);

} // namespace VQ::GPGPU
