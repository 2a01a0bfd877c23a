// Saving over a file keeps what it held, or the file is refused when it is
// opened and left as it is: further pages and frames, CMYK, grey with
// transparency, black and white, formats without an encoder. What the
// writer can keep comes back as it was: grey files stay grey at their depth,
// a transparent GIF stays transparent. Every file is read back after the
// write.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app/core/AppHost.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"
#include "support/PngFiles.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

// FreeImage's Photoshop encoder keeps 80 bytes of every file it writes. The
// leak checker passes over allocations under FreeImage's save call (matched
// on full stacks), so that a bitmap or profile of ours left behind is still
// reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:FreeImage_SaveToHandle\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

class AppHost : public Host {
public:
    AppHost() { hostAlpha = true; }
};

// A TIFF of w x h written with libtiff: samples per pixel, bits, sample
// format and photometric as given, an alpha sample among them when alpha.
// pages directories of the same image.
void WriteTiff(const std::string& path, int w, int h, int samples, int bits, int format, int photometric, bool alpha,
               int pages = 1, const char* mode = "w")
{
    TIFF* t = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(t, nullptr);
    for (int page = 0; page < pages; ++page) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        if (alpha) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (pages > 1)
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        const size_t rowBytes = size_t(w) * samples * bits / 8;
        std::vector<uint8_t> row(rowBytes);
        for (int y = 0; y < h; ++y) {
            for (size_t i = 0; i < rowBytes; ++i)
                row[i] = uint8_t(i * 13 + y * 7 + page);
            if (format == SAMPLEFORMAT_IEEEFP)
                for (size_t i = 0; i < rowBytes / 4; ++i) {
                    const float v = float((i + y) % 10) / 10.0f;
                    std::memcpy(&row[i * 4], &v, 4);
                }
            TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
        }
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

// A PNG of grey and alpha (colour type 4), 8 bits, made from the chunks by
// hand: FreeImage cannot write one.
void WriteGreyAlphaPng(const std::string& path, int w, int h)
{
    std::vector<uint8_t> rows;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            rows.push_back(uint8_t(x * 20 + y));
            rows.push_back(uint8_t(x % 2 ? 255 : 60));
        }
    WriteBytes(path, MakePng(w, h, 8, 4, rows, {}));
}

