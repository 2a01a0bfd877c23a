// Photoshop's image resources, as a TIFF keeps them in its ImageResources
// entry (tag 34377): a sequence of blocks, each a signature ("8BIM"), a
// two-byte id, a name (a Pascal string padded to an even length), a
// four-byte size and that many bytes of data padded to an even length, all
// numbers big-endian whatever the TIFF's byte order. A file saved over keeps
// the blocks that still hold for the retouched picture (its IPTC record,
// paths, guides, print settings, captions, copyright, URL, and every block
// not known to describe pixels), byte for byte in their order, and loses
// those that describe the old pixels or layers the new file does not have.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::Host::App::PhotoshopResources {

struct Block {
    uint16_t id = 0;
    size_t at = 0, bytes = 0; // the whole block, its padding included
};

// The blocks of size bytes at data, in order, and where what follows them
// starts (*tail; size when nothing does); false when the bytes are not such
// a sequence to their end (a block of another signature, or one that runs
// past the end). What follows the last block may be zeros, which some
// writers add to reach an even or a four-byte length, or fewer bytes than
// any block takes (12).
bool ReadBlocks(const uint8_t* data, size_t size, std::vector<Block>* blocks, size_t* tail);

// Whether the block of this id still holds for a picture retouched in
// place, of the same size, written anew by the encoder (with its own colour
// profile and palette) and without layers; with channelsKept false (the new
// file has another number of samples), descriptions of the old file's
// extra channels do not hold either.
bool StillHolds(uint16_t id, bool channelsKept);

// The blocks of data that still hold, byte for byte in their order, and
// what follows the last block, into *kept (empty when no block holds);
// false, *kept empty, when the bytes are not a sequence of blocks
// (ReadBlocks).
bool KeptBlocks(const uint8_t* data, size_t size, bool channelsKept, std::vector<uint8_t>* kept);

// The image resources of the TIFF at path (its first directory's
// ImageResources entry, as the file holds its bytes) into *bytes, empty
// when it has none; false when the entry cannot be read (a type the format
// does not define, a read error).
bool TiffImageResources(const std::string& path, std::vector<uint8_t>* bytes);

// The TIFF at path (one Exiv2 has just written: it gives any resources it
// is handed an IPTC record of its own encoding, and drops those it cannot
// read) given bytes as its Photoshop image resources. Where its first
// directory's ImageResources entry holds them already, nothing is written;
// else the bytes, then the first directory with an entry of them (BYTE)
// among its entries (in place of the one there), go after the
// file's end, and the header names the directory; the values its entries
// point at stay where they are. False, with *error set, when the file
// cannot be read back or written.
bool PutTiffImageResources(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// What the user is told of a TIFF whose image resources cannot be read:
// saving could not tell which of them still hold.
inline constexpr const char* kUnreadable =
    "the file's Photoshop image resources cannot be read, and saving would drop them";

} // namespace VQ::Host::App::PhotoshopResources
