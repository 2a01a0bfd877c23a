// The application host's own state: messages, the image list and its
// rectangle, progress levels, and the layer conversions to the toolkit's
// images.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <algorithm>
#include <cstring>

#include "app/core/AppHost.h"
#include "app/wx/ImageFile.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;

namespace {

TEST(AppHost, MessagesJoinWithLineFeedsAndAreTakenOnce)
{
    // TakeMessages hands over the whole queue and empties it, so the second call returns an empty
    // string. The line feed stands between messages, with none after the last.
    Host host;
    host.AddMessage("a");
    host.AddMessage("b");
    EXPECT_EQ(host.TakeMessages(), "a\nb");
    EXPECT_EQ(host.TakeMessages(), "");
}

// While a batch runs every message is queued, whatever box is installed;
// afterwards FlushMessages shows the queue once, as an error.
TEST(AppHost, MessagesDuringABatchAreQueuedAndShownAfter)
{
    Host host;
    std::vector<std::string> shown;
    host.messageBox = [&](const std::string& t, const std::string& c, uint32_t style) {
        shown.push_back(c + "|" + t + "|" + std::to_string(style));
        return 1;
    };
    host.batchRunning = true;
    // With batchRunning set, the installed box is not called and the result is 0; the 1 returned
    // further down is the box's own answer.
    EXPECT_EQ(host.ShowMessage("first", "Error", 0x2001), 0);
    // A flush during the batch shows nothing and loses nothing: "first" stays queued and appears
    // once the batch is over.
    host.FlushMessages();
    EXPECT_TRUE(shown.empty());
    host.batchRunning = false;
    // Outside a batch the box opens at once, ahead of the message still queued, and does not flush
    // it.
    EXPECT_EQ(host.ShowMessage("now", "Error", 0x2001), 1);
    ASSERT_EQ(shown.size(), 1u);
    // The style reaches the box unchanged: 0x2001 is 8193 in decimal.
    EXPECT_EQ(shown[0], "Error|now|8193");
    host.FlushMessages();
    ASSERT_EQ(shown.size(), 2u);
    // The queued message comes back with style 1, not the 0x2001 it was given, because the flush
    // shows the queue in one box of its own.
    EXPECT_EQ(shown[1], "Error|first|1");
    host.FlushMessages();
    EXPECT_EQ(shown.size(), 2u);
}

TEST(AppHost, ImageListAndRectangle)
{
    Host host;
    host.AddImage("/nonexistent/a.png");
    host.AddImages({"/nonexistent/b.png", "/nonexistent/c.png"});
    ASSERT_EQ(host.imagePaths.size(), 3u);
    EXPECT_EQ(host.ImagePath(2), "/nonexistent/c.png");
    // An index past the end or below zero gives an empty path instead of an error.
    EXPECT_EQ(host.ImagePath(3), "");
    EXPECT_EQ(host.ImagePath(-5), "");
    host.SetImageBounds({0, 0, 1920, 2160}, 0);
    EXPECT_TRUE(host.imageBoundsKnown);
    // The smaller of the two ratios wins, so that the whole image fits: 960 / 1920 is 0.5 but 540
    // / 2160 is 0.25.
    EXPECT_FLOAT_EQ(host.FitScale({0, 0, 960, 540}), 0.25f);
    // Only the current image's rectangle is recorded.
    host.SetImageBounds({0, 0, 5, 5}, 1);
    EXPECT_EQ(host.imageBounds, (VQ::IP::Rect{0, 0, 1920, 2160}));
    host.SwitchParameters(1);
    EXPECT_EQ(host.currentImage, 1u);
    // Switching image forgets the rectangle, which belonged to image 0. The next GetImageBounds
    // therefore has to read the file of image 1.
    EXPECT_FALSE(host.imageBoundsKnown);
    // An image that cannot be read is empty, and the fit scale is then 1.
    EXPECT_EQ(host.GetImageBounds(), (VQ::IP::Rect{0, 0, 0, 0}));
    EXPECT_FLOAT_EQ(host.FitScale({0, 0, 960, 540}), 1.0f);
    // The failed read does not throw; it leaves a message naming the path in the host's queue.
    EXPECT_NE(host.TakeMessages().find("Unable to read /nonexistent/b.png"), std::string::npos);
}

TEST(AppHost, LayerSizeIsTheCallersTileWhenFixed)
{
    Host host;
    // Both sizes go in as the caller's wish and may be altered by reference; here they must come
    // back untouched although the rectangle is larger than one tile.
    int32_t w = 1024, h = 1024;
    EXPECT_TRUE(host.GetLayerSize({0, 0, 3000, 2000}, w, h));
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 1024);
}

