// A PNG saved over keeps the chunks the photograph had beside its pixels:
// colour space (gAMA, cHRM, sRGB), background, resolution, time, every text
// before and after the image data in its own kind (plain, compressed,
// international), and the ancillary chunks marked safe to copy; the
// chunks that are only valid over the old pixels go. Each file is made
// chunk by chunk and read back through libpng and a byte scan.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>

#include "support/AppTestHost.h"
#include "app/wx/ImagePngChunks.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"
#include "support/PngFiles.h"

using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

namespace {

struct Text {
    std::string key, text, language;
    int compression = 0;
    bool operator==(const Text&) const = default;
};

// What libpng reads of a PNG: pixels expanded to 8 or 16-bit samples
// (palette to RGB), the chunks it knows, and the texts before and after the
// image data.
struct PngRead {
    int width = 0, height = 0, channels = 0, depth = 0, colourType = -1;
    std::vector<uint8_t> pixels; // rows of width * channels samples, big-endian when 16-bit
    bool hasGamma = false, hasChrm = false, hasSrgb = false, hasBackground = false, hasPhys = false, hasTime = false;
    png_uint_32 gamma = 0;
    png_fixed_point chrm[8] = {};
    int intent = -1;
    png_color_16 background{};
    png_color paletteBackground{};
    png_uint_32 physX = 0, physY = 0;
    int physUnit = -1;
    png_time time{};
    std::vector<Text> textsBefore, textsAfter;
};

std::vector<Text> TextsOf(png_structp png, png_infop info)
{
    png_textp t = nullptr;
    int n = 0;
    png_get_text(png, info, &t, &n);
    std::vector<Text> out;
    for (int i = 0; i < n; ++i)
        out.push_back({t[i].key, std::string(t[i].text, t[i].compression > 0 ? t[i].itxt_length : t[i].text_length),
                       t[i].lang ? t[i].lang : "", t[i].compression});
    return out;
}

bool ReadPng(const std::string& path, PngRead* r)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png), end = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, &end);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    r->width = int(png_get_image_width(png, info));
    r->height = int(png_get_image_height(png, info));
    r->colourType = png_get_color_type(png, info);
    r->depth = png_get_bit_depth(png, info);
    r->hasGamma = png_get_gAMA_fixed(png, info, reinterpret_cast<png_fixed_point*>(&r->gamma)) != 0;
    r->hasChrm = png_get_cHRM_fixed(png, info, &r->chrm[0], &r->chrm[1], &r->chrm[2], &r->chrm[3], &r->chrm[4],
                                    &r->chrm[5], &r->chrm[6], &r->chrm[7]) != 0;
    r->hasSrgb = png_get_sRGB(png, info, &r->intent) != 0;
    png_color_16p bg = nullptr;
    if (png_get_bKGD(png, info, &bg)) {
        r->hasBackground = true;
        r->background = *bg;
        png_colorp palette = nullptr;
        int entries = 0;
        if (r->colourType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &palette, &entries) &&
            bg->index < entries)
            r->paletteBackground = palette[bg->index];
    }
    r->hasPhys = png_get_pHYs(png, info, &r->physX, &r->physY, &r->physUnit) != 0;
    png_timep t = nullptr;
    if (png_get_tIME(png, info, &t)) {
        r->hasTime = true;
        r->time = *t;
    }
    r->textsBefore = TextsOf(png, info);
    if (r->colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    png_read_update_info(png, info);
    r->channels = png_get_channels(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    r->pixels.assign(rowBytes * size_t(r->height), 0);
    std::vector<png_bytep> rows;
    for (int y = 0; y < r->height; ++y)
        rows.push_back(r->pixels.data() + size_t(y) * rowBytes);
    png_read_image(png, rows.data());
    png_read_end(png, end);
    r->textsAfter = TextsOf(png, end);
    png_destroy_read_struct(&png, &info, &end);
    std::fclose(f);
    return true;
}

std::vector<uint8_t> Compressed(const std::string& text)
{
    uLongf n = compressBound(uLong(text.size()));
    std::vector<uint8_t> z(n);
    compress(z.data(), &n, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()));
    z.resize(n);
    return z;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ChunkCase {
    const char* name;
    int depth, colourType;
    std::vector<uint8_t> background; // bKGD data in the source's model
    // The background libpng reads back: R, G, B (or grey) at the file's depth.
    unsigned red, green, blue, grey;
};

class PngChunksKept : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PngChunksKept, ByTheWrittenFile)
{
    const ChunkCase& k = GetParam();
    const int w = 9, h = 5;
    const int samples = k.colourType == 2 ? 3 : k.colourType == 6 ? 4 : k.colourType == 4 ? 2 : 1;
    const int bytes = k.depth / 8;
    // Colours that vary in x and y; a palette file uses four entries.
    std::vector<uint8_t> rows;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (k.colourType == 3) {
                rows.push_back(uint8_t((x + 2 * y) % 4));
                continue;
            }
            for (int s = 0; s < samples; ++s) {
                const unsigned v = s == 3 ? 200u + unsigned(x) : unsigned(x * 25 + y * 9 + s * 60) % 256u;
                if (bytes == 2)
                    rows.push_back(uint8_t(v));
                rows.push_back(uint8_t(v));
            }
        }
    const std::vector<uint8_t> palette = {10, 20, 30, 200, 40, 60, 90, 180, 250, 255, 255, 0};

    std::vector<uint8_t> gama, chrm, phys, time;
    PutBe32(gama, 45455);
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
        PutBe32(chrm, v);
    PutBe32(phys, 3), PutBe32(phys, 2), phys.push_back(0); // an aspect ratio, no unit
    PutBe16(time, 2024), time.insert(time.end(), {5, 17, 9, 30, 15});
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/"
                            "22-rdf-syntax-ns#'><rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' "
                            "dc:format='image/png'/></rdf:RDF></x:xmpmeta>";
    const std::vector<uint8_t> safe = {1, 2, 3, 4, 5, 6, 7, 8, 0}; // an unknown chunk, safe to copy
    std::vector<PngPiece> before = {{"gAMA", gama}, {"cHRM", chrm}, {"sRGB", {0}}};
    if (k.colourType == 3)
        before.push_back({"PLTE", palette});
    before.push_back({"bKGD", k.background});
    before.push_back({"pHYs", phys});
    before.push_back({"tIME", time});
    before.push_back({"tEXt", Bytes(std::string("Comment\0made by hand", 20))});
    before.push_back({"iTXt", Join({Bytes(std::string("XML:com.adobe.xmp\0\0\0\0\0", 22)), Bytes(xmp)})});
    before.push_back({"vpAg", safe});
    before.push_back({"prVT", {9, 9, 9}}); // unknown, not safe to copy over changed pixels
    const std::vector<PngPiece> after = {
        {"zTXt", Join({Bytes(std::string("date:create\0\0", 13)), Compressed("2024-05-17T09:30:15+00:00")})},
        {"iTXt", Join({Bytes(std::string("Title\0\0\0de\0Titel\0", 17)), Bytes("Ein Bild")})},
        {"tEXt", Bytes(std::string("date:modify\0" "2024-05-18T10:00:00+00:00", 37))},
    };
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".png");
    WriteBytes(path, MakePng(w, h, k.depth, k.colourType, rows, before, after, 2));
    PngRead source;
    ASSERT_TRUE(ReadPng(path, &source));
    ASSERT_EQ(source.textsBefore.size(), 2u);
    ASSERT_EQ(source.textsAfter.size(), 3u);

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    // A changed pixel: the file written is a new encoding, not a copy. In the
    // palette file it takes another entry's colour.
    uint8_t* p = layer.PixelAddress(4, 3);
    if (layer.bits == 8) {
        if (k.colourType == 3)
            p[0] = 90, p[1] = 180, p[2] = 250;
        else if (k.colourType == 0)
            p[0] = p[1] = p[2] = 7;
        else
            p[1] = 7;
    } else {
        reinterpret_cast<uint16_t*>(p)[0] = reinterpret_cast<uint16_t*>(p)[1] = reinterpret_cast<uint16_t*>(p)[2] =
            0x0707;
    }
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();

    PngRead back;
    ASSERT_TRUE(ReadPng(path, &back));
    EXPECT_EQ(back.colourType, source.colourType);
    EXPECT_EQ(back.depth, source.depth);
    const size_t at = (size_t(3) * size_t(w) + 4) * size_t(back.channels) * size_t(bytes);
    EXPECT_EQ(back.pixels.at(at + (k.colourType == 0 || k.colourType == 3 ? 0 : size_t(bytes))),
              k.colourType == 3 ? 90 : 7);
    for (size_t i = 0; i < source.pixels.size(); ++i)
        if (i < at || i >= at + size_t(back.channels * bytes)) {
            ASSERT_EQ(back.pixels.at(i), source.pixels[i]) << i;
        }

    EXPECT_TRUE(back.hasGamma);
    EXPECT_EQ(back.gamma, 45455u);
    EXPECT_TRUE(back.hasChrm);
    EXPECT_TRUE(std::equal(std::begin(back.chrm), std::end(back.chrm), std::begin(source.chrm)));
    EXPECT_TRUE(back.hasSrgb);
    EXPECT_EQ(back.intent, 0);
    EXPECT_TRUE(back.hasPhys);
    EXPECT_EQ(back.physX, 3u);
    EXPECT_EQ(back.physY, 2u);
    EXPECT_EQ(back.physUnit, 0);
    EXPECT_TRUE(back.hasTime);
    EXPECT_EQ(back.time.year, 2024);
    EXPECT_EQ(back.time.second, 15);
    ASSERT_TRUE(back.hasBackground);
    if (k.colourType == 3) {
        EXPECT_EQ(back.paletteBackground.red, k.red);
        EXPECT_EQ(back.paletteBackground.green, k.green);
        EXPECT_EQ(back.paletteBackground.blue, k.blue);
    } else if (k.colourType == 0) {
        EXPECT_EQ(back.background.gray, k.grey);
    } else {
        EXPECT_EQ(back.background.red, k.red);
        EXPECT_EQ(back.background.green, k.green);
        EXPECT_EQ(back.background.blue, k.blue);
    }
    // The texts, each in its kind and on its side of the image data; the
    // XMP packet once (Exiv2 writes it again).
    EXPECT_EQ(back.textsAfter, source.textsAfter);
    std::vector<Text> comments;
    int xmpPackets = 0;
    for (const Text& t : back.textsBefore) {
        if (t.key == "XML:com.adobe.xmp") {
            ++xmpPackets;
            EXPECT_NE(t.text.find("image/png"), std::string::npos);
        } else {
            comments.push_back(t);
        }
    }
    EXPECT_EQ(xmpPackets, 1);
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0], source.textsBefore[0]);

    // By the bytes: the safe chunk kept as it was, the unsafe one gone, none
    // of the kept ones twice, the colour space ahead of the palette.
    const std::vector<PngPiece> pieces = PngPieces(ReadBytes(path));
    ASSERT_FALSE(pieces.empty());
    std::map<std::string, int> count;
    int firstImage = -1, plte = -1, gamaAt = -1;
    for (size_t i = 0; i < pieces.size(); ++i) {
        ++count[pieces[i].type];
        if (pieces[i].type == "IDAT" && firstImage < 0)
            firstImage = int(i);
        if (pieces[i].type == "PLTE")
            plte = int(i);
        if (pieces[i].type == "gAMA")
            gamaAt = int(i);
        if (pieces[i].type == "vpAg") {
            EXPECT_EQ(pieces[i].data, safe);
        }
    }
    EXPECT_EQ(count["vpAg"], 1);
    EXPECT_EQ(count["prVT"], 0);
    for (const char* t : {"gAMA", "cHRM", "sRGB", "bKGD", "pHYs", "tIME"})
        EXPECT_EQ(count[t], 1) << t;
    EXPECT_LT(gamaAt, firstImage);
    if (plte >= 0) {
        EXPECT_LT(gamaAt, plte);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PngChunksKept,
    ::testing::Values(ChunkCase{"rgb8", 8, 2, {0, 12, 0, 34, 0, 56}, 12, 34, 56, 0},
                      ChunkCase{"rgba8", 8, 6, {0, 200, 0, 100, 0, 50}, 200, 100, 50, 0},
                      ChunkCase{"grey16", 16, 0, {0x12, 0x34}, 0, 0, 0, 0x1234},
                      ChunkCase{"palette", 8, 3, {1}, 200, 40, 60, 0}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

// The rows of a w x h RGB(A) image of 8 or 16 bits, colours varying in x
// and y, alpha (when there is one) alpha everywhere.
std::vector<uint8_t> RgbRows(int w, int h, int depth, bool withAlpha, unsigned alpha)
{
    std::vector<uint8_t> rows;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < (withAlpha ? 4 : 3); ++s) {
                const unsigned v =
                    s == 3 ? alpha : unsigned(x * 29 + y * y * 13 + s * 70 + (x * y) % 7) % 256u * (depth == 16 ? 257u : 1u);
                if (depth == 16)
                    rows.push_back(uint8_t(v >> 8));
                rows.push_back(uint8_t(v));
            }
    return rows;
}

// Opens the file, changes one pixel's green, and writes it back with OK.
void ChangeAndWrite(const std::string& path)
{
    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    uint8_t* p = layer.PixelAddress(2, 1);
    if (layer.bits == 8)
        p[1] = 7;
    else
        reinterpret_cast<uint16_t*>(p)[1] = 0x0707;
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();
}

// Exif as a TIFF structure of one directory, little-endian: the artist, the
// copyright and an orientation (turned half round).
const char kArtist[] = "Jane Roe, Lisbon";
const char kCopyright[] = "(c) 2024 Jane Roe";
std::vector<uint8_t> ExifBlock()
{
    std::vector<uint8_t> e = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            e.push_back(uint8_t(v >> (8 * i)));
    };
    const uint32_t strings = 8 + 2 + 3 * 12 + 4;
    le(3, 2);
    le(0x0112, 2), le(3, 2), le(1, 4), le(3, 4); // orientation 3
    le(0x013B, 2), le(2, 2), le(sizeof kArtist, 4), le(strings, 4);
    le(0x8298, 2), le(2, 2), le(sizeof kCopyright, 4), le(strings + sizeof kArtist, 4);
    le(0, 4);
    e.insert(e.end(), kArtist, kArtist + sizeof kArtist);
    e.insert(e.end(), kCopyright, kCopyright + sizeof kCopyright);
    return e;
}

