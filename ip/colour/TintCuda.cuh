// One pixel of the CUDA program "Tint": the luma of the input pixel at the
// same image coordinates (clamped to its rectangle) picks its colour from the
// four stops a and their colours (RGB at colours[4 k] .. colours[4 k + 2]);
// Mode 0 keeps the lower colour of a band, 1 mixes linearly, 2 by
// 3t^2 - 2t^3. Alpha is kept; colours are stored truncated.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <int Mode>
VQ_HD inline float TintChannel(float L, const float a[4], const float c[4])
{
    if (a[0] >= L)
        return c[0];
    if (L >= a[3])
        return c[3];
    // A NaN luma fails every test and lands in the last band.
    const int k = L < a[1] ? 0 : L < a[2] ? 1 : 2;
    const float t = (L - a[k]) / (a[k + 1] - a[k]);
    const float s = Mode == 0 ? 0.0f : Mode == 2 ? (3 - (t + t)) * (t * t) : t;
    return (c[k + 1] - c[k]) * s + c[k];
}

template <int R, int G, int B, int A, class T, int Mode>
VQ_HD inline void TintPixel(const BufferData& out, const TextureData& in, int x, int y, const float a[4],
                            const float* colours)
{
    if (!HasPixels(in.data))
        return;
    const T* p = ClampedPixel<T, 4>(in.data, x, y);
    const float L = (0.3f * ToUnit<T>(in.data, p[R]) + 0.59f * ToUnit<T>(in.data, p[G])) +
                    0.11f * ToUnit<T>(in.data, p[B]);
    const float white = SampleWhite<T>(out);
    const int pos[3] = {R, G, B};
    T* o = PixelAt<T, 4>(out, x, y);
    const T alpha = p[A];
    for (int ch = 0; ch < 3; ++ch) {
        const float c[4] = {colours[ch], colours[4 + ch], colours[8 + ch], colours[12 + ch]};
        o[pos[ch]] = StoreTruncated<T>(out, TintChannel<Mode>(L, a, c) * white);
    }
    o[A] = alpha;
}
