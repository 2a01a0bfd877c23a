// The application's viewer over real image files: fit and centring, the zoom
// mapping (sources read at min(zoom, 1)), pans inside the render margin that
// render nothing and pans beyond it that render only the new strips, the
// checker under transparent images, paints that never wait for the render
// thread, and failures shown as "Viewer Error".
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "app/ui/AppViewer.h"
#include "skin/SkinParameters.h"
#include "host/Exception.h"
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

// The inverting host that also counts its prepares, fails when asked, and
// holds a render while the test keeps it slow.
class RecordingHost : public VQ::Testing::InvertingHost {
public:
    int prepares = 0;
    bool fail = false;
    std::atomic<bool> slow{false};
    std::atomic<bool> waiting{false};

    void PrepareRegion(VQ::Host::Param::Parameters*, const Rect&) override
    {
        std::lock_guard<std::mutex> g(lock);
        ++prepares;
    }
    void Render(VQ::Host::Param::Parameters* set, const Layer& input, Layer& output, const Layer& extra,
                int flag) override
    {
        if (fail)
            throw VQ::Exception("The render broke.");
        while (slow.load()) {
            waiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiting = false;
        InvertingHost::Render(set, input, output, extra, flag);
    }
};

// An image file whose pixels tell their position: R = x, G = y (mod 256).
std::string WriteImage(VQ::Testing::TempFolder& dir, int w, int h, bool alpha = false, uint8_t a = 255)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, alpha ? 32 : 24);
    const int bpp = alpha ? 4 : 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // FreeImage stores rows bottom-up.
            uint8_t* p = FreeImage_GetScanLine(b, h - 1 - y) + bpp * x;
            p[FI_RGBA_RED] = uint8_t(x), p[FI_RGBA_GREEN] = uint8_t(y), p[FI_RGBA_BLUE] = 77;
            if (alpha)
                p[FI_RGBA_ALPHA] = a;
        }
    const std::string path = dir.File("image" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    EXPECT_TRUE(VQ::Testing::SaveAndUnload(b, FIF_PNG, path));
    return path;
}

struct ViewerFixture : ::testing::Test {
    VQ::Testing::TempFolder dir;
    RecordingHost host;
    std::unique_ptr<Viewer> viewer;
    std::vector<std::pair<std::string, std::string>> boxes;

    void Open(int w, int h, bool alpha = false, uint8_t a = 255)
    {
        host.AddImage(WriteImage(dir, w, h, alpha, a));
        host.preview8Bit.store(true);
        host.ResizeParameterSets();
        viewer = std::make_unique<Viewer>(&host, host.CurrentParameters(), nullptr);
        viewer->showMessage = [this](const std::string& t, const std::string& c) { boxes.emplace_back(t, c); };
    }
    // A fixed zoom with the image's top-left corner at the view's.
    void Zoom(float z)
    {
        viewer->fit = 0;
        viewer->SetZoom(z);
        viewer->offsetX = viewer->offsetY = 0;
    }
    Rect Update(Rect view)
    {
        wxRect r(view.x0, view.y0, view.x1 - view.x0, view.y1 - view.y0);
        viewer->UpdateView(r);
        return {r.x, r.y, r.x + r.width, r.y + r.height};
    }
    int Paint(wxBitmap& target, Rect& view)
    {
        wxMemoryDC dc(target);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        wxRect r(view.x0, view.y0, view.x1 - view.x0, view.y1 - view.y0);
        int status = -1;
        viewer->PaintView(r, dc, status);
        view = {r.x, r.y, r.x + r.width, r.y + r.height};
        return status;
    }
};