// A value of the first directory of an Exif block, as text (ASCII) or
// number (SHORT, in the entry): read here by the TIFF layout, little- or
// big-endian. Empty when the tag is not there.
std::string ExifValue(const std::vector<uint8_t>& e, uint16_t wanted)
{
    if (e.size() < 8)
        return {};
    const bool little = e[0] == 'I';
    auto get = [&](size_t at, int n) -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint32_t(e.at(at + size_t(i))) << (8 * (little ? i : n - 1 - i));
        return v;
    };
    const size_t ifd = get(4, 4);
    const uint32_t entries = get(ifd, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = ifd + 2 + 12 * size_t(i);
        if (get(at, 2) != wanted)
            continue;
        const uint32_t type = get(at + 2, 2), count = get(at + 4, 4);
        if (type == 3)
            return std::to_string(get(at + 8, 2));
        if (type == 2) {
            const size_t from = count <= 4 ? at + 8 : get(at + 8, 4);
            std::string s(e.begin() + std::ptrdiff_t(from), e.begin() + std::ptrdiff_t(from + count));
            return s.substr(0, s.find('\0'));
        }
    }
    return {};
}

// The Exif of a PNG as libpng reads it (an eXIf chunk before the image
// data or after it); empty when there is none.
std::vector<uint8_t> PngExif(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png), end = png_create_info_struct(png);
    std::vector<uint8_t> out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, &end);
        std::fclose(f);
        return {};
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_uint_32 n = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &n, &exif) && n > 0)
        out.assign(exif, exif + n);
    png_destroy_read_struct(&png, &info, &end);
    std::fclose(f);
    return out;
}

