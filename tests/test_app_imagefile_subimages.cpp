// Files whose pictures the writer cannot all carry: a TIFF whose photograph
// lies in a sub-directory (SubIFDs) beneath a reduced-resolution first
// directory, a TIFF with a reduced copy in a sub-directory, a camera's raw
// file (a DNG, Canon's layout on a TIFF header, a raw file's name, a raw
// format of its own). Each is named when it is opened, refused by OK and by
// the batch, and left byte for byte with its modification time. A TIFF OK
// does write carries no pointer to a sub-directory, and its Exif and GPS
// directories are where its entries say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <exiv2/exiv2.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageSaveBack.h"
#include "support/AppTestHost.h"
#include "support/ImageFixtures.h"
#include "support/InvertingHost.h"
#include "support/TempFolder.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

namespace {

struct Picture {
    uint32_t width, height;
    bool reduced; // NewSubfileType 1: a reduced-resolution copy
};

// One directory of 8-bit RGB, uncompressed, one strip; the samples follow
// x, y and the picture's width, so each picture is told from the others.
void PutPicture(TIFF* t, const Picture& p)
{
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, p.reduced ? FILETYPE_REDUCEDIMAGE : 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
}

void PutRows(TIFF* t, const Picture& p)
{
    std::vector<uint8_t> row(size_t(p.width) * 3);
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            row[3 * x] = uint8_t(x * 7 + y), row[3 * x + 1] = uint8_t(y * 3), row[3 * x + 2] = uint8_t(p.width);
        }
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
}

// A TIFF of the first picture, with the sub-pictures in sub-directories
// its SubIFDs entry points at (libtiff writes the directories after the
// first as its sub-directories), and with a DNG version when asked.
void WriteTiff(const std::string& path, const Picture& first, const std::vector<Picture>& subs, bool dng)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    PutPicture(t, first);
    if (!subs.empty()) {
        std::vector<toff_t> offsets(subs.size(), 0);
        TIFFSetField(t, TIFFTAG_SUBIFD, uint16_t(subs.size()), offsets.data());
    }
    if (dng) {
        const uint8_t version[4] = {1, 4, 0, 0};
        TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    }
    PutRows(t, first);
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    for (const Picture& p : subs) {
        PutPicture(t, p);
        PutRows(t, p);
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
    }
    TIFFClose(t);
}

// The layouts of a camera's TIFF/EP or DNG file: a 64 x 48 preview first,
// the 512 x 384 photograph in a sub-directory; and the usual one, the
// photograph first and its reduced copy in a sub-directory.
const Picture kPreview{64, 48, true}, kPhotograph{512, 384, false};

