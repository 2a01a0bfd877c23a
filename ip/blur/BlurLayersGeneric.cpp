// Generic build of the blur-layer mix.
#include <cstdint>

#include "ip/blur/BlurLayersKernels.h"

namespace VQ::IP {

namespace {

// Limits the value before the integer cast, because C++ leaves the conversion of a float outside
// the int32_t range undefined.
template <Depth D>
inline typename DepthTraits<D>::Sample StoreMix(float t)
{
    using S = typename DepthTraits<D>::Sample;
    if constexpr (D == Depth::F) {
        return t;
    } else if constexpr (D == Depth::S16) {
        // The half takes the sign of t because the cast drops the fraction towards zero: 2.5 goes
        // to 3.0 and stores 3, -2.5 goes to -3.0 and stores -3.
        float h = t >= 0.0f ? 0.5f : -0.5f;
        // A NaN fails this comparison and so ends at -32768.
        float v = t > -32768.0f ? t : -32768.0f;
        if (v > 32767.0f)
            v = 32767.0f;
        return static_cast<S>(static_cast<int32_t>(v + h));
    } else {
        constexpr float hi = static_cast<float>(DepthTraits<D>::hi);
        // NaN fails this test too and becomes 0.
        float v = t > 0.0f ? t : 0.0f;
        if (v > hi)
            v = hi;
        return static_cast<S>(static_cast<int32_t>(v + 0.5f));
    }
}

template <Depth D>
void MixRows(const BlurLayersMixArgs& a, Image::Progress& progress)
{
    using S = typename DepthTraits<D>::Sample;
    constexpr int P = 4 * static_cast<int>(sizeof(S));
    const Rect& b = a.band;
    // Each view has its own left edge, so the band's x0 is turned into a byte offset per view.
    auto at = [&](const ImageView& v, int32_t y) {
        return reinterpret_cast<S*>(v.Row(y) + (static_cast<int64_t>(b.x0) - v.rect.x0) * P);
    };
    const float s1 = a.scale1, s2 = a.scale2;
    const int64_t height = static_cast<int64_t>(b.y1) - b.y0;
    for (int32_t y = b.y0; y < b.y1; ++y) {
        if (b.x1 > b.x0) {
            S* o = at(a.out, y);
            const S* p0 = at(a.in0, y);
            const S* p1 = at(a.in1, y);
            const S* p2 = at(a.in2, y);
            const int64_t n = 4 * (static_cast<int64_t>(b.x1) - b.x0);
            for (int64_t i = 0; i < n; ++i) {
                float i0 = static_cast<float>(p0[i]), i1 = static_cast<float>(p1[i]), i2 = static_cast<float>(p2[i]);
                // With in0 = 130, in1 = 100, in2 = 110, scale1 = 0.5 and scale2 = 0.25, t becomes
                // 105, u becomes 5 and 110 is stored.
                float t = (i2 - i1) * s1;
                t = t + i1;
                float u = (i0 - i2) * s2;
                o[i] = StoreMix<D>(t + u);
            }
        }
        int64_t row = static_cast<int64_t>(y) - b.y0;
        if ((row & 31) == 0)
            progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
    }
}

} // namespace

void BlurLayersMixRowGeneric(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress)
{
    DispatchDepth(d, [&](auto tag) { MixRows<decltype(tag)::depth>(a, progress); });
}

} // namespace VQ::IP
