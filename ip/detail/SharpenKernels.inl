// Sharpen and grain, vector build: one pixel (four channels) per register.
// Float and 16-bit depths compute in single precision with the generic
// build's rounding; 8-bit multiplies in 8.8 fixed point (k = the scale x 256
// truncated, saturated to 16 bits).

template <Depth D>
constexpr int kPx = D == Depth::F ? 16 : D == Depth::U8 ? 4 : 8;

template <Depth D>
using MedianLanes = std::conditional_t<D == Depth::S16, LanesS16, LanesU16>;

// (k x e) >> 8 with exact 32-bit products, for four 16-bit lanes of e.
inline __m128i FixedProduct(__m128i e16, __m128i k16)
{
    __m128i lo = _mm_mullo_epi16(e16, k16), hi = _mm_mulhi_epi16(e16, k16);
    return _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 8);
}

template <Depth D>
struct SharpenSimd {
    ImageView in;
    float scale;
    __m128i k16;

    void Pixel(uint8_t* o, const uint8_t* const n[9]) const
    {
        if constexpr (D == Depth::F) {
            __m128 v[9];
            for (int i = 0; i < 9; ++i)
                v[i] = _mm_loadu_ps(reinterpret_cast<const float*>(n[i]));
            __m128 m = Median9<LanesF>(v);
            _mm_storeu_ps(reinterpret_cast<float*>(o), _mm_add_ps(_mm_mul_ps(_mm_sub_ps(v[4], m), _mm_set1_ps(scale)), v[4]));
        } else if constexpr (D == Depth::U8) {
            __m128i v[9];
            for (int i = 0; i < 9; ++i)
                v[i] = Load8AsI16(n[i]);
            __m128i m = Median9<LanesS16>(v);
            __m128i p = FixedProduct(_mm_sub_epi16(v[4], m), k16);
            __m128i s = _mm_add_epi32(_mm_unpacklo_epi16(v[4], _mm_setzero_si128()), p);
            StoreLow32(o, _mm_packus_epi16(_mm_packs_epi32(s, s), _mm_setzero_si128()));
        } else {
            __m128i v[9];
            for (int i = 0; i < 9; ++i)
                v[i] = LoadLow64(n[i]);
            __m128i m = Median9<MedianLanes<D>>(v);
            __m128i c32, m32;
            if constexpr (D == Depth::S16) {
                c32 = _mm_srai_epi32(_mm_unpacklo_epi16(v[4], v[4]), 16);
                m32 = _mm_srai_epi32(_mm_unpacklo_epi16(m, m), 16);
            } else {
                c32 = _mm_unpacklo_epi16(v[4], _mm_setzero_si128());
                m32 = _mm_unpacklo_epi16(m, _mm_setzero_si128());
            }
            __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(c32, m32));
            __m128 x = _mm_add_ps(_mm_mul_ps(e, _mm_set1_ps(scale)), _mm_cvtepi32_ps(c32));
            StoreRoundedHalfUp<D>(o, x);
        }
    }
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* p = q[0];
        const uint8_t* n[9];
        for (int64_t i = 0; i < count; ++i, o += kPx<D>, p += kPx<D>) {
            DirectNeighbours(p, in.stride, kPx<D>, n);
            Pixel(o, n);
        }
    }
    void Edge(int32_t x, int32_t y, uint8_t* o, const uint8_t* const*) const
    {
        const uint8_t* n[9];
        ClampedNeighbours(in, x, y, kPx<D>, n);
        Pixel(o, n);
    }
};

template <Depth D>
struct GrainSimd {
    ImageView image, base;
    float scale;
    __m128i k16;

