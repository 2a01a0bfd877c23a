/*
 * Builds PNG files from raw rows and takes them apart again, so that a test can place chunks of
 * its own before or after the image data and see which ones a file holds. MakePng writes its
 * chunks through Put, and PngPieces reads the same layout back, giving up with an empty list on a
 * wrong signature, length or checksum. The big-endian helpers also serve the Photoshop fixtures.
 */
#include "support/PngFiles.h"

#include <zlib.h>

#include <cstring>

namespace VQ::Testing {

void PutBe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

void PutBe16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

namespace {

void Put(std::vector<uint8_t>& out, const PngPiece& p)
{
    PutBe32(out, uint32_t(p.data.size()));
    const size_t start = out.size();
    out.insert(out.end(), p.type.begin(), p.type.end());
    out.insert(out.end(), p.data.begin(), p.data.end());
    // The checksum covers the type and the data but not the length, so it starts after the length
    // field.
    PutBe32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

} // namespace

std::vector<uint8_t> MakePng(int w, int h, int depth, int colourType, const std::vector<uint8_t>& rows,
                             const std::vector<PngPiece>& before, const std::vector<PngPiece>& after, int idatPieces)
{
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    PutBe32(ihdr, uint32_t(w));
    PutBe32(ihdr, uint32_t(h));
    ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(colourType), 0, 0, 0});
    Put(png, {"IHDR", ihdr});
    for (const PngPiece& p : before)
        Put(png, p);
    const size_t rowBytes = rows.size() / size_t(h);
    std::vector<uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        // Each row starts with its filter byte, and 0 leaves the pixels as they are; rows itself
        // comes without these bytes.
        raw.push_back(0);
        raw.insert(raw.end(), rows.begin() + ptrdiff_t(y * rowBytes), rows.begin() + ptrdiff_t((y + 1) * rowBytes));
    }
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(n);
    compress(z.data(), &n, raw.data(), uLong(raw.size()));
    z.resize(n);
    for (int i = 0; i < idatPieces; ++i) {
        // The pieces are cuts of one zlib stream: 10 bytes in 3 pieces split at 3 and 6, so none
        // is lost to rounding.
        const size_t a = z.size() * size_t(i) / size_t(idatPieces), b = z.size() * size_t(i + 1) / size_t(idatPieces);
        Put(png, {"IDAT", std::vector<uint8_t>(z.begin() + ptrdiff_t(a), z.begin() + ptrdiff_t(b))});
    }
    for (const PngPiece& p : after)
        Put(png, p);
    Put(png, {"IEND", {}});
    return png;
}

std::vector<PngPiece> PngPieces(const std::vector<uint8_t>& file)
{
    std::vector<PngPiece> pieces;
    if (file.size() < 8 || std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
        return {};
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t n = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 |
                           file[at + 3];
        // The loop condition keeps this subtraction from wrapping, and a length that runs past the
        // end is refused before the data is read.
        if (n > file.size() - at - 12)
            return {};
        const uint8_t* p = file.data() + at + 4;
        const uint32_t crc = uint32_t(p[4 + n]) << 24 | uint32_t(p[5 + n]) << 16 | uint32_t(p[6 + n]) << 8 | p[7 + n];
        if (crc32(0, p, uInt(4 + n)) != crc)
            return {};
        pieces.push_back({std::string(reinterpret_cast<const char*>(p), 4), std::vector<uint8_t>(p + 4, p + 4 + n)});
        at += 12 + n;
    }
    return pieces;
}

} // namespace VQ::Testing
