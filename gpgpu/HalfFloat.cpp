// Half <-> float, bit by bit, so that every build gives the same halves.
#include "gpgpu/HalfFloat.h"

#include <cstring>

namespace VQ::GPGPU {

namespace {
uint32_t Bits(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
float FromBits(uint32_t b)
{
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}
} // namespace

float HalfToFloat(uint16_t h)
{
    const uint32_t sign = (h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 31;
    uint32_t m = h & 1023;
    if (e == 31)
        return FromBits(sign | (255u << 23) | (m << 13));
    if (e != 0)
        return FromBits(sign | ((e + 112) << 23) | (m << 13));
    if (m == 0)
        return FromBits(sign);
    // A subnormal half is a normal float: shift the leading one up to bit 10.
    int k = 0;
    while (!(m & 0x200)) {
        m <<= 1;
        ++k;
    }
    const uint32_t exponent = static_cast<uint32_t>(112 - k);
    const uint32_t mantissa = (m << 1) & 1023;
    return FromBits(sign | (exponent << 23) | (mantissa << 13));
}

uint16_t FloatToHalf(float x)
{
    const uint32_t bits = Bits(x);
    if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu))
        return 0xFFFF;
    const uint16_t sign = (bits & 0x80000000u) ? 0x8000 : 0;
    if (x >= 65520.0f || x <= -65520.0f)
        return sign | 0x7C00;
    const uint32_t b = bits & 0x7FFFFFFFu;
    const float a = FromBits(b);
    if (a <= 2.98023223876953125e-8f)  // 2^-25
        return sign;
    if (a < 6.103515625e-5f)  // 2^-14: adding 0.5 leaves the multiple of 2^-24 in the low bits
        return sign | static_cast<uint16_t>(Bits(a + 0.5f) & 0xFFFF);
    return sign | static_cast<uint16_t>((b + 0xFFF + ((b >> 13) & 1) - 0x38000000u) >> 13);
}

} // namespace VQ::GPGPU
