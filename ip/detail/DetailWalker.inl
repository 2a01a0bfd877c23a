// The band walk shared by the sharpen, grain, difference and shine kernels of
// every build. Include inside an anonymous namespace (each build keeps its
// own copy).
//
// A pixel whose neighbourhood lies inside every input goes through the inner
// operation, which reads at fixed offsets; the others through the edge
// operation, which clamps neighbour coordinates into each input. Both give
// the same values where both apply.
//
// Op provides:
//   void Run(uint8_t* out, const uint8_t* const* in, int64_t n)  n inner pixels
//   void Edge(int32_t x, int32_t y, uint8_t* out, const uint8_t* const* in)
// and reads its inputs' views itself for clamped reads.

// Integer helpers of this build's own (no shared std:: instantiations that a
// wider build could lend its instructions to).
inline int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : hi < v ? hi : v; }

template <int N>
struct BandViews {
    ImageView in[N];
};

// The address of (x, y) in view v, which the caller keeps inside v.rect.
inline const uint8_t* PixelOf(const ImageView& v, int64_t x, int64_t y, int pixelBytes)
{
    return v.data + (y - v.rect.y0) * v.stride + (x - v.rect.x0) * pixelBytes;
}

template <int N, class Op>
void WalkBand(const ImageView& out, const ImageView (&in)[N], int reach, int pixelBytes, const Rect& band,
              Image::Progress& progress, Op& op)
{
    if (IsEmpty(band))
        return;
    const int64_t width = static_cast<int64_t>(band.x1) - band.x0;
    const uint64_t height = static_cast<uint64_t>(static_cast<int64_t>(band.y1) - band.y0);
    uint8_t* o = out.data + (static_cast<int64_t>(band.y0) - out.rect.y0) * out.stride +
                 (static_cast<int64_t>(band.x0) - out.rect.x0) * pixelBytes;
    bool anyEmpty = false;
    Rect inner = band;
    for (int k = 0; k < N; ++k) {
        anyEmpty |= IsEmpty(in[k].rect) || !in[k].data;
        KernelView kv{in[k].rect, nullptr, in[k].stride, {-reach, -reach, reach, reach}};
        IntersectRect(inner, ClipViewRect(kv, band));
    }
    if (anyEmpty) {
        // An input without pixels has nothing to read or repeat.
        for (int32_t y = band.y0; y < band.y1; ++y, o += out.stride) {
            std::memset(o, 0, static_cast<size_t>(width * pixelBytes));
            if (((y - band.y0) & 31) == 0)
                progress.Update(static_cast<uint64_t>(y - band.y0), height);
        }
        return;
    }
    if (IsEmpty(inner))
        inner = {band.x0, band.y0, band.x0, band.y0};
    // Row pointers at the band's left edge; they may lie outside an input
    // and are only dereferenced for inner pixels.
    const uint8_t* p[N];
    for (int k = 0; k < N; ++k)
        p[k] = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(in[k].data) +
                                                static_cast<uintptr_t>((static_cast<int64_t>(band.y0) - in[k].rect.y0) * in[k].stride +
                                                                       (static_cast<int64_t>(band.x0) - in[k].rect.x0) * pixelBytes));
    for (int32_t y = band.y0; y < band.y1; ++y) {
        const bool innerRow = y >= inner.y0 && y < inner.y1;
        const int32_t xa = innerRow ? inner.x0 : band.x1;
        const int32_t xb = innerRow ? inner.x1 : band.x1;
        auto at = [&](int k, int32_t x) {
            return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p[k]) +
                                                    static_cast<uintptr_t>((static_cast<int64_t>(x) - band.x0) * pixelBytes));
        };
        const uint8_t* q[N];
        for (int32_t x = band.x0; x < xa; ++x) {
            for (int k = 0; k < N; ++k)
                q[k] = at(k, x);
            op.Edge(x, y, o + (static_cast<int64_t>(x) - band.x0) * pixelBytes, q);
        }
        if (xb > xa) {
            for (int k = 0; k < N; ++k)
                q[k] = at(k, xa);
            op.Run(o + (static_cast<int64_t>(xa) - band.x0) * pixelBytes, q, static_cast<int64_t>(xb) - xa);
        }
        for (int32_t x = xb; x < band.x1; ++x) {
            for (int k = 0; k < N; ++k)
                q[k] = at(k, x);
            op.Edge(x, y, o + (static_cast<int64_t>(x) - band.x0) * pixelBytes, q);
        }
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), height);
        o += out.stride;
        for (int k = 0; k < N; ++k)
            p[k] = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p[k]) + static_cast<uintptr_t>(in[k].stride));
    }
}

// The nine neighbours of (x, y) clamped into v, in neighbourhood order (top
// row first, left to right).
inline void ClampedNeighbours(const ImageView& v, int32_t x, int32_t y, int pixelBytes, const uint8_t* n[9])
{
    const int64_t xs[3] = {Max64(v.rect.x0, int64_t(x) - 1), Clamp64(x, v.rect.x0, v.rect.x1 - 1),
                           Min64(v.rect.x1 - 1, int64_t(x) + 1)};
    const int64_t ys[3] = {Max64(v.rect.y0, int64_t(y) - 1), Clamp64(y, v.rect.y0, v.rect.y1 - 1),
                           Min64(v.rect.y1 - 1, int64_t(y) + 1)};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            int64_t cx = Min64(Max64(xs[i], v.rect.x0), v.rect.x1 - 1);
            int64_t cy = Min64(Max64(ys[j], v.rect.y0), v.rect.y1 - 1);
            n[3 * j + i] = PixelOf(v, cx, cy, pixelBytes);
        }
}

// The nine neighbours of an inner pixel at p.
inline void DirectNeighbours(const uint8_t* p, int64_t stride, int pixelBytes, const uint8_t* n[9])
{
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            n[3 * j + i] = p + (j - 1) * stride + (i - 1) * pixelBytes;
}
