// The program-cache file reader on arbitrary bytes: the expected device
// digest and binary count are taken from the input itself so that the
// checks behind them are reached; an accepted file must format back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpgpu/ProgramCacheFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VQ::GPGPU::Digest20 digest{};
    if (size >= 20)
        std::memcpy(digest.data(), data, 20);
    uint64_t count = 1;
    if (size >= 48)
        for (int i = 7; i >= 0; --i)
            count = i == 7 ? data[40 + i] : count << 8 | data[40 + i];
    VQ::GPGPU::ProgramCacheEntry entry;
    if (VQ::GPGPU::ParseProgramCacheFile(data, size, digest, count, entry)) {
        const auto again = VQ::GPGPU::FormatProgramCacheFile(entry);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0)
            std::abort();
    }
    return 0;
}