struct ExifCase {
    const char* name;
    int colourType;
    bool afterImage; // the source's eXIf after its image data
};

void PrintTo(const ExifCase& c, std::ostream* os) { *os << c.name; }

class PngExifKept : public ::testing::TestWithParam<ExifCase> {};

// The Exif of an eXIf chunk comes back in one, before the image data (where
// libpng and viewers look for it), once, and as no text chunk.
TEST_P(PngExifKept, AsAnExifChunkBeforeTheImageData)
{
    const ExifCase& k = GetParam();
    const int w = 6, h = 4;
    std::vector<uint8_t> rows;
    std::vector<PngPiece> before, after;
    if (k.colourType == 3) {
        before.push_back({"PLTE", {10, 20, 30, 200, 40, 60, 90, 180, 250}});
        for (int i = 0; i < w * h; ++i)
            rows.push_back(uint8_t(i % 3));
    } else {
        rows = RgbRows(w, h, 8, false, 0);
    }
    (k.afterImage ? after : before).push_back({"eXIf", ExifBlock()});
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".png");
    WriteBytes(path, MakePng(w, h, 8, k.colourType, rows, before, after));
    if (!k.afterImage) {
        ASSERT_EQ(PngExif(path), ExifBlock()); // libpng reads the source's
    }
    ChangeAndWrite(path);

    const std::vector<uint8_t> exif = PngExif(path);
    ASSERT_FALSE(exif.empty());
    EXPECT_EQ(ExifValue(exif, 0x013B), kArtist);
    EXPECT_EQ(ExifValue(exif, 0x8298), kCopyright);
    EXPECT_EQ(ExifValue(exif, 0x0112), "3");
    const std::vector<PngPiece> pieces = PngPieces(ReadBytes(path));
    ASSERT_FALSE(pieces.empty());
    int exifChunks = 0, firstImage = -1, exifAt = -1;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].type == "IDAT" && firstImage < 0)
            firstImage = int(i);
        if (pieces[i].type == "eXIf")
            ++exifChunks, exifAt = int(i);
    }
    EXPECT_EQ(exifChunks, 1);
    EXPECT_LT(exifAt, firstImage);
    PngRead back;
    ASSERT_TRUE(ReadPng(path, &back));
    for (const std::vector<Text>* texts : {&back.textsBefore, &back.textsAfter})
        for (const Text& t : *texts)
            EXPECT_EQ(t.key.find("Raw profile type"), std::string::npos) << t.key;
}