// An animated PNG of w x h RGB pixels: frames frames, the image data the
// first of them or (defaultApart) a default image shown before the
// animation.
void WriteAnimatedPng(const std::string& path, int w, int h, uint32_t frames, bool defaultApart)
{
    std::vector<uint8_t> rows(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = uint8_t(i * 11);
    std::vector<uint8_t> actl, fctl;
    PutBe32(actl, frames);
    PutBe32(actl, 0);
    PutBe32(fctl, 0), PutBe32(fctl, uint32_t(w)), PutBe32(fctl, uint32_t(h)), PutBe32(fctl, 0), PutBe32(fctl, 0);
    PutBe16(fctl, 1), PutBe16(fctl, 10), fctl.push_back(0), fctl.push_back(0);
    std::vector<PngPiece> before = {{"acTL", actl}};
    if (!defaultApart)
        before.push_back({"fcTL", fctl});
    std::vector<PngPiece> after;
    // Further frames: a control and a piece of frame data each (the data
    // need not decode: nothing here shows them).
    for (uint32_t f = defaultApart ? 0 : 1; f < frames; ++f) {
        std::vector<uint8_t> control = fctl, data;
        control[3] = uint8_t(2 * f + 1);
        PutBe32(data, 2 * f + 2);
        data.insert(data.end(), {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
        after.push_back({"fcTL", control});
        after.push_back({"fdAT", data});
    }
    WriteBytes(path, MakePng(w, h, 8, 2, rows, before, after));
}

// A grey PNG of the depth given with a transparent key (tRNS).
void WriteKeyedGreyPng(const std::string& path, int w, int h, int depth)
{
    const size_t rowBytes = (size_t(w) * size_t(depth) + 7) / 8;
    std::vector<uint8_t> rows(rowBytes * size_t(h));
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = uint8_t(i * 37);
    std::vector<uint8_t> key;
    PutBe16(key, depth == 16 ? 0x2525 : 1);
    WriteBytes(path, MakePng(w, h, depth, 0, rows, {{"tRNS", key}}));
}

// An indexed-colour Photoshop file: 8 bits of colour indices, one channel,
// its 256 colours in the colour mode data (all reds, then the greens, then
// the blues), raw rows. A palette of no greys, and indices that differ in x
// and in y.
struct IndexedPsd {
    int w = 5, h = 3;
    std::array<uint8_t, 768> palette{};
    std::vector<uint8_t> indices;
    IndexedPsd()
    {
        for (int i = 0; i < 256; ++i)
            palette[i] = uint8_t(i * 7 + 3), palette[256 + i] = uint8_t(250 - i), palette[512 + i] = uint8_t(i * 31 + 90);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                indices.push_back(uint8_t(x * 11 + y * 60 + 2));
    }
    void Write(const std::string& path) const
    {
        std::vector<uint8_t> psd = PsdHeader(w, h, 1, 2); // indexed
        PutBe32(psd, 768);
        psd.insert(psd.end(), palette.begin(), palette.end());
        PutBe32(psd, 0); // image resources
        PutBe32(psd, 0); // layer and mask information
        PutBe16(psd, 0); // raw
        psd.insert(psd.end(), indices.begin(), indices.end());
        WriteBytes(path, psd);
    }
    // The colour the palette gives the pixel at x, y (rows top down).
    std::array<int, 3> Colour(int x, int y) const
    {
        const int i = indices[size_t(y * w + x)];
        return {palette[i], palette[256 + i], palette[512 + i]};
    }
};

// Every pixel of an indexed Photoshop file is its palette's colour.
void ExpectPaletteColours(const Layer& layer, const IndexedPsd& psd)
{
    ASSERT_EQ(layer.rect, (VQ::IP::Rect{0, 0, psd.w, psd.h}));
    ASSERT_EQ(layer.bits, 8);
    for (int y = 0; y < psd.h; ++y)
        for (int x = 0; x < psd.w; ++x) {
            const uint8_t* p = const_cast<Layer&>(layer).PixelAddress(x, y);
            EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), psd.Colour(x, y)) << x << "," << y;
        }
}

struct RefusedCase {
    const char* name;
    const char* reason; // a part of the message
    bool readable;      // the image can still be viewed
    std::function<void(const std::string&)> make;
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, AtOpenAndByTheWriterWithTheFileKept)
{
    const RefusedCase& k = GetParam();
    TempFolder dir;
    const std::string path = dir.File(k.name);
    k.make(path);
    const std::vector<uint8_t> before = ReadBytes(path);
    ASSERT_FALSE(before.empty());

    const std::string why = App::SaveBackRefusal(path);
    EXPECT_NE(why.find(k.reason), std::string::npos) << why;
    EXPECT_EQ(App::SaveBackRefusals({path}), path + ": " + why);

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    const bool read = layer.LoadImage(Layer::kCurrentImage, 1.0f, true);
    EXPECT_EQ(read, k.readable) << host.TakeMessages();
    if (!read) {
        // Something to write all the same: the writer refuses by itself.
        layer.Allocate({0, 0, 4, 4}, 8);
        std::memset(layer.data, 0x80, size_t(layer.rowStride) * 4);
    }
    host.TakeMessages();
    EXPECT_FALSE(host.WriteCurrentImage(layer));
    const std::string message = host.TakeMessages();
    EXPECT_EQ(message.rfind("Unable to save " + path, 0), 0u) << message;
    EXPECT_EQ(ReadBytes(path), before);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        RefusedCase{"pages.tif", "3 pages", true,
                    [](const std::string& p) {
                        WriteTiff(p, 9, 5, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, false, 3);
                    }},
        RefusedCase{"frames.gif", "2 frames", true,
                    [](const std::string& p) {
                        FIMULTIBITMAP* m = FreeImage_OpenMultiBitmap(FIF_GIF, p.c_str(), TRUE, FALSE, TRUE, 0);
                        for (int i = 0; i < 2; ++i) {
                            FIBITMAP* c = ColourBitmap(8 + i, 6);
                            FIBITMAP* q = FreeImage_ColorQuantize(c, FIQ_WUQUANT);
                            FreeImage_AppendPage(m, q);
                            FreeImage_Unload(q);
                            FreeImage_Unload(c);
                        }
                        FreeImage_CloseMultiBitmap(m, 0);
                    }},
        RefusedCase{"cmyk.jpg", "CMYK", true,
                    [](const std::string& p) {
                        std::vector<uint8_t> cmyk(16 * 8 * 4);
                        for (size_t i = 0; i < cmyk.size(); ++i)
                            cmyk[i] = uint8_t(i * 5);
                        WriteCmykJpeg(p, 16, 8, cmyk, CmykProfile());
                    }},
        RefusedCase{"cmyk.tif", "CMYK", true,
                    [](const std::string& p) {
                        std::vector<uint8_t> cmyk(5 * 3 * 4, 40);
                        WriteCmykTiff(p, 5, 3, 8, cmyk.data(), CmykProfile());
                    }},
        RefusedCase{"greyalpha8.tif", "grey image with transparency", true,
                    [](const std::string& p) {
                        WriteTiff(p, 6, 4, 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, true);
                    }},
        RefusedCase{"greyalpha16.tif", "grey image with transparency", false,
                    [](const std::string& p) {
                        WriteTiff(p, 6, 4, 2, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, true);
                    }},
        RefusedCase{"greyalphaf.tif", "grey image with transparency", true,
                    [](const std::string& p) {
                        WriteTiff(p, 6, 4, 2, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, true);
                    }},
        RefusedCase{"greyalpha.png", "grey image with transparency", true,
                    [](const std::string& p) { WriteGreyAlphaPng(p, 7, 3); }},
        RefusedCase{"animated.png", "3 frames", true,
                    [](const std::string& p) { WriteAnimatedPng(p, 6, 4, 3, false); }},
        RefusedCase{"animated_default.png", "3 frames", true,
                    [](const std::string& p) { WriteAnimatedPng(p, 5, 3, 2, true); }},
        RefusedCase{"keyed8.png", "grey image with transparency", true,
                    [](const std::string& p) { WriteKeyedGreyPng(p, 7, 3, 8); }},
        RefusedCase{"keyed16.png", "grey image with transparency", true,
                    [](const std::string& p) { WriteKeyedGreyPng(p, 5, 4, 16); }},
        RefusedCase{"keyed2.png", "grey image with transparency", true,
                    [](const std::string& p) { WriteKeyedGreyPng(p, 9, 2, 2); }},
        RefusedCase{"bilevel.bmp", "black-and-white", true,
                    [](const std::string& p) {
                        FIBITMAP* c = ColourBitmap(12, 5);
                        FIBITMAP* b = FreeImage_Threshold(c, 100);
                        FreeImage_Unload(c);
                        ASSERT_TRUE(SaveAndUnload(b, FIF_BMP, p));
                    }},
        RefusedCase{"pcx.pcx", "cannot write PCX", true, [](const std::string& p) { WritePcx(p); }},
        RefusedCase{"layers.psd", "2 layers", true, [](const std::string& p) { WritePsd(p, 6, 5, 2); }},
        RefusedCase{"layer.psd", "1 layer,", true, [](const std::string& p) { WritePsd(p, 5, 7, 1); }},
        RefusedCase{"tagged.psd", "3 layers", true, [](const std::string& p) { WritePsd(p, 7, 4, 3, true); }},
        RefusedCase{"indexed.psd", "indexed-colour Photoshop", true,
                    [](const std::string& p) { IndexedPsd().Write(p); }},
        // Variants the writer has no road back to: opened, named at once.
        RefusedCase{"big.tif", "a BigTIFF file cannot be saved as one", true,
                    [](const std::string& p) {
                        WriteTiff(p, 9, 5, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, false, 1, "w8");
                    }},
        RefusedCase{"big_endian_big.tif", "a BigTIFF file cannot be saved as one", true,
                    [](const std::string& p) {
                        WriteTiff(p, 7, 6, 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, true, 1, "w8b");
                    }},
        RefusedCase{"large.psb", "a large Photoshop document (PSB) cannot be saved as one", true,
                    [](const std::string& p) {
                        // Version 2: the layer section's length takes 8 bytes.
                        std::vector<uint8_t> psb = {'8', 'B', 'P', 'S', 0, 2, 0, 0, 0, 0, 0, 0};
                        PutBe16(psb, 3), PutBe32(psb, 5), PutBe32(psb, 6), PutBe16(psb, 8), PutBe16(psb, 3);
                        PutBe32(psb, 0), PutBe32(psb, 0), PutBe32(psb, 0), PutBe32(psb, 0);
                        PutBe16(psb, 0);
                        for (int i = 0; i < 3 * 5 * 6; ++i)
                            psb.push_back(uint8_t(i * 11));
                        WriteBytes(p, psb);
                    }}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return CaseNameOf(i.param.name); });

