// The maker's folder in the user's data folder, and the files in it.
#include "gpgpu/SettingsPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host/Exception.h"
#include "host/Utilities.h"

namespace VQ::GPGPU {

namespace {
// An existing folder, or one made now (mode 0700: the settings and caches
// are the user's own). A file in its place fails.
bool EnsureFolder(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return std::filesystem::is_directory(path, ec);
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    return std::filesystem::is_directory(path, ec);
}
} // namespace

bool SettingsPath(const std::string& subfolder, const std::string& fileName, std::string& path)
{
    std::string base;
    if (!VQ::GetShellFolder(base, VQ::kLocalAppData) || base.empty())
        return false;
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    path = base + "/Tessaray";
    if (!EnsureFolder(path))
        return false;
    path += "/";
    if (!subfolder.empty()) {
        path += subfolder;
        if (!EnsureFolder(path))
            return false;
        path += "/";
    }
    path += fileName;
    return true;
}

std::FILE* OpenSettingsFile(const std::string& subfolder, const std::string& fileName, int mode, bool binary,
                            bool* exists)
{
    if (exists)
        *exists = false;
    std::string path;
    if (!SettingsPath(subfolder, fileName, path))
        return nullptr;
    if (mode == 4) {
        // Deleting: the answer is only whether that worked.
        if (exists)
            *exists = std::remove(path.c_str()) == 0;
        return nullptr;
    }
    static const char* const kModes[] = {"r", "w", "r+", "a"};
    static const int kFlags[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR, O_WRONLY | O_CREAT | O_APPEND};
    if (mode < 0 || mode > 3)
        return nullptr;
    std::string m = kModes[mode];
    if (binary)
        m += "b";
    // Opened without blocking and used only when it is a regular file: a named
    // pipe or a device in its place would otherwise hold the first GPU use.
    const int fd = ::open(path.c_str(), kFlags[mode] | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, m.c_str());
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    if (exists)
        *exists = st.st_size > 0;
    return f;
}

bool SettingsFile::Open(const std::string& subfolder, const std::string& fileName, int mode)
{
    Close();
    if (mode != 0 && mode != 1)
        return false;
    file_ = OpenSettingsFile(subfolder, fileName, mode, true);
    return file_ != nullptr;
}

void SettingsFile::ReadBytes(void* buffer, uint64_t n)
{
    if (!file_ || std::fread(buffer, 1, n, file_) != n)
        throw VQ::Exception("fread", "read error");
}

void SettingsFile::WriteBytes(const void* data, uint64_t n)
{
    if (!file_ || std::fwrite(data, 1, n, file_) != n)
        throw VQ::Exception("fwrite", "write error");
}

int64_t SettingsFile::Size()
{
    struct stat st;
    if (!file_ || ::fstat(::fileno(file_), &st) != 0)
        return -1;
    return st.st_size;
}

bool SettingsFile::Close()
{
    if (!file_)
        return true;
    const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok && closed;
}

} // namespace VQ::GPGPU
