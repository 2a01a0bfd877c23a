// A JPEG, PCX or portable anymap cut short (a copy or a download that
// stopped) decodes without an error, the missing part filled in grey or
// black: such a file is named when it is opened and refused at OK, and the
// writer leaves it as it is. Whole files of the same kinds (progressive,
// with a second image after the first, run-length coded, text and binary,
// 16-bit) are not taken for cut ones. Every file is made here, then cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageSaveBack.h"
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

// Cut in the middle of the image data, near its end, and by its last byte
// alone (a JPEG's end marker, the last sample, a palette's last entry): the
// file is named with its reason when it is opened and before OK writes, and
// the writer refuses it with the file left as it was.
TEST_P(CutShort, ACutFileIsNamedAtOpenAndAtOkAndLeftAsItIs)
{
    const CutCase& c = GetParam();
    TempFolder dir;
    const std::string whole = dir.File(std::string("whole-") + c.name);
    c.make(whole);
    const std::vector<uint8_t> bytes = ReadBytes(whole);
    ASSERT_GT(bytes.size(), 200u);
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
    std::vector<size_t> cuts = {image * 6 / 10, image * 93 / 100};
    // A text file's last byte may be the line's end, which holds no sample.
    if (!text)
        cuts.push_back(image - 1);
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
        const std::string path = dir.File(std::string("cut-") + std::to_string(cut) + "-" + c.name);
        const std::vector<uint8_t> kept(bytes.begin(), bytes.begin() + long(cut));
        WriteBytes(path, kept);
        EXPECT_EQ(App::SaveBackRefusal(path), kCut);

        Host host;
        std::vector<std::string> boxes;
        host.messageBox = [&](const std::string& t, const std::string&, uint32_t) {
            boxes.push_back(t);
            return 1;
        };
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
            // Something to write all the same: the writer refuses by itself.
            layer.Allocate({0, 0, 4, 4}, 8);
            std::memset(layer.data, 0x80, size_t(layer.rowStride) * 4);
        }
        // OK: named again before anything is written.
        EXPECT_TRUE(App::ConfirmImagesNotSaved(host, "Velura"));
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_NE(boxes[1].find(path + ": " + kCut), std::string::npos) << boxes[1];
        EXPECT_FALSE(host.WriteCurrentImage(layer));
        ASSERT_EQ(boxes.size(), 3u);
        EXPECT_EQ(boxes[2], "Unable to save " + path + ": " + kCut) << readMessages;
        EXPECT_EQ(ReadBytes(path), kept);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CutShort, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return CaseNameOf(i.param.name); });

// What the decoders make of a cut file: it opens, the missing part filled
// in, which is why it has to be named.
TEST(CutShortFiles, OpenWithoutAnErrorOfTheirOwn)
{
    TempFolder dir;
    for (const CutCase* c : {&kCases[0], &kCases[4], &kCases[6]}) {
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

} // namespace
