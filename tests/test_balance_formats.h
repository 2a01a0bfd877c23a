// Layers of any kernel format for the balance and blur tests: channel values
// by R, G, B, A element, converted to and from the format's samples.
#pragma once
#include <array>
#include <cmath>
#include <cstring>

#include "ip/core/KernelFormat.h"
#include "support/TestLayers.h"

namespace VQ::Test {

struct FormatDesc {
    KernelFormat format;
    int bits;
    int white;
    std::array<int32_t, 4> order;  // memory positions of R, G, B, A
};

inline FormatDesc Describe(KernelFormat f)
{
    return DispatchKernelFormat(f, [](auto tag) {
        using T = typename decltype(tag)::Traits;
        int bits = static_cast<int>(sizeof(typename T::Sample)) * 8;
        int white = T::depth == Depth::F ? 1 : static_cast<int>(T::white);
        return FormatDesc{tag.format, bits, white, {T::R, T::G, T::B, T::A}};
    });
}

inline constexpr KernelFormat kAllFormats[] = {
    KernelFormat::AbgrF,   KernelFormat::Abgr8,   KernelFormat::AbgrS16, KernelFormat::ArgbF, KernelFormat::Argb8,
    KernelFormat::ArgbU15, KernelFormat::ArgbS16, KernelFormat::BgraF,   KernelFormat::Bgra8, KernelFormat::BgraU15,
    KernelFormat::BgraS16, KernelFormat::RgbaF,   KernelFormat::Rgba8,   KernelFormat::RgbaU16, KernelFormat::RgbaS16};

inline LayerPtr MakeFormatLayer(KernelFormat f, const Rect& r, bool bottomUp = false)
{
    FormatDesc d = Describe(f);
    return MakeMemoryLayer(r, d.bits, d.white, d.order, 4, bottomUp);
}

// Stored sample of element e (0 R, 1 G, 2 B, 3 A) at (x, y), as a double.
inline double GetSample(const Layer& l, int32_t x, int32_t y, int e)
{
    FormatDesc d = Describe(KernelFormatOf(l));
    const uint8_t* p = l.PixelAddress(x, y) + d.order[e] * (d.bits / 8);
    if (d.bits == 8)
        return *p;
    if (d.bits == 32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (d.white == 0x4000) {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void SetSample(Layer& l, int32_t x, int32_t y, int e, double v)
{
    FormatDesc d = Describe(KernelFormatOf(l));
    uint8_t* p = l.PixelAddress(x, y) + d.order[e] * (d.bits / 8);
    if (d.bits == 8) {
        *p = static_cast<uint8_t>(v);
    } else if (d.bits == 32) {
        float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
    } else if (d.white == 0x4000) {
        int16_t s = static_cast<int16_t>(v);
        std::memcpy(p, &s, 2);
    } else {
        uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(p, &s, 2);
    }
}

// The format's white as a sample value.
inline double WhiteOf(KernelFormat f) { return Describe(f).bits == 32 ? 1.0 : Describe(f).white; }

} // namespace VQ::Test
