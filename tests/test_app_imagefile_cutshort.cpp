// A JPEG, PCX or portable anymap cut short (a copy or a download that
// stopped) decodes without an error, the missing part filled in grey or
// black: such a file is named when it is opened and refused at OK, and the
// writer leaves it as it is. Whole files of the same kinds (progressive,
// with a second image after the first, run-length coded, text and binary,
// 16-bit) are not taken for cut ones. Every file is made here, then cut.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"
#include "support/AppTestHost.h"
#include "support/ImageFixtures.h"

// libjpeg after the toolkit's and FreeImage's headers, which define its
// boolean and INT32 names their own way.
#include <jpeglib.h>

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

namespace {

const char* const kCut = "the file is cut short";

// A colour bitmap with noise, so that the encoders' data is not all runs.
FIBITMAP* NoisyBitmap(int w, int h)
{
    FIBITMAP* b = ColourBitmap(w, h);
    uint32_t seed = 7;
    for (int y = 0; y < h; ++y) {
        BYTE* p = FreeImage_GetScanLine(b, y);
        for (int i = 0; i < 3 * w; ++i) {
            seed = seed * 1664525u + 1013904223u;
            p[i] = BYTE(p[i] ^ (seed >> 27));
        }
    }
    return b;
}

void SaveJpeg(const std::string& path, int flags)
{
    ASSERT_TRUE(SaveAndUnload(NoisyBitmap(160, 96), FIF_JPEG, path, flags));
}

// A JPEG with a restart marker after every row of blocks, as cameras write
// them, encoded with libjpeg.
void WriteJpegWithRestarts(const std::string& path, int w, int h)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w), c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    uint32_t seed = 3;
    for (int y = 0; y < h; ++y) {
        for (size_t i = 0; i < row.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            row[i] = uint8_t(i * 3 + size_t(y) * 5 + (seed >> 28));
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// One PCX run: a byte repeated n times (n up to 63), or a single byte below
// 0xC0 stored as itself.
void PutPcxRun(std::vector<uint8_t>& out, uint8_t value, int n)
{
    if (n == 1 && value < 0xC0) {
        out.push_back(value);
        return;
    }
    out.push_back(uint8_t(0xC0 | n));
    out.push_back(value);
}

// A run-length PCX of version 5: planes of 8-bit samples (1 with a
// 256-colour palette at the end, or 3 for RGB), rows of an even byte
// count, runs of up to 5 equal bytes.
void WritePcxImage(const std::string& path, int w, int h, int planes)
{
    const int lineBytes = (w + 1) / 2 * 2;
    std::vector<uint8_t> pcx(128, 0);
    pcx[0] = 10, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8;
    pcx[8] = uint8_t(w - 1), pcx[9] = uint8_t((w - 1) >> 8), pcx[10] = uint8_t(h - 1), pcx[11] = uint8_t((h - 1) >> 8);
    pcx[65] = uint8_t(planes), pcx[66] = uint8_t(lineBytes), pcx[67] = uint8_t(lineBytes >> 8);
    for (int y = 0; y < h; ++y)
        for (int p = 0; p < planes; ++p)
            for (int x = 0; x < lineBytes;) {
                const int n = std::min(1 + (x + y + p) % 5, lineBytes - x);
                PutPcxRun(pcx, uint8_t((x * 37 + y * 11 + p * 90) & 0xff), n);
                x += n;
            }
    if (planes == 1) {
        pcx.push_back(0x0c);
        for (int i = 0; i < 768; ++i)
            pcx.push_back(uint8_t(i * 7));
    }
    WriteBytes(path, pcx);
}

void WriteText(const std::string& path, const std::string& text)
{
    WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A 16-bit binary grey map (two bytes a sample, most significant first).
void WritePgm16(const std::string& path, int w, int h)
{
    std::string s = "P5\n# sixteen bits\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
    for (int i = 0; i < w * h; ++i) {
        s += char((i * 523) >> 8 & 0xff);
        s += char(i * 523 & 0xff);
    }
    WriteText(path, s);
}

// A text bitmap with a comment in its header (FreeImage's decoder reads
// its digits as numbers: they need the spaces between them).
void WritePbmText(const std::string& path, int w, int h)
{
    std::string s = "P1\n# a bitmap\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            s += (x * y + x) % 3 ? "1 " : "0 ";
        s += '\n';
    }
    WriteText(path, s);
}

// A binary bitmap: rows of eight pixels a byte.
void WritePbmRaw(const std::string& path, int w, int h)
{
    std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < (w + 7) / 8; ++x)
            s += char(0x5a ^ (x + y));
    WriteText(path, s);
}

void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
void PutBe(std::vector<uint8_t>& out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t GetLe32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 | uint32_t(b.at(at + 3)) << 24;
}

// A BMP as FreeImage's encoder writes it (a 40-byte header): 24 bits, or 8
// bits of a palette.
void SaveBmp(const std::string& path, int bits)
{
    FIBITMAP* c = ColourBitmap(90, 61);
    if (bits == 8) {
        FIBITMAP* q = FreeImage_ColorQuantize(c, FIQ_WUQUANT);
        FreeImage_Unload(c);
        c = q;
    }
    ASSERT_TRUE(SaveAndUnload(c, FIF_BMP, path));
}

// A run-length BMP of 8 or 4 bits (a 40-byte header, 256 or 16 colours)
// as image editors write it: each row in runs of one colour and absolute
// stretches of differing ones (padded to two bytes), an end of line after
// each row but the last, whose end the end of bitmap marks (FreeImage's
// decoder refuses an end of line there; its own encoder writes
// absolute stretches unpadded, which its decoder then refuses.)
void WriteRleBmp(const std::string& path, int w, int h, int bits)
{
    const int colours = 1 << bits;
    auto index = [&](int x, int y) { return x >= 20 && x < 31 ? (x * 7 + y) % colours : (x / 5 + y) % colours; };
    std::vector<uint8_t> data;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w;) {
            int run = 1;
            while (x + run < w && run < 255 && index(x + run, y) == index(x, y))
                ++run;
            int literal = 0;
            while (run == 1 && x + literal < w && literal < 255 &&
                   (x + literal + 1 >= w || index(x + literal + 1, y) != index(x + literal, y)))
                ++literal;
            if (literal >= 3) {
                data.push_back(0);
                data.push_back(uint8_t(literal));
                const size_t start = data.size();
                for (int i = 0; i < literal; ++i) {
                    if (bits == 8)
                        data.push_back(uint8_t(index(x + i, y)));
                    else if (i % 2 == 0)
                        data.push_back(uint8_t(index(x + i, y) << 4));
                    else
                        data.back() = uint8_t(data.back() | index(x + i, y));
                }
                if ((data.size() - start) % 2)
                    data.push_back(0);
                x += literal;
            } else {
                const int c = index(x, y);
                data.push_back(uint8_t(run));
                data.push_back(uint8_t(bits == 8 ? c : c << 4 | c));
                x += run;
            }
        }
        if (y + 1 < h)
            data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 1});
    const uint32_t offset = 54 + uint32_t(colours) * 4;
    std::vector<uint8_t> f = {'B', 'M'};
    PutLe(f, offset + uint32_t(data.size()), 4);
    PutLe(f, 0, 4), PutLe(f, offset, 4);
    PutLe(f, 40, 4), PutLe(f, uint32_t(w), 4), PutLe(f, uint32_t(h), 4), PutLe(f, 1, 2), PutLe(f, uint32_t(bits), 2);
    PutLe(f, bits == 8 ? 1 : 2, 4), PutLe(f, uint32_t(data.size()), 4), PutLe(f, 2835, 4), PutLe(f, 2835, 4);
    PutLe(f, uint32_t(colours), 4), PutLe(f, 0, 4);
    for (int i = 0; i < colours; ++i)
        f.insert(f.end(), {uint8_t(i * 13), uint8_t(255 - i * 5), uint8_t(i * 29), 0});
    f.insert(f.end(), data.begin(), data.end());
    WriteBytes(path, f);
}

