// Mitchell-Netravali resampling (B = C = 1/3) in two separable passes. Each
// slice of destination rows keeps a ring of horizontally filtered source
// rows, so every source row is filtered once per slice however many
// destination rows its window covers.
#include "skin/Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "host/Exception.h"

namespace VQ::Host {

namespace {

constexpr double kWindowBias = 0.998046875;  // 1 - 1/512

float Mitchell(float x, float B, float C)
{
    const float a = std::fabs(x);
    if (a < 1.0f)
        return ((12.0f - 9.0f * B - 6.0f * C) * a * a * a + (-18.0f + 12.0f * B + 6.0f * C) * a * a + (6.0f - 2.0f * B)) /
               6.0f;
    if (a < 2.0f)
        return ((-B - 6.0f * C) * a * a * a + (6.0f * B + 30.0f * C) * a * a + (-12.0f * B - 48.0f * C) * a +
                (8.0f * B + 24.0f * C)) /
               6.0f;
    return 0.0f;
}

} // namespace

ResampleKernel::ResampleKernel(VQ::IP::Host& host, float B, float C, float s)
{
    scale = s;
    width = std::max(s, 1.0f);
    taps = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(4.0f * width)));
    offset = -2.0f * width;
    weights = host.NewMemoryOfSize(static_cast<uint64_t>(kPhases * taps) * sizeof(float));
    float* table = reinterpret_cast<float*>(weights->Data());
    for (int p = 0; p < kPhases; ++p) {
        float* w = table + p * taps;
        const float gp = p == 0 ? 0.0f : static_cast<float>(p) / 256.0f - 1.0f;
        int64_t count = 0;
        float sum = 0.0f;
        for (int64_t j = 0; j < taps; ++j) {
            w[j] = Mitchell((static_cast<float>(j) + offset - gp) / width, B, C);
            sum += w[j];
            if (!(w[j] == 0.0f))  // NaN counts as non-zero
                count = j + 1;
        }
        if (count <= 1) {
            count = 1;
            w[0] = 1.0f;
            sum = 1.0f;
        }
        for (int64_t j = 0; j < taps; ++j)
            w[j] /= sum;
        counts[p] = count;
    }
}

ResampleWindow::ResampleWindow(float b, float step) : s(step)
{
    const int64_t c = static_cast<int64_t>(std::floor(b));
    e = c < 1 ? c : 0;
    e += static_cast<int64_t>((b - static_cast<float>(e)) + kWindowBias);
    const float bb = b - static_cast<float>(e);
    g = bb < 0.0f ? bb + 1.0f : bb;
}

int ResampleWindow::Phase() const { return static_cast<int>(static_cast<double>(g * 256.0f) + 0.5); }

void ResampleWindow::Advance()
{
    const float next = g + s;
    e += static_cast<int64_t>(next + kWindowBias) - static_cast<int64_t>(g + kWindowBias);
    g = next - std::trunc(next);
}

