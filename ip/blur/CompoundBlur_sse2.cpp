// SSE2 build of the compound blur, for processors without SSE4.1: the same
// arithmetic as the SSE4.1 build, with SSE2 widening, sums and packs, so the
// two give the same pixels.
#include <emmintrin.h>

#include "ip/blur/BlurSimdSamples.h"
#include "ip/blur/CompoundBlurKernels.h"

namespace VQ::IP {
namespace {

template <Depth D>
inline void Widen(const uint8_t* s, __m128i& lo, __m128i& hi)
{
    const __m128i w = Widen32<D>(s);
    const __m128i ext = D == Depth::S16 ? _mm_srai_epi32(w, 31) : _mm_setzero_si128();
    lo = _mm_unpacklo_epi32(w, ext);
    hi = _mm_unpackhi_epi32(w, ext);
}

inline float SumPairs(__m128 p)
{
    const __m128 t = _mm_add_ps(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
}

} // namespace
} // namespace VQ::IP

#include "ip/blur/CompoundBlurSimd.h"

VELURA_COMPOUND_BLUR_ENTRIES(Sse2)
