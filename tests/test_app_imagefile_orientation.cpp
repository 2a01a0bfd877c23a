// A photograph stored turned, with the Exif orientation saying how to show
// it, is worked on as it is meant to be seen and saved back as it was
// stored, with its tag unchanged. Every orientation, on an image that is not
// square.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <exiv2/exiv2.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/core/AppHost.h"
#include "app/wx/ImageOrientation.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
using namespace std::string_literals;

namespace {

constexpr int kW = 7, kH = 4; // as stored

// The stored pixel at row r, column c: its position in its colours.
void StoredPixel(int r, int c, uint8_t* rgb) { rgb[0] = uint8_t(r * 30 + 1), rgb[1] = uint8_t(c * 30 + 2), rgb[2] = 77; }

void WriteOrientedTiff(const std::string& path, int orientation)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    for (int r = 0; r < kH; ++r) {
        uint8_t row[kW * 3];
        for (int c = 0; c < kW; ++c)
            StoredPixel(r, c, row + 3 * c);
        TIFFWriteScanline(t, row, uint32_t(r), 0);
    }
    TIFFClose(t);
}

// Where the stored row 0 and column 0 are seen, in the words of the Exif
// standard for the values 1 to 8.
enum Side { Top, Bottom, Left, Right };
struct Placement {
    Side row0, column0;
};
const Placement kPlacement[9] = {{},           {Top, Left},   {Top, Right},   {Bottom, Right}, {Bottom, Left},
                                 {Left, Top},  {Right, Top},  {Right, Bottom}, {Left, Bottom}};

// The seen position of stored (r, c) in a view of vw x vh.
void SeenAt(int orientation, int r, int c, int vw, int vh, int& x, int& y)
{
    const Placement p = kPlacement[orientation];
    switch (p.row0) {
    case Top: y = r; break;
    case Bottom: y = vh - 1 - r; break;
    case Left: x = r; break;
    case Right: x = vw - 1 - r; break;
    }
    switch (p.column0) {
    case Top: y = c; break;
    case Bottom: y = vh - 1 - c; break;
    case Left: x = c; break;
    case Right: x = vw - 1 - c; break;
    }
}

class Orientation : public ::testing::TestWithParam<int> {};

TEST_P(Orientation, IsShownUprightAndStoredBackAsItWas)
{
    const int o = GetParam();
    TempFolder dir;
    const std::string path = dir.File("turned.tif");
    WriteOrientedTiff(path, o);
    const std::vector<uint8_t> before = ReadBytes(path);
    const bool swapped = o >= 5;
    const int vw = swapped ? kH : kW, vh = swapped ? kW : kH;

    Host host;
    host.AddImage(path);
    // The size from the header alone is the seen size.
    EXPECT_EQ(host.GetImageBounds(), (VQ::IP::Rect{0, 0, vw, vh}));
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    ASSERT_EQ(layer.rect, (VQ::IP::Rect{0, 0, vw, vh}));
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            int x = -1, y = -1;
            SeenAt(o, r, c, vw, vh, x, y);
            uint8_t want[3];
            StoredPixel(r, c, want);
            const uint8_t* got = layer.PixelAddress(x, y);
            EXPECT_EQ(std::memcmp(got, want, 3), 0)
                << "orientation " << o << ": stored " << r << "," << c << " seen at " << x << "," << y;
        }
    // A preview load at a smaller scale is upright too.
    Layer half(&host);
    ASSERT_TRUE(half.LoadImage(0, 0.5f, true));
    EXPECT_EQ(half.rect, (VQ::IP::Rect{0, 0, vw / 2, vh / 2}));

    // Written back: the stored pixels and the tag as they were.
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    uint16_t orientation = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation);
    EXPECT_EQ(w, uint32_t(kW));
    EXPECT_EQ(h, uint32_t(kH));
    EXPECT_EQ(orientation, o);
    TIFFClose(t);
    // The raw rows, as stored.
    t = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));

    uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    for (int r = 0; r < kH; ++r) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), uint32_t(r), 0), 1);
        for (int c = 0; c < kW; ++c) {
            uint8_t want[3];
            StoredPixel(r, c, want);
            EXPECT_EQ(std::memcmp(row.data() + c * spp, want, 3), 0) << "orientation " << o << " at " << r << "," << c;
        }
    }
    TIFFClose(t);
}