TEST_F(ViewerFixture, FitScalesTheImageIntoTheViewAndCentresIt)
{
    Open(960, 1080);
    // A 480 x 270 view over a 960 x 1080 image: the height decides, 0.25.
    const Rect drawn = Update({0, 0, 480, 270});
    EXPECT_FLOAT_EQ(viewer->scale, 0.25f);
    EXPECT_FLOAT_EQ(host.renderScale.load(), 0.25f);
    EXPECT_EQ(viewer->offsetX, 120);
    EXPECT_EQ(viewer->offsetY, 0);
    EXPECT_EQ(drawn, (Rect{120, 0, 360, 270}));
    EXPECT_EQ(viewer->working.main.rect, (Rect{0, 0, 240, 270}));
    // The whole preview fits in the margin: one render of all of it.
    EXPECT_EQ(host.TakeRenders(), std::vector<Rect>{(Rect{0, 0, 240, 270})});
    EXPECT_EQ(host.prepares, 1);
    // Nothing changed: the next update renders nothing.
    Update({0, 0, 480, 270});
    EXPECT_TRUE(host.TakeRenders().empty());
}

// 200 % reads the source at scale 1 and renders the visible half plus the
// magnification margin, grown by the render margin; 50 % reads at 0.5.
TEST_F(ViewerFixture, ZoomReadsTheSourceAtTheSmallerOfZoomAndOne)
{
    Open(1200, 800);
    struct Case {
        float zoom;
        float sourceScale;
        Rect source, rendered, drawn;
    } cases[] = {
        {2.0f, 1.0f, {0, 0, 1200, 800}, {0, 0, 105 + 256, 55 + 256}, {0, 0, 200, 100}},
        {0.5f, 0.5f, {0, 0, 600, 400}, {0, 0, 200 + 256, 100 + 256}, {0, 0, 200, 100}},
        {1.0f, 1.0f, {0, 0, 1200, 800}, {0, 0, 200 + 256, 100 + 256}, {0, 0, 200, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        Zoom(c.zoom);
        const Rect drawn = Update({0, 0, 200, 100});
        EXPECT_FLOAT_EQ(viewer->working.main.scale, c.sourceScale);
        EXPECT_EQ(viewer->working.main.rect, c.source);
        EXPECT_FLOAT_EQ(host.renderScale.load(), c.sourceScale);
        EXPECT_EQ(host.TakeRenders(), std::vector<Rect>{c.rendered});
        EXPECT_EQ(drawn, c.drawn);
    }
}

// Zoom steps from the fitted view: each step reads the source at the new
// preview scale, keeps the view centre on the same image point, and the view
// maps back to the image pixel that is drawn there.
TEST_F(ViewerFixture, ZoomStepsKeepTheCentreAndMapTheViewToTheImage)
{
    Open(960, 1080);
    Update({0, 0, 480, 270});
    ASSERT_FLOAT_EQ(viewer->scale, 0.25f);
    struct Step {
        bool in;
        float zoom, sourceScale;
    } steps[] = {{true, 1 / 3.0f, 1 / 3.0f}, {true, 0.5f, 0.5f}, {true, 1.0f, 1.0f}, {true, 2.0f, 1.0f},
                 {false, 1.0f, 1.0f}, {false, 0.5f, 0.5f}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.zoom);
        // The image point under the view centre before the step.
        int32_t beforeX, beforeY;
        viewer->MapPoint(240, 135, beforeX, beforeY, false);
        const float before = viewer->scale;
        st.in ? viewer->ZoomIn() : viewer->ZoomOut();
        Update({0, 0, 480, 270});
        EXPECT_FLOAT_EQ(viewer->scale, st.zoom);
        EXPECT_FLOAT_EQ(viewer->working.main.scale, st.sourceScale);
        int32_t afterX, afterY;
        viewer->MapPoint(240, 135, afterX, afterY, false);
        // In full-image pixels the centre stays within a pixel or two of the
        // coarser scale.
        const double tolerance = 2 / std::min(before, st.zoom);
        const double bs = std::min(before, 1.0f), as = std::min(st.zoom, 1.0f);
        EXPECT_NEAR(afterX / as, beforeX / bs, tolerance);
        EXPECT_NEAR(afterY / as, beforeY / bs, tolerance);
    }
    // At 50 % the centre's image pixel is drawn at the centre: the source at
    // 0.5 holds image pixel (2x, 2x') at (x, x').
    int32_t px, py;
    viewer->MapPoint(240, 135, px, py, false);
    int32_t vx, vy;
    viewer->MapPoint(px, py, vx, vy, true);
    EXPECT_EQ(vx, 240);
    EXPECT_EQ(vy, 135);
}

TEST_F(ViewerFixture, PansInsideTheMarginRenderNothingFurtherOnesOnlyTheNewStrips)
{
    Open(1200, 800);
    Zoom(1.0f);
    Update({0, 0, 300, 200});
    ASSERT_EQ(host.TakeRenders(), std::vector<Rect>{(Rect{0, 0, 556, 456})});
    const Layer& result = *viewer->results[0];
    const uint8_t kept = result.PixelAddress(100, 50)[0];
    EXPECT_EQ(kept, uint8_t(255 - 100));

    // 200 pixels right and 150 down: still inside the result.
    viewer->offsetX = -200, viewer->offsetY = -150;
    Update({0, 0, 300, 200});
    EXPECT_TRUE(host.TakeRenders().empty());

    // Further right: only the strip on the right is new.
    viewer->offsetX = -300, viewer->offsetY = 0;
    Update({0, 0, 300, 200});
    EXPECT_EQ(host.TakeRenders(), std::vector<Rect>{(Rect{556, 0, 856, 456})});
    EXPECT_EQ(result.rect, (Rect{44, 0, 856, 456}));
    EXPECT_EQ(result.PixelAddress(100, 50)[0], kept);

    // Down and left at once: the top stays, the left and bottom strips are new.
    viewer->offsetX = -10, viewer->offsetY = -500;
    Update({0, 0, 300, 200});
    const Rect P{0, 244, 566, 800};
    EXPECT_EQ(host.TakeRenders(), (std::vector<Rect>{{0, 244, 44, 456}, {0, 456, 566, 800}}));
    EXPECT_EQ(result.rect, P);
    // Every pixel of the result is the rendered one.
    for (int y = P.y0; y < P.y1; y += 37)
        for (int x = P.x0; x < P.x1; x += 41)
            ASSERT_EQ(result.PixelAddress(x, y)[0], uint8_t(255 - uint8_t(x))) << x << "," << y;
}

TEST_F(ViewerFixture, TransparentImageIsDrawnOverTheChecker)
{
    Open(200, 150, true, 0);
    Zoom(1.0f);
    wxBitmap target(200, 150, 24);
    Rect view{0, 0, 200, 150};
    const int status = Paint(target, view);
    EXPECT_EQ(status, Viewer::kStatusLive);
    EXPECT_EQ(view, (Rect{0, 0, 200, 150}));
    const wxImage shot = target.ConvertToImage();
    struct Probe {
        int x, y, grey;
    } probes[] = {{0, 0, 64}, {63, 63, 64}, {64, 0, 192}, {0, 64, 192}, {64, 64, 64}, {130, 10, 64}, {130, 70, 192}};
    for (const Probe& p : probes) {
        EXPECT_EQ(shot.GetRed(p.x, p.y), p.grey) << p.x << "," << p.y;
        EXPECT_EQ(shot.GetGreen(p.x, p.y), p.grey) << p.x << "," << p.y;
        EXPECT_EQ(shot.GetBlue(p.x, p.y), p.grey) << p.x << "," << p.y;
    }
}

TEST_F(ViewerFixture, PaintDrawsTheRenderedResultMagnified)
{
    Open(300, 200);
    Zoom(2.0f);
    wxBitmap target(200, 100, 24);
    Rect view{0, 0, 200, 100};
    EXPECT_EQ(Paint(target, view), Viewer::kStatusLive);
    const wxImage shot = target.ConvertToImage();
    // View pixel (x, y) shows image pixel (x / 2, y / 2), inverted.
    for (int y = 1; y < 100; y += 9)
        for (int x = 1; x < 200; x += 13) {
            ASSERT_NEAR(shot.GetRed(x, y), 255 - x / 2, 1) << x << "," << y;
            ASSERT_NEAR(shot.GetGreen(x, y), 255 - y / 2, 1) << x << "," << y;
        }
}

TEST_F(ViewerFixture, ShowOriginalDrawsTheSourceAndRendersNothing)
{
    Open(300, 200);
    Zoom(1.0f);
    viewer->showOriginal = 1;
    wxBitmap target(100, 80, 24);
    Rect view{0, 0, 100, 80};
    EXPECT_EQ(Paint(target, view), Viewer::kStatusUnfinished);
    EXPECT_TRUE(host.TakeRenders().empty());
    const wxImage shot = target.ConvertToImage();
    EXPECT_EQ(shot.GetRed(40, 30), 40);
    EXPECT_EQ(shot.GetGreen(40, 30), 30);
}

TEST_F(ViewerFixture, FailedRenderShowsViewerErrorAndAnEmptyView)
{
    Open(120, 90);
    host.fail = true;
    Zoom(1.0f);
    wxBitmap target(120, 90, 24);
    Rect view{0, 0, 120, 90};
    EXPECT_EQ(Paint(target, view), Viewer::kStatusFailed);
    EXPECT_EQ(view.x1, view.x0);
    EXPECT_EQ(view.y1, view.y0);
    EXPECT_TRUE(viewer->renderFailed.load());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "The render broke.");
    EXPECT_EQ(boxes[0].second, "Viewer Error");
}

