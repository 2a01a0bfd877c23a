// How a JPEG file was encoded, read from its markers: the quality its
// quantisation tables were scaled to and its chroma subsampling, so that
// saving over it encodes the new pixels the same way instead of at the
// encoder's defaults.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace VQ::Host::App {

enum class ChromaSampling { Unknown, S444, S422, S420, S411, Other };

struct JpegEncoding {
    // 1..100 on the scale of the reference encoder's tables; 0 when the file
    // holds no quantisation table for its first component.
    int quality = 0;
    ChromaSampling sampling = ChromaSampling::Unknown;
    int components = 0;
    bool progressive = false;
};

// Reads the markers up to the first scan. Damaged or truncated data gives
// what was read before the damage.
JpegEncoding ReadJpegEncoding(const uint8_t* data, size_t size);
JpegEncoding ReadJpegEncodingOfFile(const std::string& path);

// The save flags of FreeImage's JPEG encoder for that encoding: the file's
// own quality and subsampling where they were read, else quality 95 with
// no subsampling (4:4:4), which loses least.
int JpegSaveFlags(const JpegEncoding& encoding);

} // namespace VQ::Host::App
