// One pixel of the CUDA program "Mask": the mask value m of the third input
// (the integer mean of its colour channels, truncated, or its alpha; white 1,
// 0 outside that input), 1 - m when inverted; then
//   Target 0, composite: every channel = first + (second - first) x m
//   Target 1, RGB: colour channels = m x white, alpha = the first's alpha
//   Target 2, alpha: all four channels = m x white
// The first and second inputs are read at the same image coordinates,
// clamped to their rectangles. Integer results truncate toward zero and
// saturate.
#pragma once
#include "gpgpu/CudaSamples.cuh"

namespace VqMask {

// The mix stored as the processor's mask store stores it: truncated and
// saturated to the type's range alone. Samples within white keep the mix
// within white; a 15-bit sample above white carries through on both.
template <class T> VQ_HD inline T MaskStore(const BufferData& b, float w)
{
    BufferData open = b;
    open.maximum = 3.40282347e38f;
    return StoreTruncated<T>(open, w);
}

template <int R, int G, int B, int A, class T, bool FromColor>
VQ_HD inline float MaskValue(const BufferData& b, const T* p)
{
    if (!p)
        return 0.0f;
    if (FromColor) {
        if (SampleRange<T>::full == 1.0f)
            return ((SampleValue(p[R]) + SampleValue(p[G])) + SampleValue(p[B])) / 3.0f;
        const int sum = int(SampleValue(p[R])) + int(SampleValue(p[G])) + int(SampleValue(p[B]));
        return ToUnit<T>(b, T(sum / 3));
    }
    return ToUnit<T>(b, p[A]);
}

template <int R, int G, int B, int A, class T, bool FromColor, int Target, bool Inv>
VQ_HD inline void MaskPixel(const BufferData& out, const TextureData& first, const TextureData& second,
                            const TextureData& mask, int x, int y)
{
    float m = MaskValue<R, G, B, A, T, FromColor>(mask.data, BorderPixel<T, 4>(mask.data, x, y));
    if (Inv)
        m = 1.0f - m;
    T* o = PixelAt<T, 4>(out, x, y);
    const float white = SampleWhite<T>(out);
    if (Target == 0) {
        if (!HasPixels(first.data) || !HasPixels(second.data))
            return;
        const T* a = ClampedPixel<T, 4>(first.data, x, y);
        const T* b = ClampedPixel<T, 4>(second.data, x, y);
        for (int c = 0; c < 4; ++c) {
            const float u = SampleValue(a[c]), v = SampleValue(b[c]);
            o[c] = MaskStore<T>(out, (v - u) * m + u);
        }
        return;
    }
    const T v = MaskStore<T>(out, m * white);
    T alpha = v;
    if (Target == 1) {
        if (!HasPixels(first.data))
            return;
        alpha = ClampedPixel<T, 4>(first.data, x, y)[A];
    }
    o[R] = v;
    o[G] = v;
    o[B] = v;
    o[A] = alpha;
}

} // namespace VqMask
