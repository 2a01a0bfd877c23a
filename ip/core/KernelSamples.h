// Samples of any kernel format, read and written one channel at a time: the
// scalar kernels of every family load, decode, encode and saturate through
// these, so that each format follows one rule whichever filter stores it.
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP::Kernels {

template <class S>
inline S LoadSample(const uint8_t* p, int c)
{
    S s;
    std::memcpy(&s, p + c * sizeof(S), sizeof(S));
    return s;
}

template <class S>
inline void StoreSample(uint8_t* p, int c, S s)
{
    std::memcpy(p + c * sizeof(S), &s, sizeof(S));
}

// A stored sample on the scale where white is 1.0.
template <Depth D>
inline float Decode(typename DepthTraits<D>::Sample v)
{
    if constexpr (D == Depth::F)
        return v;
    else if constexpr (D == Depth::U8)
        return static_cast<float>(v) / 255.0f;
    else if constexpr (D == Depth::U15)
        return static_cast<float>(v) * (1.0f / 32768.0f);
    else if constexpr (D == Depth::S16)
        return static_cast<float>(v) * (1.0f / 16384.0f);
    else
        return static_cast<float>(v) / 65535.0f;
}

// Truncation toward zero into the sample type, saturated to its range
// (NaN gives 0): results never keep only their low bits.
template <class S>
inline S SaturateTrunc(float v)
{
    if constexpr (std::is_same_v<S, float>) {
        return v;
    } else {
        constexpr float lo = static_cast<float>(std::numeric_limits<S>::min());
        constexpr float hi = static_cast<float>(std::numeric_limits<S>::max());
        if (v != v)
            return 0;
        if (v <= lo)
            return std::numeric_limits<S>::min();
        if (v >= hi)
            return std::numeric_limits<S>::max();
        return static_cast<S>(static_cast<int32_t>(v));
    }
}

// A corrected colour value back into a channel: clamped to [0, white]
// (S16: [-32768, 32767]) and rounded half up (S16 half away from zero).
template <Depth D>
inline typename DepthTraits<D>::Sample Encode(float x)
{
    using S = typename DepthTraits<D>::Sample;
    if constexpr (D == Depth::F) {
        return x;
    } else if constexpr (D == Depth::S16) {
        float u = x * 16384.0f;
        float c = u > -32768.0f ? (u < 32767.0f ? u : 32767.0f) : -32768.0f;
        return static_cast<S>(static_cast<int32_t>(u >= 0.0f ? c + 0.5f : c - 0.5f));
    } else {
        constexpr float w = static_cast<float>(DepthTraits<D>::white);
        float u = x * w;
        float c = u > 0.0f ? (u < w ? u : w) : 0.0f;
        return static_cast<S>(static_cast<int32_t>(c + 0.5f));
    }
}

template <KernelFormat F>
struct Pixel {
    using T = FormatTraits<F>;
    using S = typename T::Sample;
    static constexpr Depth D = T::depth;
    static constexpr int64_t bytes = T::pixelBytes;

    static S Get(const uint8_t* p, int c) { return LoadSample<S>(p, c); }
    static void Put(uint8_t* p, int c, S s) { StoreSample<S>(p, c, s); }
    static void Rgb(const uint8_t* p, float& r, float& g, float& b)
    {
        r = Decode<D>(Get(p, T::R));
        g = Decode<D>(Get(p, T::G));
        b = Decode<D>(Get(p, T::B));
    }
    // The grey value of a key: white x k, truncated.
    static S Grey(float k)
    {
        if constexpr (D == Depth::F)
            return k;
        else
            return SaturateTrunc<S>(k * static_cast<float>(T::white));
    }
};

// The address of a view's pixel at (x, y), offsets in 64 bits.
inline uint8_t* PixelAt(uint8_t* origin, const Rect& rect, int64_t stride, int64_t bytes, int32_t x, int32_t y)
{
    return origin + (static_cast<int64_t>(y) - rect.y0) * stride + (static_cast<int64_t>(x) - rect.x0) * bytes;
}

} // namespace VQ::IP::Kernels
