// Running minimum and maximum, SSE4.1 build: unsigned 16-bit through the
// unsigned minimum and maximum instructions.
#include <smmintrin.h>

#include <algorithm>
#include <cstring>

#include "ip/detail/MinMaxKernels.h"

namespace VQ::IP {
namespace {
#include "ip/detail/MinMaxKernels.inl"
} // namespace

// Only unsigned 16-bit has an SSE4.1 build, as SSE2 already has minimum and maximum for float,
// unsigned 8-bit and signed 16-bit lanes. The caller must know that the CPU has SSE4.1.
bool MaxXEntrySse41_U16(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, int32_t r)
{
    return RowsKernel<MmU16, true>(o, i, s, b, p, r);
}
bool MinXEntrySse41_U16(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, int32_t r)
{
    return RowsKernel<MmU16, false>(o, i, s, b, p, r);
}
// The column entries differ from the row ones only in the kernel; true again selects the maximum.
bool MaxYEntrySse41_U16(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, int32_t r)
{
    return ColumnsKernel<MmU16, true>(o, i, s, b, p, r);
}
bool MinYEntrySse41_U16(const ImageView& o, const ImageView& i, uint8_t* s, const Rect& b, Image::Progress& p, int32_t r)
{
    return ColumnsKernel<MmU16, false>(o, i, s, b, p, r);
}

} // namespace VQ::IP
