// SSE4.1 build of the blur-layer mix.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "ip/blur/BlurLayersKernels.h"

namespace VQ::IP {
namespace {

template <Depth D>
inline __m128 Load(const uint8_t* p)
{
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else if constexpr (D == Depth::U8) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
    } else if constexpr (D == Depth::S16) {
        return _mm_cvtepi32_ps(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else {
        return _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
}

template <Depth D>
inline void Store(uint8_t* p, __m128 m)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), m);
    } else {
        // Limited in float first, so that values beyond the integer range and
        // NaN (which max turns into the lower bound) saturate too.
        const __m128 lo = _mm_set1_ps(static_cast<float>(DepthTraits<D>::lo));
        const __m128 hi = _mm_set1_ps(static_cast<float>(DepthTraits<D>::hi));
        __m128i i = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(m, lo), hi));
        if constexpr (D == Depth::U8) {
            __m128i b = _mm_packus_epi16(_mm_packus_epi32(i, i), _mm_setzero_si128());
            int32_t v = _mm_cvtsi128_si32(b);
            std::memcpy(p, &v, 4);
        } else if constexpr (D == Depth::S16) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(i, i));
        }
    }
}

} // namespace
} // namespace VQ::IP

#include "ip/blur/BlurLayersSimd.h"

namespace VQ::IP {

bool BlurLayersMixEntrySse41(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress)
{
    SimdMixAny(d, a, progress);
    return true;
}

} // namespace VQ::IP
