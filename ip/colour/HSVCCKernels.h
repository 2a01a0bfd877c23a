// The HSV correction four pixels at a time (channel vectors in single
// precision) with single pixels at the row edges through the same kernel.
// The float and 16-bit entries use nothing beyond SSE2 and are built twice:
// for SSSE3 and, under VQ::IP::Sse2, for SSE2-only processors.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

struct HSVCCParams {
    float hueOffset, saturationFactor, valueFactor;
};

using HSVCCEntry = bool (*)(const ImageView& out, const ImageView& in, const Rect& band, Image::Progress& progress,
                            float hueOffset, float saturationFactor, float valueFactor);

#define VQ_HSVCC_DECLARE(Fmt)                                                                              \
    bool HSVCCEntrySsse3_##Fmt(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float, float, \
                               float);
#define VQ_HSVCC_WIDE_FORMATS(X) X(AbgrF) X(AbgrS16) X(ArgbF) X(ArgbU15) X(ArgbS16) X(BgraF) X(BgraU15) X(BgraS16) X(RgbaF) X(RgbaU16) X(RgbaS16)
#define VQ_HSVCC_BYTE_FORMATS(X) X(Abgr8) X(Argb8) X(Bgra8) X(Rgba8)
VQ_HSVCC_WIDE_FORMATS(VQ_HSVCC_DECLARE)
VQ_HSVCC_BYTE_FORMATS(VQ_HSVCC_DECLARE)
namespace Sse2 {
VQ_HSVCC_WIDE_FORMATS(VQ_HSVCC_DECLARE)
}
#undef VQ_HSVCC_DECLARE

#define VQ_HSVCC_DECLARE_SSE41(Fmt)                                                                             \
    bool HSVCCEntrySse41_##Fmt(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float, float, \
                               float);
VQ_HSVCC_WIDE_FORMATS(VQ_HSVCC_DECLARE_SSE41)
VQ_HSVCC_BYTE_FORMATS(VQ_HSVCC_DECLARE_SSE41)
#undef VQ_HSVCC_DECLARE_SSE41

// The SSE4.1 build's entry of a format.
HSVCCEntry HSVCCSse41Entry(KernelFormat f);

// One band in the build the feature word allows: SSE4.1, then SSSE3, then
// the SSE2 build of the SSSE3 code (float and 16-bit formats), then the
// generic rows.
void HSVCCRenderBand(KernelFormat f, const ImageView& out, const ImageView& in, const Rect& band,
                     Image::Progress& progress, float hueShift, float saturationFactor, float valueFactor);

// The entry of a format: the SSSE3 build, or the SSE2 build of the same code
// (null for the 8-bit formats, whose byte shuffles need SSSE3).
HSVCCEntry HSVCCSsse3Entry(KernelFormat f);
HSVCCEntry HSVCCSse2BuildOfSsse3Entry(KernelFormat f);

} // namespace VQ::IP