// A flat Photoshop file (a composite image and no layers) is written back.
TEST(KeptAsItWas, FlatPhotoshopFileIsSavedOver)
{
    TempFolder dir;
    const std::string path = dir.File("flat.psd");
    WritePsd(path, 6, 5, 0);
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(layer.PixelAddress(1, 0)[1], 7 + 50);
    layer.PixelAddress(1, 0)[1] = 3;
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    Layer back(&host);
    ASSERT_TRUE(back.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(back.PixelAddress(1, 0)[1], 3);
}

// An indexed Photoshop file is shown in its palette's colours (the decoder
// gives its indices a grey ramp), and OK refuses it, by name, and leaves it
// as it was: FreeImage's encoder writes such a file that no reader opens.
TEST(KeptAsItWas, IndexedPhotoshopFileIsShownInItsColoursAndRefused)
{
    TempFolder dir;
    const std::string path = dir.File("indexed.psd");
    const IndexedPsd psd;
    psd.Write(path);
    const std::vector<uint8_t> before = ReadBytes(path);
    EXPECT_EQ(App::SaveBackRefusal(path), "an indexed-colour Photoshop file cannot be saved as one");
    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    ExpectPaletteColours(layer, psd);
    Layer header(&host);
    ASSERT_TRUE(header.LoadImage(0, 1.0f, false)) << host.TakeMessages();
    EXPECT_EQ(header.rect, (VQ::IP::Rect{0, 0, psd.w, psd.h}));
    host.TakeMessages();
    EXPECT_FALSE(host.WriteCurrentImage(layer));
    EXPECT_EQ(host.TakeMessages(), "Unable to save " + path + ": an indexed-colour Photoshop file cannot be saved as one");
    EXPECT_EQ(ReadBytes(path), before);
}

// Grey files are written back grey, at their own depth, with the values
// they were read with.
TEST(KeptAsItWas, GreyFilesStayGreyAtTheirDepth)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT fif;
        FREE_IMAGE_TYPE type;
        int flags;
    };
    for (const Case& k : {Case{"g8.pgm", FIF_PGMRAW, FIT_BITMAP, PNM_SAVE_RAW},
                          Case{"g16.pgm", FIF_PGMRAW, FIT_UINT16, PNM_SAVE_RAW},
                          Case{"g8a.pgm", FIF_PGM, FIT_BITMAP, PNM_SAVE_ASCII},
                          Case{"g8.png", FIF_PNG, FIT_BITMAP, 0}, Case{"g16.png", FIF_PNG, FIT_UINT16, 0},
                          Case{"g8.tif", FIF_TIFF, FIT_BITMAP, 0}, Case{"g16.tif", FIF_TIFF, FIT_UINT16, 0},
                          Case{"gf.tif", FIF_TIFF, FIT_FLOAT, 0}}) {
        TempFolder dir;
        const std::string path = dir.File(k.name);
        const int w = 11, h = 6;
        FIBITMAP* g = k.type == FIT_BITMAP ? FreeImage_Allocate(w, h, 8) : FreeImage_AllocateT(k.type, w, h);
        if (k.type == FIT_BITMAP) {
            RGBQUAD* pal = FreeImage_GetPalette(g);
            for (int i = 0; i < 256; ++i)
                pal[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
        }
        auto value = [&](int x, int i) { return double((x * 23 + i * 41) % 256) / 255.0; };
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < w; ++x) {
                uint8_t* row = FreeImage_GetScanLine(g, i);
                if (k.type == FIT_BITMAP)
                    row[x] = BYTE(std::lround(value(x, i) * 255));
                else if (k.type == FIT_UINT16)
                    reinterpret_cast<uint16_t*>(row)[x] = uint16_t(std::lround(value(x, i) * 65535));
                else
                    reinterpret_cast<float*>(row)[x] = float(value(x, i));
            }
        ASSERT_TRUE(SaveAndUnload(g, k.fif, path, k.flags)) << k.name;
        const char magic = k.fif == FIF_PGMRAW ? '5' : '2';

        AppHost host;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << k.name << host.TakeMessages();
        EXPECT_EQ(App::SaveBackRefusal(path), "") << k.name;
        ASSERT_TRUE(host.WriteCurrentImage(layer)) << k.name << host.TakeMessages();

        if (k.fif == FIF_PGMRAW || k.fif == FIF_PGM) {
            EXPECT_EQ(ReadBytes(path).at(1), magic) << k.name;
        }
        FIBITMAP* back = FreeImage_Load(k.fif, path.c_str(), 0);
        ASSERT_NE(back, nullptr) << k.name;
        EXPECT_EQ(FreeImage_GetImageType(back), k.type) << k.name;
        if (k.type == FIT_BITMAP) {
            EXPECT_EQ(FreeImage_GetBPP(back), 8u) << k.name;
            EXPECT_EQ(FreeImage_GetColorType(back), FIC_MINISBLACK) << k.name;
        }
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < w; ++x) {
                const uint8_t* row = FreeImage_GetScanLine(back, i);
                if (k.type == FIT_BITMAP)
                    EXPECT_EQ(row[x], std::lround(value(x, i) * 255)) << k.name << " " << x << "," << i;
                else if (k.type == FIT_UINT16)
                    EXPECT_EQ(reinterpret_cast<const uint16_t*>(row)[x], std::lround(value(x, i) * 65535))
                        << k.name << " " << x << "," << i;
                else
                    EXPECT_EQ(reinterpret_cast<const float*>(row)[x], float(value(x, i))) << k.name;
            }
        FreeImage_Unload(back);
    }
}

