// The application host's own state: messages, the image list and its
// rectangle, progress levels, and the layer conversions to the toolkit's
// images.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <cstring>

#include "app/core/AppHost.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;

namespace {

TEST(AppHost, MessagesJoinWithLineFeedsAndAreTakenOnce)
{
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
    EXPECT_EQ(host.ShowMessage("first", "Error", 0x2001), 0);
    host.FlushMessages();
    EXPECT_TRUE(shown.empty());
    host.batchRunning = false;
    EXPECT_EQ(host.ShowMessage("now", "Error", 0x2001), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Error|now|8193");
    host.FlushMessages();
    ASSERT_EQ(shown.size(), 2u);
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
    EXPECT_EQ(host.ImagePath(3), "");
    EXPECT_EQ(host.ImagePath(-5), "");
    host.SetImageBounds({0, 0, 1920, 2160}, 0);
    EXPECT_TRUE(host.imageBoundsKnown);
    EXPECT_FLOAT_EQ(host.FitScale({0, 0, 960, 540}), 0.25f);
    // Only the current image's rectangle is recorded.
    host.SetImageBounds({0, 0, 5, 5}, 1);
    EXPECT_EQ(host.imageBounds, (VQ::IP::Rect{0, 0, 1920, 2160}));
    host.SwitchParameters(1);
    EXPECT_EQ(host.currentImage, 1u);
    EXPECT_FALSE(host.imageBoundsKnown);
    // An image that cannot be read is empty, and the fit scale is then 1.
    EXPECT_EQ(host.GetImageBounds(), (VQ::IP::Rect{0, 0, 0, 0}));
    EXPECT_FLOAT_EQ(host.FitScale({0, 0, 960, 540}), 1.0f);
    EXPECT_NE(host.TakeMessages().find("Unable to read /nonexistent/b.png"), std::string::npos);
}

TEST(AppHost, LayerSizeIsTheCallersTileWhenFixed)
{
    Host host;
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
    host.Progress(0, 1, 1);
    EXPECT_EQ(host.Done(), 1400u);
    EXPECT_EQ(host.Total(), 4000u);
    host.Progress(0, 1, 1);
    EXPECT_EQ(calls, 1); // an equal report notifies once
    host.progressState.level[3] = {4, 4, 1, 0};
    host.Progress(0, 0, 7);
    EXPECT_EQ(host.Done(), 4000u);
    host.Cancel();
    EXPECT_THROW(host.Progress(0, 1, 2), VQ::Interrupted);
    EXPECT_THROW(host.CheckInterrupt(0), VQ::Interrupted);
}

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
    EXPECT_EQ(l.rowStride, 128);
    EXPECT_EQ(l.buffer.Size(), 640u);
    Layer v(&host);
    v.ViewOf(l, {-5, 2, 4, 50});
    EXPECT_EQ(v.rect, (VQ::IP::Rect{0, 2, 4, 5}));
    EXPECT_EQ(v.data, l.PixelAddress(0, 2));
    v.ViewOf(l, {20, 20, 30, 30});
    EXPECT_EQ(v.rect.x1 - v.rect.x0, 0);
    host.hostAlpha = true;
    Layer like(&host);
    like.AllocateLike(l);
    EXPECT_TRUE(like.alpha);
    EXPECT_EQ(like.WhiteValue(), 65535);
}

} // namespace

#include "app/wx/ProgressDialog.h"

namespace {

TEST(ProgressGauge, WhatTheGaugeShows)
{
    using VQ::Host::App::GaugeFor;
    using VQ::Host::App::GaugeStep;
    int p = -1;
    EXPECT_EQ(GaugeFor(1400, 4000, p), GaugeStep::Set);
    EXPECT_EQ(p, 350);
    EXPECT_EQ(GaugeFor(1000, 2000, p), GaugeStep::Set);
    EXPECT_EQ(p, 500);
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
    EXPECT_EQ(VQ::Host::IntersectRect({0, 0, 10, 10}, {20, 20, 30, 30}), (Rect{20, 20, 20, 20}));
    EXPECT_TRUE(VQ::Host::RectContains({0, 0, 10, 10}, {2, 2, 5, 5}));
    EXPECT_FALSE(VQ::Host::RectContains({0, 0, 10, 10}, {5, 5, 15, 8}));
    Rect r{3, 3, 9, 9};
    VQ::Host::ScaleRect(r, 0.5f);
    EXPECT_EQ(r, (Rect{1, 1, 4, 4}));
    Rect n{-3, -5, 7, 7};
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
    source.bounds = {0, 0, 40, 20};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t* p = source.PixelAddress(x, y);
            p[0] = x < 20 ? 200 : 10;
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
        SCOPED_TRACE(c.factor * 1000 + c.target.x0);
        Layer scaled(&host);
        scaled.ScaleFrom(source, c.target, c.factor);
        EXPECT_EQ(scaled.rect, c.target);
        EXPECT_EQ(scaled.bounds, c.bounds);
        ASSERT_EQ(scaled.bits, 8);
        for (int y = c.target.y0; y < c.target.y1; ++y) {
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