INSTANTIATE_TEST_SUITE_P(Files, PngExifKept,
                         ::testing::Values(ExifCase{"rgb", 2, false}, ExifCase{"palette_after_image", 3, true}),
                         [](const ::testing::TestParamInfo<ExifCase>& i) { return std::string(i.param.name); });

// The chunk of a PNG's bytes with the piece's type and data, its checksum
// made wrong.
void BreakChecksum(std::vector<uint8_t>& png, const PngPiece& piece)
{
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], piece.type.data(), 4) == 0 && length == piece.data.size() &&
            std::equal(piece.data.begin(), piece.data.end(), png.begin() + std::ptrdiff_t(at + 8))) {
            png[at + 8 + length] ^= 0x5a;
            return;
        }
        at += 12 + length;
    }
    FAIL() << "no " << piece.type << " chunk";
}

struct DamagedCase {
    const char* name;
    PngPiece chunk;
    bool afterImage;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class PngDamagedChunk : public ::testing::TestWithParam<DamagedCase> {};

// A chunk whose checksum is wrong is passed over by readers; carried with a
// checksum made anew it would look sound. It is not in the written file in
// any form (its data appear nowhere), and every chunk there is sound.
TEST_P(PngDamagedChunk, IsNotCarriedIntoTheWrittenFile)
{
    const DamagedCase& k = GetParam();
    const int w = 6, h = 4;
    std::vector<PngPiece> before = {{"tEXt", Bytes(std::string("Comment\0kept as it was", 22))}}, after;
    (k.afterImage ? after : before).push_back(k.chunk);
    std::vector<uint8_t> png = MakePng(w, h, 8, 2, RgbRows(w, h, 8, false, 0), before, after);
    BreakChecksum(png, k.chunk);
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".png");
    WriteBytes(path, png);
    ChangeAndWrite(path);

