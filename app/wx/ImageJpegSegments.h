// The segments of a JPEG file that FreeImage's encoder does not write back,
// carried from the file that was read into the file that replaces it: the
// parts of an extended XMP packet (XMP over 64 KB, split over APP1 segments),
// the images after the primary one with their multi-picture index (MPF in
// APP2: phones' gain maps and depth maps, stereo pairs), and the JFIF
// density as the file stated it (an aspect ratio alone, or dots per
// centimetre).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VQ::Host::App {

struct JpegSegment {
    uint8_t marker = 0;
    // From the segment's 0xFF to its end, the two length bytes included.
    size_t offset = 0, size = 0;
    size_t PayloadOffset() const { return offset + 4; }
    size_t PayloadSize() const { return size - 4; }
};

struct JpegLayout {
    bool ok = false;
    // The segments between the start of the image and its first scan.
    std::vector<JpegSegment> header;
    // Just past the primary image's end marker; 0 when the data end first.
    size_t end = 0;
};

// Walks the markers of the JPEG stream at data, through its scans, to the
// end of its first image. Never reads outside the size bytes.
JpegLayout ReadJpegLayout(const uint8_t* data, size_t size);

// Whether the n bytes at p, after the end of an image, are padding some
// writers leave (zeros or fill bytes 0xFF), which no reader looks at and a
// save may drop.
bool IsPadding(const uint8_t* p, size_t n);

// Why a JPEG's own structure cannot be written back (in words for the user),
// or empty when it can: data after the image that no index describes, an
// index the program cannot follow, extended XMP without its main packet.
std::string JpegStructureRefusal(const uint8_t* data, size_t size);

// The encoder's file written, with what source holds beyond it put in: the
// JFIF density, the extended XMP after the main packet, the index of
// further images after the application segments (its offsets moved to
// where the images now are, the primary's size its new one) and the further
// images after the end. False with *error set when that cannot be done
// (the written file has no main XMP packet that names the extended one,
// the index cannot be followed).
bool CarryJpegStructure(const uint8_t* source, size_t sourceSize, const std::vector<uint8_t>& written,
                        std::vector<uint8_t>* out, std::string* error);

// JpegStructureRefusal of the file at path; empty when it cannot be read.
std::string JpegStructureRefusalOfFile(const std::string& path);

// CarryJpegStructure from the file at source into the encoded file open at
// written (read and rewritten in place); false with *error set when it
// cannot be done.
bool KeepJpegStructure(const std::string& source, int written, std::string* error);

} // namespace VQ::Host::App
