// SSE2 build of the cosine-series line kernels: the four interleaved
// channels of a pixel in one vector, the same sums as the generic build.
#include <emmintrin.h>

#include <cstring>

#include "ip/blur/GaussianBlurLineKernel.h"

namespace VQ::IP {

namespace {

// A stateless set of vector operations that the shared kernel templates are instantiated with.
// Load widens samples without scaling them, so sums run in the depth's own units and Store only
// has to round and saturate.
struct Sse2Ops {
    using V = __m128;
    static V Set(float v) { return _mm_set1_ps(v); }
    static V Add(V a, V b) { return _mm_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm_mul_ps(a, b); }

    template <Depth D>
    static V Load(const typename DepthTraits<D>::Sample* p)
    {
        if constexpr (D == Depth::F) {
            return _mm_loadu_ps(p);
        } else if constexpr (D == Depth::U8) {
            // Exactly four bytes are read, through memcpy because p may have any alignment; a
            // wider load could run past the last pixel.
            int32_t w;
            std::memcpy(&w, p, 4);
            const __m128i z = _mm_setzero_si128();
            // Interleaving with zero twice widens each byte: 0xC8 becomes 0x00C8, then 0x000000C8,
            // then 200.0.
            return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), z), z));
        } else if constexpr (D == Depth::S16) {
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            // SSE2 has no sign-extending load. Doubling puts each sample in the upper half, and
            // the arithmetic shift brings it down with its sign: 0xFFFE, 0xFFFEFFFE, -2.
            return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
        } else {
            // U16 and U15 are zero-extended; the signed path above would read 40000 as -25536.
            const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            return _mm_cvtepi32_ps(_mm_unpacklo_epi16(x, _mm_setzero_si128()));
        }
    }

    // Nearest even, saturated; the unsigned 16-bit types through a -32768
    // offset. Not-a-number gives the lower bound.
    template <Depth D>
    static void Store(typename DepthTraits<D>::Sample* p, V v)
    {
        if constexpr (D == Depth::F) {
            _mm_storeu_ps(p, v);
        } else if constexpr (D == Depth::U8) {
            // The two packs saturate in turn: 300 stays 300 in 16 bits, then becomes 255, and -5
            // becomes 0.
            const __m128i i = _mm_cvtps_epi32(v);
            const int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128()));
            std::memcpy(p, &w, 4);
        } else if constexpr (D == Depth::S16) {
            const __m128i i = _mm_cvtps_epi32(v);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
            // SSE2 has only a signed pack from 32 to 16 bits, hence the offset: 70000 becomes
            // 37232, saturates to 32767 and ends as 65535. The offset is even, so ties still go to
            // the even value.
            const __m128i i = _mm_cvtps_epi32(_mm_sub_ps(v, _mm_set1_ps(32768.0f)));
            __m128i s = _mm_packs_epi32(i, i);
            // U15 ends at 32768, which is 0 after the offset: 40000 gives 7232, then 0, then
            // 32768.
            if constexpr (D == Depth::U15)
                s = _mm_min_epi16(s, _mm_setzero_si128());
            // The 16-bit addition wraps, so adding -32768 undoes the earlier subtraction.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_add_epi16(s, _mm_set1_epi16(static_cast<int16_t>(-32768))));
        }
    }

    // Brings a value to unit scale: 16384 gives 1.0 for S16 and 32768 gives 1.0 for U15. Nothing
    // is clamped, so S16 can reach almost 2 or go negative.
    template <Depth D>
    static V DetailScale(V v)
    {
        if constexpr (D == Depth::U8)
            return _mm_mul_ps(v, _mm_set1_ps(1.0f / 255.0f));
        else if constexpr (D == Depth::U16)
            return _mm_mul_ps(v, _mm_set1_ps(1.0f / 65535.0f));
        else if constexpr (D == Depth::S16)
            return _mm_mul_ps(v, _mm_set1_ps(0x1p-14f));
        else if constexpr (D == Depth::U15)
            return _mm_mul_ps(v, _mm_set1_ps(0x1p-15f));
        else
            return v;
    }
    static void StoreFloat(float* p, V v) { _mm_storeu_ps(p, v); }
};

} // namespace

void GaussBlurDispatchSse2(const void* source, void* destination, int bitsPerChannel, int white, int sourceLength,
                           int destinationLength, int sourceStep, int destinationStep, int offset,
                           const GaussianSeriesCoefficients& k)
{
    GaussBlurDetail::DispatchBlur<Sse2Ops>(source, destination, bitsPerChannel, white, sourceLength,
                                           destinationLength, sourceStep, destinationStep, offset, k);
}

void GaussBlurPairSse2(const void* source, int sourcePitch, void* destination, int destinationPitch,
                          int bitsPerChannel, int white, int sourceLength, int destinationLength, int sourceStep,
                          int destinationStep, int offset, const GaussianSeriesCoefficients& k)
{
    GaussBlurDetail::DispatchBlurPair<Sse2Ops>(source, sourcePitch, destination, destinationPitch, bitsPerChannel, white,
                                                sourceLength, destinationLength, sourceStep, destinationStep, offset, k);
}

// The output is float whatever the depth of the source and reference.
void GaussDetailDispatchSse2(const void* source, const void* reference, float* output, int bitsPerChannel, int white,
                             int sourceLength, int outputLength, int sourceStep, int referenceStep, int outputStep,
                             int offset, const GaussianSeriesCoefficients& k)
{
    GaussBlurDetail::DispatchDetail<Sse2Ops>(source, reference, output, bitsPerChannel, white, sourceLength,
                                             outputLength, sourceStep, referenceStep, outputStep, offset, k);
}

} // namespace VQ::IP