// While the render thread holds the viewer lock, an update only asks for
// another pass and a paint draws the copies at once.
TEST_F(ViewerFixture, PaintNeverWaitsForTheRenderThread)
{
    Open(400, 300);
    Zoom(1.0f);
    ASSERT_TRUE(viewer->StartRenderThread());
    // A first render through the thread, so that copies exist.
    Update({0, 0, 200, 150});
    viewer->WaitRenderIdle();
    ASSERT_EQ(host.TakeRenders().size(), 1u);
    wxBitmap target(200, 150, 24);
    Rect view{0, 0, 200, 150};
    EXPECT_EQ(Paint(target, view), Viewer::kStatusLive);

    // The settings change and a slow render starts on the thread.
    host.slow = true;
    viewer->SetSnapshotChanged(0, true);
    Update({0, 0, 200, 150});
    // The thread is inside the render, holding the viewer lock.
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return host.waiting.load(); }));
    EXPECT_TRUE(viewer->IsBusy());

    viewer->SetRenderRequest(0);
    Update({0, 0, 200, 150});
    EXPECT_EQ(viewer->GetRenderRequest(), 2);

    // Were the paint to wait for the lock, this would never return.
    Rect v{0, 0, 200, 150};
    const int status = Paint(target, v);
    EXPECT_EQ(status, Viewer::kStatusUnfinished);
    // The paint copy shows the unprocessed source meanwhile.
    const wxImage shot = target.ConvertToImage();
    EXPECT_EQ(shot.GetRed(50, 20), 50);
    host.slow = false;
    viewer->WaitRenderIdle();
    viewer->StopRenderThread(true);
}

