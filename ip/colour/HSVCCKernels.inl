// The HSV correction on four pixels at once, in channel vectors. Include
// inside an anonymous namespace after the intrinsic headers; the code uses
// SSE2 instructions only.

struct HsvVec {
    __m128 hue, sat, val;
    bool identity;
    // Whether a hue can leave [0, 1] after the single correction: never for
    // integer samples (their hue is finite) under an offset within one turn.
    bool wraps;
};

inline __m128 Select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// x - floor(x); values beyond 2^23 are whole numbers already.
inline __m128 Frac(__m128 x)
{
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
    __m128 big = _mm_cmpge_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), x), _mm_set1_ps(8388608.0f));
    return _mm_andnot_ps(big, _mm_sub_ps(x, t));
}

// The adjustment of Rv, Gv, Bv (four pixels each), in place.
inline void HSVCC4(const HsvVec& k, __m128& Rv, __m128& Gv, __m128& Bv)
{
    if (k.identity)
        return;
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 mx = _mm_max_ps(_mm_max_ps(Rv, Gv), Bv);
    const __m128 mn = _mm_min_ps(_mm_min_ps(Rv, Gv), Bv);
    const __m128 d = _mm_sub_ps(mx, mn);
    const __m128 r = _mm_div_ps(one, d);
    const __m128 hr = _mm_mul_ps(_mm_sub_ps(Gv, Bv), r);
    const __m128 hg = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(Bv, Rv), r), _mm_set1_ps(2.0f));
    const __m128 hb = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(Rv, Gv), r), _mm_set1_ps(4.0f));
    __m128 H = Select(_mm_cmpeq_ps(Gv, mx), hg, hb);
    H = Select(_mm_cmpeq_ps(Rv, mx), hr, H);
    H = _mm_andnot_ps(_mm_cmpeq_ps(d, zero), H);
    __m128 h = _mm_mul_ps(H, _mm_set1_ps(0.16666667f));
    h = _mm_add_ps(h, _mm_and_ps(_mm_cmplt_ps(h, zero), one));
    h = _mm_add_ps(h, k.hue);
    __m128 ge1 = _mm_cmpge_ps(h, one);
    h = _mm_sub_ps(h, _mm_and_ps(ge1, one));
    h = _mm_add_ps(h, _mm_andnot_ps(ge1, _mm_and_ps(_mm_cmplt_ps(h, zero), one)));
    // Offsets beyond a turn (merged nodes) wrap; a hue of exactly 1 is 0.
    // Without wrapping, the corrections above leave a finite hue in [0, 1].
    if (k.wraps) {
        __m128 out = _mm_or_ps(_mm_cmplt_ps(h, zero), _mm_cmpge_ps(h, one));
        h = Select(out, Frac(h), h);
    }
    h = _mm_andnot_ps(_mm_cmpge_ps(h, one), h);
    // h is now in [0, 1) or not a number: the truncation is the floor.
    const __m128 x = _mm_mul_ps(h, _mm_set1_ps(6.0f));
    const __m128i i = _mm_cvttps_epi32(x);
    __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(i));
    const __m128 even = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(i, _mm_set1_epi32(1)), _mm_setzero_si128()));
    f = Select(even, _mm_sub_ps(one, f), f);
    const __m128 V = _mm_mul_ps(k.val, mx);
    const __m128 s = _mm_mul_ps(_mm_and_ps(_mm_cmpgt_ps(mx, zero), _mm_div_ps(d, mx)), k.sat);
    const __m128 c = _mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(f, s)), V);
    const __m128 p = _mm_mul_ps(_mm_sub_ps(one, s), V);
    auto is = [&](int n) { return _mm_castsi128_ps(_mm_cmpeq_epi32(i, _mm_set1_epi32(n))); };
    Rv = Select(_mm_or_ps(is(0), is(5)), V, Select(_mm_or_ps(is(1), is(4)), c, p));
    Gv = Select(_mm_or_ps(is(0), is(3)), c, Select(_mm_or_ps(is(1), is(2)), V, p));
    Bv = Select(_mm_or_ps(is(0), is(1)), p, Select(_mm_or_ps(is(2), is(5)), c, V));
}

template <Depth D>
constexpr int kHsvPx = D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8;

