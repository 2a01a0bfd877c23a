// AVX2 build of the domain-transform kernels.
//
// The recursive passes for 8-bit and float pixels: two lines share one
// 256-bit vector, each in its own half (two neighbouring columns in the
// column pass, two rows in the row pass), so every operation steps two lines
// at once, and the feedback weights come eight at a time. Each half does what
// the SSE4.1 build does to one pixel, operation for operation (no fused
// multiply-add), so the results are that build's to the bit. Other depths
// return false and the SSE4.1 build runs.
//
// The distance images and the edge addition, every depth: eight pixels at a
// time, pixel i and i + 4 in the two halves of one vector, so that two rounds
// of horizontal adds leave the eight channel sums in pixel order. Each sum is
// (t0 + t1) + (t2 + t3) of the scaled terms, the order of the SSE4.1 build's
// dot product, so the distances are that build's to the bit.
#include <immintrin.h>

#include "ip/blur/DomainTransformSimd.h"

namespace VQ::IP {

namespace {

using DTLines::At;

// e^x as DTSimd::ExpCephes, eight lanes.
inline __m256 ExpCephes8(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f)), _mm256_set1_ps(88.3762626647949f));
    __m256 t = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)), _mm256_set1_ps(0.5f));
    __m256 tr = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(t));
    __m256 n = _mm256_sub_ps(tr, _mm256_and_ps(_mm256_cmp_ps(tr, t, _CMP_GT_OS), _mm256_set1_ps(1.0f)));
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375f)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(-2.12194440e-4f)));
    __m256 z = _mm256_mul_ps(r, r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.5f));
    __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, z), r), _mm256_set1_ps(1.0f));
    __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// *a over the low half, *b over the high half. Broadcast loads and a blend
// leave the shuffle unit, which the pixel conversions keep busy, alone.
inline __m256 Halves(const float* a, const float* b)
{
    return _mm256_blend_ps(_mm256_broadcast_ss(a), _mm256_broadcast_ss(b), 0xF0);
}

// Two neighbouring pixels of one row, one per 128-bit half.
template <Depth D>
struct PairOps {
    using Vec = __m256;
    static constexpr int kPixelBytes = 2 * 4 * static_cast<int>(sizeof(typename DepthTraits<D>::Sample));
    static Vec Load(const uint8_t* p)
    {
        if constexpr (D == Depth::F)
            return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
        else
            return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    // The two pixels' weights, stored side by side at p, each over its half.
    static Vec SplatAt(const uint8_t* p) { return Halves(reinterpret_cast<const float*>(p), reinterpret_cast<const float*>(p) + 1); }
    static Vec Step(Vec f, Vec x, Vec w) { return _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(f, x), w), x); }
    static void Store(uint8_t* p, Vec v)
    {
        if constexpr (D == Depth::F) {
            _mm256_storeu_ps(reinterpret_cast<float*>(p), v);
        } else {
            v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(0.0f)), _mm256_set1_ps(255.0f));
            __m256i i = _mm256_cvtps_epi32(v);
            i = _mm256_packus_epi16(_mm256_packs_epi32(i, i), i);
            const __m128i both = _mm_unpacklo_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), both);
        }
    }
    static void StoreFirst(uint8_t* p, const uint8_t*, Vec v) { Store(p, v); }
};

// Two rows of one column position, one per half.
template <Depth D>
struct RowPairOps {
    using Pair = PairOps<D>;
    static constexpr int64_t kPixelBytes = Pair::kPixelBytes / 2;
    static __m256 Load(const uint8_t* a, const uint8_t* b)
    {
        if constexpr (D == Depth::F) {
            return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(a))),
                                        _mm_loadu_ps(reinterpret_cast<const float*>(b)), 1);
        } else {
            int32_t pa, pb;
            std::memcpy(&pa, a, 4);
            std::memcpy(&pb, b, 4);
            const __m128i both = _mm_unpacklo_epi32(_mm_cvtsi32_si128(pa), _mm_cvtsi32_si128(pb));
            return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(both));
        }
    }
    static __m256 Weights(const uint8_t* a, const uint8_t* b)
    {
        return Halves(reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b));
    }
    static void Store(uint8_t* a, uint8_t* b, __m256 v)
    {
        if constexpr (D == Depth::F) {
            _mm_storeu_ps(reinterpret_cast<float*>(a), _mm256_castps256_ps128(v));
            _mm_storeu_ps(reinterpret_cast<float*>(b), _mm256_extractf128_ps(v, 1));
        } else {
            alignas(8) uint8_t both[8];
            Pair::Store(both, v);
            std::memcpy(a, both, 4);
            std::memcpy(b, both + 4, 4);
        }
    }
};

