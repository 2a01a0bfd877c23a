// A TIFF saved over is encoded as it was: its compression (a lossy JPEG one
// becomes lossless LZW), predictor, strips of its height or tiles of its
// size, planar layout, byte order and the meaning of its alpha; and it keeps
// the entries about its colours and place (white point, primaries,
// transfer function, resolution in its unit, page number). Each file is
// made with libtiff and read back with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/AppTestHost.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Layer;
using namespace VQ::Testing;

namespace {

// One row of the table at the end of this suite. The values before compressionBack describe the
// source file and, save for a JPEG source, are also what the saved file must say. compressionBack
// is stated apart because JPEG is not written back as JPEG.
struct TiffCase {
    const char* name;
    uint16_t samples, bits, format, photometric;
    uint16_t compression, predictor;
    uint32_t rowsPerStrip; // 0: tiled
    uint16_t planar;
    bool bigEndian;
    uint16_t compressionBack; // what the written file says
};

// The samples of a whole image, interleaved, as libtiff reads them from
// strips or tiles of either planar layout.
std::vector<uint8_t> ReadSamples(TIFF* t)
{
    // Samples come out in the host's byte order, since libtiff swaps them as it reads, so files of
    // either byte order can be compared byte by byte. A tile or row that fails to decode gives an
    // empty vector, which callers catch by comparing sizes before contents.
    uint32_t w = 0, h = 0;
    uint16_t samples = 1, bits = 8, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    const size_t sb = bits / 8, pixel = sb * samples;
    std::vector<uint8_t> out(size_t(w) * h * pixel);
    const int planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    // Bytes moved by one put: a single sample when each plane is stored apart, a whole pixel when
    // they are interleaved. It is also the step between neighbouring pixels in the tile or row
    // buffer.
    const size_t per = planar == PLANARCONFIG_SEPARATE ? sb : pixel;
    // Places one piece in the interleaved result. For 16-bit RGB in planes, 45 wide, the sample at
    // x 2, y 1 of plane 1 goes to (1 * 45 + 2) * 6 + 1 * 2 = byte 284.
    auto put = [&](const uint8_t* src, uint32_t x, uint32_t y, int plane) {
        std::memcpy(&out[(size_t(y) * w + x) * pixel + (planes > 1 ? size_t(plane) * sb : 0)], src, per);
    };
    if (TIFFIsTiled(t)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        std::vector<uint8_t> tile(size_t(TIFFTileSize(t)));
        for (int p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < h; ty += th)
                for (uint32_t tx = 0; tx < w; tx += tw) {
                    if (TIFFReadTile(t, tile.data(), tx, ty, 0, uint16_t(p)) < 0)
                        return {};
                    // Tiles at the right and bottom edges are stored whole but reach past the
                    // image, so the copy is clipped to w and h while the source offset still steps
                    // by the full tile width. With 45x21 pixels and 32x16 tiles, the last tile
                    // gives only x 32 to 44 and y 16 to 20.
                    for (uint32_t y = ty; y < std::min(h, ty + th); ++y)
                        for (uint32_t x = tx; x < std::min(w, tx + tw); ++x)
                            put(&tile[(size_t(y - ty) * tw + (x - tx)) * per], x, y, p);
                }
    } else {
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
        // All rows of a plane are read in rising order before the next plane. Compressed strips
        // decode from their start, so rows cannot be taken in just any order at no cost or with
        // every codec.
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(t, row.data(), y, uint16_t(p)) < 0)
                    return {};
                for (uint32_t x = 0; x < w; ++x)
                    put(&row[size_t(x) * per], x, y, p);
            }
    }
    return out;
}

// Tiles wider than long, so that the two cannot be taken for each other.
constexpr uint32_t kTileWidth = 32, kTileLength = 16;
// Both are stored in the file as rationals, so they are compared on return within 1e-6 rather than
// exactly.
const float kWhite[2] = {0.3127f, 0.329f};
const float kPrimaries[6] = {0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f};

