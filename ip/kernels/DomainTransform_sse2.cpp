// SSE2 build of the domain-transform kernels: distance images, edge addition,
// the recursive passes and the feedback weights.
#include <cmath>

#include "ip/kernels/DomainTransformSimd.h"

namespace VQ::IP {

// This entry and the two after it add nothing of their own: arguments and answer pass straight
// through to DTSimd, so a change of behaviour belongs there.
bool DTDerivImageSse2(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                      Image::Progress& progress, float scale)
{
    return DTSimd::DerivImage(d, k, out, in, band, progress, scale);
}

bool DTAddEdgesSse2(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                    const Rect& band, Image::Progress& progress, float scale)
{
    return DTSimd::AddEdges(d, out, edges, distance, band, progress, scale);
}

bool DTBlurPassSse2(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                    Image::Progress& progress)
{
    return DTSimd::Pass(d, pass, v, band, scratch, progress);
}

namespace {

// e^x in single precision, the Cephes polynomial: x is clamped to the range
// of a float, 2^n is built in the exponent field (zero at n = -127).
inline __m128 ExpCephes(__m128 x)
{
    x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-88.3762626647949f)), _mm_set1_ps(88.3762626647949f));
    // n is x / ln 2 rounded to the nearest integer. Truncation goes towards zero, so one is
    // subtracted where it rounded up: for x = -1, t is -0.943, tr is 0 and n becomes -1.
    __m128 t = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)), _mm_set1_ps(0.5f));
    __m128 tr = _mm_cvtepi32_ps(_mm_cvttps_epi32(t));
    __m128 n = _mm_sub_ps(tr, _mm_and_ps(_mm_cmpgt_ps(tr, t), _mm_set1_ps(1.0f)));
    // ln 2 is subtracted in two parts, a short one whose product with n is exact and a small
    // correction, so that r keeps its precision. For x = -1, r is about -0.307.
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(0.693359375f)));
    r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(-2.12194440e-4f)));
    __m128 z = _mm_mul_ps(r, r);
    // Horner evaluation of the series terms from r squared upwards; 1 + r is added last, so that
    // the small terms are not lost to rounding.
    __m128 p = _mm_set1_ps(1.9875691500e-4f);
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.3981999507e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(8.3334519073e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(4.1665795894e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.6666665459e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
    __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, z), r), _mm_set1_ps(1.0f));
    // For n = -1 the exponent field is 126, which is 0.5; times e^-0.307 = 0.736 that gives 0.368,
    // which is e^-1.
    __m128i e = _mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127)), 23);
    return _mm_mul_ps(y, _mm_castsi128_ps(e));
}

} // namespace

// Writes 2^(k * distance) for each pixel, computed as e^(distance * k * ln 2): k = -1 and a
// distance of 3 give 0.125. Both images hold one float per pixel.
bool DTBlurWeightsSse2(const ImageView& out, const ImageView& distance, const Rect& band, float k,
                       Image::Progress& progress)
{
    if (IsEmpty(band))
        return true;
    const __m128 kk = _mm_set1_ps(k * std::log(2.0f));
    const uint64_t total = static_cast<uint64_t>(int64_t(band.y1) - band.y0);
    const int32_t w = band.x1 - band.x0;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        const uint8_t* d = DTLines::At(distance, band.x0, y, 4);
        uint8_t* o = DTLines::At(out, band.x0, y, 4);
        int32_t x = 0;
        for (; x + 4 <= w; x += 4)
            _mm_storeu_ps(reinterpret_cast<float*>(o + 4 * x),
                          ExpCephes(_mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(d + 4 * x)), kk)));
        // The remaining one to three pixels go through a local buffer, so nothing beyond the band
        // is read or written; the unused lanes are computed from zero and dropped.
        if (x < w) {
            // The same formula on the last pixels of the row.
            float tail[4] = {0, 0, 0, 0};
            std::memcpy(tail, d + 4 * x, size_t(w - x) * 4);
            _mm_storeu_ps(tail, ExpCephes(_mm_mul_ps(_mm_loadu_ps(tail), kk)));
            std::memcpy(o + 4 * x, tail, size_t(w - x) * 4);
        }
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), total);
    }
    return true;
}

} // namespace VQ::IP