INSTANTIATE_TEST_SUITE_P(AllEight, Orientation, ::testing::Range(1, 9));

// A PNG carries its orientation in its Exif block: read, turned and kept the
// same way.
TEST(OrientationPng, SixIsTurnedAndKept)
{
    TempFolder dir;
    const std::string path = dir.File("turned.png");
    FIBITMAP* b = FreeImage_Allocate(kW, kH, 24);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            uint8_t rgb[3];
            StoredPixel(r, c, rgb);
            uint8_t* p = FreeImage_GetScanLine(b, kH - 1 - r) + 3 * c;
            p[FI_RGBA_RED] = rgb[0], p[FI_RGBA_GREEN] = rgb[1], p[FI_RGBA_BLUE] = rgb[2];
        }
    ASSERT_TRUE(SaveAndUnload(b, FIF_PNG, path));
    {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = uint16_t(6);
        image->setExifData(exif);
        image->writeMetadata();
    }
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true));
    ASSERT_EQ(layer.rect, (VQ::IP::Rect{0, 0, kH, kW}));
    uint8_t corner[3];
    StoredPixel(0, 0, corner); // stored top-left is seen top-right
    EXPECT_EQ(std::memcmp(layer.PixelAddress(kH - 1, 0), corner, 3), 0);
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    FIBITMAP* back = FreeImage_Load(FIF_PNG, path.c_str(), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(back), unsigned(kW));
    const uint8_t* p = FreeImage_GetScanLine(back, kH - 1);
    EXPECT_EQ(p[FI_RGBA_RED], corner[0]);
    EXPECT_EQ(p[FI_RGBA_GREEN], corner[1]);
    FreeImage_Unload(back);
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    const auto it = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    ASSERT_NE(it, image->exifData().end());
    EXPECT_EQ(it->toLong(), 6);
}

// The tag as cameras and editors write it into the still formats the
// program opens: read from each (a JPEG straight from a camera above all,
// and a Canon raw file, opened for viewing).
void TagWithExiv2(const std::string& path)
{
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = uint16_t(8);
    image->setExifData(exif);
    image->writeMetadata();
}

void SaveTagged(const std::string& path, FREE_IMAGE_FORMAT fif, int flags)
{
    ASSERT_TRUE(SaveAndUnload(FreeImage_Allocate(kW, kH, 24), fif, path, flags));
    TagWithExiv2(path);
}

// Canon's raw layout by hand: the 16-byte header ("CR", version 2.0, the
// raw directory's offset: here the one directory's own) and a grey image
// with the tag among its entries.
void CanonRawTagged(const std::string& path)
{
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 16, 0, 0, 0, 'C', 'R', 2, 0, 16, 0, 0, 0};
    auto put = [&f](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    const uint16_t entries[][3] = {{256, 3, kW}, {257, 3, kH}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                                   {273, 4, 0},  {274, 3, 8},  {278, 3, kH}, {279, 4, kW * kH}};
    const uint32_t n = sizeof entries / sizeof entries[0], pixels = 16 + 2 + n * 12 + 4;
    put(n, 2);
    for (const auto& e : entries) {
        put(e[0], 2), put(e[1], 2), put(1, 4);
        put(e[0] == 273 ? pixels : e[2], 4);
    }
    put(0, 4);
    for (int i = 0; i < kW * kH; ++i)
        f.push_back(uint8_t(i * 9));
    WriteBytes(path, f);
}

struct TaggedFormat {
    const char* file;
    void (*write)(const std::string& path);
};

class OrientationOfAFormat : public ::testing::TestWithParam<TaggedFormat> {};