    const std::vector<uint8_t> written = ReadBytes(path);
    const std::vector<PngPiece> pieces = PngPieces(written);
    ASSERT_FALSE(pieces.empty()) << "a chunk of the written file has a wrong checksum";
    bool comment = false;
    for (const PngPiece& p : pieces) {
        EXPECT_FALSE(p.type == k.chunk.type && p.data == k.chunk.data) << p.type;
        comment |= p.type == "tEXt" && p.data == before[0].data;
    }
    EXPECT_TRUE(comment) << "the sound chunk beside it was not kept";
    EXPECT_EQ(std::search(written.begin(), written.end(), k.chunk.data.begin(), k.chunk.data.end()), written.end());
    if (k.chunk.type == "eXIf") {
        // Nor as Exiv2's text chunk of the Exif it read.
        EXPECT_TRUE(PngExif(path).empty());
        PngRead back;
        ASSERT_TRUE(ReadPng(path, &back));
        for (const std::vector<Text>* texts : {&back.textsBefore, &back.textsAfter})
            for (const Text& t : *texts)
                EXPECT_NE(t.key, "Raw profile type exif");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PngDamagedChunk,
    ::testing::Values(
        DamagedCase{"text_before", {"tEXt", Bytes(std::string("Title\0a damaged title", 21))}, false},
        DamagedCase{"compressed_text_after",
                    {"zTXt", Join({Bytes(std::string("Author\0\0", 8)), Compressed("Someone Damaged")})},
                    true},
        DamagedCase{"safe_to_copy", {"vpAg", {0, 0, 1, 7, 0, 0, 2, 9, 0}}, false},
        DamagedCase{"resolution", {"pHYs", {0, 0, 0x1e, 0x61, 0, 0, 0x2e, 0x13, 1}}, false},
        DamagedCase{"exif", {"eXIf", ExifBlock()}, false}),
    [](const ::testing::TestParamInfo<DamagedCase>& i) { return std::string(i.param.name); });

struct AlphaCase {
    const char* name;
    int depth;
};

void PrintTo(const AlphaCase& c, std::ostream* os) { *os << c.name; }

class PngOpaqueAlpha : public ::testing::TestWithParam<AlphaCase> {};

// An RGBA file whose alpha is opaque everywhere keeps its alpha channel,
// opaque, at its depth: the file had one, so the written file has one, and
// its colours are those of the source but for the pixel changed.
TEST_P(PngOpaqueAlpha, KeepsItsAlphaChannel)
{
    const AlphaCase& k = GetParam();
    const int w = 37, h = 23;
    const unsigned opaque = k.depth == 16 ? 65535u : 255u;
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".png");
    WriteBytes(path, MakePng(w, h, k.depth, 6, RgbRows(w, h, k.depth, true, opaque), {}));
    PngRead source;
    ASSERT_TRUE(ReadPng(path, &source));
    ChangeAndWrite(path);

