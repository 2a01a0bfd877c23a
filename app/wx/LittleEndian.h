// 64-bit numbers as the save-over bookkeeping stores them (the backup's
// record and the rewrite's evidence): little-endian bytes, whatever the
// machine's own order.
#pragma once
#include <cstdint>

namespace VQ::Host::App::ImageFiles {

inline void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint64_t Get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace VQ::Host::App::ImageFiles
