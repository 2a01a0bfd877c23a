// One pixel of the CUDA program "Balance": per colour channel x * scale +
// offset, or x^exponent * scale + offset for the gamma entries (x below 0
// taken as 0), limited below by 0 and, for the clamping entries, above by 1;
// alpha is kept. The parameters come in red, green, blue order. The input is
// read at the output's coordinates; a pixel outside it is left as it is.
// The processor's generic levels map each channel through the same Map.
#pragma once
#include "gpgpu/CudaSamples.cuh"

namespace VqBalance {

template <bool Gamma, bool Clamp>
VQ_HD inline float Map(float x, float s, float o, float e)
{
    float t;
    if (Gamma) {
        const float b = x < 0.0f ? 0.0f : x;
        t = powf(b, e) * s + o;
    } else {
        t = x * s + o;
    }
    float y = t < 0.0f ? 0.0f : t;
    if (Clamp)
        y = y > 1.0f ? 1.0f : y;
    return y;
}

// scale, offset and exponent: red, green, blue.
template <int R, int G, int B, int A, class T, bool Gamma, bool Clamp>
VQ_HD inline void BalancePixel(const BufferData& out, const TextureData& in, int x, int y, const float* scale,
                               const float* offset, const float* exponent)
{
    if (!Inside(in.data, x, y))
        return;
    const T* p = PixelAt<const T, 4>(in.data, x, y);
    T* o = PixelAt<T, 4>(out, x, y);
    const int pos[3] = {R, G, B};
    for (int c = 0; c < 3; ++c)
        o[pos[c]] = FromUnit<T>(out, Map<Gamma, Clamp>(ToUnit<T>(in.data, p[pos[c]]), scale[c], offset[c], exponent[c]));
    o[A] = p[A];
}

} // namespace VqBalance