// Levels 2 = {3 of 10} and 3 = {1 of 4}: (1, 1) maps to (1400, 4000).
TEST(AppHost, ProgressThroughTheLevels)
{
    Host host;
    host.progressState.level[2] = {3, 10, 1, 0};
    host.progressState.level[3] = {1, 4, 1, 0};
    int calls = 0;
    host.refreshProgress = [&](uint64_t, uint64_t) { ++calls; };
    // Level 3 has 1 of 4 parts done, and level 2 is at 3 of 10 within the next part. This report
    // completes one more tenth, so the progress is (1 + 4/10) / 4 = 0.35, which is 1400 of 4000.
    host.Progress(0, 1, 1);
    EXPECT_EQ(host.Done(), 1400u);
    EXPECT_EQ(host.Total(), 4000u);
    host.Progress(0, 1, 1);
    EXPECT_EQ(calls, 1); // an equal report notifies once
    // With the outer level full, the 3 of 10 left in level 2 must not push the result past the
    // end: 4.3 parts of 4 still reads 4000.
    host.progressState.level[3] = {4, 4, 1, 0};
    host.Progress(0, 0, 7);
    EXPECT_EQ(host.Done(), 4000u);
    host.Cancel();
    // The cancel request stays in force after the first throw, so the CheckInterrupt that follows
    // throws as well.
    EXPECT_THROW(host.Progress(0, 1, 2), VQ::Interrupted);
    EXPECT_THROW(host.CheckInterrupt(0), VQ::Interrupted);
}

// Writes channel c of one pixel. T must match the layer's depth, since the channel offset is
// counted in sizeof(T) and nothing checks it. Copying bytes avoids any demand on the alignment of
// the address.
template <class T>
void Put(Layer& l, int x, int y, int c, T v)
{
    std::memcpy(l.PixelAddress(x, y) + c * sizeof(T), &v, sizeof(T));
}

TEST(AppLayer, ExportToToolkitImageByDepth)
{
    Host host;
    Layer f(&host);
    f.Allocate({0, 0, 3, 1}, 32);
    f.alpha = true;
    // One value below the range, one inside and one above it: the export clamps to 0..1, then
    // truncates, so 0.5 * 255 = 127.5 becomes 127. The fourth channel gets the same values, which
    // is why alpha reads 127 too.
    const float values[3] = {-0.5f, 0.5f, 2.0f};
    for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 4; ++c)
            Put<float>(f, x, 0, c, values[x]);
    wxImage image;
    f.ExportWxImage(image);
    ASSERT_TRUE(image.IsOk());
    ASSERT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.GetRed(0, 0), 0);
    EXPECT_EQ(image.GetRed(1, 0), 127);
    EXPECT_EQ(image.GetRed(2, 0), 255);
    EXPECT_EQ(image.GetAlpha(1, 0), 127);

    Layer s(&host);
    s.Allocate({0, 0, 2, 1}, 16);
    Put<uint16_t>(s, 0, 0, 0, 65535);
    // 256 tells division by 257 from a shift by 8 bits: 256 / 257 is 0, while the shift would give
    // 1.
    Put<uint16_t>(s, 1, 0, 0, 256);
    wxImage i16;
    s.ExportWxImage(i16);
    EXPECT_EQ(i16.GetRed(0, 0), 255);
    EXPECT_EQ(i16.GetRed(1, 0), 0);
    EXPECT_FALSE(i16.HasAlpha());
}