TEST_P(OrientationOfAFormat, IsRead)
{
    TempFolder dir;
    const std::string path = dir.File(GetParam().file);
    GetParam().write(path);
    EXPECT_TRUE(VQ::Host::App::ReadsOrientationOf(path));
    EXPECT_EQ(VQ::Host::App::ReadOrientation(path), 8);
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, false)) << host.TakeMessages();
    EXPECT_EQ(layer.rect, (VQ::IP::Rect{0, 0, kH, kW}));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, OrientationOfAFormat,
    ::testing::Values(
        TaggedFormat{"camera.jpg", [](const std::string& p) { SaveTagged(p, FIF_JPEG, JPEG_QUALITYGOOD); }},
        TaggedFormat{"pages.tif", [](const std::string& p) { SaveTagged(p, FIF_TIFF, TIFF_NONE); }},
        TaggedFormat{"web.png", [](const std::string& p) { SaveTagged(p, FIF_PNG, PNG_DEFAULT); }},
        TaggedFormat{"flat.psd",
                     [](const std::string& p) {
                         WritePsd(p, kW, kH, 0);
                         TagWithExiv2(p);
                     }},
        TaggedFormat{"canon.cr2", CanonRawTagged}),
    [](const ::testing::TestParamInfo<TaggedFormat>& info) {
        const std::string file = info.param.file;
        return file.substr(file.find('.') + 1);
    });

// Files the metadata library takes for videos or ISO media by their first
// bytes. Its readers of those follow the box sizes the file gives: a file
// so shaped kept it for minutes and gigabytes. They are shown as stored,
// their bytes never handed to those readers.
struct MediaFile {
    const char* name;
    std::vector<uint8_t> bytes;
};

// The bytes given, NULs and all, then zeros.
std::vector<uint8_t> Bytes(const std::string& start, size_t pad = 64)
{
    std::vector<uint8_t> out(start.begin(), start.end());
    out.resize(out.size() + pad, 0);
    return out;
}

class MediaShaped : public ::testing::TestWithParam<MediaFile> {};

TEST_P(MediaShaped, IsNotReadForItsTag)
{
    TempFolder dir;
    const std::string path = dir.File(std::string("media.") + GetParam().name);
    WriteBytes(path, GetParam().bytes);
    // Taken for what it is by the library, which is what is at stake.
    ASSERT_NE(Exiv2::ImageFactory::getType(path), Exiv2::ImageType::none);
    // Its reader spins for good on some of these very files.
    ASSERT_FALSE(VQ::Host::App::ReadsOrientationOf(path));
    EXPECT_EQ(VQ::Host::App::ReadOrientation(path), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MediaShaped,
    ::testing::Values(
        // A Canon CR3's first box; an MP4's; a QuickTime movie's.
        MediaFile{"cr3", Bytes("\0\0\0\x18" "ftypcrx \0\0\0\x01" "crx isom"s)},
        MediaFile{"mp4", Bytes("\0\0\0\x18" "ftypisom\0\0\x02\0" "isomiso2"s)},
        MediaFile{"mov", Bytes("\0\0\0\x08" "wide\0\0\0\x10" "mdat"s)},
        MediaFile{"avi", Bytes("RIFF\x40\0\0\0" "AVI LIST"s)},
        // Windows Media's header object, by its identifier.
        MediaFile{"wmv", Bytes("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c"s)}),
    [](const ::testing::TestParamInfo<MediaFile>& info) { return std::string(info.param.name); });

// A bitmap whose header happens to read as a media file's to that library
// (its first line "P4" and then "{ftyp"): the program opens it as the
// bitmap it is, as stored. Handed to the media reader, the open took
// gigabytes more every minute: a watchdog ends the test program then, so
// that the fault fails this test instead of the machine.
TEST(MediaShaped, ABitmapThatLooksLikeOneOpensAsStored)
{
    const std::string path = std::string(VELURA_TEST_DATA_DIR) + "/bitmap-shaped-as-media.pbm";
    EXPECT_FALSE(VQ::Host::App::ReadsOrientationOf(path));
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return opened; })) {
            std::fprintf(stderr, "the bitmap's open did not end in a minute\n");
            std::abort();
        }
    });
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    const bool loaded = layer.LoadImage(0, 1.0f, true);
    {
        std::lock_guard<std::mutex> lock(m);
        opened = true;
    }
    cv.notify_one();
    watchdog.join();
    ASSERT_TRUE(loaded) << host.TakeMessages();
    EXPECT_GT(layer.rect.x1, 0);
}

} // namespace
