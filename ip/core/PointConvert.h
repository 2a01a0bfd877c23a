// Channel conversions of the generic point-colour kernels, per format:
// samples to float in units of white, and float back to samples.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP::Point {

template <Depth D>
using SampleOf = typename DepthTraits<D>::Sample;

// The scale of full intensity: 255, 2^14, 2^15, 65535 (1 for float).
template <Depth D>
constexpr float kScale = D == Depth::U8 ? 255.0f : D == Depth::S16 ? 16384.0f : D == Depth::U15 ? 32768.0f
                                                 : D == Depth::U16 ? 65535.0f : 1.0f;

// Integer samples over white; 8-bit and 0xFFFF divide, the powers of two
// multiply exactly.
// The 256 quotients b / 255, computed once.
inline const float* ByteQuotients()
{
    static const struct Table {
        float q[256];
        Table()
        {
            for (int i = 0; i < 256; ++i)
                q[i] = static_cast<float>(i) / 255.0f;
        }
    } table;
    return table.q;
}

template <Depth D>
inline float ToFloat(SampleOf<D> s)
{
    if constexpr (D == Depth::F)
        return s;
    else if constexpr (D == Depth::U8)
        return ByteQuotients()[s];
    else if constexpr (D == Depth::U16)
        return static_cast<float>(s) / kScale<D>;
    else
        return static_cast<float>(s) * (1.0f / kScale<D>);
}

// v x scale truncated toward zero, saturated to the depth's range; a NaN
// stores the lower bound. Float stores v itself.
template <Depth D>
inline SampleOf<D> FromFloatTrunc(float v)
{
    if constexpr (D == Depth::F) {
        return v;
    } else {
        constexpr float lo = static_cast<float>(DepthTraits<D>::lo), hi = static_cast<float>(DepthTraits<D>::hi);
        float y = v * kScale<D>;
        if (!(y > lo))
            y = lo;
        if (y > hi)
            y = hi;
        return static_cast<SampleOf<D>>(static_cast<int32_t>(y));
    }
}

// An 8-bit pixel as one 32-bit word, channel c in bits 8c to 8c + 7 (the
// byte order of the x86 family). Loops over words, with the quotient
// computed rather than looked up, vectorise where per-byte loads and table
// reads would not; the quotient is the same division as the table's.
static_assert(std::endian::native == std::endian::little, "8-bit pixel words assume little-endian memory");
inline uint32_t LoadWord(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
inline void StoreWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }
inline float WordChannel(uint32_t w, int c) { return static_cast<float>(static_cast<int32_t>((w >> (8 * c)) & 255u)) / 255.0f; }
inline uint32_t WordSample(uint8_t s, int c) { return static_cast<uint32_t>(s) << (8 * c); }

template <class T>
inline T Load(const uint8_t* p, int c)
{
    T t;
    std::memcpy(&t, p + c * static_cast<int>(sizeof(T)), sizeof(T));
    return t;
}
template <class T>
inline void Store(uint8_t* p, int c, T t)
{
    std::memcpy(p + c * static_cast<int>(sizeof(T)), &t, sizeof(T));
}

// A band's rows: fn(y, outRow) for each row, progress after every 32nd.
template <class Fn>
void ForEachRow(const ImageView& out, const Rect& band, int pixelBytes, Image::Progress& progress, Fn&& fn)
{
    for (int32_t y = band.y0; y < band.y1; ++y) {
        uint8_t* o = out.data + (static_cast<int64_t>(y) - out.rect.y0) * out.stride +
                     (static_cast<int64_t>(band.x0) - out.rect.x0) * pixelBytes;
        fn(y, o);
        if (((y - band.y0) & 31) == 0)
            progress.Update(static_cast<uint64_t>(y - band.y0), static_cast<uint64_t>(band.y1 - band.y0));
    }
}

} // namespace VQ::IP::Point