// Holds no state of its own; it ties the test body to the TiffCase table.
class TiffEncodingKept : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffEncodingKept, ByLibtiff)
{
    // The steps depend on their order: make the file, read it with libtiff for the expected bytes,
    // change one pixel in both the layer and those bytes, save, then reopen the same path and
    // compare tags and pixels.
    const TiffCase& k = GetParam();
    const uint32_t w = 45, h = 21; // more than one tile each way, and strips that do not divide the height
    const bool alpha = k.samples == 4;
    const size_t sb = k.bits / 8, pixel = sb * k.samples;
    std::vector<uint8_t> pixels(size_t(w) * h * pixel);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint16_t s = 0; s < k.samples; ++s) {
                // Alpha runs from 0.5 to 0.94 across the 45 columns, so it is never opaque and
                // cannot pass for a channel that carries nothing. Colours reach 312 / 300 = 1.04
                // in the far corner: integer samples wrap there to 0.04 through fmod, while float
                // samples keep the value above 1.
                uint8_t* p = &pixels[(size_t(y) * w + x) * pixel + s * sb];
                // Smooth ramps, so that a JPEG file's pixels stay near them.
                const double v = s == 3 ? 0.5 + 0.01 * x : (3.0 * x + 5.0 * y + 40.0 * s) / 300.0;
                if (k.format == SAMPLEFORMAT_IEEEFP) {
                    const float f = float(v);
                    std::memcpy(p, &f, 4);
                } else if (k.bits == 16) {
                    const uint16_t u = uint16_t(std::lround(std::fmod(v, 1.0) * 65535));
                    std::memcpy(p, &u, 2);
                } else {
                    *p = uint8_t(std::lround(std::fmod(v, 1.0) * 255));
                }
            }
    // Transfer curves of 2^bits entries each, for the integer depths.
    std::vector<uint16_t> transfer(k.bits <= 16 ? size_t(3) << k.bits : 0);
    // The product wraps at 16 bits. With 8-bit samples the three curves have 256 entries each and
    // start at 0, 9472 and 18944, so one curve taken for another shows in the comparison.
    for (size_t i = 0; i < transfer.size(); ++i)
        transfer[i] = uint16_t(i * 37);

    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".tif");
    {
        // In libtiff's modes the second letter is the byte order of the file, "b" for big-endian
        // and "l" for little-endian; "b" does not mean binary here.
        TIFF* t = TIFFOpen(path.c_str(), k.bigEndian ? "wb" : "wl");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, k.format);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, k.planar);
        TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
        // The predictor and the JPEG quality belong to the codec, so libtiff knows these tags only
        // once TIFFTAG_COMPRESSION has been set. Moving them above it would make the calls fail.
        if (k.predictor > 1)
            TIFFSetField(t, TIFFTAG_PREDICTOR, k.predictor);
        if (k.compression == COMPRESSION_JPEG)
            TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
        if (alpha) {
            const uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        // A tag for strips and tags for tiles exclude each other, so a case sets one kind only;
        // the same test on rowsPerStrip later picks how pixels are written and which layout is
        // expected. TIFF wants tile sides that are multiples of 16.
        if (k.rowsPerStrip) {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, k.rowsPerStrip);
        } else {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, kTileWidth);
            TIFFSetField(t, TIFFTAG_TILELENGTH, kTileLength);
        }
        TIFFSetField(t, TIFFTAG_WHITEPOINT, kWhite);
        TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, kPrimaries);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, 2, 5);
        // The two resolutions differ so that a swap shows, and the unit is not the inch that
        // libtiff assumes when the entry is absent, so a lost unit shows too.
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 118.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 59.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
        // libtiff takes 2^bits entries from each pointer and decides between one curve and three
        // from the samples left after the extra ones. Depth, sample count and extra samples must
        // therefore be set before this. Float files get no curves, and transfer is empty for them.
        if (k.bits <= 16) {
            const uint16_t* c = transfer.data();
            const size_t n = size_t(1) << k.bits;
            TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, c, c + n, c + 2 * n);
        }
        // The whole image through libtiff's scanline or tile interface.
        TIFF* out = t;
        // In separate planes each scanline holds one sample of every pixel, and a whole plane is
        // written before the next. Interleaved files make a single pass with whole pixels.
        if (k.rowsPerStrip) {
            std::vector<uint8_t> row(size_t(TIFFScanlineSize(out)));
            const int planes = k.planar == PLANARCONFIG_SEPARATE ? k.samples : 1;
            for (int p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint8_t* src = &pixels[(size_t(y) * w + x) * pixel];
                        if (planes == 1)
                            std::memcpy(&row[x * pixel], src, pixel);
                        else
                            std::memcpy(&row[x * sb], src + size_t(p) * sb, sb);
                    }
                    ASSERT_GE(TIFFWriteScanline(out, row.data(), y, uint16_t(p)), 0);
                }
        } else {
            // Tiled cases must be PLANARCONFIG_CONTIG: whole pixels are laid into the tile and
            // only plane 0 is written. A tiled case with separate planes would need a loop over
            // planes like the one for strips.
            std::vector<uint8_t> tile(size_t(TIFFTileSize(out)));
            for (uint32_t ty = 0; ty < h; ty += kTileLength)
                for (uint32_t tx = 0; tx < w; tx += kTileWidth) {
                    // The buffer is used again for each tile, so it is cleared to keep the padding
                    // of edge tiles free of the previous tile's pixels.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t y = ty; y < std::min(h, ty + kTileLength); ++y)
                        for (uint32_t x = tx; x < std::min(w, tx + kTileWidth); ++x)
                            std::memcpy(&tile[((y - ty) * kTileWidth + (x - tx)) * pixel],
                                        &pixels[(size_t(y) * w + x) * pixel], pixel);
                    ASSERT_GE(TIFFWriteTile(out, tile.data(), tx, ty, 0, 0), 0);
                }
        }
        // Closing writes out the last data and the directory, so it must come before the file is
        // opened for reading.
        TIFFClose(t);
    }
    // What the source holds as libtiff decodes it (a JPEG file's pixels are
    // its decoded ones).
    TIFF* src = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(src, nullptr);
    std::vector<uint8_t> expected = ReadSamples(src);
    TIFFClose(src);
    // ReadSamples returns nothing on a decoding error, so this stops the test before expected is
    // indexed below.
    ASSERT_EQ(expected.size(), pixels.size());

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    // One pixel changed, at an odd place in the second strip and tile.
    const uint32_t cx = 19, cy = 17;
    uint8_t* p = layer.PixelAddress(int(cx), int(cy));
    // The offset is that of the file's own pixel, which may have another number of samples than
    // the layer's. For 16-bit RGB it is (17 * 45 + 19) * 6 = 4704.
    uint8_t* e = &expected[(size_t(cy) * w + cx) * pixel];
    // Only colour samples are changed: three of an RGB or RGBA file, one of a grey file. Alpha
    // stays as read, and the new colours are expected back as they are, not multiplied by it.
    for (int s = 0; s < (k.samples >= 3 ? 3 : 1); ++s) {
        const int c = k.samples >= 3 ? s : 0;
        if (k.format == SAMPLEFORMAT_IEEEFP) {
            const float f = 0.25f;
            std::memcpy(e + s * 4, &f, 4);
        } else if (k.bits == 16) {
            const uint16_t u = 0x0707;
            std::memcpy(e + s * 2, &u, 2);
        } else {
            e[s] = 7;
        }
        (void)c;
    }
    // The layer is written by its own depth, in three channels even for a grey file. All three get
    // the same value, so their order in the layer does not matter and a grey file's single sample
    // is expected to be that value.
    for (int c = 0; c < 3; ++c) {
        if (layer.bits == 32)
            reinterpret_cast<float*>(p)[c] = 0.25f;
        else if (layer.bits == 16)
            reinterpret_cast<uint16_t*>(p)[c] = 0x0707;
        else
            p[c] = 7;
    }
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();

    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t compression = 0, predictor = 1, planar = 0, bits = 0, samples = 0, photometric = 0, unit = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    // For a compression without a predictor, such as none or PackBits, libtiff does not know the
    // tag and leaves the variable alone, so its starting value of 1 is what gets compared.
    TIFFGetField(t, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(compression, k.compressionBack);
    // Predictor 1 (none) is what libtiff reads where the entry is absent.
    EXPECT_EQ(predictor, k.compression == COMPRESSION_JPEG ? PREDICTOR_HORIZONTAL : k.predictor);
    EXPECT_EQ(planar, k.planar);
    EXPECT_EQ(bits, k.bits);
    EXPECT_EQ(samples, k.samples);
    EXPECT_EQ(photometric, k.compression == COMPRESSION_JPEG ? PHOTOMETRIC_RGB : k.photometric);
    EXPECT_EQ(TIFFIsBigEndian(t) != 0, k.bigEndian);
    if (k.rowsPerStrip) {
        uint32_t rows = 0;
        EXPECT_FALSE(TIFFIsTiled(t));
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
        EXPECT_EQ(rows, k.rowsPerStrip);
    } else {
        uint32_t tw = 0, th = 0;
        EXPECT_TRUE(TIFFIsTiled(t));
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        EXPECT_EQ(tw, kTileWidth);
        EXPECT_EQ(th, kTileLength);
    }
    if (alpha) {
        uint16_t n = 0;
        uint16_t* extra = nullptr;
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &n, &extra), 1);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(extra[0], EXTRASAMPLE_ASSOCALPHA);
    }
    // These pointers, like extra above and the curves below, lead into memory that libtiff owns,
    // so they must be used before TIFFClose.
    float* white = nullptr;
    float* primaries = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_WHITEPOINT, &white), 1);
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &primaries), 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(white[i], kWhite[i], 1e-6);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(primaries[i], kPrimaries[i], 1e-6);
    uint16_t page = 0, pages = 0;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &pages), 1);
    EXPECT_EQ(page, 2);
    EXPECT_EQ(pages, 5);
    float xres = 0, yres = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    EXPECT_EQ(xres, 118.0f);
    EXPECT_EQ(yres, 59.0f);
    EXPECT_EQ(unit, RESUNIT_CENTIMETER);
    // Float files were given no curves, and for a JPEG source the curves are not compared.
    if (k.bits <= 16 && k.compression != COMPRESSION_JPEG) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_TRANSFERFUNCTION, &r, &g, &b), 1);
        const size_t n = size_t(1) << k.bits;
        EXPECT_EQ(std::vector<uint16_t>(r, r + n), std::vector<uint16_t>(transfer.begin(), transfer.begin() + ptrdiff_t(n)));
        // libtiff keeps a single curve for an image of one colour sample, so b is looked at only
        // when there are three. It must match the third curve, entries 512 to 767 at 8 bits.
        if (k.samples >= 3) {
            EXPECT_EQ(std::vector<uint16_t>(b, b + n),
                      std::vector<uint16_t>(transfer.begin() + ptrdiff_t(2 * n), transfer.begin() + ptrdiff_t(3 * n)));
        }
    }
    const std::vector<uint8_t> back = ReadSamples(t);
    TIFFClose(t);
    ASSERT_EQ(back.size(), expected.size());
    // The match is exact for JPEG sources too, since expected holds their decoded pixels and the
    // saved file is lossless. A failure at byte 4704 of 16-bit RGB names pixel 784, counted row by
    // row.
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_EQ(back[i], expected[i]) << "byte " << i << " of pixel " << i / pixel;
}

