// The vector builds of the blur-layer mix, written once: one pixel is one
// vector of four floats. Included only by ip/blur/BlurLayersSimdUnit.h, which
// the instruction-set units (BlurLayers_sse41.cpp, BlurLayers_sse2.cpp)
// include; everything here has internal linkage. Before including,
// BlurLayersSimdUnit.h defines in an unnamed namespace of VQ::IP, from the
// loads and stores of ip/blur/BlurSimdSamples.h:
//   template <Depth D> __m128 Load(const uint8_t* pixel);   // widened to float
//   template <Depth D> void Store(uint8_t* pixel, __m128 m);
//       nearest even, saturated to the depth's range (NaN to its bottom).
#pragma once
#include <emmintrin.h>

#include "ip/blur/BlurLayersKernels.h"

namespace VQ::IP {
namespace {

template <Depth D>
void SimdMixRows(const BlurLayersMixArgs& a, Image::Progress& progress)
{
    constexpr int P = 4 * static_cast<int>(sizeof(typename DepthTraits<D>::Sample));
    const Rect& b = a.band;
    const int64_t w = static_cast<int64_t>(b.x1) - b.x0;
    auto start = [&](const ImageView& v) {
        return v.data + (static_cast<int64_t>(b.y0) - v.rect.y0) * v.stride + (static_cast<int64_t>(b.x0) - v.rect.x0) * P;
    };
    uint8_t* o = start(a.out);
    const uint8_t* p0 = start(a.in0);
    const uint8_t* p1 = start(a.in1);
    const uint8_t* p2 = start(a.in2);
    const __m128 s1 = _mm_set1_ps(a.scale1), s2 = _mm_set1_ps(a.scale2);
    const int64_t height = static_cast<int64_t>(b.y1) - b.y0;
    for (int32_t y = b.y0; y < b.y1; ++y) {
        for (int64_t x = 0; x < w; ++x, o += P, p0 += P, p1 += P, p2 += P) {
            __m128 i0 = Load<D>(p0), i1 = Load<D>(p1), i2 = Load<D>(p2);
            __m128 t = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(i2, i1), s1), i1);
            Store<D>(o, _mm_add_ps(t, _mm_mul_ps(_mm_sub_ps(i0, i2), s2)));
        }
        o += a.out.stride - w * P;
        p0 += a.in0.stride - w * P;
        p1 += a.in1.stride - w * P;
        p2 += a.in2.stride - w * P;
        int64_t row = static_cast<int64_t>(y) - b.y0;
        if ((row & 31) == 0)
            progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
    }
}

inline void SimdMixAny(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress)
{
    switch (d) {
    case Depth::F: SimdMixRows<Depth::F>(a, progress); break;
    case Depth::U8: SimdMixRows<Depth::U8>(a, progress); break;
    case Depth::S16: SimdMixRows<Depth::S16>(a, progress); break;
    case Depth::U15: SimdMixRows<Depth::U15>(a, progress); break;
    case Depth::U16: SimdMixRows<Depth::U16>(a, progress); break;
    }
}

} // namespace
} // namespace VQ::IP
