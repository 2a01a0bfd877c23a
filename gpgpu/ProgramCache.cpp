#include "gpgpu/ProgramCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace VQ::GPGPU {

namespace {

// A folder exists (made with mode 0700 when missing) and is a real folder.
bool EnsureFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out)
{
    // Without blocking: a named pipe in an entry's place is refused below
    // instead of holding the first build until something writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= kProgramCacheMaxFile;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        // A file that shrank while it was read is not used.
        ok = got == out.size();
    }
    ::close(fd);
    return ok;
}

} // namespace

std::string ProgramCache::FolderPath(const std::string& folder)
{
    std::string base;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/')
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.cache";
    else
        return {};
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string path = base + "/Tessaray";
    if (!EnsureFolder(path))
        return {};
    path += "/" + folder;
    if (!EnsureFolder(path))
        return {};
    return path;
}

bool ProgramCache::ReadFile(const std::string& folder, const std::string& name, const Digest20& deviceDigest,
                            uint64_t expectedCount, ProgramCacheEntry& entry)
{
    const std::string dir = FolderPath(folder);
    if (dir.empty())
        return false;
    std::vector<uint8_t> bytes;
    if (!ReadWhole(dir + "/" + name, bytes))
        return false;
    return ParseProgramCacheFile(bytes.data(), bytes.size(), deviceDigest, expectedCount, entry);
}

bool ProgramCache::WriteFile(const std::string& folder, const std::string& name, const ProgramCacheEntry& entry)
{
    const std::string dir = FolderPath(folder);
    if (dir.empty())
        return false;
    const std::vector<uint8_t> bytes = FormatProgramCacheFile(entry);
    std::string tmp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    ok = ::close(fd) == 0 && ok;
    // Readers see the old file or the whole new one, never a part.
    if (!ok || ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ProgramCache::Purge(const std::string& folder, std::time_t limit)
{
    const std::string dir = FolderPath(folder);
    if (dir.empty())
        return false;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec)
        return ec == std::errc::no_such_file_or_directory;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string path = it->path().string();
        if (it->path().extension() == ".lock")
            continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (st.st_mtime < limit)
            ::unlink(path.c_str());
    }
    return true;
}

bool NamedMutex::Open()
{
    Close();
    const std::string dir = ProgramCache::FolderPath(folder_);
    if (dir.empty())
        return false;
    fd_ = ::open((dir + "/" + name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
}

void NamedMutex::Lock()
{
    if (fd_ < 0)
        return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void NamedMutex::Unlock()
{
    if (fd_ >= 0)
        ::flock(fd_, LOCK_UN);
}

void NamedMutex::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace VQ::GPGPU
