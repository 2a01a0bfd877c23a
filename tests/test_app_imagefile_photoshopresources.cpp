// A TIFF with Photoshop's image resources (tag 34377) saved over keeps those
// that still hold for the retouched picture, byte for byte in their order:
// its IPTC record (here its only one), paths and the clipping path's name,
// copyright flag, a resource the program does not know; and loses the
// thumbnails and the layers' state. The files are made with libtiff, the
// resources block by block in the test; what is written is read back with
// libtiff and from the file's own directory. A TIFF whose IPTC record is
// in an entry of its own, of whatever type in either byte order, opens
// with its pixels and keeps the record.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <exiv2/exiv2.hpp>

#include <string>
#include <vector>

#include "app/wx/ImagePhotoshopResources.h"
#include "app/wx/ImageSaveBack.h"
#include "support/AppTestHost.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

namespace App = VQ::Host::App;
namespace Resources = VQ::Host::App::PhotoshopResources;
using namespace VQ::Testing;

namespace {

using Bytes = std::vector<uint8_t>;

void PutBe(Bytes& out, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// One resource block as Photoshop writes it: the signature, the id, the
// name as a Pascal string padded to an even length, the data's size and
// the data padded to an even length (unless told not to pad).
Bytes Block(uint16_t id, const std::string& name, const Bytes& data, bool pad = true, const char* signature = "8BIM")
{
    Bytes b;
    b.reserve(14 + name.size() + data.size());
    b.insert(b.end(), signature, signature + 4);
    PutBe(b, id, 2);
    b.push_back(uint8_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    if ((1 + name.size()) % 2)
        b.push_back(0);
    PutBe(b, uint32_t(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    if (pad && data.size() % 2)
        b.push_back(0);
    return b;
}

Bytes Joined(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An IPTC dataset of record 2 (the application record), or of the record
// asked.
Bytes Dataset(uint8_t tag, const std::string& value, uint8_t record = 2)
{
    Bytes d = {0x1C, record, tag};
    PutBe(d, uint32_t(value.size()), 2);
    d.insert(d.end(), value.begin(), value.end());
    return d;
}

const char* const kCaption = "A portrait, retouched";

// The IPTC record: its version (4), a caption and two keywords.
Bytes Iptc()
{
    return Joined({Dataset(0, std::string("\0\4", 2)), Dataset(120, kCaption), Dataset(25, "Leipzig"),
                   Dataset(25, "portrait")});
}

// A saved path of three records of 26 bytes (the fill rule, the initial
// fill, a closed subpath of no knots), and the clipping path's name that
// names it, with its flatness.
Bytes PathRecords()
{
    Bytes p;
    for (const uint16_t selector : {6, 8, 0}) {
        PutBe(p, selector, 2);
        for (int i = 0; i < 24; ++i)
            p.push_back(uint8_t(selector == 8 && i == 1 ? 1 : 0));
    }
    return p;
}
Bytes ClippingPathName()
{
    const std::string name = "Outline";
    Bytes d = {uint8_t(name.size())};
    d.insert(d.end(), name.begin(), name.end());
    PutBe(d, 0x00010000, 4); // flatness 1.0
    return d;
}

// The blocks of such a file, in the order the file holds them, and those
// of them that still hold after a retouch, in that order.
struct PhotoshopFile {
    Bytes resources, kept;
};
struct Case {
    const char* name;
    const char* order; // libtiff's "l" or "b"
    bool iptcEntry;    // an IPTC record of its own entry too
    bool paddedToFour; // the whole padded to four bytes, as some writers do
    bool iptcPadded;   // the IPTC record with a zero after it in its block
    bool imageReady;   // a block of ImageReady's signature ("MeSa")
    bool shortTail;    // two bytes after the last block, fewer than a block takes
    bool withoutIptc = false;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

PhotoshopFile Resources(const Case& c)
{
    const Bytes layerState = Block(0x0400, "", {0, 0});
    Bytes record = Iptc();
    if (c.iptcPadded)
        record.push_back(0);
    const Bytes iptc = Block(0x0404, "", record);
    // A thumbnail: its 28-byte header, then a JPEG's start and end (odd).
    Bytes picture(28, 0);
    picture.insert(picture.end(), {0xFF, 0xD8, 0xFF, 0xD9, 0x00});
    const Bytes thumbnail = Block(0x040C, "", picture);
    const Bytes path = Block(0x07D0, "Outline", PathRecords());
    const Bytes clipping = Block(0x0BB7, "", ClippingPathName());
    const Bytes oldThumbnail = Block(0x0409, "", picture);
    const Bytes copyright = Block(0x040A, "", {1});
    const Bytes unknown = Block(0x2EE0, "Velura", {'n', 'o', 't', 'e', '!'});
    const Bytes idSeed = Block(0x0414, "", {0, 0, 0, 9});
    const Bytes slices = c.imageReady ? Block(0x1B58, "", {0, 0, 0, 1}, true, "MeSa") : Bytes();
    PhotoshopFile f;
    const Bytes& iptcKept = c.withoutIptc ? Bytes() : iptc;
    f.resources =
        Joined({layerState, iptcKept, thumbnail, path, clipping, oldThumbnail, copyright, unknown, slices, idSeed});
    f.kept = Joined({iptcKept, path, clipping, copyright, unknown, slices});
    // A writer that pads the whole to four bytes: the padding follows the
    // last block kept.
    if (c.paddedToFour) {
        const size_t padding = 4 - f.resources.size() % 4;
        f.resources.insert(f.resources.end(), padding, 0);
        f.kept.insert(f.kept.end(), padding, 0);
    }
    if (c.shortTail) {
        f.resources.insert(f.resources.end(), {0, 1});
        f.kept.insert(f.kept.end(), {0, 1});
    }
    return f;
}

// A value of n bytes at at in a TIFF's bytes, in the file's byte order.
uint32_t ValueAt(const Bytes& f, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | f[at + size_t(f[0] == 'I' ? n - 1 - i : i)];
    return v;
}

// The first directory's entry of the tag as the file holds it: where it
// lies, its type, its count and where its value lies; false when there is
// none.
struct Entry {
    size_t where = 0;
    uint16_t type = 0;
    uint32_t count = 0, at = 0;
};
bool FirstDirectoryEntry(const Bytes& f, uint16_t tag, Entry* e)
{
    const uint32_t first = ValueAt(f, 4, 4), entries = ValueAt(f, first, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = first + 2 + 12 * size_t(i);
        if (ValueAt(f, at, 2) == tag) {
            *e = {at, uint16_t(ValueAt(f, at + 2, 2)), ValueAt(f, at + 4, 4), ValueAt(f, at + 8, 4)};
            return true;
        }
    }
    return false;
}

// The IPTC record of an entry of its own and the type the entry gives it
// (none: no such entry). A LONG entry counts the record's bytes padded to
// four by fours, as Adobe's software writes it.
struct IptcEntry {
    Bytes record;
    uint16_t type = 0;
};

// Sample s of the pixel at x, y of the files written here.
uint8_t Sample(uint32_t x, uint32_t y, uint32_t s) { return uint8_t((x * 3 + s) * 5 + y * 9); }

// The entries of a w x h RGB picture, LZW-compressed in strips of 8 rows;
// and its rows.
void RgbPicture(TIFF* t, uint32_t w, uint32_t h)
{
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
}
void RgbRows(TIFF* t, uint32_t w, uint32_t h)
{
    std::vector<uint8_t> row(size_t(w) * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < row.size(); ++x)
            row[x] = Sample(x / 3, y, x % 3);
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
}

// A 40 x 24 RGB TIFF in the byte order asked, with an artist, the
// resources (unless none) and the IPTC entry asked.
void WritePhotoshopTiff(const std::string& path, const char* order, const Bytes& resources,
                        const IptcEntry& iptc = {})
{
    TIFF* t = TIFFOpen(path.c_str(), (std::string("w") + order).c_str());
    ASSERT_NE(t, nullptr);
    RgbPicture(t, 40, 24);
    TIFFSetField(t, TIFFTAG_ARTIST, "A. Photographer");
    if (!resources.empty()) {
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t(resources.size()), resources.data()), 1);
    }
    // libtiff writes this entry as bytes (UNDEFINED), one a byte; its type
    // is set in the file below.
    Bytes record = iptc.record;
    if (iptc.type == TIFF_LONG)
        record.resize((record.size() + 3) / 4 * 4, 0);
    if (iptc.type != 0) {
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(record.size()), record.data()), 1);
    }
    RgbRows(t, 40, 24);
    TIFFClose(t);
    if (iptc.type == 0 || iptc.type == TIFF_UNDEFINED)
        return;
    Bytes f = ReadBytes(path);
    Entry e;
    ASSERT_TRUE(FirstDirectoryEntry(f, 33723, &e));
    ASSERT_EQ(e.type, TIFF_UNDEFINED);
    ASSERT_EQ(e.count, record.size());
    auto put = [&](size_t at, int n, uint32_t v) {
        for (int i = 0; i < n; ++i)
            f[at + size_t(f[0] == 'I' ? i : n - 1 - i)] = uint8_t(v >> (8 * i));
    };
    put(e.where + 2, 2, iptc.type);
    if (iptc.type == TIFF_LONG)
        put(e.where + 4, 4, uint32_t(record.size() / 4));
    WriteBytes(path, f);
}

// The resources, the artist and the pixels of the TIFF at path, through
// libtiff.
struct Read {
    Bytes resources;
    std::string artist;
    std::vector<uint32_t> pixels;
    int directories = 0;
    bool iptcEntry = false;
};
Read ReadBack(const std::string& path)
{
    Read r;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr);
    if (!t)
        return r;
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(t, TIFFTAG_PHOTOSHOP, &count, &data) == 1 && data)
        r.resources.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count);
    r.iptcEntry = TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &count, &data) == 1;
    const char* artist = nullptr;
    if (TIFFGetField(t, TIFFTAG_ARTIST, &artist) == 1 && artist)
        r.artist = artist;
    r.pixels.resize(40 * 24);
    EXPECT_EQ(TIFFReadRGBAImageOriented(t, 40, 24, r.pixels.data(), ORIENTATION_TOPLEFT, 0), 1);
    r.directories = TIFFNumberOfDirectories(t);
    TIFFClose(t);
    return r;
}