// The same file under a V5 header (124 bytes, sRGB, perceptual), as
// ImageMagick writes them: the header grows by 84 bytes, and the offset of
// the pixels and the file's size with it.
void ToV5Header(const std::string& path, bool profile = false)
{
    std::vector<uint8_t> f = ReadBytes(path);
    ASSERT_EQ(GetLe32(f, 14), 40u);
    // An embedded profile goes after the pixels, its offset counted from
    // the info header.
    const uint32_t profileBytes = profile ? 560 : 0, profileAt = uint32_t(f.size()) + 84 - 14;
    std::vector<uint8_t> extra;
    for (int i = 0; i < 4; ++i)
        PutLe(extra, 0, 4); // no bit fields
    PutLe(extra, profile ? 0x4D424544 : 0x73524742, 4); // 'MBED' or 'sRGB'
    for (int i = 0; i < 12; ++i)
        PutLe(extra, 0, 4); // end points and gammas
    PutLe(extra, 4, 4);     // perceptual
    PutLe(extra, profile ? profileAt : 0, 4), PutLe(extra, profileBytes, 4), PutLe(extra, 0, 4);
    ASSERT_EQ(extra.size(), 84u);
    f.insert(f.begin() + 54, extra.begin(), extra.end());
    for (uint32_t i = 0; i < profileBytes; ++i)
        f.push_back(uint8_t(i * 11 + 3));
    const uint32_t size = uint32_t(f.size()), offset = GetLe32(f, 10) + 84;
    for (int i = 0; i < 4; ++i) {
        f[2 + i] = uint8_t(size >> (8 * i));
        f[10 + i] = uint8_t(offset >> (8 * i));
        f[14 + i] = uint8_t(124 >> (8 * i));
    }
    WriteBytes(path, f);
}

// The same BMP stored top down: a negative height, the rows in the
// opposite order.
void ToTopDown(const std::string& path)
{
    std::vector<uint8_t> f = ReadBytes(path);
    ASSERT_EQ(GetLe32(f, 14), 40u);
    const int32_t w = int32_t(GetLe32(f, 18)), h = int32_t(GetLe32(f, 22));
    const uint32_t bits = f[28] | f[29] << 8, offset = GetLe32(f, 10);
    ASSERT_GT(h, 0);
    const size_t rowBytes = (size_t(w) * bits + 31) / 32 * 4;
    std::vector<uint8_t> rows(f.begin() + offset, f.begin() + offset + long(rowBytes) * h);
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(rows.begin() + long(rowBytes) * (h - 1 - y), rowBytes, f.begin() + offset + long(rowBytes) * y);
    const uint32_t negative = uint32_t(-h);
    for (int i = 0; i < 4; ++i)
        f[22 + i] = uint8_t(negative >> (8 * i));
    WriteBytes(path, f);
}

// A TIFF whose directory comes first (as cameras and scanners write it),
// its strips of 8 rows or tiles of 16 x 16 pixels after it, in either byte
// order: a file cut in the pixels keeps the directory, and libtiff's reads
// of the missing strips or tiles fail where FreeImage goes on.
void WriteTiffDirectoryFirst(const std::string& path, int w, int h, bool tiled, bool bigEndian)
{
    const int across = (w + 15) / 16, down = (h + 15) / 16;
    const int pieces = tiled ? across * down : (h + 7) / 8, entries = tiled ? 11 : 10;
    const uint32_t offsets = 8 + 2 + uint32_t(entries) * 12 + 4, counts = offsets + 4 * uint32_t(pieces),
                   bits = counts + 4 * uint32_t(pieces), data = bits + 6;
    auto pieceBytes = [&](int i) { return uint32_t(tiled ? 16 * 16 * 3 : std::min(8, h - 8 * i) * w * 3); };
    std::vector<uint8_t> t = {uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')};
    auto put = [&](uint32_t v, int n) { bigEndian ? PutBe(t, v, n) : PutLe(t, v, n); };
    put(42, 2), put(8, 4), put(uint32_t(entries), 2);
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        put(tag, 2), put(type, 2), put(count, 4);
        if (type == 3 && count == 1)
            put(value, 2), put(0, 2);
        else
            put(value, 4);
    };
    entry(256, 3, 1, uint32_t(w)), entry(257, 3, 1, uint32_t(h)), entry(258, 3, 3, bits), entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    if (tiled) {
        entry(277, 3, 1, 3), entry(284, 3, 1, 1), entry(322, 3, 1, 16), entry(323, 3, 1, 16);
        entry(324, 4, uint32_t(pieces), offsets), entry(325, 4, uint32_t(pieces), counts);
    } else {
        entry(273, 4, uint32_t(pieces), offsets), entry(277, 3, 1, 3), entry(278, 3, 1, 8);
        entry(279, 4, uint32_t(pieces), counts), entry(284, 3, 1, 1);
    }
    put(0, 4);
    uint32_t at = data;
    for (int i = 0; i < pieces; ++i)
        put(at, 4), at += pieceBytes(i);
    for (int i = 0; i < pieces; ++i)
        put(pieceBytes(i), 4);
    put(8, 2), put(8, 2), put(8, 2);
    uint32_t seed = 5;
    for (uint32_t i = 0; i < at - data; ++i) {
        seed = seed * 1664525u + 1013904223u;
        t.push_back(uint8_t(i * 7 + (seed >> 29)));
    }
    WriteBytes(path, t);
}

// A flat Photoshop file of 3 channels of 8 bits, its image stored as it is
// or run-length coded (every row one literal packet, then a run).
void WritePsd(const std::string& path, int w, int h, bool packBits)
{
    std::vector<uint8_t> f = {'8', 'B', 'P', 'S'};
    PutBe(f, 1, 2);
    PutBe(f, 0, 6);
    PutBe(f, 3, 2), PutBe(f, uint32_t(h), 4), PutBe(f, uint32_t(w), 4), PutBe(f, 8, 2), PutBe(f, 3, 2);
    PutBe(f, 0, 4), PutBe(f, 0, 4), PutBe(f, 0, 4); // no colour mode data, resources, layers
    PutBe(f, packBits ? 1 : 0, 2);
    auto sample = [](int x, int y, int c) { return uint8_t(x * 5 + y * 3 + c * 80); };
    if (!packBits) {
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    f.push_back(sample(x, y, c));
    } else {
        // Each row: w - 4 samples literally, then the last 4 as a run.
        const int literal = w - 4;
        for (int i = 0; i < 3 * h; ++i)
            PutBe(f, uint32_t(1 + literal + 2), 2);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < h; ++y) {
                f.push_back(uint8_t(literal - 1));
                for (int x = 0; x < literal; ++x)
                    f.push_back(sample(x, y, c));
                f.push_back(uint8_t(257 - 4));
                f.push_back(sample(w - 1, y, c));
            }
    }
    WriteBytes(path, f);
}