namespace {

struct ResampleJob {
    VQ::IP::Host* host;
    const uint8_t* src;
    uint8_t* dst;
    int64_t srcStride;
    int64_t dstStride;
    VQ::IP::Rect srcRect;
    VQ::IP::Rect dstRect;
    const ResampleKernel* horizontal;
    const ResampleKernel* vertical;
};

// Where a window stands: left of the image (the first index repeats), wholly
// inside, or at the far edge (the last index repeats).
enum class Edge { Before, Inside, After };

Edge EdgeOf(int64_t e, int64_t taps, int64_t n)
{
    if (e < 0)
        return Edge::Before;
    return e + taps < n - 1 ? Edge::Inside : Edge::After;
}

// Calls fn(tap, index) for the taps of a window over n source indices.
template <class Fn>
inline void ForTaps(Edge edge, int64_t e, int64_t count, int64_t n, Fn&& fn)
{
    switch (edge) {
    case Edge::Before:
        for (int64_t t = 0; t < count && e + t < n; ++t)
            fn(t, std::max<int64_t>(0, e + t));
        break;
    case Edge::Inside:
        for (int64_t t = 0; t < count; ++t)
            fn(t, e + t);
        break;
    case Edge::After:
        for (int64_t t = 0; t < count; ++t)
            fn(t, std::min(e + t, n - 1));
        break;
    }
}

// The window's step to the next output position; at the far edge e stops
// at the last index.
inline void Step(ResampleWindow& win, int64_t n)
{
    win.Advance();
    if (win.e >= n)
        win.e = n - 1;
}

// Samples of one source row as floats (8- and 16-bit values unscaled), so
// that the taps below multiply floats only.
template <class T>
void RowToFloat(const T* src, int64_t w, float* out)
{
    for (int64_t i = 0; i < w * 4; ++i)
        out[i] = static_cast<float>(src[i]);
}

// The four channels of a pixel as one value: the compiler keeps them in one
// vector register, and each lane is still one multiply and one add per tap.
typedef float Pixel4 __attribute__((vector_size(16)));

inline Pixel4 Load4(const float* p)
{
    Pixel4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The windows of every destination column, the same for every row.
struct ColumnWindows {
    std::vector<int64_t> e;
    std::vector<int32_t> phase;
    std::vector<uint8_t> edge;

    ColumnWindows(const ResampleKernel& k, int64_t w, int64_t W) : e(size_t(W)), phase(size_t(W)), edge(size_t(W))
    {
        ResampleWindow win(k.offset, k.scale);
        for (int64_t x = 0; x < W; ++x) {
            e[size_t(x)] = win.e;
            phase[size_t(x)] = win.Phase();
            edge[size_t(x)] = static_cast<uint8_t>(EdgeOf(win.e, k.taps, w));
            Step(win, w);
        }
    }
};

void HorizontalRow(const float* src, int64_t w, const ResampleKernel& k, const ColumnWindows& cols, int64_t W,
                   float* out)
{
    const uint8_t inside = static_cast<uint8_t>(Edge::Inside);
    int64_t x = 0;
    while (x < W) {
        // Four columns at a time: four independent sums keep the adder busy.
        if (x + 4 <= W && cols.edge[size_t(x)] == inside && cols.edge[size_t(x + 3)] == inside) {
            const float* wt[4];
            const float* px[4];
            int64_t count[4];
            for (int i = 0; i < 4; ++i) {
                const int p = cols.phase[size_t(x + i)];
                wt[i] = k.Phase(p);
                count[i] = k.counts[p];
                px[i] = src + cols.e[size_t(x + i)] * 4;
            }
            const int64_t common = std::min(std::min(count[0], count[1]), std::min(count[2], count[3]));
            Pixel4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
            for (int64_t t = 0; t < common; ++t) {
                a0 += wt[0][t] * Load4(px[0] + t * 4);
                a1 += wt[1][t] * Load4(px[1] + t * 4);
                a2 += wt[2][t] * Load4(px[2] + t * 4);
                a3 += wt[3][t] * Load4(px[3] + t * 4);
            }
            Pixel4* acc[4] = {&a0, &a1, &a2, &a3};
            for (int i = 0; i < 4; ++i) {
                for (int64_t t = common; t < count[i]; ++t)
                    *acc[i] += wt[i][t] * Load4(px[i] + t * 4);
                std::memcpy(out + (x + i) * 4, acc[i], sizeof(Pixel4));
            }
            x += 4;
            continue;
        }
        const int p = cols.phase[size_t(x)];
        const float* wt = k.Phase(p);
        Pixel4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
        ForTaps(static_cast<Edge>(cols.edge[size_t(x)]), cols.e[size_t(x)], k.counts[p], w,
                [&](int64_t t, int64_t col) { acc += wt[t] * Load4(src + col * 4); });
        std::memcpy(out + x * 4, &acc, sizeof acc);
        ++x;
    }
}

template <class T>
inline T StoreSample(float v)
{
    if constexpr (std::is_same_v<T, float>)
        return v;
    else {
        constexpr float hi = std::is_same_v<T, uint8_t> ? 255.0f : 65535.0f;
        return static_cast<T>(v > 0.0f ? (v < hi ? v : hi) : 0.0f);  // NaN stores 0
    }
}

template <class T>
void Slice(ResampleJob& job, uint64_t i, uint64_t n)
{
    const int64_t w = job.srcRect.x1 - job.srcRect.x0, h = job.srcRect.y1 - job.srcRect.y0;
    const int64_t W = job.dstRect.x1 - job.dstRect.x0, H = job.dstRect.y1 - job.dstRect.y0;
    const int64_t y0 = static_cast<int64_t>(i * static_cast<uint64_t>(H) / n);
    const int64_t y1 = static_cast<int64_t>((i + 1) * static_cast<uint64_t>(H) / n);
    if (y0 >= y1)
        return;
    const ResampleKernel& kv = *job.vertical;
    const ResampleKernel& kh = *job.horizontal;
    const int64_t ringRows = kv.taps;
    VQ::IP::Memory ringMemory =
        job.host->NewMemoryOfSize((static_cast<uint64_t>(ringRows + 1) * W + w) * 4 * sizeof(float));
    float* ring = reinterpret_cast<float*>(ringMemory->Data());
    float* acc = ring + ringRows * W * 4;
    float* source = acc + W * 4;
    std::vector<int64_t> slotRow(static_cast<size_t>(ringRows), -1);
    const ColumnWindows columns(kh, w, W);
    std::vector<const float*> rows(static_cast<size_t>(ringRows));
    std::vector<float> weightOf(static_cast<size_t>(ringRows));

    // Every slice walks the vertical window from row 0, so the windows (and
    // so the output) do not depend on how the rows were sliced.
    ResampleWindow win(kv.offset, kv.scale);
    for (int64_t y = 0; y < y0; ++y)
        Step(win, h);
    for (int64_t y = y0; y < y1; ++y) {
        const int p = win.Phase();
        const float* wt = kv.Phase(p);
        // Filter the rows the window needs (once each), then sum them tap by
        // tap, a block of columns at a time so the sums stay in registers.
        int64_t taps = 0;
        ForTaps(EdgeOf(win.e, kv.taps, h), win.e, kv.counts[p], h, [&](int64_t t, int64_t row) {
            const int64_t slot = row % ringRows;
            float* r = ring + slot * W * 4;
            if (slotRow[static_cast<size_t>(slot)] != row) {
                RowToFloat(reinterpret_cast<const T*>(job.src + row * job.srcStride), w, source);
                HorizontalRow(source, w, kh, columns, W, r);
                slotRow[static_cast<size_t>(slot)] = row;
            }
            rows[static_cast<size_t>(taps)] = r;
            weightOf[static_cast<size_t>(taps)] = wt[t];
            ++taps;
        });
        constexpr int64_t kBlock = 8;
        int64_t x = 0;
        for (; x + kBlock <= W; x += kBlock) {
            Pixel4 a[kBlock] = {};
            for (int64_t t = 0; t < taps; ++t) {
                const float* r = rows[static_cast<size_t>(t)] + x * 4;
                const float wy = weightOf[static_cast<size_t>(t)];
                for (int64_t j = 0; j < kBlock; ++j)
                    a[j] += wy * Load4(r + j * 4);
            }
            std::memcpy(acc + x * 4, a, sizeof a);
        }
        for (; x < W; ++x) {
            Pixel4 a = {};
            for (int64_t t = 0; t < taps; ++t)
                a += weightOf[static_cast<size_t>(t)] * Load4(rows[static_cast<size_t>(t)] + x * 4);
            std::memcpy(acc + x * 4, &a, sizeof a);
        }
        T* out = reinterpret_cast<T*>(job.dst + y * job.dstStride);
        for (int64_t x = 0; x < W * 4; ++x)
            out[x] = StoreSample<T>(acc[x]);
        Step(win, h);
    }
}

template <class T>
int SliceBand(uint64_t i, uint64_t n, uint64_t, void* user)
{
    Slice<T>(*static_cast<ResampleJob*>(user), i, n);
    return 0;
}

} // namespace

VQ::IP::LayerPtr ResampleImage(VQ::IP::Host& host, const ResampleSource& source, int32_t W, int32_t H)
{
    if (W < 2 || H < 2)
        throw VQ::Exception("ResampleImage", "the target must be at least 2 x 2 pixels");
    if (source.width < 1 || source.height < 1 || !source.data)
        throw VQ::Exception("ResampleImage", "the source image is empty");
    const int bits = source.bitsPerChannel == 16 || source.bitsPerChannel == 32 ? source.bitsPerChannel : 8;
    VQ::IP::LayerPtr layer = host.NewLayer();
    layer->Allocate({0, 0, W, H}, bits, 4);
    if (!layer->Data())
        throw std::bad_alloc();

    const float third0 = 0.33333331f, third1 = 0.33333334f;
    const ResampleKernel kh(host, third0, third1,
                            static_cast<float>(source.width - 1) / static_cast<float>(W - 1));
    const ResampleKernel kv(host, third0, third1,
                            static_cast<float>(source.height - 1) / static_cast<float>(H - 1));
    ResampleJob job{&host,
                    source.data,
                    layer->Data(),
                    source.rowStride,
                    layer->RowStride(),
                    {0, 0, source.width, source.height},
                    {0, 0, layer->Width(), layer->Height()},
                    &kh,
                    &kv};
    if (bits == 16)
        host.ParallelFor(&SliceBand<uint16_t>, &job, 0);
    else if (bits == 32)
        host.ParallelFor(&SliceBand<float>, &job, 0);
    else
        host.ParallelFor(&SliceBand<uint8_t>, &job, 0);
    return layer;
}

} // namespace VQ::Host