    PngRead back;
    ASSERT_TRUE(ReadPng(path, &back));
    EXPECT_EQ(back.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(back.depth, k.depth);
    ASSERT_EQ(back.channels, 4);
    const size_t bytes = size_t(k.depth / 8);
    ASSERT_EQ(back.pixels.size(), size_t(w * h) * 4 * bytes);
    ASSERT_EQ(back.pixels.size(), source.pixels.size());
    const size_t changed = (size_t(1) * size_t(w) + 2) * 4 + 1; // the green of (2, 1)
    for (size_t i = 0; i < size_t(w * h) * 4; ++i)
        for (size_t b = 0; b < bytes; ++b) {
            const uint8_t want = i % 4 == 3 ? 0xff : i == changed ? 7 : source.pixels[i * bytes + b];
            ASSERT_EQ(back.pixels[i * bytes + b], want) << "sample " << i % 4 << " of pixel " << i / 4;
        }
}

INSTANTIATE_TEST_SUITE_P(Files, PngOpaqueAlpha, ::testing::Values(AlphaCase{"rgba16", 16}, AlphaCase{"rgba8", 8}),
                         [](const ::testing::TestParamInfo<AlphaCase>& i) { return std::string(i.param.name); });

// An 8-bit RGB file as libpng encodes it with every row under the one
// filter given (none, sub, up, average, Paeth), to memory.
std::vector<uint8_t> LibpngRgb(int w, int h, const std::vector<uint8_t>& rgb, int filter)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, rgb.data() + size_t(y) * size_t(w) * 3);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