// A grey file saved over from a layer whose pixels are no longer grey gets
// the Rec. 709 luma of each pixel (0.2126 R + 0.7152 G + 0.0722 B), at its
// own depth; the grey pixels keep their value.
TEST(KeptAsItWas, AGreyFileTakesTheLumaOfColouredPixels)
{
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT fif;
        FREE_IMAGE_TYPE type;
        // (200, 100, 0) and (0, 30, 250) on the 8-bit scale: 42.52 + 71.52 =
        // 114.04 and 21.456 + 18.05 = 39.506; at 16 bits (x 257) 29308.28 and
        // 10153.042; in float (/ 255) 0.44721569 and 0.15492549.
        double first, second;
    };
    for (const Case& k : {Case{"g8.png", FIF_PNG, FIT_BITMAP, 114, 40}, Case{"g16.tif", FIF_TIFF, FIT_UINT16, 29308, 10153},
                          Case{"gf.tif", FIF_TIFF, FIT_FLOAT, 0.44721569, 0.15492549}}) {
        TempFolder dir;
        const std::string path = dir.File(k.name);
        const int w = 7, h = 4;
        FIBITMAP* g = k.type == FIT_BITMAP ? FreeImage_Allocate(w, h, 8) : FreeImage_AllocateT(k.type, w, h);
        if (k.type == FIT_BITMAP) {
            RGBQUAD* pal = FreeImage_GetPalette(g);
            for (int i = 0; i < 256; ++i)
                pal[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
        }
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < w; ++x) {
                uint8_t* row = FreeImage_GetScanLine(g, i);
                if (k.type == FIT_BITMAP)
                    row[x] = 64;
                else if (k.type == FIT_UINT16)
                    reinterpret_cast<uint16_t*>(row)[x] = 64 * 257;
                else
                    reinterpret_cast<float*>(row)[x] = 0.25f;
            }
        ASSERT_TRUE(SaveAndUnload(g, k.fif, path, 0)) << k.name;

        AppHost host;
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << k.name << host.TakeMessages();
        ASSERT_GE(layer.channels, 3) << k.name;
        // Two coloured pixels away from the corners, in channels R, G, B.
        auto put = [&](int x, int y, const double (&rgb)[3]) {
            uint8_t* p = layer.PixelAddress(x, y);
            for (int c = 0; c < 3; ++c) {
                if (layer.bits == 8)
                    p[c] = uint8_t(rgb[c]);
                else if (layer.bits == 16) {
                    const uint16_t v = uint16_t(rgb[c] * 257);
                    std::memcpy(p + 2 * c, &v, 2);
                } else {
                    const float v = float(rgb[c] / 255.0);
                    std::memcpy(p + 4 * c, &v, 4);
                }
            }
        };
        put(5, 1, {200, 100, 0});
        put(2, 3, {0, 30, 250});
        ASSERT_TRUE(host.WriteCurrentImage(layer)) << k.name << host.TakeMessages();

        FIBITMAP* back = FreeImage_Load(k.fif, path.c_str(), 0);
        ASSERT_NE(back, nullptr) << k.name;
        ASSERT_EQ(FreeImage_GetImageType(back), k.type) << k.name;
        // FreeImage keeps rows bottom-up: file row y is scan line h - 1 - y.
        auto at = [&](int x, int y) -> double {
            const uint8_t* row = FreeImage_GetScanLine(back, h - 1 - y);
            if (k.type == FIT_BITMAP)
                return row[x];
            if (k.type == FIT_UINT16)
                return reinterpret_cast<const uint16_t*>(row)[x];
            return reinterpret_cast<const float*>(row)[x];
        };
        const double tolerance = k.type == FIT_FLOAT ? 1e-6 : 0.0;
        EXPECT_NEAR(at(5, 1), k.first, tolerance) << k.name;
        EXPECT_NEAR(at(2, 3), k.second, tolerance) << k.name;
        EXPECT_NEAR(at(0, 0), k.type == FIT_BITMAP ? 64 : k.type == FIT_UINT16 ? 64 * 257 : 0.25, 0.0) << k.name;
        EXPECT_NEAR(at(6, 3), k.type == FIT_BITMAP ? 64 : k.type == FIT_UINT16 ? 64 * 257 : 0.25, 0.0) << k.name;
        FreeImage_Unload(back);
    }
}

