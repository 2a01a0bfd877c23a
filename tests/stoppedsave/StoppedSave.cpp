// A save over a photograph run as a program of its own, for the tests of
// saves that are stopped or killed part-way: a child forked from a threaded
// test program must not start threads (the encoder's) under the thread
// checker, nor allocate where the sanitizers' allocator lock may have been
// inherited taken. Run as
//   stoppedsave save|rewrite|recover PICTURE FILE
//               [--stop-at=evidence|copy|copied|temporary]
//               [--evidence=PATH] [--file-size-limit=BYTES] [--kill-at=BYTE]
//               [--start-on-eof] [--record-fails-past=BYTE]
// save: PICTURE is read and saved over FILE as OK saves it; rewrite: FILE is
// rewritten in place with PICTURE's bytes; recover: FILE is opened as the
// next open after a cut rewrite opens it (its old contents put back where
// the rewrite's record says so: --kill-at then cuts that put-back), and
// PICTURE is not read. The save stops itself (SIGSTOP,
// as Ctrl-Z stops a batch in a terminal or a hung disk holds a save) at its
// first write once the rewrite's evidence (PATH) exists, the file not yet
// touched (evidence), or at its first write into FILE past its start, the
// copy begun and not ended (copy), or (rewrite) at its first write after the
// one into FILE that reaches PICTURE's size, the copy's last new byte in and
// not yet noted (copied), or (save) at its first write past the start of a
// file beside FILE on its volume, the new contents' temporary begun
// (temporary); it goes on when continued. A file-size
// limit kills it (SIGXFSZ) at its first write past that many bytes of a
// file. --kill-at: the save kills itself (SIGKILL) at its first write into
// FILE that reaches past BYTE, once the bytes before it are in, as a kill
// from outside cuts a write. --start-on-eof: the save begins once standard
// input ends, so that
// two of them can be let go together. --record-fails-past: once a write
// into FILE has been made, every write into the evidence (PATH) that
// reaches past BYTE fails (EIO), as a record the disk can no longer write
// beyond its first bytes.
// Exit status: 0 saved (recover: put back), 1 told that another save of the
// file is running, 3 another failure (its reason on standard error; recover:
// nothing put back), 2 wrong arguments.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"

namespace {

enum class StopAt { Never, Evidence, Copy, Copied, Temporary };
StopAt g_stopAt = StopAt::Never;
std::string g_evidence;
struct stat g_file {};
std::atomic<bool> g_stopped{false};
unsigned long long g_killAt = 0;
uint64_t g_newSize = 0;
bool g_copied = false;
unsigned long long g_recordFailsPast = 0;
bool g_fileWritten = false;

// Whether the save has reached its point, at a write of fd at offset at.
bool AtThePoint(int fd, off_t at)
{
    struct stat st {};
    switch (g_stopAt) {
    case StopAt::Evidence:
        return ::stat(g_evidence.c_str(), &st) == 0;
    case StopAt::Copy:
        return at > 0 && ::fstat(fd, &st) == 0 && st.st_dev == g_file.st_dev && st.st_ino == g_file.st_ino;
    case StopAt::Copied:
        return g_copied;
    case StopAt::Temporary:
        return at > 0 && ::fstat(fd, &st) == 0 && st.st_dev == g_file.st_dev && st.st_ino != g_file.st_ino;
    case StopAt::Never:
        break;
    }
    return false;
}

// Whether fd is the file the save writes over.
bool IsTheFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == g_file.st_dev && st.st_ino == g_file.st_ino;
}

// Whether fd is the evidence at its path now.
bool IsTheEvidence(int fd)
{
    struct stat st {}, named {};
    return ::fstat(fd, &st) == 0 && ::stat(g_evidence.c_str(), &named) == 0 && st.st_dev == named.st_dev &&
           st.st_ino == named.st_ino;
}

ssize_t StopThenWrite(int fd, const void* bytes, size_t n, off_t at)
{
    if (g_recordFailsPast) {
        if (!g_fileWritten && IsTheFile(fd))
            g_fileWritten = true;
        else if (g_fileWritten && uint64_t(at) + n > g_recordFailsPast && IsTheEvidence(fd)) {
            errno = EIO;
            return -1;
        }
    }
    if (g_stopAt != StopAt::Never && !g_stopped.load() && AtThePoint(fd, at) && !g_stopped.exchange(true))
        ::raise(SIGSTOP);
    if (g_killAt && uint64_t(at) + n > g_killAt && IsTheFile(fd)) {
        if (uint64_t(at) < g_killAt)
            ::syscall(SYS_pwrite64, fd, bytes, size_t(g_killAt - uint64_t(at)), at);
        ::raise(SIGKILL);
    }
    const ssize_t written = ::syscall(SYS_pwrite64, fd, bytes, n, at);
    if (g_stopAt == StopAt::Copied && written > 0 && uint64_t(at) + uint64_t(written) >= g_newSize && IsTheFile(fd))
        g_copied = true;
    return written;
}

