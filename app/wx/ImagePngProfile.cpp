// A PNG's embedded colour profile, its iCCP chunk: FreeImage's PNG decoder
// writes the chunk but does not read it, so the preview would show an
// Adobe RGB photograph as if it were sRGB. The chunks before the image data
// are walked here and the profile inflated with zlib, within bounds.
#include "app/wx/ImageFileParts.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace VQ::Host::App::ImageFiles {

namespace {

// No real profile comes near these; a larger chunk or profile is taken as
// damage and ignored.
constexpr uint32_t kMaxChunk = 16u << 20;
constexpr size_t kMaxProfile = 64u << 20;
// The profile comes before the palette and the image data; a file that
// has not reached it after this many chunks has none worth reading.
constexpr int kMaxChunks = 4096;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The zlib stream of an iCCP chunk, inflated; empty when it is damaged or
// larger than kMaxProfile.
std::vector<uint8_t> Inflate(const uint8_t* data, size_t size)
{
    z_stream z {};
    if (inflateInit(&z) != Z_OK)
        return {};
    std::vector<uint8_t> out;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    while (status == Z_OK) {
        const size_t had = out.size();
        if (had >= kMaxProfile) {
            out.clear();
            break;
        }
        out.resize(std::min(kMaxProfile, std::max<size_t>(4096, had * 2)));
        z.next_out = out.data() + had;
        z.avail_out = static_cast<uInt>(out.size() - had);
        status = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
        if (status == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END)
        return {};
    return out;
}

} // namespace

std::vector<uint8_t> ReadPngProfile(int fd)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t head[8];
    if (!ReadFileAt(fd, 0, head, 8) || std::memcmp(head, kSignature, 8) != 0)
        return {};
    uint64_t at = 8;
    for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
        if (!ReadFileAt(fd, at, head, 8))
            return {};
        const uint32_t length = Be32(head);
        if (length > kMaxChunk)
            return {};
        if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "PLTE", 4) == 0 ||
            std::memcmp(head + 4, "IEND", 4) == 0)
            return {};
        if (std::memcmp(head + 4, "iCCP", 4) != 0) {
            at += 12 + uint64_t(length);
            continue;
        }
        // Type and data under the checksum that follows them.
        std::vector<uint8_t> chunk(4 + size_t(length) + 4);
        if (!ReadFileAt(fd, at + 4, chunk.data(), chunk.size()))
            return {};
        const uLong crc = crc32(0, chunk.data(), uInt(4 + length));
        if (crc != Be32(chunk.data() + 4 + length))
            return {};
        // A name of 1 to 79 bytes, its terminating zero, the compression
        // method (0, deflate), then the compressed profile.
        const uint8_t* data = chunk.data() + 4;
        const uint8_t* end = data + length;
        const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, std::min<size_t>(length, 80)));
        if (!zero || zero == data || end - zero < 2 || zero[1] != 0)
            return {};
        std::vector<uint8_t> profile = Inflate(zero + 2, size_t(end - (zero + 2)));
        // The profile's header states its own size.
        if (profile.size() < 132 || Be32(profile.data()) != profile.size())
            return {};
        return profile;
    }
    return {};
}

} // namespace VQ::Host::App::ImageFiles