TEST(AppLayer, ImportWithoutAlphaIsOpaque)
{
    Host host;
    wxImage image(2, 2);
    // Three different values, so that swapped channels would show.
    image.SetRGB(1, 1, 10, 20, 30);
    Layer l(&host);
    l.Allocate({0, 0, 2, 2}, 8);
    l.ImportWxImage(image);
    const uint8_t* p = l.PixelAddress(1, 1);
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 30);
    EXPECT_EQ(p[3], 255);
}

TEST(AppLayer, GeometryOfAllocationsAndViews)
{
    Host host;
    Layer l(&host);
    l.alignRows = true;
    l.Allocate({0, 0, 10, 5}, 16);
    // Ten pixels of four 16-bit channels take 80 bytes, which alignRows pads to 128; five such
    // rows make the 640 bytes of the buffer. The flag has to be set before Allocate to count.
    EXPECT_EQ(l.rowStride, 128);
    EXPECT_EQ(l.buffer.Size(), 640u);
    Layer v(&host);
    // The view is clipped to the layer: x starts at 0 instead of -5 and y ends at 5 instead of 50.
    // It points into the buffer of l and copies no pixels, so l must outlive it.
    v.ViewOf(l, {-5, 2, 4, 50});
    EXPECT_EQ(v.rect, (VQ::IP::Rect{0, 2, 4, 5}));
    EXPECT_EQ(v.data, l.PixelAddress(0, 2));
    // A request wholly outside the layer gives an empty view of width 0, not a negative one.
    v.ViewOf(l, {20, 20, 30, 30});
    EXPECT_EQ(v.rect.x1 - v.rect.x0, 0);
    // Set after l was allocated, so the alpha of the new layer comes from the host, while its
    // 16-bit depth comes from l.
    host.hostAlpha = true;
    Layer like(&host);
    like.AllocateLike(l);
    EXPECT_TRUE(like.alpha);
    EXPECT_EQ(like.WhiteValue(), 65535);
}

