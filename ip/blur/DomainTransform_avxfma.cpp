// AVX2 build of the domain-transform column pass for 8-bit and float pixels:
// two neighbouring columns share one 256-bit vector, each in its own half,
// so every operation steps two lines at once, and the feedback weights come
// eight at a time. Each half does what the SSE4.1 build does to one pixel,
// operation for operation (no fused multiply-add), so the results are that
// build's to the bit. Other depths and the row pass return false and the
// SSE4.1 build runs.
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
    static Vec SplatAt(const uint8_t* p)
    {
        const __m128 two = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
        return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(two), _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
    }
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
        DTLines::RecurseLines<PairOps<D>, G / 2>(L);
        report(line, line + G);
    }
    for (; line < band.x1; ++line) {
        DTLines::PassGroup<Single, 1>(2, v, band, line, scratch, weights);
        report(line, line + 1);
    }
}

} // namespace

bool DTBlurPassAvxFma(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                      Image::Progress& progress)
{
    if (pass != 2 || IsEmpty(band))
        return false;
    if (d == Depth::U8)
        ColumnBand<Depth::U8>(v, band, scratch, progress);
    else if (d == Depth::F)
        ColumnBand<Depth::F>(v, band, scratch, progress);
    else
        return false;
    return true;
}

} // namespace VQ::IP
