// The vector arithmetic of the domain-transform kernels. Included only by the
// instruction-set sources (DomainTransform_sse2.cpp, _sse3.cpp, _sse41.cpp);
// what it compiles to follows that source's flags: SSE4.1 widens and narrows
// with its own instructions and sums with a dot product, SSE3 sums with
// horizontal adds, SSE2 with shuffles. Results of the three agree except where
// the sum order differs, as each build defines.
//
// Internal linkage throughout, so the copies compiled with different flags
// stay apart.
#pragma once
#include <emmintrin.h>
#if defined(__SSE3__)
#include <pmmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#include <cmath>
#include <cstring>

#include "ip/blur/DomainTransformLines.h"

namespace VQ::IP::DTSimd {
namespace {

// Normalisation of a channel to 1.0 = white: the nearest floats of 1/255 and
// 1/65535, the exact powers of two for the two 15-bit encodings.
template <Depth D>
constexpr float Unit()
{
    if constexpr (D == Depth::U8)
        return 0.003921568859368563f;
    else if constexpr (D == Depth::U16)
        return 1.5259021893143654e-05f;
    else if constexpr (D == Depth::S16)
        return 6.103515625e-05f;
    else if constexpr (D == Depth::U15)
        return 3.0517578125e-05f;
    else
        return 1.0f;
}

// Four channels of one pixel as four floats; no alignment needed.
template <Depth D>
inline __m128 LoadPixel(const uint8_t* p)
{
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else if constexpr (D == Depth::U8) {
        int32_t v;
        std::memcpy(&v, p, 4);
        __m128i x = _mm_cvtsi32_si128(v);
#if defined(__SSE4_1__)
        x = _mm_cvtepu8_epi32(x);
#else
        const __m128i z = _mm_setzero_si128();
        x = _mm_unpacklo_epi16(_mm_unpacklo_epi8(x, z), z);
#endif
        return _mm_cvtepi32_ps(x);
    } else {
        __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
#if defined(__SSE4_1__)
        x = D == Depth::S16 ? _mm_cvtepi16_epi32(x) : _mm_cvtepu16_epi32(x);
#else
        if constexpr (D == Depth::S16)
            x = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        else
            x = _mm_unpacklo_epi16(x, _mm_setzero_si128());
#endif
        return _mm_cvtepi32_ps(x);
    }
}

// Stored value of a channel: nearest-even rounding with saturation. Clamping
// in float first gives the same integers (the bounds are integers) and keeps
// out-of-range values and NaN (to the lower bound) away from the conversion.
template <Depth D>
inline void StorePixel(uint8_t* p, __m128 v)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), v);
    } else {
        constexpr float lo = static_cast<float>(DepthTraits<D>::lo);
        constexpr float hi = static_cast<float>(DepthTraits<D>::hi);
        v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(lo)), _mm_set1_ps(hi));  // max picks lo for NaN
        __m128i i = _mm_cvtps_epi32(v);
        if constexpr (D == Depth::U8) {
            i = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
            int32_t w = _mm_cvtsi128_si32(i);
            std::memcpy(p, &w, 4);
        } else if constexpr (D == Depth::S16) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
#if defined(__SSE4_1__)
            i = _mm_packus_epi32(i, i);
#else
            // Unsigned narrowing through the signed one: shift by 32768.
            const __m128i bias32 = _mm_set1_epi32(32768);
            const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(-32768));
            i = _mm_sub_epi32(i, bias32);
            i = _mm_xor_si128(_mm_packs_epi32(i, i), bias16);
#endif
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), i);
        }
    }
}

// e^x in single precision, the Cephes polynomial: x is clamped to the range
// of a float, 2^n is built in the exponent field (zero at n = -127).
inline __m128 ExpCephes(__m128 x)
{
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-88.3762626647949f)), _mm_set1_ps(88.3762626647949f));
    __m128 t = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
    __m128 tr = _mm_cvtepi32_ps(_mm_cvttps_epi32(t));
    __m128 n = _mm_sub_ps(tr, _mm_and_ps(_mm_cmpgt_ps(tr, t), _mm_set1_ps(1.0f)));
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
    r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
    __m128 z = _mm_mul_ps(r, r);
    __m128 p = _mm_set1_ps(1.9875691500e-4f);
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.3981999507e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(8.3334519073e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(4.1665795894e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.6666665459e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
    __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, z), r), _mm_set1_ps(1.0f));
    __m128i e = _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127)), 23);
    return _mm_mul_ps(y, _mm_castsi128_ps(e));
}

