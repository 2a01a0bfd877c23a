// Image files made here, read into layers, checked against the values that
// were written (or against Little CMS for colour-managed files) and written
// back in their own format.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

// Builds image files in a temporary folder, loads them through a host into a layer and compares
// the samples with known values, then in many tests writes the layer back and inspects the file.
// Pattern is the common source of truth: MakeBitmap stores it in a bitmap, Expected recomputes it,
// and ExpectPattern compares the two through Sample and At. Colour-managed tests run Little CMS
// beside the reader instead. A test adds the path to its host before a layer loads it. This host
// asks for alpha, so even a 24-bit file gives a layer that reports alpha, while tests on a plain
// Host do without.
class AppHost : public Host {
public:
    AppHost() { hostAlpha = true; }
};

// A source colour for pixel (x, y) of channel c: distinct per pixel and
// channel, over the whole range of the depth.
uint32_t Pattern(int x, int y, int c, int bits)
{
    // 8 bits: a smooth ramp, so that a JPEG keeps it closely.
    if (bits == 8)
        return static_cast<uint32_t>(x * 5 + y * 11 + c * 40) % 256;
    // Scrambles neighbouring pixels over the 16-bit range: at y = 0, c = 0, x = 1 gives 36889, and
    // x = 2 gives 73778, which wraps to 8242. The cast comes before the multiplication, so the
    // product is unsigned; even at 1003 x 701 it stays far below the 32-bit limit.
    return (static_cast<uint32_t>(x * 37 + y * 101 + c * 59) * 997u) % 65536;
}

template <class T>
T At(const Layer& l, int x, int y, int c)
{
    // T must match the layer's depth, since the offset counts samples of T: channel 2 of a 16-bit
    // pixel starts 4 bytes in. Copying the bytes avoids reading through a pointer of another type
    // or alignment.
    T v;
    std::memcpy(&v, l.PixelAddress(x, y) + c * sizeof(T), sizeof(T));
    return v;
}

// Makes an RGB(A) bitmap of the given type filled from Pattern.
FIBITMAP* MakeBitmap(FREE_IMAGE_TYPE type, int bpp, int w, int h)
{
    // The caller owns the bitmap; the tests hand it to SaveAndUnload, some after attaching a
    // profile.
    FIBITMAP* b = FreeImage_AllocateT(type, w, h, bpp);
    for (int i = 0; i < h; ++i) {
        uint8_t* row = FreeImage_GetScanLine(b, i);
        const int y = h - 1 - i;
        for (int x = 0; x < w; ++x) {
            if (type == FIT_BITMAP) {
                uint8_t* p = row + x * (bpp / 8);
                // The byte order of 8-bit pixels depends on how FreeImage was built, so its index
                // constants are used. The 16-bit and float types store red first, so there the
                // channel number is the index.
                p[FI_RGBA_RED] = static_cast<uint8_t>(Pattern(x, y, 0, 8));
                p[FI_RGBA_GREEN] = static_cast<uint8_t>(Pattern(x, y, 1, 8));
                p[FI_RGBA_BLUE] = static_cast<uint8_t>(Pattern(x, y, 2, 8));
                if (bpp == 32)
                    p[FI_RGBA_ALPHA] = static_cast<uint8_t>(Pattern(x, y, 3, 8));
            } else if (type == FIT_RGB16 || type == FIT_RGBA16) {
                const int n = type == FIT_RGB16 ? 3 : 4;
                // The cast comes before the offset, so x * n steps over whole samples, not bytes.
                auto* p = reinterpret_cast<uint16_t*>(row) + x * n;
                for (int c = 0; c < n; ++c)
                    p[c] = static_cast<uint16_t>(Pattern(x, y, c, 16));
            } else {
                const int n = type == FIT_RGBF ? 3 : 4;
                auto* p = reinterpret_cast<float*>(row) + x * n;
                // Floats carry the 8-bit ramp scaled to 0..1. Expected does the same float
                // division, so a lossless round trip can be compared with tolerance 0.
                for (int c = 0; c < n; ++c)
                    p[c] = static_cast<float>(Pattern(x, y, c, 8)) / 255.0f;
            }
        }
    }
    return b;
}

// One round trip: how the file is made and what the layer must then hold.
struct RgbCase {
    // Also the end of the file name, so it has to finish with the right extension: "16.png"
    // becomes image.16.png.
    const char* name;
    FREE_IMAGE_FORMAT fif;
    FREE_IMAGE_TYPE type;
    // Bits per whole pixel, unlike layerBits: a float RGB file has 96 here and 32 there.
    int bpp;
    int flags;
    int layerBits;
    // When false the layer still has four channels, and the fourth is expected to be opaque.
    bool fileAlpha;
    int tolerance; // the codec's own loss (JPEG)
};

class RgbFiles : public ::testing::TestWithParam<RgbCase> {};

double Expected(int x, int y, int c, const RgbCase& k)
{
    // Opaque is the top of the layer's range: 255, 65535 or 1.0.
    if (c == 3 && !k.fileAlpha)
        return k.layerBits == 8 ? 255 : k.layerBits == 16 ? 65535 : 1.0;
    if (k.type == FIT_RGBF || k.type == FIT_RGBAF)
        return Pattern(x, y, c, 8) / 255.0f;
    // The ramp and the scrambled pattern are different functions, not scaled versions of each
    // other, so the choice here has to agree with what MakeBitmap stored for the type.
    return Pattern(x, y, c, k.layerBits == 16 ? 16 : 8);
}

