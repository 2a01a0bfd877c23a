// Tint, SSE4.1 build.
#include <smmintrin.h>

#include <cmath>
#include <cstring>

#include "ip/colour/TintFilter.h"

namespace VQ::IP {
namespace {
#include "ip/colour/PointSimd.inl"
#include "ip/colour/TintSimd.inl"
} // namespace

#define VQ_ENTRIES(Fmt) VQ_TINT_ENTRY_OF(Sse41, Fmt)
VQ_POINT_FORMATS(VQ_ENTRIES)
#undef VQ_ENTRIES

bool TintRunSse41(KernelFormat f, const ImageView& out, const ImageView& src, const Rect& band, Image::Progress& progress, const float* amount, const float* color, int32_t mode)
{
    switch (f) {
#define VQ_CASE(Fmt) VQ_TINT_CHOOSE_CASE(Sse41, Fmt)
        // Cases come from the list that made the entries above, so a format added to it gains
        // both.
        VQ_POINT_FORMATS(VQ_CASE)
#undef VQ_CASE
    }
    // On false, TintRenderBand goes on to the SSE2 run and then its generic rows.
    return false;
}

} // namespace VQ::IP