// An IFF ILBM of 8 bit planes with a palette, its rows stored as they are
// or in ByteRun1 (each plane's row one literal packet); or a PBM, one byte
// a pixel, rows of an even length. With a note, a chunk of an odd length
// (and its pad byte) stands between the palette and the body.
void WriteIlbm(const std::string& path, int w, int h, bool byteRun, bool pbm = false, const char* note = nullptr)
{
    const int rowBytes = pbm ? (w + 1) / 2 * 2 : (w + 15) / 16 * 2;
    std::vector<uint8_t> body;
    for (int y = 0; y < h; ++y)
        for (int p = 0; p < (pbm ? 1 : 8); ++p) {
            if (byteRun)
                body.push_back(uint8_t(rowBytes - 1));
            for (int i = 0; i < rowBytes; ++i)
                body.push_back(uint8_t(y * 3 + p * 17 + i * 5));
        }
    std::vector<uint8_t> form = {'I', 'L', 'B', 'M', 'B', 'M', 'H', 'D'};
    if (pbm)
        std::memcpy(form.data(), "PBM ", 4);
    PutBe(form, 20, 4);
    PutBe(form, uint32_t(w), 2), PutBe(form, uint32_t(h), 2), PutBe(form, 0, 4);
    form.insert(form.end(), {8, 0, uint8_t(byteRun ? 1 : 0), 0});
    PutBe(form, 0, 2);
    form.insert(form.end(), {1, 1});
    PutBe(form, uint32_t(w), 2), PutBe(form, uint32_t(h), 2);
    form.insert(form.end(), {'C', 'M', 'A', 'P'});
    PutBe(form, 768, 4);
    for (int i = 0; i < 768; ++i)
        form.push_back(uint8_t(i * 3));
    if (note) {
        const size_t n = std::strlen(note);
        form.insert(form.end(), {'A', 'N', 'N', 'O'});
        PutBe(form, n, 4);
        form.insert(form.end(), note, note + n);
        if (n & 1)
            form.push_back(0);
    }
    form.insert(form.end(), {'B', 'O', 'D', 'Y'});
    PutBe(form, uint32_t(body.size()), 4);
    form.insert(form.end(), body.begin(), body.end());
    if (body.size() & 1)
        form.push_back(0);
    std::vector<uint8_t> f = {'F', 'O', 'R', 'M'};
    PutBe(f, uint32_t(form.size()), 4);
    f.insert(f.end(), form.begin(), form.end());
    WriteBytes(path, f);
}

struct CutCase {
    const char* name;
    std::function<void(const std::string&)> make;
    // What OK says of the whole file (empty: it saves over it).
    const char* wholeRefusal = "";
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase kCases[] = {
    {"baseline.jpg", [](const std::string& p) { SaveJpeg(p, JPEG_QUALITYGOOD); }},
    {"progressive.jpg", [](const std::string& p) { SaveJpeg(p, JPEG_PROGRESSIVE | JPEG_QUALITYGOOD); }},
    {"restarts.jpg", [](const std::string& p) { WriteJpegWithRestarts(p, 150, 90); }},
    // A second image after the first one's end, as phones store gain maps:
    // not cut short, and without a multi-picture index it is refused for the
    // data saving would drop.
    {"second_image.jpg",
     [](const std::string& p) {
         SaveJpeg(p, JPEG_QUALITYGOOD);
         std::vector<uint8_t> bytes = ReadBytes(p);
         const std::string other = p + ".other.jpg";
         ASSERT_TRUE(SaveAndUnload(NoisyBitmap(40, 30), FIF_JPEG, other, JPEG_QUALITYNORMAL));
         const std::vector<uint8_t> second = ReadBytes(other);
         std::filesystem::remove(other);
         bytes.insert(bytes.end(), second.begin(), second.end());
         WriteBytes(p, bytes);
     },
     "after its image that no index describes"},
    {"palette.pcx", [](const std::string& p) { WritePcxImage(p, 75, 41, 1); }, "cannot write PCX"},
    {"rgb.pcx", [](const std::string& p) { WritePcxImage(p, 61, 37, 3); }, "cannot write PCX"},
    {"binary.ppm", [](const std::string& p) { ASSERT_TRUE(SaveAndUnload(NoisyBitmap(67, 41), FIF_PPMRAW, p)); }},
    {"text.ppm",
     [](const std::string& p) { ASSERT_TRUE(SaveAndUnload(NoisyBitmap(37, 23), FIF_PPM, p, PNM_SAVE_ASCII)); }},
    {"text.pgm",
     [](const std::string& p) {
         FIBITMAP* c = NoisyBitmap(41, 29);
         FIBITMAP* g = FreeImage_ConvertToGreyscale(c);
         FreeImage_Unload(c);
         ASSERT_TRUE(SaveAndUnload(g, FIF_PGM, p, PNM_SAVE_ASCII));
     }},
    {"sixteen.pgm", [](const std::string& p) { WritePgm16(p, 53, 31); }},
    {"text.pbm", [](const std::string& p) { WritePbmText(p, 45, 27); }, "black-and-white"},
    {"binary.pbm", [](const std::string& p) { WritePbmRaw(p, 97, 53); }, "black-and-white"},
    {"v3_rgb.bmp", [](const std::string& p) { SaveBmp(p, 24); }},
    {"v3_palette.bmp", [](const std::string& p) { SaveBmp(p, 8); }},
    {"top_down_rgb.bmp",
     [](const std::string& p) {
         SaveBmp(p, 24);
         ToTopDown(p);
     }},
    {"top_down_palette.bmp",
     [](const std::string& p) {
         SaveBmp(p, 8);
         ToTopDown(p);
     }},
    {"v3_rle8.bmp", [](const std::string& p) { WriteRleBmp(p, 90, 61, 8); }},
    {"v3_rle4.bmp", [](const std::string& p) { WriteRleBmp(p, 77, 45, 4); }},
    {"v5_rgb.bmp",
     [](const std::string& p) {
         SaveBmp(p, 24);
         ToV5Header(p);
     }},
    {"v5_profile.bmp",
     [](const std::string& p) {
         SaveBmp(p, 24);
         ToV5Header(p, true);
     }},
    {"v5_rle8.bmp",
     [](const std::string& p) {
         WriteRleBmp(p, 90, 61, 8);
         ToV5Header(p);
     }},
    {"strips.tif", [](const std::string& p) { WriteTiffDirectoryFirst(p, 53, 37, false, false); }},
    {"tiles_big_endian.tif", [](const std::string& p) { WriteTiffDirectoryFirst(p, 45, 35, true, true); }},
    {"raw.tga", [](const std::string& p) { ASSERT_TRUE(SaveAndUnload(NoisyBitmap(47, 29), FIF_TARGA, p)); }},
    {"rle.tga",
     [](const std::string& p) { ASSERT_TRUE(SaveAndUnload(ColourBitmap(61, 33), FIF_TARGA, p, TARGA_SAVE_RLE)); }},
    {"raw.psd", [](const std::string& p) { WritePsd(p, 43, 27, false); }},
    {"packbits.psd", [](const std::string& p) { WritePsd(p, 43, 27, true); }},
    // Their decoders refuse them cut by themselves; named all the same, as OK
    // would write over them.
    {"image.gif",
     [](const std::string& p) {
         FIBITMAP* b = NoisyBitmap(83, 59);
         FIBITMAP* q = FreeImage_ColorQuantize(b, FIQ_WUQUANT);
         FreeImage_Unload(b);
         ASSERT_TRUE(SaveAndUnload(q, FIF_GIF, p));
     }},
    {"directory_last.tif",
     [](const std::string& p) { ASSERT_TRUE(SaveAndUnload(NoisyBitmap(83, 59), FIF_TIFF, p, TIFF_LZW)); }},
    {"image.png", [](const std::string& p) { ASSERT_TRUE(SaveAndUnload(NoisyBitmap(83, 59), FIF_PNG, p)); }},
    {"raw.iff", [](const std::string& p) { WriteIlbm(p, 40, 23, false); }, "cannot write IFF"},
    {"byterun.iff", [](const std::string& p) { WriteIlbm(p, 40, 23, true); }, "cannot write IFF"},
    // A chunk of an odd length before the body: its pad byte counts.
    {"odd_chunk.iff", [](const std::string& p) { WriteIlbm(p, 40, 23, true, false, "odd"); }, "cannot write IFF"},
    {"odd_chunk_pbm.iff", [](const std::string& p) { WriteIlbm(p, 41, 29, false, true, "a note"); },
     "cannot write IFF"},
    {"pbm.iff", [](const std::string& p) { WriteIlbm(p, 41, 29, false, true); }, "cannot write IFF"},
};

class CutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShort, TheWholeFileIsNotTakenForACutOne)
{
    const CutCase& c = GetParam();
    TempFolder dir;
    const std::string path = dir.File(c.name);
    c.make(path);
    const std::string why = App::SaveBackRefusal(path);
    if (c.wholeRefusal[0])
        EXPECT_NE(why.find(c.wholeRefusal), std::string::npos) << why;
    else
        EXPECT_EQ(why, "");
    Host host;
    host.AddImage(path);
    Layer layer(&host);
    EXPECT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) << host.TakeMessages();
}

