// Fixtures of the domain-transform tests: a host whose layers are
// MemoryLayers (so that every depth and white value can run through a graph),
// layer filling and reading per depth, and the builds to compare.
#pragma once
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ip/blur/DomainTransformBlur.h"
#include "ip/core/HostWrapper.h"
#include "ip/core/KernelFormat.h"
#include "support/CpuBuilds.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"

namespace VQ::Test::DT {

using namespace VQ::IP;

using MemoryHost = VQ::Test::MemoryLayerHost;

// The five depths as (bits, white).
struct DepthCase {
    const char* name;
    Depth depth;
    int bits;
    int white;
    double max;  // value of white in the samples
};
inline const DepthCase kDepths[] = {
    {"F", Depth::F, 32, 1, 1.0},
    {"8", Depth::U8, 8, 255, 255.0},
    {"S16", Depth::S16, 16, 0x4000, 16384.0},
    {"U15", Depth::U15, 16, 0x8000, 32768.0},
    {"U16", Depth::U16, 16, 65535, 65535.0},
};

// The builds a family may choose, as feature words.
struct Build {
    const char* name;
    CpuFeatures word;
};
inline const Build kGeneric{"generic", 0};
inline constexpr CpuFeatures kSse41Word = kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuSSE41;
// The SSE builds, then AVX2 where this processor runs it (never into an
// illegal instruction); indices 0 to 2 are the SSE builds.
inline const std::vector<Build> kVectorBuilds = [] {
    std::vector<Build> b{{"SSE2", kCpuSSE2}, {"SSE3", kCpuSSE2 | kCpuSSE3}, {"SSE4.1", kSse41Word}};
    const Build avx2{"AVX2", kSse41Word | kCpuAVX | kCpuAVX2FMA};
    if (HostRuns(avx2.word))
        b.push_back(avx2);
    return b;
}();

// Channel c of pixel (x, y) as a double, in sample units.
inline double Get(const Layer& l, int32_t x, int32_t y, int c)
{
    const uint8_t* p = l.PixelAddress(x, y) + c * (l.BitsPerChannel() / 8);
    switch (l.BitsPerChannel()) {
    case 8: return *p;
    case 16: {
        if (l.WhiteValue() == 0x4000) {
            int16_t s;
            std::memcpy(&s, p, 2);
            return s;
        }
        uint16_t s;
        std::memcpy(&s, p, 2);
        return s;
    }
    default: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    }
}

inline void Set(Layer& l, int32_t x, int32_t y, int c, double v)
{
    uint8_t* p = l.PixelAddress(x, y) + c * (l.BitsPerChannel() / 8);
    switch (l.BitsPerChannel()) {
    case 8: *p = static_cast<uint8_t>(v); break;
    case 16:
        if (l.WhiteValue() == 0x4000) {
            int16_t s = static_cast<int16_t>(v);
            std::memcpy(p, &s, 2);
        } else {
            uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(p, &s, 2);
        }
        break;
    default: {
        float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
    }
    }
}

// A four-channel layer of the depth, filled with fn(x, y, c) in [0, 1]
// scaled to white and rounded.
inline LayerPtr MakeImage(const DepthCase& d, const Rect& r, const std::function<double(int, int, int)>& fn)
{
    LayerPtr l = MakeMemoryLayer(r, d.bits, d.white);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                double v = fn(x, y, c) * d.max;
                Set(*l, x, y, c, d.depth == Depth::F ? v : std::floor(v + 0.5));
            }
    return l;
}

inline float GetFloat(const Layer& l, int32_t x, int32_t y)
{
    float f;
    std::memcpy(&f, l.PixelAddress(x, y), 4);
    return f;
}

// Renders node into a fresh layer of the image's format over r.
inline LayerPtr Render(const FilterPtr& node, VQ::IP::Host& host, const Layer& like, const Rect& r)
{
    LayerPtr out = MakeMemoryLayer(r, like.BitsPerChannel(), like.WhiteValue());
    *out->MutableBounds() = *like.Bounds();
    FilterBase::RenderCpuInto(*node, host, *out);
    return out;
}

inline FilterPtr MakeBlur(Layer* image, const DomainTransformParams& p)
{
    auto leaf = std::make_shared<FilterLayer>(image);
    return std::make_shared<DomainTransformBlurFilter>(leaf, p, true);
}

// Largest absolute channel difference of two layers over r.
inline double MaxDiff(const Layer& a, const Layer& b, const Rect& r)
{
    double m = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                m = std::max(m, std::fabs(Get(a, x, y, c) - Get(b, x, y, c)));
    return m;
}

} // namespace VQ::Test::DT
