// The colour-key, keyed colour-correction and colour-correction kernels,
// SSE2 build.
#include <emmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ip/colour/ColorKeyVector.h"

namespace VQ::IP::Kernels::Sse2 {
#include "ip/colour/ColorKeyKernels.inl"
} // namespace VQ::IP::Kernels::Sse2