// One pixel's four channels as floats in units of white.
template <Depth D>
__m128 HsvLoadPixel(const uint8_t* p)
{
    if constexpr (D == Depth::F) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else {
        __m128i v;
        if constexpr (D == Depth::U8) {
            int32_t w;
            std::memcpy(&w, p, 4);
            v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), _mm_setzero_si128()), _mm_setzero_si128());
        } else {
            __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
            v = D == Depth::S16 ? _mm_srai_epi32(_mm_unpacklo_epi16(q, q), 16) : _mm_unpacklo_epi16(q, _mm_setzero_si128());
        }
        constexpr float k = D == Depth::U8 ? 0.003921569f : D == Depth::S16 ? 1.0f / 16384 : D == Depth::U15 ? 1.0f / 32768 : 1.5259022e-05f;
        return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(k));
    }
}

// Pixel vectors back to samples: rounded to nearest (ties to even) and
// saturated; the unsigned 16-bit depths round with a bias of -32768.
template <Depth D>
__m128i HsvToInt(__m128 v)
{
    if constexpr (D == Depth::U8)
        return _mm_cvtps_epi32(_mm_mul_ps(v, _mm_set1_ps(255.0f)));
    else if constexpr (D == Depth::S16)
        return _mm_cvtps_epi32(_mm_mul_ps(v, _mm_set1_ps(16384.0f)));
    else if constexpr (D == Depth::U15)
        return _mm_cvtps_epi32(_mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps(32768.0f)), _mm_set1_ps(32768.0f)));
    else
        return _mm_cvtps_epi32(_mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps(65535.0f)), _mm_set1_ps(32768.0f)));
}

template <Depth D>
__m128i HsvPack16(__m128i a, __m128i b)
{
    __m128i s = _mm_packs_epi32(a, b);
    if constexpr (D == Depth::U15)
        return _mm_add_epi16(_mm_min_epi16(s, _mm_setzero_si128()), _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    else if constexpr (D == Depth::U16)
        return _mm_xor_si128(s, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    else
        return s;
}

// Lanes of the alpha samples in 16 bytes of pixels of this format.
template <KernelFormat KF>
__m128i AlphaMask()
{
    using F = FormatTraits<KF>;
    constexpr int px = kHsvPx<F::depth>, sample = px / 4;
    alignas(16) uint8_t m[16] = {};
    for (int b = 0; b < 16; ++b)
        m[b] = ((b % px) / sample == F::A) ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Keeps the colour of v and the alpha (as raw bits) of the input bytes.
inline __m128i WithAlpha(__m128i v, __m128i in, __m128i mask)
{
    return _mm_or_si128(_mm_andnot_si128(mask, v), _mm_and_si128(mask, in));
}

// n (1 to 4) pixels from in to out; fewer than four repeat the first.
template <KernelFormat KF>
void HsvPixels(const HsvVec& k, const uint8_t* in, uint8_t* out, int n)
{
    using F = FormatTraits<KF>;
    constexpr Depth D = F::depth;
    constexpr int px = kHsvPx<D>;
    const __m128i mask = AlphaMask<KF>();
    alignas(16) uint8_t src[64];
    const uint8_t* p = in;
    if (n < 4) {
        for (int j = 0; j < 4; ++j)
            std::memcpy(src + j * px, in, px);
        p = src;
    }
    __m128 v[4];
#ifdef __SSSE3__
    if constexpr (D == Depth::U8) {
        // One byte shuffle puts the 16 bytes in channel order; the block
        // needs no transposition.
        const __m128i toChannels = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), toChannels);
        const __m128i z = _mm_setzero_si128(), lo = _mm_unpacklo_epi8(b, z), hi = _mm_unpackhi_epi8(b, z);
        const __m128i w[4] = {_mm_unpacklo_epi16(lo, z), _mm_unpackhi_epi16(lo, z), _mm_unpacklo_epi16(hi, z),
                              _mm_unpackhi_epi16(hi, z)};
        // Alpha is taken from the input bytes below; its vector stays zero.
        __m128i q[4];
        for (int c = 0; c < 4; ++c)
            v[c] = c == F::A ? _mm_setzero_ps() : _mm_mul_ps(_mm_cvtepi32_ps(w[c]), _mm_set1_ps(0.003921569f));
        HSVCC4(k, v[F::R], v[F::G], v[F::B]);
        for (int c = 0; c < 4; ++c)
            q[c] = c == F::A ? _mm_setzero_si128() : HsvToInt<D>(v[c]);
        __m128i a = _mm_packs_epi32(q[0], q[1]);
        __m128i c = _mm_packs_epi32(q[2], q[3]);
        // The shuffle back is the same permutation (it is its own inverse).
        const __m128i px16 = _mm_shuffle_epi8(_mm_packus_epi16(a, c), toChannels);
        alignas(16) uint8_t tmp8[16];
        uint8_t* d8 = n == 4 ? out : tmp8;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d8),
                         WithAlpha(px16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask));
        if (n < 4)
            std::memcpy(out, tmp8, static_cast<size_t>(n * px));
        return;
    }