double Sample(const Layer& l, int x, int y, int c)
{
    // The depth picks the type to read. A double holds all three kinds exactly, so the comparison
    // adds no rounding.
    if (l.bits == 8)
        return At<uint8_t>(l, x, y, c);
    if (l.bits == 16)
        return At<uint16_t>(l, x, y, c);
    return At<float>(l, x, y, c);
}

void ExpectPattern(const Layer& l, const RgbCase& k, int w, int h)
{
    // These checks come first because the loop reads pixels by this depth and size. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(l.bits, k.layerBits);
    ASSERT_EQ(l.channels, 4);
    ASSERT_EQ(l.rect, (VQ::IP::Rect{0, 0, w, h}));
    // Every channel outside the tolerance is counted, but only the first five are printed, so a
    // wholly wrong image does not flood the log. A difference equal to the tolerance passes.
    int bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                if (std::abs(Sample(l, x, y, c) - Expected(x, y, c, k)) > k.tolerance && bad++ < 5)
                    ADD_FAILURE() << k.name << " at " << x << "," << y << " channel " << c << ": "
                                  << Sample(l, x, y, c) << " vs " << Expected(x, y, c, k);
    EXPECT_EQ(bad, 0);
}

TEST_P(RgbFiles, ReadIntoItsDepthAndWriteBackInItsFormat)
{
    const RgbCase& k = GetParam();
    TempFolder dir;
    const std::string path = dir.File(std::string("image.") + k.name);
    // Small enough that the 8-bit ramp never wraps in the colour channels: the largest value is 18
    // * 5 + 6 * 11 + 2 * 40 = 236. A jump from 255 to 0 would cost a JPEG more than its tolerance.
    const int w = 19, h = 7;
    ASSERT_TRUE(SaveAndUnload(MakeBitmap(k.type, k.bpp, w, h), k.fif, path, k.flags));

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    // The streamed messages are taken only when the assertion fails, so on success they stay in
    // the host for the check at the end.
    ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) << host.TakeMessages();
    ExpectPattern(layer, k, w, h);
    EXPECT_TRUE(layer.alpha);
    EXPECT_EQ(host.GetImageBounds(), (VQ::IP::Rect{0, 0, w, h}));

    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    // The second byte of a raw colour anymap is '6', from its "P6" mark.
    if (k.fif == FIF_PPMRAW) // FreeImage's detector names every anymap a bitmap
        EXPECT_EQ(ReadBytes(path).at(1), '6');
    else
        EXPECT_EQ(FreeImage_GetFileType(path.c_str()), k.fif);
    Layer again(&host);
    ASSERT_TRUE(again.LoadImage(Layer::kCurrentImage, 1.0f, true));
    // Each further encoding may add the codec's loss again: the JPEG case allows 6, then 12, then
    // 18 levels. Lossless cases stay at 0 throughout.
    RgbCase twice = k;
    twice.tolerance = k.tolerance * 2;
    ExpectPattern(again, twice, w, h);

    // Written from a scratch layer whose memory the encoder takes over.
    Layer scratch(&host);
    // Allocated to match the loaded layer, so the overlap that is copied is the whole image. The
    // scratch layer is not read again after the write; the result is checked by loading the file.
    scratch.AllocateLike(layer);
    scratch.CopyOverlap(layer);
    ASSERT_TRUE(host.WriteScratchImage(scratch)) << host.TakeMessages();
    Layer third(&host);
    ASSERT_TRUE(third.LoadImage(Layer::kCurrentImage, 1.0f, true));
    twice.tolerance = k.tolerance * 3;
    ExpectPattern(third, twice, w, h);
    // Neither the three loads nor the two writes may have left a message, even though they all
    // returned success.
    EXPECT_EQ(host.TakeMessages(), "");
}

// The names contain dots, which googletest does not accept in a test name, so they pass through
// CaseNameOf first.
INSTANTIATE_TEST_SUITE_P(
    Formats, RgbFiles,
    ::testing::Values(RgbCase{"png", FIF_PNG, FIT_BITMAP, 24, 0, 8, false, 0},
                      RgbCase{"rgba.png", FIF_PNG, FIT_BITMAP, 32, 0, 8, true, 0},
                      RgbCase{"16.png", FIF_PNG, FIT_RGB16, 48, 0, 16, false, 0},
                      RgbCase{"16a.png", FIF_PNG, FIT_RGBA16, 64, 0, 16, true, 0},
                      RgbCase{"tif", FIF_TIFF, FIT_BITMAP, 24, 0, 8, false, 0},
                      RgbCase{"16.tif", FIF_TIFF, FIT_RGB16, 48, 0, 16, false, 0},
                      RgbCase{"float.tif", FIF_TIFF, FIT_RGBF, 96, 0, 32, false, 0},
                      RgbCase{"floata.tif", FIF_TIFF, FIT_RGBAF, 128, 0, 32, true, 0},
                      RgbCase{"jpg", FIF_JPEG, FIT_BITMAP, 24, JPEG_QUALITYSUPERB, 8, false, 6},
                      RgbCase{"bmp", FIF_BMP, FIT_BITMAP, 24, 0, 8, false, 0},
                      RgbCase{"ppm", FIF_PPMRAW, FIT_BITMAP, 24, PNM_SAVE_RAW, 8, false, 0}),
    [](const ::testing::TestParamInfo<RgbCase>& i) { return CaseNameOf(i.param.name); });

