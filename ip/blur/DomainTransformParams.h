// The parameters of an edge-aware domain-transform blur, as the skin graph
// builds them.
#pragma once
#include <cstdint>

namespace VQ::IP {

struct DomainTransformParams {
    float sigmaX = 0.0f;      // spatial standard deviation along x, in pixels
    float sigmaY = 0.0f;      // along y
    float sigmaRange = 0.0f;  // range standard deviation (full intensity = 1)
    uint64_t iterations = 0;  // the skin graph uses 3

    DomainTransformParams() = default;
    DomainTransformParams(float sx, float sy, float range, uint64_t n)
        : sigmaX(sx), sigmaY(sy), sigmaRange(range), iterations(n)
    {
    }
};

} // namespace VQ::IP
