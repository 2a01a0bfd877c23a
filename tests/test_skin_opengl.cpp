// The skin plug-in over the real OpenGL driver on Mesa (llvmpipe, under the
// test command's virtual display): the adapter texts the driver records when
// the device choice opens an OpenGL device, and the driver advice they give
// (none for Mesa), and how a thread lets go of the OpenGL context a render
// left current on it, the preview's render thread as it stops included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "gpgpu/OpenGLContext.h"
#include "gpgpu/OpenGLDriver.h"
#include "support/ScopedEnv.h"
#include "support/SkinTestHost.h"
#include "support/TempFolder.h"
#include "ui/Viewer.h"

namespace {

using VQ::GPGPU::DriverOps;
using VQ::Test::TestSkinPlugin;

const DriverOps& Gl() { return VQ::GPGPU::OpenGLDriver(); }

bool WaitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An OpenGL device of this thread's, its context made current by its use
// and left so, as a render on an OpenGL device leaves it.
struct CurrentDevice {
    void Open(VQ::GPGPU::Host& h)
    {
        host = &h;
        device = Gl().CreateDevice(host, nullptr, nullptr, nullptr, 0, "");
        if (device)
            Gl().BeginUse(host, device);
    }
    // Closed on whichever thread: its context is current nowhere by then.
    void Close()
    {
        if (device)
            Gl().DestroyDevice(host, device);
        device = nullptr;
    }
    VQ::GPGPU::Host* host = nullptr;
    void* device = nullptr;
};

// The device settings files the status lines read live in a folder of this
// program's own: other test programs switch their devices off and on in the
// shared test home while these run.
class SkinOnMesa : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the OpenGL tests need an X display (xvfb-run)";
    }
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv data{"XDG_DATA_HOME", folder.Path() + "/data"};
    VQ::Testing::ScopedEnv dataOverride{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", folder.Path() + "/cache"};
};

// Runs first in the program: no OpenGL device has been opened before it.
TEST_F(SkinOnMesa, TheMesaAdapterGetsNoDriverAdviceAndTheStatusLinesStayAsTheyWere)
{
    TestSkinPlugin plugin;
    EXPECT_EQ(VQ::GPGPU::FirstVendor(), "");
    EXPECT_EQ(TestSkinPlugin::GetDriverAdvice(), "");
    const std::string before = plugin.GpuStatusText(0, 0);

    // The device choice opens an OpenGL device (kind 1) through the real
    // driver, which records the adapter's texts.
    const VQ::Image::Plugin::DeviceRequest r = plugin.AcquireGpuRecord(1, false);
    ASSERT_EQ(r.ops, &Gl());
    EXPECT_FALSE(r.failed);
    EXPECT_NE(VQ::GPGPU::FirstVendor().find("Mesa"), std::string::npos) << VQ::GPGPU::FirstVendor();
    EXPECT_NE(VQ::GPGPU::FirstRenderer().find("llvmpipe"), std::string::npos) << VQ::GPGPU::FirstRenderer();
    // Asked whether it shares with OpenGL, the device made its context
    // current on this thread, as a render on it would; the plug-in lets go.
    EXPECT_TRUE(VQ::GL::HasCurrentContext());
    plugin.ReleaseGlContext();
    EXPECT_FALSE(VQ::GL::HasCurrentContext());

    EXPECT_EQ(TestSkinPlugin::GetDriverAdvice(), "");
    EXPECT_EQ(plugin.GpuStatusText(0, 0), before);
}

TEST_F(SkinOnMesa, ReleaseGlContextLeavesOnlyTheCallingThreadWithoutAContext)
{
    TestSkinPlugin plugin;
    // This thread's context stays current while another thread lets go of
    // its own.
    CurrentDevice mine;
    mine.Open(plugin.gpuHost);
    ASSERT_NE(mine.device, nullptr);
    const VQ::GL::ContextRecord own = VQ::GL::ContextRecord::Current();
    ASSERT_TRUE(own.HasContext());

    bool currentBefore = false, currentAfter = true;
    std::thread other([&] {
        CurrentDevice theirs;
        theirs.Open(plugin.gpuHost);
        currentBefore = theirs.device && VQ::GL::HasCurrentContext() &&
                        !(VQ::GL::ContextRecord::Current() == own);
        plugin.ReleaseGlContext();
        currentAfter = VQ::GL::HasCurrentContext();
        // Nothing current: the call does nothing.
        plugin.ReleaseGlContext();
        theirs.Close();
    });
    other.join();
    EXPECT_TRUE(currentBefore);
    EXPECT_FALSE(currentAfter);
    EXPECT_TRUE(own.IsCurrent());

    plugin.ReleaseGlContext();
    EXPECT_FALSE(VQ::GL::HasCurrentContext());
    mine.Close();
}

// The skin plug-in as the preview's host, whose preparation on the render
// thread leaves an OpenGL context current there; it notes what the thread
// holds once the plug-in let go as the thread stops.
class GlPreviewPlugin : public TestSkinPlugin {
public:
    ~GlPreviewPlugin() override { device.Close(); }
    void PrepareRegion(VQ::Host::Param::Parameters*, const VQ::IP::Rect&) override
    {
        if (!device.device)
            device.Open(gpuHost);
        renderThread = std::this_thread::get_id();
        currentInRender = VQ::GL::HasCurrentContext();
        ++prepares;
    }
    void ReleaseGlContext() override
    {
        TestSkinPlugin::ReleaseGlContext();
        releaseThread = std::this_thread::get_id();
        currentAfterRelease = VQ::GL::HasCurrentContext();
        ++releases;
    }

    CurrentDevice device;
    std::atomic<int> prepares{0}, releases{0};
    std::thread::id renderThread, releaseThread;
    bool currentInRender = false, currentAfterRelease = true;
};

class PreviewModel : public VQ::Host::Param::Viewer<VQ::Host::App::Host> {
public:
    PreviewModel(VQ::Host::App::Host* h, VQ::Host::Param::Parameters* set) : Viewer(h, set, nullptr) {}
    ~PreviewModel() override { StopRenderThread(true); }
    void UpdateView(wxRect&) override {}
    void PaintView(wxRect&, wxDC&, int& status) override { status = 0; }
};

TEST_F(SkinOnMesa, ThePreviewThreadLetsGoOfItsContextWhenItStops)
{
    GlPreviewPlugin plugin;
    VQ::Host::Param::Parameters live;
    PreviewModel viewer(&plugin, &live);
    ASSERT_TRUE(viewer.StartRenderThread());
    VQ::Host::Param::Viewer<VQ::Host::App::Host>::RenderJob job;
    job.kind = 0;
    job.set = live;
    viewer.QueueRenderJob(job);
    ASSERT_TRUE(WaitFor([&] { return plugin.prepares.load() > 0; }));
    viewer.WaitRenderIdle();
    EXPECT_EQ(plugin.releases.load(), 0);  // not while the thread runs
    EXPECT_TRUE(plugin.currentInRender);

    viewer.StopRenderThread(true);
    EXPECT_EQ(plugin.releases.load(), 1);
    EXPECT_EQ(plugin.releaseThread, plugin.renderThread);
    EXPECT_NE(plugin.releaseThread, std::this_thread::get_id());
    EXPECT_FALSE(plugin.currentAfterRelease);
}

} // namespace
