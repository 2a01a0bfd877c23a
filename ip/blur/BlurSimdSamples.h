// The sample loads and stores the blur family's SSE2 and SSE4.1 builds
// share: the four samples of one pixel widened to 32-bit lanes
// (sign-extended for signed 16-bit, zero-extended otherwise), and four
// floats stored rounded to nearest even and saturated. The unit's own flags
// pick the form of the widening and of the unsigned 16-bit pack: SSE4.1's
// moves and packs in a unit built for SSE4.1, SSE2 unpacks and a shifted
// signed pack in the others; both give the same samples. Included only by
// instruction-set units; internal linkage.
#pragma once
#include <emmintrin.h>
#ifdef __SSE4_1__
#include <smmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "ip/core/KernelFormat.h"

namespace VQ::IP {
namespace {

template <Depth D>
inline __m128i Widen32(const uint8_t* s)
{
    static_assert(D != Depth::F, "float samples are loaded as they are");
    if constexpr (D == Depth::U8) {
        int32_t v;
        std::memcpy(&v, s, 4);
#ifdef __SSE4_1__
        return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
#else
        const __m128i z = _mm_setzero_si128();
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z);
#endif
    } else if constexpr (D == Depth::S16) {
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
#ifdef __SSE4_1__
        return _mm_cvtepi16_epi32(x);
#else
        return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
#endif
    } else {
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
#ifdef __SSE4_1__
        return _mm_cvtepu16_epi32(x);
#else
        return _mm_unpacklo_epi16(x, _mm_setzero_si128());
#endif
    }
}

// A pixel as four floats of its stored values.
template <Depth D>
inline __m128 LoadFloats(const uint8_t* p)
{
    if constexpr (D == Depth::F)
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    else
        return _mm_cvtepi32_ps(Widen32<D>(p));
}

// Signed 32-bit lanes saturated to [0, the depth's top] and packed as
// unsigned 16-bit samples in the low half.
template <Depth D>
inline __m128i PackUnsigned16(__m128i i)
{
    static_assert(D == Depth::U15 || D == Depth::U16, "unsigned 16-bit samples only");
#ifdef __SSE4_1__
    const __m128i u = _mm_packus_epi32(i, i);
    if constexpr (D == Depth::U15)
        return _mm_min_epu16(u, _mm_set1_epi16(static_cast<short>(0x8000)));
    else
        return u;
#else
    const __m128i top = _mm_set1_epi32(D == Depth::U15 ? 0x8000 : 0xFFFF);
    i = _mm_andnot_si128(_mm_cmplt_epi32(i, _mm_setzero_si128()), i);
    const __m128i big = _mm_cmpgt_epi32(i, top);
    i = _mm_or_si128(_mm_andnot_si128(big, i), _mm_and_si128(big, top));
    // 0..65535 shifted into the signed range, packed, shifted back.
    const __m128i p = _mm_packs_epi32(_mm_sub_epi32(i, _mm_set1_epi32(32768)), _mm_setzero_si128());
    return _mm_xor_si128(p, _mm_set1_epi16(static_cast<short>(0x8000)));
#endif
}

// Four floats stored as a pixel of the depth: integers rounded to nearest
// even and saturated to the depth's range, NaN and values beyond the 32-bit
// range (which convert to INT_MIN) to its bottom.
template <Depth D>
inline void StoreRounded(uint8_t* p, __m128 m)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), m);
    } else {
        const __m128i i = _mm_cvtps_epi32(m);
        if constexpr (D == Depth::U8) {
            const __m128i b = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
            const int32_t v = _mm_cvtsi128_si32(b);
            std::memcpy(p, &v, 4);
        } else if constexpr (D == Depth::S16) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), PackUnsigned16<D>(i));
        }
    }
}

// The same store with the floats limited to the depth's range first (NaN
// becomes the bottom), so every pack is exact.
template <Depth D>
inline void StoreClamped(uint8_t* p, __m128 m)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), m);
    } else {
        const __m128 lo = _mm_set1_ps(static_cast<float>(DepthTraits<D>::lo));
        const __m128 hi = _mm_set1_ps(static_cast<float>(DepthTraits<D>::hi));
        StoreRounded<D>(p, _mm_min_ps(_mm_max_ps(m, lo), hi));
    }
}

} // namespace
} // namespace VQ::IP