// Where a whole file of the table is cut: in the middle of the image data,
// near its end, and by its last byte alone (a JPEG's end marker, the last
// sample, a palette's last entry).
std::vector<size_t> CutsOf(const std::vector<uint8_t>& bytes)
{
    const bool text = bytes[1] >= '1' && bytes[1] <= '3' && bytes[0] == 'P';
    // The image's own bytes: a JPEG's end at its first end marker (what
    // follows is another image, which a cut there does not damage).
    size_t image = bytes.size();
    if (bytes[0] == 0xFF && bytes[1] == 0xD8)
        for (size_t i = 2; i + 1 < bytes.size(); ++i)
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xD9) {
                image = i + 2;
                break;
            }
    // A GIF's trailer follows its image.
    if (bytes[0] == 'G' && bytes[1] == 'I' && bytes.back() == 0x3B)
        image = bytes.size() - 1;
    // A Targa file's footer (and the extension area it points to) follow
    // the image.
    static const char kFooter[] = "TRUEVISION-XFILE.";
    if (bytes.size() > 26 && std::memcmp(&bytes[bytes.size() - 18], kFooter, 18) == 0) {
        image = bytes.size() - 26;
        if (const size_t extension = GetLe32(bytes, image); extension > 0)
            image = std::min(image, extension);
    }
    std::vector<size_t> cuts = {image * 4 / 10, image * 6 / 10, image * 93 / 100, 200};
    // A text file's last byte may be the line's end, which holds no sample.
    if (!text)
        cuts.push_back(image - 1);
    return cuts;
}

// Cut anywhere (CutsOf): the file is named with its reason when it is
// opened and before OK writes, and the writer refuses it with the file left
// as it was.
TEST_P(CutShort, ACutFileIsNamedAtOpenAndAtOkAndLeftAsItIs)
{
    const CutCase& c = GetParam();
    TempFolder dir;
    const std::string whole = dir.File(std::string("whole-") + c.name);
    c.make(whole);
    const std::vector<uint8_t> bytes = ReadBytes(whole);
    ASSERT_GT(bytes.size(), 200u);
    const std::vector<size_t> cuts = CutsOf(bytes);
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
        const std::string path = dir.File(std::string("cut-") + std::to_string(cut) + "-" + c.name);
        const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(cut));
        WriteBytes(path, kept);
        EXPECT_EQ(App::SaveBackRefusal(path), kCut);

        Host host;
        std::vector<std::string> boxes;
        host.messageBox = RecordBoxes(boxes);
        host.AddImage(path);
        // Opened: the box of files OK cannot save names it, with the reason.
        App::TellImagesNotSaved(host, host.imagePaths, "Velura");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].find(path + ": " + kCut), std::string::npos) << boxes[0];
        // It can still be viewed.
        Layer layer(&host);
        const bool read = layer.LoadImage(Layer::kCurrentImage, 1.0f, true);
        const std::string readMessages = host.TakeMessages();
        if (!read) {
            // Refused at open: for what it is, whatever part found it.
            EXPECT_EQ(readMessages, "Unable to read " + path + ": " + kCut);
            // Something to write all the same: the writer refuses by itself.
            layer.Allocate({0, 0, 4, 4}, 8);
            std::memset(layer.data, 0x80, size_t(layer.rowStride) * 4);
        }
        // OK: named again before anything is written, and nothing else to
        // save.
        EXPECT_FALSE(App::ConfirmImagesNotSaved(host, "Velura"));
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_NE(boxes[1].find(path + ": " + kCut), std::string::npos) << boxes[1];
        EXPECT_FALSE(host.WriteCurrentImage(layer));
        ASSERT_EQ(boxes.size(), 3u);
        EXPECT_EQ(boxes[2], "Unable to save " + path + ": " + kCut) << readMessages;
        EXPECT_EQ(ReadBytes(path), kept);
    }
}

// The same files cut short after a whole photograph in the list, as the
// window opens them: each file's header is read (the image list is filled
// so), a file that cannot be read is named with its reason and left out,
// and the others that OK cannot save are named in one box. The cut file is
// named cut short in one or the other; the photograph is neither.
TEST_P(CutShort, ACutFileAfterAnotherIsNamedAtOpen)
{
    const CutCase& c = GetParam();
    TempFolder dir;
    const std::string photo = dir.File("photo.jpg");
    SaveJpeg(photo, JPEG_QUALITYGOOD);
    const std::string whole = dir.File(std::string("whole-") + c.name);
    c.make(whole);
    const std::vector<uint8_t> bytes = ReadBytes(whole);
    for (size_t cut : CutsOf(bytes)) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
        const std::string path = dir.File(std::string("cut-") + std::to_string(cut) + "-" + c.name);
        WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        Host host;
        std::vector<std::string> boxes;
        host.messageBox = RecordBoxes(boxes);
        std::string unreadable;
        for (const std::string& p : {photo, path}) {
            host.AddImage(p);
            Layer header(&host);
            if (!header.ReadImageFile(int64_t(host.imagePaths.size() - 1), false)) {
                host.imagePaths.pop_back();
                unreadable += host.TakeMessages();
            }
        }
        ASSERT_EQ(host.imagePaths.front(), photo);
        App::TellImagesNotSaved(host, host.imagePaths, "Velura");
        const std::string said = unreadable + "\n" + (boxes.empty() ? "" : boxes[0]);
        EXPECT_NE(said.find(path + ": " + kCut), std::string::npos) << said;
        EXPECT_EQ(said.find(photo + ":"), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CutShort, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return CaseNameOf(i.param.name); });

