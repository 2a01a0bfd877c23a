// SSE2 build of the Deriche line kernels: the four interleaved channels of a
// pixel as two pairs of doubles.
#include <emmintrin.h>

#include <cstring>

#include "ip/blur/DericheLineKernel.h"

namespace VQ::IP {

namespace {

// The arithmetic the shared line kernel is instantiated with. A V is one pixel: lo holds channels
// 0 and 1, hi channels 2 and 3, and each load and store below keeps that order.
struct Sse2Ops {
    struct V {
        __m128d lo, hi;
    };
    static constexpr int kChannels = 4;
    static constexpr bool kFarthestFirst = true;
    static V Set(double v) { return {_mm_set1_pd(v), _mm_set1_pd(v)}; }
    static V Zero() { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
    static V Add(V a, V b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
    static V Mul(V a, V b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
    // The product is rounded before the addition, so the last bit can differ from the fused build.
    static V Acc(V acc, V c, V x) { return Add(acc, Mul(c, x)); }
    static V Dec(V acc, V c, V y)
    {
        V t = Mul(c, y);
        return {_mm_sub_pd(acc.lo, t.lo), _mm_sub_pd(acc.hi, t.hi)};
    }
    // Unaligned access, here and in Stash, so p needs no 16-byte alignment; four doubles must be
    // readable.
    static V Fetch(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
    static void Stash(double* p, V v)
    {
        _mm_storeu_pd(p, v.lo);
        _mm_storeu_pd(p + 2, v.hi);
    }
    // The conversion takes only the two low integers, so the shuffle 0x0E first moves elements 2
    // and 3 down for hi.
    static V FromInts(__m128i i) { return {_mm_cvtepi32_pd(i), _mm_cvtepi32_pd(_mm_shuffle_epi32(i, 0x0E))}; }

    static V FromFloats(__m128 f) { return {_mm_cvtps_pd(f), _mm_cvtps_pd(_mm_movehl_ps(f, f))}; }

    // The four integer samples of a pixel as 32-bit integers.
    template <Depth D>
    static __m128i Ints(const typename DepthTraits<D>::Sample* p)
    {
        if constexpr (D == Depth::U8) {
            // Copying exactly four bytes keeps the read inside the pixel and needs no alignment.
            int32_t w;
            std::memcpy(&w, p, 4);
            const __m128i z = _mm_setzero_si128();
            return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), z), z);
        } else if constexpr (D == Depth::S16) {
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            // Pairing each sample with itself and shifting right arithmetically extends the sign:
            // -2 is 0xFFFE, becomes 0xFFFEFFFE, then -2 in 32 bits.
            return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        } else {
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            // Zeros fill the upper halves because these samples are unsigned: 65535 stays 65535
            // instead of turning into -1.
            return _mm_unpacklo_epi16(x, _mm_setzero_si128());
        }
    }

    template <Depth D>
    static V Load(const typename DepthTraits<D>::Sample* p)
    {
        if constexpr (D == Depth::F)
            return FromFloats(_mm_loadu_ps(p));
        else
            return FromInts(Ints<D>(p));
    }

    // 8-bit samples looked up; the others as the unit's product in double
    // precision rounded once to float (SampleUnit.h: the float quotient to
    // the bit, without a division).
    template <Depth D>
    static V LoadUnit(const typename DepthTraits<D>::Sample* p)
    {
        if constexpr (D == Depth::U8) {
            const double* t = kUnitTable8.data();
            return {_mm_loadh_pd(_mm_load_sd(t + p[0]), t + p[1]), _mm_loadh_pd(_mm_load_sd(t + p[2]), t + p[3])};
        }
        const V d = FromInts(Ints<D>(p));
        const __m128d u = _mm_set1_pd(kUnitProduct<D>);
        // The trip through float is the single rounding; without it the doubles would carry extra
        // bits and no longer equal ToUnitFloat's values.
        return {_mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(d.lo, u))), _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(d.hi, u)))};
    }

    // Through single precision, nearest even, saturated. The unsigned 16-bit
    // formats go through a -32768 offset and signed saturation.
    template <Depth D>
    static void Store(typename DepthTraits<D>::Sample* p, V v)
    {
        // Each narrowing leaves two floats in the low half of its register, so the halves are
        // joined into one pixel.
        __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(v.lo), _mm_cvtpd_ps(v.hi));
        if constexpr (D == Depth::F) {
            _mm_storeu_ps(p, f);
        } else if constexpr (D == Depth::U8) {
            // Two saturating packs clamp to the byte range: 300 gives 255 and -5 gives 0. Not a
            // number converts to the lowest integer and so also ends at 0.
            const __m128i i = _mm_cvtps_epi32(f);
            const __m128i b = _mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
            const int32_t w = _mm_cvtsi128_si32(b);
            std::memcpy(p, &w, 4);
        } else if constexpr (D == Depth::S16) {
            // Unmasked, it would convert to the lowest integer and be stored as -32768.
            f = _mm_and_ps(f, _mm_cmpord_ps(f, f));  // not a number -> 0
            const __m128i i = _mm_cvtps_epi32(f);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
            // Signed packing alone would stop at 32767. With the offset, 40000 becomes 7232 and
            // fits.
            const __m128i i = _mm_cvtps_epi32(_mm_sub_ps(f, _mm_set1_ps(32768.0f)));
            __m128i s = _mm_packs_epi32(i, i);
            // In offset form 0 stands for 32768, the top of this depth, so 40000 (7232 here) is
            // cut to 32768.
            if constexpr (D == Depth::U15)
                s = _mm_min_epi16(s, _mm_setzero_si128());
            // The addition wraps modulo 65536 and undoes the offset: 7232 becomes the bit pattern
            // of 40000.
            s = _mm_add_epi16(s, _mm_set1_epi16(static_cast<int16_t>(-32768)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), s);
        }
    }
};

} // namespace

// Sse2Ops has no data of its own, so nothing in it persists between calls.
void GaussConvolveDispatchSse2(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                               int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                               const DericheCoefficients& k)
{
    DericheDetail::Dispatch<Sse2Ops>(source, target, scratch, bitsPerChannel, white, sourceLength, targetLength,
                                     sourceStep, targetStep, offset, k);
}

void GaussConvolveToUnitFloatSse2(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                  int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                  const DericheCoefficients& k)
{
    DericheDetail::DispatchToUnitFloat<Sse2Ops>(source, target, scratch, bitsPerChannel, white, sourceLength,
                                                targetLength, sourceStep, targetStep, offset, k);
}

} // namespace VQ::IP
