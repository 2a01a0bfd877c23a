// The 8-bit row conversions between FreeImage's pixel order and the layer's:
// the generic build against pixels worked by hand, the vector build against
// the generic one over every length around its step and unaligned rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/wx/PixelRows.h"
#include "ip/core/HostServices.h"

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

} // namespace
