// One pixel of the CUDA program "ColorKey". The key k of the second input's
// colour is exp(-(dL^2 + dC^2 + dH^2) / 2) of its distances outside the key
// range in LCh (in units of sigma; the kernels get the inverse sigmas),
// 1 - k when inverted; then by Mode
//   0 ColorKey: every channel = first + (second - first) x k
//   1 ColorKeyMask: colour channels = k x white, alpha = the first's
//   2 ColorKeyMaskAlpha: all four channels = k x white
//   3 ColorKeyCC: the second's colour corrected in LCh by cc (hue turns,
//     chroma and lightness factors) mixed over the first by k, alpha too.
// The arithmetic is the processor's vector builds' (ColorCurves.cuh), and
// samples turn into unit values and back as those builds turn them
// (ColorKeyLevels.cuh): integer results are their nearest level, ties to
// even, saturated. Inputs are read at the same image coordinates, clamped to
// their rectangles.
#pragma once
#include "gpgpu/CudaSamples.cuh"
#include "ip/colour/CCCuda.cuh"
#include "ip/colour/ColorCurves.cuh"
#include "ip/colour/ColorKeyLevels.cuh"

namespace VqColorKey {

// The key range as the kernels take it: fgmin, fgmax and the inverse
// sigmas, each hue, chroma, lightness.
struct KeyRange {
    float lo[3];
    float hi[3];
    float inverseSigma[3];
};

// cc: hue turn, chroma factor, lightness factor (read by Mode 3 only).
template <int R, int G, int B, int A, class T, int Mode, bool Inv>
VQ_HD inline void ColorKeyPixel(const BufferData& out, const TextureData& first, const TextureData& second, int x,
                                int y, const KeyRange& range, const float* cc)
{
    namespace C = VqColorCurves;
    if (!HasPixels(second.data) || (Mode != 2 && !HasPixels(first.data)))
        return;
    const Levels l = LevelsOf(SampleRange<T>::full * out.scale, SampleRange<T>::lo < 0.0f);
    const T* p1 = ClampedPixel<T, 4>(second.data, x, y);
    float u1[4];
    for (int c = 0; c < 4; ++c)
        u1[c] = Unit(l, SampleValue(p1[c]));
    float H, Ch, L;
    C::LinearToLch(C::SrgbDecode(u1[R]), C::SrgbDecode(u1[G]), C::SrgbDecode(u1[B]), H, Ch, L);
    float k = C::KeyOfLch(range.lo, range.hi, range.inverseSigma, H, Ch, L);
    if (Inv)
        k = 1.0f - k;
    T* o = PixelAt<T, 4>(out, x, y);
    if (Mode == 1 || Mode == 2) {
        const T v = StoredLevel<T>(l, k);
        const T alpha = Mode == 1 ? ClampedPixel<T, 4>(first.data, x, y)[A] : v;
        o[R] = o[G] = o[B] = v;
        o[A] = alpha;
        return;
    }
    const T* p0 = ClampedPixel<T, 4>(first.data, x, y);
    if (Mode == 3 && !(cc[0] == 0.0f && cc[1] == 1.0f && cc[2] == 1.0f))
        C::LchToSrgb(L * cc[2], Ch * cc[1], H + cc[0], u1[R], u1[G], u1[B]);
    for (int c = 0; c < 4; ++c)
        o[c] = StoredLevel<T>(l, Mix(Unit(l, SampleValue(p0[c])), u1[c], k));
}

} // namespace VqColorKey
