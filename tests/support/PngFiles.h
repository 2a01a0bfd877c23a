// PNG files built chunk by chunk in the tests, and read back chunk by chunk
// by a byte scan: the fixtures of the tests of what a saved PNG keeps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::Testing {

struct PngPiece {
    std::string type;
    std::vector<uint8_t> data;
    bool operator==(const PngPiece&) const = default;
};

// A PNG of w x h at the depth and colour type given: IHDR, the chunks of
// before, the image data of rows (each row's bytes as stored, without its
// filter byte) cut into idatPieces IDAT chunks, the chunks of after, IEND.
std::vector<uint8_t> MakePng(int w, int h, int depth, int colourType, const std::vector<uint8_t>& rows,
                             const std::vector<PngPiece>& before, const std::vector<PngPiece>& after = {},
                             int idatPieces = 1);

// The chunks of a PNG file in file order; empty when the file is no PNG or
// a chunk's checksum is wrong.
std::vector<PngPiece> PngPieces(const std::vector<uint8_t>& file);

// Big-endian numbers and text as chunk data.
void PutBe32(std::vector<uint8_t>& out, uint32_t v);
void PutBe16(std::vector<uint8_t>& out, uint32_t v);
std::vector<uint8_t> Bytes(const std::string& text);

} // namespace VQ::Testing
