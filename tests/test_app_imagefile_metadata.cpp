// Saving over a photograph keeps its metadata: Exif (camera, date, place,
// copyright, orientation), IPTC and XMP, and its embedded colour profile.
// The source files get their metadata from Exiv2 here; the written file is
// read back with Exiv2 and compared tag by tag.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <map>

#include "app/core/AppHost.h"
#include "app/wx/ImageMetadata.h"
#include "support/AppTestHost.h"
#include "support/ImageFixtures.h"

namespace App = VQ::Host::App;
using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

// The tags a photographer would miss, with their values as text.
const std::map<std::string, std::string> kExif = {
    {"Exif.Image.Make", "Velura Test Camera Co."},
    {"Exif.Image.Model", "VT-1"},
    {"Exif.Image.Copyright", "(c) 2026 A. Photographer"},
    {"Exif.Image.Artist", "A. Photographer"},
    {"Exif.Image.Orientation", "1"},
    {"Exif.Photo.DateTimeOriginal", "2026:05:06 07:08:09"},
    {"Exif.Photo.ExposureTime", "1/125"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.GPSInfo.GPSLatitude", "51/1 20/1 1234/100"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "12/1 22/1 0/1"},
};
const std::map<std::string, std::string> kIptc = {
    {"Iptc.Application2.Byline", "A. Photographer"},
    {"Iptc.Application2.City", "Leipzig"},
    {"Iptc.Application2.Caption", "A portrait"},
};
const std::map<std::string, std::string> kXmp = {
    {"Xmp.xmp.Rating", "4"},
    {"Xmp.photoshop.Headline", "Portrait session"},
};

void AddMetadata(const std::string& path)
{
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    for (const auto& [key, value] : kExif)
        exif[key] = value;
    // Exiv2 takes text as an ASCII value unless told the tag's own type.
    exif["Exif.Image.Orientation"] = uint16_t(1);
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 125);
    exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
    Exiv2::URationalValue lat, lon;
    lat.read("51/1 20/1 1234/100");
    lon.read("12/1 22/1 0/1");
    exif["Exif.GPSInfo.GPSLatitude"] = lat;
    exif["Exif.GPSInfo.GPSLongitude"] = lon;
    image->setExifData(exif);
    Exiv2::IptcData iptc;
    for (const auto& [key, value] : kIptc)
        iptc[key] = value;
    image->setIptcData(iptc);
    Exiv2::XmpData xmp;
    for (const auto& [key, value] : kXmp)
        xmp[key] = value;
    image->setXmpData(xmp);
    image->writeMetadata();
}

struct Case {
    const char* name;
    FREE_IMAGE_FORMAT fif;
    int flags;
};

class Metadata : public ::testing::TestWithParam<Case> {};

