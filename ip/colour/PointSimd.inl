// What the vector builds of the point filters (levels, tint, HSV, edges,
// ramp) share: pixel conversions for one pixel and for a block of four, the
// four-wide logarithm, exponential and power, and the walk of a band.
//
// Include inside an anonymous namespace of a translation unit built for one
// instruction set, after <smmintrin.h> (SSE4.1) or <emmintrin.h> (SSE2): the
// code picks the instructions of the build it is compiled in, and every build
// gives the same results.
//
// Conventions: 1.0 is white; element k of a pixel vector is the channel at
// memory position k. Integer loads multiply by the depth's constant; integer
// stores multiply by white, round to nearest with ties to even and saturate:
// above the range stores the maximum, below it or NaN the minimum.

template <Depth D>
constexpr int kPixelBytes = D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8;

// The float nearest 1 / white; exact for the powers of two.
template <Depth D>
constexpr float kLoadScale = D == Depth::U8    ? 0.003921568859f
                             : D == Depth::S16 ? 0x1p-14f
                             : D == Depth::U15 ? 0x1p-15f
                             : D == Depth::U16 ? 0.00001525902189f
                                               : 1.0f;

template <Depth D>
constexpr float kWhiteF = D == Depth::U8 ? 255.0f : D == Depth::S16 ? 16384.0f : D == Depth::U15 ? 32768.0f
                          : D == Depth::U16 ? 65535.0f : 1.0f;

inline __m128 Select(__m128 mask, __m128 a, __m128 b)
{
#ifdef __SSE4_1__
    return _mm_blendv_ps(b, a, mask);
#else
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
#endif
}

inline __m128i SelectBits(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Stored integers, widened to 32 bits (sign-extended for S16).
template <Depth D>
inline __m128i WidenLow(__m128i v)
{
#ifdef __SSE4_1__
    if constexpr (D == Depth::U8)
        return _mm_cvtepu8_epi32(v);
    else if constexpr (D == Depth::S16)
        return _mm_cvtepi16_epi32(v);
    else
        return _mm_cvtepu16_epi32(v);
#else
    const __m128i z = _mm_setzero_si128();
    if constexpr (D == Depth::U8)
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, z), z);
    else if constexpr (D == Depth::S16)
        return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    else
        return _mm_unpacklo_epi16(v, z);
#endif
}

// One pixel at any address.
template <Depth D>
inline __m128 LoadPixel(const uint8_t* p)
{
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else {
        __m128i v;
        if constexpr (D == Depth::U8) {
            int32_t w;
            std::memcpy(&w, p, 4);
            v = _mm_cvtsi32_si128(w);
        } else {
            v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        }
        return _mm_mul_ps(_mm_cvtepi32_ps(WidenLow<D>(v)), _mm_set1_ps(kLoadScale<D>));
    }
}

// Scaled values to 32-bit integers, ties to even. Values at or above 2^31
// would convert to the integer minimum: they are brought below it first
// (NaN stays NaN and converts to the minimum).
// kBounded: the caller knows every value is below 2^31 / white (or NaN),
// and the limit is left out.
template <Depth D, bool kBounded = false>
inline __m128i ToInt(__m128 v)
{
    const __m128 s = _mm_mul_ps(v, _mm_set1_ps(kWhiteF<D>));
    if constexpr (kBounded)
        return _mm_cvtps_epi32(s);
    else
        return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(2147483520.0f), s));
}

// Two vectors of 32-bit integers (pixels or channels) to eight 16-bit
// samples with the depth's saturation.
template <Depth D>
inline __m128i Pack16(__m128i a, __m128i b)
{
    if constexpr (D == Depth::S16) {
        return _mm_packs_epi32(a, b);
    } else {
#ifdef __SSE4_1__
        __m128i s = _mm_packus_epi32(a, b);
        if constexpr (D == Depth::U15)
            s = _mm_min_epu16(s, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
        return s;
#else
        // Limit to [0, top] in 32 bits, then pack with a bias of 2^15.
        const __m128i top = _mm_set1_epi32(D == Depth::U15 ? 0x8000 : 0xFFFF);
        auto limit = [&](__m128i x) {
            x = _mm_and_si128(x, _mm_cmpgt_epi32(x, _mm_set1_epi32(-1)));
            x = SelectBits(_mm_cmpgt_epi32(x, top), top, x);
            return _mm_sub_epi32(x, _mm_set1_epi32(0x8000));
        };
        return _mm_xor_si128(_mm_packs_epi32(limit(a), limit(b)), _mm_set1_epi16(static_cast<int16_t>(0x8000)));
#endif
    }
}

// One pixel vector to any address.
template <Depth D>
inline void StorePixel(uint8_t* p, __m128 v)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), v);
    } else {
        const __m128i i = ToInt<D>(v);
        if constexpr (D == Depth::U8) {
            const int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128()));
            std::memcpy(p, &w, 4);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), Pack16<D>(i, i));
        }
    }
}

