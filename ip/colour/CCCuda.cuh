// One pixel of the CUDA program "CC": the input pixel at the same image
// coordinates (clamped to its rectangle) to unit values by the
// single-precision reciprocal of white, corrected in Lab (ColorCurves.cuh),
// every channel, alpha too, stored as its nearest level, ties to even,
// saturated; float and half results are stored as they are.
#pragma once
#include "gpgpu/CudaSamples.cuh"
#include "ip/colour/ColorCurves.cuh"
#include "ip/colour/ColorKeyLevels.cuh"

// A unit value stored in T: integer types as their level, floating-point
// types as they are.
template <class T> VQ_HD inline T StoredLevel(const VqColorKey::Levels& l, float unit)
{
    return T(int(VqColorKey::Level(l, unit)));
}
template <> VQ_HD inline float StoredLevel<float>(const VqColorKey::Levels& l, float unit) { return unit * l.white; }
template <> VQ_HD inline SampleHalf StoredLevel<SampleHalf>(const VqColorKey::Levels& l, float unit)
{
    return HalfOf(unit * l.white);
}

template <int R, int G, int B, int A, class T>
VQ_HD inline void CCPixel(const BufferData& out, const TextureData& in, int x, int y, float ccL, const float ab[4])
{
    if (!HasPixels(in.data))
        return;
    const VqColorKey::Levels l = VqColorKey::LevelsOf(SampleRange<T>::full * out.scale, SampleRange<T>::lo < 0.0f);
    const T* p = ClampedPixel<T, 4>(in.data, x, y);
    float rgb[3] = {VqColorKey::Unit(l, SampleValue(p[R])), VqColorKey::Unit(l, SampleValue(p[G])),
                    VqColorKey::Unit(l, SampleValue(p[B]))};
    const float alpha = VqColorKey::Unit(l, SampleValue(p[A]));
    VqColorCurves::Correct(rgb, ccL, ab);
    T* o = PixelAt<T, 4>(out, x, y);
    o[A] = StoredLevel<T>(l, alpha);
    o[R] = StoredLevel<T>(l, rgb[0]);
    o[G] = StoredLevel<T>(l, rgb[1]);
    o[B] = StoredLevel<T>(l, rgb[2]);
}