// Two 8-bit pixel pairs (PairOps<U8>::Store of each vector) packed together:
// the pixels of rows 0, 1, 2, 3 in the four 32-bit lanes.
inline __m128i PackTwoPairs8(__m256 a, __m256 b)
{
    const __m256 lo = _mm256_set1_ps(0.0f), hi = _mm256_set1_ps(255.0f);
    const __m256i qa = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(a, lo), hi));
    const __m256i qb = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(b, lo), hi));
    const __m256i p = _mm256_packs_epi32(qa, qb);
    const __m256i x = _mm256_packus_epi16(p, p);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5)));
}

// The 2P rows' pixels of one position.
template <Depth D, int P>
inline void StoreRows(const DTLines::LineGroup<2 * P>& L, int64_t at, const __m256* K)
{
    using R = RowPairOps<D>;
    if constexpr (D == Depth::U8) {
        for (int g = 0; g < P; g += 2) {
            const __m128i v = PackTwoPairs8(K[g], K[g + 1]);
            const int32_t px[4] = {_mm_cvtsi128_si32(v), _mm_extract_epi32(v, 1), _mm_extract_epi32(v, 2),
                                   _mm_extract_epi32(v, 3)};
            for (int r = 0; r < 4; ++r)
                std::memcpy(L.out[2 * g + r] + at, &px[r], 4);
        }
    } else {
        for (int g = 0; g < P; ++g)
            R::Store(L.out[2 * g] + at, L.out[2 * g + 1] + at, K[g]);
    }
}

// The forward results of one position into the scratch, every pair.
template <Depth D, int P>
inline void StoreScratch(uint8_t* s, const __m256* F)
{
    using Pair = PairOps<D>;
    if constexpr (D == Depth::U8) {
        for (int g = 0; g < P; g += 2)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 8 * g), PackTwoPairs8(F[g], F[g + 1]));
    } else {
        for (int g = 0; g < P; ++g)
            Pair::Store(s + g * Pair::kPixelBytes, F[g]);
    }
}

// The recursion of DTLines::RecurseLines over 2P rows as P pairs (P even).
// The scratch keeps the skeleton's layout (position-major, row after row),
// where the two rows of a pair lie side by side; 8-bit pixels of two pairs
// are packed together. More pairs than two interleave more independent
// recursions, whose serial chains would otherwise leave the processor
// waiting on each step.
template <Depth D, int P>
void RecurseRowPairs(const DTLines::LineGroup<2 * P>& L)
{
    static_assert(P % 2 == 0, "8-bit pairs are packed two at a time");
    using R = RowPairOps<D>;
    using Pair = PairOps<D>;
    constexpr int64_t PB = R::kPixelBytes;
    constexpr int kPairs = P;
    const int32_t n = L.n;
    __m256 F[kPairs];
    for (int g = 0; g < kPairs; ++g)
        F[g] = R::Load(L.in[2 * g], L.in[2 * g + 1]);
    StoreScratch<D, P>(L.scratch, F);
    for (int32_t j = 1; j < n; ++j) {
        uint8_t* s = L.scratch + static_cast<int64_t>(j) * 2 * P * PB;
        for (int g = 0; g < kPairs; ++g) {
            const __m256 x = R::Load(L.in[2 * g] + j * L.inStep, L.in[2 * g + 1] + j * L.inStep);
            const __m256 w = R::Weights(L.w[2 * g] + (j - 1) * L.wStep, L.w[2 * g + 1] + (j - 1) * L.wStep);
            F[g] = Pair::Step(F[g], x, w);
        }
        StoreScratch<D, P>(s, F);
    }
    __m256* K = F;  // the backward state starts from the unrounded forward state
    if (L.b1 == n)
        StoreRows<D, P>(L, static_cast<int64_t>(n - 1 - L.b0) * L.outStep, K);
    int32_t j = n - 2;
    for (; j >= L.b1; --j) {
        const uint8_t* s = L.scratch + static_cast<int64_t>(j) * 2 * P * PB;
        for (int g = 0; g < kPairs; ++g) {
            const __m256 w = R::Weights(L.w[2 * g] + j * L.wStep, L.w[2 * g + 1] + j * L.wStep);
            K[g] = Pair::Step(K[g], Pair::Load(s + 2 * g * PB), w);
        }
    }
    for (; j >= L.b0; --j) {
        const uint8_t* s = L.scratch + static_cast<int64_t>(j) * 2 * P * PB;
        for (int g = 0; g < kPairs; ++g) {
            const __m256 w = R::Weights(L.w[2 * g] + j * L.wStep, L.w[2 * g + 1] + j * L.wStep);
            K[g] = Pair::Step(K[g], Pair::Load(s + 2 * g * PB), w);
        }
        StoreRows<D, P>(L, static_cast<int64_t>(j - L.b0) * L.outStep, K);
    }
}

