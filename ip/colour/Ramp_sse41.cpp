// Ramp, SSE4.1 build.
#include <smmintrin.h>

#include <cmath>
#include <cstring>

#include "ip/colour/RampFilter.h"

namespace VQ::IP {
namespace {
#include "ip/colour/PointSimd.inl"
#include "ip/colour/RampSimd.inl"
} // namespace

// The same format list expands here into entries and in the switch into cases, so the two stay
// matched.
#define VQ_ENTRIES(Fmt) VQ_RAMP_ENTRY_OF(Sse41, Fmt)
VQ_POINT_FORMATS(VQ_ENTRIES)
#undef VQ_ENTRIES

bool RampRunSse41(KernelFormat f, const ImageView& out, const Rect& band, Image::Progress& progress, const float* amounts, const float* colors, const float* points)
{
    switch (f) {
#define VQ_CASE(Fmt) VQ_RAMP_CHOOSE_CASE(Sse41, Fmt)
        VQ_POINT_FORMATS(VQ_CASE)
#undef VQ_CASE
    }
    // False makes RampRenderBand try SSE2, then the generic rows.
    return false;
}

} // namespace VQ::IP
