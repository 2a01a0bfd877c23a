// The shine mix of an image and two blurs of it, SSE2 build.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/detail/DetailWalker.inl"
#include "ip/detail/DetailSimd.inl"
#include "ip/detail/ShineKernels.inl"
} // namespace

VQ_SHINE_ENTRIES(Sse2)

} // namespace VQ::IP
