// File access under the image reader and writer: FreeImage reads and writes
// through a descriptor the program opened itself, so that it reads the file
// that was checked and every write error is seen; and the identity of every
// file read, which the writer compares with the file it is about to replace.
#include "app/wx/ImageFileParts.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace VQ::Host::App::ImageFiles {

namespace {

unsigned DLL_CALLCONV ReadProc(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    if (size == 0)
        return 0;
    const size_t want = size_t(size) * count;
    size_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < want) {
        const ssize_t n = ::read(s.fd, p + done, want - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return static_cast<unsigned>(done / size);
}

// A short write is carried on until everything is written or the system
// answers with an error, which is kept: the encoders do not all look at
// what the write returns.
unsigned DLL_CALLCONV WriteProc(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    if (size == 0 || s.error)
        return 0;
    const size_t want = size_t(size) * count;
    size_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (done < want) {
        const ssize_t n = s.write ? s.write(s.fd, p + done, want - done) : ::write(s.fd, p + done, want - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            s.error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(n);
    }
    return static_cast<unsigned>(done / size);
}

int DLL_CALLCONV SeekProc(fi_handle handle, long offset, int origin)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    return ::lseek(s.fd, offset, origin) < 0 ? -1 : 0;
}

long DLL_CALLCONV TellProc(fi_handle handle)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    return static_cast<long>(::lseek(s.fd, 0, SEEK_CUR));
}

std::mutex g_readLock;
std::map<std::string, FileIdentity> g_read;

} // namespace

FreeImageIO FdIO()
{
    FreeImageIO io;
    io.read_proc = ReadProc;
    io.write_proc = WriteProc;
    io.seek_proc = SeekProc;
    io.tell_proc = TellProc;
    return io;
}

FileIdentity IdentityOf(const struct stat& st)
{
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_mtim.tv_sec),
            int64_t(st.st_mtim.tv_nsec)};
}

void RememberRead(const std::string& path, const FileIdentity& id)
{
    std::lock_guard<std::mutex> lock(g_readLock);
    g_read[path] = id;
}

bool IdentityRead(const std::string& path, FileIdentity* id)
{
    std::lock_guard<std::mutex> lock(g_readLock);
    const auto it = g_read.find(path);
    if (it == g_read.end())
        return false;
    *id = it->second;
    return true;
}

} // namespace VQ::Host::App::ImageFiles
