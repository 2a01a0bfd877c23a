// The preview's queued renders and the working block they read: a render
// queued for the render thread reads the working block's mask layer when it
// runs, and the view routine may let go of that layer before then (a new
// preview scale reads a new source, a reload drops the old inputs). The
// renders must then never read a layer that is gone: each one that runs
// reads a mask at its input's own scale, the working block's current one.
// Under the sanitizer a read of a freed layer stops the test at once.
#include <gtest/gtest.h>
#include <wx/dc.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "support/InvertingHost.h"
#include "support/TempFolder.h"
#include "support/ui/WxTestSupport.h"
#include "ui/PreviewViewer.h"
// FreeImage last: its header defines names that the toolkit reads as Windows.
#include <FreeImage.h>

#include "support/ImageFixtures.h"

namespace {

using VQ::Host::App::Layer;
using VQ::IP::Rect;

// A host whose render takes the mask, as the image editor's does: it reads
// the mask's header and first sample and records what it saw.
class MaskHost : public VQ::Testing::InvertingHost {
public:
    using InvertingHost::Render;
    struct Seen {
        const Layer* mask;
        float maskScale;
        float inputScale;
        int firstSample;
    };
    std::vector<Seen> seen;

    void Render(VQ::Host::Param::Parameters&, const Layer& input, Layer& output, const Layer*, const Layer* mask)
    {
        Seen s{mask, mask ? mask->scale : 0.0f, input.scale, -1};
        if (mask && mask->data)
            s.firstSample = *mask->PixelAddress(mask->rect.x0, mask->rect.y0);
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(s);
        }
        Invert(input, output);
    }
    std::vector<Seen> TakeSeen()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Seen> r;
        r.swap(seen);
        return r;
    }
};

// The shared view routine over that host: the current image as the source,
// the same image again as the one further layer (the mask) every render
// asks for.
class MaskViewer : public VQ::Host::Param::PreviewViewer<MaskHost, int> {
public:
    using Base = VQ::Host::Param::PreviewViewer<MaskHost, int>;
    MaskViewer(MaskHost* h, Params* set) : Base(h, set, nullptr) {}
    // How many further layers a render asks for (the first is the mask).
    size_t inputCount = 1;
    ~MaskViewer() override { StopRenderThread(true); }

    void UpdateView(wxRect& rect) override
    {
        Rect view{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
        int status = 0;
        RenderView(view, 1.0, 0, false, status);
    }
    void PaintView(wxRect& rect, wxDC&, int& status) override
    {
        Rect view{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
        RenderView(view, 1.0, 0, true, status);
    }

protected:
    Rect AskInputs(Params*, const Rect& P, const Rect& v,
                   std::vector<VQ::Host::Param::PreviewInput>& inputs) override
    {
        inputs.assign(inputCount, {Layer::kCurrentImage, v});
        return P;
    }
    bool LoadSource(PreviewBuffers& block, const Rect&, float o) override
    {
        return block.main.LoadImage(Layer::kCurrentImage, o, true);
    }
    void LoadInput(Layer& layer, int64_t reference, const Rect&, float o) override
    {
        layer.LoadImage(reference, o, true);
    }
    void Magnify(Layer& out, const Layer& part, const Rect& target, float m) override
    {
        out.ScaleFrom(part, target, m);
    }
    Rect Draw(double, const Rect&, const Rect& L, const Layer&, const Layer*, int) override { return L; }
};

std::string WriteImage(VQ::Testing::TempFolder& dir, int w, int h)
{
    FIBITMAP* b = FreeImage_Allocate(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = FreeImage_GetScanLine(b, h - 1 - y) + 3 * x;
            p[FI_RGBA_RED] = uint8_t(x + 40), p[FI_RGBA_GREEN] = uint8_t(y), p[FI_RGBA_BLUE] = 77;
        }
    const std::string path = dir.File("jobs.png");
    EXPECT_TRUE(VQ::Testing::SaveAndUnload(b, FIF_PNG, path));
    return path;
}

struct Fixture : ::testing::Test {
    VQ::Testing::TempFolder dir;
    MaskHost host;
    std::unique_ptr<MaskViewer> viewer;

    void SetUp() override
    {
        host.AddImage(WriteImage(dir, 400, 300));
        host.preview8Bit.store(true);
        host.ResizeParameterSets();
        viewer = std::make_unique<MaskViewer>(&host, host.CurrentParameters());
        ASSERT_TRUE(viewer->StartRenderThread());
    }
    void TearDown() override { viewer.reset(); }
    void Zoom(float z)
    {
        viewer->fit = 0;
        viewer->SetZoom(z);
        viewer->offsetX = viewer->offsetY = 0;
    }
    void Update()
    {
        wxRect r(0, 0, 200, 150);
        viewer->UpdateView(r);
    }
    // Every render that ran read a mask of its input's scale; answers how
    // many ran.
    size_t ExpectEveryMaskCurrent()
    {
        const auto seen = host.TakeSeen();
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(seen[i].mask, nullptr);
            EXPECT_EQ(seen[i].maskScale, seen[i].inputScale);
            // The mask is the image itself: its first sample is red's, 40
            // at the image's corner.
            EXPECT_EQ(seen[i].firstSample, 40);
        }
        return seen.size();
    }
};

// The render thread is kept out of the viewer (the test holds its lock, as
// the user-interface thread does while it lays out a view) while a render is
// queued and then the preview scale changes: the view routine reads a new
// source and new inputs before the queued render has run.
TEST_F(Fixture, ARenderQueuedBeforeANewScaleNeverReadsTheMaskThatWent)
{
    Zoom(1.0f);
    {
        std::lock_guard<std::recursive_mutex> hold(viewer->viewerLock);
        Update();
        ASSERT_TRUE(viewer->IsRenderPending());
        Zoom(0.5f);
        Update();
        ASSERT_TRUE(viewer->IsRenderPending());
    }
    viewer->WaitRenderIdle();
    EXPECT_GE(ExpectEveryMaskCurrent(), 1u);
    EXPECT_FLOAT_EQ(viewer->working.main.scale, 0.5f);
    // What is shown is the render at the new scale.
    ASSERT_NE(viewer->working.Mask(), nullptr);
    EXPECT_FLOAT_EQ(viewer->working.Mask()->scale, 0.5f);
}

// The same at one scale: the settings change and the render then asks for
// another number of layers, so the view routine reads its inputs anew while
// a render waits.
TEST_F(Fixture, ARenderQueuedBeforeTheInputsAreReadAgainNeverReadsTheMaskThatWent)
{
    Zoom(1.0f);
    {
        std::lock_guard<std::recursive_mutex> hold(viewer->viewerLock);
        Update();
        ASSERT_TRUE(viewer->IsRenderPending());
        viewer->inputCount = 2;
        viewer->SetSnapshotChanged(0, true);
        Update();
        ASSERT_EQ(viewer->working.inputs.size(), 2u);
    }
    viewer->WaitRenderIdle();
    EXPECT_GE(ExpectEveryMaskCurrent(), 1u);
    // The result is whole: a render after the reload covered it.
    Update();
    viewer->WaitRenderIdle();
    ExpectEveryMaskCurrent();
    EXPECT_FALSE(viewer->snapshots[0].changed.load());
}

} // namespace