// The reads a file meets from the moment it is opened, each in a child
// process that may take at most ten seconds, so that a decoder that spins
// on a file fails the test instead of holding it: the window's open (its
// header, as the image list is filled), the preview, the whole image, and
// the batch's header read, its read into reused memory and its read ahead.
// One line per road: whether it read, then what the host was told. With
// before, the file is the second of a list after that one.
std::vector<std::string> ReadOnEveryRoad(const std::string& path, const std::string& before = "")
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {"no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::alarm(10);
        std::string out;
        const int64_t at = before.empty() ? 0 : 1;
        auto road = [&](const std::function<bool(Host&, Layer&)>& read) {
            Host host;
            if (!before.empty())
                host.AddImage(before);
            host.AddImage(path);
            host.currentImage = uint64_t(at);
            Layer layer(&host);
            const bool ok = read(host, layer);
            out += (ok ? "read " : "refused ") + host.TakeMessages() + "\n";
        };
        road([&](Host&, Layer& l) { return l.ReadImageFile(at, false); });
        road([&](Host&, Layer& l) { return l.LoadImage(at, 0.25f, true); });
        road([&](Host&, Layer& l) { return l.LoadImage(at, 1.0f, true); });
        road([&](Host& h, Layer&) { return h.ReadImageSize(at); });
        road([&](Host&, Layer& l) { return App::LoadImageReusingMemory(l, at); });
        // Read ahead on a thread of its own, then, as the batch does when
        // that read failed, read again in turn.
        road([&](Host& h, Layer& l) {
            App::ImageReadAhead ahead(h);
            ahead.Start(path);
            return ahead.Take(l, path) || App::LoadImageReusingMemory(l, at);
        });
        const ssize_t written = ::write(pipeFds[1], out.data(), out.size());
        ::_exit(written == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status))
        return {"the reads did not finish within ten seconds (signal " + std::to_string(WTERMSIG(status)) + ")"};
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The first bytes of an IFF picture of 3140 bytes, cut in its bitmap
// header (24 to 40 bytes: FORM, its size, PBM or ILBM, the header's name,
// length and part of it) or in its palette: named cut short on every road
// at once, and by OK, instead of being handed to a decoder that spins on
// it for minutes; the whole picture opens.
TEST(CutShortFiles, AnIffEndingBeforeItsImageIsNamedAtOnceOnEveryRoad)
{
    TempFolder dir;
    for (const bool pbm : {true, false}) {
        const std::string whole = dir.File(pbm ? "whole-pbm.iff" : "whole-ilbm.iff");
        // Both 3140 bytes: a PBM of 12 x 193, an ILBM of 16 x 24 with a note.
        if (pbm)
            WriteIlbm(whole, 12, 193, false, true);
        else
            WriteIlbm(whole, 16, 24, false, false, std::string(1924, 'n').c_str());
        const std::vector<uint8_t> bytes = ReadBytes(whole);
        ASSERT_EQ(bytes.size(), 3140u);
        ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8), (std::vector<uint8_t>{0, 0, 0x0C, 0x3C}));
        for (const std::string& line : ReadOnEveryRoad(whole))
            EXPECT_EQ(line, "read ") << whole;
        std::vector<size_t> cuts;
        for (size_t cut = 24; cut <= 40; ++cut)
            cuts.push_back(cut);
        cuts.push_back(400);
        for (size_t cut : cuts) {
            SCOPED_TRACE((pbm ? "PBM cut at " : "ILBM cut at ") + std::to_string(cut));
            const std::string path = dir.File(std::to_string(cut) + (pbm ? "-pbm.iff" : "-ilbm.iff"));
            const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(cut));
            WriteBytes(path, kept);
            const std::vector<std::string> lines = ReadOnEveryRoad(path);
            ASSERT_EQ(lines.size(), 6u) << (lines.empty() ? "" : lines[0]);
            for (const std::string& line : lines)
                EXPECT_EQ(line, "refused Unable to read " + path + ": " + kCut);
            EXPECT_EQ(App::SaveBackRefusal(path), kCut);
            EXPECT_EQ(ReadBytes(path), kept);
        }
    }
}

// What the user meets with the file at path: the box of files OK cannot
// save once its header is read, then OK's write of its whole image with a
// pixel changed (each box in turn, the reads and the write's result).
struct OpenedAndSaved {
    std::vector<std::string> boxes;
    std::string messages;
    bool read = false, written = false;
};
OpenedAndSaved OpenThenOk(const std::string& path)
{
    OpenedAndSaved s;
    Host host;
    host.messageBox = RecordBoxes(s.boxes);
    host.AddImage(path);
    Layer layer(&host);
    s.read = layer.ReadImageFile(0, false);
    App::TellImagesNotSaved(host, host.imagePaths, "Velura");
    s.read = s.read && layer.LoadImage(0, 1.0f, true);
    s.messages = host.TakeMessages();
    if (!s.read)
        return s;
    layer.PixelAddress(0, 0)[0] ^= 0x60;
    s.written = host.WriteCurrentImage(layer);
    s.messages += host.TakeMessages();
    return s;
}

