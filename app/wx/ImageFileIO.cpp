// File access under the image reader and writer: FreeImage reads and writes
// through a descriptor the program opened itself, so that it reads the file
// that was checked and every write error is seen; and the identity of every
// file read, which the writer compares with the file it is about to replace.
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageBmpHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace VQ::Host::App::ImageFiles {

namespace {

unsigned DLL_CALLCONV ReadProc(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    if (size == 0)
        return 0;
    const uint64_t want = uint64_t(size) * count;
    uint64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < want && s.position < s.end) {
        if (s.position < s.front.size()) {
            const uint64_t n = std::min<uint64_t>(want - done, s.front.size() - s.position);
            std::memcpy(p + done, s.front.data() + s.position, n);
            done += n;
            s.position += n;
            continue;
        }
        if (s.position < s.cacheStart || s.position >= s.cacheStart + s.cacheLength) {
            if (s.cache.empty())
                s.cache.resize(65536);
            // The stream's position in the file, past a front of its own.
            const uint64_t at = s.position - s.front.size() + s.frontSkip;
            ssize_t n;
            do
                n = ::pread(s.fd, s.cache.data(), s.cache.size(), static_cast<off_t>(at));
            while (n < 0 && errno == EINTR);
            s.cacheStart = s.position;
            s.cacheLength = n > 0 ? uint64_t(n) : 0;
            if (n <= 0)
                break;
        }
        const uint64_t from = s.position - s.cacheStart;
        const uint64_t n = std::min(want - done, s.cacheLength - from);
        std::memcpy(p + done, s.cache.data() + from, n);
        done += n;
        s.position += n;
    }
    // A partial item is not counted, and the position stays after it, as
    // with fread. What was not read is zeroed: some of FreeImage's
    // decoders (PNG's signature check) look at the buffer without looking
    // at the count.
    if (done < want)
        std::memset(p + done, 0, want - done);
    const uint64_t start = s.position - done;
    for (uint64_t at : s.hidden)
        for (uint64_t k = at; k < at + 2; ++k)
            if (k >= start && k < s.position)
                p[k - start] = 0;
    return static_cast<unsigned>(done / size);
}

// A short write is carried on until everything is written or the system
// answers with an error, which is kept: the encoders do not all look at
// what a write returns.
unsigned DLL_CALLCONV WriteProc(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    if (size == 0 || s.error)
        return 0;
    s.cacheLength = 0;
    const uint64_t want = uint64_t(size) * count;
    uint64_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (done < want) {
        const ssize_t n = ::pwrite(s.fd, p + done, want - done, static_cast<off_t>(s.position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            s.error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += uint64_t(n);
        s.position += uint64_t(n);
    }
    s.end = std::max(s.end, s.position);
    return static_cast<unsigned>(done / size);
}

int DLL_CALLCONV SeekProc(fi_handle handle, long offset, int origin)
{
    FdStream& s = *static_cast<FdStream*>(handle);
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
        return -1;
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? int64_t(s.position) : int64_t(s.end);
    const int64_t to = base + offset;
    if (to < 0)
        return -1;
    s.position = uint64_t(to);
    return 0;
}

long DLL_CALLCONV TellProc(fi_handle handle)
{
    return static_cast<long>(static_cast<FdStream*>(handle)->position);
}

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                    uint32_t(b[at + 3]) << 24
                              : 0;
}

std::mutex g_readLock;
std::map<std::string, FileIdentity> g_read;

} // namespace

FdStream::FdStream(int descriptor) : fd(descriptor)
{
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0)
        end = uint64_t(st.st_size);
}

FreeImageIO FdIO()
{
    FreeImageIO io;
    io.read_proc = ReadProc;
    io.write_proc = WriteProc;
    io.seek_proc = SeekProc;
    io.tell_proc = TellProc;
    return io;
}

