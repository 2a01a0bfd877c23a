// One pixel of the CUDA program "Edges": per colour channel the magnitude of
// the positive parts of the two derivatives at the same image coordinates
// (each input clamped to its rectangle), 0 below the threshold (a unit
// value); Magnitude writes it, else white minus it. Alpha becomes white.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <int A, class T, bool Magnitude>
VQ_HD inline void EdgesPixel(const BufferData& out, const TextureData& dx, const TextureData& dy, int x, int y,
                             float threshold)
{
    if (!HasPixels(dx.data) || !HasPixels(dy.data))
        return;
    const T* a = ClampedPixel<T, 4>(dx.data, x, y);
    const T* b = ClampedPixel<T, 4>(dy.data, x, y);
    const float white = SampleRange<T>::full == 1.0f ? 1.0f : SampleRange<T>::full * out.scale;
    const float cut = threshold * white;
    // Magnitudes are limited where the format stores them: at white where it
    // clamps (8-bit, 15-bit), at the sample range else (signed 16-bit keeps
    // the values above white the CPU keeps).
    const float top = fminf(SampleRange<T>::full, out.maximum * white);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int c = 0; c < 4; ++c) {
        if (c == A)
            continue;
        float u = SampleValue(a[c]), v = SampleValue(b[c]);
        u = u > 0 ? u : 0.0f;
        v = v > 0 ? v : 0.0f;
        float m = sqrtf(u * u + v * v);
        if (m < cut)
            m = 0;
        if (SampleRange<T>::full == 1.0f) {
            o[c] = FromUnit<T>(out, Magnitude ? m : 1.0f - m);
        } else {
            float r = m > 0 ? m : 0.0f;
            r = r < top ? r : top;
            const int q = int(r + 0.5f);
            o[c] = T(Magnitude ? q : int(white) - q);
        }
    }
    o[A] = StoreTruncated<T>(out, white);
}
