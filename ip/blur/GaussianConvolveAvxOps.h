// The AVX vector of the Deriche line kernels: the four interleaved channels
// of a pixel as one vector of four doubles. Included by the AVX and AVX+FMA
// builds only; the anonymous namespace keeps each build's copy its own.
#pragma once
#include <immintrin.h>

#include <cstring>

#include "ip/blur/DericheLineKernel.h"

namespace {

template <bool kFused>
struct AvxOps {
    using V = __m256d;
    static constexpr int kChannels = 4;
    static constexpr bool kFarthestFirst = true;
    static V Set(double v) { return _mm256_set1_pd(v); }
    static V Zero() { return _mm256_setzero_pd(); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V Acc(V acc, V c, V x)
    {
#ifdef __FMA__
        if constexpr (kFused)
            return _mm256_fmadd_pd(c, x, acc);
#endif
        return _mm256_add_pd(acc, _mm256_mul_pd(c, x));
    }
    static V Dec(V acc, V c, V y)
    {
#ifdef __FMA__
        if constexpr (kFused)
            return _mm256_fnmadd_pd(c, y, acc);
#endif
        return _mm256_sub_pd(acc, _mm256_mul_pd(c, y));
    }
    static V Fetch(const double* p) { return _mm256_loadu_pd(p); }
    static void Stash(double* p, V v) { _mm256_storeu_pd(p, v); }

    // The four integer samples of a pixel as 32-bit integers.
    template <VQ::IP::Depth D>
    static __m128i Ints(const typename VQ::IP::DepthTraits<D>::Sample* p)
    {
        using VQ::IP::Depth;
        if constexpr (D == Depth::U8) {
            int32_t w;
            std::memcpy(&w, p, 4);
            return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(w));
        } else if constexpr (D == Depth::S16) {
            return _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        } else {
            return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        }
    }

    template <VQ::IP::Depth D>
    static V Load(const typename VQ::IP::DepthTraits<D>::Sample* p)
    {
        if constexpr (D == VQ::IP::Depth::F)
            return _mm256_cvtps_pd(_mm_loadu_ps(p));
        else
            return _mm256_cvtepi32_pd(Ints<D>(p));
    }

    // 8-bit samples looked up; the others as the unit's product in double
    // precision rounded once to float (SampleUnit.h: the float quotient to
    // the bit, without a division).
    template <VQ::IP::Depth D>
    static V LoadUnit(const typename VQ::IP::DepthTraits<D>::Sample* p)
    {
        if constexpr (D == VQ::IP::Depth::U8) {
            const double* t = VQ::IP::kUnitTable8.data();
            const __m128d lo = _mm_loadh_pd(_mm_load_sd(t + p[0]), t + p[1]);
            const __m128d hi = _mm_loadh_pd(_mm_load_sd(t + p[2]), t + p[3]);
            return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
        }
        const V u = _mm256_set1_pd(VQ::IP::kUnitProduct<D>);
        return _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(Ints<D>(p)), u)));
    }

    // Through single precision, nearest even, saturated directly.
    template <VQ::IP::Depth D>
    static void Store(typename VQ::IP::DepthTraits<D>::Sample* p, V v)
    {
        using VQ::IP::Depth;
        __m128 f = _mm256_cvtpd_ps(v);
        if constexpr (D == Depth::F) {
            _mm_storeu_ps(p, f);
        } else if constexpr (D == Depth::U8) {
            const __m128i i = _mm_cvtps_epi32(f);
            const __m128i b = _mm_packus_epi16(_mm_packus_epi32(i, i), _mm_setzero_si128());
            const int32_t w = _mm_cvtsi128_si32(b);
            std::memcpy(p, &w, 4);
        } else if constexpr (D == Depth::S16) {
            f = _mm_and_ps(f, _mm_cmpord_ps(f, f));  // not a number -> 0
            const __m128i i = _mm_cvtps_epi32(f);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
            __m128i i = _mm_cvtps_epi32(f);
            if constexpr (D == Depth::U15)
                i = _mm_min_epi32(i, _mm_set1_epi32(0x8000));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(i, i));
        }
    }
};

} // namespace
