// What the image decoders have to say stays out of the program's standard
// error: a TIFF whose directory holds a tag libtiff does not know is read
// without a word there, and a TIFF that cannot be read says why through the
// reader's own message.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "support/TempFolder.h"

namespace {

// A 4 x 3 RGB TIFF whose "Software" entry is renamed to the private tag
// 65000, which no reader knows (libtiff warns and skips it).
void WriteTiffWithUnknownTag(const std::string& path)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
    TIFFSetField(t, TIFFTAG_SOFTWARE, "ab");
    for (uint32_t y = 0; y < 3; ++y) {
        uint8_t row[12];
        for (int i = 0; i < 12; ++i)
            row[i] = static_cast<uint8_t>(20 * y + i);
        ASSERT_EQ(TIFFWriteScanline(t, row, y, 0), 1);
    }
    TIFFClose(t);

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    ASSERT_GE(b.size(), 8u);
    ASSERT_EQ(b[0], 'I');  // written in the machine's order: little-endian here
    auto u16 = [&](size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); };
    const size_t ifd = b[4] | b[5] << 8 | b[6] << 16 | size_t(b[7]) << 24;
    const uint16_t entries = u16(ifd);
    bool renamed = false;
    for (uint16_t i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        if (u16(e) == TIFFTAG_SOFTWARE) {
            b[e] = 65000 & 0xff;
            b[e + 1] = 65000 >> 8;
            renamed = true;
        }
    }
    ASSERT_TRUE(renamed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(ImageMessages, AnUnknownTiffTagIsReadWithoutAWordOnStandardError)
{
    VQ::Testing::TempFolder dir;
    const std::string path = dir.Path() + "/unknown-tag.tif";
    WriteTiffWithUnknownTag(path);
    if (HasFatalFailure())
        return;
    VQ::Host::App::Host host;
    VQ::Host::App::Layer layer(&host);
    void* profile = nullptr;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool read = VQ::Host::App::ReadImagePath(layer, path, true, VQ::Host::App::ImageReadSettings{}, &profile,
                                                   &error);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(said, "");
    EXPECT_EQ(layer.rect, (VQ::IP::Rect{0, 0, 4, 3}));
    // The pixels as written: row y, sample i is 20 y + i (R, G, B of 4 pixels).
    ASSERT_EQ(layer.bits, 8);
    EXPECT_EQ(layer.PixelAddress(1, 2)[0], 20 * 2 + 3);
    EXPECT_EQ(layer.PixelAddress(3, 1)[2], 20 * 1 + 11);
}

TEST(ImageMessages, ATruncatedTiffSaysWhyInTheReadersMessageOnly)
{
    VQ::Testing::TempFolder dir;
    const std::string path = dir.Path() + "/truncated.tif";
    WriteTiffWithUnknownTag(path);
    if (HasFatalFailure())
        return;
    // The header only: its directory lies beyond the end of the file.
    std::filesystem::resize_file(path, 8);
    VQ::Host::App::Host host;
    VQ::Host::App::Layer layer(&host);
    void* profile = nullptr;
    std::string error;
    ::testing::internal::CaptureStderr();
    const bool read = VQ::Host::App::ReadImagePath(layer, path, true, VQ::Host::App::ImageReadSettings{}, &profile,
                                                   &error);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(said, "");
    EXPECT_EQ(layer.data, nullptr);
}

} // namespace
