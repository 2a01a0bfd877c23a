// One pixel of the CUDA program "HSVCC": the input pixel at the same image
// coordinates (clamped to its rectangle), its colour corrected in unit
// values, alpha kept, results rounded half up.
#pragma once
#include "gpgpu/CudaSamples.cuh"
#include "ip/colour/HSVCCAdjust.cuh"

template <int Ri, int Gi, int Bi, int Ai, class T>
VQ_HD inline void HSVCCPixel(const BufferData& out, const TextureData& in, int x, int y, float hue, float sat,
                             float val)
{
    if (!HasPixels(in.data))
        return;
    const T* p = ClampedPixel<T, 4>(in.data, x, y);
    float R = ToUnit<T>(in.data, p[Ri]), G = ToUnit<T>(in.data, p[Gi]), B = ToUnit<T>(in.data, p[Bi]);
    const T alpha = p[Ai];
    VQ::IP::HSVCC1(hue, sat, val, R, G, B);
    T* o = PixelAt<T, 4>(out, x, y);
    o[Ri] = FromUnit<T>(out, R);
    o[Gi] = FromUnit<T>(out, G);
    o[Bi] = FromUnit<T>(out, B);
    o[Ai] = alpha;
}
