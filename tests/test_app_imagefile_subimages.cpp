// Files whose pictures the writer cannot all carry: a TIFF whose photograph
// lies in a sub-directory (SubIFDs) beneath a reduced-resolution first
// directory, a TIFF with a reduced copy in a sub-directory or after it in
// its chain (its thumbnail, not a page), a camera's raw
// file (a DNG, Canon's layout on a TIFF header, a raw file's name, a raw
// format of its own). Each is named when it is opened, refused by OK and by
// the batch, and left byte for byte with its modification time. A TIFF OK
// does write carries no pointer to a sub-directory, and its Exif and GPS
// directories are where its entries say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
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

// A TIFF of the pictures in its chain of directories, in the byte order
// asked ("l" or "b"), as a scanner or camera writes a photograph followed
// by its thumbnails.
void WriteChain(const std::string& path, const std::vector<Picture>& chain, const char* order = "l")
{
    TIFF* t = TIFFOpen(path.c_str(), (std::string("w") + order).c_str());
    ASSERT_NE(t, nullptr);
    for (const Picture& p : chain) {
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
// The photograph with its thumbnail next in the chain (either byte order),
// with two of them, and, not a thumbnail, a reduced copy of its own size or
// a smaller page not marked reduced after it, or a page before the thumbnail.
void ThumbnailInTheChain(const std::string& path) { WriteChain(path, {kPhotograph, kPreview}); }
void ThumbnailInABigEndianChain(const std::string& path) { WriteChain(path, {kPhotograph, kPreview}, "b"); }
void TwoThumbnailsInTheChain(const std::string& path)
{
    WriteChain(path, {kPhotograph, {128, 96, true}, kPreview});
}
void FullSizeReducedCopyInTheChain(const std::string& path) { WriteChain(path, {kPhotograph, {512, 384, true}}); }
void SmallerPageInTheChain(const std::string& path) { WriteChain(path, {kPhotograph, {64, 48, false}}); }
void PageAndThumbnailInTheChain(const std::string& path)
{
    WriteChain(path, {kPhotograph, {512, 384, false}, kPreview});
}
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
void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
};

// A little-endian directory of the entries (in tag order) at the end of f,
// pointing at next; its offset.
uint32_t PutDirectory(std::vector<uint8_t>& f, const std::vector<Entry>& entries, uint32_t next = 0)
{
    const uint32_t at = uint32_t(f.size());
    PutLe(f, entries.size(), 2);
    for (const Entry& e : entries)
        PutLe(f, e.tag, 2), PutLe(f, e.type, 2), PutLe(f, e.count, 4), PutLe(f, e.value, 4);
    PutLe(f, next, 4);
    return at;
}

// The entries of a width x height grey image of one strip at pixels.
std::vector<Entry> GreyImage(uint32_t width, uint32_t height, uint32_t pixels)
{
    return {{256, 3, 1, width}, {257, 3, 1, height}, {258, 3, 1, 8},           {259, 3, 1, 1},
            {262, 3, 1, 1},     {273, 4, 1, pixels}, {278, 3, 1, height},      {279, 4, 1, width * height}};
}

// Canon's raw layout, as its raw files are made: "CR", its version (2, 0)
// and the offset of the raw image's directory after the 8 bytes of the
// TIFF header, the first directory (a 16 x 8 preview) right after, and
// the raw image's directory last in the chain.
void CanonLayout(const std::string& path)
{
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 16, 0, 0, 0, 'C', 'R', 2, 0, 0, 0, 0, 0};
    const uint32_t first = 16, pixels = first + 2 + 8 * 12 + 4, raw = pixels + 16 * 8;
    const uint32_t rawPixels = raw + 2 + 8 * 12 + 4;
    ASSERT_EQ(PutDirectory(f, GreyImage(16, 8, pixels), raw), first);
    for (uint32_t i = 0; i < 16 * 8; ++i)
        f.push_back(uint8_t(i));
    ASSERT_EQ(PutDirectory(f, GreyImage(32, 4, rawPixels)), raw);
    for (uint32_t i = 0; i < 32 * 4; ++i)
        f.push_back(uint8_t(3 * i));
    for (int i = 0; i < 4; ++i)
        f[12 + size_t(i)] = uint8_t(raw >> (8 * i));
    WriteBytes(path, f);
}
// One 16 x 8 grey image whose directory follows a header of 16 bytes: "CR",
// Canon's raw version (2 and minor) and the offset rawAt. Canon's layout
// when the offset names a directory the file holds (here the one image's
// own) and the version is 2.0.
void SixteenByteHeader(const std::string& path, uint8_t minor, uint32_t rawAt)
{
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 16, 0, 0, 0, 'C', 'R', 2, minor};
    PutLe(f, rawAt, 4);
    const uint32_t pixels = 16 + 2 + 8 * 12 + 4;
    ASSERT_EQ(PutDirectory(f, GreyImage(16, 8, pixels)), 16u);
    for (uint32_t i = 0; i < 16 * 8; ++i)
        f.push_back(uint8_t(i * 7));
    WriteBytes(path, f);
}
void CanonHeaderNamingItsDirectory(const std::string& path) { SixteenByteHeader(path, 0, 16); }
void CanonMarkerOfAnotherVersion(const std::string& path) { SixteenByteHeader(path, 1, 16); }
void CanonMarkerNamingNoDirectory(const std::string& path) { SixteenByteHeader(path, 0, 0x7fff0000); }

