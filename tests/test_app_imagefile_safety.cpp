// Saving over a photograph keeps it safe: a write that fails (a full disk,
// made real with a file-size limit) leaves the original, the file keeps its
// mode and owner, read-only files and files changed since they were read
// are refused, a file with hard links is written in place; and hostile
// input (a header declaring gigapixels, a named pipe, a Targa header on
// another format) is refused before it costs memory or blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace fs = std::filesystem;

// FreeImage's save keeps a small allocation (288 bytes) when an encoder fails
// on a write error, which these tests cause on purpose. The leak checker
// passes over that one, matched by the save call on full stacks, so that a
// bitmap or profile of ours left behind is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:FreeImage_SaveToHandle\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

// A noisy image, so that no encoder packs it below a few kilobytes.
FIBITMAP* Noise(int w, int h, uint32_t seed) { return NoiseBitmap(w, h, seed); }

// Writes a noisy image in the format and reads it back through the host, as
// the batch does before it writes; answers the layer's host-less copy.
struct Photo {
    TempFolder dir;
    std::string path;
    std::vector<uint8_t> bytes;
    Host host;
    Layer layer{&host};
    Photo(const std::string& name, FREE_IMAGE_FORMAT fif, int w = 64, int h = 48, uint32_t seed = 1)
    {
        path = dir.File(name);
        FIBITMAP* noise = Noise(w, h, seed);
        if (fif == FIF_GIF) {
            FIBITMAP* palette = FreeImage_ColorQuantize(noise, FIQ_WUQUANT);
            FreeImage_Unload(noise);
            noise = palette;
        }
        EXPECT_TRUE(SaveAndUnload(noise, fif, path));
        bytes = ReadBytes(path);
        host.AddImage(path);
        EXPECT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) << host.TakeMessages();
    }
    bool Write(std::string* why) { return VQ::Host::App::WriteImagePath(layer, path, why); }
    // Nothing but the photograph in its folder: no temporary file is left.
    size_t FilesInFolder() const
    {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir.Path()))
            n += e.is_regular_file() || e.is_symlink() ? 1 : 0;
        return n;
    }
};

// A file-size limit makes every write past it fail with EFBIG, as a full
// disk makes them fail with ENOSPC: the encoder's own writes are refused
// by the system.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit r = previous_;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousSignal_);
    }

private:
    rlimit previous_{};
    void (*previousSignal_)(int) = nullptr;
};

TEST(SavingOver, AFailedWriteKeepsTheOriginalAndSaysWhy)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT fif;
    };
    for (const Case& k : {Case{"a.png", FIF_PNG}, Case{"a.tif", FIF_TIFF}, Case{"a.ppm", FIF_PPMRAW},
                          Case{"a.gif", FIF_GIF}, Case{"a.tga", FIF_TARGA}, Case{"a.bmp", FIF_BMP},
                          Case{"a.jpg", FIF_JPEG}}) {
        SCOPED_TRACE(k.name);
        Photo photo(k.name, k.fif, 96, 64);
        ASSERT_GT(photo.bytes.size(), 3000u);
        std::string why;
        bool written;
        {
            FileSizeLimit limit(1500);
            written = photo.Write(&why);
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(why, std::strerror(EFBIG));
        EXPECT_EQ(ReadBytes(photo.path), photo.bytes);
        EXPECT_EQ(photo.FilesInFolder(), 1u);
        // With room again the same write succeeds.
        EXPECT_TRUE(photo.Write(&why)) << why;
    }
}

// The message the batch queues names the file and the system's reason.
TEST(SavingOver, TheHostsMessageNamesTheReason)
{
    Photo photo("b.png", FIF_PNG, 96, 64);
    bool written;
    {
        FileSizeLimit limit(1500);
        written = VQ::Host::App::WriteScratchImageTo(photo.host, photo.layer, photo.path);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(photo.host.TakeMessages(), "Unable to save " + photo.path + ": " + std::strerror(EFBIG));
    EXPECT_EQ(ReadBytes(photo.path), photo.bytes);
}

// The written file has the original's mode whatever the umask.
TEST(SavingOver, TheModeIsKeptUnderAnyUmask)
{
    for (mode_t mask : {mode_t(077), mode_t(022), mode_t(0)}) {
        for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0664), mode_t(0604)}) {
            SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(mode));
            Photo photo("m.png", FIF_PNG);
            ASSERT_EQ(::chmod(photo.path.c_str(), mode), 0);
            const mode_t before = ::umask(mask);
            std::string why;
            const bool written = photo.Write(&why);
            ::umask(before);
            ASSERT_TRUE(written) << why;
            struct stat st {};
            ASSERT_EQ(::stat(photo.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
        }
    }
}

