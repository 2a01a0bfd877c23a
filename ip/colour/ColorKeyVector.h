// What the vector builds of the colour-key and colour-correction kernels
// share with the entries: the parameter blocks in the layout the kernels load
// whole, and the band functions of each build. The kernels themselves are
// written once (ColorKeyKernels.inl) and compiled per instruction set by
// ColorKey_avxfma.cpp, ColorKey_sse41.cpp, ColorKey_ssse3.cpp and
// ColorKey_sse2.cpp.
#pragma once
#include <cstdint>

#include "ip/colour/ColorKey.h"
#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP::Kernels {

// Key range as three vectors (hue, chroma, lightness, 0): lower bounds, upper
// bounds and the inverse softness 1 / max(sigma, 0.001).
struct alignas(16) ColorKeyParamBlock {
    float fgmin[4];
    float fgmax[4];
    float sigma[4];
};

// The keyed correction adds (hue turns, chroma factor, lightness factor, -).
struct alignas(16) ColorKeyCCParamBlock : ColorKeyParamBlock {
    float cc[4];
};

// The correction as two vectors on normalised (L, a, b): diagonal x (L, a, b)
// + cross x (L, b, a), and the raw triple for the identity test.
struct alignas(16) CCParamBlock {
    float diagonal[4];
    float cross[4];
    float cc[4];
};

ColorKeyParamBlock MakeColorKeyParamBlock(const ColorKeyRange& range);
ColorKeyCCParamBlock MakeColorKeyCCParamBlock(const ColorKeyRange& range, const float cc[3]);
// theta = (h + h) x pi in single precision, cosine and sine of the C runtime.
CCParamBlock MakeCCParamBlock(const float cc[3]);

// One band of a colour-key mode or of the colour correction in one build.
// cc is read by the keyed-correction modes only. Always renders the band.
#define VQ_COLORKEY_BUILD_DECLARE(ns)                                                                              \
    namespace ns {                                                                                                 \
    void ColorKeyBand(ColorKeyMode mode, KernelFormat format, const ImageView& out, const ImageView& in0,         \
                      const ImageView& in1, const Rect& band, Image::Progress& progress, const ColorKeyRange& range, \
                      const float* cc);                                                                            \
    void CCBand(KernelFormat format, const ImageView& out, const ImageView& in, const Rect& band,                 \
                Image::Progress& progress, const float cc[3]);                                                     \
    }
VQ_COLORKEY_BUILD_DECLARE(Avx2)
VQ_COLORKEY_BUILD_DECLARE(Sse41)
VQ_COLORKEY_BUILD_DECLARE(Ssse3)
VQ_COLORKEY_BUILD_DECLARE(Sse2)
#undef VQ_COLORKEY_BUILD_DECLARE

} // namespace VQ::IP::Kernels
