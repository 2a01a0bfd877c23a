// The application's viewer panned in every direction. A pan that leaves the
// rendered result asks for the strips the new region adds, in the order top,
// left, right, bottom, each cut to the new region, and keeps the pixels the
// old result already holds. After every pan the whole result must equal a
// render of the whole image, pixel by pixel and channel by channel.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "app/ui/AppViewer.h"
#include "support/TempFolder.h"
#include "support/InvertingHost.h"
#include "support/ui/WxTestSupport.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

#include "support/ImageFixtures.h"

using VQ::Host::App::Host;
using VQ::Host::App::Layer;
using VQ::Host::App::Viewer;
using VQ::IP::Rect;

namespace {

using StripHost = VQ::Testing::InvertingHost;

// An image whose pixels tell their position: red the column, green the row,
// blue both high bits, so no two pixels of a region below 256 x 256 share a
// colour and strips a few hundred pixels off still differ.
std::string WriteImage(VQ::Testing::TempFolder& dir, int w, int h)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = FreeImage_GetScanLine(b, h - 1 - y) + 3 * x;
            p[FI_RGBA_RED] = uint8_t(x), p[FI_RGBA_GREEN] = uint8_t(y);
            p[FI_RGBA_BLUE] = uint8_t((x >> 8) * 16 + (y >> 8) * 64 + 5);
        }
    const std::string path = dir.File("pans.png");
    EXPECT_TRUE(VQ::Testing::SaveAndUnload(b, FIF_PNG, path));
    return path;
}


struct Pan {
    const char* what;
    int fromX, fromY;  // view offsets: where the image's corner lies in the view
    int toX, toY;
    Rect before;       // the result after the first render
    Rect after;        // the result after the pan
    std::vector<Rect> strips;
};

// A 1200 x 800 image at 100 % in a 300 x 200 view: a render covers the
// visible part grown by 256 pixels on every side, cut to the image. The
// strips are worked out from the old and new regions by hand.
const Pan kPans[] = {
    {"up", -600, -500, -600, -100, {344, 244, 1156, 800}, {344, 0, 1156, 556}, {{344, 0, 1156, 244}}},
    {"down", -600, -100, -600, -500, {344, 0, 1156, 556}, {344, 244, 1156, 800}, {{344, 556, 1156, 800}}},
    {"left", -600, -300, -100, -300, {344, 44, 1156, 756}, {0, 44, 656, 756}, {{0, 44, 344, 756}}},
    {"right", -100, -300, -600, -300, {0, 44, 656, 756}, {344, 44, 1156, 756}, {{656, 44, 1156, 756}}},
    {"up and left", -600, -500, -100, -100, {344, 244, 1156, 800}, {0, 0, 656, 556},
     {{0, 0, 656, 244}, {0, 244, 344, 556}}},
    {"up and right", -300, -500, -800, -100, {44, 244, 856, 800}, {544, 0, 1200, 556},
     {{544, 0, 1200, 244}, {856, 244, 1200, 556}}},
    {"down and left", -600, -100, -100, -500, {344, 0, 1156, 556}, {0, 244, 656, 800},
     {{0, 244, 344, 556}, {0, 556, 656, 800}}},
    {"down and right", -100, -100, -600, -500, {0, 0, 656, 556}, {344, 244, 1156, 800},
     {{656, 244, 1156, 556}, {344, 556, 1156, 800}}},
};

struct ViewerPans : ::testing::Test {
    VQ::Testing::TempFolder dir;
    StripHost host;
    std::unique_ptr<Viewer> viewer;
    Layer full{&host};

    void SetUp() override
    {
        host.AddImage(WriteImage(dir, 1200, 800));
        host.preview8Bit.store(true);
        host.ResizeParameterSets();
        // The whole image rendered at once: what every strip must agree with.
        Layer source(&host);
        ASSERT_TRUE(source.LoadImage(Layer::kCurrentImage, 1.0f, true));
        ASSERT_EQ(source.rect, (Rect{0, 0, 1200, 800}));
        full.AllocateLike(source);
        Layer none(&host);
        host.Render(host.CurrentParameters(), source, full, none, 0);
        host.TakeRenders();
    }
    void ShowAt(int offsetX, int offsetY)
    {
        viewer->offsetX = offsetX, viewer->offsetY = offsetY;
        wxRect r(0, 0, 300, 200);
        viewer->UpdateView(r);
    }
};

// Every pixel of the result against the render of the whole image.
void ExpectLikeTheWholeRender(const Layer& result, const Layer& full)
{
    int wrong = 0;
    for (int32_t y = result.rect.y0; y < result.rect.y1; ++y)
        for (int32_t x = result.rect.x0; x < result.rect.x1; ++x) {
            const uint8_t* got = result.PixelAddress(x, y);
            const uint8_t* want = full.PixelAddress(x, y);
            for (int c = 0; c < 4; ++c)
                if (got[c] != want[c] && ++wrong <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << int(got[c])
                                  << " where the whole render has " << int(want[c]);
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ViewerPans, EveryDirectionRendersOnlyItsStripsAndMatchesTheWholeRender)
{
    for (const Pan& pan : kPans) {
        SCOPED_TRACE(pan.what);
        viewer = std::make_unique<Viewer>(&host, host.CurrentParameters(), nullptr);
        viewer->showMessage = [](const std::string& t, const std::string&) { ADD_FAILURE() << t; };
        viewer->fit = 0;
        viewer->SetZoom(1.0f);
        ShowAt(pan.fromX, pan.fromY);
        EXPECT_EQ(host.TakeRenders(), std::vector<Rect>{pan.before});
        const Layer& result = *viewer->results[0];
        ASSERT_EQ(result.rect, pan.before);
        ExpectLikeTheWholeRender(result, full);

        ShowAt(pan.toX, pan.toY);
        EXPECT_EQ(host.TakeRenders(), pan.strips);
        ASSERT_EQ(result.rect, pan.after);
        ExpectLikeTheWholeRender(result, full);

        // Back where it started: the strips of the opposite pan, and still
        // every pixel as the whole render has it.
        ShowAt(pan.fromX, pan.fromY);
        host.TakeRenders();
        ASSERT_EQ(result.rect, pan.before);
        ExpectLikeTheWholeRender(result, full);
        viewer.reset();
    }
}

} // namespace
