// The layout of one compiled-program cache file: device digest (20 bytes),
// payload digest (20), binary count (u64), one u64 size per binary, then the
// binaries back to back. Integers are little-endian.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::GPGPU {

using Digest20 = std::array<uint8_t, 20>;

struct ProgramCacheEntry {
    Digest20 deviceDigest{};
    std::vector<uint64_t> sizes;
    std::vector<uint8_t> payload;  // the binaries, back to back
};

// Largest file the cache reads: a file claiming more is not a program of ours.
constexpr uint64_t kProgramCacheMaxFile = uint64_t(1) << 30;

// Checks a whole file's bytes and fills entry. False (nothing thrown) when
// the device digest differs, the count is 0 or not expectedCount, the sizes
// sum to 0, overflow or do not account for the file's length exactly, or the
// payload digest does not match.
bool ParseProgramCacheFile(const uint8_t* bytes, size_t n, const Digest20& deviceDigest, uint64_t expectedCount,
                           ProgramCacheEntry& entry);

// The file's bytes for an entry.
std::vector<uint8_t> FormatProgramCacheFile(const ProgramCacheEntry& entry);

} // namespace VQ::GPGPU