TEST_P(Metadata, ComesBackAfterSavingOver)
{
    const Case& k = GetParam();
    TempFolder dir;
    const std::string path = dir.File(k.name);
    const std::vector<uint8_t> adobe = AdobeRgbCompatibleProfile();
    FIBITMAP* b = ColourBitmap(21, 13);
    FreeImage_CreateICCProfile(b, const_cast<uint8_t*>(adobe.data()), long(adobe.size()));
    ASSERT_TRUE(SaveAndUnload(b, k.fif, path, k.flags));
    AddMetadata(path);

    Host host;
    host.hostAlpha = true;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    // The preview sees the colours through the file's own profile (FreeImage
    // reads a TIFF's from freed memory when it also holds Exif data).
    ASSERT_NE(host.ColorProfile(), nullptr);
    EXPECT_EQ(ProfileBytes(host.ColorProfile()), adobe);
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();

    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    for (const auto& [key, value] : kExif) {
        const auto it = image->exifData().findKey(Exiv2::ExifKey(key));
        ASSERT_NE(it, image->exifData().end()) << key;
        EXPECT_EQ(it->toString(), value) << key;
    }
    for (const auto& [key, value] : kIptc) {
        const auto it = image->iptcData().findKey(Exiv2::IptcKey(key));
        ASSERT_NE(it, image->iptcData().end()) << key;
        EXPECT_EQ(it->toString(), value) << key;
    }
    for (const auto& [key, value] : kXmp) {
        const auto it = image->xmpData().findKey(Exiv2::XmpKey(key));
        ASSERT_NE(it, image->xmpData().end()) << key;
        EXPECT_EQ(it->toString(), value) << key;
    }

    // The Adobe RGB profile, as the file stores it.
    ASSERT_TRUE(image->iccProfileDefined());
    const Exiv2::DataBuf* icc = image->iccProfile();
    EXPECT_EQ(std::vector<uint8_t>(icc->pData_, icc->pData_ + icc->size_), adobe);
    // And the pixels as they were: a TIFF read by libtiff itself, since
    // FreeImage's decoder reads freed memory on such a file.
    if (k.fif == FIF_JPEG)
        return;
    FIBITMAP* original = ColourBitmap(21, 13);
    std::vector<uint32_t> raster(21 * 13);
    FIBITMAP* rgb = nullptr;
    if (k.fif == FIF_TIFF) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        ASSERT_EQ(w, 21u);
        ASSERT_EQ(h, 13u);
        ASSERT_TRUE(TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_BOTLEFT, 0));
        TIFFClose(t);
    } else {
        FIBITMAP* written = FreeImage_Load(k.fif, path.c_str(), 0);
        ASSERT_NE(written, nullptr);
        rgb = FreeImage_ConvertTo24Bits(written);
        FreeImage_Unload(written);
        ASSERT_EQ(FreeImage_GetWidth(rgb), 21u);
        ASSERT_EQ(FreeImage_GetHeight(rgb), 13u);
    }
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 21; ++x) {
            const uint8_t* want = FreeImage_GetScanLine(original, y) + 3 * x;
            uint8_t got[3];
            if (rgb) {
                const uint8_t* p = FreeImage_GetScanLine(rgb, y) + 3 * x;
                got[0] = p[FI_RGBA_RED], got[1] = p[FI_RGBA_GREEN], got[2] = p[FI_RGBA_BLUE];
            } else {
                const uint32_t v = raster[size_t(y) * 21 + size_t(x)];
                got[0] = uint8_t(TIFFGetR(v)), got[1] = uint8_t(TIFFGetG(v)), got[2] = uint8_t(TIFFGetB(v));
            }
            EXPECT_EQ(got[0], want[FI_RGBA_RED]) << x << "," << y;
            EXPECT_EQ(got[1], want[FI_RGBA_GREEN]) << x << "," << y;
            EXPECT_EQ(got[2], want[FI_RGBA_BLUE]) << x << "," << y;
        }
    if (rgb)
        FreeImage_Unload(rgb);
    FreeImage_Unload(original);
}

