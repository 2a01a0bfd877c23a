// HSV correction, SSE4.1 build: four pixels at a time where the output row
// is 16-byte aligned; the row's head and tail go through the same block from
// a copy, so a pixel's value does not depend on its column (an image
// rendered in tiles equals the image rendered whole). The hue shifted is
// wrapped by h - floor(h), so shifts of any size give the same colour.
#include <smmintrin.h>

#include <cmath>
#include <cstring>

#include "ip/colour/HSVCCKernels.h"

namespace VQ::IP {
namespace {
#include "ip/colour/PointSimd.inl"

struct HSVCCRowContext {
    PointRowView source;
    float hueShift, saturationFactor, valueFactor;
};

// The colour of four pixels in channel vectors, in place.
inline void HSVCC4(const HSVCCRowContext& c, __m128& R, __m128& G, __m128& B)
{
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 mx = _mm_max_ps(_mm_max_ps(R, G), B);
    const __m128 mn = _mm_min_ps(_mm_min_ps(R, G), B);
    const __m128 d = _mm_sub_ps(mx, mn);
    const __m128 s0 = _mm_and_ps(_mm_cmpgt_ps(mx, zero), _mm_div_ps(d, mx));
    const __m128 rd = _mm_div_ps(one, d);
    const __m128 hr = _mm_mul_ps(_mm_sub_ps(G, B), rd);
    const __m128 hg = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(B, R), rd), _mm_set1_ps(2.0f));
    const __m128 hb = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(R, G), rd), _mm_set1_ps(4.0f));
    __m128 h = Select(_mm_cmpeq_ps(R, mx), hr, Select(_mm_cmpeq_ps(G, mx), hg, hb));
    h = _mm_andnot_ps(_mm_cmpeq_ps(d, zero), h);
    h = _mm_mul_ps(h, _mm_set1_ps(0.1666666716337204f));
    h = _mm_add_ps(h, _mm_and_ps(_mm_cmplt_ps(h, zero), one));
    h = _mm_add_ps(h, _mm_set1_ps(c.hueShift));
    h = _mm_sub_ps(h, _mm_floor_ps(h));
    // A tiny negative hue wraps to 1.0: that is sector 0.
    h = _mm_andnot_ps(_mm_cmpge_ps(h, one), h);
    const __m128 S = _mm_mul_ps(s0, _mm_set1_ps(c.saturationFactor));
    const __m128 V = _mm_mul_ps(mx, _mm_set1_ps(c.valueFactor));
    const __m128 x = _mm_mul_ps(h, _mm_set1_ps(6.0f));
    // x is in [0, 6) or NaN: truncation is the floor (NaN gives a sector
    // outside 0 to 5).
    const __m128i i = _mm_cvttps_epi32(x);
    const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(i));
    const __m128 even = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(i, _mm_set1_epi32(1)), _mm_setzero_si128()));
    const __m128 p = _mm_mul_ps(_mm_sub_ps(one, S), V);
    const __m128 w = _mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(S, Select(even, _mm_sub_ps(one, f), f))), V);
    auto is = [&](int n) { return _mm_castsi128_ps(_mm_cmpeq_epi32(i, _mm_set1_epi32(n))); };
    // Sectors 1 to 5 by mask; anything else (sector 0, and a hue that is
    // not a number) takes sector 0's assignment.
    const __m128 s1 = is(1), s2 = is(2), s3 = is(3), s4 = is(4), s5 = is(5);
    R = Select(_mm_or_ps(s1, s4), w, Select(_mm_or_ps(s2, s3), p, V));
    G = Select(_mm_or_ps(s1, s2), V, Select(_mm_or_ps(s4, s5), p, w));
    B = Select(_mm_or_ps(s3, s4), V, Select(_mm_or_ps(s2, s5), w, p));
}

