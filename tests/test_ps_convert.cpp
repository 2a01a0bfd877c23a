// Pixel conversions of the plug-in, against values worked by hand: 8 <-> 16
// bits round to nearest and lose nothing, 16 <-> 32 bits are written, float
// is clamped, RGB96 to Gray32 weighs 3:6:1 and keeps alpha.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "editor/TestEditor.h"
#include "host/Exception.h"
#include "ip/core/KernelFormat.h"
#include "ps/PixelConvert.h"
#include "ps/PsApi.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;

namespace {

TEST(PixelConvert, EightBitValuesSurviveSixteenBits)
{
    const ConvertServices none;
    std::vector<uint8_t> in(256), back(256);
    std::vector<uint16_t> mid(256);
    for (int v = 0; v < 256; ++v)
        in[size_t(v)] = uint8_t(v);
    // One 8-bit step spans about 128.5 of the 32768 units, so an error of half a unit on the way
    // up can't carry a value to its neighbour on the way back.
    ConvertSamples(none, 1, 8, 16, in.data(), mid.data(), 256);
    ConvertSamples(none, 1, 16, 8, mid.data(), back.data(), 256);
    EXPECT_EQ(back, in);
    EXPECT_EQ(mid[255], 32768);
    // 32768 / 255 is 128.502, which rounds up to 129; plain truncation would give 128.
    EXPECT_EQ(mid[1], 129);
    EXPECT_EQ(mid[128], 16448);
    // Sixteen-bit samples can hold values above white 32768; they must stop at 255 instead of
    // wrapping in the 8-bit result.
    EXPECT_EQ(Convert16To8(40000), 255);
    EXPECT_EQ(Convert16To8(32768), 255);
    // The two sides of the first rounding boundary: 64 * 255 / 32768 is 0.498 and goes to 0, 65
    // gives 0.506 and goes to 1.
    EXPECT_EQ(Convert16To8(64), 0);
    EXPECT_EQ(Convert16To8(65), 1);
}

TEST(PixelConvert, SixteenAndThirtyTwoBitsAreWritten)
{
    const ConvertServices none;
    const uint16_t in[4] = {0, 16384, 32768, 1};
    // The fill values here and in back are none of the expected results, so a sample the
    // conversion leaves unwritten fails the checks.
    float mid[4] = {-9, -9, -9, -9};
    uint16_t back[4] = {9, 9, 9, 9};
    ConvertSamples(none, 1, 16, 32, in, mid, 4);
    EXPECT_EQ(mid[0], 0.0f);
    EXPECT_EQ(mid[1], 0.5f);
    EXPECT_EQ(mid[2], 1.0f);
    ConvertSamples(none, 1, 32, 16, mid, back, 4);
    // Exact equality holds because the divisor 32768 is a power of two: even 1 / 32768 has an
    // exact float value.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back[i], in[i]);
    // NaN fails every ordered comparison, so a clamp has to send it to 0 deliberately; converting
    // it straight to an integer is undefined in C++.
    const float odd[3] = {-0.5f, 2.0f, NAN};
    uint16_t clamped[3];
    ConvertSamples(none, 1, 32, 16, odd, clamped, 3);
    EXPECT_EQ(clamped[0], 0);
    EXPECT_EQ(clamped[1], 32768);
    EXPECT_EQ(clamped[2], 0);
    uint8_t eight[3];
    ConvertSamples(none, 1, 32, 8, odd, eight, 3);
    EXPECT_EQ(eight[0], 0);
    EXPECT_EQ(eight[1], 255);
    EXPECT_EQ(eight[2], 0);
}

TEST(PixelConvert, ChannelsAddFullPlanesAndDropExtraOnes)
{
    const ConvertServices none;
    const uint8_t rgb[6] = {10, 20, 30, 40, 50, 60};
    uint16_t rgba[8];
    ConvertChannels(none, 3, 4, 8, 16, rgb, rgba, 2);
    EXPECT_EQ(rgba[3], 32768);
    EXPECT_EQ(rgba[7], 32768);
    // The first sample of the second pixel, 1310847 / 255 = 5140 in whole numbers; it lands at
    // index 4 only if the output advances by four planes per pixel.
    EXPECT_EQ(rgba[4], (40 * 32768 + 127) / 255);
    uint8_t two[4];
    ConvertChannels(none, 4, 2, 16, 8, rgba, two, 2);
    EXPECT_EQ(two[0], 10);
    EXPECT_EQ(two[1], 20);
    // The third output sample is the red of pixel two, not the blue 30 of pixel one: the source
    // still steps by four planes while two are kept.
    EXPECT_EQ(two[2], 40);
}

TEST(PixelConvert, RgbFloatToGreyWeighsThreeSixOne)
{
    const ConvertServices none;
    const float rgba[8] = {1.0f, 0.0f, 0.0f, 0.25f, 0.2f, 0.5f, 1.0f, 1.0f};
    float grey[4];
    ConvertColourSpace(none, plugInModeRGB96, plugInModeGray32, 4, 32, nullptr, rgba, grey, 2);
    EXPECT_FLOAT_EQ(grey[0], 0.3f);
    EXPECT_EQ(grey[1], 0.25f);
    // The second pixel works out as (0.6 + 3.0 + 1.0) / 10 = 0.46. Weighed values are compared
    // with a float tolerance, alpha exactly, since it is only carried over.
    EXPECT_FLOAT_EQ(grey[2], (3 * 0.2f + 6 * 0.5f + 1.0f) / 10);
    EXPECT_EQ(grey[3], 1.0f);
    float back[8];
    // On the way back grey fills the colour samples and alpha moves from index 1 of its pixel to
    // index 3.
    ConvertPixels(none, plugInModeGray32, plugInModeRGB96, 2, 0, 32, 32, nullptr, nullptr, grey, back, 2);
    EXPECT_FLOAT_EQ(back[0], 0.3f);
    EXPECT_FLOAT_EQ(back[2], 0.3f);
    EXPECT_EQ(back[3], 0.25f);
}

TEST(PixelConvert, PlanarRowsInterleave)
{
    const uint16_t planar[6] = {1, 2, 3, 4, 5, 6};
    uint16_t row[6], again[6];
    // The stride of 4 bytes is one plane of two 16-bit samples, so the planes are {1, 2}, {3, 4}
    // and {5, 6}. Deinterleave takes the same stride after its destination, because there the
    // planar side is the output.
    Interleave(reinterpret_cast<const uint8_t*>(planar), 4, reinterpret_cast<uint8_t*>(row), 3, 16, 2);
    const uint16_t expected[6] = {1, 3, 5, 2, 4, 6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(row[i], expected[i]);
    Deinterleave(reinterpret_cast<const uint8_t*>(row), reinterpret_cast<uint8_t*>(again), 4, 3, 16, 2);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(again[i], planar[i]);
}

} // namespace

namespace {

// 16-bit layers reach the engine alpha first: each pixel's four samples
// change places (worked by hand), the values stay, the engine reads the
// layer as its alpha-first 16-bit format with white 32768, and a view of
// the editor's memory is copied before it is rearranged.
TEST(PluginLayerOrder, SixteenBitPixelsGoAlphaFirstAndBack)
{
    struct Case {
        int32_t x0, y0, w, h;
        bool view;
    };
    // The rectangles start at zero, positive and negative corners, so pixel addresses must be
    // taken relative to the layer's own corner.
    for (const Case c : {Case{0, 0, 3, 2, false}, Case{5, 7, 1, 1, false}, Case{-4, 2, 17, 3, true}}) {
        VQ::Testing::Document doc;
        VQ::Testing::TestEditor editor(doc);
        editor.Run([](int16_t, void*, intptr_t*, int16_t*) {}, filterSelectorParameters);
        VQ::Testing::TestEditor::current = &editor;
        VQ::Host::PS::Host host;
        int16_t result = 0;
        intptr_t data = 0;
        host.Attach(&editor.record, false, &data, &result, "x");
        VQ::Host::PS::Layer editorOrder(&host);
        // Pixel memory of the editor's own: R, G, B, A of pixel i are
        // 10i + 1, 10i + 2, 10i + 3 and 32768 - i.
        std::vector<uint16_t> memory(size_t(c.w) * size_t(c.h) * 4);
        // No two samples that could be confused are equal: with the largest case of 51 pixels the
        // colours end at 503 while alpha never falls below 32718.
        for (size_t i = 0; i < memory.size() / 4; ++i) {
            memory[4 * i] = uint16_t(10 * i + 1);
            memory[4 * i + 1] = uint16_t(10 * i + 2);
            memory[4 * i + 2] = uint16_t(10 * i + 3);
            memory[4 * i + 3] = uint16_t(32768 - i);
        }
        const std::vector<uint16_t> kept = memory;
        editorOrder.bits = 16;
        editorOrder.planes = 4;
        editorOrder.rect = editorOrder.bounds = {c.x0, c.y0, c.x0 + c.w, c.y0 + c.h};
        editorOrder.planeBytes = 2;
        editorOrder.colBytes = 8;
        editorOrder.rowStride = 8 * c.w;
        editorOrder.data = reinterpret_cast<uint8_t*>(memory.data());

        VQ::Host::PS::Layer alphaFirst(&host);
        if (c.view) {
            // The view shares the editor's memory until Reorder, which must leave the layer owning
            // a copy and the source bytes untouched.
            alphaFirst.ViewOf(editorOrder, editorOrder.rect);
            alphaFirst.Reorder(VQ::Host::PS::Layer::kAlphaFirst);
            EXPECT_TRUE(alphaFirst.Owned());
            EXPECT_EQ(memory, kept);
        } else {
            alphaFirst.AllocateLikeInRect(editorOrder, editorOrder.rect);
            // Set before the copy, because the copy itself has to move the samples into this
            // order.
            alphaFirst.order = VQ::Host::PS::Layer::kAlphaFirst;
            alphaFirst.CopyOverlap(editorOrder);
        }
        for (int32_t i = 0; i < c.w * c.h; ++i) {
            // In the 17 by 3 case at (-4, 2), i = 20 is column 3 of the second row, so x = -1 and
            // y = 3.
            const int32_t x = c.x0 + i % c.w, y = c.y0 + i / c.w;
            const uint16_t* p = reinterpret_cast<const uint16_t*>(alphaFirst.PixelAddress(x, y));
            EXPECT_EQ(p[0], 32768 - i);
            EXPECT_EQ(p[1], 10 * i + 1);
            EXPECT_EQ(p[2], 10 * i + 2);
            EXPECT_EQ(p[3], 10 * i + 3);
        }
        int32_t map[4];
        alphaFirst.ChannelMap(map);
        EXPECT_EQ(VQ::IP::KernelFormatOf(alphaFirst.bits, alphaFirst.WhiteValue(), map[0]), VQ::IP::KernelFormat::ArgbU15);
        editorOrder.ChannelMap(map);
        // With the editor's order no 16-bit kernel format fits, and the lookup must throw rather
        // than let the samples be read in the wrong places.
        EXPECT_THROW(VQ::IP::KernelFormatOf(editorOrder.bits, editorOrder.WhiteValue(), map[0]), VQ::Exception);

        // Back into the editor's memory: the pixels as they were.
        std::fill(memory.begin(), memory.end(), uint16_t(0));
        // The memory was zeroed first, so a match can only come from this copy. In the view case
        // it also shows that alphaFirst no longer reads that memory.
        editorOrder.CopyOverlap(alphaFirst);
        EXPECT_EQ(memory, kept);
        // The vector owns the pixels and, being declared later, is destroyed before editorOrder;
        // clearing the pointer keeps the layer from ending with a dangling one.
        editorOrder.data = nullptr;
    }
}

} // namespace
