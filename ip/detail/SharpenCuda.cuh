// The arithmetic of the CUDA program "Sharpen", for the device and the host:
// per channel, the centre's distance from the median of its 3 x 3
// neighbourhood (neighbours outside the input repeat its edge), times scale,
// added back (Sharpen); or the image's difference from the base with its own
// median taken off, scaled and added to the base (Grain). Integer results
// are clamped to the type's range, as on the processor.
#pragma once
#include "gpgpu/CudaSamples.cuh"

namespace VqSharpen {

// The range of a sample type; floating-point samples are not clamped.
template <class T> struct Range { static constexpr bool integer = false; static constexpr float lo = 0, hi = 0; };
template <> struct Range<unsigned char> { static constexpr bool integer = true; static constexpr float lo = 0.0f, hi = 255.0f; };
template <> struct Range<short> { static constexpr bool integer = true; static constexpr float lo = -32768.0f, hi = 32767.0f; };
template <> struct Range<unsigned short> { static constexpr bool integer = true; static constexpr float lo = 0.0f, hi = 65535.0f; };

// Clamp (NaN to the lower bound) to the type's range, or to white where the
// output's record limits results (a 15-bit layer ends at white, as on the
// processor), then round half away from zero.
template <class T> VQ_HD inline T Store(const BufferData& out, float x)
{
    const float top = fminf(Range<T>::hi, out.maximum * Range<T>::hi * out.scale);
    float y = x > Range<T>::lo ? x : Range<T>::lo;
    y = fminf(top, y);
    return T(int(y + (y >= 0.0f ? 0.5f : -0.5f)));
}
template <> VQ_HD inline float Store(const BufferData&, float x) { return x; }
template <> VQ_HD inline SampleHalf Store(const BufferData&, float x) { return HalfOf(x); }

VQ_HD inline void Order(float& a, float& b)
{
    const float lo = fminf(a, b), hi = fmaxf(a, b);
    a = lo;
    b = hi;
}

// The median of nine values (a fixed exchange network).
VQ_HD inline float Median9(float p[9])
{
    Order(p[1], p[2]); Order(p[4], p[5]); Order(p[7], p[8]);
    Order(p[0], p[1]); Order(p[3], p[4]); Order(p[6], p[7]);
    Order(p[1], p[2]); Order(p[4], p[5]); Order(p[7], p[8]);
    Order(p[0], p[3]); Order(p[5], p[8]); Order(p[4], p[7]);
    Order(p[3], p[6]); Order(p[1], p[4]); Order(p[2], p[5]);
    Order(p[4], p[7]); Order(p[4], p[2]); Order(p[6], p[4]);
    Order(p[4], p[2]);
    return p[4];
}

// Channel c of the 3 x 3 neighbourhood of (x, y), clamped to the buffer.
template <class T>
VQ_HD inline void Neighbourhood(const BufferData& b, int x, int y, int c, float v[9])
{
    int i = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int sx = ClampIndex(x + dx, b.rect[0], b.rect[2] - 1);
            const int sy = ClampIndex(y + dy, b.rect[1], b.rect[3] - 1);
            v[i++] = SampleValue(PixelAt<const T, 4>(b, sx, sy)[c]);
        }
}

template <class T>
VQ_HD inline void SharpenPixel(const BufferData& out, const TextureData& in, int x, int y, float scale)
{
    if (in.data.rect[0] >= in.data.rect[2] || in.data.rect[1] >= in.data.rect[3])
        return;
    T* o = PixelAt<T, 4>(out, x, y);
    for (int c = 0; c < 4; ++c) {
        float v[9];
        Neighbourhood<T>(in.data, x, y, c, v);
        const float centre = v[4];
        o[c] = Store<T>(out, (centre - Median9(v)) * scale + centre);
    }
}

template <class T>
VQ_HD inline void GrainPixel(const BufferData& out, const TextureData& image, const TextureData& base, int x, int y,
                             float scale)
{
    if (!Inside(base.data, x, y) || image.data.rect[0] >= image.data.rect[2] ||
        image.data.rect[1] >= image.data.rect[3])
        return;
    T* o = PixelAt<T, 4>(out, x, y);
    for (int c = 0; c < 4; ++c) {
        float a[9], b[9], d[9];
        Neighbourhood<T>(image.data, x, y, c, a);
        Neighbourhood<T>(base.data, x, y, c, b);
        for (int i = 0; i < 9; ++i)
            d[i] = a[i] - b[i];
        const float dc = d[4];
        const float term = (dc - Median9(d)) * scale;
        // Integer samples add the truncated term, as the processor does.
        o[c] = Store<T>(out, b[4] + (Range<T>::integer ? truncf(term) : term));
    }
}

} // namespace VqSharpen