// A new preview scale reads a new source; a paint during the render that
// follows draws that source, never the copy of the one before.
TEST_F(ViewerFixture, PaintCopyFollowsANewSourceScale)
{
    Open(400, 300);
    Zoom(1.0f);
    ASSERT_TRUE(viewer->StartRenderThread());
    Update({0, 0, 200, 150});
    viewer->WaitRenderIdle();
    host.TakeRenders();

    host.slow = true;
    Zoom(0.5f);
    Update({0, 0, 200, 150});
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return host.waiting.load(); }));
    EXPECT_FLOAT_EQ(viewer->working.main.scale, 0.5f);
    wxBitmap target(200, 150, 24);
    Rect v{0, 0, 200, 150};
    Paint(target, v);
    // At half size, view pixel (50, 20) is image pixel (100, 40): the source
    // at 0.5, whether as the unprocessed copy or not inverted yet.
    const wxImage shot = target.ConvertToImage();
    EXPECT_NEAR(shot.GetRed(50, 20), 100, 1);
    EXPECT_NEAR(shot.GetGreen(50, 20), 40, 1);
    host.slow = false;
    viewer->WaitRenderIdle();
    viewer->StopRenderThread(true);
}

// The skin plug-in as the viewer's host: the preview of the sample portrait,
// rendered on the render thread, is the plug-in's own render of the source at
// the preview scale, and it smooths.
TEST(AppViewerSkin, PortraitPreviewIsThePluginsRenderAtThePreviewScale)
{
    VQ::Testing::TempFolder dir;
    const std::string path = dir.File("portrait.png");
    std::filesystem::copy_file(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", path);
    VQ::Host::App::SkinPluginApp plugin;
    plugin.AddImage(path);
    plugin.preview8Bit.store(true);
    plugin.interactive = true;
    plugin.ResizeParameterSets();
    auto* set = plugin.CurrentParameters();
    set->SetBool(false, VQ::Skin::kAutoMask);
    set->SetBool(false, VQ::Skin::kAutoSetup);
    set->SetBool(false, VQ::Skin::kUseGPU);
    set->SetNumber(30, VQ::Skin::kSmoothingAmount);
    Viewer viewer(&plugin, set, nullptr);
    ASSERT_TRUE(viewer.StartRenderThread());
    wxRect r(0, 0, 256, 256);
    viewer.UpdateView(r);
    viewer.WaitRenderIdle();
    EXPECT_FLOAT_EQ(viewer.scale, 0.5f);
    const Layer& source = viewer.working.main;
    const Layer& result = *viewer.results[0];
    ASSERT_EQ(result.rect, (Rect{0, 0, 256, 256}));
    ASSERT_EQ(source.rect, result.rect);

    Layer direct(&plugin);
    direct.AllocateLikeInRect(source, result.rect);
    plugin.Render(*set, source, direct, nullptr, nullptr);
    int differences = 0, changed = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) {
                differences += result.PixelAddress(x, y)[c] != direct.PixelAddress(x, y)[c];
                changed += result.PixelAddress(x, y)[c] != source.PixelAddress(x, y)[c];
            }
    EXPECT_EQ(differences, 0);
    EXPECT_GT(changed, 1000);
    viewer.StopRenderThread(true);
}