// Each name becomes both the test's name and the file's, so it must be unique and made of letters,
// digits and underscores. Among the strip heights, 5 leaves a last strip of one row, 21 gives a
// single strip, and 16 suits JPEG, whose codec wants multiples of 8. The two Deflate codes name
// the same method, yet each must come back as itself. The ZSTD case needs a libtiff built with
// that codec.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffEncodingKept,
    ::testing::Values(
        TiffCase{"rgb16_zip", 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL,
                 3, PLANARCONFIG_CONTIG, false, COMPRESSION_ADOBE_DEFLATE},
        TiffCase{"rgb8_none", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_NONE, 1, 2, PLANARCONFIG_CONTIG,
                 false, COMPRESSION_NONE},
        TiffCase{"rgb8_lzw_be", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 5,
                 PLANARCONFIG_CONTIG, true, COMPRESSION_LZW},
        TiffCase{"rgba8_packbits", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 1, 4,
                 PLANARCONFIG_CONTIG, false, COMPRESSION_PACKBITS},
        TiffCase{"grey8_deflate", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, COMPRESSION_DEFLATE, 1, 7,
                 PLANARCONFIG_CONTIG, false, COMPRESSION_DEFLATE},
        TiffCase{"grey16_lzw", 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, PREDICTOR_HORIZONTAL,
                 21, PLANARCONFIG_CONTIG, true, COMPRESSION_LZW},
        TiffCase{"rgbf_lzw", 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, COMPRESSION_LZW, PREDICTOR_FLOATINGPOINT, 4,
                 PLANARCONFIG_CONTIG, false, COMPRESSION_LZW},
        TiffCase{"rgb8_tiles_zstd", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL, 0,
                 PLANARCONFIG_CONTIG, false, COMPRESSION_ZSTD},
        TiffCase{"rgba16_tiles_zip", 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 1, 0,
                 PLANARCONFIG_CONTIG, true, COMPRESSION_ADOBE_DEFLATE},
        TiffCase{"rgb16_planes_lzw", 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 6,
                 PLANARCONFIG_SEPARATE, false, COMPRESSION_LZW},
        TiffCase{"rgb8_jpeg", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_JPEG, 1, 16, PLANARCONFIG_CONTIG,
                 false, COMPRESSION_LZW}),
    [](const ::testing::TestParamInfo<TiffCase>& i) { return std::string(i.param.name); });

