// Fixtures shared by the detail and point-colour filter tests: layers in any
// kernel format filled from a function, renders under a forced feature word,
// and raw sample access.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "ip/core/Filter.h"
#include "base/HostServices.h"
#include "ip/core/KernelFormat.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"

namespace VQ::Test {

// The feature words that select each build: generic, SSE2, SSSE3, SSE4.1.
inline const std::vector<CpuFeatures>& AllBuilds()
{
    static const std::vector<CpuFeatures> b{0, kCpuSSE2, kCpuSSE2 | kCpuSSE3 | kCpuSSSE3,
                                            kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41};
    return b;
}

inline const std::vector<KernelFormat>& AllFormats()
{
    static const std::vector<KernelFormat> f = [] {
        std::vector<KernelFormat> v;
        for (int i = 0; i < kKernelFormatCount; ++i)
            v.push_back(static_cast<KernelFormat>(i));
        return v;
    }();
    return f;
}

struct FormatInfo {
    int bits, white;
    std::array<int32_t, 4> order;  // memory position of R, G, B, A
    Depth depth;
};

inline FormatInfo InfoOf(KernelFormat f)
{
    return DispatchKernelFormat(f, [](auto tag) {
        using T = typename decltype(tag)::Traits;
        FormatInfo i;
        i.bits = T::depth == Depth::F ? 32 : T::depth == Depth::U8 ? 8 : 16;
        i.white = T::depth == Depth::F ? 1 : static_cast<int>(T::white);
        i.order = {T::R, T::G, T::B, T::A};
        i.depth = T::depth;
        return i;
    });
}

// Raw sample c (memory position) of pixel (x, y) as a double.
inline double Sample(const Layer& l, int32_t x, int32_t y, int c, Depth d)
{
    const uint8_t* p = l.PixelAddress(x, y);
    switch (d) {
    case Depth::F: {
        float f;
        std::memcpy(&f, p + 4 * c, 4);
        return f;
    }
    case Depth::U8: return p[c];
    case Depth::S16: {
        int16_t s;
        std::memcpy(&s, p + 2 * c, 2);
        return s;
    }
    default: {
        uint16_t s;
        std::memcpy(&s, p + 2 * c, 2);
        return s;
    }
    }
}

inline void SetSample(Layer& l, int32_t x, int32_t y, int c, Depth d, double v)
{
    uint8_t* p = l.PixelAddress(x, y);
    switch (d) {
    case Depth::F: {
        float f = static_cast<float>(v);
        std::memcpy(p + 4 * c, &f, 4);
        break;
    }
    case Depth::U8: p[c] = static_cast<uint8_t>(v); break;
    case Depth::S16: {
        int16_t s = static_cast<int16_t>(v);
        std::memcpy(p + 2 * c, &s, 2);
        break;
    }
    default: {
        uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(p + 2 * c, &s, 2);
        break;
    }
    }
}

// A layer of format f over r, sample c (memory position) = fn(x, y, c).
inline LayerPtr MakeLayer(KernelFormat f, const Rect& r, const std::function<double(int, int, int)>& fn,
                          bool bottomUp = false)
{
    FormatInfo i = InfoOf(f);
    LayerPtr l = MakeMemoryLayer(r, i.bits, i.white, i.order, 4, bottomUp);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                SetSample(*l, x, y, c, i.depth, fn(x, y, c));
    return l;
}

// The memory-layer host with three threads by default.
struct MemoryHost : MemoryLayerHost {
    explicit MemoryHost(uint64_t threads = 3) : MemoryLayerHost(threads) {}
};

inline FilterPtr Leaf(const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); }

// Renders node into a fresh layer of format f over r with the feature word.
inline LayerPtr RenderWith(const FilterPtr& node, KernelFormat f, const Rect& r, CpuFeatures features,
                           uint64_t threads = 3)
{
    Testing::ScopedCpuFeatures force(features);
    MemoryHost host(threads);
    LayerPtr out = MakeLayer(f, r, [](int, int, int) { return 0.0; });
    FilterBase::RenderCpuInto(*node, host, *out);
    return out;
}

// Largest difference of raw samples over r (NaNs equal each other).
inline double MaxDiff(const Layer& a, const Layer& b, const Rect& r, Depth d)
{
    double m = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                double u = Sample(a, x, y, c, d), v = Sample(b, x, y, c, d);
                if (std::isnan(u) && std::isnan(v))
                    continue;
                if (std::isnan(u) || std::isnan(v))
                    return INFINITY;
                m = std::max(m, std::fabs(u - v));
            }
    return m;
}

// A deterministic pseudo-random sample in the depth's range.
inline double Noise(int x, int y, int c, Depth d, uint32_t seed = 1)
{
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c) * 83492791u ^ seed * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    switch (d) {
    case Depth::F: return (h % 100000) / 100000.0 * 1.2 - 0.1;
    case Depth::U8: return h % 256;
    case Depth::S16: return static_cast<int>(h % 65536) - 32768;
    case Depth::U15: return h % 32769;
    default: return h % 65536;
    }
}

} // namespace VQ::Test
