// The colour-key, keyed colour-correction and colour-correction kernels,
// SSE4.1 build.
#include <smmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ip/colour/ColorKeyVector.h"

namespace VQ::IP::Kernels::Sse41 {
#include "ip/colour/ColorKeyKernels.inl"
} // namespace VQ::IP::Kernels::Sse41
