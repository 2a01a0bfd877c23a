// Running minimum and maximum along rows (X) or columns (Y) by blocks of
// 2r + 1 outputs (van Herk / Gil-Werman): about three element operations per
// value whatever the radius. Each entry renders the whole band and answers
// true. Outputs whose window holds no input pixel are written as zeros.
//
// scratch: at least (2r + 1) x 64 bytes, 16-byte aligned.
#pragma once
#include <cstdint>

#include "ip/Host.h"
#include "ip/Rect.h"

namespace VQ::IP {

using MinMaxEntry = bool (*)(const ImageView& out, const ImageView& in, uint8_t* scratch, const Rect& band,
                             Image::Progress& progress, int32_t radius);

// Unsigned 16-bit with the SSE4.1 unsigned minimum and maximum.
bool MaxXEntrySse41_U16(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t);
bool MinXEntrySse41_U16(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t);
bool MaxYEntrySse41_U16(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t);
bool MinYEntrySse41_U16(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t);

#define VQ_MINMAX_SSE2_ENTRIES(Fmt)                                                                               \
    bool MaxXEntrySse2_##Fmt(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t); \
    bool MinXEntrySse2_##Fmt(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t); \
    bool MaxYEntrySse2_##Fmt(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t); \
    bool MinYEntrySse2_##Fmt(const ImageView&, const ImageView&, uint8_t*, const Rect&, Image::Progress&, int32_t);
VQ_MINMAX_SSE2_ENTRIES(F)
VQ_MINMAX_SSE2_ENTRIES(8)
VQ_MINMAX_SSE2_ENTRIES(S16)
VQ_MINMAX_SSE2_ENTRIES(U16)
#undef VQ_MINMAX_SSE2_ENTRIES

} // namespace VQ::IP
