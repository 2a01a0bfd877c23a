// The block running extremum, written once and compiled per instruction set.
// Include inside an anonymous namespace of a *_sse2.cpp / *_sse41.cpp file
// after the intrinsic headers, so every build keeps its own copy.
//
// Each sample type has an element-operation record: one pixel per vector for
// the row pass, and for the column pass a whole 16-byte vector of adjacent
// pixels (columns are independent, so they can share a sweep).

// Integer helpers of this build's own (no shared std:: instantiations that a
// wider build could lend its instructions to).
inline int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : hi < v ? hi : v; }

struct MmF {
    using V = __m128;
    static constexpr int kPixel = 16, kLanes = 1;
    static V Load(const uint8_t* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void Store(uint8_t* p, V v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
    static V LoadWide(const uint8_t* p) { return Load(p); }
    static void StoreWide(uint8_t* p, V v) { Store(p, v); }
    static V Zero() { return _mm_setzero_ps(); }
    // a > b ? a : b and a < b ? a : b, a the running value.
    static V Max(V a, V b) { return _mm_max_ps(a, b); }
    static V Min(V a, V b) { return _mm_min_ps(a, b); }
};

struct MmI {
    using V = __m128i;
    static V Zero() { return _mm_setzero_si128(); }
    static V LoadWideRaw(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void StoreWideRaw(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
};

struct Mm8 : MmI {
    static constexpr int kPixel = 4, kLanes = 4;
    static V Load(const uint8_t* p)
    {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
    static void Store(uint8_t* p, V v)
    {
        int32_t s = _mm_cvtsi128_si32(v);
        std::memcpy(p, &s, 4);
    }
    static V LoadWide(const uint8_t* p) { return LoadWideRaw(p); }
    static void StoreWide(uint8_t* p, V v) { StoreWideRaw(p, v); }
    static V Max(V a, V b) { return _mm_max_epu8(a, b); }
    static V Min(V a, V b) { return _mm_min_epu8(a, b); }
};

struct MmS16 : MmI {
    static constexpr int kPixel = 8, kLanes = 2;
    static V Load(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
    static void Store(uint8_t* p, V v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
    static V LoadWide(const uint8_t* p) { return LoadWideRaw(p); }
    static void StoreWide(uint8_t* p, V v) { StoreWideRaw(p, v); }
    static V Max(V a, V b) { return _mm_max_epi16(a, b); }
    static V Min(V a, V b) { return _mm_min_epi16(a, b); }
};

#ifdef __SSE4_1__
struct MmU16 : MmS16 {
    static V Max(V a, V b) { return _mm_max_epu16(a, b); }
    static V Min(V a, V b) { return _mm_min_epu16(a, b); }
};
#else
// Unsigned order through the signed instructions: the top bit is flipped on
// the way in and back on the way out, which keeps the result exact.
struct MmU16 : MmS16 {
    static V Flip(V v) { return _mm_xor_si128(v, _mm_set1_epi16(static_cast<int16_t>(0x8000))); }
    static V Load(const uint8_t* p) { return Flip(MmS16::Load(p)); }
    static void Store(uint8_t* p, V v) { MmS16::Store(p, Flip(v)); }
    static V LoadWide(const uint8_t* p) { return Flip(LoadWideRaw(p)); }
    static void StoreWide(uint8_t* p, V v) { StoreWideRaw(p, Flip(v)); }
    static V Zero() { return Flip(_mm_setzero_si128()); }
};
#endif

template <class M, bool kMax>
inline typename M::V Op(typename M::V a, typename M::V b)
{
    if constexpr (kMax)
        return M::Max(a, b);
    else
        return M::Min(a, b);
}

// An element of the sweep: one pixel (kVecs 0), or 1, 4 or 16 whole 16-byte
// vectors of adjacent pixels (a column strip of 16, 64 or 256 bytes).
template <class M, int kVecs>
struct Elem {
    static constexpr int n = kVecs == 0 ? 1 : kVecs;
    typename M::V v[n];
    static Elem Load(const uint8_t* p)
    {
        Elem e;
        for (int j = 0; j < n; ++j)
            e.v[j] = kVecs == 0 ? M::Load(p) : M::LoadWide(p + 16 * j);
        return e;
    }
    void Store(uint8_t* p) const
    {
        for (int j = 0; j < n; ++j) {
            if constexpr (kVecs == 0)
                M::Store(p, v[j]);
            else
                M::StoreWide(p + 16 * j, v[j]);
        }
    }
    static Elem Zero()
    {
        Elem e;
        for (int j = 0; j < n; ++j)
            e.v[j] = M::Zero();
        return e;
    }
};

template <class M, bool kMax, int kVecs>
inline Elem<M, kVecs> Op(const Elem<M, kVecs>& a, const Elem<M, kVecs>& b)
{
    Elem<M, kVecs> r;
    for (int j = 0; j < Elem<M, kVecs>::n; ++j)
        r.v[j] = Op<M, kMax>(a.v[j], b.v[j]);
    return r;
}

// One line along the pass. Element k of the input (k in [in0, in1)) is at
// src + (k - in0) * inStep; output x (x in [b0, b1)) at dst + (x - b0) * outStep.
template <class M, bool kMax, int kVecs>
void RunLine(const uint8_t* src, int64_t inStep, int64_t in0, int64_t in1, uint8_t* dst, int64_t outStep, int64_t b0,
             int64_t b1, int64_t r, Elem<M, kVecs>* scratch)
{
    using E = Elem<M, kVecs>;
    auto load = [&](int64_t k) { return E::Load(src + (k - in0) * inStep); };
    auto store = [&](int64_t x, const E& v) { v.Store(dst + (x - b0) * outStep); };
    // Outputs whose window misses the input hold no value: zeros.
    int64_t xa = in1 > in0 ? Max64(b0, in0 - r) : b1;
    int64_t xb = in1 > in0 ? Min64(b1, in1 + r) : b1;
    if (xa > xb)
        xa = xb = b1;
    for (int64_t x = b0; x < xa; ++x)
        store(x, E::Zero());
    for (int64_t x = xb; x < b1; ++x)
        store(x, E::Zero());
    if (r == 0) {
        // A window of one: the line itself.
        for (int64_t x = xa; x < xb; ++x)
            store(x, load(x));
        return;
    }
    const int64_t w2 = 2 * r;
    for (int64_t s = xa; s < xb; s += w2 + 1) {
        const int64_t c = s + r;
        // The centre lies in every window of the block; clamped, it still
        // lies in every window that meets the input.
        const E start = load(Clamp64(c, in0, in1 - 1));
        // Backward: scratch[m] = extremum over [c - m, c] within the input.
        E v = start;
        int64_t m = 0;
        const int64_t mRead0 = Max64(0, c - (in1 - 1));
        const int64_t mRead1 = Min64(w2, c - in0);
        for (; m < mRead0 && m <= w2; ++m)
            scratch[m] = v;
        for (; m <= mRead1; ++m) {
            v = Op<M, kMax, kVecs>(v, load(c - m));
            scratch[m] = v;
        }
        for (; m <= w2; ++m)
            scratch[m] = v;
        // Forward: w = extremum over [c, c + m]; output s + m combines it
        // with the backward run over [s + m - r, c].
        E w = start;
        const int64_t mEnd = Min64(w2, xb - 1 - s);
        const int64_t fRead0 = Max64(0, in0 - c);
        const int64_t fRead1 = Min64(mEnd, in1 - 1 - c);
        m = 0;
        for (; m < fRead0 && m <= mEnd; ++m)
            store(s + m, Op<M, kMax, kVecs>(w, scratch[w2 - m]));
        for (; m <= fRead1; ++m) {
            w = Op<M, kMax, kVecs>(w, load(c + m));
            store(s + m, Op<M, kMax, kVecs>(w, scratch[w2 - m]));
        }
        for (; m <= mEnd; ++m)
            store(s + m, Op<M, kMax, kVecs>(w, scratch[w2 - m]));
    }
}

inline void ZeroPixels(uint8_t* p, int64_t n, int pixelBytes) { std::memset(p, 0, static_cast<size_t>(n * pixelBytes)); }

// Between kLanes rows of n pixels and a strip of n 16-byte entries holding
// pixel x of every row side by side, both ways: whole vectors turned as 4 x 4
// (8-bit pixels) or 2 x 2 (16-bit) blocks, the last pixels one by one.
template <int kPixel, int kLanes>
inline void RowsToStrip(const uint8_t* const* rows, uint8_t* strip, int64_t n)
{
    int64_t x = 0;
    if constexpr (kPixel == 4 && kLanes == 4) {
        for (; x + 4 <= n; x += 4) {
            __m128i r[4];
            for (int j = 0; j < 4; ++j)
                r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + 4 * x));
            const __m128i a = _mm_unpacklo_epi32(r[0], r[1]), b = _mm_unpacklo_epi32(r[2], r[3]);
            const __m128i c = _mm_unpackhi_epi32(r[0], r[1]), d = _mm_unpackhi_epi32(r[2], r[3]);
            __m128i* o = reinterpret_cast<__m128i*>(strip + 16 * x);
            _mm_storeu_si128(o, _mm_unpacklo_epi64(a, b));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi64(a, b));
            _mm_storeu_si128(o + 2, _mm_unpacklo_epi64(c, d));
            _mm_storeu_si128(o + 3, _mm_unpackhi_epi64(c, d));
        }
    } else if constexpr (kPixel == 8 && kLanes == 2) {
        for (; x + 2 <= n; x += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + 8 * x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + 8 * x));
            __m128i* o = reinterpret_cast<__m128i*>(strip + 16 * x);
            _mm_storeu_si128(o, _mm_unpacklo_epi64(a, b));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi64(a, b));
        }
    }
    for (; x < n; ++x)
        for (int j = 0; j < kLanes; ++j)
            std::memcpy(strip + 16 * x + j * kPixel, rows[j] + x * kPixel, kPixel);
}

template <int kPixel, int kLanes>
inline void StripToRows(const uint8_t* strip, uint8_t* const* rows, int64_t n)
{
    int64_t x = 0;
    if constexpr (kPixel == 4 && kLanes == 4) {
        for (; x + 4 <= n; x += 4) {
            const __m128i* in = reinterpret_cast<const __m128i*>(strip + 16 * x);
            __m128i e[4];
            for (int k = 0; k < 4; ++k)
                e[k] = _mm_loadu_si128(in + k);
            const __m128i a = _mm_unpacklo_epi32(e[0], e[1]), b = _mm_unpacklo_epi32(e[2], e[3]);
            const __m128i c = _mm_unpackhi_epi32(e[0], e[1]), d = _mm_unpackhi_epi32(e[2], e[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[0] + 4 * x), _mm_unpacklo_epi64(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[1] + 4 * x), _mm_unpackhi_epi64(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[2] + 4 * x), _mm_unpacklo_epi64(c, d));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[3] + 4 * x), _mm_unpackhi_epi64(c, d));
        }
    } else if constexpr (kPixel == 8 && kLanes == 2) {
        for (; x + 2 <= n; x += 2) {
            const __m128i* in = reinterpret_cast<const __m128i*>(strip + 16 * x);
            const __m128i e0 = _mm_loadu_si128(in), e1 = _mm_loadu_si128(in + 1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[0] + 8 * x), _mm_unpacklo_epi64(e0, e1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[1] + 8 * x), _mm_unpackhi_epi64(e0, e1));
        }
    }
    for (; x < n; ++x)
        for (int j = 0; j < kLanes; ++j)
            std::memcpy(rows[j] + x * kPixel, strip + 16 * x + j * kPixel, kPixel);
}

