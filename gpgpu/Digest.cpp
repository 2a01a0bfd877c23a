/*
 * Computes SHA-1 and MD5 digests over data that arrives in pieces. Update passes bytes to the
 * shared block buffer, which calls Block for each full 64 bytes, and Block folds them into the
 * chaining words h_. Final pads through the same buffer, writes h_ out as bytes and restarts the
 * object for a new message. The state between calls is h_ plus the partly filled buffer, so the
 * two must be reset together and calls on one object must not overlap.
 */
#include "gpgpu/Digest.h"

#include <algorithm>
#include <cstring>

namespace VQ::GPGPU {

namespace {

// n must lie between 1 and 31, since n = 0 would shift by 32, which is undefined for a 32-bit
// value. The callers use 1 to 30.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} // namespace

std::string HexText(const uint8_t* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    // Sized up front, so the loop only overwrites; n = 0 gives an empty string.
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first: 0x4f becomes "4f".
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return s;
}

// ---- SHA-1 ----

void Sha1::New()
{
    h_[0] = 0x67452301u;
    h_[1] = 0xEFCDAB89u;
    h_[2] = 0x98BADCFEu;
    h_[3] = 0x10325476u;
    h_[4] = 0xC3D2E1F0u;
    blocks_.Reset();
}

void Sha1::Block(const uint8_t* p)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // Each word depends on words at least three places back, so filling upwards works in place:
    // w[16] comes from w[13], w[8], w[2] and w[0].
    for (int i = 16; i < 80; ++i)
        w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // Computed before the shift below, which overwrites e and then the others from last to
        // first.
        const uint32_t t = Rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old words, not replacing them, is what chains each block to all earlier ones.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void Sha1::Update(const void* bytes, uint32_t count)
{
    blocks_.Feed(static_cast<const uint8_t*>(bytes), count, [this](const uint8_t* p) { Block(p); });
}

std::array<uint8_t, 20> Sha1::Final()
{
    // A 3-byte message gets 0x80, 52 zeros and 8 length bytes, making one block; a 56-byte one has
    // no room left for the length and takes a second.
    blocks_.Close(true, [this](const uint8_t* p) { Block(p); });
    std::array<uint8_t, 20> out;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
    // Must follow the loop above, as it overwrites h_.
    New();
    return out;
}

std::string Sha1::HexDigest()
{
    // Final restarts the object, so a second call without Update gives the digest of the empty
    // message.
    const auto d = Final();
    return HexText(d.data(), d.size());
}

// ---- MD5 ----

void Md5::Init()
{
    h_[0] = 0x67452301u;
    h_[1] = 0xefcdab89u;
    h_[2] = 0x98badcfeu;
    h_[3] = 0x10325476u;
    blocks_.Reset();
}

void Md5::Block(const uint8_t* p)
{
    static const uint32_t kT[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    // Words are read low byte first, the reverse of Sha1::Block.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The message word order changes by round: here i = 16, 17 pick words 1, 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        // Uses the new c, which holds the old b, only indirectly: b itself is still the old value
        // here, and a takes the old d afterwards.
        b = b + Rol(a + f + kT[i] + m[g], kS[i]);
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
}

void Md5::Update(const void* bytes, size_t count)
{
    blocks_.Feed(static_cast<const uint8_t*>(bytes), count, [this](const uint8_t* p) { Block(p); });
}

std::array<uint8_t, 16> Md5::Final()
{
    blocks_.Close(false, [this](const uint8_t* p) { Block(p); });
    std::array<uint8_t, 16> out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
    Init();
    return out;
}

std::string Md5::HexDigest()
{
    const auto d = Final();
    return HexText(d.data(), d.size());
}

} // namespace VQ::GPGPU