// A TIFF of two pages, as libtiff writes it (each page's strips, then its
// directory and the values it points to), cut anywhere in its second page:
// the first page is whole, so it opens, but the file is cut short, named
// when it is opened and refused by OK, the file left as it was. Whole, it
// is refused for its pages (a BigTIFF for what it is). Both byte orders,
// and BigTIFF.
TEST(CutShortFiles, ATiffCutInItsSecondPage)
{
    TempFolder dir;
    for (const char* mode : {"wl", "wb", "w8"}) {
        const std::string whole = dir.File(std::string("whole-") + mode + ".tif");
        {
            TIFF* t = TIFFOpen(whole.c_str(), mode);
            ASSERT_NE(t, nullptr);
            for (int page = 0; page < 2; ++page) {
                const uint32_t w = 37 + uint32_t(page) * 6, h = 23;
                TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
                TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
                TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
                TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
                TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
                TIFFSetField(t, TIFFTAG_PAGENUMBER, page, 2);
                std::vector<uint8_t> row(size_t(w) * 3);
                for (uint32_t y = 0; y < h; ++y) {
                    for (size_t i = 0; i < row.size(); ++i)
                        row[i] = uint8_t(i * 7 + y * 13 + uint32_t(page) * 90);
                    ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
                }
                ASSERT_TRUE(TIFFWriteDirectory(t));
            }
            TIFFClose(t);
        }
        // Where the second page begins: its first strip (the first page's
        // directory and values lie before it).
        uint64_t secondStart = 0;
        {
            TIFF* t = TIFFOpen(whole.c_str(), "r");
            ASSERT_NE(t, nullptr);
            ASSERT_TRUE(TIFFSetDirectory(t, 1));
            uint64_t* offsets = nullptr;
            ASSERT_EQ(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets), 1);
            secondStart = offsets[0];
            TIFFClose(t);
        }
        const std::vector<uint8_t> bytes = ReadBytes(whole);
        ASSERT_GT(bytes.size(), secondStart + 100);
        const std::string wholeRefusal = App::SaveBackRefusal(whole);
        EXPECT_NE(wholeRefusal.find(mode[1] == '8' ? "BigTIFF" : "2 pages"), std::string::npos) << wholeRefusal;
        const size_t length = bytes.size() - secondStart;
        for (size_t cut : {size_t(secondStart), size_t(secondStart + length / 3), size_t(secondStart + length * 2 / 3),
                           bytes.size() - 40, bytes.size() - 1}) {
            SCOPED_TRACE(std::string(mode) + " cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
            const std::string path = dir.File(std::to_string(cut) + "-" + mode + ".tif");
            const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(cut));
            WriteBytes(path, kept);
            EXPECT_EQ(App::SaveBackRefusal(path), kCut);
            const OpenedAndSaved s = OpenThenOk(path);
            ASSERT_TRUE(s.read) << s.messages;
            EXPECT_FALSE(s.written);
            ASSERT_EQ(s.boxes.size(), 2u);
            EXPECT_NE(s.boxes[0].find(path + ": " + kCut), std::string::npos) << s.boxes[0];
            EXPECT_EQ(s.boxes[1], "Unable to save " + path + ": " + kCut);
            EXPECT_EQ(ReadBytes(path), kept);
        }
    }
}

// A large document (PSB) whose layer and mask section declares more bytes
// than any file holds is cut short, also where adding its length to the
// offset would carry round to the file's start.
TEST(CutShortFiles, ALargeDocumentsLayerSectionLongerThanAnyFile)
{
    TempFolder dir;
    struct Length {
        const char* name;
        uint64_t high, low;
    } const lengths[] = {
        {"past the file", 0, 1u << 20},
        {"past 2^48 bytes", 0x10000, 0},
        {"round to the start", 0xFFFFFFFF, 0xFFFFFFFF - 41},
    };
    for (const Length& l : lengths) {
        SCOPED_TRACE(l.name);
        std::vector<uint8_t> f = {'8', 'B', 'P', 'S'};
        PutBe(f, 2, 2);
        PutBe(f, 0, 6);
        PutBe(f, 3, 2), PutBe(f, 40, 4), PutBe(f, 40, 4), PutBe(f, 8, 2), PutBe(f, 3, 2);
        PutBe(f, 0, 4), PutBe(f, 0, 4); // no colour mode data, no resources
        PutBe(f, l.high, 4), PutBe(f, l.low, 4);
        PutBe(f, 0, 2); // stored rows
        f.resize(f.size() + 3 * 40 * 40, 0x80);
        const std::string path = dir.File("large.psb");
        WriteBytes(path, f);
        EXPECT_EQ(App::SaveBackRefusal(path), kCut);
    }
}

// What the decoders make of a cut file: it opens, the missing part filled
// in, which is why it has to be named.
TEST(CutShortFiles, OpenWithoutAnErrorOfTheirOwn)
{
    TempFolder dir;
    for (const CutCase& k : kCases) {
        const CutCase* c = &k;
        static const std::string kOpened[] = {"baseline.jpg", "palette.pcx", "binary.ppm",
                                              "v3_rgb.bmp",   "v5_rgb.bmp",  "top_down_rgb.bmp",
                                              "strips.tif",   "raw.psd"};
        if (std::find(std::begin(kOpened), std::end(kOpened), c->name) == std::end(kOpened))
            continue;
        SCOPED_TRACE(c->name);
        const std::string whole = dir.File(std::string("whole-") + c->name);
        c->make(whole);
        const std::vector<uint8_t> bytes = ReadBytes(whole);
        const std::string path = dir.File(c->name);
        WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(bytes.size() / 2)));
        Host host;
        host.AddImage(path);
        Layer layer(&host);
        EXPECT_TRUE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) << host.TakeMessages();
    }
}

// The formats whose decoders refuse a file that ends early by themselves: a
// PNG (libpng stops at the missing data), a GIF (its data sub-blocks run
// out) and a TIFF whose directory follows its image (as libtiff writes it:
// the cut takes the directory). They are not opened, and OK leaves them.
TEST(CutShortFiles, ThatTheirDecodersRefuseAreNotOpened)
{
    TempFolder dir;
    struct Refused {
        const char* name;
        FREE_IMAGE_FORMAT fif;
        int flags;
    };
    for (const Refused& k : {Refused{"image.png", FIF_PNG, 0}, Refused{"image.gif", FIF_GIF, 0},
                             Refused{"directory_last.tif", FIF_TIFF, TIFF_LZW}}) {
        FIBITMAP* b = NoisyBitmap(83, 59);
        if (k.fif == FIF_GIF) {
            FIBITMAP* q = FreeImage_ColorQuantize(b, FIQ_WUQUANT);
            FreeImage_Unload(b);
            b = q;
        }
        const std::string whole = dir.File(std::string("whole-") + k.name);
        ASSERT_TRUE(SaveAndUnload(b, k.fif, whole, k.flags));
        const std::vector<uint8_t> bytes = ReadBytes(whole);
        std::vector<size_t> cuts = {size_t(200), bytes.size() * 4 / 10, bytes.size() * 93 / 100};
        // Cut by its last byte alone: a GIF's trailer, the last byte of the
        // TIFF's directory.
        if (k.fif != FIF_PNG)
            cuts.push_back(bytes.size() - 1);
        for (size_t cut : cuts) {
            SCOPED_TRACE(std::string(k.name) + " cut at " + std::to_string(cut));
            const std::string path = dir.File(std::to_string(cut) + "-" + k.name);
            const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(cut));
            WriteBytes(path, kept);
            Host host;
            host.AddImage(path);
            Layer layer(&host);
            EXPECT_FALSE(layer.LoadImage(Layer::kCurrentImage, 1.0f, true));
            EXPECT_EQ(host.TakeMessages(), "Unable to read " + path + ": " + kCut);
            layer.Allocate({0, 0, 4, 4}, 8);
            std::memset(layer.data, 0x80, size_t(layer.rowStride) * 4);
            host.messageBox = [](const std::string&, const std::string&, uint32_t) { return 1; };
            host.WriteCurrentImage(layer);
            EXPECT_EQ(ReadBytes(path), kept);
        }
    }
}