// An Olympus raw file's header: a signature of its own ("IIRO"), so no
// TIFF; what follows does not matter to the program.
void OlympusRaw(const std::string& path)
{
    std::vector<uint8_t> bytes(4096, 0x5a);
    const uint8_t header[8] = {'I', 'I', 'R', 'O', 8, 0, 0, 0};
    std::memcpy(bytes.data(), header, sizeof header);
    WriteBytes(path, bytes);
}

// A photograph of 16 bits a sample, 320 x 452, with its own 160 x 226
// thumbnail (8 bits) in a sub-directory.
void SixteenBitWithItsThumbnail(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const Picture photograph{320, 452, false}, thumbnail{160, 226, true};
    PutPicture(t, photograph);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    toff_t offset = 0;
    TIFFSetField(t, TIFFTAG_SUBIFD, uint16_t(1), &offset);
    std::vector<uint16_t> row(size_t(photograph.width) * 3);
    for (uint32_t y = 0; y < photograph.height; ++y) {
        for (uint32_t x = 0; x < row.size(); ++x)
            row[x] = uint16_t(x * 131 + y * 257);
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    PutPicture(t, thumbnail);
    PutRows(t, thumbnail);
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    TIFFClose(t);
}
// A copy of the photograph's own size in a sub-directory, a smaller image
// not marked as a reduced copy, and one marked so but larger than the
// photograph: none of them its thumbnail.
void FullSizeCopyBeneath(const std::string& path) { WriteTiff(path, kPhotograph, {{512, 384, false}}, false); }
void SmallerImageNotMarkedReduced(const std::string& path) { WriteTiff(path, kPhotograph, {{64, 48, false}}, false); }
void LargerImageMarkedReduced(const std::string& path) { WriteTiff(path, kPhotograph, {{640, 400, true}}, false); }

// A 16 x 8 grey TIFF whose sub-directory holds no image (a width and a
// height alone) and points on, in its own chain, at a directory that does:
// a 16 x 8 grey image of its own. Made byte by byte: libtiff writes no
// chain beneath a sub-directory.
void ImageChainedAfterAnEmptySubDirectory(const std::string& path)
{
    std::vector<uint8_t> f = {'I', 'I', 42, 0};
    const uint32_t pixels = 8, first = pixels + 16 * 8, sub = first + 2 + 9 * 12 + 4, chained = sub + 2 + 2 * 12 + 4;
    const uint32_t chainedPixels = chained + 2 + 8 * 12 + 4;
    PutLe(f, first, 4);
    for (uint32_t i = 0; i < 16 * 8; ++i)
        f.push_back(uint8_t(i * 2));
    std::vector<Entry> entries = GreyImage(16, 8, pixels);
    entries.push_back({330, 13, 1, sub});
    ASSERT_EQ(PutDirectory(f, entries), first);
    ASSERT_EQ(PutDirectory(f, {{256, 3, 1, 16}, {257, 3, 1, 8}}, chained), sub);
    ASSERT_EQ(PutDirectory(f, GreyImage(16, 8, chainedPixels)), chained);
    for (uint32_t i = 0; i < 16 * 8; ++i)
        f.push_back(uint8_t(255 - i));
    WriteBytes(path, f);
}

// Photoshop's document data as it keeps it in a TIFF (ImageSourceData):
// its signature, then tagged blocks in the file's byte order (in a
// little-endian file the signature and key reversed), a pattern block of
// 6 bytes padded to 8 before the layers' block, which opens with the
// count (negative: the first alpha channel holds the transparency).
std::vector<uint8_t> PhotoshopDocument(bool little, int layers)
{
    static const char kSignature[] = "Adobe Photoshop Document Data Block";
    std::vector<uint8_t> d(kSignature, kSignature + sizeof kSignature);
    auto put = [&](const char* four) {
        for (int i = 0; i < 4; ++i)
            d.push_back(uint8_t(four[little ? 3 - i : i]));
    };
    auto number = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            d.push_back(uint8_t(v >> (8 * (little ? i : bytes - 1 - i))));
    };
    put("8BIM"), put("Patt"), number(6, 4);
    d.insert(d.end(), {1, 2, 3, 4, 5, 6, 0, 0});
    if (layers != 0) {
        put("8BIM"), put("Layr"), number(4, 4);
        number(uint32_t(layers) & 0xffff, 2), number(0, 2);
    }
    return d;
}
void TiffWithPhotoshopDocument(const std::string& path, bool little, int layers)
{
    TIFF* t = TIFFOpen(path.c_str(), little ? "wl" : "wb");
    ASSERT_NE(t, nullptr);
    const Picture p{32, 16, false};
    PutPicture(t, p);
    const std::vector<uint8_t> document = PhotoshopDocument(little, layers);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_IMAGESOURCEDATA, uint32_t(document.size()), document.data()), 1);
    PutRows(t, p);
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    TIFFClose(t);
}
void PhotoshopLayersLittleEndian(const std::string& path) { TiffWithPhotoshopDocument(path, true, -3); }
void PhotoshopLayerBigEndian(const std::string& path) { TiffWithPhotoshopDocument(path, false, 1); }
void PhotoshopDocumentWithoutLayers(const std::string& path) { TiffWithPhotoshopDocument(path, true, 0); }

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
const char* const kThumbnail = "the file holds a thumbnail of its photograph in a sub-directory, which saving would drop";
const char* const kChainThumbnail =
    "the file holds a thumbnail of its photograph in its second directory, which saving would drop";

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
                      Case{"reduced_copy_in_a_subdirectory", "reduced.tif", ReducedCopyBeneath, kThumbnail, true},
                      Case{"reduced_copy_beneath_a_looping_chain", "loop.tif", ReducedCopyBeneathALoop, kThumbnail,
                           true},
                      Case{"reduced_copy_beneath_a_damaged_chain", "damaged.tif", ReducedCopyBeneathADamagedDirectory,
                           kThumbnail, true},
                      Case{"sixteen_bit_with_its_thumbnail_in_a_subdirectory", "thumb16.tif", SixteenBitWithItsThumbnail,
                           kThumbnail, true},
                      Case{"thumbnail_in_the_second_directory", "thumb-chain.tif", ThumbnailInTheChain,
                           kChainThumbnail, true},
                      Case{"thumbnail_in_the_second_directory_big_endian", "thumb-chain-be.tif",
                           ThumbnailInABigEndianChain, kChainThumbnail, true},
                      Case{"two_thumbnails_in_the_chain", "thumbs-chain.tif", TwoThumbnailsInTheChain,
                           "the file holds 2 thumbnails of its photograph in the directories after its own, which "
                           "saving would drop",
                           true},
                      Case{"full_size_reduced_copy_in_the_chain", "copy-chain.tif", FullSizeReducedCopyInTheChain,
                           "the file holds 2 pages, and only the first could be saved", true},
                      Case{"smaller_page_in_the_chain", "page-chain.tif", SmallerPageInTheChain,
                           "the file holds 2 pages, and only the first could be saved", true},
                      Case{"page_and_thumbnail_in_the_chain", "pages-chain.tif", PageAndThumbnailInTheChain,
                           "the file holds 3 pages, and only the first could be saved", true},
                      Case{"full_size_copy_in_a_subdirectory", "copy.tif", FullSizeCopyBeneath, kOneSubImage, true},
                      Case{"smaller_image_not_marked_reduced", "smaller.tif", SmallerImageNotMarkedReduced,
                           kOneSubImage, true},
                      Case{"larger_image_marked_reduced", "larger.tif", LargerImageMarkedReduced, kOneSubImage, true},
                      Case{"image_chained_after_an_empty_subdirectory", "chained.tif", ImageChainedAfterAnEmptySubDirectory,
                           kOneSubImage, true},
                      Case{"photoshop_layers_little_endian", "layers-le.tif", PhotoshopLayersLittleEndian,
                           "the file holds 3 Photoshop layers, which saving would merge into one flat image", true},
                      Case{"photoshop_layer_big_endian", "layers-be.tif", PhotoshopLayerBigEndian,
                           "the file holds 1 Photoshop layer, which saving would merge into one flat image", true},
                      Case{"photoshop_document_without_layers", "document.tif", PhotoshopDocumentWithoutLayers,
                           "the file holds Photoshop's document data (where it keeps layers), which saving would drop",
                           true},
                      Case{"dng", "camera.dng", Dng, kRawViewed, true},
                      Case{"dng_named_tif", "camera.tif", Dng, kRawViewed, true},
                      Case{"dng_of_sensor_data", "phone.dng", SensorDng, kRawSensorViewed, true},
                      Case{"canon_layout_named_tif", "canon.tif", CanonLayout, kRawViewed, true},
                      Case{"canon_header_naming_its_one_directory", "canon-one.tif", CanonHeaderNamingItsDirectory,
                           kRawViewed, true},
                      Case{"plain_tiff_named_nef", "plain.nef", PlainTiff, kRawViewed, true},
                      Case{"olympus_raw", "olympus.orf", OlympusRaw, kRawNotOpened, false},
                      Case{"olympus_raw_named_tif", "olympus.tif", OlympusRaw, kRawNotOpened, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A TIFF as ImageMagick or tiffcp writes it, its first strip right after
// the header: its first pixel (67, 82, 2) reads "CR" and Canon's raw
// version where a raw file keeps them. With directoryAfter, the next
// pixels go on as Canon's header would (a zero, then the offset of the
// file's own first directory), so that only the place of the first
// directory tells it from a raw file.
void Olive(const std::string& path, bool directoryAfter)
{
    const Picture p{24, 8, false};
    auto write = [&](uint32_t directory) {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        PutPicture(t, p);
        const uint8_t start[9] = {67, 82, 2, 0, uint8_t(directory), uint8_t(directory >> 8), uint8_t(directory >> 16),
                                  uint8_t(directory >> 24), 9};
        std::vector<uint8_t> row(size_t(p.width) * 3);
        for (uint32_t y = 0; y < p.height; ++y) {
            for (size_t x = 0; x < row.size(); ++x)
                row[x] = y == 0 && x < (directoryAfter ? 9u : 3u) ? start[x] : uint8_t(x * 5 + y * 11);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
        TIFFClose(t);
    };
    write(0);
    const std::vector<uint8_t> first = ReadBytes(path);
    const uint32_t directory = first[4] | first[5] << 8 | first[6] << 16 | uint32_t(first[7]) << 24;
    write(directory);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), first.size());
    ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 11),
              (std::vector<uint8_t>{uint8_t(directory), uint8_t(directory >> 8), uint8_t(directory >> 16),
                                    uint8_t(directory >> 24), 'C', 'R', 2}));
    if (directoryAfter) {
        ASSERT_EQ(std::memcmp(bytes.data() + 12, bytes.data() + 4, 4), 0);
    }
}
void OliveTiff(const std::string& path) { Olive(path, false); }
void OliveTiffNamingItsDirectory(const std::string& path) { Olive(path, true); }
// A reduced copy alone in its file, as a TIFF split into its images leaves
// the thumbnail that followed the photograph.
void LoneReducedCopy(const std::string& path) { WriteTiff(path, {32, 16, true}, {}, false); }
// A TIFF with Photoshop's image resources (a resolution record) and no
// document data.
void PhotoshopResourcesAlone(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const Picture p{32, 16, false};
    PutPicture(t, p);
    const uint8_t resources[] = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16, 0, 72, 0, 0, 0, 1,
                                 0,   1,   0,   72,  0,    0,    0, 1, 0, 1, 0, 1};
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(sizeof resources), resources), 1);
    PutRows(t, p);
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
    TIFFClose(t);
}

