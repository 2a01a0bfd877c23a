// Vector helpers of the detail kernels: one pixel's four channels in a
// register, conversions by depth, and the exact median of nine. Include
// inside an anonymous namespace after the intrinsic headers; the SSE2 build
// replaces the SSE4.1 instructions by masks and biased signed packs.

inline __m128i LoadLow32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline __m128i LoadLow64(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void StoreLow32(uint8_t* p, __m128i v)
{
    int32_t s = _mm_cvtsi128_si32(v);
    std::memcpy(p, &s, 4);
}
inline void StoreLow64(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

inline __m128i MaxI32(__m128i a, __m128i b)
{
#ifdef __SSE4_1__
    return _mm_max_epi32(a, b);
#else
    __m128i m = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
#endif
}
inline __m128i MinI32(__m128i a, __m128i b)
{
#ifdef __SSE4_1__
    return _mm_min_epi32(a, b);
#else
    __m128i m = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
#endif
}
inline __m128i MaxU16(__m128i a, __m128i b)
{
#ifdef __SSE4_1__
    return _mm_max_epu16(a, b);
#else
    const __m128i f = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm_xor_si128(_mm_max_epi16(_mm_xor_si128(a, f), _mm_xor_si128(b, f)), f);
#endif
}
inline __m128i MinU16(__m128i a, __m128i b)
{
#ifdef __SSE4_1__
    return _mm_min_epu16(a, b);
#else
    const __m128i f = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm_xor_si128(_mm_min_epi16(_mm_xor_si128(a, f), _mm_xor_si128(b, f)), f);
#endif
}

// Element-wise min/max by lane type.
struct LanesF {
    using V = __m128;
    static V Min(V a, V b) { return _mm_min_ps(a, b); }
    static V Max(V a, V b) { return _mm_max_ps(a, b); }
};
struct LanesS16 {
    using V = __m128i;
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
};
struct LanesU16 {
    using V = __m128i;
    static V Min(V a, V b) { return MinU16(a, b); }
    static V Max(V a, V b) { return MaxU16(a, b); }
};
struct LanesI32 {
    using V = __m128i;
    static V Min(V a, V b) { return MinI32(a, b); }
    static V Max(V a, V b) { return MaxI32(a, b); }
};

// The exact median of three and of nine by minima and maxima only: each row
// of three sorted, then the median of (largest low, median of the middles,
// smallest high).
template <class L>
typename L::V Median3(typename L::V a, typename L::V b, typename L::V c)
{
    return L::Max(L::Min(a, b), L::Min(L::Max(a, b), c));
}
template <class L>
typename L::V Median9(const typename L::V* v)
{
    using V = typename L::V;
    V lo[3], mid[3], hi[3];
    for (int r = 0; r < 3; ++r) {
        V a = v[3 * r], b = v[3 * r + 1], c = v[3 * r + 2];
        lo[r] = L::Min(L::Min(a, b), c);
        hi[r] = L::Max(L::Max(a, b), c);
        mid[r] = Median3<L>(a, b, c);
    }
    V maxLo = L::Max(L::Max(lo[0], lo[1]), lo[2]);
    V minHi = L::Min(L::Min(hi[0], hi[1]), hi[2]);
    return Median3<L>(maxLo, Median3<L>(mid[0], mid[1], mid[2]), minHi);
}

// One pixel widened to four 32-bit integers (16-bit depths).
inline __m128i LoadS16AsI32(const uint8_t* p)
{
    __m128i v = LoadLow64(p);
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
inline __m128i LoadU16AsI32(const uint8_t* p) { return _mm_unpacklo_epi16(LoadLow64(p), _mm_setzero_si128()); }
inline __m128i Load8AsI16(const uint8_t* p) { return _mm_unpacklo_epi8(LoadLow32(p), _mm_setzero_si128()); }

// Four 32-bit integers within [0, 65535] as unsigned 16-bit samples.
inline __m128i PackU16(__m128i v)
{
#ifdef __SSE4_1__
    return _mm_packus_epi32(v, v);
#else
    const __m128i bias = _mm_set1_epi32(32768);
    __m128i s = _mm_packs_epi32(_mm_sub_epi32(v, bias), _mm_sub_epi32(v, bias));
    return _mm_xor_si128(s, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
#endif
}

// Stores four integers already inside the depth's range.
template <Depth D>
void StoreInRange(uint8_t* p, __m128i v)
{
    if constexpr (D == Depth::U8)
        StoreLow32(p, _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128()));
    else if constexpr (D == Depth::S16)
        StoreLow64(p, _mm_packs_epi32(v, v));
    else
        StoreLow64(p, PackU16(v));
}

template <Depth D>
__m128i LoadAsI32(const uint8_t* p)
{
    if constexpr (D == Depth::U8)
        return _mm_unpacklo_epi16(Load8AsI16(p), _mm_setzero_si128());
    else if constexpr (D == Depth::S16)
        return LoadS16AsI32(p);
    else
        return LoadU16AsI32(p);
}

template <Depth D>
__m128 LoadAsFloat(const uint8_t* p)
{
    if constexpr (D == Depth::F)
        return _mm_loadu_ps(reinterpret_cast<const float*>(p));
    else
        return _mm_cvtepi32_ps(LoadAsI32<D>(p));
}

template <Depth D>
constexpr float kLowF = D == Depth::S16 ? -32768.0f : 0.0f;
template <Depth D>
constexpr float kHighF = D == Depth::U8 ? 255.0f : D == Depth::S16 ? 32767.0f : D == Depth::U15 ? 32768.0f : 65535.0f;

// A float result rounded to nearest (ties to even) and saturated; NaN takes
// the lower bound.
template <Depth D>
void StoreRoundedEven(uint8_t* p, __m128 v)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), v);
    } else {
        v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(kLowF<D>)), _mm_set1_ps(kHighF<D>));
        StoreInRange<D>(p, _mm_cvtps_epi32(v));
    }
}

// The generic builds' store: clamp (NaN to the lower bound), add a half step
// away from zero, truncate.
template <Depth D>
void StoreRoundedHalfUp(uint8_t* p, __m128 x)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), x);
    } else {
        __m128 h = _mm_set1_ps(0.5f);
        if constexpr (D == Depth::S16)
            h = _mm_or_ps(_mm_and_ps(_mm_cmpge_ps(x, _mm_setzero_ps()), h),
                          _mm_andnot_ps(_mm_cmpge_ps(x, _mm_setzero_ps()), _mm_set1_ps(-0.5f)));
        __m128 c = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(kLowF<D>)), _mm_set1_ps(kHighF<D>));
        StoreInRange<D>(p, _mm_cvttps_epi32(_mm_add_ps(c, h)));
    }
}