// A TIFF is written in its own compression: FreeImage's LZW default does
// not replace the file's none.
TEST(ImageFiles, TiffKeepsItsCompression)
{
    TempFolder dir;
    const std::string path = dir.File("a.tif");
    ASSERT_TRUE(SaveAndUnload(MakeBitmap(FIT_BITMAP, 24, 8, 8), FIF_TIFF, path, TIFF_NONE));
    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
    ASSERT_TRUE(host.WriteCurrentImage(layer));
    // libtiff reads the tag straight from the file, so the check does not depend on FreeImage or
    // on the reader under test.
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    // Zero is not COMPRESSION_NONE, so a tag that cannot be fetched fails the comparison below.
    uint16_t compression = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(t);
    EXPECT_EQ(compression, COMPRESSION_NONE);
}

// Palettised and grey files read as RGBA; transparency becomes alpha.
TEST(ImageFiles, PalettisedGifAndGreyPng)
{
    TempFolder dir;
    AppHost host;
    {
        FIBITMAP* b = FreeImage_Allocate(6, 4, 8);
        RGBQUAD* pal = FreeImage_GetPalette(b);
        // The initialiser follows the member order blue, green, red: blue is i * 3 and red is i *
        // 7, which is why the checks below look for index * 7 in channel 0.
        for (int i = 0; i < 256; ++i)
            pal[i] = {static_cast<BYTE>(i * 3), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 7), 0};
        // Each of the 24 pixels gets its own index, counted from the bottom row, so a swapped or
        // flipped pixel shows up.
        for (int i = 0; i < 4; ++i)
            for (int x = 0; x < 6; ++x)
                FreeImage_GetScanLine(b, i)[x] = static_cast<BYTE>(x + 6 * i);
        BYTE table[256];
        std::fill(std::begin(table), std::end(table), 255);
        table[5] = 0; // index 5 is transparent
        FreeImage_SetTransparencyTable(b, table, 256);
        ASSERT_TRUE(SaveAndUnload(b, FIF_GIF, dir.File("p.gif")));
    }
    host.AddImage(dir.File("p.gif"));
    Layer l(&host);
    ASSERT_TRUE(l.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    ASSERT_EQ(l.bits, 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            // Turns the row around again: the pixel x = 5, y = 3 has index 5, the transparent one,
            // and index 0 is at the bottom left.
            const int index = x + 6 * (3 - y);
            EXPECT_EQ(At<uint8_t>(l, x, y, 0), uint8_t((index * 7) & 255)) << x << "," << y;
            EXPECT_EQ(At<uint8_t>(l, x, y, 1), uint8_t(255 - index));
            EXPECT_EQ(At<uint8_t>(l, x, y, 2), uint8_t(index * 3));
            EXPECT_EQ(At<uint8_t>(l, x, y, 3), index == 5 ? 0 : 255);
        }
    // Written back as a GIF with a palette of the image's own colours.
    ASSERT_TRUE(host.WriteCurrentImage(l)) << host.TakeMessages();
    // The type is detected from the file's content, so a file in another format under the same
    // name would fail.
    EXPECT_EQ(FreeImage_GetFileType(dir.File("p.gif").c_str()), FIF_GIF);
    Layer back(&host);
    ASSERT_TRUE(back.LoadImage(0, 1.0f, true));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            // The transparent pixel stays transparent; its colour is no one's.
            EXPECT_EQ(At<uint8_t>(back, x, y, 3), At<uint8_t>(l, x, y, 3)) << x << "," << y;
            // The alpha test in the loop condition skips all colours of the transparent pixel. The
            // others may move by up to 8 levels, as they have gone through a newly made palette.
            for (int c = 0; c < 3 && At<uint8_t>(l, x, y, 3) != 0; ++c)
                EXPECT_NEAR(At<uint8_t>(back, x, y, c), At<uint8_t>(l, x, y, c), 8) << x << "," << y << "," << c;
        }

    // Grey 8 and 16-bit PNG, the first with a grey profile: the profile is
    // not an RGB profile, so it is dropped and the values stay as stored.
    const std::vector<uint8_t> grey = GreyProfile();
    for (int bits : {8, 16}) {
        FIBITMAP* g = bits == 8 ? FreeImage_Allocate(5, 3, 8) : FreeImage_AllocateT(FIT_UINT16, 5, 3);
        if (bits == 8) {
            // An even ramp from black to white makes the index equal to the grey value, so the
            // stored bytes can be compared directly with the layer.
            RGBQUAD* pal = FreeImage_GetPalette(g);
            for (int i = 0; i < 256; ++i)
                pal[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
        }
        for (int i = 0; i < 3; ++i)
            for (int x = 0; x < 5; ++x) {
                // The largest values are 40 * 4 + 2 = 162 and 12000 * 4 + 2 = 48002, so neither
                // depth wraps.
                if (bits == 8)
                    FreeImage_GetScanLine(g, i)[x] = BYTE(40 * x + i);
                else
                    reinterpret_cast<uint16_t*>(FreeImage_GetScanLine(g, i))[x] = uint16_t(12000 * x + i);
            }
        // Only the 8-bit file gets the profile; the 16-bit one has none. Both must end with no
        // profile in the host.
        if (bits == 8)
            FreeImage_CreateICCProfile(g, const_cast<uint8_t*>(grey.data()), long(grey.size()));
        const std::string path = dir.File("grey" + std::to_string(bits) + ".png");
        ASSERT_TRUE(SaveAndUnload(g, FIF_PNG, path));
        Host plain;
        plain.AddImage(path);
        Layer gl(&plain);
        ASSERT_TRUE(gl.LoadImage(0, 1.0f, true));
        ASSERT_EQ(gl.bits, bits);
        EXPECT_EQ(plain.ColorProfile(), nullptr);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                for (int c = 0; c < 3; ++c) {
                    // The grey value has to appear in all three colour channels. The bottom row
                    // was written as i = 0, hence 2 - y.
                    if (bits == 8)
                        EXPECT_EQ(At<uint8_t>(gl, x, y, c), 40 * x + (2 - y));
                    else
                        EXPECT_EQ(At<uint16_t>(gl, x, y, c), 12000 * x + (2 - y));
                }
    }
}