// A GIF with a transparent colour comes back with its transparent pixels.
TEST(KeptAsItWas, TransparentGifStaysTransparent)
{
    TempFolder dir;
    const std::string path = dir.File("t.gif");
    const int w = 10, h = 7;
    FIBITMAP* b = FreeImage_Allocate(w, h, 8);
    RGBQUAD* pal = FreeImage_GetPalette(b);
    for (int i = 0; i < 256; ++i)
        pal[i] = {BYTE(i * 3), BYTE(200 - i), BYTE(i * 5), 0};
    for (int i = 0; i < h; ++i)
        for (int x = 0; x < w; ++x)
            FreeImage_GetScanLine(b, i)[x] = BYTE((x + i) % 9);
    BYTE table[256];
    std::fill(std::begin(table), std::end(table), 255);
    table[4] = 0;
    FreeImage_SetTransparencyTable(b, table, 256);
    ASSERT_TRUE(SaveAndUnload(b, FIF_GIF, path));

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true));
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();

    Layer back(&host);
    ASSERT_TRUE(back.LoadImage(0, 1.0f, true));
    int transparent = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool clear = (x + (h - 1 - y)) % 9 == 4;
            transparent += clear;
            const uint8_t* p = back.PixelAddress(x, y);
            EXPECT_EQ(p[3], clear ? 0 : 255) << x << "," << y;
            if (!clear) {
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(p[c], layer.PixelAddress(x, y)[c], 8) << x << "," << y;
            }
        }
    EXPECT_GT(transparent, 0);
}

} // namespace

