// Sharpen and grain against the 3 x 3 median, SSE4.1 build.
#include <smmintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ip/KernelFormat.h"
#include "ip/kernels/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/kernels/DetailWalker.inl"
#include "ip/kernels/DetailSimd.inl"
#include "ip/kernels/SharpenKernels.inl"
} // namespace

VQ_SHARPEN_ENTRIES(Sse41)

} // namespace VQ::IP
