// Layers in any of the fifteen kernel formats for the colour-key, correction
// and mask tests, with pixels set and read by channel name (R, G, B, A).
#pragma once
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ip/core/KernelFormat.h"
#include "support/TestLayers.h"

namespace VQ::Test {

inline constexpr KernelFormat kAllFormats[] = {
    KernelFormat::AbgrF, KernelFormat::Abgr8,   KernelFormat::AbgrS16, KernelFormat::ArgbF,   KernelFormat::Argb8,
    KernelFormat::ArgbU15, KernelFormat::ArgbS16, KernelFormat::BgraF, KernelFormat::Bgra8,   KernelFormat::BgraU15,
    KernelFormat::BgraS16, KernelFormat::RgbaF, KernelFormat::Rgba8,   KernelFormat::RgbaU16, KernelFormat::RgbaS16};

struct FormatInfo {
    int bits;
    int white;
    Depth depth;
    std::array<int32_t, 4> positions;  // memory position of R, G, B, A
    double whiteValue;                 // 1.0 for float
};

inline FormatInfo InfoOf(KernelFormat f)
{
    return DispatchKernelFormat(f, [](auto tag) {
        using T = typename decltype(tag)::Traits;
        FormatInfo i;
        i.depth = T::depth;
        i.bits = T::depth == Depth::F ? 32 : T::depth == Depth::U8 ? 8 : 16;
        i.white = static_cast<int>(T::white);
        i.positions = {T::R, T::G, T::B, T::A};
        i.whiteValue = static_cast<double>(T::white);
        return i;
    });
}

inline LayerPtr MakeFormatLayer(KernelFormat f, const Rect& r, bool bottomUp = false)
{
    FormatInfo i = InfoOf(f);
    return MakeMemoryLayer(r, i.bits, i.white, i.positions, 4, bottomUp);
}

// Stored value of channel c (0 R, 1 G, 2 B, 3 A) of pixel (x, y).
inline double GetRaw(const Layer& l, KernelFormat f, int32_t x, int32_t y, int c)
{
    FormatInfo i = InfoOf(f);
    const uint8_t* p = l.PixelAddress(x, y) + i.positions[c] * (i.bits / 8);
    switch (i.depth) {
    case Depth::F: { float v; std::memcpy(&v, p, 4); return v; }
    case Depth::U8: return *p;
    case Depth::S16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    default: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    }
}

inline void SetRaw(Layer& l, KernelFormat f, int32_t x, int32_t y, int c, double v)
{
    FormatInfo i = InfoOf(f);
    uint8_t* p = l.PixelAddress(x, y) + i.positions[c] * (i.bits / 8);
    switch (i.depth) {
    case Depth::F: { float s = static_cast<float>(v); std::memcpy(p, &s, 4); break; }
    case Depth::U8: *p = static_cast<uint8_t>(v); break;
    case Depth::S16: { int16_t s = static_cast<int16_t>(v); std::memcpy(p, &s, 2); break; }
    default: { uint16_t s = static_cast<uint16_t>(v); std::memcpy(p, &s, 2); break; }
    }
}

// A nominal value (white = 1) as the format stores it, rounded.
inline double ToRaw(KernelFormat f, double nominal)
{
    FormatInfo i = InfoOf(f);
    return i.depth == Depth::F ? static_cast<double>(static_cast<float>(nominal)) : std::floor(nominal * i.whiteValue + 0.5);
}

inline void SetNominal(Layer& l, KernelFormat f, int32_t x, int32_t y, std::array<double, 4> rgba)
{
    for (int c = 0; c < 4; ++c)
        SetRaw(l, f, x, y, c, ToRaw(f, rgba[c]));
}

inline std::array<double, 4> GetRawPixel(const Layer& l, KernelFormat f, int32_t x, int32_t y)
{
    return {GetRaw(l, f, x, y, 0), GetRaw(l, f, x, y, 1), GetRaw(l, f, x, y, 2), GetRaw(l, f, x, y, 3)};
}

inline std::array<double, 4> GetNominal(const Layer& l, KernelFormat f, int32_t x, int32_t y)
{
    double w = InfoOf(f).whiteValue;
    auto p = GetRawPixel(l, f, x, y);
    for (double& v : p)
        v /= w;
    return p;
}

// Fills every byte of the layer's pixels with b.
inline void FillBytes(Layer& l, uint8_t b)
{
    const Rect r = *l.Rect();
    for (int32_t y = r.y0; y < r.y1; ++y)
        std::memset(l.PixelAddress(r.x0, y), b, static_cast<size_t>(r.x1 - r.x0) * static_cast<size_t>(l.PixelStride()));
}

} // namespace VQ::Test
