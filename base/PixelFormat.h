// The layout of one pixel: what every node, GPU layer and GPU context carries.
#pragma once
#include <cstdint>

namespace VQ::IP {

struct PixelFormat {
    enum Type : int32_t { kU8 = 0, kS8 = 1, kU16 = 2, kS16 = 3, kHalf = 4, kFloat = 5 };
    enum : int32_t { kVertical = 2 };

    uint64_t channels = 4;
    float scale = 1.0f;
    int32_t type = kU8;
    // Two bits per channel: R position in bits 6-7, G 4-5, B 2-3, A 0-1.
    uint8_t order = 27;
    int32_t flags = kVertical;
    int32_t white = 0;
    uint8_t clamp = 0;

    static constexpr uint8_t kOrderRGBA = 27, kOrderARGB = 108, kOrderBGRA = 147, kOrderABGR = 228;

    static float WhiteScale(const PixelFormat& f);
    static int BytesPerChannel(int32_t type);
    static int64_t PixelBytes(const PixelFormat& f);
    // Equal in channel count, scale, type, order, flags and white (clamp is
    // a GPU matter and is not compared).
    static bool SameLayout(const PixelFormat& a, const PixelFormat& b);
    // Equal as the GPU drivers store pixels: channel count, data type, order
    // (unless one channel) and white scale; the scale field is not compared.
    static bool GpuEquals(const PixelFormat& a, const PixelFormat& b);

    friend bool operator==(const PixelFormat& a, const PixelFormat& b)
    {
        return SameLayout(a, b) && a.clamp == b.clamp;
    }
};

} // namespace VQ::IP
