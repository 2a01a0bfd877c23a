// The levels kernels of the vector builds, written once over the depth and
// the variant: w = v x scale + offset (the gamma variants take the power of v
// first), floored at 0 and, in the clamp variants, capped at 1. Every element
// goes through the same arithmetic in its own slot of the parameter vectors;
// the stored alpha sample is then written back unchanged.
//
// Include inside an anonymous namespace after PointSimd.inl.

struct BalanceRowContext {
    PointRowView source;
    __m128 scale, offset, exponent;
};

template <Depth D, BalanceKernel K>
inline __m128 BalanceMap(const BalanceRowContext& c, __m128 v)
{
    __m128 w;
    if constexpr (K == BalanceKernel::BalanceGamma || K == BalanceKernel::BalanceGammaClamp)
        w = _mm_add_ps(_mm_mul_ps(Pow4(v, c.exponent), c.scale), c.offset);
    else
        w = _mm_add_ps(_mm_mul_ps(v, c.scale), c.offset);
    // The bound comes first so that a NaN passes, as in the generic build.
    w = _mm_max_ps(_mm_setzero_ps(), w);
    if constexpr (K == BalanceKernel::BalanceClamp || K == BalanceKernel::BalanceGammaClamp)
        w = _mm_min_ps(_mm_set1_ps(1.0f), w);
    return w;
}

// The row kernel of a depth and variant; alphaAt is the memory position of
// alpha, whose stored sample is copied.
template <Depth D, BalanceKernel K>
void BalanceRow(const ImageView& out, const BalanceRowContext& c, const Rect& band, Image::Progress& progress,
                int alphaAt)
{
    constexpr int px = kPixelBytes<D>;
    constexpr int sample = px / 4;
    if constexpr (D == Depth::U8) {
        // A byte has 256 values and every channel maps on its own: the map
        // of each value in each channel is computed once per band by the
        // arithmetic above, four values per step, and then looked up.
        alignas(16) uint8_t table[4][256];
        for (int v = 0; v < 256; v += 4) {
            __m128 p[4];
            for (int j = 0; j < 4; ++j)
                p[j] = BalanceMap<D, K>(c, _mm_mul_ps(_mm_set1_ps(static_cast<float>(v + j)), _mm_set1_ps(kLoadScale<D>)));
            alignas(16) uint8_t stored[16];
            StorePixels4<D>(stored, p);
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k)
                    table[k][v + j] = k == alphaAt ? static_cast<uint8_t>(v + j) : stored[4 * j + k];
        }
        WalkBand<px>(out, &c.source, nullptr, band, progress, [&](uint8_t* o, const uint8_t* s, const uint8_t*, int n) {
            for (int j = 0; j < 4 * n; j += 4) {
                uint32_t w;
                std::memcpy(&w, s + j, 4);
                w = static_cast<uint32_t>(table[0][w & 255]) | static_cast<uint32_t>(table[1][(w >> 8) & 255]) << 8 |
                    static_cast<uint32_t>(table[2][(w >> 16) & 255]) << 16 | static_cast<uint32_t>(table[3][w >> 24]) << 24;
                std::memcpy(o + j, &w, 4);
            }
        });
        return;
    }
    const __m128i lanes = AlphaLanes<D>(alphaAt);
    WalkBand<px>(out, &c.source, nullptr, band, progress, [&](uint8_t* o, const uint8_t* s, const uint8_t*, int n) {
        if (n == 4) {
            __m128 v[4];
            LoadPixels4<D>(s, v);
            for (int j = 0; j < 4; ++j)
                v[j] = BalanceMap<D, K>(c, v[j]);
            StorePixels4<D>(o, v, s, lanes);
        } else {
            // Alpha is read before the store: the output may be the source.
            uint8_t alpha[4];
            std::memcpy(alpha, s + alphaAt * sample, sample);
            StorePixel<D>(o, BalanceMap<D, K>(c, LoadPixel<D>(s)));
            std::memcpy(o + alphaAt * sample, alpha, sample);
        }
    });
}

// Parameters in the element order of format F: per-channel records come in
// the order R, G, B, A.
template <KernelFormat F>
inline __m128 PackRgba(const float rgba[4])
{
    using T = FormatTraits<F>;
    alignas(16) float e[4];
    e[T::R] = rgba[0], e[T::G] = rgba[1], e[T::B] = rgba[2], e[T::A] = rgba[3];
    return _mm_load_ps(e);
}

template <KernelFormat F, BalanceKernel K>
bool BalanceEntry(const ImageView& out, const ImageView& src, const Rect& band, Image::Progress& progress,
                  const float scale[4], const float offset[4], float exponent)
{
    using T = FormatTraits<F>;
    BalanceRowContext c;
    c.source = MakeRowView(src, band, T::pixelBytes);
    c.scale = PackRgba<F>(scale);
    c.offset = PackRgba<F>(offset);
    const float e[4] = {exponent, exponent, exponent, 1.0f};
    c.exponent = PackRgba<F>(e);
    BalanceRow<T::depth, K>(out, c, band, progress, T::A);
    return true;
}

template <KernelFormat F, BalanceKernel K>
bool BalanceUniformEntry(const ImageView& out, const ImageView& src, const Rect& band, Image::Progress& progress,
                         float scale, float offset, float exponent)
{
    const float s[4] = {scale, scale, scale, 1.0f}, o[4] = {offset, offset, offset, 0.0f};
    return BalanceEntry<F, K>(out, src, band, progress, s, o, exponent);
}