class PngGivenAlpha : public ::testing::TestWithParam<int> {};

// The encoder's RGB file given an opaque alpha: whatever filter its rows
// were stored under, libpng reads back the same colours, each pixel with
// an alpha of 255, and a file that already has its alpha stays as it is.
TEST_P(PngGivenAlpha, KeepsEveryColourUnderEveryFilter)
{
    const int w = 41, h = 19;
    const std::vector<uint8_t> rgb = RgbRows(w, h, 8, false, 0);
    const std::vector<uint8_t> encoded = LibpngRgb(w, h, rgb, GetParam());
    ASSERT_FALSE(encoded.empty());
    std::string why;
    const std::vector<uint8_t> given = VQ::Host::App::PngChunks::WithOpaqueAlpha(encoded, &why);
    ASSERT_FALSE(given.empty()) << why;
    TempFolder dir;
    const std::string path = dir.File("given.png");
    WriteBytes(path, given);
    PngRead back;
    ASSERT_TRUE(ReadPng(path, &back));
    EXPECT_EQ(back.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(back.pixels.size(), size_t(w * h) * 4);
    for (size_t i = 0; i < size_t(w * h); ++i)
        for (size_t s = 0; s < 4; ++s)
            ASSERT_EQ(back.pixels[i * 4 + s], s == 3 ? 255 : rgb[i * 3 + s])
                << "sample " << s << " of (" << i % size_t(w) << ", " << i / size_t(w) << ")";
    EXPECT_EQ(VQ::Host::App::PngChunks::WithOpaqueAlpha(given, &why), given);
}

// Image data that ends a row early, or runs on past the last row, is no
// image of the size the header declares: it is not given an alpha.
TEST(PngGivenAlphaRefused, ImageDataShorterOrLongerThanItsRows)
{
    const int w = 23, h = 11;
    for (int rows : {h - 1, h + 1, h}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        // The rows' file, its header then made to declare h rows.
        std::vector<uint8_t> png = MakePng(w, rows, 8, 2, RgbRows(w, rows, 8, false, 0), {});
        png[20] = uint8_t(h >> 24), png[21] = uint8_t(h >> 16), png[22] = uint8_t(h >> 8), png[23] = uint8_t(h);
        const uLong crc = crc32(0, png.data() + 12, 17);
        for (int i = 0; i < 4; ++i)
            png[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
        std::string why;
        const std::vector<uint8_t> given = VQ::Host::App::PngChunks::WithOpaqueAlpha(png, &why);
        EXPECT_EQ(given.empty(), rows != h) << why;
        if (rows != h) {
            EXPECT_EQ(why, "the encoder's image data cannot be read back");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, PngGivenAlpha,
                         ::testing::Values(PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                           PNG_FILTER_PAETH),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == PNG_FILTER_NONE  ? "none"
                                                : i.param == PNG_FILTER_SUB ? "sub"
                                                : i.param == PNG_FILTER_UP  ? "up"
                                                : i.param == PNG_FILTER_AVG ? "average"
                                                                            : "paeth");
                         });

// Bytes after IEND are in no chunk the writer carries. A line appended
// there (a note, or the start of an archive some tools append), or a
// single byte, would be dropped by saving: the file is named when it is
// opened, OK is refused with the bytes' count and what the user can do, and
// the file stays as it was. Padding (zeros, fill bytes 0xFF), as a JPEG may
// have after its end, holds nothing: the file saves, as does one without.
TEST(PngAfterItsEnd, BytesAfterIendAreNamedAndTheFileIsLeftAsItIs)
{
    const int w = 23, h = 11;
    const std::vector<uint8_t> png = MakePng(w, h, 8, 2, RgbRows(w, h, 8, false, 0), {});
    const std::string line = "Appended by an archiver: note.txt, 58 bytes of plain text\n";
    ASSERT_EQ(line.size(), 58u);
    auto words = [](const std::string& count) {
        return "the file holds " + count +
               " after the end of its PNG image (its IEND chunk), which saving would drop; cut them off the file "
               "(keeping them elsewhere if they are wanted) to retouch it";
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> after;
        std::string why;
    } const cases[] = {
        {"a line", std::vector<uint8_t>(line.begin(), line.end()), words("58 bytes")},
        {"one byte", {'x'}, words("1 byte")},
        {"zeros then a byte", {0, 0, 0, 0, 0, 0, 0, 1}, words("8 bytes")},
        {"16 zero bytes", std::vector<uint8_t>(16, 0), ""},
        {"four fill bytes", std::vector<uint8_t>(4, 0xFF), ""},
        {"nothing", {}, ""},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".png");
        std::vector<uint8_t> bytes = png;
        bytes.insert(bytes.end(), c.after.begin(), c.after.end());
        WriteBytes(path, bytes);
        AppHost host;
        std::vector<std::string> boxes;
        host.messageBox = RecordBoxes(boxes);
        host.AddImage(path);
        Layer layer(&host);
        ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
        const bool refused = !c.why.empty();
        EXPECT_EQ(App::SaveBackRefusal(path), c.why);
        App::TellImagesNotSaved(host, host.imagePaths, "Velura");
        ASSERT_EQ(boxes.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_NE(boxes[0].find(path + ": " + c.why), std::string::npos) << boxes[0];
        }
        layer.PixelAddress(4, 3)[0] ^= 0x55;
        EXPECT_EQ(host.WriteCurrentImage(layer), !refused) << (boxes.empty() ? "" : boxes.back());
        if (refused) {
            EXPECT_EQ(boxes.back(), "Unable to save " + path + ": " + c.why);
            EXPECT_EQ(ReadBytes(path), bytes);
            continue;
        }
        // Saved: the image with the change, ending at its IEND chunk.
        const std::vector<uint8_t> saved = ReadBytes(path);
        ASSERT_GE(saved.size(), 12u);
        EXPECT_EQ(std::string(saved.end() - 8, saved.end() - 4), "IEND");
        Layer back(&host);
        ASSERT_TRUE(back.LoadImage(0, 1.0f, true)) << host.TakeMessages();
        EXPECT_EQ(back.PixelAddress(4, 3)[0], layer.PixelAddress(4, 3)[0]);
    }
}

} // namespace

