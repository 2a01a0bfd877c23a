// The tint kernels of the vector builds, four pixels at a time in channel
// vectors: the luma picks a segment of the four-stop ramp and the colour is
// blended within it. The luma products, their sums, the segment fraction and
// the blend are the operations of one pixel, in its order, so a pixel's
// result does not depend on its neighbours.
//
// Include inside an anonymous namespace after PointSimd.inl.

struct TintRowContext {
    PointRowView source;
    __m128 color[4][4];  // colour j, memory position k, in all four lanes
    __m128 weight[4];    // luma weight of memory position k
    __m128 amount[4];
    // Per segment (1, 2, 3, and a fourth entry for the lanes past the last
    // stop): lower stop, stop difference, lower colour and colour
    // difference of each memory position, for a byte-shuffle lookup.
    __m128 segLo, segDen, segColour[4], segStep[4];
};

// kMode: 0 const, 1 linear, 2 smoothstep.
// Inlined into the row, so that the channel vectors stay in registers.
template <int kMode, int kAlphaAt>
[[gnu::always_inline]] inline void TintBlock(const TintRowContext& c, __m128 ch[4])
{
    // Alpha has weight 0 and takes no part, so an infinite or NaN float
    // alpha leaves the luma alone.
    constexpr int k0 = kAlphaAt == 0 ? 1 : 0;
    __m128 u;
    if constexpr (kAlphaAt == 0)
        u = _mm_add_ps(_mm_mul_ps(ch[1], c.weight[1]), _mm_add_ps(_mm_mul_ps(ch[2], c.weight[2]), _mm_mul_ps(ch[3], c.weight[3])));
    else
        u = _mm_add_ps(_mm_add_ps(_mm_mul_ps(ch[0], c.weight[0]), _mm_mul_ps(ch[1], c.weight[1])), _mm_mul_ps(ch[2], c.weight[2]));
    const __m128 first = _mm_cmpge_ps(c.amount[0], u);
    const __m128 last = _mm_andnot_ps(first, _mm_cmpge_ps(u, c.amount[3]));
    const __m128 below2 = _mm_cmplt_ps(u, c.amount[1]);
    const __m128 below3 = _mm_cmplt_ps(u, c.amount[2]);
    // Segment 1 where below2, 2 where below3 only, else 3 (NaN included).
#if defined(__SSSE3__)
    // The segment's entries by one byte shuffle per table: segment index s
    // (0, 1, 2) selects bytes 4s to 4s + 3 of each lane.
    const __m128i b2 = _mm_castps_si128(below2), b3 = _mm_castps_si128(below3);
    const __m128i seg = _mm_add_epi32(_mm_set1_epi32(2), _mm_add_epi32(_mm_add_epi32(b2, b2), _mm_andnot_si128(b2, b3)));
    const __m128i ctrl = _mm_add_epi8(_mm_shuffle_epi8(_mm_slli_epi32(seg, 2), _mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12)),
                                      _mm_set1_epi32(0x03020100));
    auto look = [&](__m128 table) { return _mm_castsi128_ps(_mm_shuffle_epi8(_mm_castps_si128(table), ctrl)); };
    const __m128 t = _mm_div_ps(_mm_sub_ps(u, look(c.segLo)), look(c.segDen));
#else
    const __m128 lo = Select(below2, c.amount[0], Select(below3, c.amount[1], c.amount[2]));
    const __m128 hi = Select(below2, c.amount[1], Select(below3, c.amount[2], c.amount[3]));
    const __m128 t = _mm_div_ps(_mm_sub_ps(u, lo), _mm_sub_ps(hi, lo));
#endif
    __m128 f;
    if constexpr (kMode == 0)
        f = _mm_setzero_ps();
    else if constexpr (kMode == 2)
        f = _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(3.0f), _mm_add_ps(t, t)), _mm_mul_ps(t, t));
    else
        f = t;
    for (int k = k0; k < k0 + 3; ++k) {
#if defined(__SSSE3__)
        // The step is the difference of the segment's colours, taken once.
        const __m128 r = _mm_add_ps(_mm_mul_ps(f, look(c.segStep[k])), look(c.segColour[k]));
#else
        const __m128 clo = Select(below2, c.color[0][k], Select(below3, c.color[1][k], c.color[2][k]));
        const __m128 chi = Select(below2, c.color[1][k], Select(below3, c.color[2][k], c.color[3][k]));
        const __m128 r = _mm_add_ps(_mm_mul_ps(f, _mm_sub_ps(chi, clo)), clo);
#endif
        ch[k] = Select(first, c.color[0][k], Select(last, c.color[3][k], r));
    }
}