TEST(SavingOver, AReadOnlyFileIsRefused)
{
    for (mode_t mode : {mode_t(0444), mode_t(0400), mode_t(0)}) {
        Photo photo("r.png", FIF_PNG);
        ASSERT_EQ(::chmod(photo.path.c_str(), mode), 0);
        std::string why;
        EXPECT_FALSE(photo.Write(&why));
        EXPECT_EQ(why, "the file is read-only");
        EXPECT_EQ(ReadBytes(photo.path), photo.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(photo.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(photo.FilesInFolder(), 1u);
    }
}

// A file with a second name is written in place: both names see the new
// photograph, one file as before, with nothing left beside it.
TEST(SavingOver, AHardLinkIsWrittenInPlace)
{
    Photo photo("h.png", FIF_PNG, 40, 30);
    const std::string other = photo.dir.File("other-name.png");
    ASSERT_EQ(::link(photo.path.c_str(), other.c_str()), 0);
    ASSERT_EQ(::chmod(photo.path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(photo.path.c_str(), &before), 0);
    // A new photograph: a flat grey, far smaller than the noise it replaces.
    for (int y = 0; y < 30; ++y)
        std::memset(photo.layer.PixelAddress(0, y), 0x60, size_t(40) * 4);
    std::string why;
    ASSERT_TRUE(photo.Write(&why)) << why;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(photo.path.c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, before.st_ino);
    EXPECT_EQ(b.st_ino, before.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(a.st_mode & 07777, 0640u);
    const std::vector<uint8_t> now = ReadBytes(other);
    EXPECT_NE(now, photo.bytes);
    EXPECT_LT(now.size(), photo.bytes.size());
    FIBITMAP* back = FreeImage_Load(FIF_PNG, other.c_str(), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(back), 40u);
    const uint8_t* p = FreeImage_GetScanLine(back, 7) + 9 * FreeImage_GetBPP(back) / 8;
    EXPECT_EQ(p[FI_RGBA_RED], 0x60);
    EXPECT_EQ(p[FI_RGBA_GREEN], 0x60);
    FreeImage_Unload(back);
    EXPECT_EQ(photo.FilesInFolder(), 2u);
    // Written again, as the program's own write is no change by another.
    EXPECT_TRUE(photo.Write(&why)) << why;
}

// When the old bytes cannot be set aside (here a file-size limit below the
// original's size stops the backup; the new file is smaller and was
// written), nothing changes: both names keep the photograph as it was.
TEST(SavingOver, AHardLinkThatCannotBeRewrittenKeepsTheOriginal)
{
    Photo photo("h.png", FIF_PNG, 96, 64);
    const std::string other = photo.dir.File("other-name.png");
    ASSERT_EQ(::link(photo.path.c_str(), other.c_str()), 0);
    for (int y = 0; y < 64; ++y)
        std::memset(photo.layer.PixelAddress(0, y), 0x60, size_t(96) * 4);
    ASSERT_GT(photo.bytes.size(), 6000u);
    std::string why;
    bool written;
    {
        FileSizeLimit limit(3000);
        written = photo.Write(&why);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(why, std::strerror(EFBIG));
    EXPECT_EQ(ReadBytes(photo.path), photo.bytes);
    EXPECT_EQ(ReadBytes(other), photo.bytes);
    EXPECT_EQ(photo.FilesInFolder(), 2u);
}

// Run as root, the program writes a file owned by someone else: the owner
// and group stay theirs.
TEST(SavingOver, AnotherUsersFileKeepsItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    Photo photo("o.png", FIF_PNG);
    ASSERT_EQ(::chown(photo.path.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(photo.path.c_str(), 0664), 0);
    std::string why;
    ASSERT_TRUE(photo.Write(&why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(photo.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Another program changes the file after it was read: replaced by a new
// file, rewritten in place with another size, touched with the same size,
// or rewritten in place at the same size within the same second. The result would be the old photograph's pixels over the new one:
// refused, and the new file left as the other program wrote it.
TEST(SavingOver, AFileChangedAfterItWasReadIsRefused)
{
    enum class Change { replaced, rewritten, touched, sameSizeSameSecond };
    for (Change change : {Change::replaced, Change::rewritten, Change::touched, Change::sameSizeSameSecond}) {
        SCOPED_TRACE(int(change));
        Photo photo("c.png", FIF_PNG);
        const std::string fresh = photo.dir.File("fresh.png");
        ASSERT_TRUE(SaveAndUnload(Noise(80, 40, 7), FIF_PNG, fresh));
        if (change == Change::replaced) {
            ASSERT_EQ(::rename(fresh.c_str(), photo.path.c_str()), 0);
        } else if (change == Change::rewritten) {
            WriteBytes(photo.path, ReadBytes(fresh));
            fs::remove(fresh);
        } else if (change == Change::touched) {
            fs::remove(fresh);
            const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, photo.path.c_str(), times, 0), 0);
        } else {
            // Rewritten in place at the same size within the second of the
            // read: the modification time differs in its nanoseconds only.
            fs::remove(fresh);
            struct stat read {};
            ASSERT_EQ(::stat(photo.path.c_str(), &read), 0);
            const size_t at = photo.bytes.size() / 2;
            const uint8_t changed = uint8_t(photo.bytes[at] ^ 0x10);
            const int fd = ::open(photo.path.c_str(), O_WRONLY);
            ASSERT_EQ(::pwrite(fd, &changed, 1, off_t(at)), 1);
            ::close(fd);
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {read.st_mtim.tv_sec, (read.st_mtim.tv_nsec + 1) % 1000000000}};
            ASSERT_EQ(::utimensat(AT_FDCWD, photo.path.c_str(), times, 0), 0);
            struct stat now {};
            ASSERT_EQ(::stat(photo.path.c_str(), &now), 0);
            ASSERT_EQ(now.st_size, read.st_size);
            ASSERT_EQ(now.st_ino, read.st_ino);
            ASSERT_EQ(now.st_mtim.tv_sec, read.st_mtim.tv_sec);
            ASSERT_NE(now.st_mtim.tv_nsec, read.st_mtim.tv_nsec);
        }
        const std::vector<uint8_t> other = ReadBytes(photo.path);
        std::string why;
        EXPECT_FALSE(photo.Write(&why));
        EXPECT_EQ(why, "the file was changed by another program after it was read");
        EXPECT_EQ(ReadBytes(photo.path), other);
        EXPECT_EQ(photo.FilesInFolder(), 1u);
    }
}

// Written once, the file may be written again without a new read: what it
// holds is what the program wrote.
TEST(SavingOver, TheProgramsOwnWriteIsNotAChange)
{
    Photo photo("w.png", FIF_PNG);
    std::string why;
    ASSERT_TRUE(photo.Write(&why)) << why;
    ASSERT_TRUE(photo.Write(&why)) << why;
}

std::vector<uint8_t> Le16(int v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> Be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// Files of a few dozen bytes whose headers declare w x h pixels.
std::vector<uint8_t> GifDeclaring(int w, int h)
{
    return Join({Text("GIF89a"), Le16(w), Le16(h), {0, 0, 0}, {0x2c}, Le16(0), Le16(0), Le16(w), Le16(h), {0},
                 {8, 2, 0x4c, 0x01, 0, 0x3b}});
}
std::vector<uint8_t> BmpDeclaring(int w, int h)
{
    return Join({Text("BM"), Le32(54 + 16), Le32(0), Le32(54), Le32(40), Le32(uint32_t(w)), Le32(uint32_t(h)),
                 Le16(1), Le16(24), Le32(0), Le32(0), Le32(2835), Le32(2835), Le32(0), Le32(0),
                 std::vector<uint8_t>(16, 0x80)});
}
std::vector<uint8_t> PpmDeclaring(int w, int h)
{
    return Join({Text("P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n"), std::vector<uint8_t>(12, 7)});
}
std::vector<uint8_t> PcxDeclaring(int w, int h)
{
    std::vector<uint8_t> b(128, 0);
    b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8;
    const auto xmax = Le16(w - 1), ymax = Le16(h - 1), line = Le16(w);
    b[8] = xmax[0], b[9] = xmax[1], b[10] = ymax[0], b[11] = ymax[1];
    b[65] = 3, b[66] = line[0], b[67] = line[1], b[68] = 1;
    b.insert(b.end(), 16, 0xc1);
    return b;
}
std::vector<uint8_t> PsdDeclaring(int w, int h)
{
    return Join({Text("8BPS"), Be16(1), std::vector<uint8_t>(6, 0), Be16(3), Be32(uint32_t(h)), Be32(uint32_t(w)),
                 Be16(8), Be16(3), Be32(0), Be32(0), Be32(0), Be16(0), std::vector<uint8_t>(12, 1)});
}
std::vector<uint8_t> TiffDeclaring(int w, int h)
{
    // Little-endian, one directory of eight entries at offset 8, the strip
    // after it.
    auto entry = [](int tag, int type, uint32_t count, uint32_t value) {
        return Join({Le16(tag), Le16(type), Le32(count), Le32(value)});
    };
    const uint32_t strip = 8 + 2 + 8 * 12 + 4;
    return Join({Text("II"), Le16(42), Le32(8), Le16(8), entry(256, 4, 1, uint32_t(w)), entry(257, 4, 1, uint32_t(h)),
                 entry(258, 3, 1, 8), entry(259, 3, 1, 1), entry(262, 3, 1, 1), entry(273, 4, 1, strip),
                 entry(278, 4, 1, uint32_t(h)), entry(279, 4, 1, 16), Le32(0), std::vector<uint8_t>(16, 9)});
}
std::vector<uint8_t> JpegDeclaring(int w, int h)
{
    return Join({{0xff, 0xd8}, {0xff, 0xdb}, Be16(67), {0}, std::vector<uint8_t>(64, 1), {0xff, 0xc0}, Be16(17), {8}, Be16(h), Be16(w), {3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0},
                 {0xff, 0xda}, Be16(12), {3, 1, 0, 2, 0, 3, 0, 0, 63, 0}, std::vector<uint8_t>(8, 0), {0xff, 0xd9}});
}
std::vector<uint8_t> IffDeclaring(int w, int h)
{
    return Join({Text("FORM"), Be32(4 + 8 + 20 + 8 + 8), Text("ILBM"), Text("BMHD"), Be32(20), Be16(w), Be16(h),
                 Be16(0), Be16(0), {24, 0, 0, 0}, Be16(0), {10, 11}, Be16(w), Be16(h), Text("BODY"), Be32(8),
                 std::vector<uint8_t>(8, 0)});
}

// A header declaring 30000 x 30000 pixels (900 megapixels, gigabytes of
// memory) in a file of a few dozen bytes: refused by the size query and the
// read alike, before any memory is taken, with the size named.
TEST(HostileInput, AHugeDeclaredSizeIsRefusedBeforeDecoding)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> (*make)(int, int);
    };
    const Case cases[] = {{"huge.gif", GifDeclaring}, {"huge.bmp", BmpDeclaring}, {"huge.ppm", PpmDeclaring},
                          {"huge.pcx", PcxDeclaring}, {"huge.psd", PsdDeclaring}, {"huge.tif", TiffDeclaring},
                          {"huge.jpg", JpegDeclaring}, {"huge.iff", IffDeclaring}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFolder dir;
        const std::string path = dir.File(k.name);
        const std::vector<uint8_t> bytes = k.make(30000, 30000);
        ASSERT_LT(bytes.size(), 300u);
        WriteBytes(path, bytes);
        Host host;
        host.AddImage(path);
        const std::string expected = "Unable to read " + path +
                                     ": the image declares 30000 x 30000 pixels, more than the 250 megapixels this "
                                     "program opens";
        EXPECT_FALSE(host.ReadImageSize(0));
        EXPECT_EQ(host.TakeMessages(), expected);
        Layer layer(&host);
        EXPECT_FALSE(layer.LoadImage(0, 1.0f, true));
        EXPECT_EQ(host.TakeMessages(), expected);
        EXPECT_EQ(layer.data, nullptr);
        // The check of what saving over could keep, made on every file
        // opened, reads no more of it: the process's peak memory stays
        // far below the 900 megabytes of such an image's pixels.
        rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        (void)VQ::Host::App::SaveBackRefusal(path);
        ::getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "kilobytes";
    }
}

// The budget admits the largest photographs: a header of 15000 x 15000
// (225 megapixels) gives its size, in every format whose header alone can
// be read.
TEST(HostileInput, LargePhotographsAreWithinTheBudget)
{
    EXPECT_GE(VQ::Host::App::kMaxImagePixels, 15000u * 15000u);
    EXPECT_LT(VQ::Host::App::kMaxImagePixels, 30000u * 30000u);
    TempFolder dir;
    const std::string path = dir.File("large.ppm");
    WriteBytes(path, PpmDeclaring(15000, 15000));
    Host host;
    host.AddImage(path);
    ASSERT_TRUE(host.ReadImageSize(0)) << host.TakeMessages();
    const VQ::IP::Rect r = host.GetImageBounds();
    EXPECT_EQ(r.x1 - r.x0, 15000);
    EXPECT_EQ(r.y1 - r.y0, 15000);
}

// Anything but a regular file is refused without being opened for a
// blocking read: a named pipe would wait for a writer for ever.
TEST(HostileInput, OnlyRegularFilesAreRead)
{
    TempFolder dir;
    const std::string pipe = dir.File("pipe.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = dir.File("folder.png");
    fs::create_directory(folder);
    // A folder is named as one, with how to open its photographs.
    const std::string asFolder = "a folder, not an image file; open its photographs with File > Open, or name the "
                                 "files themselves on the command line";
    const std::pair<std::string, std::string> cases[] = {
        {pipe, "not a regular file"}, {folder, asFolder}, {"/dev/zero", "not a regular file"}};
    for (const auto& [path, why] : cases) {
        Host host;
        host.AddImage(path);
        EXPECT_FALSE(host.ReadImageSize(0)) << path;
        EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": " + why);
        Layer layer(&host);
        EXPECT_FALSE(layer.LoadImage(0, 1.0f, true)) << path;
        EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": " + why);
    }
}

// A Targa header (which has no signature) inside a file named for another
// format is not taken for Targa; under its own name it reads.
TEST(HostileInput, TargaOnlyWhenTheNameSaysSo)
{
    TempFolder dir;
    const std::string tga = dir.File("t.tga");
    ASSERT_TRUE(SaveAndUnload(Noise(8, 4, 3), FIF_TARGA, tga));
    const std::vector<uint8_t> bytes = ReadBytes(tga);
    for (const char* name : {"t.psd", "t.bmp", "t.png"}) {
        const std::string path = dir.File(name);
        WriteBytes(path, bytes);
        Host host;
        host.AddImage(path);
        EXPECT_FALSE(host.ReadImageSize(0)) << name;
        EXPECT_EQ(host.TakeMessages().rfind("Unable to read " + path + ": ", 0), 0u) << name;
    }
    Host host;
    host.AddImage(tga);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(layer.rect.x1, 8);
    EXPECT_EQ(layer.rect.y1, 4);
}

// The batch reads the next image ahead on a thread of its own while it
// reads the current one: two format detections at once each go by their
// own file's name.
TEST(HostileInput, TwoReadsAtOnceEachGoByTheirOwnName)
{
    TempFolder dir;
    const std::string tga = dir.File("t.tga");
    ASSERT_TRUE(SaveAndUnload(Noise(8, 4, 3), FIF_TARGA, tga));
    const std::string png = dir.File("t.png");
    // A Targa under another name: no signature matches, the name decides.
    WriteBytes(png, ReadBytes(tga));
    std::atomic<int> wrong{0};
    auto detect = [&](const std::string& path, FREE_IMAGE_FORMAT expected) {
        for (int k = 0; k < 300; ++k)
            wrong += VQ::Host::App::ImageFiles::DetectFormat(path) != expected;
    };
    std::thread other(detect, png, FIF_PNG);
    detect(tga, FIF_TARGA);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    // And through the host, as the batch and its read-ahead read.
    Host host;
    host.AddImage(tga);
    EXPECT_TRUE(host.ReadImageSize(0));
}

// A run-length Targa file of 71 bytes whose header passes: 16 x 16 pixels
// of 24 bits, but its 13 one-pixel packets cover 13 of 256 pixels. The
// decoder would read past the file; it is refused first as cut short. A
// stream with packets across rows, which the decoder misreads, is refused as
// damaged. A stream that covers the image row by row reads.
TEST(HostileInput, TargaRunLengthDataMustCoverTheImage)
{
    auto header = [] {
        std::vector<uint8_t> h(18, 0);
        h[2] = 10, h[12] = 16, h[14] = 16, h[16] = 24;
        return h;
    };
    TempFolder dir;
    std::vector<uint8_t> shortFile = header();
    for (int i = 0; i < 13; ++i)
        shortFile.insert(shortFile.end(), {0x80, uint8_t(i), 2, 3});
    shortFile.push_back(0x80);
    ASSERT_EQ(shortFile.size(), 71u);
    const std::string path = dir.File("short.tga");
    WriteBytes(path, shortFile);
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    EXPECT_FALSE(layer.LoadImage(0, 1.0f, true));
    // Its runs end before the image does: cut short, in the user's words.
    EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": the file is cut short");

    std::vector<uint8_t> across = header();
    // Byte by byte: g++ 12 takes an initializer-list insert into the 18-byte
    // header for a copy past its end (-Warray-bounds).
    for (uint8_t b : {0xff, 10, 20, 30, 0xff, 40, 50, 60})
        across.push_back(b);
    const std::string acrossPath = dir.File("across.tga");
    WriteBytes(acrossPath, across);
    host.AddImage(acrossPath);
    Layer second(&host);
    EXPECT_FALSE(second.LoadImage(1, 1.0f, true));
    EXPECT_EQ(host.TakeMessages(), "Unable to read " + acrossPath + ": damaged Targa data");

    // One run packet per row: the whole image, one colour per half (rows
    // run bottom-up: the first eight rows are the lower half).
    std::vector<uint8_t> whole = header();
    for (int row = 0; row < 16; ++row)
        whole.insert(whole.end(), {0x8f, uint8_t(row < 8 ? 10 : 40), uint8_t(row < 8 ? 20 : 50),
                                   uint8_t(row < 8 ? 30 : 60)});
    const std::string good = dir.File("whole.tga");
    WriteBytes(good, whole);
    Host host2;
    host2.AddImage(good);
    Layer read(&host2);
    ASSERT_TRUE(read.LoadImage(0, 1.0f, true)) << host2.TakeMessages();
    ASSERT_EQ(read.bits, 8);
    const uint8_t* top = read.PixelAddress(3, 2);
    const uint8_t* bottom = read.PixelAddress(3, 12);
    EXPECT_EQ(top[0], 60);
    EXPECT_EQ(top[2], 40);
    EXPECT_EQ(bottom[0], 30);
    EXPECT_EQ(bottom[2], 10);
}

// A portable anymap's header numbers must fit the int FreeImage's decoder
// adds their digits up in: a width of 94 nines (found by the fuzz target,
// the height taken from the "3" of the text after it) overflowed it and the
// decoder wrote past the bitmap it made. Such a header is refused; a sound
// one with comments and odd separators reads as the decoder reads it.
TEST(HostileInput, PortableAnymapHeaderNumbersMustFitTheDecoder)
{
    TempFolder dir;
    std::string overflow = "P4\n{\xfd\xb6\xb6\xff\xd8" + std::string(94, '9');
    overflow += std::string("\0\0CellLength3e-3@\0\1\0@", 22);
    const std::string bad = dir.File("bad.pbm");
    WriteBytes(bad, std::vector<uint8_t>(overflow.begin(), overflow.end()));
    Host host;
    host.AddImage(bad);
    Layer layer(&host);
    EXPECT_FALSE(layer.LoadImage(0, 1.0f, true));
    EXPECT_EQ(host.TakeMessages(), "Unable to read " + bad + ": damaged portable anymap header");

    // Nine digits still fit (and are then over the pixel budget).
    const std::string nine = dir.File("nine.pbm");
    const std::string nineText = "P4 999999999 2\n";
    WriteBytes(nine, std::vector<uint8_t>(nineText.begin(), nineText.end()));
    host.AddImage(nine);
    Layer second(&host);
    EXPECT_FALSE(second.LoadImage(1, 1.0f, true));
    EXPECT_NE(host.TakeMessages().find("999999999 x 2"), std::string::npos);

    // 10 x 2 bits with a comment in the header: rows of two bytes.
    std::string sound = "P4\n# made by hand\n10 2\n";
    sound += std::string("\xff\xc0\x00\x00", 4);
    const std::string good = dir.File("good.pbm");
    WriteBytes(good, std::vector<uint8_t>(sound.begin(), sound.end()));
    host.AddImage(good);
    Layer third(&host);
    ASSERT_TRUE(third.LoadImage(2, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(third.rect.x1 - third.rect.x0, 10);
    // Set bits are black: the first row, then a white one.
    EXPECT_EQ(third.PixelAddress(9, 0)[0], 0);
    EXPECT_EQ(third.PixelAddress(9, 1)[0], 255);
}

// A Photoshop file's header must declare a depth the format has, and its
// run-length rows must fill each row and stay within its byte count:
// FreeImage's decoder sizes its rows by the depth and copies a negative
// count past a row's end when a packet overruns it. Such a file is refused
// before it is decoded; a sound one reads with its values.
TEST(HostileInput, PhotoshopHeadersAndRowsAreCheckedBeforeDecoding)
{
    const int w = 6, h = 2;
    // RGB, no colour mode data, resources or layers, run-length rows: the
    // row counts of the three channels, then the rows.
    // Without rows, uncompressed samples.
    auto psd = [&](const std::vector<std::vector<uint8_t>>& rows, int depth = 8) {
        std::vector<uint8_t> counts, data;
        for (const auto& r : rows) {
            const auto c = Be16(uint32_t(r.size()));
            counts.insert(counts.end(), c.begin(), c.end());
            data.insert(data.end(), r.begin(), r.end());
        }
        if (rows.empty())
            data.assign(size_t(3 * w * h * 2), 0x40);
        return Join({Text("8BPS"), Be16(1), std::vector<uint8_t>(6, 0), Be16(3), Be32(h), Be32(w), Be16(depth),
                     Be16(3), Be32(0), Be32(0), Be32(0), Be16(rows.empty() ? 0 : 1), counts, data});
    };
    // Each row: four of one value (a run), then two literal values.
    std::vector<std::vector<uint8_t>> sound;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            sound.push_back({0xfd, uint8_t(10 * c + y), 1, uint8_t(100 + c), uint8_t(200 + y)});
    std::vector<std::vector<uint8_t>> overrun = sound;
    // A run of 128 in a row six wide, then a literal packet past its end.
    overrun[0] = {0x81, 7, 0, 9};
    std::vector<std::vector<uint8_t>> pastCount = sound;
    // A literal packet of six bytes in a row of three.
    pastCount[2] = {5, 1, 2};
    std::vector<std::vector<uint8_t>> shortRow = sound;
    // Four of the six pixels: the decoder left the other two as its
    // buffer held them.
    shortRow[4] = {0xfd, 3};

    TempFolder dir;
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> rows;
        bool sound;
        int depth;
    };
    // 28680 bits a sample: no such depth; the decoder's rows were 3585
    // times the width.
    for (const Case& k : {Case{"sound.psd", sound, true, 8}, Case{"overrun.psd", overrun, false, 8},
                          Case{"count.psd", pastCount, false, 8}, Case{"short.psd", shortRow, false, 8},
                          Case{"depth.psd", {}, false, 28680}}) {
        SCOPED_TRACE(k.name);
        const std::string path = dir.File(k.name);
        WriteBytes(path, psd(k.rows, k.depth));
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        const bool read = layer.LoadImage(0, 1.0f, true);
        ASSERT_EQ(read, k.sound) << host.TakeMessages();
        if (!read) {
            EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": damaged Photoshop data");
            continue;
        }
        for (int y = 0; y < h; ++y)
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(layer.PixelAddress(2, y)[c], 10 * c + y) << y << " " << c;
                EXPECT_EQ(layer.PixelAddress(4, y)[c], 100 + c) << y << " " << c;
                EXPECT_EQ(layer.PixelAddress(5, y)[c], 200 + y) << y << " " << c;
            }
    }
}

// An indexed Photoshop file keeps its palette of 256 colours in the colour
// mode data (red, green, blue planes of 256 bytes each): colour mode data of
// another length is refused before decoding, the image resources after it
// wherever that length puts them; with the palette of 768 bytes it reads.
TEST(HostileInput, AnIndexedPhotoshopFileHoldsAPaletteOf768Bytes)
{
    const int w = 5, h = 3;
    TempFolder dir;
    for (const uint32_t length : {768u, 767u, 769u, 0u, 3u}) {
        SCOPED_TRACE(std::to_string(length) + " bytes of colour mode data");
        std::vector<uint8_t> palette(length);
        for (uint32_t i = 0; i < length; ++i)
            palette[i] = uint8_t(i * 5);
        std::vector<uint8_t> indices;
        for (int i = 0; i < w * h; ++i)
            indices.push_back(uint8_t(40 + 9 * i));
        const std::string path = dir.File("indexed" + std::to_string(length) + ".psd");
        WriteBytes(path, Join({Text("8BPS"), Be16(1), std::vector<uint8_t>(6, 0), Be16(1), Be32(h), Be32(w), Be16(8),
                               Be16(2), Be32(length), palette, Be32(0), Be32(0), Be16(0), indices}));
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        const bool read = layer.LoadImage(0, 1.0f, true);
        ASSERT_EQ(read, length == 768) << host.TakeMessages();
        if (!read)
            EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": damaged Photoshop data");
        else
            EXPECT_EQ(layer.rect, (VQ::IP::Rect{0, 0, w, h}));
    }
}

// An indexed Photoshop file (a document or a large one, raw or run-length
// rows, with or without a further channel after the indices) is read in its
// palette's colours; indices of more than 8 bits the format does not have.
TEST(HostileInput, AnIndexedPhotoshopFileIsReadInItsPalettesColours)
{
    struct Case {
        int version, channels, depth, compression;
        bool readable;
    };
    const int w = 4, h = 3;
    std::vector<uint8_t> palette(768);
    for (int i = 0; i < 256; ++i)
        palette[size_t(i)] = uint8_t(255 - i), palette[size_t(256 + i)] = uint8_t(i * 3 + 1),
                        palette[size_t(512 + i)] = uint8_t(i * 13 + 77);
    auto index = [](int x, int y) { return uint8_t(5 + x * 17 + y * 70); };
    TempFolder dir;
    for (const Case& k : {Case{1, 1, 8, 0, true}, Case{2, 1, 8, 0, true}, Case{1, 1, 8, 1, true},
                          Case{2, 1, 8, 1, true}, Case{1, 2, 8, 0, true}, Case{1, 1, 16, 0, false},
                          Case{2, 1, 32, 0, false}}) {
        const std::string name = "v" + std::to_string(k.version) + "c" + std::to_string(k.channels) + "d" +
                                 std::to_string(k.depth) + "z" + std::to_string(k.compression);
        SCOPED_TRACE(name);
        const int sampleBytes = k.depth / 8;
        std::vector<uint8_t> image = Be16(int(k.compression));
        std::vector<uint8_t> counts, rows;
        for (int c = 0; c < k.channels; ++c)
            for (int y = 0; y < h; ++y) {
                std::vector<uint8_t> row;
                for (int x = 0; x < w; ++x)
                    for (int b = 0; b < sampleBytes; ++b)
                        row.push_back(c == 0 ? index(x, y) : uint8_t(200));
                if (k.compression == 1) {
                    // One literal packet per row.
                    row.insert(row.begin(), uint8_t(row.size() - 1));
                    const std::vector<uint8_t> count = k.version == 2 ? Be32(uint32_t(row.size())) : Be16(int(row.size()));
                    counts.insert(counts.end(), count.begin(), count.end());
                }
                rows.insert(rows.end(), row.begin(), row.end());
            }
        const std::string path = dir.File(name + (k.version == 2 ? ".psb" : ".psd"));
        WriteBytes(path, Join({Text("8BPS"), Be16(int(k.version)), std::vector<uint8_t>(6, 0),
                               Be16(int(k.channels)), Be32(h), Be32(w), Be16(int(k.depth)), Be16(2), Be32(768),
                               palette, Be32(0), k.version == 2 ? Join({Be32(0), Be32(0)}) : Be32(0), image, counts,
                               rows}));
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        const bool read = layer.LoadImage(0, 1.0f, true);
        ASSERT_EQ(read, k.readable) << host.TakeMessages();
        if (!read) {
            EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": damaged Photoshop data");
            continue;
        }
        ASSERT_EQ(layer.rect, (VQ::IP::Rect{0, 0, w, h}));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = layer.PixelAddress(x, y);
                const int i = index(x, y);
                EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}),
                          (std::array<int, 3>{palette[size_t(i)], palette[size_t(256 + i)], palette[size_t(512 + i)]}))
                    << x << "," << y;
            }
    }
}

