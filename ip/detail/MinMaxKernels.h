// Running minimum and maximum along rows (X) or columns (Y) by blocks of
// 2r + 1 outputs (van Herk / Gil-Werman): about three element operations per
// value whatever the radius. Each entry renders the whole band and answers
// true. Outputs whose window holds no input pixel are written as zeros.
//
// scratch: 16-byte aligned, at least MinMaxScratchBytes: the window of
// (2r + 1) x 256 bytes, and for the row entries strips of 16 bytes per input
// and per band column, in which rows run several at a time.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

inline uint64_t MinMaxScratchBytes(int32_t radius, const Rect& input, const Rect& band)
{
    auto span = [](int32_t a, int32_t b) { return b > a ? static_cast<uint64_t>(static_cast<int64_t>(b) - a) : 0; };
    return 256 * (2 * static_cast<uint64_t>(radius) + 1) + 16 * (span(input.x0, input.x1) + span(band.x0, band.x1));
}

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
