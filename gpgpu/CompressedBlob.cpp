// Inflating a stored zlib stream once, keeping the bytes.
#include "gpgpu/CompressedBlob.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace VQ::GPGPU {

// Inflates a zlib stream on the first request for its bytes or its length, into a malloc-family
// buffer the object owns; the compressed input is only pointed to and must outlive that first use.
// Data and Length both go through Inflate, so either may come first. Nothing here locks, so first
// use from several threads has to be serialised by the caller.
CompressedBlob::~CompressedBlob() { std::free(data_); }

// The other blob must be a different object: Clear runs first and would wipe the reference about
// to be copied.
void CompressedBlob::CopyRef(const CompressedBlob& other)
{
    Clear();
    compressed_ = other.compressed_;
    compressedSize_ = other.compressedSize_;
}

void CompressedBlob::Clear()
{
    std::free(data_);
    compressed_ = nullptr;
    compressedSize_ = 0;
    data_ = nullptr;
    length_ = 0;
    failed_ = false;
}

const uint8_t* CompressedBlob::Data()
{
    Inflate();
    return data_;
}

uint64_t CompressedBlob::Length()
{
    Inflate();
    return length_;
}

void CompressedBlob::Inflate()
{
    if (data_ || length_ || failed_)
        return;
    // Whatever happens below, this stream is tried once.
    failed_ = true;
    if (!compressed_ || compressedSize_ == 0)
        return;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return;
    constexpr uint64_t kPiece = 16384;
    const auto* in = static_cast<const uint8_t*>(compressed_);
    uint64_t used = 0;
    bool ended = false, ok = true;
    while (ok && !ended && used < compressedSize_) {
        const uint64_t piece = std::min(kPiece, compressedSize_ - used);
        z.next_in = const_cast<Bytef*>(in + used);
        z.avail_in = static_cast<uInt>(piece);
        used += piece;
        // A full output piece may mean more output is waiting for the same input. Input that
        // expands to 40000 bytes takes three rounds: 16384, 16384 and 7232.
        do {
            auto* grown = static_cast<uint8_t*>(std::realloc(data_, length_ + kPiece));
            if (!grown) {
                ok = false;
                break;
            }
            data_ = grown;
            z.next_out = data_ + length_;
            z.avail_out = static_cast<uInt>(kPiece);
            const int r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            length_ += kPiece - z.avail_out;
            if (r == Z_STREAM_END) {
                ended = true;
                break;
            }
            // Z_BUF_ERROR only says that no progress was possible, so it is not a failure; the
            // outer loop supplies more input.
            if (r == Z_BUF_ERROR && z.avail_out != 0)
                break;  // this piece is used up
        } while (z.avail_out == 0);
    }
    inflateEnd(&z);
    if (ok && ended) {
        if (length_ == 0) {
            std::free(data_);
            data_ = nullptr;
        } else if (auto* shrunk = static_cast<uint8_t*>(std::realloc(data_, length_))) {
            data_ = shrunk;
        }
        // An empty result counts as failed, since null data and zero length alone would let
        // Inflate run again.
        failed_ = length_ == 0;
        return;
    }
    // A stream that fails, or stops before its end, gives nothing: no data
    // and no length, so no caller reads a length without bytes.
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
}

} // namespace VQ::GPGPU
