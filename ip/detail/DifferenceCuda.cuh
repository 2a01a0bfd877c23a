// One pixel of the CUDA program "Difference": the absolute difference of two
// layers per channel, alpha included, both read at the output's coordinates;
// a pixel outside either input is left as it is. Unsigned results cannot
// leave the type's range; signed 16-bit ones saturate at 32767, half results
// round to the nearest half.
#pragma once
#include "gpgpu/CudaSamples.cuh"

namespace VqDifference {

template <class T> VQ_HD inline T AbsDiff(T a, T b) { return a > b ? T(a - b) : T(b - a); }
template <> VQ_HD inline short AbsDiff(short a, short b)
{
    const int d = int(a) - int(b);
    const int m = d < 0 ? -d : d;
    return short(m > 32767 ? 32767 : m);
}
template <> VQ_HD inline SampleHalf AbsDiff(SampleHalf a, SampleHalf b)
{
    return HalfOf(fabsf(HalfValue(a) - HalfValue(b)));
}
template <> VQ_HD inline float AbsDiff(float a, float b) { return fabsf(a - b); }

template <class T, int N>
VQ_HD inline void DifferencePixel(const BufferData& out, const TextureData& a, const TextureData& b, int x, int y)
{
    if (!Inside(a.data, x, y) || !Inside(b.data, x, y))
        return;
    const T* p = PixelAt<T, N>(a.data, x, y);
    const T* q = PixelAt<T, N>(b.data, x, y);
    T* o = PixelAt<T, N>(out, x, y);
    for (int c = 0; c < N; ++c)
        o[c] = AbsDiff<T>(p[c], q[c]);
}

} // namespace VqDifference
