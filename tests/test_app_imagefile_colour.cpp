// Colour-managed float images with alpha: the colours go through the
// embedded profile to sRGB, the alpha is kept as it was, value for value,
// on reading and on saving back. The expectation is Little CMS's transform
// of the colours alone.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstring>

#include "app/core/AppHost.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

float Channel(int x, int y, int c)
{
    if (c == 3) // transparent, half and opaque pixels, and values between
        return float((x * 37 + y * 11) % 101) / 100.0f;
    return float((x * 13 + y * 29 + c * 50) % 97) / 96.0f;
}

TEST(ColourManagedFloat, AlphaIsKeptThroughReadingAndSavingOver)
{
    // Sizes where the rows do not fill whole vectors.
    for (const auto& [w, h] : {std::pair{9, 5}, std::pair{1, 7}, std::pair{17, 2}}) {
        TempFolder dir;
        const std::string path = dir.File("f.tif");
        const std::vector<uint8_t> adobe = AdobeRgbCompatibleProfile();
        FIBITMAP* b = FreeImage_AllocateT(FIT_RGBAF, w, h);
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    reinterpret_cast<float*>(FreeImage_GetScanLine(b, i))[4 * x + c] = Channel(x, h - 1 - i, c);
        FreeImage_CreateICCProfile(b, const_cast<uint8_t*>(adobe.data()), long(adobe.size()));
        ASSERT_TRUE(SaveAndUnload(b, FIF_TIFF, path));

        Host host;
        host.hostAlpha = true;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
        ASSERT_EQ(layer.bits, 32);
        EXPECT_TRUE(layer.alpha);
        EXPECT_TRUE(IsSrgb(host.ColorProfile()));

        const FloatToSrgb toSrgb(adobe);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float in[3] = {Channel(x, y, 0), Channel(x, y, 1), Channel(x, y, 2)}, out[3];
                toSrgb(in, out);
                const float* px = reinterpret_cast<const float*>(layer.PixelAddress(x, y));
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(px[c], out[c], 1e-5) << x << "," << y << "," << c;
                EXPECT_EQ(px[3], Channel(x, y, 3)) << x << "," << y;
            }

        ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
        FIBITMAP* written = FreeImage_Load(FIF_TIFF, path.c_str(), 0);
        ASSERT_NE(written, nullptr);
        ASSERT_EQ(FreeImage_GetImageType(written), FIT_RGBAF);
        for (int y = 0; y < h; ++y) {
            const float* row = reinterpret_cast<const float*>(FreeImage_GetScanLine(written, h - 1 - y));
            for (int x = 0; x < w; ++x) {
                const float* px = reinterpret_cast<const float*>(layer.PixelAddress(x, y));
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(row[4 * x + c], px[c]) << x << "," << y << "," << c;
            }
        }
        const FIICCPROFILE* icc = FreeImage_GetICCProfile(written);
        ASSERT_TRUE(icc && icc->size > 0);
        cmsHPROFILE embedded = cmsOpenProfileFromMem(icc->data, cmsUInt32Number(icc->size));
        EXPECT_TRUE(IsSrgb(embedded));
        cmsCloseProfile(embedded);
        FreeImage_Unload(written);
    }
}

// An embedded profile whose header names a colour space Little CMS has no
// name for (a damaged or hostile file) describes nothing the preview can
// use: the image reads as stored, without a profile. (libpng refuses to
// write such a profile, so TIFF and JPEG carry it here.)
TEST(EmbeddedProfiles, AnUnknownColourSpaceIsNotUsed)
{
    std::vector<uint8_t> odd = AdobeRgbCompatibleProfile();
    ASSERT_GT(odd.size(), 20u);
    const uint8_t space[4] = {0xae, 0xc1, 0x42, 0x20};
    std::memcpy(odd.data() + 16, space, 4);
    for (FREE_IMAGE_FORMAT fif : {FIF_TIFF, FIF_JPEG}) {
        SCOPED_TRACE(FreeImage_GetFormatFromFIF(fif));
        TempFolder dir;
        const std::string path = dir.File(std::string("odd.") + FreeImage_GetFormatFromFIF(fif));
        const int w = 9, h = 4;
        FIBITMAP* b = FreeImage_Allocate(w, h, 24);
        for (int y = 0; y < h; ++y)
            std::memset(FreeImage_GetScanLine(b, y), 40 * y + 20, size_t(w) * 3);
        FreeImage_CreateICCProfile(b, odd.data(), long(odd.size()));
        ASSERT_TRUE(SaveAndUnload(b, fif, path, fif == FIF_JPEG ? JPEG_QUALITYSUPERB : 0));
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
        EXPECT_EQ(host.ColorProfile(), nullptr);
        // Rows top-down: the bottom bitmap row (20) is the layer's last.
        // JPEG's block transform rings a few levels between the bands.
        const int tolerance = fif == FIF_JPEG ? 6 : 0;
        EXPECT_NEAR(layer.PixelAddress(4, h - 1)[0], 20, tolerance);
        EXPECT_NEAR(layer.PixelAddress(4, 0)[1], 40 * (h - 1) + 20, tolerance);
    }
}

// A PNG's profile comes from its iCCP chunk (FreeImage's decoder does not
// read it); a chunk whose checksum does not match is not used, and the
// image still reads.
TEST(EmbeddedProfiles, APngProfileIsReadFromItsChunkWhenItsChecksumHolds)
{
    const std::vector<uint8_t> adobe = AdobeRgbCompatibleProfile();
    TempFolder dir;
    const std::string path = dir.File("p.png");
    FIBITMAP* b = FreeImage_Allocate(5, 3, 24);
    FreeImage_CreateICCProfile(b, const_cast<uint8_t*>(adobe.data()), long(adobe.size()));
    ASSERT_TRUE(SaveAndUnload(b, FIF_PNG, path));
    {
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
        ASSERT_NE(host.ColorProfile(), nullptr);
        EXPECT_EQ(ProfileBytes(host.ColorProfile()), adobe);
    }
    // The chunk's last checksum byte changed.
    std::vector<uint8_t> bytes = ReadBytes(path);
    const std::string type = "iCCP";
    const auto at = std::search(bytes.begin(), bytes.end(), type.begin(), type.end());
    ASSERT_NE(at, bytes.end());
    const size_t start = size_t(at - bytes.begin());
    const uint32_t length = uint32_t(bytes[start - 4]) << 24 | uint32_t(bytes[start - 3]) << 16 |
                            uint32_t(bytes[start - 2]) << 8 | bytes[start - 1];
    bytes[start + 4 + length + 3] ^= 0x5a;
    WriteBytes(path, bytes);
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(host.ColorProfile(), nullptr);
}

} // namespace