// Four consecutive pixels as four pixel vectors.
template <Depth D>
inline void LoadPixels4(const uint8_t* p, __m128 v[4])
{
    if constexpr (D == Depth::F) {
        for (int j = 0; j < 4; ++j)
            v[j] = _mm_loadu_ps(reinterpret_cast<const float*>(p + 16 * j));
    } else if constexpr (D == Depth::U8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i z = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(b, z), hi = _mm_unpackhi_epi8(b, z);
        const __m128i w[4] = {_mm_unpacklo_epi16(lo, z), _mm_unpackhi_epi16(lo, z), _mm_unpacklo_epi16(hi, z),
                              _mm_unpackhi_epi16(hi, z)};
        for (int j = 0; j < 4; ++j)
            v[j] = _mm_mul_ps(_mm_cvtepi32_ps(w[j]), _mm_set1_ps(kLoadScale<D>));
    } else {
        for (int h = 0; h < 2; ++h) {
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * h));
            __m128i a, b;
            if constexpr (D == Depth::S16) {
                a = _mm_srai_epi32(_mm_unpacklo_epi16(q, q), 16);
                b = _mm_srai_epi32(_mm_unpackhi_epi16(q, q), 16);
            } else {
                a = _mm_unpacklo_epi16(q, _mm_setzero_si128());
                b = _mm_unpackhi_epi16(q, _mm_setzero_si128());
            }
            v[2 * h] = _mm_mul_ps(_mm_cvtepi32_ps(a), _mm_set1_ps(kLoadScale<D>));
            v[2 * h + 1] = _mm_mul_ps(_mm_cvtepi32_ps(b), _mm_set1_ps(kLoadScale<D>));
        }
    }
}

// Lanes of the alpha samples (memory position a) in 16 bytes of pixels.
template <Depth D>
inline __m128i AlphaLanes(int a)
{
    constexpr int px = kPixelBytes<D>, sample = px / 4;
    alignas(16) uint8_t m[16] = {};
    for (int b = 0; b < 16; ++b)
        m[b] = ((b % px) / sample == a) ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Four pixel vectors to four consecutive pixels. With keepAlpha, the stored
// alpha samples of src (the same four pixels of the source) are written back
// bit for bit instead of the computed ones.
template <Depth D>
inline void StorePixels4(uint8_t* p, const __m128 v[4], const uint8_t* src = nullptr, __m128i alphaLanes = __m128i{})
{
    auto keep = [&](int off, __m128i x) {
        if (src)
            x = SelectBits(alphaLanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + off)), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + off), x);
    };
    if constexpr (D == Depth::F) {
        for (int j = 0; j < 4; ++j)
            keep(16 * j, _mm_castps_si128(v[j]));
    } else if constexpr (D == Depth::U8) {
        const __m128i a = _mm_packs_epi32(ToInt<D>(v[0]), ToInt<D>(v[1]));
        const __m128i b = _mm_packs_epi32(ToInt<D>(v[2]), ToInt<D>(v[3]));
        keep(0, _mm_packus_epi16(a, b));
    } else {
        keep(0, Pack16<D>(ToInt<D>(v[0]), ToInt<D>(v[1])));
        keep(16, Pack16<D>(ToInt<D>(v[2]), ToInt<D>(v[3])));
    }
}

#if defined(__SSSE3__)
// The byte order that groups the four bytes of each channel of four 8-bit
// pixels; it is its own inverse.
inline __m128i ByteRegroup() { return _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15); }
#endif

