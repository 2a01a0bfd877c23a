// Absolute difference of two images, SSE2 build.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/detail/DetailWalker.inl"
#include "ip/detail/DetailSimd.inl"
#include "ip/detail/DifferenceKernels.inl"
} // namespace

VQ_DIFFERENCE_ENTRIES(Sse2)

} // namespace VQ::IP
