// The chunks of a PNG file, walked within the file's bounds: whether it is
// animated or grey with a transparent key (which the writer cannot write
// back), and the chunks of the source that a newly encoded file takes over
// (colour space, background, resolution, dates, texts, and the ancillary
// chunks marked safe to copy; none whose checksum is wrong). The encoder
// writes the pixels and the palette; Exiv2 writes Exif, IPTC, XMP and the
// profile (the Exif as a text chunk, which goes back into an eXIf chunk
// where the source had one); everything else the photograph had comes back
// from here.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VQ::Host::App::PngChunks {

// n bytes at offset at of the file walked; false past its end or on an error.
using ReadAt = std::function<bool(uint64_t at, void* out, size_t n)>;

struct Chunk {
    char type[4] = {};
    uint64_t at = 0;      // offset of its length field
    uint32_t length = 0;  // of its data
    bool Is(const char* name) const;
    uint64_t End() const { return at + 12 + uint64_t(length); }
};

// Every chunk but the image data, in file order, and where the image data
// (the run of IDAT chunks) starts and ends.
struct Walk {
    std::vector<Chunk> chunks;
    uint64_t imageStart = 0, imageEnd = 0; // 0: no IDAT seen
    bool complete = false;                 // IEND reached, every chunk within the file
};

// Walks a PNG of size bytes from its signature; with headOnly, stops at the
// first IDAT. A walk that leaves the file, or meets an absurd chunk count
// or length, ends there with complete false.
Walk WalkChunks(const ReadAt& read, uint64_t size, bool headOnly);

// The images an animated PNG holds (its frames, and a default image shown
// where animation is not understood); 1 for a still image, or when the
// walk did not find the animation control before the image data.
uint32_t ImageCount(const Walk& walk, const ReadAt& read);

// Whether the image is grey (colour type 0) with a tRNS key.
bool GreyWithKey(const Walk& walk, const ReadAt& read);

// The written file (a PNG just encoded, its metadata carried) with the
// source's chunks the encoder does not write put back in their places, and
// the written file's own chunks of those kinds taken out; where the source
// kept its Exif in a sound eXIf chunk, the Exif text Exiv2 wrote becomes an
// eXIf chunk before the image data (and goes where the source's was
// damaged). Empty, with *error
// set, when either file cannot be walked to its end.
std::vector<uint8_t> WithSourceChunks(const ReadAt& source, uint64_t sourceSize, const std::vector<uint8_t>& written,
                                      std::string* error);

// The written file (8-bit RGB, as FreeImage's encoder writes a 32-bit
// bitmap whose alpha is opaque everywhere) as 8-bit RGBA, its alpha opaque:
// the image data decoded, given the alpha and encoded again, the header's
// colour type changed, every other chunk as it was. The file as it is when
// it is not 8-bit RGB; empty, with *error set, when it cannot be read.
std::vector<uint8_t> WithOpaqueAlpha(const std::vector<uint8_t>& written, std::string* error);

} // namespace VQ::Host::App::PngChunks
