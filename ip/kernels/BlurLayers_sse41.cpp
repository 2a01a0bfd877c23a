// SSE4.1 build of the blur-layer mix: one pixel is one vector of four floats.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "ip/kernels/BlurLayersKernels.h"

namespace VQ::IP {

namespace {

// Widens the four samples of one pixel to floats in their own units, without scaling to 0..1: a U8
// sample of 200 becomes 200.0f. No load here needs an aligned address.
template <Depth D>
inline __m128 Load(const uint8_t* p)
{
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else if constexpr (D == Depth::U8) {
        // Exactly four bytes are read, so the last pixel of a buffer is not overrun.
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
    } else if constexpr (D == Depth::S16) {
        return _mm_cvtepi32_ps(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else {
        // The unsigned 16-bit depths are zero-extended; the sign extension used for S16 would turn
        // samples from 0x8000 up negative.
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
        // The operand order matters: max returns its second operand for NaN. With m second, NaN
        // would pass through max and leave min as the upper bound. The conversion rounds to
        // nearest, ties to even in the default mode, so 2.5 gives 2 and 3.5 gives 4.
        __m128i i = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(m, lo), hi));
        if constexpr (D == Depth::U8) {
            __m128i b = _mm_packus_epi16(_mm_packus_epi32(i, i), _mm_setzero_si128());
            int32_t v = _mm_cvtsi128_si32(b);
            std::memcpy(p, &v, 4);
        } else if constexpr (D == Depth::S16) {
            // Packing i with itself fills both halves alike; only the low eight bytes, one pixel,
            // are stored.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(i, i));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(i, i));
        }
    }
}

template <Depth D>
void MixRowsSse41(const BlurLayersMixArgs& a, Image::Progress& progress)
{
    constexpr int P = 4 * static_cast<int>(sizeof(typename DepthTraits<D>::Sample));
    const Rect& b = a.band;
    const int64_t w = static_cast<int64_t>(b.x1) - b.x0;
    // Each view has its own rectangle and stride, so the band's corner is located separately in
    // each: with b.x0 = 10, v.rect.x0 = 4 and P = 8 the pointer starts 48 bytes into the row.
    auto start = [&](const ImageView& v) {
        return v.data + (static_cast<int64_t>(b.y0) - v.rect.y0) * v.stride + (static_cast<int64_t>(b.x0) - v.rect.x0) * P;
    };
    uint8_t* o = start(a.out);
    const uint8_t* p0 = start(a.in0);
    const uint8_t* p1 = start(a.in1);
    const uint8_t* p2 = start(a.in2);
    const __m128 s1 = _mm_set1_ps(a.scale1), s2 = _mm_set1_ps(a.scale2);
    const int64_t height = static_cast<int64_t>(b.y1) - b.y0;
    for (int32_t y = b.y0; y < b.y1; ++y) {
        for (int64_t x = 0; x < w; ++x, o += P, p0 += P, p1 += P, p2 += P) {
            __m128 i0 = Load<D>(p0), i1 = Load<D>(p1), i2 = Load<D>(p2);
            // Moves from i1 towards i2 by s1, then adds the difference of i0 and i2 weighted by
            // s2. With i0 = 100, i1 = 40, i2 = 60, s1 = 0.5 and s2 = 0.25, t is 50 and the result
            // 60.
            __m128 t = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(i2, i1), s1), i1);
            Store<D>(o, _mm_add_ps(t, _mm_mul_ps(_mm_sub_ps(i0, i2), s2)));
        }
        // The inner loop has already advanced each pointer by w * P, so only the rest of the
        // stride is added.
        o += a.out.stride - w * P;
        p0 += a.in0.stride - w * P;
        p1 += a.in1.stride - w * P;
        p2 += a.in2.stride - w * P;
        int64_t row = static_cast<int64_t>(y) - b.y0;
        if ((row & 31) == 0)
            progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
    }
}

} // namespace

// Chooses the depth once per band, which keeps the pixel loops free of depth tests.
bool BlurLayersMixEntrySse41(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress)
{
    switch (d) {
    case Depth::F: MixRowsSse41<Depth::F>(a, progress); break;
    case Depth::U8: MixRowsSse41<Depth::U8>(a, progress); break;
    case Depth::S16: MixRowsSse41<Depth::S16>(a, progress); break;
    case Depth::U15: MixRowsSse41<Depth::U15>(a, progress); break;
    case Depth::U16: MixRowsSse41<Depth::U16>(a, progress); break;
    }
    return true;
}

} // namespace VQ::IP