// Four 8-bit pixel pairs (PairOps<U8>::Store of each vector) stored side by
// side in 32 bytes: the same clamping and rounding, packed in two steps for
// all four instead of two for each.
inline void StoreFourPairs8(uint8_t* p, const __m256* v)
{
    const __m256 lo = _mm256_set1_ps(0.0f), hi = _mm256_set1_ps(255.0f);
    __m256i q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v[i], lo), hi));
    // Per half: pixel of pairs 0, 1, 2, 3; then both halves interleaved.
    const __m256i x = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// DTLines::RecurseLines over P pairs of neighbouring 8-bit columns (P a
// multiple of four), whose pixels lie side by side on every row: in the
// scratch (position-major) and in the output the P pairs of a row are
// stored four at a time. Each value is the skeleton's.
template <int P>
void RecurseColumnPairs8(const DTLines::LineGroup<P>& L)
{
    static_assert(P % 4 == 0, "pairs stored four at a time");
    using Pair = PairOps<Depth::U8>;
    constexpr int64_t PB = Pair::kPixelBytes;  // one pair: 8 bytes
    const int32_t n = L.n;
    __m256 F[P];
    for (int g = 0; g < P; ++g)
        F[g] = Pair::Load(L.in[0] + g * PB);
    for (int g = 0; g < P; g += 4)
        StoreFourPairs8(L.scratch + g * PB, F + g);
    constexpr int64_t groupBytes = P * PB - 1;
    for (int32_t j = 1; j < n; ++j) {
        uint8_t* s = L.scratch + static_cast<int64_t>(j) * P * PB;
        if (j + DTLines::kPrefetchAhead < n) {
            const uint8_t* a = L.in[0] + (j + DTLines::kPrefetchAhead) * L.inStep;
            __builtin_prefetch(a);
            __builtin_prefetch(a + groupBytes);
        }
        const uint8_t* in = L.in[0] + j * L.inStep;
        for (int g = 0; g < P; ++g)
            F[g] = Pair::Step(F[g], Pair::Load(in + g * PB), Pair::SplatAt(L.w[g] + (j - 1) * L.wStep));
        for (int g = 0; g < P; g += 4)
            StoreFourPairs8(s + g * PB, F + g);
    }
    __m256* K = F;  // the backward state starts from the unrounded forward state
    if (L.b1 == n) {
        uint8_t* o = L.out[0] + static_cast<int64_t>(n - 1 - L.b0) * L.outStep;
        for (int g = 0; g < P; g += 4)
            StoreFourPairs8(o + g * PB, K + g);
    }
    int32_t j = n - 2;
    for (; j >= L.b1; --j) {
        const uint8_t* s = L.scratch + static_cast<int64_t>(j) * P * PB;
        for (int g = 0; g < P; ++g)
            K[g] = Pair::Step(K[g], Pair::Load(s + g * PB), Pair::SplatAt(L.w[g] + j * L.wStep));
    }
    for (; j >= L.b0; --j) {
        const uint8_t* s = L.scratch + static_cast<int64_t>(j) * P * PB;
        uint8_t* o = L.out[0] + static_cast<int64_t>(j - L.b0) * L.outStep;
        if (j - DTLines::kPrefetchAhead >= L.b0) {
            uint8_t* a = o - DTLines::kPrefetchAhead * L.outStep;
            __builtin_prefetch(a, 1);
            __builtin_prefetch(a + groupBytes, 1);
        }
        for (int g = 0; g < P; ++g)
            K[g] = Pair::Step(K[g], Pair::Load(s + g * PB), Pair::SplatAt(L.w[g] + j * L.wStep));
        for (int g = 0; g < P; g += 4)
            StoreFourPairs8(o + g * PB, K + g);
    }
}

