// SSE2 build of the compound blur, for processors without SSE4.1: the same
// arithmetic as the SSE4.1 build, with SSE2 widening, sums and packs, so the
// two give the same pixels.
#include <emmintrin.h>

#include <cstring>

#include "ip/blur/CompoundBlurKernels.h"

namespace VQ::IP {
namespace {

// Four samples of a pixel as 32-bit lanes, sign- or zero-extended.
template <Depth D>
inline __m128i Widen32(const uint8_t* s)
{
    const __m128i z = _mm_setzero_si128();
    if constexpr (D == Depth::U8) {
        int32_t v;
        std::memcpy(&v, s, 4);
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z), z);
    } else if constexpr (D == Depth::S16) {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
    } else {
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), z);
    }
}

template <Depth D>
inline void Widen(const uint8_t* s, __m128i& lo, __m128i& hi)
{
    const __m128i w = Widen32<D>(s);
    const __m128i ext = D == Depth::S16 ? _mm_srai_epi32(w, 31) : _mm_setzero_si128();
    lo = _mm_unpacklo_epi32(w, ext);
    hi = _mm_unpackhi_epi32(w, ext);
}

template <KernelFormat F>
inline __m128 ControlToFloat(const uint8_t* p)
{
    constexpr Depth D = FormatTraits<F>::depth;
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else {
        const float scale = D == Depth::U8 ? 1.0f / 255.0f : D == Depth::S16 ? 0x1p-14f : D == Depth::U15 ? 0x1p-15f : 1.0f / 65535.0f;
        return _mm_mul_ps(_mm_cvtepi32_ps(Widen32<D>(p)), _mm_set1_ps(scale));
    }
}

inline float SumPairs(__m128 p)
{
    const __m128 t = _mm_add_ps(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
}

// Signed 32-bit lanes saturated to [0, hi] and packed as unsigned 16-bit.
inline __m128i PackUnsigned16(__m128i i, int32_t hi)
{
    const __m128i top = _mm_set1_epi32(hi);
    i = _mm_andnot_si128(_mm_cmplt_epi32(i, _mm_setzero_si128()), i);
    const __m128i big = _mm_cmpgt_epi32(i, top);
    i = _mm_or_si128(_mm_andnot_si128(big, i), _mm_and_si128(big, top));
    const __m128i p = _mm_packs_epi32(_mm_sub_epi32(i, _mm_set1_epi32(32768)), _mm_setzero_si128());
    return _mm_xor_si128(p, _mm_set1_epi16(static_cast<short>(0x8000)));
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
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), PackUnsigned16(i, D == Depth::U15 ? 0x8000 : 0xFFFF));
        }
    }
}

} // namespace
} // namespace VQ::IP

#include "ip/blur/CompoundBlurSimd.h"

VELURA_COMPOUND_BLUR_ENTRIES(Sse2)