// An RGB image with an Adobe RGB profile keeps its values and its profile,
// and the written file carries the same profile again.
TEST(ImageFiles, AdobeRgbProfileIsKept)
{
    TempFolder dir;
    const std::vector<uint8_t> adobe = AdobeRgbCompatibleProfile();
    FIBITMAP* b = MakeBitmap(FIT_BITMAP, 24, 9, 5);
    // The profile is attached before saving so that it is embedded in the file. The cast is needed
    // because FreeImage's parameter is not const.
    FreeImage_CreateICCProfile(b, const_cast<uint8_t*>(adobe.data()), long(adobe.size()));
    const std::string path = dir.File("adobe.tif");
    ASSERT_TRUE(SaveAndUnload(b, FIF_TIFF, path));
    AppHost host;
    host.AddImage(path);
    Layer l(&host);
    ASSERT_TRUE(l.LoadImage(0, 1.0f, true));
    // Tolerance 0: an 8-bit image is not converted, since its own profile stays with it.
    ExpectPattern(l, RgbCase{"adobe", FIF_TIFF, FIT_BITMAP, 24, 0, 8, false, 0}, 9, 5);
    ASSERT_NE(host.ColorProfile(), nullptr);
    // Compared byte for byte, so a profile that merely describes the same colours is not enough.
    EXPECT_EQ(ProfileBytes(host.ColorProfile()), adobe);
    ASSERT_TRUE(host.WriteCurrentImage(l));
    // Only the header and its metadata are needed to see the embedded profile, so the pixels are
    // not decoded.
    FIBITMAP* w = FreeImage_Load(FIF_TIFF, path.c_str(), FIF_LOAD_NOPIXELS);
    // The profile data belongs to the bitmap, so the bitmap is unloaded only after the comparison.
    const FIICCPROFILE* icc = FreeImage_GetICCProfile(w);
    ASSERT_TRUE(icc && icc->data);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(icc->data), static_cast<uint8_t*>(icc->data) + icc->size),
              adobe);
    FreeImage_Unload(w);
}

// A float image with a profile is converted to sRGB on reading, so that the
// sRGB profile the writer embeds matches its pixels.
TEST(ImageFiles, FloatWithProfileReadsAsSrgb)
{
    TempFolder dir;
    const std::vector<uint8_t> adobe = AdobeRgbCompatibleProfile();
    const int w = 6, h = 3;
    FIBITMAP* b = MakeBitmap(FIT_RGBF, 96, w, h);
    FreeImage_CreateICCProfile(b, const_cast<uint8_t*>(adobe.data()), long(adobe.size()));
    const std::string path = dir.File("f.tif");
    ASSERT_TRUE(SaveAndUnload(b, FIF_TIFF, path));
    AppHost host;
    host.AddImage(path);
    Layer l(&host);
    ASSERT_TRUE(l.LoadImage(0, 1.0f, true));
    ASSERT_EQ(l.bits, 32);
    // The host must report the space the pixels are in now, not the one the file named.
    EXPECT_TRUE(IsSrgb(host.ColorProfile()));

    // The reference conversion starts from the same profile bytes that were embedded in the file.
    const FloatToSrgb toSrgb(adobe);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float in[3], out[3];
            for (int c = 0; c < 3; ++c)
                in[c] = float(Pattern(x, y, c, 8)) / 255.0f;
            toSrgb(in, out);
            // The margin covers float rounding only. An unconverted Adobe RGB value would miss it
            // wherever the two spaces differ.
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(At<float>(l, x, y, c), out[c], 1e-5) << x << "," << y << "," << c;
            EXPECT_EQ(At<float>(l, x, y, 3), 1.0f);
        }

    ASSERT_TRUE(host.WriteCurrentImage(l));
    FIBITMAP* written = FreeImage_Load(FIF_TIFF, path.c_str(), FIF_LOAD_NOPIXELS);
    const FIICCPROFILE* icc = FreeImage_GetICCProfile(written);
    ASSERT_TRUE(icc && icc->size > 0);
    // Opened from memory that the bitmap owns, so the profile is closed first and the bitmap
    // unloaded after it.
    cmsHPROFILE embedded = cmsOpenProfileFromMem(icc->data, cmsUInt32Number(icc->size));
    EXPECT_TRUE(IsSrgb(embedded));
    cmsCloseProfile(embedded);
    FreeImage_Unload(written);
}