bool Option(const char* arg, const char* name, std::string* value)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return false;
    *value = arg + n;
    return true;
}

} // namespace

// Every positioned write of the program's writer (the encoders' stream, the
// copies of a rewrite) comes here first, under both of the C library's names
// for it (with 64-bit offsets the headers name pwrite64); the system's own
// call does it.
extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t n, off_t at) { return StopThenWrite(fd, bytes, n, at); }
extern "C" ssize_t PositionedWrite(int fd, const void* bytes, size_t n, off_t at) __asm__("pwrite");
extern "C" ssize_t PositionedWrite(int fd, const void* bytes, size_t n, off_t at)
{
    return StopThenWrite(fd, bytes, n, at);
}

int main(int argc, char** argv)
{
    if (argc < 4 || (std::strcmp(argv[1], "save") != 0 && std::strcmp(argv[1], "rewrite") != 0 &&
                     std::strcmp(argv[1], "recover") != 0))
        return 2;
    const bool rewrite = std::strcmp(argv[1], "rewrite") == 0, recover = std::strcmp(argv[1], "recover") == 0;
    const std::string picture = argv[2], file = argv[3];
    unsigned long long limit = 0;
    bool waitForEof = false;
    for (int i = 4; i < argc; ++i) {
        std::string value;
        if (Option(argv[i], "--stop-at=", &value)) {
            if (value == "evidence")
                g_stopAt = StopAt::Evidence;
            else if (value == "copy")
                g_stopAt = StopAt::Copy;
            else if (value == "copied")
                g_stopAt = StopAt::Copied;
            else if (value == "temporary")
                g_stopAt = StopAt::Temporary;
            else
                return 2;
        } else if (Option(argv[i], "--evidence=", &value)) {
            g_evidence = value;
        } else if (Option(argv[i], "--file-size-limit=", &value)) {
            limit = std::strtoull(value.c_str(), nullptr, 10);
        } else if (Option(argv[i], "--kill-at=", &value)) {
            g_killAt = std::strtoull(value.c_str(), nullptr, 10);
        } else if (Option(argv[i], "--record-fails-past=", &value)) {
            g_recordFailsPast = std::strtoull(value.c_str(), nullptr, 10);
        } else if (std::strcmp(argv[i], "--start-on-eof") == 0) {
            waitForEof = true;
        } else {
            return 2;
        }
    }
    if (recover) {
        if (::stat(file.c_str(), &g_file) != 0)
            return 2;
        const VQ::Host::App::ImageFiles::Recovery r = VQ::Host::App::ImageFiles::RecoverInterruptedRewrite(file);
        if (!r.restored.empty())
            return 0;
        std::fprintf(stderr, "%s\n", r.refusal.c_str());
        return 3;
    }
    struct stat pictureStat {};
    if (((g_stopAt == StopAt::Evidence || g_recordFailsPast) && g_evidence.empty()) || ::stat(file.c_str(), &g_file) != 0 ||
        ::stat(picture.c_str(), &pictureStat) != 0 || (g_stopAt == StopAt::Copied && !rewrite) ||
        (g_stopAt == StopAt::Temporary && rewrite))
        return 2;
    g_newSize = uint64_t(pictureStat.st_size);
    VQ::Host::App::Host host;
    VQ::Host::App::Layer layer(&host);
    if (!rewrite) {
        host.AddImage(picture);
        if (!layer.LoadImage(VQ::Host::App::Layer::kCurrentImage, 1.0f, true))
            return 2;
    }
    if (waitForEof) {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    if (limit) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit r{rlim_t(limit), rlim_t(limit)};
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    std::string why;
    const bool saved = rewrite ? VQ::Host::App::ImageFiles::RewriteInPlace(picture, file, g_file, nullptr, &why)
                               : VQ::Host::App::WriteImagePath(layer, file, &why);
    if (saved)
        return 0;
    if (why == VQ::Host::App::ImageFiles::kAnotherSaveRunning)
        return 1;
    std::fprintf(stderr, "%s\n", why.c_str());
    return 3;
}