// The window opened without an image, or on a file that cannot be read:
// nothing to draw, nothing rendered, no failure.
TEST(AppViewerSkin, NoImageOrAnUnreadableOneDrawsNothing)
{
    VQ::Testing::TempFolder dir;
    const std::string broken = dir.File("broken.png");
    std::filesystem::copy_file(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", broken);
    std::filesystem::resize_file(broken, 64);
    for (bool withImage : {false, true}) {
        SCOPED_TRACE(withImage);
        VQ::Host::App::SkinPluginApp plugin;
        if (withImage)
            plugin.AddImage(broken);
        plugin.preview8Bit.store(true);
        plugin.ResizeParameterSets();
        plugin.CurrentParameters()->SetBool(false, VQ::Skin::kUseGPU);
        Viewer viewer(&plugin, plugin.CurrentParameters(), nullptr);
        std::vector<std::string> boxes;
        viewer.showMessage = [&](const std::string& t, const std::string&) { boxes.push_back(t); };
        wxBitmap target(120, 90, 24);
        wxMemoryDC dc(target);
        wxRect r(0, 0, 120, 90);
        int status = -1;
        viewer.PaintView(r, dc, status);
        EXPECT_EQ(status, Viewer::kStatusUnfinished);
        EXPECT_EQ(viewer.results[0]->data, nullptr);
        // An unreadable file says so; no image says nothing.
        EXPECT_EQ(boxes.size(), withImage ? 1u : 0u);
        if (withImage && !boxes.empty()) {
            EXPECT_NE(boxes[0].find("Unable to read"), std::string::npos) << boxes[0];
        }
    }
}

} // namespace
