// A PNG on disk, through its chunks: what the save-back checks ask of the
// file the user opened, and the chunks the writer puts back into the file
// it encoded, before that file replaces the original.
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageJpegSegments.h"
#include "app/wx/ImagePngChunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VQ::Host::App::ImageFiles {

namespace {

PngChunks::ReadAt ReaderOf(int fd)
{
    return [fd](uint64_t at, void* out, size_t n) { return ReadFileAt(fd, at, out, n); };
}

// Whether the bytes of fd from at to size are padding (IsPadding), read a
// block at a time up to the first that is not.
bool PaddingFrom(int fd, uint64_t at, uint64_t size)
{
    std::vector<uint8_t> block(65536);
    while (at < size) {
        const size_t n = size_t(std::min<uint64_t>(block.size(), size - at));
        if (!ReadFileAt(fd, at, block.data(), n) || !IsPadding(block.data(), n))
            return false;
        at += n;
    }
    return true;
}

} // namespace

std::string PngRefusal(const std::string& path)
{
    const ReadOnlyFile file(path);
    if (file.fd < 0)
        return {};
    const PngChunks::ReadAt read = ReaderOf(file.fd);
    const PngChunks::Walk head = PngChunks::WalkChunks(read, file.size, true);
    if (const uint32_t images = PngChunks::ImageCount(head, read); images > 1)
        return "the file holds " + CountOf(images, "frame", "frames") + ", and only the first could be saved";
    if (PngChunks::GreyWithKey(head, read))
        return "a grey image with transparency cannot be saved as one";
    // The encoder writes the image and the writer its chunks: whatever
    // follows IEND (a note, an archive some tools append) would be lost,
    // but for padding (zeros or fill bytes, as after a JPEG's end), which
    // holds nothing.
    if (const uint64_t end = PngImageEnd(path, file.fd, file.size); end > 0 && end < file.size &&
                                                                       !PaddingFrom(file.fd, end, file.size))
        return "the file holds " + CountOf(file.size - end, "byte", "bytes") +
               " after the end of its PNG image (its IEND chunk), which saving would drop; cut them off the "
               "file (keeping them elsewhere if they are wanted) to retouch it";
    return {};
}

bool KeepPngChunks(const std::string& source, int written, std::string* error)
{
    const ReadOnlyFile from(source);
    if (from.fd < 0) {
        *error = std::string("the file cannot be read again (") + std::strerror(errno) + ")";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(written, &bytes, error))
        return false;
    std::string why;
    const std::vector<uint8_t> kept = PngChunks::WithSourceChunks(ReaderOf(from.fd), from.size, bytes, &why);
    if (kept.empty()) {
        *error = "the file's PNG chunks cannot be kept (" + why + ")";
        return false;
    }
    return ReplaceWholeFile(written, kept, error);
}

bool GivePngOpaqueAlpha(int written, std::string* error)
{
    // The header says whether the encoder left the alpha out (8-bit RGB):
    // a file it wrote with its alpha is not read whole to find that out.
    static const uint8_t kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    uint8_t head[26];
    if (ReadFileAt(written, 0, head, sizeof head) && std::memcmp(head, kStart, sizeof kStart) == 0 &&
        !(head[24] == 8 && head[25] == 2))
        return true;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(written, &bytes, error))
        return false;
    std::string why;
    const std::vector<uint8_t> withAlpha = PngChunks::WithOpaqueAlpha(bytes, &why);
    if (withAlpha.empty()) {
        *error = "the image's alpha channel cannot be kept (" + why + ")";
        return false;
    }
    return withAlpha == bytes || ReplaceWholeFile(written, withAlpha, error);
}

} // namespace VQ::Host::App::ImageFiles
