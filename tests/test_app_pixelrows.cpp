// The 8-bit row conversions between FreeImage's pixel order and the layer's:
// the generic build against pixels worked by hand, the vector build against
// the generic one over every length around its step and unaligned rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"
#include "app/wx/PixelRows.h"
#include "base/HostServices.h"
#include "support/ImageFixtures.h"

namespace Rows = VQ::Host::App::Rows;

namespace {

bool HostHasSsse3() { return (VQ::DetectCpuFeatures() & VQ::kCpuSSSE3) != 0; }

TEST(PixelRows, GenericBuildMovesTheBytesByHand)
{
    const std::vector<uint8_t> bgr = {10, 20, 30, 40, 50, 60};
    std::vector<uint8_t> rgba(8, 0);
    Rows::Generic::BgrToRgba(bgr.data(), rgba.data(), 2);
    EXPECT_EQ(rgba, (std::vector<uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));

    const std::vector<uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> swapped(8, 0);
    Rows::Generic::SwapRedBlue(bgra.data(), swapped.data(), 2);
    EXPECT_EQ(swapped, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

    std::vector<uint8_t> back(6, 0);
    Rows::Generic::RgbaToBgr(rgba.data(), back.data(), 2);
    EXPECT_EQ(back, bgr);
}

// Inputs end exactly where the pixels end, so a load past them is caught
// under the address sanitiser; outputs carry a guard byte after the pixels.
TEST(PixelRows, VectorBuildMatchesTheGenericBuild)
{
    if (!HostHasSsse3())
        GTEST_SKIP() << "the processor has no SSSE3";
    using Fn = void (*)(const uint8_t*, uint8_t*, size_t);
    struct Case {
        const char* name;
        Fn generic, vector;
        size_t in, out;
    };
    const Rows::Kernels& g = Rows::KernelsFor(0);
    const Rows::Kernels& v = Rows::KernelsFor(VQ::kCpuSSE2 | VQ::kCpuSSSE3);
    const Case cases[] = {
        {"BgrToRgba", g.bgrToRgba, v.bgrToRgba, 3, 4},
        {"SwapRedBlue", g.swapRedBlue, v.swapRedBlue, 4, 4},
        {"RgbaToBgr", g.rgbaToBgr, v.rgbaToBgr, 4, 3},
    };
    ASSERT_EQ(g.bgrToRgba, &Rows::Generic::BgrToRgba);
    ASSERT_EQ(v.bgrToRgba, &Rows::Ssse3::BgrToRgba);
    for (const Case& k : cases)
        for (size_t n = 0; n <= 70; ++n)
            for (size_t offset = 0; offset < 4; ++offset) {
                std::vector<uint8_t> src(offset + n * k.in);
                for (size_t i = 0; i < src.size(); ++i)
                    src[i] = uint8_t(i * 37 + n * 11 + 5);
                std::vector<uint8_t> want(offset + n * k.out + 1, 0xcc), got(want);
                k.generic(src.data() + offset, want.data() + offset, n);
                k.vector(src.data() + offset, got.data() + offset, n);
                EXPECT_EQ(got, want) << k.name << " n=" << n << " offset=" << offset;
            }
}

// Images read and written under the generic feature word and under the
// vector one give the same layers and the same files: 8-bit RGB and RGBA,
// a width that leaves a tail after the vector steps.
TEST(PixelRows, ImageFilesMatchUnderEitherBuild)
{
    if (!HostHasSsse3())
        GTEST_SKIP() << "the processor has no SSSE3";
    using VQ::Host::App::Host;
    using VQ::Host::App::Layer;
    for (int bpp : {24, 32}) {
        VQ::Testing::TempFolder dir;
        const int w = 53, h = 9;
        FIBITMAP* b = FreeImage_Allocate(w, h, bpp);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * bpp / 8; ++x)
                FreeImage_GetScanLine(b, y)[x] = uint8_t(x * 7 + y * 31);
        const std::string source = dir.File("source.png");
        ASSERT_TRUE(VQ::Testing::SaveAndUnload(b, FIF_PNG, source));
        std::vector<std::vector<uint8_t>> layers, files;
        for (VQ::CpuFeatures word : {VQ::CpuFeatures{0}, VQ::CpuFeatures{VQ::kCpuSSE2 | VQ::kCpuSSSE3}}) {
            VQ::Testing::ScopedCpuFeatures force(word);
            const std::string path = dir.File("copy" + std::to_string(word) + ".png");
            VQ::Testing::WriteBytes(path, VQ::Testing::ReadBytes(source));
            Host host;
            Layer layer(&host);
            std::string why;
            ASSERT_TRUE(VQ::Host::App::ReadImagePath(layer, path, true, {}, nullptr, &why)) << why;
            layers.emplace_back(layer.data, layer.data + size_t(layer.rowStride) * h);
            ASSERT_TRUE(VQ::Host::App::WriteScratchImagePath(layer, path, &why)) << why;
            files.push_back(VQ::Testing::ReadBytes(path));
        }
        EXPECT_EQ(layers[0], layers[1]) << bpp;
        EXPECT_EQ(files[0], files[1]) << bpp;
    }
}

} // namespace
