// The shine mix of an image and two blurs of it, SSE2 build.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "ip/KernelFormat.h"
#include "ip/kernels/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/kernels/DetailWalker.inl"
#include "ip/kernels/DetailSimd.inl"
#include "ip/kernels/ShineKernels.inl"
} // namespace

VQ_SHINE_ENTRIES(Sse2)

} // namespace VQ::IP