// A PNG cut anywhere after its header: its header alone reads, and its
// decoder refuses its pixels, so every road names it cut short at once,
// first in the list or after a whole photograph; whole, it reads on every
// road.
TEST(CutShortFiles, APngCutShortIsNamedOnEveryRoadFirstOrAfterAnother)
{
    TempFolder dir;
    const std::string photo = dir.File("photo.jpg");
    SaveJpeg(photo, JPEG_QUALITYGOOD);
    const std::string whole = dir.File("whole.png");
    ASSERT_TRUE(SaveAndUnload(NoisyBitmap(83, 59), FIF_PNG, whole));
    const std::vector<uint8_t> bytes = ReadBytes(whole);
    for (const std::string& before : {std::string(), photo}) {
        for (const std::string& line : ReadOnEveryRoad(whole, before))
            EXPECT_EQ(line, "read ") << before;
        // In the header's chunks, in the image data, in IEND's checksum;
        // and between two chunks: after the header (the signature and
        // IHDR's 25 bytes), and before IEND (its 12 bytes), where each
        // chunk the file holds is whole.
        const size_t beforeIend = bytes.size() - 12;
        for (size_t cut : {size_t(40), bytes.size() / 2, bytes.size() - 1, size_t(33), beforeIend}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + (before.empty() ? " first" : " second"));
            const std::string path = dir.File(std::to_string(cut) + ".png");
            const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(cut));
            WriteBytes(path, kept);
            const std::vector<std::string> lines = ReadOnEveryRoad(path, before);
            ASSERT_EQ(lines.size(), 6u) << (lines.empty() ? "" : lines[0]);
            // Cut in IEND or before it, the image decodes whole.
            for (size_t road = 0; road < lines.size(); ++road)
                if ((cut != bytes.size() - 1 && cut != beforeIend) || road == 0 || road == 3) {
                    EXPECT_EQ(lines[road], "refused Unable to read " + path + ": " + kCut) << road;
                }
            EXPECT_EQ(App::SaveBackRefusal(path), kCut);
            EXPECT_EQ(ReadBytes(path), kept);
        }
    }
}

struct TiffEntry {
    uint16_t tag, type;
    uint32_t count, value;
};

// Where a TIFF of TiffOfAPixel has its pixel and its first directory, and
// how many bytes a directory of n entries takes.
constexpr uint32_t kTiffPixel = 8, kTiffFirstDirectory = 12;
uint32_t TiffDirectoryBytes(size_t n) { return uint32_t(2 + 12 * n + 4); }

// A little-endian TIFF whose first page is a sound 1 x 1 grey picture (its
// pixel right after the header, its directory after the pixel, with the
// entries more after its own), followed in the chain by a directory for
// each of later, each right after the one before. Whatever their entries
// point at past that, the caller appends.
std::vector<uint8_t> TiffOfAPixel(const std::vector<std::vector<TiffEntry>>& later,
                                  const std::vector<TiffEntry>& more = {})
{
    std::vector<uint8_t> f = {'I', 'I'};
    PutLe(f, 42, 2);
    PutLe(f, kTiffFirstDirectory, 4);
    PutLe(f, 0x80, 4); // the pixel, padded
    std::vector<std::vector<TiffEntry>> chain = {{{256, 3, 1, 1},
                                                  {257, 3, 1, 1},
                                                  {258, 3, 1, 8},
                                                  {259, 3, 1, 1},
                                                  {262, 3, 1, 1},
                                                  {273, 4, 1, kTiffPixel},
                                                  {277, 3, 1, 1},
                                                  {278, 3, 1, 1},
                                                  {279, 4, 1, 1}}};
    chain[0].insert(chain[0].end(), more.begin(), more.end());
    chain.insert(chain.end(), later.begin(), later.end());
    uint32_t next = kTiffFirstDirectory;
    for (size_t d = 0; d < chain.size(); ++d) {
        next += TiffDirectoryBytes(chain[d].size());
        PutLe(f, chain[d].size(), 2);
        for (const TiffEntry& e : chain[d])
            PutLe(f, e.tag, 2), PutLe(f, e.type, 2), PutLe(f, e.count, 4), PutLe(f, e.value, 4);
        PutLe(f, d + 1 < chain.size() ? next : 0, 4);
    }
    return f;
}

// A TIFF of TiffOfAPixel followed by pages small directories of three
// entries (a width, strip offsets, strip byte counts) that point at arrays
// of strips entries each: all at one pair of arrays, or each at its own
// pair, four bytes after the previous directory's (overlapping, so the file
// stays small). The last strip's byte count is lastCount (1 is within the
// file).
std::vector<uint8_t> TiffOfSharedStrips(uint32_t pages, uint32_t strips, bool shifted, uint32_t lastCount = 1)
{
    const uint32_t arrays = kTiffFirstDirectory + TiffDirectoryBytes(9) + pages * TiffDirectoryBytes(3);
    std::vector<std::vector<TiffEntry>> later;
    for (uint32_t d = 0; d < pages; ++d) {
        const uint32_t offsets = arrays + (shifted ? 4 * d : 0), counts = offsets + 4 * strips;
        later.push_back({{256, 3, 1, 1}, {273, 4, strips, offsets}, {279, 4, strips, counts}});
    }
    std::vector<uint8_t> f = TiffOfAPixel(later);
    // Offsets, then counts, then room for the last pair's shift.
    for (uint32_t i = 0; i < strips; ++i)
        PutLe(f, kTiffPixel, 4);
    for (uint32_t i = 0; i < strips; ++i)
        PutLe(f, i + 1 == strips ? lastCount : 1, 4);
    f.resize(f.size() + (shifted ? 4 * size_t(pages) : 0), 0);
    return f;
}