// Weights of count positions of contiguous distances, eight at a time; the
// last few through a padded vector, as the skeleton pads its fours.
inline void LineWeights8(float* w, const float* d, int32_t count, float k)
{
    const __m256 kl = _mm256_set1_ps(k * std::log(2.0f));
    int32_t j = 0;
    for (; j + 8 <= count; j += 8)
        _mm256_storeu_ps(w + j, ExpCephes8(_mm256_mul_ps(_mm256_loadu_ps(d + j), kl)));
    if (j < count) {
        alignas(32) float t[8] = {}, o[8];
        for (int q = 0; j + q < count; ++q)
            t[q] = d[j + q];
        _mm256_store_ps(o, ExpCephes8(_mm256_mul_ps(_mm256_load_ps(t), kl)));
        for (int q = 0; j + q < count; ++q)
            w[j + q] = o[q];
    }
}

// G rows of a band from line on as G / 2 pairs.
template <Depth D, int G>
void RowGroup(const DTPassViews& v, const Rect& band, int32_t line, uint8_t* scratch, float* weights)
{
    constexpr int64_t PB = DTSimd::PassOps<D>::kPixelBytes;
    const Rect& ir = v.picture.rect;
    const int32_t n = ir.x1 - ir.x0;
    const bool own = v.weights.data == nullptr;
    DTLines::LineGroup<G> L;
    DTLines::SetRowLines(L, v, band, line, PB);
    for (int g = 0; g < G; ++g) {
        if (own) {
            float* w = weights + static_cast<int64_t>(g) * n;
            LineWeights8(w, reinterpret_cast<const float*>(At(v.distance, ir.x0, line + g, 4)), n - 1, v.k);
            L.w[g] = reinterpret_cast<const uint8_t*>(w);
        } else {
            L.w[g] = At(v.weights, ir.x0, line + g, 4);
        }
    }
    L.scratch = scratch;
    RecurseRowPairs<D, G / 2>(L);
}

// One band of rows: groups of eight rows as four pairs, then of four as two,
// the remaining rows one by one through the SSE4.1 skeleton.
template <Depth D>
void RowBand(const DTPassViews& v, const Rect& band, uint8_t* scratch, Image::Progress& progress)
{
    using Single = DTSimd::PassOps<D>;
    constexpr int64_t PB = Single::kPixelBytes;
    constexpr int G = DTLines::kWideRowGroup;
    static_assert(G == 8, "four pairs of rows a group");
    const Rect& ir = v.picture.rect;
    const int32_t n = ir.x1 - ir.x0;
    float* weights = reinterpret_cast<float*>(scratch + ((int64_t(n) * G * PB + 63) & ~int64_t(63)));
    const int32_t first = band.y0, total = band.y1 - band.y0;
    auto report = [&](int32_t from, int32_t to) {
        for (int32_t i = ((from - first + 31) / 32) * 32; i < to - first; i += 32)
            progress.Update(static_cast<uint64_t>(i), static_cast<uint64_t>(total));
    };
    int32_t line = band.y0;
    for (; band.y1 - line >= G; line += G) {
        RowGroup<D, G>(v, band, line, scratch, weights);
        report(line, line + G);
    }
    for (; band.y1 - line >= G / 2; line += G / 2) {
        RowGroup<D, G / 2>(v, band, line, scratch, weights);
        report(line, line + G / 2);
    }
    for (; line < band.y1; ++line) {
        DTLines::PassGroup<Single, 1>(1, v, band, line, scratch, weights);
        report(line, line + 1);
    }
}

