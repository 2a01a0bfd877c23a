// The edges kernels of the vector builds, in stored units: per channel
// m = sqrt(u+^2 + v+^2) of the two inputs' non-negative parts; an edge where
// m reaches the threshold. "Edges" writes white - m on an edge and white
// elsewhere, "EdgesInv" m on an edge and 0 elsewhere; alpha is white.
//
// Include inside an anonymous namespace after PointSimd.inl.

struct EdgesRowContext {
    PointRowView input1, input2;
    __m128 threshold;  // times white
};

// A pixel in stored units (no load constant).
template <Depth D>
inline __m128 LoadRaw(const uint8_t* p)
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
        return _mm_cvtepi32_ps(WidenLow<D>(v));
    }
}

template <Depth D>
inline __m128i RawToInt(__m128 v)
{
    return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(2147483520.0f), v));
}

template <Depth D, bool kInvert>
inline __m128 EdgesPixel(const EdgesRowContext& c, __m128 u, __m128 v, __m128 alphaWhite, __m128 alphaMask)
{
    // NaN and negative parts count as 0 (the bound is the second operand).
    u = _mm_max_ps(u, _mm_setzero_ps());
    v = _mm_max_ps(v, _mm_setzero_ps());
    __m128 m = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v)));
    // Not below the threshold: a NaN threshold makes every element an edge,
    // as in the generic build.
    const __m128 edge = _mm_cmpnlt_ps(m, c.threshold);
    __m128 r;
    if constexpr (D == Depth::S16) {
        // The generic build limits the length to the largest sample before
        // it subtracts; for the signed depth that shows in "Edges".
        m = _mm_min_ps(m, _mm_set1_ps(32767.0f));
    }
    if constexpr (kInvert)
        r = _mm_and_ps(edge, m);
    else
        r = _mm_sub_ps(_mm_set1_ps(kWhiteF<D>), _mm_and_ps(edge, m));
    return Select(alphaMask, alphaWhite, r);
}

template <Depth D>
inline void StoreRaw(uint8_t* p, __m128 v)
{
    if constexpr (D == Depth::F) {
        _mm_storeu_ps(reinterpret_cast<float*>(p), v);
    } else {
        const __m128i i = RawToInt<D>(v);
        if constexpr (D == Depth::U8) {
            const int32_t w = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128()));
            std::memcpy(p, &w, 4);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), Pack16<D>(i, i));
        }
    }
}

template <Depth D, bool kInvert>
void EdgesRow(const ImageView& out, const EdgesRowContext& c, const Rect& band, Image::Progress& progress, int alphaAt)
{
    constexpr int px = kPixelBytes<D>;
    alignas(16) float am[4] = {0, 0, 0, 0};
    std::memset(&am[alphaAt], 0xFF, 4);
    const __m128 alphaMask = _mm_load_ps(am);
    const __m128 white = _mm_set1_ps(kWhiteF<D>);
    WalkBand<px>(out, &c.input1, &c.input2, band, progress, [&](uint8_t* o, const uint8_t* a, const uint8_t* b, int n) {
        for (int j = 0; j < n; ++j)
            StoreRaw<D>(o + j * px, EdgesPixel<D, kInvert>(c, LoadRaw<D>(a + j * px), LoadRaw<D>(b + j * px), white, alphaMask));
    });
}

template <KernelFormat F, bool kInvert>
bool EdgesEntry(const ImageView& out, const ImageView& a, const ImageView& b, const Rect& band,
                Image::Progress& progress, float threshold)
{
    using T = FormatTraits<F>;
    EdgesRowContext c;
    c.input1 = MakeRowView(a, band, T::pixelBytes);
    c.input2 = MakeRowView(b, band, T::pixelBytes);
    c.threshold = _mm_set1_ps(threshold * kWhiteF<T::depth>);
    EdgesRow<T::depth, kInvert>(out, c, band, progress, T::A);
    return true;
}

#define VQ_EDGES_ENTRY_OF(Build, Fmt)                                                                                  \
    bool EdgesEntry##Build##_##Fmt(const ImageView& o, const ImageView& a, const ImageView& b, const Rect& r,         \
                                   Image::Progress& p, float t)                                                       \
    {                                                                                                                  \
        return EdgesEntry<KernelFormat::Fmt, false>(o, a, b, r, p, t);                                                 \
    }                                                                                                                  \
    bool EdgesInvEntry##Build##_##Fmt(const ImageView& o, const ImageView& a, const ImageView& b, const Rect& r,      \
                                      Image::Progress& p, float t)                                                    \
    {                                                                                                                  \
        return EdgesEntry<KernelFormat::Fmt, true>(o, a, b, r, p, t);                                                  \
    }
#define VQ_EDGES_CHOOSE_CASE(Build, Fmt)                                                                               \
    case KernelFormat::Fmt:                                                                                            \
        return invert ? EdgesInvEntry##Build##_##Fmt(out, a, b, band, progress, threshold)                            \
                      : EdgesEntry##Build##_##Fmt(out, a, b, band, progress, threshold);
