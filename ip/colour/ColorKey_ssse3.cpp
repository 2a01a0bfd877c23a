// The colour-key, keyed colour-correction and colour-correction kernels,
// SSSE3 build.
#include <tmmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ip/colour/ColorKeyVector.h"

namespace VQ::IP::Kernels::Ssse3 {
#include "ip/colour/ColorKeyKernels.inl"
} // namespace VQ::IP::Kernels::Ssse3
