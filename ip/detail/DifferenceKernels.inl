// Absolute difference per channel, alpha included, 16 bytes at a time.

template <Depth D>
__m128i AbsDiff(__m128i a, __m128i b)
{
    if constexpr (D == Depth::U8)
        return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    else if constexpr (D == Depth::S16)
        return _mm_subs_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));  // at most 32767
    else
        return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

template <Depth D>
struct DifferenceSimd {
    static void Block(uint8_t* o, const uint8_t* a, const uint8_t* b)
    {
        if constexpr (D == Depth::F) {
            __m128 d = _mm_sub_ps(_mm_loadu_ps(reinterpret_cast<const float*>(a)), _mm_loadu_ps(reinterpret_cast<const float*>(b)));
            _mm_storeu_ps(reinterpret_cast<float*>(o), _mm_andnot_ps(_mm_set1_ps(-0.0f), d));
        } else {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), AbsDiff<D>(x, y));
        }
    }
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        int64_t bytes = count * (D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8);
        const uint8_t* a = q[0];
        const uint8_t* b = q[1];
        int64_t i = 0;
        for (; i + 16 <= bytes; i += 16)
            Block(o + i, a + i, b + i);
        if (i < bytes) {
            alignas(16) uint8_t ta[16] = {}, tb[16] = {}, to[16];
            std::memcpy(ta, a + i, static_cast<size_t>(bytes - i));
            std::memcpy(tb, b + i, static_cast<size_t>(bytes - i));
            Block(to, ta, tb);
            std::memcpy(o + i, to, static_cast<size_t>(bytes - i));
        }
    }
    void Edge(int32_t, int32_t, uint8_t* o, const uint8_t* const* q) const { Run(o, q, 1); }
};

template <Depth D>
bool DifferenceBand(const ImageView& out, const ImageView& a, const ImageView& b, const Rect& band,
                     Image::Progress& progress)
{
    DifferenceSimd<D> op;
    const ImageView in[2] = {a, b};
    WalkBand<2>(out, in, 0, D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8, band, progress, op);
    return true;
}

#define VQ_DIFFERENCE_ENTRIES(Isa)                                                                               \
    bool DifferenceEntry##Isa##_F(const ImageView& o, const ImageView& a, const ImageView& b, const Rect& r,     \
                                  Image::Progress& p)                                                            \
    {                                                                                                            \
        return DifferenceBand<Depth::F>(o, a, b, r, p);                                                         \
    }                                                                                                            \
    bool DifferenceEntry##Isa##_8(const ImageView& o, const ImageView& a, const ImageView& b, const Rect& r,     \
                                  Image::Progress& p)                                                            \
    {                                                                                                            \
        return DifferenceBand<Depth::U8>(o, a, b, r, p);                                                        \
    }                                                                                                            \
    bool DifferenceEntry##Isa##_S16(const ImageView& o, const ImageView& a, const ImageView& b, const Rect& r,   \
                                    Image::Progress& p)                                                          \
    {                                                                                                            \
        return DifferenceBand<Depth::S16>(o, a, b, r, p);                                                       \
    }                                                                                                            \
    bool DifferenceEntry##Isa##_U16(const ImageView& o, const ImageView& a, const ImageView& b, const Rect& r,   \
                                    Image::Progress& p)                                                          \
    {                                                                                                            \
        return DifferenceBand<Depth::U16>(o, a, b, r, p);                                                       \
    }