namespace {

// Files of colour indices come back with a palette of their own depth: the
// file's own palette while it holds every colour, the image's colours while
// they fit, the closest colours after that.
struct PaletteCase {
    const char* name;
    FREE_IMAGE_FORMAT fif;
    int bits;
    bool transparency;
};

RGBQUAD PaletteEntry(int i) { return {BYTE(i * 5 + 3), BYTE(255 - i * 11), BYTE((i * 37) % 256), 0}; }

class Palette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(Palette, FilesKeepAPaletteOfTheirDepth)
{
    const PaletteCase& k = GetParam();
    TempFolder dir;
    const std::string path = dir.File(k.name);
    const int w = 13, h = 7, n = 1 << k.bits;
    auto indexAt = [&](int x, int i) { return (x * 3 + i * 5) % n; };
    std::vector<BYTE> table(size_t(n), 255);
    table[2] = 0, table[3] = 128;
    {
        FIBITMAP* b = FreeImage_Allocate(w, h, k.bits);
        for (int i = 0; i < n; ++i)
            FreeImage_GetPalette(b)[i] = PaletteEntry(i);
        for (int i = 0; i < h; ++i) {
            BYTE* row = FreeImage_GetScanLine(b, i);
            for (int x = 0; x < w; ++x) {
                if (k.bits == 8)
                    row[x] = BYTE(indexAt(x, i));
                else
                    row[x / 2] |= BYTE(indexAt(x, i) << (x % 2 ? 0 : 4));
            }
        }
        if (k.transparency)
            FreeImage_SetTransparencyTable(b, table.data(), n);
        ASSERT_TRUE(SaveAndUnload(b, k.fif, path));
    }
    auto indexIn = [&](FIBITMAP* b, int x, int i) {
        const BYTE* row = FreeImage_GetScanLine(b, i);
        return k.bits == 8 ? int(row[x]) : int(x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4);
    };
    auto readBack = [&]() {
        // Null unless indices of the file's depth into a palette.
        FIBITMAP* back = FreeImage_Load(k.fif, path.c_str(), 0);
        EXPECT_NE(back, nullptr);
        if (back && (FreeImage_GetBPP(back) != unsigned(k.bits) || FreeImage_GetColorType(back) != FIC_PALETTE)) {
            ADD_FAILURE() << k.name << " came back with " << FreeImage_GetBPP(back) << " bits";
            FreeImage_Unload(back);
            back = nullptr;
        }
        return back;
    };

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(App::SaveBackRefusal(path), "");