// CMYK pixels of the test: blocks of 8 x 8 of one colour.
std::vector<uint8_t> CmykBlocks(int w, int h)
{
    // Cyan, magenta, yellow and black, where 255 is full ink. The list has bare paper, single inks
    // and mixtures.
    const uint8_t inks[][4] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 200, 30, 0}, {20, 40, 180, 10}, {0, 0, 0, 255},
                               {100, 60, 0, 40}};
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // The colour moves on by one per block across and by two per block down. At x = 16, y = 8 the
    // index is 2 + 2 * 1 = 4, pure black. JPEG codes blocks of 8 x 8 samples, so each block is
    // flat and loses very little.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(&px[(size_t(y) * w + x) * 4], inks[((x / 8) + 2 * (y / 8)) % 6], 4);
    return px;
}

TEST(ImageFiles, CmykJpegWithProfileReadsAsSrgb)
{
    TempFolder dir;
    const int w = 24, h = 16;
    const std::vector<uint8_t> cmyk = CmykBlocks(w, h), profile = CmykProfile();
    const std::string path = dir.File("cmyk.jpg");
    WriteCmykJpeg(path, w, h, cmyk, profile);
    AppHost host;
    host.AddImage(path);
    Layer l(&host);
    ASSERT_TRUE(l.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    ASSERT_EQ(l.bits, 8);
    EXPECT_TRUE(IsSrgb(host.ColorProfile()));

    cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE dst = cmsCreate_sRGBProfile();
    // The expected colours come from the original inks, not from the decoded JPEG. The intent must
    // match the reader's, as another one could shift colours beyond the margin.
    cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_CMYK_8, dst, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    int bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t out[3];
            cmsDoTransform(t, &cmyk[(size_t(y) * w + x) * 4], out, 1);
            // Adds one for each channel that is more than 2 levels out, so a failure gives a count
            // instead of a line per sample.
            for (int c = 0; c < 3; ++c)
                bad += std::abs(At<uint8_t>(l, x, y, c) - out[c]) > 2; // JPEG's rounding of the inks
            EXPECT_EQ(At<uint8_t>(l, x, y, 3), 255);
        }
    EXPECT_EQ(bad, 0);
    cmsDeleteTransform(t);
    cmsCloseProfile(src);
    cmsCloseProfile(dst);

    // Saving over it would turn it into RGB: refused, the file kept.
    const std::vector<uint8_t> before = ReadBytes(path);
    EXPECT_FALSE(host.WriteCurrentImage(l));
    // A search that may match only at position 0 is a "starts with" test; the reason after the
    // path is left open.
    EXPECT_EQ(host.TakeMessages().rfind("Unable to save " + path, 0), 0u);
    EXPECT_EQ(ReadBytes(path), before);
}

TEST(ImageFiles, CmykTiff16ReadsAsSrgbAtItsDepthOrEightBitsInPreview)
{
    TempFolder dir;
    const int w = 5, h = 3;
    std::vector<uint16_t> samples(size_t(w) * h * 4);
    // Spreads the inks over the 16-bit range: sample 9 is 71271, which wraps to 5735.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t((i * 7919u) % 65536u);
    const std::vector<uint8_t> profile = CmykProfile();
    const std::string path = dir.File("cmyk16.tif");
    WriteCmykTiff(path, w, h, 16, samples.data(), profile);

    cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE dst = cmsCreate_sRGBProfile();
    for (bool preview : {false, true}) {
        // A new host for each pass, with the preview flag set before the file is read, so that
        // nothing carries over from the other depth.
        AppHost host;
        host.preview8Bit = preview;
        host.AddImage(path);
        Layer l(&host);
        ASSERT_TRUE(l.ReadImageFile(0, true)) << host.TakeMessages();
        ASSERT_EQ(l.bits, preview ? 8 : 16);
        // The preview reference goes from 16-bit ink to 8-bit RGB in one transform. The comparison
        // below is exact, so going through 16-bit RGB first and rounding again could differ by a
        // level.
        cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_CMYK_16, dst, preview ? TYPE_RGB_8 : TYPE_RGB_16,
                                             INTENT_PERCEPTUAL, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint16_t out16[3];
                uint8_t out8[3];
                // Both branches of the conditional need one common type, which the cast to void*
                // gives.
                cmsDoTransform(t, &samples[(size_t(y) * w + x) * 4], preview ? static_cast<void*>(out8) : out16, 1);
                for (int c = 0; c < 3; ++c) {
                    if (preview)
                        EXPECT_EQ(At<uint8_t>(l, x, y, c), out8[c]);
                    else
                        EXPECT_EQ(At<uint16_t>(l, x, y, c), out16[c]);
                }
                if (preview)
                    EXPECT_EQ(At<uint8_t>(l, x, y, 3), 255);
                else
                    EXPECT_EQ(At<uint16_t>(l, x, y, 3), 65535);
            }
        // The transform depends on the preview depth and lives for one pass; the two profiles
        // serve both passes and are closed after the loop.
        cmsDeleteTransform(t);
        EXPECT_TRUE(IsSrgb(host.ColorProfile()));
    }
    cmsCloseProfile(src);
    cmsCloseProfile(dst);
}