// One band of columns: groups of G columns (two per vector), the remaining
// columns one by one through the SSE4.1 skeleton.
template <Depth D>
void ColumnBand(const DTPassViews& v, const Rect& band, uint8_t* scratch, Image::Progress& progress)
{
    using Single = DTSimd::PassOps<D>;
    constexpr int64_t PB = Single::kPixelBytes;
    constexpr int G = DTLines::ColumnGroup<Single>();
    static_assert(G % 8 == 0, "two columns a vector, eight weights at a time");
    const Rect& ir = v.picture.rect;
    const int32_t n = ir.y1 - ir.y0;
    float* weights = reinterpret_cast<float*>(scratch + ((int64_t(n) * G * PB + 63) & ~int64_t(63)));
    const bool own = v.weights.data == nullptr;
    const int32_t first = band.x0, total = band.x1 - band.x0;
    auto report = [&](int32_t from, int32_t to) {
        for (int32_t i = ((from - first + 31) / 32) * 32; i < to - first; i += 32)
            progress.Update(static_cast<uint64_t>(i), static_cast<uint64_t>(total));
    };
    int32_t line = band.x0;
    for (; band.x1 - line >= G; line += G) {
        DTLines::LineGroup<G / 2> L;
        L.n = n;
        L.b0 = band.y0 - ir.y0;
        L.b1 = band.y1 - ir.y0;
        L.inStep = v.picture.stride;
        L.outStep = v.output.stride;
        for (int g = 0; g < G / 2; ++g) {
            L.in[g] = At(v.picture, line + 2 * g, ir.y0, PB);
            L.out[g] = At(v.output, line + 2 * g, band.y0, PB);
        }
        if (own) {
            // Only positions 0 .. n - 2 carry a step; each row's distances
            // of the group are contiguous.
            for (int32_t j = 0; j + 1 < n; ++j) {
                const uint8_t* d = At(v.distance, line, ir.y0 + j, 4);
                if (j + DTLines::kPrefetchAhead < n)
                    __builtin_prefetch(d + DTLines::kPrefetchAhead * v.distance.stride);
                const __m256 k = _mm256_set1_ps(v.k * std::log(2.0f));
                for (int q = 0; q < G; q += 8)
                    _mm256_storeu_ps(weights + static_cast<int64_t>(j) * G + q,
                                     ExpCephes8(_mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(d) + q), k)));
            }
            for (int g = 0; g < G / 2; ++g)
                L.w[g] = reinterpret_cast<const uint8_t*>(weights + 2 * g);
            L.wStep = 4 * G;
        } else {
            for (int g = 0; g < G / 2; ++g)
                L.w[g] = At(v.weights, line + 2 * g, ir.y0, 4);
            L.wStep = v.weights.stride;
        }
        L.scratch = scratch;
        if constexpr (D == Depth::U8)
            RecurseColumnPairs8<G / 2>(L);
        else
            DTLines::RecurseLines<PairOps<D>, G / 2>(L);
        report(line, line + G);
    }
    for (; line < band.x1; ++line) {
        DTLines::PassGroup<Single, 1>(2, v, band, line, scratch, weights);
        report(line, line + 1);
    }
}

// Eight pixels at p as four vectors: t[q] holds pixel q in its low half and
// pixel q + 4 in its high half, each channel as a float with white 1.0
// (DTSimd::LoadPixel times DTSimd::Unit).
template <Depth D>
inline void LoadEight(const uint8_t* p, __m256 t[4])
{
    if constexpr (D == Depth::F) {
        for (int q = 0; q < 4; ++q)
            t[q] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(p + 16 * q))),
                                        _mm_loadu_ps(reinterpret_cast<const float*>(p + 16 * (q + 4))), 1);
        return;
    } else {
        __m256i c[4];
        if constexpr (D == Depth::U8) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i u = _mm_unpacklo_epi32(lo, hi), v = _mm_unpackhi_epi32(lo, hi);  // 0 4 1 5, 2 6 3 7
            c[0] = _mm256_cvtepu8_epi32(u);
            c[1] = _mm256_cvtepu8_epi32(_mm_srli_si128(u, 8));
            c[2] = _mm256_cvtepu8_epi32(v);
            c[3] = _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8));
        } else {
            __m128i l[4];
            for (int q = 0; q < 4; ++q)
                l[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));  // pixels 2q, 2q + 1
            const __m128i pairs[4] = {_mm_unpacklo_epi64(l[0], l[2]), _mm_unpackhi_epi64(l[0], l[2]),
                                      _mm_unpacklo_epi64(l[1], l[3]), _mm_unpackhi_epi64(l[1], l[3])};
            for (int q = 0; q < 4; ++q)
                c[q] = D == Depth::S16 ? _mm256_cvtepi16_epi32(pairs[q]) : _mm256_cvtepu16_epi32(pairs[q]);
        }
        const __m256 unit = _mm256_set1_ps(DTSimd::Unit<D>());
        for (int q = 0; q < 4; ++q)
            t[q] = _mm256_mul_ps(_mm256_cvtepi32_ps(c[q]), unit);
    }
}