    // Written back unchanged: the same palette and the same indices.
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    {
        FIBITMAP* back = readBack();
        ASSERT_NE(back, nullptr);
        for (int i = 0; i < n; ++i) {
            const RGBQUAD want = PaletteEntry(i), got = FreeImage_GetPalette(back)[i];
            EXPECT_EQ(got.rgbRed, want.rgbRed) << i;
            EXPECT_EQ(got.rgbGreen, want.rgbGreen) << i;
            EXPECT_EQ(got.rgbBlue, want.rgbBlue) << i;
        }
        for (int i = 0; i < h; ++i)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(indexIn(back, x, i), indexAt(x, i)) << x << "," << i;
        if (k.transparency) {
            ASSERT_GE(FreeImage_GetTransparencyCount(back), 4u);
            EXPECT_EQ(FreeImage_GetTransparencyTable(back)[2], 0);
            EXPECT_EQ(FreeImage_GetTransparencyTable(back)[3], 128);
        }
        FreeImage_Unload(back);
    }

    // New colours, as many as the palette holds: each pixel exactly.
    auto colour = [&](int x, int y) {
        const int c = (x * 7 + y) % n;
        return std::array<uint8_t, 3>{uint8_t(10 + c * 9), uint8_t(200 - c * 7), uint8_t(33 + c)};
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = layer.PixelAddress(x, y);
            const auto c = colour(x, y);
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    {
        FIBITMAP* back = readBack();
        ASSERT_NE(back, nullptr);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const RGBQUAD got = FreeImage_GetPalette(back)[indexIn(back, x, h - 1 - y)];
                const auto want = colour(x, y);
                EXPECT_EQ(got.rgbRed, want[0]) << x << "," << y;
                EXPECT_EQ(got.rgbGreen, want[1]) << x << "," << y;
                EXPECT_EQ(got.rgbBlue, want[2]) << x << "," << y;
            }
        FreeImage_Unload(back);
    }

