// One pixel of the CUDA program "TransposeBuffer": the output pixel (x, y)
// is the input pixel (y, x), copied bit for bit; an output pixel whose
// source lies outside the input is left as it is.
#pragma once
#include "gpgpu/CudaSamples.cuh"

template <class T, int N>
VQ_HD inline void TransposePixel(const BufferData& out, const BufferData& in, int x, int y)
{
    if (!Inside(in, y, x))
        return;
    const T* p = PixelAt<const T, N>(in, y, x);
    T* o = PixelAt<T, N>(out, x, y);
    for (int c = 0; c < N; ++c)
        o[c] = p[c];
}