class PhotoshopResourcesSaved : public ::testing::TestWithParam<Case> {};

// Saved over (twice), the file holds the blocks that still hold, byte for
// byte in their order, as an entry of bytes (UNDEFINED or BYTE) on an even
// offset, in either byte order: the IPTC record, the path, the clipping
// path's name, the copyright flag and the unknown block, without the
// thumbnails, the layers' state and the layer ids' seed; the IPTC reads
// back (its caption and both keywords), in an entry of its own only where
// it had one, the artist stays, and the picture is the old one but for its
// first pixel.
TEST_P(PhotoshopResourcesSaved, KeepThoseThatStillHoldByteForByte)
{
    const Case& c = GetParam();
    TempFolder dir;
    const std::string path = dir.File(std::string(c.name) + ".tif");
    const PhotoshopFile f = Resources(c);
    WritePhotoshopTiff(path, c.order, f.resources, c.iptcEntry ? IptcEntry{Iptc(), TIFF_UNDEFINED} : IptcEntry{});
    Read before = ReadBack(path);
    ASSERT_EQ(before.resources, f.resources);
    ASSERT_EQ(App::SaveBackRefusal(path), "");
    const Bytes& expected = f.kept;

    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        ASSERT_EQ(SaveWithItsFirstPixelChanged(path), "");
        const Read after = ReadBack(path);
        EXPECT_EQ(after.resources, expected);
        EXPECT_EQ(after.artist, "A. Photographer");
        // An IPTC entry only where the file had one.
        EXPECT_EQ(after.iptcEntry, c.iptcEntry);
        EXPECT_EQ(after.directories, 1);
        ASSERT_EQ(after.pixels.size(), before.pixels.size());
        EXPECT_NE(after.pixels[0], before.pixels[0]);
        EXPECT_TRUE(std::equal(after.pixels.begin() + 1, after.pixels.end(), before.pixels.begin() + 1));
        before.pixels = after.pixels;
        Entry e;
        const Bytes file = ReadBytes(path);
        ASSERT_TRUE(FirstDirectoryEntry(file, 34377, &e));
        EXPECT_TRUE(e.type == 1 || e.type == 7) << e.type;
        EXPECT_EQ(e.count, expected.size());
        EXPECT_EQ(e.at % 2, 0u);
        ASSERT_LE(size_t(e.at) + e.count, file.size());
        EXPECT_EQ(Bytes(file.begin() + e.at, file.begin() + e.at + e.count), expected);

        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        const Exiv2::IptcData& iptc = image->iptcData();
        if (c.withoutIptc) {
            EXPECT_TRUE(iptc.empty());
            continue;
        }
        const auto caption = iptc.findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
        ASSERT_NE(caption, iptc.end());
        EXPECT_EQ(caption->toString(), kCaption);
        std::vector<std::string> keywords;
        for (const Exiv2::Iptcdatum& d : iptc)
            if (d.key() == "Iptc.Application2.Keywords")
                keywords.push_back(d.toString());
        EXPECT_EQ(keywords, (std::vector<std::string>{"Leipzig", "portrait"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PhotoshopResourcesSaved,
                         ::testing::Values(Case{"little_endian", "l", false, false, false, false, false},
                                           Case{"big_endian", "b", false, false, false, false, false},
                                           Case{"little_endian_with_an_iptc_entry", "l", true, false, false, false,
                                                false},
                                           Case{"big_endian_with_an_iptc_entry", "b", true, false, false, false,
                                                false},
                                           Case{"big_endian_padded_to_four", "b", false, true, false, false, false},
                                           Case{"iptc_padded_in_its_block", "l", false, false, true, false, false},
                                           Case{"big_endian_with_an_imageready_block", "b", false, false, false,
                                                true, false},
                                           Case{"a_short_tail", "l", false, false, false, false, true},
                                           Case{"a_short_tail_without_iptc", "l", false, false, false, false, true,
                                                true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// An IPTC dataset as record, tag and value.
struct IptcSet {
    int record, tag;
    std::string value;
    bool operator==(const IptcSet&) const = default;
};
void PrintTo(const IptcSet& d, std::ostream* os)
{
    *os << d.record << ":" << d.tag << " of " << d.value.size() << " bytes";
}

// A record of more than 64 KiB: the application record's version, caption
// and keywords, then three datasets it does not define of 32000 bytes each;
// or the envelope record alone, its version and character set, then three
// datasets it does not define, of letters alone (no application record
// starts anywhere in them).
std::vector<IptcSet> LargeIptc(bool envelopeAlone)
{
    std::vector<IptcSet> sets;
    if (envelopeAlone) {
        sets = {{1, 0, std::string("\0\4", 2)}, {1, 90, "\x1b%G"}};
        for (int i = 0; i < 3; ++i)
            sets.push_back({1, 200 + i, std::string(32000, char('a' + i))});
        return sets;
    }
    sets = {{2, 0, std::string("\0\4", 2)}, {2, 120, kCaption}, {2, 25, "Leipzig"}, {2, 25, "portrait"}};
    for (int i = 0; i < 3; ++i) {
        std::string value(32000, 0);
        for (size_t k = 0; k < value.size(); ++k)
            value[k] = char((k * 7 + size_t(i) * 13) % 251);
        sets.push_back({2, 240 + i, value});
    }
    return sets;
}

// The datasets as a record holds them, in their order.
Bytes Encoded(const std::vector<IptcSet>& sets)
{
    Bytes record;
    for (const IptcSet& d : sets) {
        const Bytes b = Dataset(uint8_t(d.tag), d.value, uint8_t(d.record));
        record.insert(record.end(), b.begin(), b.end());
    }
    return record;
}

// The IPTC datasets Exiv2 reads from the file, in their order.
std::vector<IptcSet> DatasetsOf(const std::string& file)
{
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(file);
    image->readMetadata();
    std::vector<IptcSet> read;
    for (const Exiv2::Iptcdatum& d : image->iptcData()) {
        std::string value(size_t(d.size()), 0);
        d.copy(reinterpret_cast<Exiv2::byte*>(value.data()), Exiv2::bigEndian);
        read.push_back({int(d.record()), int(d.tag()), value});
    }
    return read;
}

// The file at path opened as the window opens it: its 40 x 24 pixels are
// those written.
void OpensWithItsPixels(const std::string& path)
{
    AppHost host;
    host.AddImage(path);
    App::Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    ASSERT_EQ(layer.bits, 8);
    ASSERT_EQ(layer.rect, (VQ::IP::Rect{0, 0, 40, 24}));
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 40; ++x)
            for (uint32_t s = 0; s < 3; ++s)
                ASSERT_EQ(layer.PixelAddress(int32_t(x), int32_t(y))[s], Sample(x, y, s)) << x << "," << y;
}

// A TIFF whose IPTC record is in an entry of its own: a large record in an
// entry of bytes, of undefined bytes or of LONGs, in either byte order.
// FreeImage's decoder took the length libtiff gives in bytes for a count
// of LONGs: in a big-endian file it swapped four times the record's bytes
// in place, past libtiff's buffer, and it looked for the application
// record through four times the record's bytes. The file opens with its
// pixels; saved over (twice), the file holds an IPTC entry whose datasets
// are the record's, in their order, and its pixels but for the first.
struct IptcCase {
    const char* name;
    const char* order;
    uint16_t type;
    bool envelopeAlone;
};
void PrintTo(const IptcCase& c, std::ostream* os) { *os << c.name; }

class TiffIptcEntry : public ::testing::TestWithParam<IptcCase> {};

TEST_P(TiffIptcEntry, OpensWithItsPixelsAndIsKept)
{
    const IptcCase& c = GetParam();
    const std::vector<IptcSet> sets = LargeIptc(c.envelopeAlone);
    const Bytes record = Encoded(sets);
    ASSERT_GT(record.size(), 65536u);

    TempFolder dir;
    const std::string path = dir.File(std::string(c.name) + ".tif");
    WritePhotoshopTiff(path, c.order, {}, IptcEntry{record, c.type});
    ASSERT_EQ(DatasetsOf(path), sets);
    OpensWithItsPixels(path);
    Read before = ReadBack(path);
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        ASSERT_EQ(SaveWithItsFirstPixelChanged(path), "");
        const Read after = ReadBack(path);
        EXPECT_TRUE(after.iptcEntry);
        EXPECT_EQ(after.artist, "A. Photographer");
        ASSERT_EQ(after.pixels.size(), before.pixels.size());
        EXPECT_NE(after.pixels[0], before.pixels[0]);
        EXPECT_TRUE(std::equal(after.pixels.begin() + 1, after.pixels.end(), before.pixels.begin() + 1));
        before.pixels = after.pixels;
        EXPECT_EQ(DatasetsOf(path), sets);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TiffIptcEntry,
                         ::testing::Values(IptcCase{"big_endian_bytes", "b", TIFF_BYTE, false},
                                           IptcCase{"big_endian_undefined", "b", TIFF_UNDEFINED, false},
                                           IptcCase{"big_endian_longs", "b", TIFF_LONG, false},
                                           IptcCase{"big_endian_envelope_alone", "b", TIFF_UNDEFINED, true},
                                           IptcCase{"little_endian_undefined", "l", TIFF_UNDEFINED, false},
                                           IptcCase{"little_endian_envelope_alone", "l", TIFF_BYTE, true}),
                         [](const ::testing::TestParamInfo<IptcCase>& i) { return std::string(i.param.name); });

// The same record in a thumbnail's directory (a 20 x 12 reduced copy in a
// sub-directory), which the decoder reads as it reads the first: the file
// opens with its pixels in either byte order.
TEST(TiffIptcEntry, InAThumbnailOpensWithItsPixels)
{
    const Bytes record = Encoded(LargeIptc(false));
    TempFolder dir;
    for (const char* order : {"b", "l"}) {
        SCOPED_TRACE(order);
        const std::string path = dir.File(std::string(order) + ".tif");
        TIFF* t = TIFFOpen(path.c_str(), (std::string("w") + order).c_str());
        ASSERT_NE(t, nullptr);
        RgbPicture(t, 40, 24);
        const uint64_t offset = 0; // libtiff fills it in
        TIFFSetField(t, TIFFTAG_SUBIFD, uint16_t(1), &offset);
        RgbRows(t, 40, 24);
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
        RgbPicture(t, 20, 12);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        ASSERT_EQ(TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(record.size()), record.data()), 1);
        RgbRows(t, 20, 12);
        TIFFClose(t);
        OpensWithItsPixels(path);
    }
}

// Resources that are no sequence of blocks: saving could not tell which of
// them still hold. Named when the file is opened, refused by OK, and left
// byte for byte.
TEST(PhotoshopResourcesUnreadable, AreNamedAndTheFileLeftAsItWas)
{
    const Bytes iptc = Block(0x0404, "", Iptc());
    Bytes pastTheEnd = Block(0x2EE0, "", {1, 2, 3, 4});
    pastTheEnd[11] = 9; // a size of 9, of the 4 bytes there
    Bytes otherSignature = Block(0x2EE0, "", {1, 2, 3, 4});
    otherSignature[0] = 'X';
    Bytes longName = Block(0x2EE0, "", {});
    longName[6] = 200; // a name longer than what follows
    const struct {
        const char* name;
        Bytes resources;
    } cases[] = {
        {"a block past the end", Joined({iptc, pastTheEnd})},
        {"a block of another signature", Joined({iptc, otherSignature, iptc})},
        {"a name past the end", Joined({iptc, longName})},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".tif");
        WritePhotoshopTiff(path, "l", c.resources);
        const Bytes before = ReadBytes(path);
        EXPECT_EQ(App::SaveBackRefusal(path),
                  "the file's Photoshop image resources cannot be read, and saving would drop them");
        const std::string shown = SaveWithItsFirstPixelChanged(path);
        EXPECT_EQ(shown.rfind("not saved: ", 0), 0u) << shown;
        EXPECT_NE(shown.find(path + ": the file's Photoshop image resources cannot be read"), std::string::npos)
            << shown;
        EXPECT_EQ(ReadBytes(path), before);
    }
}

// Which blocks are kept of a sequence, as bytes: the channels' names,
// identifiers and display information while the new file has the old one's
// samples, never the palette's count or the colour profile; a last block
// without its padding byte, and bytes after the last block too few for a
// block, as they were; nothing of an empty sequence.
TEST(PhotoshopResourcesKept, AreTheBlocksThatStillHold)
{
    const Bytes alphaNames = Block(0x03EE, "", {5, 'M', 'a', 's', 'k', 's'});
    const Bytes displayInfo = Block(0x0435, "", {0, 0, 0, 1, 0, 0});
    const Bytes paletteCount = Block(0x0416, "", {1, 0});
    const Bytes profile = Block(0x040F, "", {0, 0, 0, 0});
    const Bytes guides = Block(0x0408, "", {0, 0, 0, 1, 0, 0, 2, 64, 0, 0, 2, 64, 0, 0, 0, 0});
    const Bytes unpadded = Block(0x0BB8, "Path", {7, 7, 7}, false);
    const struct {
        const char* name;
        Bytes in;
        bool channelsKept;
        Bytes kept;
    } cases[] = {
        {"channels kept", Joined({alphaNames, paletteCount, displayInfo, guides}), true,
         Joined({alphaNames, displayInfo, guides})},
        {"channels changed", Joined({alphaNames, paletteCount, displayInfo, guides}), false, guides},
        {"a profile", Joined({profile, guides}), true, guides},
        {"a last block unpadded", Joined({guides, unpadded}), true, Joined({guides, unpadded})},
        {"a short tail", Joined({guides, Bytes{'8', 'B', 'I'}}), true, Joined({guides, Bytes{'8', 'B', 'I'}})},
        {"nothing kept, a tail", Joined({profile, Bytes{0, 1}}), true, {}},
        {"empty", {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes kept = {42};
        ASSERT_TRUE(Resources::KeptBlocks(c.in.data(), c.in.size(), c.channelsKept, &kept));
        EXPECT_EQ(kept, c.kept);
    }
}

} // namespace
