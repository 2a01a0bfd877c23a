// One pixel of the CUDA program "CopyAlpha": the first layer's colour with
// the second layer's alpha (at memory position Alpha), both read at the
// output's coordinates; a pixel outside either input is left as it is.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <class T, int Alpha>
VQ_HD inline void CopyAlphaPixel(const BufferData& out, const TextureData& image, const TextureData& source, int x,
                                 int y)
{
    if (!Inside(image.data, x, y) || !Inside(source.data, x, y))
        return;
    const T* p = PixelAt<T, 4>(image.data, x, y);
    const T a = PixelAt<T, 4>(source.data, x, y)[Alpha];
    T* o = PixelAt<T, 4>(out, x, y);
    for (int c = 0; c < 4; ++c)
        o[c] = c == Alpha ? a : p[c];
}
