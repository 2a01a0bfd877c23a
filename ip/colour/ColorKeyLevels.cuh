// How the colour keys on CUDA turn the key into stored samples, written once
// for the kernels and for the host tests: as the processor's vector builds
// do (every x86-64 processor runs those), so that a device render keeps to
// their levels. Stored samples become unit values by the single-precision
// reciprocal of white; a mix moves the first value towards the second by
// the key in unit values; a unit value is stored as its level: times white,
// saturated (NaN to the lower end) and rounded to nearest, ties to even.
#pragma once

#if defined(__CUDACC__)
#define VQ_KEY_HD __host__ __device__ inline
#else
#include <cmath>
#define VQ_KEY_HD inline
#endif

namespace VqColorKey {

// The range of a type's stored levels: white, the largest level (white for
// the unsigned types, 32767 for signed 16-bit samples) and the lowest.
struct Levels {
    float white;
    float reciprocal;  // 1 / white in single precision
    float lo;
    float hi;
};

VQ_KEY_HD Levels LevelsOf(float white, bool isSigned)
{
    Levels l;
    l.white = white;
    l.reciprocal = 1.0f / white;
    l.lo = isSigned ? -32768.0f : 0.0f;
    l.hi = isSigned ? 32767.0f : white;
    return l;
}

VQ_KEY_HD float Unit(const Levels& l, float stored) { return stored * l.reciprocal; }

// The first value moved towards the second by k.
VQ_KEY_HD float Mix(float a, float b, float k) { return (b - a) * k + a; }

VQ_KEY_HD float Level(const Levels& l, float unit)
{
    float v = unit * l.white;
    v = l.hi < v ? l.hi : v;
    if (!(v > l.lo))
        v = l.lo;
    return rintf(v);
}

// The stored level of a mix of two stored samples.
VQ_KEY_HD float MixLevel(const Levels& l, float a, float b, float k)
{
    return Level(l, Mix(Unit(l, a), Unit(l, b), k));
}

} // namespace VqColorKey
