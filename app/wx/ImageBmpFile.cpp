// A BMP of a newer header saved over: the encoder writes the 40-byte
// header, and the file's own goes back in its place (ImageBmpHeader).
#include "app/wx/ImageBmpHeader.h"
#include "app/wx/ImageFileParts.h"

#include <cerrno>
#include <cstring>

namespace VQ::Host::App::ImageFiles {

// Returns true with the written file untouched when the source has no header that Translate
// accepts. The source must still hold its old contents here, and error must not be null, since it
// is set without a test.
bool KeepBmpHeader(const std::string& source, int written, std::string* error)
{
    const ReadOnlyFile from(source);
    if (from.fd < 0) {
        *error = std::string("the file cannot be read again (") + std::strerror(errno) + ")";
        return false;
    }
    uint8_t head[BmpHeader::kHeadBytes];
    const size_t n = size_t(std::min<uint64_t>(sizeof head, from.size));
    BmpHeader::Translation header;
    if (!ReadFileAt(from.fd, 0, head, n) || !BmpHeader::Translate(head, n, from.size, &header))
        return true;
    // Translate caps profileSize at 64 MiB and keeps it inside the file, which bounds this
    // allocation.
    std::vector<uint8_t> profile(size_t(header.profileSize)), bytes;
    if (!profile.empty() && !ReadFileAt(from.fd, header.profileAt, profile.data(), profile.size())) {
        *error = "the file's colour profile cannot be read";
        return false;
    }
    if (!ReadWholeFile(written, &bytes, error))
        return false;
    std::string why;
    // The new file is built whole in memory before the written one is replaced, so a refusal
    // leaves the encoder's output as it was.
    const std::vector<uint8_t> kept = BmpHeader::WithSourceHeader(bytes, header, profile, &why);
    if (kept.empty()) {
        *error = "the file's BMP header cannot be kept (" + why + ")";
        return false;
    }
    return ReplaceWholeFile(written, kept, error);
}

} // namespace VQ::Host::App::ImageFiles