// The depth also selects the sample type: 32 means floats, 8 and 16 unsigned integers.
struct OpaqueCase {
    const char* name;
    uint16_t bits;
    uint16_t extra; // the meaning of the alpha the file states
};

// GoogleTest finds this by the argument's namespace and shows the name in failures; without it the
// struct would be printed as raw bytes.
void PrintTo(const OpaqueCase& c, std::ostream* os) { *os << c.name; }

class TiffOpaqueAlpha : public ::testing::TestWithParam<OpaqueCase> {};

// An RGBA file whose alpha is opaque everywhere keeps its alpha channel,
// opaque and of the meaning it had, at its depth; its colours are the
// source's but for the pixel changed.
TEST_P(TiffOpaqueAlpha, KeepsItsAlphaChannel)
{
    const OpaqueCase& k = GetParam();
    const uint32_t w = 29, h = 13;
    const size_t sb = k.bits / 8, pixel = 4 * sb;
    const bool floats = k.bits == 32;
    // For float files this value goes unused, as their branch sets alpha to 1.0 and continues
    // before it is read.
    const uint32_t opaque = k.bits == 16 ? 65535u : 255u;
    std::vector<uint8_t> pixels(size_t(w) * h * pixel);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int s = 0; s < 4; ++s) {
                uint8_t* to = &pixels[(size_t(y) * w + x) * pixel + size_t(s) * sb];
                if (floats) {
                    // Colours within 0..1 in steps of 1/1024, alpha 1.
                    const float v = s == 3 ? 1.0f : float((x * 2311u + y * 977u + uint32_t(s) * 20011u) % 1025u) / 1024.0f;
                    std::memcpy(to, &v, 4);
                    continue;
                }
                // The remainder covers the whole range of the depth. At 8 bits one step in x adds
                // 2311, which is 7 modulo 256, so neighbouring pixels differ and a shift by a
                // column shows.
                const uint32_t v = s == 3 ? opaque : (x * 2311u + y * 977u + uint32_t(s) * 20011u) % (opaque + 1);
                std::memcpy(to, &v, sb); // little-endian host
            }
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".tif");
    {
        TIFF* t = TIFFOpen(path.c_str(), "wl");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &k.extra);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
        for (uint32_t y = 0; y < h; ++y)
            ASSERT_GE(TIFFWriteScanline(t, &pixels[size_t(y) * w * pixel], y, 0), 0);
        TIFFClose(t);
    }

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    // Unlike the suite above, this one writes the layer by the file's depth, so the two must agree
    // before the pointer is used.
    ASSERT_EQ(layer.bits, k.bits);
    uint8_t* p = layer.PixelAddress(5, 9);
    const float changedFloat = 0.25f;
    // Only channel 1 changes, and alpha stays opaque. The old sample there is 167 at 8 bits, 40359
    // at 16 and 0.375 in floats, so the new value is a real change at each depth.
    if (floats)
        std::memcpy(p + 4, &changedFloat, 4);
    else if (layer.bits == 16)
        reinterpret_cast<uint16_t*>(p)[1] = 0x0707;
    else
        p[1] = 7;
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
    // The low sb bytes of this are copied into the expected pixels, which relies on a
    // little-endian host as the filling loop does.
    const uint32_t changed = k.bits == 16 ? 0x0707u : 7u;
    if (floats)
        std::memcpy(&pixels[(size_t(9) * w + 5) * pixel + sb], &changedFloat, sb);
    else
        std::memcpy(&pixels[(size_t(9) * w + 5) * pixel + sb], &changed, sb);

    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t samples = 0, bits = 0, n = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(bits, k.bits);
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &n, &extra), 1);
    ASSERT_EQ(n, 1);
    // The meaning must survive even though, with alpha opaque, associated and unassociated colours
    // are the same numbers and the pixels alone could not tell them apart.
    EXPECT_EQ(extra[0], k.extra);
    const std::vector<uint8_t> back = ReadSamples(t);
    TIFFClose(t);
    ASSERT_EQ(back.size(), pixels.size());
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_EQ(back[i], pixels[i]) << "byte " << i % pixel << " of pixel " << i / pixel;
}

