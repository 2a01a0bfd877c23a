// Cubic resampling of a four-channel image to an exact size: a separable
// Mitchell-Netravali filter tabulated in 257 phases per source pixel, run in
// horizontal slices on the host's parallel-for. The face detector uses it to
// fit the analysis image to its input size.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"

namespace VQ::Host {

// The source of a resampling: four samples a pixel in memory order; row y
// starts at data + y * rowStride.
struct ResampleSource {
    const uint8_t* data = nullptr;
    int32_t rowStride = 0;
    int32_t bitsPerChannel = 8;  // 16 and 32 (float) stay; anything else reads as 8
    int32_t width = 0;
    int32_t height = 0;
};

// The filter of one axis for one scale (source pixels per destination pixel).
struct ResampleKernel {
    static constexpr int kPhases = 257;

    ResampleKernel(VQ::IP::Host& host, float B, float C, float scale);

    float scale;
    float width;   // max(scale, 1): the stretch when shrinking
    float offset;  // the first tap relative to the mapped centre, -2 * width
    int64_t taps;
    VQ::IP::Memory weights;  // kPhases rows of taps floats
    int64_t counts[kPhases];  // taps up to the last non-zero weight, at least 1

    const float* Phase(int p) const { return reinterpret_cast<const float*>(weights->Data()) + p * taps; }
};

// The window of one output position along one axis: first source index,
// fractional offset and phase; Advance steps to the next output position.
struct ResampleWindow {
    int64_t e;
    float g;
    float s;

    ResampleWindow(float b, float s);
    int Phase() const;
    void Advance();
};

// Scales source to exactly width x height; both must be at least 2 (the
// corner pixels map onto the corner pixels). Throws VQ::Exception otherwise.
VQ::IP::LayerPtr ResampleImage(VQ::IP::Host& host, const ResampleSource& source, int32_t width, int32_t height);

} // namespace VQ::Host
