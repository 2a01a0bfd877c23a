// SSE2 build of the domain-transform kernels: distance images, edge addition,
// the recursive passes and the feedback weights.
#include <cmath>

#include "ip/blur/DomainTransformSimd.h"

namespace VQ::IP {

// Hands its arguments on unchanged and returns what DTSimd::DerivImage returns, so a change of
// behaviour belongs in the shared kernel, not here.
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

// Writes one float weight per pixel: kk folds ln 2 into k, so the exponential of distance * kk is
// 2^(k * distance). With k = -1 a distance of 3 gives 1/8.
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
        // Unaligned loads and stores, because band.x0 may be any pixel of the row.
        for (; x + 4 <= w; x += 4)
            _mm_storeu_ps(reinterpret_cast<float*>(o + 4 * x),
                          DTSimd::ExpCephes(_mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(d + 4 * x)), kk)));
        if (x < w) {
            // The same formula on the last pixels of the row.
            float tail[4] = {0, 0, 0, 0};
            // Goes through a four-float buffer so that neither the load nor the store reaches past
            // the band. With w = 7 the loop above stops at x = 4 and 12 bytes are copied.
            std::memcpy(tail, d + 4 * x, size_t(w - x) * 4);
            _mm_storeu_ps(tail, DTSimd::ExpCephes(_mm_mul_ps(_mm_loadu_ps(tail), kk)));
            std::memcpy(o + 4 * x, tail, size_t(w - x) * 4);
        }
        // Reports on rows 0, 32, 64 of the band, counted from its own start.
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), total);
    }
    return true;
}

} // namespace VQ::IP
