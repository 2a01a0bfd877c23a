// Running minimum and maximum, SSE2 build: float, 8-bit, signed 16-bit and
// unsigned 16-bit (through the signed instructions with the top bit flipped).
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "ip/detail/MinMaxKernels.h"

namespace VQ::IP {
namespace {
#include "ip/detail/MinMaxKernels.inl"
} // namespace

#define VQ_MINMAX_ENTRIES(Fmt, M)                                                                                   \
    bool MaxXEntrySse2_##Fmt(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, \
                             int32_t r)                                                                             \
    {                                                                                                               \
        return RowsKernel<M, true>(o, i, s, b, p, r);                                                               \
    }                                                                                                               \
    bool MinXEntrySse2_##Fmt(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, \
                             int32_t r)                                                                             \
    {                                                                                                               \
        return RowsKernel<M, false>(o, i, s, b, p, r);                                                              \
    }                                                                                                               \
    bool MaxYEntrySse2_##Fmt(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, \
                             int32_t r)                                                                             \
    {                                                                                                               \
        return ColumnsKernel<M, true>(o, i, s, b, p, r);                                                            \
    }                                                                                                               \
    bool MinYEntrySse2_##Fmt(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, \
                             int32_t r)                                                                             \
    {                                                                                                               \
        return ColumnsKernel<M, false>(o, i, s, b, p, r);                                                           \
    }
// The format names here must match the header's list. U16 needs the flipped top bit because SSE2
// compares 16-bit lanes as signed: 0x0001 becomes -32767 and 0xFFFF becomes 32767, so the unsigned
// order is kept.
VQ_MINMAX_ENTRIES(F, MmF)
VQ_MINMAX_ENTRIES(8, Mm8)
VQ_MINMAX_ENTRIES(S16, MmS16)
VQ_MINMAX_ENTRIES(U16, MmU16)

} // namespace VQ::IP