template <class M, bool kMax>
bool RowsKernel(const ImageView& out, const ImageView& in, uint8_t* scratch, const Rect& band, Image::Progress& progress,
                int32_t radius)
{
    auto* sc0 = reinterpret_cast<Elem<M, 0>*>(scratch);
    auto* sc1 = reinterpret_cast<Elem<M, 1>*>(scratch);
    const int64_t width = static_cast<int64_t>(band.x1) - band.x0;
    const int64_t inWidth = IsEmpty(in.rect) ? 0 : static_cast<int64_t>(in.rect.x1) - in.rect.x0;
    // Rows whose pixels are narrower than a vector run kLanes at a time: the
    // same pixel of each row side by side in one vector, through strips
    // after the window scratch.
    uint8_t* strips = scratch + 256 * (2 * static_cast<int64_t>(radius) + 1);
    uint8_t* stripIn = strips;
    uint8_t* stripOut = strips + 16 * inWidth;
    auto rowIn = [&](int64_t y) { return in.data + (y - in.rect.y0) * in.stride; };
    auto rowOut = [&](int64_t y) {
        return out.data + (y - out.rect.y0) * out.stride + (static_cast<int64_t>(band.x0) - out.rect.x0) * M::kPixel;
    };
    auto inside = [&](int64_t y) { return inWidth > 0 && y >= in.rect.y0 && y < in.rect.y1; };
    auto report = [&](int64_t y) {
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
    };
    for (int64_t y = band.y0; y < band.y1;) {
        bool group = M::kLanes > 1 && y + M::kLanes <= band.y1;
        for (int j = 0; group && j < M::kLanes; ++j)
            group = inside(y + j);
        if (group) {
            if constexpr (M::kLanes > 1) {
                const uint8_t* ins[M::kLanes];
                uint8_t* outs[M::kLanes];
                for (int j = 0; j < M::kLanes; ++j) {
                    ins[j] = rowIn(y + j);
                    outs[j] = rowOut(y + j);
                }
                RowsToStrip<M::kPixel, M::kLanes>(ins, stripIn, inWidth);
                RunLine<M, kMax, 1>(stripIn, 16, in.rect.x0, in.rect.x1, stripOut, 16, band.x0, band.x1, radius, sc1);
                StripToRows<M::kPixel, M::kLanes>(stripOut, outs, width);
                for (int j = 0; j < M::kLanes; ++j)
                    report(y + j);
            }
            y += M::kLanes;
            continue;
        }
        uint8_t* o = rowOut(y);
        if (!inside(y))
            ZeroPixels(o, width, M::kPixel);
        else
            RunLine<M, kMax, 0>(rowIn(y), M::kPixel, in.rect.x0, in.rect.x1, o, M::kPixel, band.x0, band.x1, radius, sc0);
        report(y);
        ++y;
    }
    return true;
}

