// The automatic balance's histogram bin on CUDA, written once for the kernel
// and for the host tests, so that a device gather gives the CPU's bins.
// The CPU bins a pixel by its brightest colour sample v in the layer's own
// levels: v x 255 / white, held to 0..255 and truncated, with white 255,
// 16384 (signed 16-bit), 32768 or 65535. On the device a 16-bit sample is
// either that level (native formats, the record's scale carrying the white)
// or its full-range conversion (scale 1); either way the layer's level is
// the nearest whole level of the unit value times the layer's white, since
// the device's steps are at least as fine as the layer's. A full-range
// unsigned 16-bit buffer does not tell a 15-bit layer from a 16-bit one:
// the program of a 15-bit layer names that white itself.
#pragma once

#if defined(__CUDACC__)
#define VQ_BIN_HD __host__ __device__ inline
#else
#include <cmath>
#define VQ_BIN_HD inline
#endif

namespace VqBalance {

// The white level of the CPU's layers for a device sample type whose range
// is full (255, 32767 or 65535, 1 for floating point) and a record scale:
// signed 16-bit layers are always 16384; unsigned 16-bit ones are 32768 or
// 65535, which native formats carry in the scale (1 otherwise). Floating
// point has no levels (0).
VQ_BIN_HD float LayerWhite(float full, float scale)
{
    if (full == 32767.0f)
        return 16384.0f;
    if (full == 65535.0f)
        return rintf(full * scale) == 32768.0f ? 32768.0f : 65535.0f;
    return full == 255.0f ? 255.0f : 0.0f;
}

// The bin of a pixel whose brightest colour sample, no less than 0, is
// `stored` on the device, for the type's full range, the record's scale and
// the layer's white (0 for floating point).
VQ_BIN_HD unsigned HistogramBin(float stored, float full, float scale, float white)
{
    float b;
    if (white > 0.0f) {
        const float level = rintf(stored / (full * scale) * white);
        b = (level * 255.0f) / white;
    } else {
        b = stored * 255.0f;
    }
    if (b > 255.0f)
        b = 255.0f;
    if (!(b >= 0.0f))
        b = 0.0f;
    return unsigned(b);
}

} // namespace VqBalance
