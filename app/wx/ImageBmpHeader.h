// The newer BMP headers (V4 and V5, 108 and 124 bytes; the 52 and 56-byte
// ones between): FreeImage's decoder reads only the 40-byte header, and
// calls the others an invalid file format. A file with such a header is
// shown to the decoder with a 40-byte header in its place, the rest of the
// file as it is; when it is saved over, the encoder's 40-byte header is
// put back into the file's own header, which keeps the colour space (and
// an embedded profile) it declared.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::Host::App::BmpHeader {

// The bytes read of a file's start: enough for any header.
constexpr size_t kHeadBytes = 14 + 124;

struct Translation {
    // The stream the decoder reads: front, then the file from offset skip.
    std::vector<uint8_t> front;
    uint64_t skip = 0;
    // The file's own header (file header and info header).
    std::vector<uint8_t> header;
    // An embedded colour profile: its offset in the file and its size.
    uint64_t profileAt = 0, profileSize = 0;
};

// Whether the file, from its first bytes (head, n of them) and its size,
// has a newer header whose image the decoder can read under a 40-byte one:
// uncompressed or run-length colours of 1 to 24 bits, 16 bits of 5-6-5 or
// 5-5-5 fields, or 32 bits of 8-bit blue, green, red and alpha. False for
// every other file, which the decoder judges as it is.
bool Translate(const uint8_t* head, size_t n, uint64_t fileSize, Translation* out);

// The file the encoder wrote (a 40-byte header) with the source's header
// in place of its own, the encoder's values for the image in it, and the
// profile, when the source embedded one, after the pixels. Empty, with
// *error set, when the written file is not a BMP this can carry.
std::vector<uint8_t> WithSourceHeader(const std::vector<uint8_t>& written, const Translation& source,
                                      const std::vector<uint8_t>& profile, std::string* error);

} // namespace VQ::Host::App::BmpHeader