// The block averaging that starts a large reduction: each output pixel is
// the rounded mean of its block's samples brought to 8 bits (a missing
// channel opaque), the last blocks of a row or column over the pixels
// there are. Sizes large enough to run in bands, small ones with partial
// blocks, a view into a larger layer, every depth.
TEST(AppLayer, ReducingByBlocksAveragesEachBlock)
{
    struct Case {
        int bits, channels, width, height, factor;
        bool view;
    } cases[] = {
        {8, 4, 1031, 263, 2, false}, {16, 4, 1031, 263, 3, false}, {32, 4, 517, 263, 2, false},
        {8, 4, 7, 5, 3, false},      {16, 4, 10, 9, 5, true},      {32, 4, 11, 4, 4, true},
        {8, 4, 11, 7, 4, true},      {8, 3, 13, 8, 3, true},
    };
    Host host;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.bits << " bits, " << k.channels << " channels, " << k.width << " x "
                                          << k.height << " by " << k.factor << (k.view ? ", a view" : ""));
        // A view gets a border of three other random pixels on each side, so reading past its edge
        // or ignoring its origin changes the averages.
        const int margin = k.view ? 3 : 0;
        Layer whole(&host);
        whole.Allocate({0, 0, k.width + 2 * margin, k.height + 2 * margin}, k.bits);
        whole.channels = k.channels;
        whole.alpha = k.channels == 4;
        uint32_t seed = 7;
        for (int y = 0; y < k.height + 2 * margin; ++y)
            for (int x = 0; x < k.width + 2 * margin; ++x)
                for (int c = 0; c < k.channels; ++c) {
                    seed = seed * 1664525u + 1013904223u;
                    // Samples come from the high bits of the seed, as the low bits of such a
                    // generator repeat after short periods. The floats run from -0.2 to just under
                    // 1.3, so both ends of the clamp are exercised.
                    if (k.bits == 8)
                        Put<uint8_t>(whole, x, y, c, uint8_t(seed >> 24));
                    else if (k.bits == 16)
                        Put<uint16_t>(whole, x, y, c, uint16_t(seed >> 16));
                    else
                        Put<float>(whole, x, y, c, float(seed >> 8) / float(1 << 24) * 1.5f - 0.2f);
                }
        Layer source(&host);
        source.ViewOf(whole, {margin, margin, margin + k.width, margin + k.height});
        // The sample at (x, y) of the source, brought to 8 bits.
        auto eight = [&](int x, int y, int c) -> uint32_t {
            if (c >= k.channels)
                return 255;
            // Reads through the whole layer with the margin added, so the expected value does not
            // depend on ViewOf being right.
            const uint8_t* p = whole.PixelAddress(x + margin, y + margin) + c * (k.bits / 8);
            if (k.bits == 8)
                return *p;
            if (k.bits == 16) {
                uint16_t v;
                std::memcpy(&v, p, 2);
                return v / 257u;
            }
            float f;
            std::memcpy(&f, p, 4);
            // Truncates rather than rounds, as the export to the toolkit does: 0.5 gives 127.
            return f <= 0 ? 0u : f >= 1 ? 255u : uint32_t(f * 255.0f);
        };
        Layer out(&host);
        VQ::Host::App::ReduceByBlocks(source, k.factor, out);
        // Rounds up so that a partial block still gets a pixel: 7 x 5 by 3 gives 3 x 2.
        const int ow = (k.width + k.factor - 1) / k.factor, oh = (k.height + k.factor - 1) / k.factor;
        ASSERT_EQ(out.rect, (VQ::IP::Rect{0, 0, ow, oh}));
        ASSERT_EQ(out.bits, 8);
        EXPECT_EQ(out.alpha, k.channels == 4);
        int wrong = 0;
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int c = 0; c < 4; ++c) {
                    // n counts the pixels really present. In the 7 x 5 case by 3, the last block
                    // holds just column 6 of rows 3 and 4, so n is 2 and the sum is divided by 2,
                    // not 9.
                    uint32_t sum = 0, n = 0;
                    for (int y = oy * k.factor; y < std::min(k.height, (oy + 1) * k.factor); ++y)
                        for (int x = ox * k.factor; x < std::min(k.width, (ox + 1) * k.factor); ++x, ++n)
                            sum += eight(x, y, c);
                    const uint32_t expected = (sum + n / 2) / n;
                    // wrong is raised on mismatches alone; the first five are described and the
                    // rest merely counted, to keep a failure readable.
                    if (out.PixelAddress(ox, oy)[c] != expected && wrong++ < 5)
                        ADD_FAILURE() << "at " << ox << "," << oy << " channel " << c << ": "
                                      << int(out.PixelAddress(ox, oy)[c]) << " vs " << expected;
                }
        EXPECT_EQ(wrong, 0);
    }
}

} // namespace

#include "app/wx/ProgressDialog.h"

namespace {

TEST(ProgressGauge, WhatTheGaugeShows)
{
    using VQ::Host::App::GaugeFor;
    using VQ::Host::App::GaugeStep;
    // A value no gauge position takes, so the 350 below must come from the call. Positions are in
    // thousandths: 1400 / 4000 gives 350.
    int p = -1;
    EXPECT_EQ(GaugeFor(1400, 4000, p), GaugeStep::Set);
    EXPECT_EQ(p, 350);
    EXPECT_EQ(GaugeFor(1000, 2000, p), GaugeStep::Set);
    EXPECT_EQ(p, 500);
    // Work reported without a known total makes the gauge pulse; with nothing done either, or with
    // everything done, it is left alone.
    EXPECT_EQ(GaugeFor(3, 0, p), GaugeStep::Pulse);
    EXPECT_EQ(GaugeFor(0, 0, p), GaugeStep::None);
    EXPECT_EQ(GaugeFor(5, 5, p), GaugeStep::None);
}

} // namespace