#endif
    for (int j = 0; j < 4; ++j)
        v[j] = HsvLoadPixel<D>(p + j * px);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    HSVCC4(k, v[F::R], v[F::G], v[F::B]);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    alignas(16) uint8_t tmp[64];
    uint8_t* dst = n == 4 ? out : tmp;
    auto load = [&](int off) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + off)); };
    auto store = [&](int off, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + off), x); };
    if constexpr (D == Depth::F) {
        for (int j = 0; j < 4; ++j)
            store(16 * j, WithAlpha(_mm_castps_si128(v[j]), load(16 * j), mask));
    } else if constexpr (D == Depth::U8) {
        __m128i a = _mm_packs_epi32(HsvToInt<D>(v[0]), HsvToInt<D>(v[1]));
        __m128i b = _mm_packs_epi32(HsvToInt<D>(v[2]), HsvToInt<D>(v[3]));
        store(0, WithAlpha(_mm_packus_epi16(a, b), load(0), mask));
    } else {
        store(0, WithAlpha(HsvPack16<D>(HsvToInt<D>(v[0]), HsvToInt<D>(v[1])), load(0), mask));
        store(16, WithAlpha(HsvPack16<D>(HsvToInt<D>(v[2]), HsvToInt<D>(v[3])), load(16), mask));
    }
    if (n < 4)
        std::memcpy(out, tmp, static_cast<size_t>(n * px));
}

template <KernelFormat KF>
bool HSVCCBand(const ImageView& out, const ImageView& in, const Rect& band, Image::Progress& progress, float hue,
               float sat, float val)
{
    constexpr int px = kHsvPx<FormatTraits<KF>::depth>;
    const HsvVec k{_mm_set1_ps(hue), _mm_set1_ps(sat), _mm_set1_ps(val), hue == 0 && sat == 1 && val == 1,
                   FormatTraits<KF>::depth == Depth::F || !(hue >= -1.0f && hue <= 1.0f)};
    for (int32_t y = band.y0; y < band.y1; ++y) {
        uint8_t* o = out.data + (static_cast<int64_t>(y) - out.rect.y0) * out.stride +
                     (static_cast<int64_t>(band.x0) - out.rect.x0) * px;
        const uint8_t* i = in.data + (static_cast<int64_t>(y) - in.rect.y0) * in.stride +
                           (static_cast<int64_t>(band.x0) - in.rect.x0) * px;
        int32_t x = band.x0;
        // Single pixels up to a 16-byte aligned output, groups of four, and
        // single pixels for the rest; all through the same kernel.
        for (; x < band.x1 && (reinterpret_cast<uintptr_t>(o) & 15) != 0; ++x, o += px, i += px)
            HsvPixels<KF>(k, i, o, 1);
        for (; static_cast<int64_t>(x) + 3 < band.x1; x += 4, o += 4 * px, i += 4 * px)
            HsvPixels<KF>(k, i, o, 4);
        for (; x < band.x1; ++x, o += px, i += px)
            HsvPixels<KF>(k, i, o, 1);
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
    }
    return true;
}

#define VQ_HSVCC_DEFINE(Fmt)                                                                                    \
    bool HSVCCEntrySsse3_##Fmt(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float h, \
                               float s, float v)                                                                \
    {                                                                                                           \
        return HSVCCBand<KernelFormat::Fmt>(o, i, b, p, h, s, v);                                               \
    }
