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

template <KernelFormat F>
inline __m128 ControlToFloat(const uint8_t* p)
{
    constexpr Depth D = FormatTraits<F>::depth;
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else if constexpr (D == Depth::U8) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v))), _mm_set1_ps(1.0f / 255.0f));
    } else if constexpr (D == Depth::S16) {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepi16_epi32(x)), _mm_set1_ps(0x1p-14f));
    } else {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const float scale = D == Depth::U15 ? 0x1p-15f : 1.0f / 65535.0f;
        return _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepu16_epi32(x)), _mm_set1_ps(scale));
    }
}

inline float SumPairs(__m128 p)
{
    __m128 pairs = _mm_hadd_ps(p, p);
    return _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
}

template <KernelFormat F>
inline void WriteMean(uint8_t* out, __m128 m)
{
    constexpr Depth D = FormatTraits<F>::depth;
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(out), m);
    } else {
        // NaN and values beyond the 32-bit range become INT_MIN, the bottom.
        __m128i i = _mm_cvtps_epi32(m);
        if constexpr (D == Depth::U8) {
            __m128i b = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
            int32_t v = _mm_cvtsi128_si32(b);
            std::memcpy(out, &v, 4);
        } else if constexpr (D == Depth::S16) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(i, i));
        } else if constexpr (D == Depth::U15) {
            __m128i u = _mm_min_epu16(_mm_packus_epi32(i, i), _mm_set1_epi16(static_cast<short>(0x8000)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), u);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(i, i));
        }
    }
}

} // namespace
} // namespace VQ::IP

#include "ip/blur/CompoundBlurSimd.h"

VELURA_COMPOUND_BLUR_ENTRIES(Sse41)