// w = 2^(k d) as e^(d (k ln 2)), ln 2 from the single-precision logarithm.
inline __m128 WeightsOf(__m128 d, float k) { return ExpCephes(_mm_mul_ps(d, _mm_set1_ps(k * std::log(2.0f)))); }

// The recursion on one pixel's four channels.
template <Depth D>
struct PassOps {
    using Vec = __m128;
    static constexpr int kPixelBytes = 4 * static_cast<int>(sizeof(typename DepthTraits<D>::Sample));
    static Vec Load(const uint8_t* p) { return LoadPixel<D>(p); }
    static Vec Splat(float w) { return _mm_set1_ps(w); }
    static Vec SplatAt(const uint8_t* p) { return _mm_set1_ps(DTLines::LoadFloat(p)); }
    static Vec Step(Vec f, Vec x, Vec w) { return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(f, x), w), x); }
    static void Store(uint8_t* p, Vec v) { StorePixel<D>(p, v); }
    static void Weights(const float d[4], float w[4], float k) { _mm_storeu_ps(w, WeightsOf(_mm_loadu_ps(d), k)); }
    // The first position goes through the same conversion as the others.
    static void StoreFirst(uint8_t* p, const uint8_t*, Vec v) { StorePixel<D>(p, v); }
};

// (t0 + t1) + (t2 + t3) in lane 0.
inline __m128 PairSum(__m128 t)
{
#if defined(__SSE3__)
    __m128 h = _mm_hadd_ps(t, t);
    return _mm_hadd_ps(h, h);
#else
    __m128 a = _mm_add_ps(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_add_ss(a, _mm_movehl_ps(a, a));
#endif
}

// scale * (sum of t) in lane 0: SSE4.1 scales each term and sums them as a
// dot product; SSE3 and SSE2 sum first and scale once.
inline __m128 ScaledSum(__m128 t, __m128 scale)
{
#if defined(__SSE4_1__)
    return _mm_dp_ps(t, scale, 0xF1);
#else
    return _mm_mul_ss(PairSum(t), scale);
#endif
}

template <Depth D>
struct ImageOps {
    static constexpr int kPixelBytes = 4 * static_cast<int>(sizeof(typename DepthTraits<D>::Sample));
    __m128 scale;
    __m128 one = _mm_set1_ps(1.0f);
    explicit ImageOps(float s) : scale(_mm_set1_ps(s)) {}

    static __m128 Scaled(const uint8_t* p)
    {
        __m128 v = LoadPixel<D>(p);
        if constexpr (D != Depth::F)
            v = _mm_mul_ps(v, _mm_set1_ps(Unit<D>()));
        return v;
    }
    static __m128 Abs(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }
    float Finish(__m128 t) const { return _mm_cvtss_f32(_mm_add_ss(ScaledSum(t, scale), one)); }
    float Magnitude(const uint8_t* a) const { return Finish(Abs(Scaled(a))); }
    float Difference(const uint8_t* a, const uint8_t* b) const { return Finish(Abs(_mm_sub_ps(Scaled(b), Scaled(a)))); }
};

template <Depth D>
struct EdgeOps {
    static constexpr int kPixelBytes = 4 * static_cast<int>(sizeof(typename DepthTraits<D>::Sample));
    __m128 scale;
    explicit EdgeOps(float s) : scale(_mm_set1_ps(s)) {}
    float EdgeSum(const uint8_t* e) const
    {
        __m128 q = LoadPixel<D>(e);
        if constexpr (D != Depth::F)
            q = _mm_mul_ps(q, _mm_set1_ps(Unit<D>()));
        return _mm_cvtss_f32(ScaledSum(q, scale));
    }
};

template <class Fn>
bool ForDepth(Depth d, Fn&& fn)
{
    DispatchDepth(d, [&](auto tag) { fn(tag); });
    return true;
}

inline bool DerivImage(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                       Image::Progress& progress, float scale)
{
    return ForDepth(d, [&](auto tag) {
        ImageOps<decltype(tag)::depth> ops(scale);
        DTLines::ImageBand(ops, k, out, in, band, progress);
    });
}

inline bool AddEdges(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                     const Rect& band, Image::Progress& progress, float scale)
{
    return ForDepth(d, [&](auto tag) {
        EdgeOps<decltype(tag)::depth> ops(scale);
        DTLines::AddEdgesBand(ops, out, edges, distance, band, progress);
    });
}

inline bool Pass(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                 Image::Progress& progress)
{
    return ForDepth(d, [&](auto tag) { DTLines::PassBand<PassOps<decltype(tag)::depth>>(pass, v, band, scratch, progress); });
}

} // namespace
} // namespace VQ::IP::DTSimd
