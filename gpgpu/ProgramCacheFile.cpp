#include "gpgpu/ProgramCacheFile.h"

#include <cstring>

#include "gpgpu/Digest.h"

namespace VQ::GPGPU {

namespace {

uint64_t ReadU64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

void AppendU64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Digest20 DigestOf(const uint8_t* p, size_t n)
{
    Sha1 sha;
    // The digest's update takes 32-bit counts: feed it in slices.
    while (n > 0) {
        const uint32_t take = n > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(n);
        sha.Update(p, take);
        p += take;
        n -= take;
    }
    return sha.Final();
}

} // namespace

bool ParseProgramCacheFile(const uint8_t* bytes, size_t n, const Digest20& deviceDigest, uint64_t expectedCount,
                           ProgramCacheEntry& entry)
{
    if (n < 48 || n > kProgramCacheMaxFile)
        return false;
    if (std::memcmp(bytes, deviceDigest.data(), 20) != 0)
        return false;
    Digest20 payloadDigest;
    std::memcpy(payloadDigest.data(), bytes + 20, 20);
    const uint64_t count = ReadU64(bytes + 40);
    if (count == 0 || count != expectedCount)
        return false;
    // The sizes must fit in the file before they are read.
    const uint64_t rest = n - 48;
    if (count > rest / 8)
        return false;
    std::vector<uint64_t> sizes(count);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
        sizes[i] = ReadU64(bytes + 48 + 8 * i);
        if (sizes[i] > rest || sum > rest - sizes[i])
            return false;
        sum += sizes[i];
    }
    if (sum == 0 || sum != rest - 8 * count)
        return false;
    const uint8_t* payload = bytes + 48 + 8 * count;
    if (DigestOf(payload, sum) != payloadDigest)
        return false;
    entry.deviceDigest = deviceDigest;
    entry.sizes = std::move(sizes);
    entry.payload.assign(payload, payload + sum);
    return true;
}

std::vector<uint8_t> FormatProgramCacheFile(const ProgramCacheEntry& entry)
{
    std::vector<uint8_t> out;
    out.reserve(48 + 8 * entry.sizes.size() + entry.payload.size());
    out.insert(out.end(), entry.deviceDigest.begin(), entry.deviceDigest.end());
    const Digest20 pd = DigestOf(entry.payload.data(), entry.payload.size());
    out.insert(out.end(), pd.begin(), pd.end());
    AppendU64(out, entry.sizes.size());
    for (uint64_t s : entry.sizes)
        AppendU64(out, s);
    out.insert(out.end(), entry.payload.begin(), entry.payload.end());
    return out;
}

} // namespace VQ::GPGPU
