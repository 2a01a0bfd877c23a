// A BMP with a newer header (V4, V5: ImageMagick's default) opens, and
// saved over keeps its header: its version, colour space, rendering intent
// and an embedded profile, with the pixels and alpha written. Each file is
// made byte by byte and read back by a byte scan.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/AppTestHost.h"
#include "app/wx/ImageSaveBack.h"
#include "support/ImageFixtures.h"

using VQ::Host::App::Layer;
using namespace VQ::Testing;
namespace App = VQ::Host::App;

namespace {

// Appends the low bytes of v, least significant first, as BMP fields are stored: Le(out,
// 0x73524742, 4) adds 42 47 52 73 in hex.
void Le(std::vector<uint8_t>& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
// Reads back what Le writes with four bytes. Because at() throws past the end, a file that is too
// small fails the test instead of being read out of bounds.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

constexpr uint32_t kSrgb = 0x73524742, kEmbedded = 0x4D424544;

// One parameter set: MakeBmp builds the source file from it, and the test derives its expected
// header values from the same fields.
struct BmpCase {
    const char* name;
    uint32_t headerSize; // 108 or 124
    int bits;            // 8 (a palette), 24 or 32 (blue, green, red, alpha fields)
    bool topDown;
    uint32_t colourSpace;
    bool profile; // an embedded profile after the pixels (V5)
};

// A pixel: R, G, B, A.
struct Rgba {
    // Four bytes without padding, in the order of an 8-bit layer pixel, so the test can memcpy one
    // into the layer and memcmp two of them.
    uint8_t r, g, b, a;
};

// The expected colour at (x, y), with y counted from the top. Both the file's maker and the checks
// use it, so it must depend on its arguments alone.
Rgba SourcePixel(int x, int y, int bits)
{
    if (bits == 8) {
        // Only five colours occur at 8 bits. With y = 0 and x below 5 the index is x itself, which
        // lets MakeBmp fill palette entry i from SourcePixel(i, 0, 8).
        const int i = (x + 2 * y) % 5;
        return {uint8_t(40 * i), uint8_t(200 - 30 * i), uint8_t(17 * i + 5), 255};
    }
    // At 32 bits alpha runs from 60 at x = 0 to 174 at x = 6, so an alpha that was dropped or made
    // opaque shows up in every column.
    return {uint8_t(x * 31 + y), uint8_t(y * 45 + 3), uint8_t(x * 7 + y * 11), uint8_t(bits == 32 ? 60 + 19 * x : 255)};
}

// A repeatable byte pattern, not a real colour profile. The test calls this again after saving to
// compare the embedded bytes one by one.
std::vector<uint8_t> FakeProfile()
{
    std::vector<uint8_t> p(300);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = uint8_t(i * 7 + 1);
    return p;
}

// Lays the file out as file header, info header, palette, rows, profile. The offsets are computed
// before anything is written, so a field added or resized here must be matched in offset and
// headerSize.
std::vector<uint8_t> MakeBmp(const BmpCase& k, int w, int h)
{
    const int entries = k.bits == 8 ? 5 : 0;
    // Rounds a row up to a multiple of four: seven pixels take 21 bytes at 24 bits and become 24,
    // take 7 at 8 bits and become 8, and fill 28 exactly at 32 bits.
    const size_t rowBytes = (size_t(w) * size_t(k.bits) / 8 + 3) & ~size_t(3);
    const uint32_t offset = 14 + k.headerSize + uint32_t(entries) * 4;
    // For the palette case with a profile, offset is 14 + 124 + 20 = 158, five rows of 8 bytes end
    // at 198, and the 300 profile bytes bring the file to 498.
    const size_t pixelEnd = offset + rowBytes * size_t(h);
    const std::vector<uint8_t> profile = k.profile ? FakeProfile() : std::vector<uint8_t>();
    std::vector<uint8_t> f = {'B', 'M'};
    Le(f, uint32_t(pixelEnd + profile.size()), 4);
    Le(f, 0, 4);
    Le(f, offset, 4);
    Le(f, k.headerSize, 4);
    Le(f, uint32_t(w), 4);
    // A negative height marks rows stored from the top: -5 is written as 0xFFFFFFFB.
    Le(f, k.topDown ? uint32_t(-h) : uint32_t(h), 4);
    Le(f, 1, 2);
    Le(f, uint32_t(k.bits), 2);
    // 3 selects bit fields, so at 32 bits the four masks written below apply, alpha among them; 0
    // means plain uncompressed pixels.
    Le(f, k.bits == 32 ? 3 : 0, 4);
    Le(f, uint32_t(rowBytes * size_t(h)), 4);
    Le(f, 2835, 4), Le(f, 2835, 4);
    Le(f, uint32_t(entries), 4), Le(f, 0, 4);
    Le(f, 0x00FF0000, 4), Le(f, 0x0000FF00, 4), Le(f, 0x000000FF, 4), Le(f, k.bits == 32 ? 0xFF000000 : 0, 4);
    Le(f, k.colourSpace, 4);
    // Nine different values, 7 to 8007, so that a swapped, shifted or cleared end point is caught
    // when the range is compared after saving.
    for (int i = 0; i < 9; ++i)
        Le(f, uint32_t(i * 1000 + 7), 4); // end points
    Le(f, 0x10000, 4), Le(f, 0x20000, 4), Le(f, 0x30000, 4); // gammas
    if (k.headerSize == 124) {
        Le(f, 4, 4); // perceptual
        // The profile's position is counted from the info header, which starts at byte 14: 198 in
        // the file is stored as 184.
        Le(f, k.profile ? uint32_t(pixelEnd - 14) : 0, 4);
        Le(f, uint32_t(profile.size()), 4);
        Le(f, 0, 4);
    }
    for (int i = 0; i < entries; ++i) {
        const Rgba c = SourcePixel(i, 0, 8);
        f.insert(f.end(), {c.b, c.g, c.r, 0});
    }
    for (int row = 0; row < h; ++row) {
        // Without topDown the first stored row is the bottom one, y = 4 for a height of 5.
        const int y = k.topDown ? row : h - 1 - row;
        const size_t start = f.size();
        for (int x = 0; x < w; ++x) {
            const Rgba c = SourcePixel(x, y, k.bits);
            if (k.bits == 8)
                f.push_back(uint8_t((x + 2 * y) % 5));
            else if (k.bits == 24)
                f.insert(f.end(), {c.b, c.g, c.r});
            else
                f.insert(f.end(), {c.b, c.g, c.r, c.a});
        }
        // Fills the row with zeros up to its padded length; without this the next row would start
        // too early.
        f.resize(start + rowBytes, 0);
    }
    f.insert(f.end(), profile.begin(), profile.end());
    return f;
}

// The pixels of a BMP by its header: 8-bit palettes, 24 bits, 32 bits.
std::vector<Rgba> Decode(const std::vector<uint8_t>& f, int* w, int* h)
{
    // Uses the offset and header size found in the file, since the saved file need not place its
    // pixels where the source did.
    const uint32_t headerSize = Le32(f, 14), offset = Le32(f, 10);
    *w = int(Le32(f, 18));
    const int32_t height = int32_t(Le32(f, 22));
    *h = height < 0 ? -height : height;
    const int bits = int(f.at(28));
    const size_t rowBytes = (size_t(*w) * size_t(bits) / 8 + 3) & ~size_t(3);
    std::vector<Rgba> out;
    for (int y = 0; y < *h; ++y) {
        // Output goes from the top row down whichever way the file stores it, so the caller can
        // index it as y * w + x.
        const size_t row = offset + rowBytes * size_t(height < 0 ? y : *h - 1 - y);
        for (int x = 0; x < *w; ++x) {
            if (bits == 8) {
                // Takes the palette to follow the info header directly, with four bytes an entry
                // in blue, green, red order.
                const size_t e = 14 + headerSize + 4 * size_t(f.at(row + size_t(x)));
                out.push_back({f.at(e + 2), f.at(e + 1), f.at(e), 255});
            } else {
                const size_t p = row + size_t(x) * size_t(bits / 8);
                out.push_back({f.at(p + 2), f.at(p + 1), f.at(p), uint8_t(bits == 32 ? f.at(p + 3) : 255)});
            }
        }
    }
    return out;
}

class NewerBmpHeader : public ::testing::TestWithParam<BmpCase> {};

// Makes a file, opens it, changes one pixel, saves over it, then checks the header fields and all
// pixels from the raw bytes, without the application's own reader.
TEST_P(NewerBmpHeader, OpensAndIsSavedWithItsHeader)
{
    const BmpCase& k = GetParam();
    const int w = 7, h = 5; // rows padded to four bytes
    TempFolder dir;
    const std::string path = dir.File(std::string(k.name) + ".bmp");
    const std::vector<uint8_t> source = MakeBmp(k, w, h);
    WriteBytes(path, source);

    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    ASSERT_TRUE(layer.LoadImage(0, 1.0f, true)) << host.TakeMessages();
    EXPECT_EQ(App::SaveBackRefusal(path), "");
    // The pixel checks below treat the layer as four bytes a pixel, so another depth has to stop
    // the test here.
    ASSERT_EQ(layer.bits, 8);
    ASSERT_EQ(layer.rect, (VQ::IP::Rect{0, 0, w, h}));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgba c = SourcePixel(x, y, k.bits);
            const uint8_t* p = layer.PixelAddress(x, y);
            ASSERT_EQ(p[0], c.r) << x << "," << y;
            ASSERT_EQ(p[1], c.g) << x << "," << y;
            ASSERT_EQ(p[2], c.b) << x << "," << y;
            ASSERT_EQ(p[3], c.a) << x << "," << y;
        }
    // A changed pixel; in the palette file another entry's colour.
    const Rgba changed = k.bits == 8 ? SourcePixel(3, 0, 8) : Rgba{1, 2, 3, layer.PixelAddress(5, 3)[3]};
    // In the palette file (5, 3) has index 1, colour 40, 170, 22, and gets entry 3's colour, 120,
    // 110, 56, so no new palette entry is needed. Otherwise the pixel keeps its alpha, 155 at 32
    // bits.
    std::memcpy(layer.PixelAddress(5, 3), &changed, 4);
    ASSERT_TRUE(host.WriteCurrentImage(layer)) << host.TakeMessages();

    const std::vector<uint8_t> back = ReadBytes(path);
    // Must come before the unchecked accesses below: it guarantees the 122 bytes that the
    // comparison of end points and gammas reaches.
    ASSERT_GE(back.size(), 14u + k.headerSize);
    EXPECT_EQ(back[0], 'B');
    EXPECT_EQ(Le32(back, 2), back.size());
    EXPECT_EQ(Le32(back, 14), k.headerSize);
    EXPECT_EQ(Le32(back, 14 + 56), k.colourSpace);
    // End points and gammas as the file had them.
    EXPECT_TRUE(std::equal(back.begin() + 14 + 60, back.begin() + 14 + 108, source.begin() + 14 + 60));
    EXPECT_EQ(back.at(28), k.bits);
    if (k.bits == 32) {
        EXPECT_EQ(Le32(back, 14 + 16), 3u);
        EXPECT_EQ(Le32(back, 14 + 52), 0xFF000000u);
    }
    if (k.headerSize == 124) {
        EXPECT_EQ(Le32(back, 14 + 108), 4u);
        const std::vector<uint8_t> profile = k.profile ? FakeProfile() : std::vector<uint8_t>();
        // Turns the offset stored in the header back into a position in the file, the reverse of
        // the subtraction in MakeBmp.
        const size_t at = 14 + size_t(Le32(back, 14 + 112));
        ASSERT_EQ(Le32(back, 14 + 116), profile.size());
        if (k.profile) {
            // Keeps std::equal from running past the end when the saved offset or file size is
            // wrong.
            ASSERT_LE(at + profile.size(), back.size());
            EXPECT_TRUE(std::equal(profile.begin(), profile.end(), back.begin() + std::ptrdiff_t(at)));
        }
    }
    int bw = 0, bh = 0;
    const std::vector<Rgba> pixels = Decode(back, &bw, &bh);
    // The sizes have to match before pixels is indexed with w and h.
    ASSERT_EQ(bw, w);
    ASSERT_EQ(bh, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgba want = x == 5 && y == 3 ? changed : SourcePixel(x, y, k.bits);
            const Rgba got = pixels[size_t(y) * w + size_t(x)];
            EXPECT_EQ(std::memcmp(&want, &got, 4), 0) << x << "," << y << ": " << int(got.r) << " " << int(got.g)
                                                      << " " << int(got.b) << " " << int(got.a);
        }
}

// The names serve both as file names and as test name suffixes, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, NewerBmpHeader,
                         ::testing::Values(BmpCase{"v5_rgb", 124, 24, false, kSrgb, false},
                                           BmpCase{"v5_rgba", 124, 32, false, kSrgb, false},
                                           BmpCase{"v5_topdown", 124, 24, true, kSrgb, false},
                                           BmpCase{"v5_palette_profile", 124, 8, false, kEmbedded, true},
                                           BmpCase{"v4_rgba", 108, 32, false, 0, false}),
                         [](const ::testing::TestParamInfo<BmpCase>& i) { return std::string(i.param.name); });

// A newer header over pixels the older one cannot describe (a JPEG
// inside) is still refused by the decoder (the batch then skips it).
TEST(NewerBmpHeaderRefused, JpegInside)
{
    TempFolder dir;
    const std::string path = dir.File("jpeg.bmp");
    std::vector<uint8_t> f = MakeBmp(BmpCase{"jpeg", 124, 24, false, kSrgb, false}, 4, 3);
    // Changes the low byte of the compression field; the other three are already zero, so the
    // field reads 4 while the rest of the file stays an ordinary 24-bit BMP.
    f[14 + 16] = 4; // BI_JPEG
    WriteBytes(path, f);
    AppHost host;
    host.AddImage(path);
    Layer layer(&host);
    EXPECT_FALSE(layer.LoadImage(0, 1.0f, true));
    EXPECT_NE(host.TakeMessages().find("Invalid file format"), std::string::npos);
    // A refused open must also leave the file's bytes as they were.
    EXPECT_EQ(ReadBytes(path), f);
}

} // namespace
