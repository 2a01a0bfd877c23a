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

struct Descriptor {
    int fd = -1;
    uint64_t size = 0;
    explicit Descriptor(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        size = fd >= 0 ? uint64_t(st.st_size) : 0;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

} // namespace

std::string PngRefusal(const std::string& path)
{
    const Descriptor file(path);
    if (file.fd < 0)
        return {};
    const PngChunks::ReadAt read = ReaderOf(file.fd);
    const PngChunks::Walk head = PngChunks::WalkChunks(read, file.size, true);
    if (const uint32_t images = PngChunks::ImageCount(head, read); images > 1)
        return "the file holds " + std::to_string(images) + " frames, and only the first could be saved";
    if (PngChunks::GreyWithKey(head, read))
        return "a grey image with transparency cannot be saved as one";
    return {};
}

bool KeepPngChunks(const std::string& source, int written, std::string* error)
{
    const Descriptor from(source);
    if (from.fd < 0) {
        *error = std::string("the file cannot be read again (") + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    if (::fstat(written, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    if (!bytes.empty() && !ReadFileAt(written, 0, bytes.data(), bytes.size())) {
        *error = "the encoded file cannot be read back";
        return false;
    }
    std::string why;
    const std::vector<uint8_t> kept = PngChunks::WithSourceChunks(ReaderOf(from.fd), from.size, bytes, &why);
    if (kept.empty()) {
        *error = "the file's PNG chunks cannot be kept (" + why + ")";
        return false;
    }
    size_t done = 0;
    while (done < kept.size()) {
        const ssize_t put = ::pwrite(written, kept.data() + done, kept.size() - done, off_t(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            *error = std::strerror(put < 0 ? errno : ENOSPC);
            return false;
        }
        done += size_t(put);
    }
    if (::ftruncate(written, off_t(kept.size())) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace VQ::Host::App::ImageFiles
