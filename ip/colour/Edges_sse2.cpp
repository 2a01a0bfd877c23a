// Edges, SSE2 build (the same kernels with SSE2 instructions only).
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "ip/colour/EdgesFilter.h"

namespace VQ::IP {
namespace {
#include "ip/colour/PointSimd.inl"
#include "ip/colour/EdgesSimd.inl"
} // namespace

#define VQ_ENTRIES(Fmt) VQ_EDGES_ENTRY_OF(Sse2, Fmt)
VQ_POINT_FORMATS(VQ_ENTRIES)
#undef VQ_ENTRIES

bool EdgesRunSse2(KernelFormat f, bool invert, const ImageView& out, const ImageView& a, const ImageView& b, const Rect& band, Image::Progress& progress, float threshold)
{
    switch (f) {
#define VQ_CASE(Fmt) VQ_EDGES_CHOOSE_CASE(Sse2, Fmt)
        VQ_POINT_FORMATS(VQ_CASE)
#undef VQ_CASE
    }
    return false;
}

} // namespace VQ::IP