// However the directories of such a file point into each other, the walk
// steps over at most one entry every two bytes of the file (counted, not
// timed): shared arrays are walked once, and a walk past what the file can
// hold ends there. A strip past the end is still found in shared arrays;
// the file is not named cut short otherwise, but refused for its pages.
TEST(CutShortFiles, ATiffsWalkCostsAtMostItsSizeWhateverItsDirectoriesPointAt)
{
    TempFolder dir;
    // Whole, the directories are pages the writer would not write back,
    // counted by the same walk: all 401 where the arrays are shared; with
    // arrays of their own, as many as the walk reached before the file's
    // 109263 entries (half its 218526 bytes) ran out: the first page's 10,
    // then 25003 for each of four more, the sixth directory's strips past it.
    struct Case {
        const char* name;
        bool shifted;
        uint32_t lastCount;
        std::string why;
    } const cases[] = {
        {"shared arrays", false, 1, "the file holds 401 pages, and only the first could be saved"},
        {"shared arrays, the last strip past the end", false, 1u << 30, kCut},
        {"shifted arrays", true, 1, "the file holds 6 pages, and only the first could be saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = TiffOfSharedStrips(400, 25000, c.shifted, c.lastCount);
        ASSERT_EQ(bytes.size(), c.shifted ? 218526u : 216926u);
        const std::string path = dir.File("shared.tif");
        WriteBytes(path, bytes);
        const App::ImageFiles::WalkWork before = App::ImageFiles::CutShortWork();
        const std::string why = App::SaveBackRefusal(path);
        const App::ImageFiles::WalkWork after = App::ImageFiles::CutShortWork();
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(after.walks - before.walks, 1u);
        EXPECT_LE(after.tiffEntries - before.tiffEntries, bytes.size() / 2);
        // Each directory's own strips are walked: the first page's and one
        // pair's at least.
        EXPECT_GE(after.tiffEntries - before.tiffEntries, 25000u);
    }
}

// One walk of a file from its open to its save: the open's check (the
// header's read, then the box of files OK cannot save), OK's question and
// the writer's own check agree on a file that did not change; a file
// changed since, or opened anew, is walked again.
TEST(CutShortFiles, AFileIsWalkedOnceFromItsOpenToItsSave)
{
    TempFolder dir;
    const std::string cut = dir.File("cut.tif");
    {
        const std::vector<uint8_t> bytes = TiffOfSharedStrips(3, 20, false, 1u << 30);
        WriteBytes(cut, bytes);
    }
    using App::ImageFiles::CutShortWork;
    Host host;
    std::vector<std::string> boxes;
    host.messageBox = RecordBoxes(boxes);
    const uint64_t start = CutShortWork().walks;
    host.AddImage(cut);
    Layer layer(&host);
    ASSERT_TRUE(layer.ReadImageFile(0, false)) << host.TakeMessages();
    App::TellImagesNotSaved(host, host.imagePaths, "Velura");
    EXPECT_FALSE(App::ConfirmImagesNotSaved(host, "Velura"));
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_FALSE(host.WriteCurrentImage(layer));
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2], "Unable to save " + cut + ": " + kCut);
    EXPECT_EQ(CutShortWork().walks - start, 1u);
    // Opened anew, or changed: walked again.
    host.AddImage(cut);
    EXPECT_EQ(App::SaveBackRefusal(cut), kCut);
    EXPECT_EQ(CutShortWork().walks - start, 2u);
    std::vector<uint8_t> bytes = ReadBytes(cut);
    bytes.push_back(0);
    WriteBytes(cut, bytes);
    EXPECT_EQ(App::SaveBackRefusal(cut), kCut);
    EXPECT_EQ(App::SaveBackRefusal(cut), kCut);
    EXPECT_EQ(CutShortWork().walks - start, 3u);
    // Changed in place by a program that keeps the size and puts the
    // modification time back (a photo manager writing a rating, a sync
    // tool): the last strip now within the file, the same number of
    // bytes. Walked again, the file holds whole pages, which the writer
    // would drop. (The change time, which the kernel sets, tells the two
    // apart; it moves at the clock's tick, a few milliseconds or a whole
    // second, so the times are put back until it has.)
    struct stat before {};
    ASSERT_EQ(::stat(cut.c_str(), &before), 0);
    std::vector<uint8_t> whole = TiffOfSharedStrips(3, 20, false, 1);
    whole.push_back(0);
    ASSERT_EQ(whole.size(), bytes.size());
    {
        FILE* f = std::fopen(cut.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(whole.data(), 1, whole.size(), f), whole.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after {};
    for (;;) {
        ASSERT_EQ(::utimensat(AT_FDCWD, cut.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(cut.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(App::SaveBackRefusal(cut), "the file holds 4 pages, and only the first could be saved");
    EXPECT_EQ(CutShortWork().walks - start, 4u);
}

// Directories after a sound first page that FreeImage does not count as
// pages (libtiff reads no directory without a height or without image data,
// and FreeImage counts up to the first it cannot read): the writer writes
// the first page alone, so the file is named when it is opened and refused
// by OK with the pages it holds, and left as it was. Directories outside
// the chain (an EXIF directory) are not pages, and a file of one page is
// saved; a reduced-resolution copy in the chain (a thumbnail) is one the
// writer would not write back, and an empty directory holds no page. Past a directory without image data the
// chain is still walked, to a page cut short. libtiff counts the chain.
TEST(CutShortFiles, ATiffsDirectoriesAfterItsFirstPageAreCountedAsPages)
{
    const std::vector<TiffEntry> noHeight = {{256, 3, 1, 1}, {273, 4, 1, kTiffPixel}, {279, 4, 1, 1}};
    const std::vector<TiffEntry> noImage = {{256, 3, 1, 1}, {257, 3, 1, 1}, {262, 3, 1, 1}};
    const std::vector<TiffEntry> cutPage = {{256, 3, 1, 1}, {257, 3, 1, 1}, {273, 4, 1, 4000}, {279, 4, 1, 1}};
    const std::vector<TiffEntry> thumbnail = {{254, 4, 1, 1},          {256, 3, 1, 1}, {257, 3, 1, 1},
                                              {258, 3, 1, 8},          {262, 3, 1, 1}, {273, 4, 1, kTiffPixel},
                                              {277, 3, 1, 1},          {279, 4, 1, 1}};
    // An EXIF directory of one entry (its version, "0230") after the chain.
    const uint32_t exif = kTiffFirstDirectory + TiffDirectoryBytes(10);
    const std::vector<uint8_t> exifDirectory = {1, 0, 0x00, 0x90, 7, 0, 4, 0, 0, 0, '0', '2', '3', '0', 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::vector<TiffEntry>> later;
        std::vector<TiffEntry> more;
        int directories; // in the chain
        std::string why;
    } const cases[] = {
        {"one page", {}, {}, 1, ""},
        {"an EXIF directory beside the page", {}, {{34665, 4, 1, exif}}, 1, ""},
        {"three directories without a height", {noHeight, noHeight, noHeight}, {}, 4,
         "the file holds 4 pages, and only the first could be saved"},
        {"three directories without image data", {noImage, noImage, noImage}, {}, 4,
         "the file holds 4 pages, and only the first could be saved"},
        {"a reduced-resolution copy", {thumbnail}, {}, 2, "the file holds 2 pages, and only the first could be saved"},
        // A directory of no entries holds no page: nothing to drop.
        {"an empty directory at the chain's end", {{}}, {}, 2, ""},
        {"an empty directory before a page", {{}, noImage}, {}, 3,
         "the file holds 2 pages, and only the first could be saved"},
        {"a page cut short after one without image data", {noImage, cutPage}, {}, 3, kCut},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = TiffOfAPixel(c.later, c.more);
        if (!c.more.empty()) {
            ASSERT_EQ(bytes.size(), exif);
            bytes.insert(bytes.end(), exifDirectory.begin(), exifDirectory.end());
        }
        const std::string path = dir.File(std::string(c.name) + ".tif");
        WriteBytes(path, bytes);
        {
            TIFF* t = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(TIFFNumberOfDirectories(t), tdir_t(c.directories));
            TIFFClose(t);
        }
        EXPECT_EQ(App::SaveBackRefusal(path), c.why);
        const OpenedAndSaved s = OpenThenOk(path);
        ASSERT_TRUE(s.read) << s.messages;
        EXPECT_EQ(s.written, c.why.empty()) << s.messages;
        if (c.why.empty()) {
            EXPECT_TRUE(s.boxes.empty()) << s.boxes[0];
            TIFF* t = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(TIFFNumberOfDirectories(t), 1);
            TIFFClose(t);
            EXPECT_NE(ReadBytes(path), bytes);
            continue;
        }
        ASSERT_EQ(s.boxes.size(), 2u);
        EXPECT_NE(s.boxes[0].find(path + ": " + c.why), std::string::npos) << s.boxes[0];
        EXPECT_EQ(s.boxes[1], "Unable to save " + path + ": " + c.why);
        EXPECT_EQ(ReadBytes(path), bytes);
    }
}

} // namespace