// CMYK whose profile is missing, or is not a CMYK profile: no transform is
// run; the decoder's own conversion is taken as sRGB.
TEST(ImageFiles, CmykWithoutUsableProfileFallsBackToSrgb)
{
    TempFolder dir;
    const int w = 4, h = 2;
    // Zero means no ink, so all pixels start as white paper.
    std::vector<uint8_t> samples(size_t(w) * h * 4, 0);
    samples[0] = 255; // one cyan pixel
    // No profile at all, a valid profile for another colour space, and 64 bytes that are no
    // profile. The same path is written anew for each.
    for (const auto& profile : {std::vector<uint8_t>{}, GreyProfile(), std::vector<uint8_t>(64, 7)}) {
        const std::string path = dir.File("cmyk.tif");
        WriteCmykTiff(path, w, h, 8, samples.data(), profile);
        AppHost host;
        host.AddImage(path);
        Layer l(&host);
        ASSERT_TRUE(l.ReadImageFile(0, true)) << host.TakeMessages();
        ASSERT_EQ(l.bits, 8);
        EXPECT_TRUE(IsSrgb(host.ColorProfile()));
        EXPECT_EQ(At<uint8_t>(l, 0, 0, 0), 0);   // cyan: no red
        EXPECT_EQ(At<uint8_t>(l, 1, 0, 0), 255); // no ink: white
        EXPECT_EQ(At<uint8_t>(l, 1, 0, 3), 255);
    }
}