// A block of four: c[k] holds the channel at memory position k of the four
// pixels, element j belonging to the j-th pixel.
// kSkip: a memory position whose channel vector the caller does not use
// (left unconverted by the 8-bit loads, and stored from zero; its stored
// samples must then come from src), or -1.
template <Depth D, int kSkip = -1>
inline void LoadBlock(const uint8_t* p, __m128 c[4])
{
#if defined(__SSE4_1__)
    if constexpr (D == Depth::U8) {
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ByteRegroup());
        const __m128i g[4] = {b, _mm_srli_si128(b, 4), _mm_srli_si128(b, 8), _mm_srli_si128(b, 12)};
        for (int k = 0; k < 4; ++k)
            c[k] = k == kSkip ? _mm_setzero_ps()
                              : _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(g[k])), _mm_set1_ps(kLoadScale<D>));
        return;
    }
#endif
    LoadPixels4<D>(p, c);
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
}

template <Depth D, int kSkip = -1, bool kBounded = false>
inline void StoreBlock(uint8_t* p, const __m128 c[4], const uint8_t* src = nullptr, __m128i alphaLanes = __m128i{})
{
#if defined(__SSE4_1__)
    if constexpr (D == Depth::U8) {
        __m128i q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = k == kSkip ? _mm_setzero_si128() : ToInt<D, kBounded>(c[k]);
        const __m128i a = _mm_packs_epi32(q[0], q[1]);
        const __m128i b = _mm_packs_epi32(q[2], q[3]);
        __m128i x = _mm_shuffle_epi8(_mm_packus_epi16(a, b), ByteRegroup());
        if (src)
            x = SelectBits(alphaLanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
        return;
    }
#endif
    __m128 v[4] = {c[0], c[1], c[2], c[3]};
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    StorePixels4<D>(p, v, src, alphaLanes);
}

// --- Four-wide logarithm, exponential and power ----------------------------
// Cephes' single-precision logf and expf, every element at once, branch-free.

inline __m128 Log4(__m128 x)
{
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 invalid = _mm_cmple_ps(x, _mm_setzero_ps());
    // Subnormals and NaN become the smallest normal (NaN: second operand).
    x = _mm_max_ps(x, _mm_set1_ps(1.17549435e-38f));
    const __m128i k = _mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(x), 23), _mm_set1_epi32(127));
    __m128 m = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(~0x7f800000)));
    m = _mm_or_ps(m, _mm_set1_ps(0.5f));
    __m128 e = _mm_add_ps(_mm_cvtepi32_ps(k), one);
    const __m128 small = _mm_cmplt_ps(m, _mm_set1_ps(0.707106781186547524f));
    e = _mm_sub_ps(e, _mm_and_ps(one, small));
    __m128 r = _mm_sub_ps(m, one);
    r = _mm_add_ps(r, _mm_and_ps(m, small));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 y = _mm_set1_ps(7.0376836292e-2f);
    for (float c : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f, -1.6668057665e-1f,
                    2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f})
        y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(c));
    y = _mm_mul_ps(y, r);
    y = _mm_mul_ps(y, z);
    y = _mm_add_ps(y, _mm_mul_ps(e, _mm_set1_ps(-2.12194440e-4f)));
    y = _mm_sub_ps(y, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
    __m128 res = _mm_add_ps(_mm_add_ps(y, r), _mm_mul_ps(e, _mm_set1_ps(0.693359375f)));
    return _mm_or_ps(res, invalid);
}

inline __m128 Exp4(__m128 t)
{
    const __m128 one = _mm_set1_ps(1.0f);
    // NaN takes the upper limit (the minimum yields its second operand).
    t = _mm_min_ps(t, _mm_set1_ps(88.3762626647949f));
    t = _mm_max_ps(t, _mm_set1_ps(-88.3762626647949f));
    const __m128 f = _mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
    __m128 n = _mm_cvtepi32_ps(_mm_cvttps_epi32(f));
    n = _mm_sub_ps(n, _mm_and_ps(_mm_cmpgt_ps(n, f), one));
    __m128 r = _mm_sub_ps(t, _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
    r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 y = _mm_set1_ps(1.9875691500e-4f);
    for (float c : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f})
        y = _mm_add_ps(_mm_mul_ps(y, r), _mm_set1_ps(c));
    y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, z), r), one);
    const __m128i pow2 = _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127)), 23);
    return _mm_mul_ps(y, _mm_castsi128_ps(pow2));
}