template <class M, bool kMax>
bool ColumnsKernel(const ImageView& out, const ImageView& in, uint8_t* scratch, const Rect& band,
                   Image::Progress& progress, int32_t radius)
{
    auto* sc16 = reinterpret_cast<Elem<M, 16>*>(scratch);
    auto* sc4 = reinterpret_cast<Elem<M, 4>*>(scratch);
    auto* sc1 = reinterpret_cast<Elem<M, 1>*>(scratch);
    auto* sc0 = reinterpret_cast<Elem<M, 0>*>(scratch);
    const int64_t total = static_cast<int64_t>(band.x1) - band.x0;
    // Columns the input holds run in strips of 256, 64 or 16 bytes: a walk
    // down a column touches one page per row, so wide strips walk less; the
    // rest one by one.
    const int64_t cx0 = Clamp64(in.rect.x0, band.x0, band.x1);
    const int64_t cx1 = IsEmpty(in.rect) ? cx0 : Clamp64(in.rect.x1, cx0, band.x1);
    auto outAt = [&](int64_t x) {
        return out.data + (static_cast<int64_t>(band.y0) - out.rect.y0) * out.stride + (x - out.rect.x0) * M::kPixel;
    };
    auto report = [&](int64_t x0, int64_t x1) {
        for (int64_t x = x0; x < x1; ++x)
            if (((x - band.x0) & 31) == 0)
                progress.Update(static_cast<uint64_t>(x - band.x0), static_cast<uint64_t>(total));
    };
    auto zeroColumn = [&](int64_t x) {
        uint8_t* o = outAt(x);
        for (int32_t y = band.y0; y < band.y1; ++y, o += out.stride)
            std::memset(o, 0, M::kPixel);
    };
    for (int64_t x = band.x0; x < cx0; ++x) {
        zeroColumn(x);
        report(x, x + 1);
    }
    for (int64_t x = cx0; x < cx1;) {
        const uint8_t* i = in.data + (x - in.rect.x0) * M::kPixel;
        if (x + 16 * M::kLanes <= cx1) {
            RunLine<M, kMax, 16>(i, in.stride, in.rect.y0, in.rect.y1, outAt(x), out.stride, band.y0, band.y1, radius,
                                 sc16);
            report(x, x + 16 * M::kLanes);
            x += 16 * M::kLanes;
        } else if (x + 4 * M::kLanes <= cx1) {
            RunLine<M, kMax, 4>(i, in.stride, in.rect.y0, in.rect.y1, outAt(x), out.stride, band.y0, band.y1, radius,
                                sc4);
            report(x, x + 4 * M::kLanes);
            x += 4 * M::kLanes;
        } else if (x + M::kLanes <= cx1) {
            RunLine<M, kMax, 1>(i, in.stride, in.rect.y0, in.rect.y1, outAt(x), out.stride, band.y0, band.y1, radius,
                                sc1);
            report(x, x + M::kLanes);
            x += M::kLanes;
        } else {
            RunLine<M, kMax, 0>(i, in.stride, in.rect.y0, in.rect.y1, outAt(x), out.stride, band.y0, band.y1, radius,
                                sc0);
            report(x, x + 1);
            x += 1;
        }
    }
    for (int64_t x = cx1; x < band.x1; ++x) {
        zeroColumn(x);
        report(x, x + 1);
    }
    return true;
}