// Files that cannot be read: a clear message, the layer and the file
// unchanged.
TEST(ImageFiles, UnreadableFilesGiveAMessageAndChangeNothing)
{
    TempFolder dir;
    const std::string good = dir.File("good.png");
    ASSERT_TRUE(SaveAndUnload(MakeBitmap(FIT_BITMAP, 24, 40, 30), FIF_PNG, good));
    std::vector<uint8_t> bytes = ReadBytes(good);
    // Half of the file keeps the signature and the header but loses image data.
    std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
    std::vector<uint8_t> corrupt = bytes;
    // A PNG's signature and header chunk take the first 33 bytes, so starting at 40 leaves them
    // whole and damages what follows. XOR with a non-zero value changes every byte it touches.
    for (size_t i = 40; i < corrupt.size(); i += 3)
        corrupt[i] ^= 0x5a;
    WriteBytes(dir.File("truncated.png"), truncated);
    WriteBytes(dir.File("corrupt.png"), corrupt);
    WriteBytes(dir.File("text.png"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    WriteBytes(dir.File("empty.jpg"), {});
    const std::vector<std::string> names = {"truncated.png", "corrupt.png", "text.png", "empty.jpg", "missing.png", ""};
    for (const std::string& name : names) {
        // The last entry stands for the folder itself: a path that exists but is not a file.
        const std::string path = name.empty() ? dir.Path() : dir.File(name);
        const std::vector<uint8_t> before = ReadBytes(path);
        AppHost host;
        host.AddImage(path);
        Layer l(&host);
        // The layer already holds memory and a size, so the checks below can show that a failed
        // load neither frees nor replaces them.
        l.Allocate({0, 0, 2, 2}, 8);
        uint8_t* data = l.data;
        EXPECT_FALSE(l.LoadImage(0, 1.0f, true)) << path;
        EXPECT_EQ(l.data, data);
        EXPECT_EQ(l.rect, (VQ::IP::Rect{0, 0, 2, 2}));
        const std::string message = host.TakeMessages();
        EXPECT_EQ(message.rfind("Unable to read " + path + ": ", 0), 0u) << message;
        // There must be some reason after the colon, whatever its wording.
        EXPECT_GT(message.size(), ("Unable to read " + path + ": ").size());
        EXPECT_EQ(ReadBytes(path), before);
        // Without a readable header the image counts as empty.
        if (name != "truncated.png" && name != "corrupt.png") {
            // A second host asks for the bounds without an earlier load, so the message it reports
            // comes from that question alone. The truncated and corrupt files are left out because
            // their headers still give a size.
            Host other;
            other.AddImage(path);
            EXPECT_EQ(other.GetImageBounds(), (VQ::IP::Rect{0, 0, 0, 0}));
            EXPECT_NE(other.TakeMessages(), "");
        }
    }
}

// A format that can be read but not written: "Unable to save", the file as
// it was.
TEST(ImageFiles, UnwritableFormatIsReportedAndTheFileKept)
{
    TempFolder dir;
    const std::string path = dir.File("p.pcx");
    WritePcx(path);
    const std::vector<uint8_t> before = ReadBytes(path);
    AppHost host;
    host.AddImage(path);
    Layer l(&host);
    ASSERT_TRUE(l.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    // The load must succeed first, so that the refusal below is about writing and not about
    // reading.
    EXPECT_EQ(l.rect, (VQ::IP::Rect{0, 0, 4, 2}));
    EXPECT_FALSE(host.WriteCurrentImage(l));
    // Compared in full, so it also shows that the load before it left no message of its own.
    EXPECT_EQ(host.TakeMessages(), "Unable to save " + path + ": the program cannot write PCX files");
    EXPECT_EQ(ReadBytes(path), before);
    // And no temporary file is left beside it.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

// The header alone gives the size, without decoding.
TEST(ImageFiles, SizeFromTheHeader)
{
    TempFolder dir;
    const std::string path = dir.File("s.tif");
    ASSERT_TRUE(SaveAndUnload(MakeBitmap(FIT_RGBA16, 64, 33, 17), FIF_TIFF, path));
    AppHost host;
    host.AddImage(path);
    Layer header(&host);
    // With false as the second argument only the description is filled in: size and depth are set
    // while the pixel pointer stays null.
    ASSERT_TRUE(header.ReadImageFile(0, false));
    EXPECT_EQ(header.data, nullptr);
    EXPECT_EQ(header.rect, (VQ::IP::Rect{0, 0, 33, 17}));
    EXPECT_EQ(header.bits, 16);
    EXPECT_EQ(host.GetImageBounds(), (VQ::IP::Rect{0, 0, 33, 17}));
}

// Reduced loads are 8-bit RGBA of the truncated size.
TEST(ImageFiles, ScaledLoadsAreEightBit)
{
    TempFolder dir;
    const std::string path = dir.File("s16.png");
    ASSERT_TRUE(SaveAndUnload(MakeBitmap(FIT_RGB16, 48, 41, 22), FIF_PNG, path));
    AppHost host;
    host.AddImage(path);
    Layer quarter(&host);
    ASSERT_TRUE(quarter.LoadImage(0, 0.25f, true));
    EXPECT_EQ(quarter.bits, 8);
    // 41 * 0.25 = 10.25 becomes 10, and 22 * 0.25 = 5.5 becomes 5; rounding to nearest would give
    // 6.
    EXPECT_EQ(quarter.rect, (VQ::IP::Rect{0, 0, 10, 5}));
    EXPECT_EQ(quarter.bounds, (VQ::IP::Rect{0, 0, 10, 5}));
    EXPECT_FLOAT_EQ(quarter.scale, 0.25f);

    // Preview mode makes even a full-size load 8-bit.
    host.preview8Bit = true;
    Layer full(&host);
    ASSERT_TRUE(full.LoadImage(0, 1.0f, true));
    EXPECT_EQ(full.bits, 8);
    EXPECT_EQ(full.rect, (VQ::IP::Rect{0, 0, 41, 22}));
    // 65535 / 257 is 255, so the division maps the whole range. At x = 5 the 16-bit value is
    // 21071, which gives 81; taking just the high byte would give 82, so the sparse samples tell
    // the two methods apart.
    for (int x = 0; x < 41; x += 5)
        EXPECT_EQ(At<uint8_t>(full, x, 3, 1), Pattern(x, 3, 1, 16) / 257) << x;
}

// The batch makes the automatic set-up's reduced copy from the pixels it
// read instead of reading the file again: the copy must be the reduced read
// to the byte, whatever the depth, alpha and reduction (with and without the
// block averaging that large reductions start with).
TEST(ImageFiles, AReducedCopyOfTheReadPixelsIsTheReducedRead)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT fif;
        FREE_IMAGE_TYPE type;
        int bpp;
    } cases[] = {
        {"rgb.png", FIF_PNG, FIT_BITMAP, 24},
        {"rgba.png", FIF_PNG, FIT_BITMAP, 32},
        {"rgb16.png", FIF_PNG, FIT_RGB16, 48},
        {"rgbaf.tif", FIF_TIFF, FIT_RGBAF, 128},
    };
    TempFolder dir;
    for (const Case& k : cases) {
        const std::string path = dir.File(k.name);
        // Sides that the scales do not divide evenly: 0.7 gives 702.1 x 490.7, and 0.09 gives
        // 90.27 x 63.09, so both ways must treat the fractions alike.
        ASSERT_TRUE(SaveAndUnload(MakeBitmap(k.type, k.bpp, 1003, 701), k.fif, path));
        AppHost host;
        host.AddImage(path);
        Layer read(&host);
        ASSERT_TRUE(read.LoadImage(0, 1.0f, true));
        // The copy can equal the reduced read only if the full read kept the file's depth; a
        // preview host would already have cut it to 8 bits.
        ASSERT_TRUE(VQ::Host::App::FullLoadKeepsDepth(host));
        for (float scale : {0.7f, 0.2f, 0.09f}) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(scale));
            Layer fromFile(&host), fromRead(&host);
            ASSERT_TRUE(fromFile.LoadImage(0, scale, true));
            // Works from the full-size layer, which is reused for all three scales and so must
            // come through each call unchanged.
            VQ::Host::App::ScaleLoadedImage(read, fromRead, scale);
            // Size, depth and channel count are asserted, not just expected, because the memcmp
            // below would read past a smaller buffer.
            ASSERT_EQ(fromRead.rect, fromFile.rect);
            EXPECT_EQ(fromRead.bounds, fromFile.bounds);
            EXPECT_EQ(fromRead.scale, fromFile.scale);
            EXPECT_EQ(fromRead.alpha, fromFile.alpha);
            ASSERT_EQ(fromRead.bits, fromFile.bits);
            ASSERT_EQ(fromRead.channels, fromFile.channels);
            const size_t rowBytes = size_t(fromFile.rect.x1 - fromFile.rect.x0) * size_t(fromFile.PixelBytes());
            int rowsDiffering = 0;
            // Whole rows are compared and the differing ones counted, giving one failure per
            // scale.
            for (int y = fromFile.rect.y0; y < fromFile.rect.y1; ++y)
                rowsDiffering += std::memcmp(fromRead.PixelAddress(0, y), fromFile.PixelAddress(0, y), rowBytes) != 0;
            EXPECT_EQ(rowsDiffering, 0);
        }
    }
}

} // namespace

