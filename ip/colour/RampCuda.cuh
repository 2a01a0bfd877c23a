// One pixel of the CUDA programs "Ramp" and "Solid". The ramp: a four-colour
// gradient along a direction from a starting point, the colour at position
// t = (x - point) . direction blended between the colours k1..k4 (unit
// values) at 0, amount1, amount2 and 1, alpha at white. The fill: one
// colour, alpha given. Both store truncated, as the processor does.
#pragma once
#include "gpgpu/CudaSamples.cuh"

namespace VqRamp {

VQ_HD inline float Blend(float a, float b, float u) { return (b - a) * u + a; }

// The value at ramp position t of one channel whose colours 1..4 are k1..k4
// (at 0, amount1, amount2 and 1). The processor's generic ramp calls it too.
VQ_HD inline float RampValue(float t, float amount1, float amount2, float k1, float k2, float k3, float k4)
{
    if (t <= 0)
        return k1;
    if (t >= 1)
        return k4;
    if (t < amount1)
        return Blend(k1, k2, t / amount1);
    if (t < amount2)
        return Blend(k2, k3, (t - amount1) / (amount2 - amount1));
    return Blend(k3, k4, (t - amount2) / (1 - amount2));
}

// Channel c at ramp position t; colours holds colours 1..4, four floats
// each.
VQ_HD inline float RampColour(float t, int c, float amount1, float amount2, const float* colours)
{
    return RampValue(t, amount1, amount2, colours[c], colours[4 + c], colours[8 + c], colours[12 + c]);
}

template <int R, int G, int B, int A, class T>
VQ_HD inline void RampPixel(const BufferData& out, int x, int y, float amount1, float amount2, float px, float py,
                            float dx, float dy, const float* colours)
{
    const float t = (float(x) - px) * dx + (float(y) - py) * dy;
    const float white = SampleWhite<T>(out);
    T* o = PixelAt<T, 4>(out, x, y);
    o[R] = StoreTruncated<T>(out, RampColour(t, 0, amount1, amount2, colours) * white);
    o[G] = StoreTruncated<T>(out, RampColour(t, 1, amount1, amount2, colours) * white);
    o[B] = StoreTruncated<T>(out, RampColour(t, 2, amount1, amount2, colours) * white);
    o[A] = StoreTruncated<T>(out, white);
}

// colour: red, green, blue and alpha as unit values.
template <int R, int G, int B, int A, class T>
VQ_HD inline void SolidPixel(const BufferData& out, int x, int y, const float* colour)
{
    const float white = SampleWhite<T>(out);
    T* o = PixelAt<T, 4>(out, x, y);
    o[R] = StoreTruncated<T>(out, colour[0] * white);
    o[G] = StoreTruncated<T>(out, colour[1] * white);
    o[B] = StoreTruncated<T>(out, colour[2] * white);
    o[A] = StoreTruncated<T>(out, colour[3] * white);
}

} // namespace VqRamp