#include "skin/HostRect.h"

namespace {

TEST(HostRect, IntersectContainScale)
{
    using VQ::IP::Rect;
    // Rectangles that do not meet give an empty one at the second's corner, not an inverted one
    // running from 20 back to 10.
    EXPECT_EQ(VQ::Host::IntersectRect({0, 0, 10, 10}, {20, 20, 30, 30}), (Rect{20, 20, 20, 20}));
    EXPECT_TRUE(VQ::Host::RectContains({0, 0, 10, 10}, {2, 2, 5, 5}));
    EXPECT_FALSE(VQ::Host::RectContains({0, 0, 10, 10}, {5, 5, 15, 8}));
    Rect r{3, 3, 9, 9};
    VQ::Host::ScaleRect(r, 0.5f);
    EXPECT_EQ(r, (Rect{1, 1, 4, 4}));
    Rect n{-3, -5, 7, 7};
    // Coordinates are cut towards zero, not rounded down: -1.5 becomes -1 and -2.5 becomes -2,
    // just as 3.5 becomes 3.
    VQ::Host::ScaleRect(n, 0.5f);
    EXPECT_EQ(n, (Rect{-1, -2, 3, 3}));
}

} // namespace

// Scaling a layer: the target's bounds are the source's times the factor, and
// its pixels the matching part of the source. Halves of two colours stay
// those colours away from the seam, down and up, and a target inside the
// bounds takes only its own part.
TEST(AppLayer, ScaleFromTakesTheMatchingPartOfTheSource)
{
    Host host;
    Layer source(&host);
    source.Allocate({0, 0, 40, 20}, 8);
    // bounds is the extent of the whole image and rect the part a layer holds; ScaleFrom derives
    // the target's bounds from this one.
    source.bounds = {0, 0, 40, 20};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t* p = source.PixelAddress(x, y);
            p[0] = x < 20 ? 200 : 10;
            // Green is the same in both halves, so it has to come through the scaling unchanged on
            // either side.
            p[1] = 50;
            p[2] = x < 20 ? 10 : 220;
            p[3] = 255;
        }
    struct Case {
        float factor;
        VQ::IP::Rect target, bounds;
        int leftX, rightX;  // a column of each colour, away from the seam
    };
    const Case cases[] = {
        {0.5f, {0, 0, 20, 10}, {0, 0, 20, 10}, 2, 17},
        {2.0f, {0, 0, 80, 40}, {0, 0, 80, 40}, 5, 75},
        {2.0f, {30, 10, 60, 30}, {0, 0, 80, 40}, 32, 55},  // a window across the seam
    };
    for (const Case& c : cases) {
        // Gives each case its own number in a failure: 500, 2000 and 2030.
        SCOPED_TRACE(c.factor * 1000 + c.target.x0);
        Layer scaled(&host);
        // In the third case the seam lies at 20 * 2 = 40, so the window from 30 to 60 has columns
        // 32 and 55 on either side of it. Stretching the whole source into the window would put
        // the seam at 45 and leave both columns right, but the bounds would still have to be 80 x
        // 40.
        scaled.ScaleFrom(source, c.target, c.factor);
        EXPECT_EQ(scaled.rect, c.target);
        EXPECT_EQ(scaled.bounds, c.bounds);
        ASSERT_EQ(scaled.bits, 8);
        for (int y = c.target.y0; y < c.target.y1; ++y) {
            // Columns and rows are in the scaled image's coordinates, not counted from the
            // window's corner; the third case starts at row 10.
            const uint8_t* l = scaled.PixelAddress(c.leftX, y);
            const uint8_t* r = scaled.PixelAddress(c.rightX, y);
            EXPECT_NEAR(l[0], 200, 2);
            EXPECT_NEAR(l[2], 10, 2);
            EXPECT_NEAR(r[0], 10, 2);
            EXPECT_NEAR(r[2], 220, 2);
            EXPECT_NEAR(l[1], 50, 2);
        }
    }
}