template <KernelFormat F>
void HSVCCRow(const ImageView& out, const HSVCCRowContext& c, const Rect& band, Image::Progress& progress)
{
    using T = FormatTraits<F>;
    constexpr Depth D = T::depth;
    constexpr int px = T::pixelBytes;
    const __m128i lanes = AlphaLanes<D>(T::A);
    const int64_t width = band.x1 > band.x0 ? static_cast<int64_t>(band.x1) - band.x0 : 0;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        if (width > 0) {
            uint8_t* o = const_cast<uint8_t*>(ViewPixel(out, band.x0, y, px));
            const uint8_t* s = c.source.row + (static_cast<int64_t>(y) - band.y0) * c.source.stride;
            int64_t i = 0;
            // A row's head (up to a 16-byte aligned output) and tail go
            // through the block from a copy.
            auto partial = [&](int64_t n) {
                alignas(16) uint8_t in[4 * px] = {}, res[4 * px];
                std::memcpy(in, s + i * px, static_cast<size_t>(n * px));
                __m128 ch[4];
                LoadBlock<D, T::A>(in, ch);
                HSVCC4(c, ch[T::R], ch[T::G], ch[T::B]);
                StoreBlock<D, T::A>(res, ch, in, lanes);
                std::memcpy(o + i * px, res, static_cast<size_t>(n * px));
                i += n;
            };
            auto aligned = [&](int64_t at) { return (reinterpret_cast<uintptr_t>(o + at * px) & 15) == 0; };
            while (i < width && !aligned(i)) {
                int64_t n = 1;
                while (n < 4 && i + n < width && !aligned(i + n))
                    ++n;
                partial(n);
            }
            // Two blocks per step give the processor independent work to
            // overlap with the long chain of one block.
            for (; i + 8 <= width; i += 8) {
                __m128 a[4], b[4];
                LoadBlock<D, T::A>(s + i * px, a);
                LoadBlock<D, T::A>(s + (i + 4) * px, b);
                HSVCC4(c, a[T::R], a[T::G], a[T::B]);
                HSVCC4(c, b[T::R], b[T::G], b[T::B]);
                StoreBlock<D, T::A>(o + i * px, a, s + i * px, lanes);
                StoreBlock<D, T::A>(o + (i + 4) * px, b, s + (i + 4) * px, lanes);
            }
            for (; i + 4 <= width; i += 4) {
                __m128 ch[4];
                LoadBlock<D, T::A>(s + i * px, ch);
                HSVCC4(c, ch[T::R], ch[T::G], ch[T::B]);
                // Alpha is written back as stored.
                StoreBlock<D, T::A>(o + i * px, ch, s + i * px, lanes);
            }
            if (i < width)
                partial(width - i);
        }
        ReportRow(progress, band, y);
    }
}

template <KernelFormat F>
bool HSVCCRun(const ImageView& out, const ImageView& in, const Rect& band, Image::Progress& progress, float hue,
                float sat, float val)
{
    HSVCCRowContext c;
    c.source = MakeRowView(in, band, FormatTraits<F>::pixelBytes);
    c.hueShift = hue;
    c.saturationFactor = sat;
    c.valueFactor = val;
    HSVCCRow<F>(out, c, band, progress);
    return true;
}

} // namespace

#define VQ_ENTRY(Fmt)                                                                                         \
    bool HSVCCEntrySse41_##Fmt(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float h, \
                               float s, float v)                                                              \
    {                                                                                                         \
        return HSVCCRun<KernelFormat::Fmt>(o, i, b, p, h, s, v);                                            \
    }
VQ_POINT_FORMATS(VQ_ENTRY)
#undef VQ_ENTRY

HSVCCEntry HSVCCSse41Entry(KernelFormat f)
{
    switch (f) {
#define VQ_CASE(Fmt) \
    case KernelFormat::Fmt: return &HSVCCEntrySse41_##Fmt;
        VQ_POINT_FORMATS(VQ_CASE)
#undef VQ_CASE
    }
    return nullptr;
}

} // namespace VQ::IP
