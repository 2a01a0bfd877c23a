// Levels, SSE4.1 build.
#include <smmintrin.h>

#include <cstring>

#include "ip/colour/BalanceKernels.h"

namespace VQ::IP {
namespace {
#include "ip/colour/PointSimd.inl"
#include "ip/colour/BalanceSimd.inl"
} // namespace

// One expansion per format in the list. The entries come before the run function because its cases
// refer to them.
#define VQ_ENTRIES(Fmt) VQ_BALANCE_ENTRIES_OF(Sse41, Fmt)
VQ_POINT_FORMATS(VQ_ENTRIES)
#undef VQ_ENTRIES

#define VQ_BALANCE_CASE(Fmt) VQ_BALANCE_CHOOSE_CASE(Sse41, Fmt)
VQ_BALANCE_RUN(Sse41)

} // namespace VQ::IP