// kBounded: every colour is small enough that no blend of them reaches 2^31
// when scaled to white.
template <Depth D, int kMode, int kAlphaAt, bool kBounded>
void TintRow(const ImageView& out, const TintRowContext& c, const Rect& band, Image::Progress& progress)
{
    constexpr int px = kPixelBytes<D>;
    const __m128i lanes = AlphaLanes<D>(kAlphaAt);
    auto block = [&](uint8_t* o, const uint8_t* s) {
        __m128 ch[4];
        // Alpha takes no part, and its stored sample is written back bit
        // for bit.
        LoadBlock<D, kAlphaAt>(s, ch);
        TintBlock<kMode, kAlphaAt>(c, ch);
        StoreBlock<D, kAlphaAt, kBounded>(o, ch, s, lanes);
    };
    WalkBand<px>(out, &c.source, nullptr, band, progress,
                 [&](uint8_t* o, const uint8_t* s, const uint8_t*, int n) { ByBlocks<D>(o, s, n, block); });
}

template <KernelFormat F>
bool TintDispatch(const ImageView& out, const ImageView& src, const Rect& band, Image::Progress& progress,
                  const float* amount, const float* color, int32_t mode)
{
    using T = FormatTraits<F>;
    TintRowContext c;
    c.source = MakeRowView(src, band, T::pixelBytes);
    for (int j = 0; j < 4; ++j) {
        float e[4];
        e[T::R] = color[3 * j], e[T::G] = color[3 * j + 1], e[T::B] = color[3 * j + 2], e[T::A] = 1.0f;
        for (int k = 0; k < 4; ++k)
            c.color[j][k] = _mm_set1_ps(e[k]);
        c.amount[j] = _mm_set1_ps(amount[j]);
    }
    c.segLo = _mm_setr_ps(amount[0], amount[1], amount[2], 0.0f);
    c.segDen = _mm_setr_ps(amount[1] - amount[0], amount[2] - amount[1], amount[3] - amount[2], 1.0f);
    for (int k = 0; k < 4; ++k) {
        float e[4][4];
        for (int j = 0; j < 4; ++j)
            _mm_storeu_ps(e[j], c.color[j][k]);
        c.segColour[k] = _mm_setr_ps(e[0][0], e[1][0], e[2][0], e[3][0]);
        c.segStep[k] = _mm_setr_ps(e[1][0] - e[0][0], e[2][0] - e[1][0], e[3][0] - e[2][0], 0.0f);
    }
    float w[4];
    w[T::R] = 0.3f, w[T::G] = 0.59f, w[T::B] = 0.11f, w[T::A] = 0.0f;
    for (int k = 0; k < 4; ++k)
        c.weight[k] = _mm_set1_ps(w[k]);
    // A segment's blend stays between its two colours (the smoothstep
    // factor of a finite luma too, within rounding), so colours of moderate
    // size bound every stored value; NaN converts to the minimum either way.
    bool bounded = true;
    for (int j = 0; j < 12; ++j)
        bounded = bounded && std::fabs(color[j]) <= 1000.0f;
    auto run = [&](auto kBoundedTag) {
        constexpr bool kB = decltype(kBoundedTag)::value;
        if (mode == 0)
            TintRow<T::depth, 0, T::A, kB>(out, c, band, progress);
        else if (mode == 2)
            TintRow<T::depth, 2, T::A, kB>(out, c, band, progress);
        else
            TintRow<T::depth, 1, T::A, kB>(out, c, band, progress);
    };
    if (bounded)
        run(std::true_type{});
    else
        run(std::false_type{});
    return true;
}

#define VQ_TINT_ENTRY_OF(Build, Fmt)                                                                                   \
    bool TintEntry##Build##_##Fmt(const ImageView& o, const ImageView& s, const Rect& b, Image::Progress& p,          \
                                  const float* amount, const float* color, int32_t mode)                              \
    {                                                                                                                  \
        TintDispatch<KernelFormat::Fmt>(o, s, b, p, amount, color, mode);                                             \
        return true;                                                                                                   \
    }
#define VQ_TINT_CHOOSE_CASE(Build, Fmt) \
    case KernelFormat::Fmt: return TintEntry##Build##_##Fmt(out, src, band, progress, amount, color, mode);
