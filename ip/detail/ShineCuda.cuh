// One pixel of the CUDA program "Shine": every channel where the lightly
// blurred value b exceeds 0.001 and the heavily blurred value c is scaled by
// (min(b, c) / b x s + (1 - s)); elsewhere the image value is kept. Each
// input is read at the same image coordinates, clamped to its rectangle.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <class T>
VQ_HD inline void ShinePixel(const BufferData& out, const TextureData& image, const TextureData& light,
                             const TextureData& heavy, int x, int y, float scale)
{
    if (!HasPixels(image.data) || !HasPixels(light.data) || !HasPixels(heavy.data))
        return;
    const T* a = ClampedPixel<T, 4>(image.data, x, y);
    const T* b = ClampedPixel<T, 4>(light.data, x, y);
    const T* c = ClampedPixel<T, 4>(heavy.data, x, y);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int k = 0; k < 4; ++k) {
        const float va = SampleValue(a[k]), vb = SampleValue(b[k]), vc = SampleValue(c[k]);
        float v = va;
        if (vb > 0.001f && vb > vc)
            v = (fminf(vb, vc) / vb * scale + (1.0f - scale)) * va;
        o[k] = StoreNearestEven<T>(out, v);
    }
}