    void Pixel(uint8_t* o, const uint8_t* const a[9], const uint8_t* const b[9]) const
    {
        if constexpr (D == Depth::F) {
            __m128 d[9];
            for (int i = 0; i < 9; ++i)
                d[i] = _mm_sub_ps(_mm_loadu_ps(reinterpret_cast<const float*>(a[i])),
                                  _mm_loadu_ps(reinterpret_cast<const float*>(b[i])));
            __m128 m = Median9<LanesF>(d);
            __m128 bc = _mm_loadu_ps(reinterpret_cast<const float*>(b[4]));
            _mm_storeu_ps(reinterpret_cast<float*>(o), _mm_add_ps(_mm_mul_ps(_mm_sub_ps(d[4], m), _mm_set1_ps(scale)), bc));
        } else if constexpr (D == Depth::U8) {
            __m128i d[9];
            for (int i = 0; i < 9; ++i)
                d[i] = _mm_sub_epi16(Load8AsI16(a[i]), Load8AsI16(b[i]));
            __m128i m = Median9<LanesS16>(d);
            __m128i p32 = FixedProduct(_mm_sub_epi16(d[4], m), k16);
            // Saturating add: the sum cannot wrap before the clamp to 0..255.
            __m128i sum = _mm_adds_epi16(Load8AsI16(b[4]), _mm_packs_epi32(p32, p32));
            StoreLow32(o, _mm_packus_epi16(sum, _mm_setzero_si128()));
        } else {
            __m128i d[9];
            for (int i = 0; i < 9; ++i)
                d[i] = _mm_sub_epi32(LoadAsI32<D>(a[i]), LoadAsI32<D>(b[i]));
            __m128i m = Median9<LanesI32>(d);
            __m128 t = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(d[4], m)), _mm_set1_ps(scale));
            // Held inside the int32 range before truncation (NaN to the low end).
            t = _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(-1e9f)), _mm_set1_ps(1e9f));
            __m128i s = _mm_add_epi32(LoadAsI32<D>(b[4]), _mm_cvttps_epi32(t));
            s = MinI32(MaxI32(s, _mm_set1_epi32(static_cast<int32_t>(kLowF<D>))), _mm_set1_epi32(static_cast<int32_t>(kHighF<D>)));
            StoreInRange<D>(o, s);
        }
    }
    void Run(uint8_t* o, const uint8_t* const* q, int64_t count) const
    {
        const uint8_t* p0 = q[0];
        const uint8_t* p1 = q[1];
        const uint8_t *a[9], *b[9];
        for (int64_t i = 0; i < count; ++i, o += kPx<D>, p0 += kPx<D>, p1 += kPx<D>) {
            DirectNeighbours(p0, image.stride, kPx<D>, a);
            DirectNeighbours(p1, base.stride, kPx<D>, b);
            Pixel(o, a, b);
        }
    }
    void Edge(int32_t x, int32_t y, uint8_t* o, const uint8_t* const*) const
    {
        const uint8_t *a[9], *b[9];
        ClampedNeighbours(image, x, y, kPx<D>, a);
        ClampedNeighbours(base, x, y, kPx<D>, b);
        Pixel(o, a, b);
    }
};

template <Depth D>
bool SharpenBand(const ImageView& out, const ImageView& image, const Rect& band, Image::Progress& progress, float scale)
{
    SharpenSimd<D> op{image, scale, _mm_set1_epi16(static_cast<int16_t>(FixedPointScale(scale)))};
    const ImageView in[1] = {image};
    WalkBand<1>(out, in, 1, kPx<D>, band, progress, op);
    return true;
}

template <Depth D>
bool GrainBand(const ImageView& out, const ImageView& image, const ImageView& base, const Rect& band,
                Image::Progress& progress, float scale)
{
    GrainSimd<D> op{image, base, scale, _mm_set1_epi16(static_cast<int16_t>(FixedPointScale(scale)))};
    const ImageView in[2] = {image, base};
    WalkBand<2>(out, in, 1, kPx<D>, band, progress, op);
    return true;
}

#define VQ_SHARPEN_ENTRIES(Isa)                                                                                   \
    bool SharpenEntry##Isa##_F(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float s)   \
    {                                                                                                             \
        return SharpenBand<Depth::F>(o, i, b, p, s);                                                             \
    }                                                                                                             \
    bool SharpenEntry##Isa##_8(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float s)   \
    {                                                                                                             \
        return SharpenBand<Depth::U8>(o, i, b, p, s);                                                            \
    }                                                                                                             \
    bool SharpenEntry##Isa##_S16(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float s) \
    {                                                                                                             \
        return SharpenBand<Depth::S16>(o, i, b, p, s);                                                           \
    }                                                                                                             \
    bool SharpenEntry##Isa##_U15(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float s) \
    {                                                                                                             \
        return SharpenBand<Depth::U15>(o, i, b, p, s);                                                           \
    }                                                                                                             \
    bool SharpenEntry##Isa##_U16(const ImageView& o, const ImageView& i, const Rect& b, Image::Progress& p, float s) \
    {                                                                                                             \
        return SharpenBand<Depth::U16>(o, i, b, p, s);                                                           \
    }                                                                                                             \
    bool GrainEntry##Isa##_F(const ImageView& o, const ImageView& i, const ImageView& j, const Rect& b,            \
                             Image::Progress& p, float s)                                                         \
    {                                                                                                             \
        return GrainBand<Depth::F>(o, i, j, b, p, s);                                                            \
    }                                                                                                             \
    bool GrainEntry##Isa##_8(const ImageView& o, const ImageView& i, const ImageView& j, const Rect& b,            \
                             Image::Progress& p, float s)                                                         \
    {                                                                                                             \
        return GrainBand<Depth::U8>(o, i, j, b, p, s);                                                           \
    }                                                                                                             \
    bool GrainEntry##Isa##_S16(const ImageView& o, const ImageView& i, const ImageView& j, const Rect& b,          \
                               Image::Progress& p, float s)                                                       \
    {                                                                                                             \
        return GrainBand<Depth::S16>(o, i, j, b, p, s);                                                          \
    }                                                                                                             \
    bool GrainEntry##Isa##_U15(const ImageView& o, const ImageView& i, const ImageView& j, const Rect& b,          \
                               Image::Progress& p, float s)                                                       \
    {                                                                                                             \
        return GrainBand<Depth::U15>(o, i, j, b, p, s);                                                          \
    }                                                                                                             \
    bool GrainEntry##Isa##_U16(const ImageView& o, const ImageView& i, const ImageView& j, const Rect& b,          \
                               Image::Progress& p, float s)                                                       \
    {                                                                                                             \
        return GrainBand<Depth::U16>(o, i, j, b, p, s);                                                          \
    }