void PhotographBeneathPreview(const std::string& path) { WriteTiff(path, kPreview, {kPhotograph}, false); }
void ReducedCopyBeneath(const std::string& path) { WriteTiff(path, kPhotograph, {kPreview}, false); }
// The same with the first directory's next-directory offset pointing back
// at itself, or at a directory of more entries than any holds (65535, past
// the file's end): a chain only damage explains, whose first directory's
// sub-directories are still the file's.
void PointFirstDirectoryOn(const std::string& path, bool loop)
{
    ReducedCopyBeneath(path);
    std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_EQ(bytes[0], 'I');
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | bytes[at + size_t(i)];
        return v;
    };
    const uint32_t first = le(4, 4);
    const size_t next = first + 2 + 12 * size_t(le(first, 2));
    ASSERT_EQ(le(next, 4), 0u);
    const uint32_t to = loop ? first : uint32_t(bytes.size());
    if (!loop)
        bytes.insert(bytes.end(), {0xFF, 0xFF, 0, 0, 0, 0});
    for (int i = 0; i < 4; ++i)
        bytes[next + size_t(i)] = uint8_t(to >> (8 * i));
    WriteBytes(path, bytes);
}
void ReducedCopyBeneathALoop(const std::string& path) { PointFirstDirectoryOn(path, true); }
void ReducedCopyBeneathADamagedDirectory(const std::string& path) { PointFirstDirectoryOn(path, false); }
void Dng(const std::string& path) { WriteTiff(path, kPreview, {kPhotograph}, true); }
// A phone's DNG: its first and only directory the sensor's 16-bit samples
// through a colour filter array (a 2 x 2 Bayer pattern), no preview.
void SensorDng(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const uint32_t w = 64, h = 48;
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    const uint16_t dim[2] = {2, 2};
    const uint8_t pattern[4] = {0, 1, 1, 2};
    TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
    TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
    const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    std::vector<uint16_t> row(w);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x)
            row[x] = uint16_t(900 + 40 * ((x + y) % 4));
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    TIFFClose(t);
}
void PlainTiff(const std::string& path) { WriteTiff(path, {32, 16, false}, {}, false); }
// Canon's raw layout: "CR", its version 2 and a directory offset after the
// header, where the first strip of a plain TIFF would start.
void CanonLayout(const std::string& path)
{
    PlainTiff(path);
    std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_GT(bytes.size(), 16u);
    const uint8_t signature[8] = {'C', 'R', 2, 0, 0, 0, 0, 0};
    std::memcpy(bytes.data() + 8, signature, sizeof signature);
    WriteBytes(path, bytes);
}
// An Olympus raw file's header: a signature of its own ("IIRO"), so no
// TIFF; what follows does not matter to the program.
void OlympusRaw(const std::string& path)
{
    std::vector<uint8_t> bytes(4096, 0x5a);
    const uint8_t header[8] = {'I', 'I', 'R', 'O', 8, 0, 0, 0};
    std::memcpy(bytes.data(), header, sizeof header);
    WriteBytes(path, bytes);
}

struct Kept {
    std::vector<uint8_t> bytes;
    int64_t mtimeSeconds = 0, mtimeNanoseconds = 0;
    explicit Kept(const std::string& path) : bytes(ReadBytes(path))
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        mtimeSeconds = st.st_mtim.tv_sec, mtimeNanoseconds = st.st_mtim.tv_nsec;
    }
    bool operator==(const Kept& o) const
    {
        return bytes == o.bytes && mtimeSeconds == o.mtimeSeconds && mtimeNanoseconds == o.mtimeNanoseconds;
    }
};

// What the user reads: what the window shows of the raw file, and what to
// do to retouch its photograph.
const char* const kRawViewed = "a camera raw file, of which the program shows only its embedded preview, for "
                               "viewing; to retouch the photograph, develop it in a raw converter into a 16-bit "
                               "TIFF and open that";
const char* const kRawSensorViewed =
    "a camera raw file, of which the program shows its undeveloped sensor data (a dark, grey picture, not the "
    "photograph), for viewing; to retouch the photograph, develop it in a raw converter into a 16-bit TIFF and open "
    "that";
const char* const kRawNotOpened = "a camera raw file, which the program does not open; to retouch the photograph, "
                                  "develop it in a raw converter into a 16-bit TIFF and open that";
const char* const kReducedFirst =
    "the file's first image is a reduced-resolution copy of another image the file holds, and saving would keep "
    "only the copy";
const char* const kOneSubImage = "the file holds 1 image in sub-directories that saving would drop";