// scale * t per channel, summed per pixel as the SSE4.1 dot product sums:
// eight sums in pixel order.
inline __m256 ScaledSums(const __m256 t[4], __m256 scale)
{
    const __m256 a = _mm256_hadd_ps(_mm256_mul_ps(t[0], scale), _mm256_mul_ps(t[1], scale));
    const __m256 b = _mm256_hadd_ps(_mm256_mul_ps(t[2], scale), _mm256_mul_ps(t[3], scale));
    return _mm256_hadd_ps(a, b);
}

inline __m256 Abs8(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// The SSE4.1 distance arithmetic, with runs of eight interior pixels.
template <Depth D>
struct ImageRunOps : DTSimd::ImageOps<D> {
    static constexpr int64_t PB = DTSimd::ImageOps<D>::kPixelBytes;
    __m256 scale8, one8 = _mm256_set1_ps(1.0f);
    explicit ImageRunOps(float s) : DTSimd::ImageOps<D>(s), scale8(_mm256_set1_ps(s)) {}

    int32_t MagnitudeRun(float* o, const uint8_t* a, int32_t count) const
    {
        int32_t i = 0;
        for (; i + 8 <= count; i += 8) {
            __m256 t[4];
            LoadEight<D>(a + i * PB, t);
            for (__m256& v : t)
                v = Abs8(v);
            _mm256_storeu_ps(o + i, _mm256_add_ps(ScaledSums(t, scale8), one8));
        }
        return i;
    }
    int32_t DifferenceRun(float* o, const uint8_t* a, const uint8_t* b, int32_t count) const
    {
        int32_t i = 0;
        for (; i + 8 <= count; i += 8) {
            __m256 ta[4], tb[4];
            LoadEight<D>(a + i * PB, ta);
            LoadEight<D>(b + i * PB, tb);
            for (int q = 0; q < 4; ++q)
                ta[q] = Abs8(_mm256_sub_ps(tb[q], ta[q]));
            _mm256_storeu_ps(o + i, _mm256_add_ps(ScaledSums(ta, scale8), one8));
        }
        return i;
    }
};

// The SSE4.1 edge arithmetic, with runs of eight pixels.
template <Depth D>
struct EdgeRunOps : DTSimd::EdgeOps<D> {
    static constexpr int64_t PB = DTSimd::EdgeOps<D>::kPixelBytes;
    __m256 scale8;
    explicit EdgeRunOps(float s) : DTSimd::EdgeOps<D>(s), scale8(_mm256_set1_ps(s)) {}

    int32_t EdgeRun(uint8_t* o, const uint8_t* e, const uint8_t* d, int32_t count) const
    {
        int32_t i = 0;
        for (; i + 8 <= count; i += 8) {
            __m256 t[4];
            LoadEight<D>(e + i * PB, t);
            const __m256 sum = _mm256_add_ps(ScaledSums(t, scale8),
                                             _mm256_loadu_ps(reinterpret_cast<const float*>(d + 4 * i)));
            _mm256_storeu_ps(reinterpret_cast<float*>(o + 4 * i), sum);
        }
        return i;
    }
};

} // namespace

bool DTDerivImageAvxFma(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                        Image::Progress& progress, float scale)
{
    DispatchDepth(d, [&](auto tag) {
        ImageRunOps<decltype(tag)::depth> ops(scale);
        DTLines::ImageBand(ops, k, out, in, band, progress);
    });
    return true;
}

bool DTAddEdgesAvxFma(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                      const Rect& band, Image::Progress& progress, float scale)
{
    DispatchDepth(d, [&](auto tag) {
        EdgeRunOps<decltype(tag)::depth> ops(scale);
        DTLines::AddEdgesBand(ops, out, edges, distance, band, progress);
    });
    return true;
}

bool DTBlurPassAvxFma(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                      Image::Progress& progress)
{
    if (IsEmpty(band) || (d != Depth::U8 && d != Depth::F))
        return false;
    if (pass == 1) {
        if (d == Depth::U8)
            RowBand<Depth::U8>(v, band, scratch, progress);
        else
            RowBand<Depth::F>(v, band, scratch, progress);
    } else {
        if (d == Depth::U8)
            ColumnBand<Depth::U8>(v, band, scratch, progress);
        else
            ColumnBand<Depth::F>(v, band, scratch, progress);
    }
    return true;
}

} // namespace VQ::IP
