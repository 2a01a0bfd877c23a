// One pixel of the CUDA program "Extend": the input's nearest pixel (zeros
// for an input without pixels), its samples moved as their bits.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <class T, int N>
VQ_HD inline void ExtendPixel(const BufferData& out, const TextureData& in, int x, int y)
{
    T* o = PixelAt<T, N>(out, x, y);
    if (!HasPixels(in.data)) {
        for (int c = 0; c < N; ++c)
            o[c] = T(0);
        return;
    }
    const T* p = ClampedPixel<T, N>(in.data, x, y);
    for (int c = 0; c < N; ++c)
        o[c] = p[c];
}