struct Case {
    const char* name;
    const char* file;
    void (*make)(const std::string&);
    std::string why;
    bool opens; // the window shows it (its first directory, as a TIFF)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ImagesOkCannotCarry : public ::testing::TestWithParam<Case> {};

// Named when the window opens it (the box of files OK cannot save, or the
// read's own message), refused by OK and by the writer, and by a batch over
// it, which writes the photograph beside it; left byte for byte, its
// modification time too.
TEST_P(ImagesOkCannotCarry, AreNamedAtOpenRefusedByOkAndTheBatchAndLeftAsTheyAre)
{
    const Case& c = GetParam();
    TempFolder dir;
    const std::string path = dir.File(c.file);
    c.make(path);
    const Kept before(path);
    EXPECT_EQ(App::SaveBackRefusal(path), c.opens ? c.why : "");
    {
        Host host;
        std::vector<std::string> boxes;
        host.messageBox = RecordBoxes(boxes);
        host.AddImage(path);
        Layer layer(&host);
        const bool header = layer.ReadImageFile(0, false);
        App::TellImagesNotSaved(host, host.imagePaths, "Velura");
        const bool read = header && layer.LoadImage(0, 1.0f, true);
        const std::string messages = host.TakeMessages();
        EXPECT_EQ(read, c.opens) << messages;
        if (c.opens) {
            ASSERT_EQ(boxes.size(), 1u) << messages;
            EXPECT_NE(boxes[0].find(path + ": " + c.why), std::string::npos) << boxes[0];
            // Nothing else to save: named, and OK goes no further.
            EXPECT_FALSE(App::ConfirmImagesNotSaved(host, "Velura"));
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_NE(boxes[1].find(path + ": " + c.why), std::string::npos) << boxes[1];
            layer.PixelAddress(0, 0)[0] ^= 0x60;
            EXPECT_FALSE(host.WriteCurrentImage(layer));
            ASSERT_EQ(boxes.size(), 3u);
            EXPECT_EQ(boxes[2], "Unable to save " + path + ": " + c.why);
        } else {
            EXPECT_EQ(messages, "Unable to read " + path + ": " + c.why);
        }
    }
    EXPECT_TRUE(Kept(path) == before);

    // The batch, over the file and a photograph it does write.
    const std::string other = dir.File("other.png");
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(20, 10, 3), FIF_PNG, other));
    const std::vector<uint8_t> otherBytes = ReadBytes(other);
    InvertingHost batch;
    std::vector<std::string> boxes;
    batch.messageBox = RecordBoxes(boxes);
    batch.AddImages({path, other});
    batch.Apply();
    EXPECT_TRUE(Kept(path) == before);
    EXPECT_NE(ReadBytes(other), otherBytes);
    EXPECT_EQ(batch.finishCode.load(), -1);
    std::string shown;
    for (const std::string& b : boxes)
        shown += b + "\n";
    EXPECT_NE(shown.find(path + ": " + c.why), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImagesOkCannotCarry,
    ::testing::Values(Case{"photograph_beneath_a_preview", "beneath.tif", PhotographBeneathPreview, kReducedFirst, true},
                      Case{"reduced_copy_in_a_subdirectory", "reduced.tif", ReducedCopyBeneath, kOneSubImage, true},
                      Case{"reduced_copy_beneath_a_looping_chain", "loop.tif", ReducedCopyBeneathALoop, kOneSubImage,
                           true},
                      Case{"reduced_copy_beneath_a_damaged_chain", "damaged.tif", ReducedCopyBeneathADamagedDirectory,
                           kOneSubImage, true},
                      Case{"dng", "camera.dng", Dng, kRawViewed, true},
                      Case{"dng_named_tif", "camera.tif", Dng, kRawViewed, true},
                      Case{"dng_of_sensor_data", "phone.dng", SensorDng, kRawSensorViewed, true},
                      Case{"canon_layout_named_tif", "canon.tif", CanonLayout, kRawViewed, true},
                      Case{"plain_tiff_named_nef", "plain.nef", PlainTiff, kRawViewed, true},
                      Case{"olympus_raw", "olympus.orf", OlympusRaw, kRawNotOpened, false},
                      Case{"olympus_raw_named_tif", "olympus.tif", OlympusRaw, kRawNotOpened, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A plain TIFF of one picture is not taken for any of these: it is saved.
TEST(ImagesOkCanCarry, APlainTiffIsSaved)
{
    TempFolder dir;
    const std::string path = dir.File("plain.tif");
    PlainTiff(path);
    EXPECT_EQ(App::SaveBackRefusal(path), "");
}

void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// A 16 x 8 RGB TIFF whose first directory's SubIFDs entry points at a
// sub-directory of a width and a height alone, without image data: nothing
// there for saving to drop. Made byte by byte: the pixels after the header,
// the first directory, its bits per sample, then the sub-directory.
std::vector<uint8_t> TiffWithAnEmptySubDirectory()
{
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t pixels = 8, pixelBytes = 16 * 8 * 3, first = pixels + pixelBytes;
    const uint32_t bits = first + 2 + 10 * 12 + 4, sub = bits + 6;
    const Entry entries[] = {{256, 3, 1, 16}, {257, 3, 1, 8},      {258, 3, 3, bits}, {259, 3, 1, 1},
                             {262, 3, 1, 2},  {273, 4, 1, pixels}, {277, 3, 1, 3},    {278, 3, 1, 8},
                             {279, 4, 1, pixelBytes}, {330, 13, 1, sub}};
    std::vector<uint8_t> f = {'I', 'I'};
    PutLe(f, 42, 2);
    PutLe(f, first, 4);
    for (uint32_t i = 0; i < pixelBytes; ++i)
        f.push_back(uint8_t(i * 5));
    PutLe(f, 10, 2);
    for (const Entry& e : entries)
        PutLe(f, e.tag, 2), PutLe(f, e.type, 2), PutLe(f, e.count, 4), PutLe(f, e.value, 4);
    PutLe(f, 0, 4);
    for (int i = 0; i < 3; ++i)
        PutLe(f, 8, 2);
    PutLe(f, 2, 2);
    PutLe(f, 256, 2), PutLe(f, 3, 2), PutLe(f, 1, 4), PutLe(f, 16, 4);
    PutLe(f, 257, 2), PutLe(f, 3, 2), PutLe(f, 1, 4), PutLe(f, 8, 4);
    PutLe(f, 0, 4);
    return f;
}

// Such a file is saved (its sub-directory holds no image), and the TIFF OK
// writes has no SubIFDs entry, one directory, and its Exif and GPS
// directories where its entries point, holding the file's values (read
// with libtiff, not the library that wrote them).
TEST(ImagesOkCanCarry, ATiffOkWritesPointsAtNothingItDoesNotHold)
{
    TempFolder dir;
    const std::string path = dir.File("empty-sub.tif");
    WriteBytes(path, TiffWithAnEmptySubDirectory());
    {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif = image->exifData();
        exif["Exif.Photo.DateTimeOriginal"] = "2026:05:06 07:08:09";
        exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
        image->setExifData(exif);
        image->writeMetadata();
    }
    auto subDirectories = [](const std::string& p) {
        TIFF* t = TIFFOpen(p.c_str(), "r");
        EXPECT_NE(t, nullptr);
        uint16_t n = 0;
        toff_t* offsets = nullptr;
        const bool has = t && TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offsets) == 1 && n > 0;
        if (t)
            TIFFClose(t);
        return has;
    };
    ASSERT_TRUE(subDirectories(path));
    ASSERT_EQ(App::SaveBackRefusal(path), "");

    Host host;
    std::vector<std::string> boxes;
    host.messageBox = RecordBoxes(boxes);
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    layer.PixelAddress(0, 0)[0] ^= 0x60;
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    EXPECT_TRUE(boxes.empty());

    EXPECT_FALSE(subDirectories(path));
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 1);
    std::vector<uint32_t> rgba(16 * 8);
    EXPECT_EQ(TIFFReadRGBAImageOriented(t, 16, 8, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
    // The second pixel as the file held it (15, 20, 25): only the first
    // pixel's red was changed.
    EXPECT_EQ(rgba[1] & 0xffffffu, 15u | 20u << 8 | 25u << 16);
    toff_t exif = 0, gps = 0;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_EXIFIFD, &exif), 1);
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_GPSIFD, &gps), 1);
    ASSERT_EQ(TIFFReadEXIFDirectory(t, exif), 1);
    const char* date = nullptr;
    ASSERT_EQ(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &date), 1);
    EXPECT_STREQ(date, "2026:05:06 07:08:09");
    ASSERT_EQ(TIFFReadGPSDirectory(t, gps), 1);
    const char* latitudeRef = nullptr;
    ASSERT_EQ(TIFFGetField(t, GPSTAG_LATITUDEREF, &latitudeRef), 1);
    EXPECT_STREQ(latitudeRef, "N");
    TIFFClose(t);
}

} // namespace
