// The colour-key, keyed colour-correction and colour-correction kernels,
// AVX2 build: the SSE4.1 build's arithmetic, with the 8-bit key blend eight
// pixels to a vector.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ip/colour/ColorKeyVector.h"

namespace VQ::IP::Kernels::Avx2 {
#include "ip/colour/ColorKeyKernels.inl"
} // namespace VQ::IP::Kernels::Avx2
