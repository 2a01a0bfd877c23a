/*
 * Portable loops that reorder one row of pixels, and the choice between them and the SSSE3 builds,
 * which call these loops for their leftover pixels, so both must produce identical bytes.
 */
#include "app/wx/PixelRows.h"

#include <cstring>

namespace VQ::Host::App::Rows {

namespace Generic {

void BgrToRgba(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) {
        const uint8_t* p = src + 3 * x;
        // The low byte is stored first on a little-endian machine: B, G, R of 10, 20, 30 gives
        // 0xff0a141e, stored as 30, 20, 10, 255.
        const uint32_t v = uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16 | 0xff000000u;
        std::memcpy(dst + 4 * x, &v, 4);
    }
}

void SwapRedBlue(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) {
        uint32_t v;
        std::memcpy(&v, src + 4 * x, 4);
        // Bytes 1 and 3 stay put: 0x44332211 becomes 0x44112233.
        v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
        std::memcpy(dst + 4 * x, &v, 4);
    }
}

void RgbaToBgr(const uint8_t* src, uint8_t* dst, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) {
        dst[3 * x] = src[4 * x + 2];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x];
    }
}

} // namespace Generic

const Kernels& KernelsFor(CpuFeatures word)
{
    static constexpr Kernels generic{Generic::BgrToRgba, Generic::SwapRedBlue, Generic::RgbaToBgr};
    static constexpr Kernels ssse3{Ssse3::BgrToRgba, Ssse3::SwapRedBlue, Ssse3::RgbaToBgr};
    // Both tables are static, so the reference stays valid after return.
    return (word & kCpuSSSE3) ? ssse3 : generic;
}

} // namespace VQ::Host::App::Rows
