// Saving over a JPEG encodes it the way the file was encoded: its quality
// (the quantisation tables the reference encoder makes for it) and its chroma
// subsampling. The files are made here with libjpeg and the written file is
// read back with libjpeg, so the expectation is the reference encoder's own.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "app/core/AppHost.h"
#include "app/wx/ImageJpegEncoding.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

namespace {

struct Sampling {
    const char* name;
    int h, v; // of the first component; the others 1 x 1
};

// A smooth colour image of w x h, at quality and sampling, written by
// libjpeg. components 1 makes a grey file.
void WriteJpeg(const std::string& path, int w, int h, int quality, Sampling s, int components = 3,
               bool progressive = false)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (components == 3) {
        c.comp_info[0].h_samp_factor = s.h;
        c.comp_info[0].v_samp_factor = s.v;
        for (int i = 1; i < 3; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(size_t(w) * components);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < components; ++k)
                row[size_t(x) * components + k] = JSAMPLE((x * 3 + y * 5 + k * 70) % 256);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
}

// What libjpeg reads from a file's header.
struct Header {
    int components = 0;
    int h[3] = {}, v[3] = {};
    std::vector<int> tables[2]; // natural order, luminance and chrominance
};

Header ReadHeader(const std::string& path)
{
    Header out;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    out.components = d.num_components;
    for (int i = 0; i < d.num_components && i < 3; ++i) {
        out.h[i] = d.comp_info[i].h_samp_factor;
        out.v[i] = d.comp_info[i].v_samp_factor;
    }
    for (int t = 0; t < 2; ++t)
        if (d.quant_tbl_ptrs[t])
            out.tables[t].assign(d.quant_tbl_ptrs[t]->quantval, d.quant_tbl_ptrs[t]->quantval + 64);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return out;
}

// The second byte of the file's frame marker (0xC0 baseline, 0xC1 extended,
// 0xC2 progressive...), found by walking the marker segments from the start;
// 0 where there is none.
int FrameMarker(const std::vector<uint8_t>& b)
{
    size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        const int m = b[i + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return m;
        if (m == 0xDA || m == 0xD9)
            return 0;
        i += 2 + (size_t(b[i + 2]) << 8 | b[i + 3]);
    }
    return 0;
}

bool LoadAndWriteBack(const std::string& path, std::string* messages)
{
    Host host;
    host.hostAlpha = true;
    host.AddImage(path);
    Layer layer(&host);
    if (!layer.LoadImage(Layer::kCurrentImage, 1.0f, true)) {
        *messages = host.TakeMessages();
        return false;
    }
    const bool ok = host.WriteCurrentImage(layer);
    *messages = host.TakeMessages();
    return ok;
}

const Sampling kSamplings[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:1:1", 4, 1}};

// Every quality of the reference encoder is recognised from its tables.
TEST(JpegEncoding, TheQualityOfTheReferenceEncodersTablesIsFound)
{
    TempFolder dir;
    for (int q : {1, 10, 25, 49, 50, 51, 75, 88, 95, 100}) {
        const std::string path = dir.File("q.jpg");
        WriteJpeg(path, 16, 16, q, kSamplings[2]);
        const App::JpegEncoding e = App::ReadJpegEncodingOfFile(path);
        EXPECT_EQ(e.quality, q);
        EXPECT_EQ(e.sampling, App::ChromaSampling::S420) << q;
        EXPECT_EQ(e.components, 3);
    }
}

// The written file carries the source's tables and sampling factors: the
// same quality, not the encoder's default 75 with 4:2:0.
TEST(JpegEncoding, SavingOverKeepsQualityAndSubsampling)
{
    TempFolder dir;
    for (const Sampling& s : kSamplings)
        for (int q : {40, 75, 92, 100}) {
            const std::string path = dir.File("photo.jpg");
            // Sizes that are not whole blocks of the sampling.
            WriteJpeg(path, 37, 21, q, s);
            const Header before = ReadHeader(path);
            std::string messages;
            ASSERT_TRUE(LoadAndWriteBack(path, &messages)) << messages;
            const Header after = ReadHeader(path);
            ASSERT_EQ(after.components, 3);
            EXPECT_EQ(after.tables[0], before.tables[0]) << s.name << " q" << q;
            EXPECT_EQ(after.tables[1], before.tables[1]) << s.name << " q" << q;
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(after.h[c], before.h[c]) << s.name << " q" << q << " component " << c;
                EXPECT_EQ(after.v[c], before.v[c]) << s.name << " q" << q << " component " << c;
            }
        }
}

// A grey JPEG stays grey, at its quality.
TEST(JpegEncoding, GreyStaysGrey)
{
    TempFolder dir;
    const std::string path = dir.File("grey.jpg");
    WriteJpeg(path, 30, 17, 85, kSamplings[0], 1);
    const Header before = ReadHeader(path);
    std::string messages;
    ASSERT_TRUE(LoadAndWriteBack(path, &messages)) << messages;
    const Header after = ReadHeader(path);
    EXPECT_EQ(after.components, 1);
    EXPECT_EQ(after.tables[0], before.tables[0]);
}

// A progressive JPEG saved over stays progressive (SOF2) and a baseline one
// baseline (SOF0), in colour and in grey.
TEST(JpegEncoding, SavingOverKeepsTheFrameType)
{
    TempFolder dir;
    for (const bool progressive : {true, false})
        for (const int components : {3, 1}) {
            const std::string path = dir.File("frame.jpg");
            WriteJpeg(path, 41, 19, 80, kSamplings[2], components, progressive);
            const int before = FrameMarker(ReadBytes(path));
            ASSERT_EQ(before, progressive ? 0xC2 : 0xC0) << "the fixture";
            std::string messages;
            ASSERT_TRUE(LoadAndWriteBack(path, &messages)) << messages;
            EXPECT_EQ(FrameMarker(ReadBytes(path)), before)
                << (progressive ? "progressive " : "baseline ") << components << " component(s)";
        }
}

// Where nothing can be read (no tables, no frame header), quality 95
// without subsampling; an unusual layout the encoder cannot repeat is
// written without subsampling too.
TEST(JpegEncoding, UnreadableEncodingFallsBackTo95WithoutSubsampling)
{
    const uint8_t bare[] = {0xFF, 0xD8, 0xFF, 0xD9};
    const App::JpegEncoding none = App::ReadJpegEncoding(bare, sizeof bare);
    EXPECT_EQ(none.quality, 0);
    EXPECT_EQ(App::JpegSaveFlags(none), 95 | JPEG_SUBSAMPLING_444);

    TempFolder dir;
    const std::string path = dir.File("odd.jpg");
    WriteJpeg(path, 24, 24, 60, Sampling{"1x2", 1, 2});
    const App::JpegEncoding odd = App::ReadJpegEncodingOfFile(path);
    EXPECT_EQ(odd.quality, 60);
    EXPECT_EQ(odd.sampling, App::ChromaSampling::Other);
    EXPECT_EQ(App::JpegSaveFlags(odd), 60 | JPEG_SUBSAMPLING_444);
    std::string messages;
    ASSERT_TRUE(LoadAndWriteBack(path, &messages)) << messages;
    const Header after = ReadHeader(path);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(after.h[c] * 10 + after.v[c], 11) << c;

    // Damaged and truncated data: what was read before the damage, never
    // beyond the bytes given.
    std::vector<uint8_t> bytes = ReadBytes(path);
    for (size_t n = 0; n < bytes.size() && n < 700; n += 7) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(n));
        const App::JpegEncoding e = App::ReadJpegEncoding(cut.data(), cut.size());
        EXPECT_GE(e.quality, 0);
        EXPECT_LE(e.quality, 100);
    }
}

} // namespace