// A photograph scaled down for the preview: block averages, worked out by
// hand on an image of two halves and a stripe.
TEST(Preview, LargeReductionsAverageTheSource)
{
    Host host;
    Layer source(&host);
    const int w = 3000, h = 1000;
    source.Allocate({0, 0, w, h}, 8);
    source.alpha = true;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = source.PixelAddress(x, y);
            p[0] = x < w / 2 ? 200 : 20, p[1] = 100, p[2] = (y / 10) % 2 ? 255 : 0, p[3] = 255;
        }
    Layer scaled(&host);
    scaled.ToScaledWxImage(source, {0, 0, 60, 20}, {0, 0, 60, 20});
    ASSERT_EQ(scaled.rect.x1, 60);
    ASSERT_EQ(scaled.rect.y1, 20);
    for (int y = 2; y < 18; ++y) {
        EXPECT_NEAR(scaled.PixelAddress(5, y)[0], 200, 2) << y;
        EXPECT_NEAR(scaled.PixelAddress(54, y)[0], 20, 2) << y;
        EXPECT_NEAR(scaled.PixelAddress(20, y)[1], 100, 1) << y;
        // Each output row spans 50 source rows: five stripes of 10, so the
        // blue averages to 2/5 or 3/5 of 255.
        const int blue = scaled.PixelAddress(20, y)[2];
        EXPECT_TRUE(std::abs(blue - 102) <= 3 || std::abs(blue - 153) <= 3) << y << " " << blue;
        EXPECT_EQ(scaled.PixelAddress(20, y)[3], 255);
    }
}

} // namespace