// The named entries of one build (suffix Build), for every variant, both
// parameter forms and every format.
#define VQ_BALANCE_ENTRIES_OF(Build, Fmt)                                                                              \
    bool BalanceEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b, Image::Progress& p,       \
                                     float scale, float offset)                                                       \
    {                                                                                                                  \
        return BalanceUniformEntry<KernelFormat::Fmt, BalanceKernel::Balance>(o, s, b, p, scale, offset, 1.0f);       \
    }                                                                                                                  \
    bool BalanceClampEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b, Image::Progress& p,  \
                                          float scale, float offset)                                                  \
    {                                                                                                                  \
        return BalanceUniformEntry<KernelFormat::Fmt, BalanceKernel::BalanceClamp>(o, s, b, p, scale, offset, 1.0f);  \
    }                                                                                                                  \
    bool BalanceGammaEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b, Image::Progress& p,  \
                                          float scale, float offset, float e)                                         \
    {                                                                                                                  \
        return BalanceUniformEntry<KernelFormat::Fmt, BalanceKernel::BalanceGamma>(o, s, b, p, scale, offset, e);     \
    }                                                                                                                  \
    bool BalanceGammaClampEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b,                 \
                                               Image::Progress& p, float scale, float offset, float e)                \
    {                                                                                                                  \
        return BalanceUniformEntry<KernelFormat::Fmt, BalanceKernel::BalanceGammaClamp>(o, s, b, p, scale, offset, e); \
    }                                                                                                                  \
    bool BalanceRgbEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b, Image::Progress& p,    \
                                        const float* scale, const float* offset)                                      \
    {                                                                                                                  \
        return BalanceEntry<KernelFormat::Fmt, BalanceKernel::Balance>(o, s, b, p, scale, offset, 1.0f);              \
    }                                                                                                                  \
    bool BalanceClampRgbEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b,                   \
                                             Image::Progress& p, const float* scale, const float* offset)             \
    {                                                                                                                  \
        return BalanceEntry<KernelFormat::Fmt, BalanceKernel::BalanceClamp>(o, s, b, p, scale, offset, 1.0f);         \
    }                                                                                                                  \
    bool BalanceGammaRgbEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b,                   \
                                             Image::Progress& p, const float* scale, const float* offset, float e)    \
    {                                                                                                                  \
        return BalanceEntry<KernelFormat::Fmt, BalanceKernel::BalanceGamma>(o, s, b, p, scale, offset, e);            \
    }                                                                                                                  \
    bool BalanceGammaClampRgbEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b,              \
                                                  Image::Progress& p, const float* scale, const float* offset,        \
                                                  float e)                                                            \
    {                                                                                                                  \
        return BalanceEntry<KernelFormat::Fmt, BalanceKernel::BalanceGammaClamp>(o, s, b, p, scale, offset, e);       \
    }

// The run-time choice of one build's entries: the uniform form when the
// three colour channels share their parameters, else the per-channel form.
#define VQ_BALANCE_CHOOSE_CASE(Build, Fmt)                                                                             \
    case KernelFormat::Fmt:                                                                                            \
        if (uniform) {                                                                                                 \
            switch (k) {                                                                                               \
            case BalanceKernel::Balance: return BalanceEntry##Build##_##Fmt(out, src, band, progress, s[0], o[0]);     \
            case BalanceKernel::BalanceClamp:                                                                          \
                return BalanceClampEntry##Build##_##Fmt(out, src, band, progress, s[0], o[0]);                         \
            case BalanceKernel::BalanceGamma:                                                                          \
                return BalanceGammaEntry##Build##_##Fmt(out, src, band, progress, s[0], o[0], e);                      \
            case BalanceKernel::BalanceGammaClamp:                                                                     \
                return BalanceGammaClampEntry##Build##_##Fmt(out, src, band, progress, s[0], o[0], e);                 \
            }                                                                                                          \
        }                                                                                                              \
        switch (k) {                                                                                                   \
        case BalanceKernel::Balance: return BalanceRgbEntry##Build##_##Fmt(out, src, band, progress, s, o);            \
        case BalanceKernel::BalanceClamp: return BalanceClampRgbEntry##Build##_##Fmt(out, src, band, progress, s, o);  \
        case BalanceKernel::BalanceGamma:                                                                              \
            return BalanceGammaRgbEntry##Build##_##Fmt(out, src, band, progress, s, o, e);                             \
        case BalanceKernel::BalanceGammaClamp:                                                                         \
            return BalanceGammaClampRgbEntry##Build##_##Fmt(out, src, band, progress, s, o, e);                        \
        }                                                                                                              \
        return false;

#define VQ_BALANCE_RUN(Build)                                                                                          \
    bool BalanceRun##Build(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src,               \
                           const Rect& band, const BalanceParams& params, Image::Progress& progress)                  \
    {                                                                                                                  \
        /* Alpha keeps its stored value: its slot maps by 1 x v + 0. */                                                \
        const float s[4] = {params.scale[0], params.scale[1], params.scale[2], 1.0f};                                  \
        const float o[4] = {params.offset[0], params.offset[1], params.offset[2], 0.0f};                               \
        const float e = params.exponent;                                                                               \
        const bool uniform = std::memcmp(&s[0], &s[1], 4) == 0 && std::memcmp(&s[0], &s[2], 4) == 0 &&                \
                             std::memcmp(&o[0], &o[1], 4) == 0 && std::memcmp(&o[0], &o[2], 4) == 0;                  \
        switch (f) {                                                                                                   \
            VQ_POINT_FORMATS(VQ_BALANCE_CASE)                                                                          \
        }                                                                                                              \
        return false;                                                                                                  \
    }
