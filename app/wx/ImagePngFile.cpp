// A PNG on disk, through its chunks: what the save-back checks ask of the
// file the user opened, and the chunks the writer puts back into the file
// it encoded, before that file replaces the original.
#include "app/wx/ImageFileParts.h"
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

} // namespace

std::string PngRefusal(const std::string& path)
{
    const ReadOnlyFile file(path);
    if (file.fd < 0)
        return {};
    const PngChunks::ReadAt read = ReaderOf(file.fd);
    const PngChunks::Walk head = PngChunks::WalkChunks(read, file.size, true);
    if (const uint32_t images = PngChunks::ImageCount(head, read); images > 1)
        return "the file holds " + std::to_string(images) + " frames, and only the first could be saved";
    if (PngChunks::GreyWithKey(head, read))
        return "a grey image with transparency cannot be saved as one";
    // The encoder writes the image and the writer its chunks: whatever
    // follows IEND (a note, an archive some tools append) would be lost.
    if (const uint64_t end = PngImageEnd(path, file.fd, file.size); end > 0 && end < file.size)
        return "the file holds " + std::to_string(file.size - end) +
               " bytes after its image that no index describes, which saving would drop";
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
