// One pixel of the CUDA program "BlurLayers": per channel, alpha included,
//   out = ((in2 - in1) x scale1 + in1) + (in0 - in2) x scale2
// in float, in this order; integer results round to nearest, ties to even,
// then saturate, as the processor's vector builds do. Each input is read at
// the same image coordinates, clamped to its rectangle.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <class T>
VQ_HD inline void BlurLayersPixel(const BufferData& out, const TextureData& in0, const TextureData& in1,
                                  const TextureData& in2, int x, int y, float scale1, float scale2)
{
    if (!HasPixels(in0.data) || !HasPixels(in1.data) || !HasPixels(in2.data))
        return;
    const T* a = ClampedPixel<T, 4>(in0.data, x, y);
    const T* b = ClampedPixel<T, 4>(in1.data, x, y);
    const T* c = ClampedPixel<T, 4>(in2.data, x, y);
    T* o = PixelAt<T, 4>(out, x, y);
    for (int k = 0; k < 4; ++k) {
        const float v0 = SampleValue(a[k]), v1 = SampleValue(b[k]), v2 = SampleValue(c[k]);
        o[k] = StoreNearestEven<T>(out, ((v2 - v1) * scale1 + v1) + (v0 - v2) * scale2);
    }
}
