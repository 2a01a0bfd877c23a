// Saving over a file that has other names (hard links): a rename would give
// the path a new file and leave the other names with the old photograph, so
// the complete new file is copied into the old one in place. The old bytes
// are first copied to a sibling backup and the new size reserved, so that a
// failure while the new bytes go in can put the old ones back.
#include "app/wx/ImageFileParts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

// Copies size bytes from the start of in to the start of out, every call
// checked; 0 or the system's error.
int CopyContents(int in, int out, uint64_t size)
{
    std::vector<uint8_t> buffer(size_t(1) << 20);
    uint64_t at = 0;
    while (at < size) {
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), size - at));
        ssize_t got;
        do
            got = ::pread(in, buffer.data(), want, off_t(at));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return errno;
        if (got == 0)
            return EIO; // the source is shorter than it was
        size_t done = 0;
        while (done < size_t(got)) {
            const ssize_t put = ::pwrite(out, buffer.data() + done, size_t(got) - done, off_t(at + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return put < 0 ? errno : ENOSPC;
            done += size_t(put);
        }
        at += uint64_t(got);
    }
    return 0;
}

// Makes out hold exactly the size bytes of in, on the disk.
int Replace(int in, int out, uint64_t size)
{
    if (const int e = CopyContents(in, out, size))
        return e;
    if (::ftruncate(out, off_t(size)) != 0 || ::fsync(out) != 0)
        return errno;
    return 0;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool RewriteInPlace(const std::string& from, const std::string& target, const struct stat& original,
                    FileIdentity* after, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    Descriptor t, n, b;
    t.fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (t.fd < 0)
        return fail(std::strerror(errno));
    struct stat old {}, fresh {};
    if (::fstat(t.fd, &old) != 0)
        return fail(std::strerror(errno));
    if (old.st_dev != original.st_dev || old.st_ino != original.st_ino || !S_ISREG(old.st_mode))
        return fail("the file was changed by another program after it was read");
    n.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (n.fd < 0 || ::fstat(n.fd, &fresh) != 0)
        return fail(std::strerror(errno));
    const uint64_t oldSize = uint64_t(old.st_size), newSize = uint64_t(fresh.st_size);

    // The old bytes, kept beside the file until the new ones are in.
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = folder + "/." + name + ".old.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    b.fd = ::mkstemp(buf.data());
    if (b.fd < 0)
        return fail(std::strerror(errno));
    std::string backup = buf.data();
    struct RemoveBackup {
        std::string* path;
        ~RemoveBackup()
        {
            if (!path->empty())
                ::unlink(path->c_str());
        }
    } removeBackup{&backup};
    if (const int e = Replace(t.fd, b.fd, oldSize))
        return fail(std::strerror(e));

    // Room for the new bytes before any of them is written, where the file
    // system can promise it.
    if (newSize > oldSize) {
        if (::fallocate(t.fd, FALLOC_FL_KEEP_SIZE, 0, off_t(newSize)) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS)
            return fail(std::strerror(errno));
    }

    if (const int e = Replace(n.fd, t.fd, newSize)) {
        const int restored = Replace(b.fd, t.fd, oldSize);
        if (restored == 0)
            return fail(std::strerror(e));
        const std::string kept = backup;
        backup.clear();
        return fail(std::string(std::strerror(e)) + "; the file could not be restored (" + std::strerror(restored) +
                    "), its previous contents are kept in " + kept);
    }
    struct stat now {};
    if (::fstat(t.fd, &now) != 0)
        return fail(std::strerror(errno));
    const int fd = t.fd;
    t.fd = -1;
    if (::close(fd) != 0)
        return fail(std::strerror(errno));
    if (after)
        *after = IdentityOf(now);
    return true;
}

} // namespace VQ::Host::App::ImageFiles
