// Shared fixtures of the Gaussian tests: the five sample depths, layers
// filled from a function, and sampled Gaussian references.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ip/core/Filter.h"
#include "ip/core/Layer.h"
#include "support/TestLayers.h"

namespace VQ::Test {

struct SampleFormat {
    const char* name;
    int bits, white, bytes;
    double lo, hi;  // range of test values
    bool isFloat;

    void Put(uint8_t* p, double v) const
    {
        if (bits == 8) {
            *p = static_cast<uint8_t>(v);
        } else if (bits == 16 && white == 0x4000) {
            int16_t s = static_cast<int16_t>(v);
            std::memcpy(p, &s, 2);
        } else if (bits == 16) {
            uint16_t s = static_cast<uint16_t>(v);
            std::memcpy(p, &s, 2);
        } else {
            float f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
        }
    }
    double Get(const uint8_t* p) const
    {
        if (bits == 8)
            return *p;
        if (bits == 16 && white == 0x4000) {
            int16_t s;
            std::memcpy(&s, p, 2);
            return s;
        }
        if (bits == 16) {
            uint16_t s;
            std::memcpy(&s, p, 2);
            return s;
        }
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
};

inline const SampleFormat kSampleFormats[] = {
    {"8", 8, 255, 1, 0, 255, false},
    {"U15", 16, 0x8000, 2, 0, 32768, false},
    {"S16", 16, 0x4000, 2, -20000, 20000, false},
    {"U16", 16, 0xFFFF, 2, 0, 65535, false},
    {"F", 32, 1, 4, -0.5, 1.5, true},
};

inline const SampleFormat& FormatFor(int bits, int white)
{
    for (const SampleFormat& f : kSampleFormats)
        if (f.bits == bits && (bits != 16 || f.white == white))
            return f;
    throw std::runtime_error("no such sample format");
}

// A memory layer of the format over r, channel c of (x, y) = fn(x, y, c).
template <class Fn>
LayerPtr MakeFilledLayer(const SampleFormat& f, const VQ::IP::Rect& r, Fn fn, int channels = 4)
{
    LayerPtr l = MakeMemoryLayer(r, f.bits, f.white, {0, 1, 2, 3}, channels);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < channels; ++c)
                f.Put(l->PixelAddress(x, y) + c * f.bytes, fn(x, y, c));
    return l;
}

// An application layer of the host (8, 16 with white 0xFFFF, or 32 bits),
// as graph leaves and render targets need, with its engine handle.
struct AppImage {
    std::unique_ptr<VQ::Host::App::Layer> app;
    LayerPtr layer;
};

template <class Fn>
AppImage MakeAppImage(TestHost& th, const SampleFormat& f, const VQ::IP::Rect& r, Fn fn)
{
    AppImage im;
    im.app = std::make_unique<VQ::Host::App::Layer>(&th.app);
    im.app->Allocate(r, f.bits);
    im.layer = th.host().WrapLayer(im.app.get());
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                f.Put(im.layer->PixelAddress(x, y) + c * f.bytes, fn(x, y, c));
    return im;
}

inline double SampleAt(const SampleFormat& f, const VQ::IP::Layer& l, int32_t x, int32_t y, int c)
{
    return f.Get(l.PixelAddress(x, y) + c * f.bytes);
}

// A smooth pattern with detail at several scales, in [0, 1].
inline double Pattern(int32_t x, int32_t y, int c)
{
    return 0.5 + 0.25 * std::sin(x * 0.21 + c) * std::cos(y * 0.13 - c) + 0.2 * std::sin((x + 2 * y) * 0.9 + c * 0.5);
}

// The pattern in the sample range of f.
inline auto PatternOf(const SampleFormat& f)
{
    return [&f](int32_t x, int32_t y, int c) {
        const double v = Pattern(x, y, c);
        return f.isFloat ? v : std::floor(f.lo + v * (f.hi - f.lo));
    };
}

inline VQ::IP::FilterPtr Leaf(const AppImage& im) { return std::make_shared<VQ::IP::FilterLayer>(im.layer.get()); }

inline AppImage Render(TestHost& th, const VQ::IP::FilterPtr& node, const SampleFormat& f, const VQ::IP::Rect& r)
{
    AppImage out = MakeAppImage(th, f, r, [](int32_t, int32_t, int) { return 0.0; });
    VQ::IP::FilterBase::RenderCpuInto(*node, th.host(), *out.layer);
    return out;
}

inline double MaxDifference(const SampleFormat& f, const VQ::IP::Layer& a, const VQ::IP::Layer& b, const VQ::IP::Rect& r,
                            int channels = 4)
{
    double m = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < channels; ++c)
                m = std::max(m, std::fabs(SampleAt(f, a, x, y, c) - SampleAt(f, b, x, y, c)));
    return m;
}

// The largest difference between a whole render of r and renders of its
// 256 x 256 tiles; make() builds a fresh graph for every render.
template <class MakeNode>
double WorstTileDifference(TestHost& th, const SampleFormat& f, const VQ::IP::Rect& r, MakeNode make)
{
    AppImage whole = Render(th, make(), f, r);
    double worst = 0;
    for (int32_t ty = r.y0; ty < r.y1; ty += 256)
        for (int32_t tx = r.x0; tx < r.x1; tx += 256) {
            const VQ::IP::Rect t{tx, ty, std::min(tx + 256, r.x1), std::min(ty + 256, r.y1)};
            AppImage tile = Render(th, make(), f, t);
            worst = std::max(worst, MaxDifference(f, *whole.layer, *tile.layer, t));
        }
    return worst;
}

// A 256 x 256 tiled render of the node make(leaf) builds over the pattern
// equals its whole render over r, in 8 bits within a level and in float
// within floatBound.
template <class MakeOver>
void ExpectTilesEqualTheWholeRender(TestHost& th, const VQ::IP::Rect& r, double floatBound, MakeOver make)
{
    for (const SampleFormat* f : {&FormatFor(8, 255), &FormatFor(32, 1)}) {
        AppImage in = MakeAppImage(th, *f, r, PatternOf(*f));
        const double worst = WorstTileDifference(th, *f, r, [&] { return make(Leaf(in)); });
        EXPECT_LE(worst, f->isFloat ? floatBound : 1.0) << f->name;
    }
}

// The sampled Gaussian of sigma (order 0), its first derivative (order 1) and
// second derivative (order 2) at integer offset j, unnormalised.
inline double SampledGaussian(double sigma, int order, double j)
{
    const double g = std::exp(-j * j / (2 * sigma * sigma));
    if (order == 0)
        return g;
    if (order == 1)
        return -j / (sigma * sigma) * g;
    return (j * j / (sigma * sigma) - 1) / (sigma * sigma) * g;
}

} // namespace VQ::Test