// x^e for x > 0; 0 for x at or below 0 and for NaN x.
inline __m128 Pow4(__m128 x, __m128 e)
{
    x = _mm_max_ps(x, _mm_setzero_ps());
    const __m128 p = Exp4(_mm_mul_ps(Log4(x), e));
    return _mm_and_ps(p, _mm_cmpgt_ps(x, _mm_setzero_ps()));
}

// --- The walk of a band -----------------------------------------------------

// A view's pixel at (x, y), in 64-bit offsets.
inline const uint8_t* ViewPixel(const ImageView& v, int32_t x, int32_t y, int px)
{
    return v.data + (static_cast<int64_t>(y) - v.rect.y0) * v.stride + (static_cast<int64_t>(x) - v.rect.x0) * px;
}

// One source of a row context: the source's rect, its pixel at the band's
// top-left corner and its row stride. Rows are reached by 64-bit offsets
// from that pixel, so no cursor ever points outside the buffer.
struct PointRowView {
    Rect rect;
    const uint8_t* row = nullptr;
    int64_t stride = 0;
    Rect shift{0, 0, 0, 0};
};

inline PointRowView MakeRowView(const ImageView& v, const Rect& band, int px)
{
    PointRowView r;
    r.rect = v.rect;
    r.stride = v.stride;
    if (band.x1 > band.x0 && band.y1 > band.y0)
        r.row = ViewPixel(v, band.x0, band.y0, px);
    return r;
}

inline void ReportRow(Image::Progress& progress, const Rect& band, int32_t y)
{
    const int64_t done = static_cast<int64_t>(y) - band.y0;
    if ((done & 31) == 0)
        progress.Update(static_cast<uint64_t>(done), static_cast<uint64_t>(static_cast<int64_t>(band.y1) - band.y0));
}

// Every pixel of the band through step(out, src0, src1, n), n = 4 for four
// consecutive pixels and n = 1 for one; the sources are read at the output
// pixel's own position (null for a source the family does not have). Every
// pixel gets the same arithmetic whichever form takes it.
template <int Px, class Step>
void WalkBand(const ImageView& out, const PointRowView* s0, const PointRowView* s1, const Rect& band,
              Image::Progress& progress, Step&& step)
{
    const int64_t width = band.x1 > band.x0 ? static_cast<int64_t>(band.x1) - band.x0 : 0;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        if (width > 0) {
            const int64_t dy = static_cast<int64_t>(y) - band.y0;
            uint8_t* o = const_cast<uint8_t*>(ViewPixel(out, band.x0, y, Px));
            const uint8_t* a = s0 ? s0->row + dy * s0->stride : nullptr;
            const uint8_t* b = s1 ? s1->row + dy * s1->stride : nullptr;
            int64_t i = 0;
            for (; i + 4 <= width; i += 4)
                step(o + i * Px, a ? a + i * Px : nullptr, b ? b + i * Px : nullptr, 4);
            for (; i < width; ++i)
                step(o + i * Px, a ? a + i * Px : nullptr, b ? b + i * Px : nullptr, 1);
        }
        ReportRow(progress, band, y);
    }
}

#define VQ_POINT_FORMATS(X) \
    X(AbgrF) X(Abgr8) X(AbgrS16) X(ArgbF) X(Argb8) X(ArgbU15) X(ArgbS16) X(BgraF) X(Bgra8) X(BgraU15) X(BgraS16) \
    X(RgbaF) X(Rgba8) X(RgbaU16) X(RgbaS16)

// n pixels (1 or 4) through block(out, src), which takes exactly four: a
// single pixel goes through a copy of four so that it gets the arithmetic of
// its neighbours.
template <Depth D, class Block>
inline void ByBlocks(uint8_t* o, const uint8_t* s, int n, Block&& block)
{
    constexpr int px = kPixelBytes<D>;
    if (n == 4) {
        block(o, s);
        return;
    }
    alignas(16) uint8_t in[4 * px], out[4 * px];
    for (int j = 0; j < 4; ++j)
        std::memcpy(in + j * px, s, px);
    block(out, in);
    std::memcpy(o, out, px);
}
