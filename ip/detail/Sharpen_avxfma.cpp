// Sharpen and grain against the 3 x 3 median, AVX2 build of the 8-bit
// depth: four neighbouring pixels (sixteen 16-bit lanes) a step, each lane
// through the SSE4.1 build's operations (widen, subtract, median by minima
// and maxima, 8.8 fixed-point product, saturating packs), so every byte is
// that build's. The pixels left over at a run's end and those at the edges
// go through the SSE4.1 arithmetic compiled here. Other depths answer false
// and the SSE4.1 build runs.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ip/core/KernelFormat.h"
#include "ip/detail/DetailKernels.h"

namespace VQ::IP {
namespace {
#include "ip/detail/DetailWalker.inl"
#include "ip/detail/DetailSimd.inl"
#include "ip/detail/SharpenKernels.inl"

struct Lanes16x16 {
    using V = __m256i;
    static V Min(V a, V b) { return _mm256_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm256_max_epi16(a, b); }
};

constexpr int kGroup = 4;  // pixels a step

// Four pixels at p widened to sixteen 16-bit lanes.
inline __m256i Load4AsI16(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The nine neighbourhood vectors of the four pixels starting at p.
inline void Nine(const uint8_t* p, int64_t stride, __m256i v[9])
{
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            v[3 * j + i] = Load4AsI16(p + (j - 1) * stride + (i - 1) * 4);
}

// (k x e) >> 8 per lane as FixedProduct, in 32 bits: lanes 0-3 of each
// 128-bit half in a, lanes 4-7 in b (the order of unpacking e beside zero).
inline void FixedProducts(__m256i e16, __m256i k16, __m256i& a, __m256i& b)
{
    const __m256i lo = _mm256_mullo_epi16(e16, k16), hi = _mm256_mulhi_epi16(e16, k16);
    a = _mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 8);
    b = _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 8);
}

// Sixteen 16-bit lanes as 16 unsigned bytes, saturated, in pixel order.
inline void StorePacked(uint8_t* o, __m256i v)
{
    const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b);
}

struct SharpenAvx2 : SharpenSimd<Depth::U8> {
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* p = q[0];
        const __m256i k = _mm256_set1_epi16(static_cast<int16_t>(FixedPointScale(scale)));
        int64_t i = 0;
        for (; i + kGroup <= count; i += kGroup, o += 4 * kGroup, p += 4 * kGroup) {
            __m256i v[9];
            Nine(p, in.stride, v);
            const __m256i m = Median9<Lanes16x16>(v);
            // Centre plus product in 32 bits, then the saturating packs.
            const __m256i c = v[4], zero = _mm256_setzero_si256();
            __m256i pa, pb;
            FixedProducts(_mm256_sub_epi16(c, m), k, pa, pb);
            StorePacked(o, _mm256_packs_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(c, zero), pa),
                                              _mm256_add_epi32(_mm256_unpackhi_epi16(c, zero), pb)));
        }
        SharpenSimd<Depth::U8>::Run(o, &p, count - i);
    }
};

struct GrainAvx2 : GrainSimd<Depth::U8> {
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* p0 = q[0];
        const uint8_t* p1 = q[1];
        const __m256i k = _mm256_set1_epi16(static_cast<int16_t>(FixedPointScale(scale)));
        int64_t i = 0;
        for (; i + kGroup <= count; i += kGroup, o += 4 * kGroup, p0 += 4 * kGroup, p1 += 4 * kGroup) {
            __m256i a[9], b[9], d[9];
            Nine(p0, image.stride, a);
            Nine(p1, base.stride, b);
            for (int n = 0; n < 9; ++n)
                d[n] = _mm256_sub_epi16(a[n], b[n]);
            const __m256i m = Median9<Lanes16x16>(d);
            // The product saturated to 16 bits, added with saturation.
            __m256i pa, pb;
            FixedProducts(_mm256_sub_epi16(d[4], m), k, pa, pb);
            StorePacked(o, _mm256_adds_epi16(b[4], _mm256_packs_epi32(pa, pb)));
        }
        const uint8_t* rest[2] = {p0, p1};
        GrainSimd<Depth::U8>::Run(o, rest, count - i);
    }
};

} // namespace

bool SharpenEntryAvx2_8(const ImageView& out, const ImageView& image, const Rect& band, Image::Progress& progress,
                        float scale)
{
    SharpenAvx2 op{{image, scale, _mm_set1_epi16(static_cast<int16_t>(FixedPointScale(scale)))}};
    const ImageView in[1] = {image};
    WalkBand<1>(out, in, 1, kPx<Depth::U8>, band, progress, op);
    return true;
}

bool GrainEntryAvx2_8(const ImageView& out, const ImageView& image, const ImageView& base, const Rect& band,
                      Image::Progress& progress, float scale)
{
    GrainAvx2 op{{image, base, scale, _mm_set1_epi16(static_cast<int16_t>(FixedPointScale(scale)))}};
    const ImageView in[2] = {image, base};
    WalkBand<2>(out, in, 1, kPx<Depth::U8>, band, progress, op);
    return true;
}

} // namespace VQ::IP