FIBITMAP* LoadBitmap(FREE_IMAGE_FORMAT fif, FdStream& in, int flags)
{
    // Headers FreeImage's decoders would misread into writes past their
    // buffers.
    if (fif == FIF_PSD && !PsdDataComplete(in.fd, in.end, (flags & FIF_LOAD_NOPIXELS) == 0))
        return nullptr;
    if (IsPortableAnymap(fif) && !PnmHeaderFits(in.fd, in.end))
        return nullptr;
    TiffProfile tiff;
    if (fif == FIF_TIFF)
        tiff = ReadTiffProfile(in.fd);
    in.hidden = tiff.entryTypeFields;
    // A newer BMP header, shown to the decoder as the one it reads.
    BmpHeader::Translation bmp;
    const uint64_t fileEnd = in.end;
    if (fif == FIF_BMP) {
        uint8_t head[BmpHeader::kHeadBytes];
        const size_t n = size_t(std::min<uint64_t>(sizeof head, in.end));
        if (ReadFileAt(in.fd, 0, head, n) && BmpHeader::Translate(head, n, in.end, &bmp)) {
            in.front = bmp.front;
            in.frontSkip = bmp.skip;
            in.end = fileEnd - bmp.skip + bmp.front.size();
        }
    }
    in.cacheLength = 0;
    in.position = 0;
    FreeImageIO io = FdIO();
    FIBITMAP* bm = FreeImage_LoadFromHandle(fif, &io, static_cast<fi_handle>(&in), flags);
    in.hidden.clear();
    in.front.clear();
    in.frontSkip = 0;
    in.end = fileEnd;
    in.cacheLength = 0;
    // The profile a newer BMP header embeds, which the decoder never sees.
    if (bm && bmp.profileSize > 0 && Le32At(bmp.header, 14 + 56) == 0x4D424544) {
        std::vector<uint8_t> profile(size_t(bmp.profileSize));
        if (ReadFileAt(in.fd, bmp.profileAt, profile.data(), profile.size()) &&
            IsRgbProfile(profile.data(), long(profile.size())))
            FreeImage_CreateICCProfile(bm, profile.data(), long(profile.size()));
    }
    // The decoder keeps the profile's flags (CMYK) when the bytes change.
    if (bm && !tiff.bytes.empty())
        FreeImage_CreateICCProfile(bm, tiff.bytes.data(), static_cast<long>(tiff.bytes.size()));
    if (bm && fif == FIF_PNG && !HasProfileData(FreeImage_GetICCProfile(bm))) {
        std::vector<uint8_t> png = ReadPngProfile(in.fd);
        if (!png.empty())
            FreeImage_CreateICCProfile(bm, png.data(), static_cast<long>(png.size()));
    }
    // An indexed Photoshop file: the decoder keeps the colour indices but
    // gives them a grey ramp, leaving out the palette the colour mode data
    // holds (256 reds, then the greens, then the blues; its length is
    // checked above), which the image is shown through.
    if (bm && fif == FIF_PSD) {
        uint8_t mode[2];
        std::array<uint8_t, 768> palette{};
        RGBQUAD* pal = FreeImage_GetPalette(bm);
        if (ReadFileAt(in.fd, 24, mode, sizeof mode) && (mode[0] << 8 | mode[1]) == 2) {
            if (!pal || FreeImage_GetImageType(bm) != FIT_BITMAP || FreeImage_GetBPP(bm) != 8 ||
                !ReadFileAt(in.fd, 30, palette.data(), palette.size())) {
                FreeImage_Unload(bm);
                return nullptr;
            }
            for (int i = 0; i < 256; ++i)
                pal[i].rgbRed = palette[size_t(i)], pal[i].rgbGreen = palette[size_t(256 + i)],
                pal[i].rgbBlue = palette[size_t(512 + i)];
        }
    }
    return bm;
}

FIBITMAP* LoadBitmap(FREE_IMAGE_FORMAT fif, const std::string& path, int flags)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FIBITMAP* bm = nullptr;
    // A header asked of a decoder that can only decode everything: not
    // beyond the pixel budget the reader keeps.
    uint64_t w = 0, h = 0;
    const bool whole = (flags & FIF_LOAD_NOPIXELS) && !FreeImage_FIFSupportsNoPixels(fif);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (!whole || (DeclaredSize(fif, fd, &w, &h) && OverPixelBudget(w, h).empty()))) {
        FdStream in(fd);
        bm = LoadBitmap(fif, in, flags);
    }
    ::close(fd);
    return bm;
}

FileIdentity IdentityOf(int fd, const struct stat& st)
{
    return {uint64_t(st.st_dev),         uint64_t(st.st_ino),          int64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec), GenerationOf(fd)};
}

bool IdentityAt(const std::string& path, struct stat* st, FileIdentity* id)
{
    if (::stat(path.c_str(), st) != 0)
        return false;
    // Only a regular file is opened (a device's open may act on it).
    const int fd = S_ISREG(st->st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    if (fd >= 0 && ::fstat(fd, st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    *id = IdentityOf(fd, *st);
    if (fd >= 0)
        ::close(fd);
    return true;
}

void RememberRead(const std::string& path, const FileIdentity& id)
{
    std::lock_guard<std::mutex> lock(g_readLock);
    g_read[path] = id;
}

void RememberFirstRead(const std::string& path, const FileIdentity& id)
{
    std::lock_guard<std::mutex> lock(g_readLock);
    g_read.emplace(path, id);
}

void ForgetRead(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_readLock);
    g_read.erase(path);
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

ReadOnlyFile::ReadOnlyFile(const std::string& path)
{
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    size = fd >= 0 ? uint64_t(st.st_size) : 0;
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (fd >= 0)
        ::close(fd);
}

bool ReadWholeFile(int fd, std::vector<uint8_t>* bytes, std::string* error)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    bytes->resize(size_t(st.st_size));
    if (!bytes->empty() && !ReadFileAt(fd, 0, bytes->data(), bytes->size())) {
        *error = "the encoded file cannot be read back";
        return false;
    }
    return true;
}

int WriteFileAt(int fd, uint64_t at, const uint8_t* bytes, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, bytes + done, size - done, off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return 0;
}

int WriteFromStart(int fd, const uint8_t* bytes, size_t size) { return WriteFileAt(fd, 0, bytes, size); }

bool ReplaceWholeFile(int fd, const std::vector<uint8_t>& bytes, std::string* error)
{
    if (const int e = WriteFromStart(fd, bytes.data(), bytes.size())) {
        *error = std::strerror(e);
        return false;
    }
    if (::ftruncate(fd, off_t(bytes.size())) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

bool ReadFileAt(int fd, uint64_t at, void* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<uint8_t*>(out) + done, n - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

} // namespace VQ::Host::App::ImageFiles

namespace VQ::Host::App {

std::string ChangedSinceRead(const std::string& path)
{
    ImageFiles::FileIdentity read;
    if (!ImageFiles::IdentityRead(path, &read))
        return {};
    // The path followed to its file, as the writer replaces it.
    struct stat now {};
    ImageFiles::FileIdentity there;
    if (ImageFiles::IdentityAt(path, &now, &there) && there == read)
        return {};
    return "the file was changed by another program after it was read";
}

} // namespace VQ::Host::App
