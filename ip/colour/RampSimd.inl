// The ramp kernels of the vector builds: four colours along the line from
// point 1 to point 2, at 0, at the two inner stops and at 1. The position of
// a pixel is one float; the colour is blended as a pixel vector whose alpha
// element is 1 in every colour, so alpha is white.
//
// Include inside an anonymous namespace after PointSimd.inl.

struct RampRowContext {
    __m128 color[4];
    float amount1, amount2;
    const float* points;  // x1, y1, x2, y2
    float direction[2];
};

inline __m128 RampColour(const RampRowContext& c, float t)
{
    auto blend = [](__m128 a, __m128 b, float u) { return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(b, a), _mm_set1_ps(u)), a); };
    if (t <= 0)
        return c.color[0];
    if (t >= 1)
        return c.color[3];
    if (c.amount1 > t)
        return blend(c.color[0], c.color[1], t / c.amount1);
    if (c.amount2 > t)
        return blend(c.color[1], c.color[2], (t - c.amount1) / (c.amount2 - c.amount1));
    return blend(c.color[2], c.color[3], (t - c.amount2) / (1 - c.amount2));
}

template <Depth D>
void RampRow(const ImageView& out, const Rect& band, const RampRowContext& c, Image::Progress& progress)
{
    constexpr int px = kPixelBytes<D>;
    const float x1 = c.points[0], y1 = c.points[1];
    for (int32_t y = band.y0; y < band.y1; ++y) {
        if (band.x1 > band.x0) {
            uint8_t* o = const_cast<uint8_t*>(ViewPixel(out, band.x0, y, px));
            const float ty = (static_cast<float>(y) - y1) * c.direction[1];
            for (int32_t x = band.x0; x < band.x1; ++x, o += px)
                StorePixel<D>(o, RampColour(c, ty + (static_cast<float>(x) - x1) * c.direction[0]));
        }
        ReportRow(progress, band, y);
    }
}

template <KernelFormat F>
bool RampEntry(const ImageView& out, const Rect& band, Image::Progress& progress, const float* amounts,
               const float* colors, const float* points)
{
    using T = FormatTraits<F>;
    RampRowContext c;
    for (int j = 0; j < 4; ++j) {
        alignas(16) float e[4];
        e[T::R] = colors[3 * j], e[T::G] = colors[3 * j + 1], e[T::B] = colors[3 * j + 2], e[T::A] = 1.0f;
        c.color[j] = _mm_load_ps(e);
    }
    c.amount1 = amounts[0];
    c.amount2 = amounts[1];
    c.points = points;
    const float dx = points[2] - points[0], dy = points[3] - points[1];
    const float q = dy * dy + dx * dx;
    const float inv = q > 0 ? 1.0f / std::sqrt(q) : 1.0f;
    c.direction[0] = (inv * dx) * inv;
    c.direction[1] = (inv * dy) * inv;
    RampRow<T::depth>(out, band, c, progress);
    return true;
}

#define VQ_RAMP_ENTRY_OF(Build, Fmt)                                                                                   \
    bool RampEntry##Build##_##Fmt(const ImageView& o, const Rect& b, Image::Progress& p, const float* amounts,        \
                                  const float* colors, const float* points)                                           \
    {                                                                                                                  \
        return RampEntry<KernelFormat::Fmt>(o, b, p, amounts, colors, points);                                         \
    }
#define VQ_RAMP_CHOOSE_CASE(Build, Fmt) \
    case KernelFormat::Fmt: return RampEntry##Build##_##Fmt(out, band, progress, amounts, colors, points);