struct Saved {
    const char* name;
    void (*make)(const std::string&);
};
void PrintTo(const Saved& c, std::ostream* os) { *os << c.name; }

class TiffsOkSaves : public ::testing::TestWithParam<Saved> {};

// None of these is taken for a file OK cannot carry: OK writes it, and
// the written file read back with libtiff holds the image with only the
// changed pixel changed, and its subfile type as it was.
TEST_P(TiffsOkSaves, AreWrittenWithTheirOwnImage)
{
    TempFolder dir;
    const std::string path = dir.File("saved.tif");
    GetParam().make(path);
    ASSERT_EQ(App::SaveBackRefusal(path), "");
    auto read = [](const std::string& p, uint32_t* subfileType) {
        TIFF* t = TIFFOpen(p.c_str(), "r");
        EXPECT_NE(t, nullptr);
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        *subfileType = 0;
        TIFFGetField(t, TIFFTAG_SUBFILETYPE, subfileType);
        std::vector<uint32_t> rgba(size_t(w) * h);
        EXPECT_EQ(TIFFReadRGBAImageOriented(t, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0), 1);
        TIFFClose(t);
        return rgba;
    };
    uint32_t typeBefore = 0, typeAfter = 0;
    const std::vector<uint32_t> before = read(path, &typeBefore);

    ASSERT_EQ(SaveWithItsFirstPixelChanged(path), "");

    const std::vector<uint32_t> after = read(path, &typeAfter);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after[0], before[0]);
    EXPECT_TRUE(std::equal(after.begin() + 1, after.end(), before.begin() + 1));
    EXPECT_EQ(typeAfter, typeBefore);
}

INSTANTIATE_TEST_SUITE_P(Files, TiffsOkSaves,
                         ::testing::Values(Saved{"plain", PlainTiff}, Saved{"olive", OliveTiff},
                                           Saved{"olive_naming_its_directory", OliveTiffNamingItsDirectory},
                                           Saved{"canon_marker_of_another_version", CanonMarkerOfAnotherVersion},
                                           Saved{"canon_marker_naming_no_directory", CanonMarkerNamingNoDirectory},
                                           Saved{"lone_reduced_copy", LoneReducedCopy},
                                           Saved{"photoshop_resources_alone", PhotoshopResourcesAlone}),
                         [](const ::testing::TestParamInfo<Saved>& i) { return std::string(i.param.name); });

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

    ASSERT_EQ(SaveWithItsFirstPixelChanged(path), "");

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
