// Sharpen and grain against the 3 x 3 median, SSE4.1 build.
#include <smmintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/detail/DetailWalker.inl"
#include "ip/detail/DetailSimd.inl"
#include "ip/detail/SharpenKernels.inl"
} // namespace

VQ_SHARPEN_ENTRIES(Sse41)

} // namespace VQ::IP