namespace {

// Bytes this process has read so far, by the kernel's count (rchar: every
// read and pread, whatever library made it).
uint64_t BytesReadSoFar()
{
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f)
        return 0;
    char line[128];
    uint64_t n = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "rchar: %lu", &n) == 1)
            break;
    std::fclose(f);
    return n;
}

// A header's read of a 4 MB PNG (the window's open of its list, the
// batch's read of a size) walks the chunks' headers and skips their data:
// it reads a small part of the file, not all of it.
TEST(PngHeader, AHeadersReadSkipsTheChunksData)
{
    TempFolder dir;
    const std::string path = dir.File("large.png");
    ASSERT_TRUE(SaveAndUnload(NoiseBitmap(1200, 1200, 7), FIF_PNG, path));
    const uint64_t size = ReadBytes(path).size();
    ASSERT_GT(size, 4000000u);
    struct Road {
        const char* name;
        bool (*read)(AppHost&, Layer&);
    } const roads[] = {
        {"the list's open", [](AppHost&, Layer& l) { return l.ReadImageFile(0, false); }},
        {"a size's read", [](AppHost& h, Layer&) { return h.ReadImageSize(0); }},
    };
    for (const Road& road : roads) {
        AppHost host;
        host.AddImage(path);
        Layer layer(&host);
        const uint64_t before = BytesReadSoFar();
        ASSERT_TRUE(road.read(host, layer)) << host.TakeMessages();
        const uint64_t read = BytesReadSoFar() - before;
        EXPECT_LT(read, size / 10) << road.name << ": " << read << " of " << size << " bytes read";
    }
}

} // namespace