INSTANTIATE_TEST_SUITE_P(Files, TiffOpaqueAlpha,
                         ::testing::Values(OpaqueCase{"rgba16_unassociated", 16, EXTRASAMPLE_UNASSALPHA},
                                           OpaqueCase{"rgba16_associated", 16, EXTRASAMPLE_ASSOCALPHA},
                                           OpaqueCase{"rgba8_unassociated", 8, EXTRASAMPLE_UNASSALPHA},
                                           OpaqueCase{"rgbaf_unassociated", 32, EXTRASAMPLE_UNASSALPHA}),
                         [](const ::testing::TestParamInfo<OpaqueCase>& i) { return std::string(i.param.name); });

// The compression is used to write the source and is expected back unchanged with exact pixels, so
// only lossless ones fit here. rowsPerStrip equal to height means one strip.
struct StripCase {
    const char* name;
    uint32_t width, height, rowsPerStrip;
    uint16_t compression;
};
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class TiffRowsPerStrip : public ::testing::TestWithParam<StripCase> {};

// An RGB file of strips of any height, one strip of its whole height among
// them, comes back in strips of that height, whatever its compression and
// shape, with its pixels but the one changed. Read back with libtiff told
// not to split a single uncompressed strip into strips of its own choice
// as it reads ("c"), so that what is seen is what the file says.
TEST_P(TiffRowsPerStrip, AreKeptWhateverTheCompression)
{
    const StripCase& k = GetParam();
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".tif");
    std::vector<uint8_t> pixels(size_t(k.width) * k.height * 3);
    // Takes bits 13 to 20 of the product, so the bytes begin 0, 187, 119 and follow no ramp; a row
    // or sample out of place shows.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 2654435761u) >> 13);
    {
        TIFF* t = TIFFOpen(path.c_str(), "wl");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, k.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, k.height);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, k.rowsPerStrip);
        for (uint32_t y = 0; y < k.height; ++y)
            ASSERT_GE(TIFFWriteScanline(t, &pixels[size_t(y) * k.width * 3], y, 0), 0);
        TIFFClose(t);
    }
    // Reports the layout by opening the file afresh each time. If it cannot be opened the count is
    // 0, which never equals stripsWritten, and rows keeps what the caller put in it.
    auto strips = [&](uint32_t* rows) {
        TIFF* t = TIFFOpen(path.c_str(), "rc");
        if (!t)
            return uint32_t(0);
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, rows);
        const uint32_t n = TIFFNumberOfStrips(t);
        TIFFClose(t);
        return n;
    };
    // Rounds up, so a short last strip counts: 250 rows in strips of 100 give (250 + 99) / 100 =
    // 3, the last of 50 rows.
    const uint32_t stripsWritten = (k.height + k.rowsPerStrip - 1) / k.rowsPerStrip;
    uint32_t rows = 0;
    // Checks the source first, so that a later mismatch can be laid to the save and not to how the
    // file was made.
    ASSERT_EQ(strips(&rows), stripsWritten);
    ASSERT_EQ(rows, k.rowsPerStrip);

    ASSERT_EQ(SaveWithItsFirstPixelChanged(path), "");

    // Cleared so that the height read before the save cannot pass for the one read after it.
    rows = 0;
    EXPECT_EQ(strips(&rows), stripsWritten);
    EXPECT_EQ(rows, k.rowsPerStrip);
    TIFF* t = TIFFOpen(path.c_str(), "rc");
    ASSERT_NE(t, nullptr);
    uint16_t compression = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, k.compression);
    const std::vector<uint8_t> back = ReadSamples(t);
    TIFFClose(t);
    ASSERT_EQ(back.size(), pixels.size());
    // The first pixel changed in one sample, every other as it was.
    EXPECT_EQ(int(back[0] != pixels[0]) + int(back[1] != pixels[1]) + int(back[2] != pixels[2]), 1);
    // Starts past the three bytes of the first pixel, which were compared above.
    for (size_t i = 3; i < back.size(); ++i)
        ASSERT_EQ(back[i], pixels[i]) << "byte " << i % 3 << " of pixel " << i / 3;
}

// Strips of more than libtiff's 8 KiB, in one strip of the image's height
// (wider than high, and higher than wide) and in several.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffRowsPerStrip,
    ::testing::Values(StripCase{"none_one_strip_wide", 455, 434, 434, COMPRESSION_NONE},
                      StripCase{"none_one_strip_high", 173, 611, 611, COMPRESSION_NONE},
                      StripCase{"none_strips_of_100", 611, 250, 100, COMPRESSION_NONE},
                      StripCase{"lzw_one_strip", 455, 434, 434, COMPRESSION_LZW},
                      StripCase{"deflate_one_strip", 173, 611, 611, COMPRESSION_ADOBE_DEFLATE}),
    [](const ::testing::TestParamInfo<StripCase>& i) { return std::string(i.param.name); });

} // namespace
