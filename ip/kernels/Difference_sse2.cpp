// Absolute difference of two images, SSE2 build.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "ip/KernelFormat.h"
#include "ip/kernels/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/kernels/DetailWalker.inl"
#include "ip/kernels/DetailSimd.inl"
#include "ip/kernels/DifferenceKernels.inl"
} // namespace

VQ_DIFFERENCE_ENTRIES(Sse2)

} // namespace VQ::IP