namespace {

// Layers without alpha written from scratch memory: the rows are packed to
// three channels in place, for every depth.
TEST(ImageFiles, ScratchWritesWithoutAlpha)
{
    const RgbCase cases[] = {{"png", FIF_PNG, FIT_BITMAP, 24, 0, 8, false, 0},
                             {"16.png", FIF_PNG, FIT_RGB16, 48, 0, 16, false, 0},
                             {"f.tif", FIF_TIFF, FIT_RGBF, 96, 0, 32, false, 0}};
    for (const RgbCase& k : cases) {
        TempFolder dir;
        const std::string path = dir.File(std::string("plain.") + k.name);
        ASSERT_TRUE(SaveAndUnload(MakeBitmap(k.type, k.bpp, 13, 6), k.fif, path));
        // A plain Host does not ask for alpha, so the layer has alpha false although its pixels
        // still have four channels.
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true));
        EXPECT_FALSE(layer.alpha);
        // The loaded layer itself is given up as scratch memory; after this the test looks only at
        // the file.
        ASSERT_TRUE(host.WriteScratchImage(layer)) << host.TakeMessages();
        FIBITMAP* b = FreeImage_Load(k.fif, path.c_str(), 0);
        ASSERT_NE(b, nullptr);
        // The type and the bits per pixel show that the fourth channel was really left out: 24, 48
        // or 96 bits, not 32, 64 or 128.
        EXPECT_EQ(FreeImage_GetImageType(b), k.type) << k.name;
        EXPECT_EQ(int(FreeImage_GetBPP(b)), k.bpp) << k.name;
        FreeImage_Unload(b);
        Layer back(&host);
        ASSERT_TRUE(back.LoadImage(0, 1.0f, true));
        // The colours must match exactly. A slip in the packing, such as reading a pixel after it
        // was overwritten, would shift them along the row.
        ExpectPattern(back, k, 13, 6);
    }
}

} // namespace

namespace {

// Targa files have no signature: a damaged header is refused before the
// decoder sees it; sound files, plain and run-length, read.
TEST(ImageFiles, TargaHeadersAreCheckedFirst)
{
    TempFolder dir;
    // The save flag picks plain or run-length coding and also goes into the file name, so the two
    // files stay apart.
    for (int flags : {TARGA_DEFAULT, TARGA_SAVE_RLE}) {
        const std::string path = dir.File("ok" + std::to_string(flags) + ".tga");
        ASSERT_TRUE(SaveAndUnload(MakeBitmap(FIT_BITMAP, 24, 12, 5), FIF_TARGA, path, flags));
        Host host;
        host.AddImage(path);
        Layer l(&host);
        ASSERT_TRUE(l.LoadImage(0, 1.0f, true)) << host.TakeMessages();
        ExpectPattern(l, RgbCase{"tga", FIF_TARGA, FIT_BITMAP, 24, 0, 8, false, 0}, 12, 5);
    }
    // A header the decoder once wrote outside its buffer for.
    const std::vector<uint8_t> damaged = {0x79, 0xff, 0x0a, 0x00, 0x0d, 0x49, 0x48, 0x43, 0xfe, 0xff, 0xff, 0xff,
                                          0xff, 0x00, 0x0d, 0x00, 0x18, 0x0a, 0x49, 0x48, 0x43, 0xfe, 0x73, 0xe5};
    const std::string path = dir.File("damaged.tga");
    WriteBytes(path, damaged);
    Host host;
    host.AddImage(path);
    Layer l(&host);
    EXPECT_FALSE(l.LoadImage(0, 1.0f, true));
    // The full text is compared, because a failure reported by the decoder itself would also make
    // the load return false.
    EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": damaged Targa header");
}

} // namespace

namespace {

// Only the formats of the open dialog are decoded: a file in another format
// FreeImage knows is refused, whatever its name says, and never changed.
TEST(ImageFiles, FormatsTheDialogDoesNotOfferAreRefused)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT fif;
        const char* reason; // empty: any failure
    };
    // The last case is an icon under a .bmp name, so an extension from the dialog is not enough to
    // get it decoded.
    for (const Case& k : {Case{"icon.ico", FIF_ICO, "not an image file of a known format"},
                          Case{"pixmap.xpm", FIF_XPM, "not an image file of a known format"},
                          Case{"icon.bmp", FIF_ICO, ""}}) {
        TempFolder dir;
        const std::string path = dir.File(k.name);
        ASSERT_TRUE(SaveAndUnload(MakeBitmap(FIT_BITMAP, 24, 16, 16), k.fif, path)) << k.name;
        const std::vector<uint8_t> before = ReadBytes(path);
        AppHost host;
        host.AddImage(path);
        Layer layer(&host);
        EXPECT_FALSE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) << k.name;
        const std::string message = host.TakeMessages();
        // With a fixed reason the whole message must match; otherwise only its start is checked.
        if (*k.reason)
            EXPECT_EQ(message, "Unable to read " + path + ": " + k.reason);
        else
            EXPECT_EQ(message.rfind("Unable to read " + path + ": ", 0), 0u) << message;
        // The write is tried with a layer that never loaded. It must be refused too, so the file's
        // bytes stay as they were.
        EXPECT_FALSE(host.WriteCurrentImage(layer)) << k.name;
        EXPECT_EQ(ReadBytes(path), before) << k.name;
    }
}

} // namespace
