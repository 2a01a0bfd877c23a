// The SIMD entries of the colour-key and colour-correction filters, one per
// instruction set (AVX2, SSE4.1, SSSE3, SSE2), mode and kernel format; the
// colour correction alone has no AVX2 entry. The drivers try them in that
// order; every entry renders the band and returns true, so the scalar walkers
// run only on a processor without SSE2 (or with the feature word forced to
// none of them). The AVX2 entries give the SSE4.1 entries' results to the bit.
#pragma once
#include <cstdint>

#include "ip/colour/ColorKey.h"
#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

enum class SimdBuild : int { Sse41 = 0, Ssse3 = 1, Sse2 = 2, Avx2 = 3 };
inline constexpr int kSimdBuildCount = 4;

// The modes ColorKey to ColorKeyMaskAlphaInv.
template <SimdBuild B, ColorKeyMode M, KernelFormat F>
bool ColorKeyEntry(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                   Image::Progress& progress, const ColorKeyRange* range);

// ColorKeyCC and ColorKeyCCInv; the correction is passed as hue rotation in
// turns, chroma factor and lightness factor.
template <SimdBuild B, ColorKeyMode M, KernelFormat F>
bool ColorKeyCCEntry(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                     Image::Progress& progress, const ColorKeyRange* range, float hue, float chroma, float lightness);

template <SimdBuild B, KernelFormat F>
bool CCEntry(const ImageView& out, const ImageView& in, const Rect& band, Image::Progress& progress, float hue,
             float chroma, float lightness);

namespace Testing {
// Calls made to the entries of one build since the last reset.
uint64_t ColorKeyEntryCalls(SimdBuild build);
void ResetColorKeyEntryCalls();
} // namespace Testing

} // namespace VQ::IP
