// The shine mix, vector build: every channel where the lightly blurred value
// b exceeds 0.001 and the heavily blurred value c is scaled by
// (min(b, c) / b x s + (1 - s)); elsewhere the image value is kept exactly.
// Integer results round to nearest, ties to even, saturated.

template <Depth D>
struct ShineSimd {
    float scale;

    void Pixel(uint8_t* o, const uint8_t* pa, const uint8_t* pb, const uint8_t* pc) const
    {
        __m128 a = LoadAsFloat<D>(pa), b = LoadAsFloat<D>(pb), c = LoadAsFloat<D>(pc);
        __m128 s = _mm_set1_ps(scale), one = _mm_set1_ps(1.0f - scale);
        __m128 f = _mm_add_ps(_mm_mul_ps(_mm_div_ps(_mm_min_ps(b, c), b), s), one);
        __m128 v = _mm_mul_ps(f, a);
        __m128 use = _mm_and_ps(_mm_cmpgt_ps(b, _mm_set1_ps(0.001f)), _mm_cmpgt_ps(b, c));
        v = _mm_or_ps(_mm_and_ps(use, v), _mm_andnot_ps(use, a));
        StoreRoundedEven<D>(o, v);
    }
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        constexpr int px = D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8;
        for (int64_t i = 0; i < count; ++i)
            Pixel(o + i * px, q[0] + i * px, q[1] + i * px, q[2] + i * px);
    }
    void Edge(int32_t, int32_t, uint8_t* o, const uint8_t* const* q) const { Run(o, q, 1); }
};

template <Depth D>
bool ShineBand(const ImageView& out, const ImageView& a, const ImageView& b, const ImageView& c, const Rect& band,
                Image::Progress& progress, float scale)
{
    ShineSimd<D> op{scale};
    const ImageView in[3] = {a, b, c};
    WalkBand<3>(out, in, 0, D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8, band, progress, op);
    return true;
}

#define VQ_SHINE_ENTRY(Isa, Fmt, Dep)                                                                             \
    bool ShineEntry##Isa##_##Fmt(const ImageView& o, const ImageView& a, const ImageView& b, const ImageView& c,  \
                                 const Rect& r, Image::Progress& p, float s)                                     \
    {                                                                                                            \
        return ShineBand<Depth::Dep>(o, a, b, c, r, p, s);                                                      \
    }
#define VQ_SHINE_ENTRIES(Isa)         \
    VQ_SHINE_ENTRY(Isa, F, F)         \
    VQ_SHINE_ENTRY(Isa, 8, U8)        \
    VQ_SHINE_ENTRY(Isa, S16, S16)     \
    VQ_SHINE_ENTRY(Isa, U15, U15)     \
    VQ_SHINE_ENTRY(Isa, U16, U16)
