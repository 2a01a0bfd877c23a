// The published SHA-1 and MD5 digests, for the program cache's file names and
// checks, template keys and hashed kernel identifiers.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace VQ::GPGPU {

// The 64-byte blocks both digests are computed over: bytes go in, whole
// blocks come out to the digest's compression, and the close pads with 0x80,
// zeros and the message length in bits (big-endian for SHA-1, little-endian
// for MD5).
class DigestBlocks {
public:
    template <class Compress>
    void Feed(const uint8_t* p, size_t count, Compress&& compress)
    {
        length_ += count;
        while (count > 0) {
            const size_t take = std::min<size_t>(64 - used_, count);
            std::memcpy(buf_ + used_, p, take);
            used_ += take;
            p += take;
            count -= take;
            if (used_ == 64) {
                compress(buf_);
                used_ = 0;
            }
        }
    }
    template <class Compress>
    void Close(bool bigEndianLength, Compress&& compress)
    {
        const uint64_t bits = length_ * 8;
        const uint8_t pad = 0x80, zero = 0;
        Feed(&pad, 1, compress);
        while (used_ != 56)
            Feed(&zero, 1, compress);
        uint8_t len[8];
        for (int i = 0; i < 8; ++i)
            len[i] = static_cast<uint8_t>(bits >> (bigEndianLength ? 56 - 8 * i : 8 * i));
        Feed(len, 8, compress);
        Reset();
    }
    void Reset()
    {
        std::memset(buf_, 0, sizeof buf_);
        length_ = 0;
        used_ = 0;
    }

private:
    uint8_t buf_[64] = {};
    uint64_t length_ = 0;  // bytes so far
    size_t used_ = 0;
};

// SHA-1 (FIPS 180-4).
class Sha1 {
public:
    Sha1() { New(); }
    void New();
    void Update(const void* bytes, uint32_t count);
    // The 20-byte digest; the context is wiped afterwards.
    std::array<uint8_t, 20> Final();
    // The final digest as 40 lower-case hexadecimal digits.
    std::string HexDigest();

private:
    void Block(const uint8_t* p);
    uint32_t h_[5];
    DigestBlocks blocks_;
};

// MD5 (RFC 1321).
class Md5 {
public:
    Md5() { Init(); }
    void Init();
    void Update(const void* bytes, size_t count);
    std::array<uint8_t, 16> Final();
    std::string HexDigest();

private:
    void Block(const uint8_t* p);
    uint32_t h_[4];
    DigestBlocks blocks_;
};

// Two lower-case hexadecimal digits per byte.
std::string HexText(const uint8_t* bytes, size_t n);

} // namespace VQ::GPGPU
