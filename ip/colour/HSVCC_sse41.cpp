// HSV correction, SSE4.1 build: four pixels at a time where the output row
// is 16-byte aligned, single pixels at the row's ends. The two forms run the
// same colour model with their own operations: the single pixel divides
// where the block multiplies by reciprocals, and stores by truncation where
// the block rounds to nearest, so the two may differ by one stored step.
// Both wrap the shifted hue by h - floor(h), so shifts of any size give the
// same colour in every column.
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
    // not a number) takes sector 0's assignment, as a single pixel does.
    const __m128 s1 = is(1), s2 = is(2), s3 = is(3), s4 = is(4), s5 = is(5);
    R = Select(_mm_or_ps(s1, s4), w, Select(_mm_or_ps(s2, s3), p, V));
    G = Select(_mm_or_ps(s1, s2), V, Select(_mm_or_ps(s4, s5), p, w));
    B = Select(_mm_or_ps(s3, s4), V, Select(_mm_or_ps(s2, s5), w, p));
}

// Single-pixel conversions: 8-bit and 16-bit loads divide by white (the
// power-of-two whites multiply), stores clamp and truncate toward zero; a
// NaN stores the lower bound.
template <Depth D>
inline float Load1(const uint8_t* p, int k)
{
    using S = typename DepthTraits<D>::Sample;
    S s;
    std::memcpy(&s, p + k * sizeof(S), sizeof(S));
    if constexpr (D == Depth::F)
        return s;
    else if constexpr (D == Depth::U8)
        return static_cast<float>(s) / 255.0f;
    else if constexpr (D == Depth::U16)
        return static_cast<float>(s) / 65535.0f;
    else
        return static_cast<float>(s) * kLoadScale<D>;
}

template <Depth D>
inline void Store1(uint8_t* p, int k, float v)
{
    using S = typename DepthTraits<D>::Sample;
    S s;
    if constexpr (D == Depth::F) {
        s = v;
    } else {
        constexpr float lo = D == Depth::S16 ? -32768.0f : 0.0f;
        constexpr float hi = D == Depth::S16 ? 32767.0f : kWhiteF<D>;
        const float y = v * kWhiteF<D>;
        const float c = y > lo ? (y < hi ? y : hi) : lo;
        s = static_cast<S>(static_cast<int32_t>(c));
    }
    std::memcpy(p + k * sizeof(S), &s, sizeof(S));
}

template <KernelFormat F>
inline void HSVCC1(const HSVCCRowContext& c, uint8_t* o, const uint8_t* in)
{
    using T = FormatTraits<F>;
    constexpr Depth D = T::depth;
    const float r = Load1<D>(in, T::R), g = Load1<D>(in, T::G), b = Load1<D>(in, T::B);
    float mx = r, mn = r;
    if (g > mx)
        mx = g;
    if (b > mx)
        mx = b;
    if (g < mn)
        mn = g;
    if (b < mn)
        mn = b;
    const float d = mx - mn;
    const float s0 = mx > 0 ? d / mx : 0.0f;
    float h0 = 0.0f;
    if (d != 0) {
        if (r == mx)
            h0 = (g - b) / d;
        else if (g == mx)
            h0 = (b - r) / d + 2.0f;
        else
            h0 = (r - g) / d + 4.0f;
        h0 = h0 / 6.0f;
        if (h0 < 0)
            h0 = h0 + 1.0f;
    }
    float h = h0 + c.hueShift;
    h = h - std::floor(h);
    if (h >= 1.0f)
        h = 0.0f;
    const float S = s0 * c.saturationFactor, V = mx * c.valueFactor;
    const float x = 6.0f * h;
    const float fl = std::floor(x);
    const int i = fl >= 0.0f && fl < 6.0f ? static_cast<int>(fl) : 0;
    const float f = x - static_cast<float>(i);
    const float p = (1.0f - S) * V;
    const float w = (i & 1) == 0 ? (1.0f - S * (1.0f - f)) * V : (1.0f - S * f) * V;
    float R, G, B;
    switch (i) {
    case 1: R = w, G = V, B = p; break;
    case 2: R = p, G = V, B = w; break;
    case 3: R = p, G = w, B = V; break;
    case 4: R = w, G = p, B = V; break;
    case 5: R = V, G = p, B = w; break;
    default: R = V, G = w, B = p; break;
    }
    using Smp = typename T::Sample;
    Smp alpha;
    std::memcpy(&alpha, in + T::A * sizeof(Smp), sizeof(Smp));
    Store1<D>(o, T::R, R);
    Store1<D>(o, T::G, G);
    Store1<D>(o, T::B, B);
    std::memcpy(o + T::A * sizeof(Smp), &alpha, sizeof(Smp));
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
            for (; i < width && (reinterpret_cast<uintptr_t>(o + i * px) & 15) != 0; ++i)
                HSVCC1<F>(c, o + i * px, s + i * px);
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
            for (; i < width; ++i)
                HSVCC1<F>(c, o + i * px, s + i * px);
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
