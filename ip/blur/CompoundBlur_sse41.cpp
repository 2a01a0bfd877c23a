// SSE4.1 build of the compound blur: table passes two channels per vector,
// box means with the four channels of a cell in two double vectors, integer
// results rounded to nearest even and saturated.
#include <smmintrin.h>

#include <cstring>

#include "ip/blur/CompoundBlurKernels.h"

namespace VQ::IP {
namespace {

template <Depth D>
inline void Widen(const uint8_t* s, __m128i& lo, __m128i& hi)
{
    if constexpr (D == Depth::U8) {
        int32_t v;
        std::memcpy(&v, s, 4);
        __m128i x = _mm_cvtsi32_si128(v);
        lo = _mm_cvtepu8_epi64(x);
        hi = _mm_cvtepu8_epi64(_mm_srli_epi32(x, 16));
    } else if constexpr (D == Depth::S16) {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        lo = _mm_cvtepi16_epi64(x);
        hi = _mm_cvtepi16_epi64(_mm_srli_epi64(x, 32));
    } else {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        lo = _mm_cvtepu16_epi64(x);
        hi = _mm_cvtepu16_epi64(_mm_srli_epi64(x, 32));
    }
}

inline float SumPairs(__m128 p)
{
    __m128 pairs = _mm_hadd_ps(p, p);
    return _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
}

} // namespace
} // namespace VQ::IP

#include "ip/blur/CompoundBlurSimd.h"

VELURA_COMPOUND_BLUR_ENTRIES(Sse41)