    // More colours than a palette holds (a smooth ramp, as a retouch
    // leaves): the closest ones, still indices of the file's depth.
    Layer big(&host);
    const int bw = 40, bh = 24;
    big.Allocate({0, 0, bw, bh}, 8);
    auto ramp = [&](int x, int y) {
        return std::array<int, 3>{x * 255 / (bw - 1), y * 255 / (bh - 1), (x + y) * 255 / (bw + bh - 2)};
    };
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
            uint8_t* p = big.PixelAddress(x, y);
            const auto c = ramp(x, y);
            p[0] = uint8_t(c[0]), p[1] = uint8_t(c[1]), p[2] = uint8_t(c[2]), p[3] = 255;
        }
    big.alpha = layer.alpha;
    // The writer checks the file is the one read: read it again at the new
    // size first.
    {
        FIBITMAP* b = FreeImage_Allocate(bw, bh, k.bits);
        for (int i = 0; i < n; ++i)
            FreeImage_GetPalette(b)[i] = PaletteEntry(i);
        ASSERT_TRUE(SaveAndUnload(b, k.fif, path));
        Layer again(&host);
        ASSERT_TRUE(again.LoadImage(0, 1.0f, true));
    }
    ASSERT_TRUE(host.WriteCurrentImage(big)) << host.TakeMessages();
    {
        FIBITMAP* back = readBack();
        ASSERT_NE(back, nullptr);
        double error = 0;
        for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x) {
                const RGBQUAD got = FreeImage_GetPalette(back)[indexIn(back, x, bh - 1 - y)];
                const auto want = ramp(x, y);
                error += std::abs(got.rgbRed - want[0]) + std::abs(got.rgbGreen - want[1]) +
                         std::abs(got.rgbBlue - want[2]);
            }
        // Mean error per sample: a 256-colour palette spaces a smooth ramp
        // of 960 colours a few levels apart; 16 colours some tens apart.
        EXPECT_LT(error / (bw * bh * 3), k.bits == 8 ? 4.0 : 24.0) << k.name;
        FreeImage_Unload(back);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Palette,
                         ::testing::Values(PaletteCase{"p8.png", FIF_PNG, 8, false},
                                           PaletteCase{"p4.png", FIF_PNG, 4, false},
                                           PaletteCase{"p8t.png", FIF_PNG, 8, true},
                                           PaletteCase{"p8.bmp", FIF_BMP, 8, false},
                                           PaletteCase{"p4.bmp", FIF_BMP, 4, false},
                                           PaletteCase{"p8.tif", FIF_TIFF, 8, false}),
                         [](const ::testing::TestParamInfo<PaletteCase>& i) { return CaseNameOf(i.param.name); });

} // namespace
