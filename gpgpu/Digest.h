// The published SHA-1 and MD5 digests, for the program cache's file names and
// checks, template keys and hashed kernel identifiers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace VQ::GPGPU {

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
    uint8_t buf_[64];
    uint64_t length_ = 0;  // bytes so far
    size_t used_ = 0;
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
    uint8_t buf_[64];
    uint64_t length_ = 0;
    size_t used_ = 0;
};

// Two lower-case hexadecimal digits per byte.
std::string HexText(const uint8_t* bytes, size_t n);

} // namespace VQ::GPGPU
