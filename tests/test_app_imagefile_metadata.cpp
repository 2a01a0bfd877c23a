// Saving over a photograph keeps its metadata: Exif (camera, date, place,
// copyright, orientation), IPTC and XMP, and its embedded colour profile.
// The source files get their metadata from Exiv2 here; the written file is
// read back with Exiv2 and compared tag by tag.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <lcms2.h>
#include <tiffio.h>

#include <map>

#include "app/core/AppHost.h"
#include "support/ImageFixtures.h"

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

} // namespace
