// SIMD entries of the sharpen, grain, difference and shine-mix filters, one
// per depth (F, 8, S16, U15, U16; difference has one for both unsigned
// 16-bit depths), in an SSE4.1 and an SSE2 build of the same code. Every
// entry renders the whole band and answers true.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

using SharpenEntry = bool (*)(const ImageView& out, const ImageView& image, const Rect& band, Image::Progress& progress,
                              float scale);
using GrainEntry = bool (*)(const ImageView& out, const ImageView& image, const ImageView& blurred, const Rect& band,
                            Image::Progress& progress, float scale);
using DifferenceEntry = bool (*)(const ImageView& out, const ImageView& a, const ImageView& b, const Rect& band,
                                 Image::Progress& progress);
using ShineEntry = bool (*)(const ImageView& out, const ImageView& image, const ImageView& blur1,
                            const ImageView& blur3, const Rect& band, Image::Progress& progress, float scale);

#define VQ_DETAIL_ENTRIES(Isa)                                                                                     \
    bool SharpenEntry##Isa##_F(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);           \
    bool SharpenEntry##Isa##_8(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);           \
    bool SharpenEntry##Isa##_S16(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);         \
    bool SharpenEntry##Isa##_U15(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);         \
    bool SharpenEntry##Isa##_U16(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);         \
    bool GrainEntry##Isa##_F(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&,   \
                             float);                                                                               \
    bool GrainEntry##Isa##_8(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&,   \
                             float);                                                                               \
    bool GrainEntry##Isa##_S16(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, \
                               float);                                                                             \
    bool GrainEntry##Isa##_U15(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, \
                               float);                                                                             \
    bool GrainEntry##Isa##_U16(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, \
                               float);                                                                             \
    bool DifferenceEntry##Isa##_F(const ImageView&, const ImageView&, const ImageView&, const Rect&,                \
                                  Image::Progress&);                                                               \
    bool DifferenceEntry##Isa##_8(const ImageView&, const ImageView&, const ImageView&, const Rect&,                \
                                  Image::Progress&);                                                               \
    bool DifferenceEntry##Isa##_S16(const ImageView&, const ImageView&, const ImageView&, const Rect&,              \
                                    Image::Progress&);                                                             \
    bool DifferenceEntry##Isa##_U16(const ImageView&, const ImageView&, const ImageView&, const Rect&,              \
                                    Image::Progress&);                                                             \
    bool ShineEntry##Isa##_F(const ImageView&, const ImageView&, const ImageView&, const ImageView&, const Rect&,   \
                             Image::Progress&, float);                                                             \
    bool ShineEntry##Isa##_8(const ImageView&, const ImageView&, const ImageView&, const ImageView&, const Rect&,   \
                             Image::Progress&, float);                                                             \
    bool ShineEntry##Isa##_S16(const ImageView&, const ImageView&, const ImageView&, const ImageView&, const Rect&, \
                               Image::Progress&, float);                                                           \
    bool ShineEntry##Isa##_U15(const ImageView&, const ImageView&, const ImageView&, const ImageView&, const Rect&, \
                               Image::Progress&, float);                                                           \
    bool ShineEntry##Isa##_U16(const ImageView&, const ImageView&, const ImageView&, const ImageView&, const Rect&, \
                               Image::Progress&, float);

VQ_DETAIL_ENTRIES(Sse41)
VQ_DETAIL_ENTRIES(Sse2)
#undef VQ_DETAIL_ENTRIES

// The AVX2 build of sharpen and grain, 8-bit pixels only (the depth the
// skin graph works in): four pixels a step, the SSE4.1 build's bytes.
bool SharpenEntryAvx2_8(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);
bool GrainEntryAvx2_8(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, float);

// The fixed-point multiplier of the 8-bit sharpen and grain kernels: the
// scale x 256 truncated, saturated to 16 bits (a NaN scale multiplies by 0).
inline int32_t FixedPointScale(float scale)
{
    float k = scale * 256.0f;
    if (!(k == k))
        return 0;
    if (k <= -32768.0f)
        return -32768;
    if (k >= 32767.0f)
        return 32767;
    return static_cast<int32_t>(k);
}

} // namespace VQ::IP