INSTANTIATE_TEST_SUITE_P(Formats, Metadata,
                         ::testing::Values(Case{"tif", FIF_TIFF, 0}, Case{"png", FIF_PNG, 0},
                                           Case{"jpg", FIF_JPEG, JPEG_QUALITYSUPERB}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

uint32_t Le(const std::vector<uint8_t>& f, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | f[at + size_t(i)];
    return v;
}
void PutLe(std::vector<uint8_t>& f, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        f.push_back(uint8_t(v >> (8 * i)));
}

// A 21 x 13 RGB TIFF (little-endian, one strip after the header) with a
// maker and an artist, written by libtiff.
void WritePlainTiff(const std::string& path, const std::vector<uint8_t>& photoshopDocument = {})
{
    TIFF* t = TIFFOpen(path.c_str(), "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 21);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 13);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 13);
    TIFFSetField(t, TIFFTAG_MAKE, "Velura Test Camera Co.");
    TIFFSetField(t, TIFFTAG_ARTIST, "A. Photographer");
    if (!photoshopDocument.empty())
        TIFFSetField(t, TIFFTAG_IMAGESOURCEDATA, uint32_t(photoshopDocument.size()), photoshopDocument.data());
    std::vector<uint8_t> row(21 * 3);
    for (uint32_t y = 0; y < 13; ++y) {
        for (size_t x = 0; x < row.size(); ++x)
            row[x] = uint8_t(x * 3 + y * 17);
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    TIFFClose(t);
}

// Where libtiff puts the first strip of the files it writes: after the header.
constexpr uint32_t kFirstStrip = 8;

// What an added entry's value of one offset names: a directory nothing
// else names, the bytes of a directory but for an entry of a type the
// format does not define or whose value would lie past the file's end (no
// directory), or the places the walk of the file reaches.
enum class Names {
    ADirectoryOfItsOwn,
    ADirectoryButForAnEntrysType,
    ADirectoryButForAnEntrysValue,
    TheFirstDirectory,
    TheFirstStrip,
    TheMakersName,
    Nothing
};
struct Added {
    uint16_t tag, type;
    Names names;
    uint32_t value = 0; // for Names::Nothing
};

// The file's first directory moved to the end of the file with the added
// entries among its own in tag order (the values too long for an entry
// stay where they were), after
// a directory of one entry that nothing but the added entries name and
// two that are not directories.
void AddEntries(const std::string& path, const std::vector<Added>& added)
{
    std::vector<uint8_t> f = ReadBytes(path);
    ASSERT_EQ(f[0], 'I');
    const uint32_t first = Le(f, 4, 4), entries = Le(f, first, 2);
    struct Entry {
        uint32_t tag, type, count, value;
    };
    std::vector<Entry> all;
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = first + 2 + 12 * size_t(i);
        all.push_back({Le(f, at, 2), Le(f, at + 2, 2), Le(f, at + 4, 4), Le(f, at + 8, 4)});
    }
    auto valueOf = [&](uint32_t tag) {
        return std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.tag == tag; })->value;
    };
    // Where the first strip starts, and where the maker's name (too long for
    // its entry) stands.
    const uint32_t strip = valueOf(273), maker = valueOf(271);
    ASSERT_EQ(strip, kFirstStrip);
    if (f.size() % 2)
        f.push_back(0);
    const uint32_t own = uint32_t(f.size());
    PutLe(f, 1, 2), PutLe(f, 256, 2), PutLe(f, 3, 2), PutLe(f, 1, 4), PutLe(f, 4, 4), PutLe(f, 0, 4);
    const uint32_t undefinedType = uint32_t(f.size());
    PutLe(f, 1, 2), PutLe(f, 256, 2), PutLe(f, 99, 2), PutLe(f, 1, 4), PutLe(f, 4, 4), PutLe(f, 0, 4);
    const uint32_t valuePastTheEnd = uint32_t(f.size());
    PutLe(f, 1, 2), PutLe(f, 270, 2), PutLe(f, 2, 2), PutLe(f, 16, 4), PutLe(f, 0x7fffff00, 4), PutLe(f, 0, 4);
    const uint32_t moved = uint32_t(f.size());
    for (const Added& a : added) {
        const uint32_t value = a.names == Names::ADirectoryOfItsOwn              ? own
                               : a.names == Names::ADirectoryButForAnEntrysType  ? undefinedType
                               : a.names == Names::ADirectoryButForAnEntrysValue ? valuePastTheEnd
                               : a.names == Names::TheFirstDirectory             ? moved
                               : a.names == Names::TheFirstStrip                 ? strip
                               : a.names == Names::TheMakersName                 ? maker
                                                                                 : a.value;
        all.push_back({a.tag, a.type, 1, value});
    }
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    PutLe(f, uint32_t(all.size()), 2);
    for (const Entry& e : all)
        PutLe(f, e.tag, 2), PutLe(f, e.type, 2), PutLe(f, e.count, 4), PutLe(f, e.value, 4);
    PutLe(f, 0, 4);
    for (int i = 0; i < 4; ++i)
        f[4 + size_t(i)] = uint8_t(moved >> (8 * i));
    WriteBytes(path, f);
}

// The tags of the first directory libtiff does not know, as it lists them.
std::vector<uint32_t> UnknownTags(TIFF* t)
{
    std::vector<uint32_t> tags;
    for (int i = 0; i < TIFFGetTagListCount(t); ++i)
        tags.push_back(TIFFGetTagListEntry(t, i));
    return tags;
}

struct Pointer {
    const char* name;
    Added entry;
    std::vector<Added> beside = {}; // further entries, dropped or not by their own tags
};
void PrintTo(const Pointer& p, std::ostream* os) { *os << p.name; }

class EntriesIntoTheOldFile : public ::testing::TestWithParam<Pointer> {};

// A TIFF whose first directory holds an entry that points at data in the
// file (a directory, the first strip, another entry's value) is saved, and the file OK writes,
// read back with libtiff, holds no such entry, while every other tag
// stays: the maker and artist, two private entries of one value, a LONG
// that points nowhere (9: within the strip, where nothing starts) and a
// SHORT, two LONGs that name bytes that are no directory (an entry of an
// undefined type, or one whose value would lie past the file's end), and
// an image number whose value happens to be where the strip starts: a tag
// of a meaning of its own, not a pointer.
TEST_P(EntriesIntoTheOldFile, AreNotCarriedIntoTheFileOkWrites)
{
    const Added& pointer = GetParam().entry;
    const uint16_t kPrivateLong = 64200, kPrivateShort = 64201, kImageNumber = 37393;
    const uint16_t kNotForItsType = 64202, kNotForItsValue = 64203;
    TempFolder dir;
    const std::string path = dir.File("pointer.tif");
    WritePlainTiff(path);
    std::vector<Added> added = {pointer,
                                {kPrivateLong, 4, Names::Nothing, 9},
                                {kPrivateShort, 3, Names::Nothing, 7},
                                {kNotForItsType, 4, Names::ADirectoryButForAnEntrysType},
                                {kNotForItsValue, 4, Names::ADirectoryButForAnEntrysValue},
                                {kImageNumber, 4, Names::Nothing, kFirstStrip}};
    added.insert(added.end(), GetParam().beside.begin(), GetParam().beside.end());
    AddEntries(path, added);
    // The values kept, as the file holds them.
    const uint16_t kept[] = {kPrivateLong, kPrivateShort, kNotForItsType, kNotForItsValue, kImageNumber};
    auto valuesOf = [&](TIFF* t) {
        std::vector<uint32_t> values;
        for (const uint16_t tag : kept) {
            uint32_t count = 0;
            void* value = nullptr;
            EXPECT_EQ(TIFFGetField(t, tag, &count, &value), 1) << tag;
            EXPECT_EQ(count, 1u) << tag;
            values.push_back(!value        ? ~0u
                             : tag == kPrivateShort ? *static_cast<uint16_t*>(value)
                                                    : *static_cast<uint32_t*>(value));
        }
        return values;
    };
    std::vector<uint32_t> before;
    {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        const std::vector<uint32_t> tags = UnknownTags(t);
        ASSERT_NE(std::find(tags.begin(), tags.end(), pointer.tag), tags.end());
        before = valuesOf(t);
        TIFFClose(t);
    }
    ASSERT_EQ(before[0], 9u);
    ASSERT_EQ(before[1], 7u);
    ASSERT_EQ(before[4], kFirstStrip);

    ASSERT_EQ(SaveWithItsFirstPixelChanged(path), "");

    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    const std::vector<uint32_t> tags = UnknownTags(t);
    EXPECT_EQ(std::find(tags.begin(), tags.end(), pointer.tag), tags.end()) << pointer.tag;
    EXPECT_EQ(valuesOf(t), before);
    const char* text = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_MAKE, &text), 1);
    EXPECT_STREQ(text, "Velura Test Camera Co.");
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_ARTIST, &text), 1);
    EXPECT_STREQ(text, "A. Photographer");
    EXPECT_EQ(TIFFNumberOfDirectories(t), 1);
    TIFFClose(t);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EntriesIntoTheOldFile,
    ::testing::Values(Pointer{"kodak_directory", {33424, 4, Names::ADirectoryOfItsOwn}},
                      Pointer{"global_parameters_as_long", {400, 4, Names::ADirectoryOfItsOwn}},
                      Pointer{"global_parameters_as_directory", {400, 13, Names::ADirectoryOfItsOwn}},
                      Pointer{"private_long_naming_the_first_directory", {64123, 4, Names::TheFirstDirectory}},
                      Pointer{"private_long_naming_the_first_strip", {64123, 4, Names::TheFirstStrip}},
                      Pointer{"private_long_naming_another_entrys_value", {64123, 4, Names::TheMakersName}},
                      Pointer{"private_long_naming_kodaks_directory",
                              {64123, 4, Names::ADirectoryOfItsOwn},
                              {{33424, 4, Names::ADirectoryOfItsOwn}}},
                      Pointer{"private_directory_nothing_else_names", {64123, 13, Names::ADirectoryOfItsOwn}},
                      Pointer{"private_long_naming_a_directory_nothing_else_names",
                              {64123, 4, Names::ADirectoryOfItsOwn}}),
    [](const ::testing::TestParamInfo<Pointer>& i) { return std::string(i.param.name); });

// Photoshop's document data, which holds a layered file's layers, is never
// carried into a new file, whatever else is.
TEST(PhotoshopDocumentData, IsNeverCarriedIntoANewFile)
{
    TempFolder dir;
    const std::string source = dir.File("layers.tif"), written = dir.File("new.tif");
    static const char kDocument[] = "Adobe Photoshop Document Data Block\0MIB8ryaL\4\0\0\0\375\377\0\0";
    WritePlainTiff(source, std::vector<uint8_t>(kDocument, kDocument + sizeof kDocument - 1));
    WritePlainTiff(written);
    {
        TIFF* t = TIFFOpen(written.c_str(), "r+");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_MAKE, "");
        TIFFSetField(t, TIFFTAG_ARTIST, "");
        TIFFClose(t);
    }
    std::string why;
    ASSERT_TRUE(App::CarryMetadata(source, written, {}, &why)) << why;
    TIFF* t = TIFFOpen(written.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t count = 0;
    void* data = nullptr;
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_IMAGESOURCEDATA, &count, &data), 0);
    const char* text = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_ARTIST, &text), 1);
    EXPECT_STREQ(text, "A. Photographer");
    TIFFClose(t);
}

} // namespace
