// The application's plug-in with "Use GPU" on and an OpenCL device usable
// (PoCL, named with VELURA_OPENCL_DEVICE=cpu): the batch writes what the CPU
// batch writes, within a level, rendering an image's smoothing once for all
// of its tiles; the host's render road that the preview takes runs through
// the device; unticking "Use GPU" gives the device back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "gpgpu/DriverOps.h"
#include "skin/SkinParameters.h"
#include "support/ImageFixtures.h"
#include "support/OpenCLTestSupport.h"
#include "support/SkinMeasures.h"
#include "support/TempFolder.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::Host::App::SkinPluginApp;
using VQ::IP::Rect;
using VQ::Testing::MaxDifference;

const std::string kPortrait = std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png";

class AppOnPocl : public VQ::Testing::OpenCLTest {
protected:
    VQ::Testing::ScopedEnv device_{"VELURA_OPENCL_DEVICE", "cpu"};

    // A writable copy of the portrait; with a size, the portrait scaled to
    // it (a PNG of its own).
    std::string Copy(const std::string& name, int width = 0, int height = 0)
    {
        const std::string path = folder.Path() + "/" + name;
        if (width > 0) {
            FIBITMAP* portrait = FreeImage_Load(FIF_PNG, kPortrait.c_str(), 0);
            FIBITMAP* scaled = FreeImage_Rescale(portrait, width, height, FILTER_BICUBIC);
            FreeImage_Unload(portrait);
            EXPECT_TRUE(VQ::Testing::SaveAndUnload(scaled, FIF_PNG, path));
            return path;
        }
        std::filesystem::copy_file(kPortrait, path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        return path;
    }
    static void Settings(VQ::Host::Param::Parameters& p, bool gpu)
    {
        p.SetBool(false, kAutoMask);
        p.SetBool(false, kAutoSetup);
        p.SetBool(gpu, kUseGPU);
        p.SetColour({180 / 255.0, 130 / 255.0, 100 / 255.0}, kDarkColor);
        p.SetColour({248 / 255.0, 226 / 255.0, 216 / 255.0}, kLightColor);
        p.SetNumber(30, kSmoothingAmount);
    }
    // Runs the batch over one copy (of that size: several tiles); the
    // written image. fills: how often the smoothing was rendered.
    std::unique_ptr<Layer> Batch(const std::string& name, bool gpu, bool& onDevice, uint64_t& fills, int width = 0,
                                 int height = 0)
    {
        SkinPluginApp plugin;
        plugin.AddImage(Copy(name, width, height));
        plugin.ResizeParameterSets();
        Settings(*plugin.CurrentParameters(), gpu);
        plugin.RunBatch();
        EXPECT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();
        onDevice = plugin.lastRenderOnDevice;
        fills = plugin.smoothingStore.fills;
        if (gpu) {
            EXPECT_TRUE(plugin.currentContext && plugin.currentContext->ops == &VQ::GPGPU::OpenCLDriver());
        }
        readers_.push_back(std::make_unique<SkinPluginApp>());
        SkinPluginApp& reader = *readers_.back();
        reader.AddImage(folder.Path() + "/" + name);
        reader.ResizeParameterSets();
        auto written = std::make_unique<Layer>(&reader);
        EXPECT_TRUE(written->LoadImage(Layer::kCurrentImage, 1.0f, true));
        return written;
    }
    // The hosts of the images read back.
    std::vector<std::unique_ptr<SkinPluginApp>> readers_;
};

// The portrait in one tile, and scaled to 1500 x 1100 (four tiles of 1024,
// whose smoothing is rendered once for the image on the device road too).
TEST_F(AppOnPocl, TheBatchOnTheDeviceWritesWhatTheCpuBatchWrites)
{
    struct Case {
        int width, height;
        Rect rect;
    } cases[] = {{0, 0, {0, 0, 512, 512}}, {1500, 1100, {0, 0, 1500, 1100}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rect.x1);
        const std::string size = std::to_string(c.rect.x1);
        bool gpuRan = false, cpuRan = true;
        uint64_t gpuFills = 0, cpuFills = 0;
        auto onDevice = Batch("device" + size + ".png", true, gpuRan, gpuFills, c.width, c.height);
        auto onCpu = Batch("cpu" + size + ".png", false, cpuRan, cpuFills, c.width, c.height);
        EXPECT_TRUE(gpuRan);
        EXPECT_FALSE(cpuRan);
        EXPECT_EQ(gpuFills, 1u);
        EXPECT_EQ(cpuFills, 1u);
        ASSERT_EQ(onDevice->rect, c.rect);
        ASSERT_EQ(onCpu->rect, onDevice->rect);
        EXPECT_LE(MaxDifference(*onDevice, *onCpu, onDevice->rect, 3), 1);
    }
}

// The preview renders through the host's road at the preview's scale; with
// "Use GPU" unticked the next render gives the device back.
TEST_F(AppOnPocl, ThePreviewRoadRunsOnTheDeviceUntilUseGpuIsUnticked)
{
    SkinPluginApp plugin;
    plugin.AddImage(Copy("preview.png"));
    plugin.ResizeParameterSets();
    VQ::Host::Param::Parameters& set = *plugin.CurrentParameters();
    Settings(set, true);
    plugin.renderScale.store(0.5f);
    Layer input(&plugin), extra(&plugin);
    ASSERT_TRUE(input.LoadImage(Layer::kCurrentImage, 0.5f, true));
    plugin.PrepareRender(&set, input.rect);
    plugin.PrepareRegion(&set, input.rect);
    Layer onDevice(&plugin), onCpu(&plugin);
    onDevice.AllocateLike(input);
    onCpu.AllocateLike(input);
    plugin.Render(&set, input, onDevice, extra, 0);
    EXPECT_TRUE(plugin.lastRenderOnDevice);
    ASSERT_TRUE(plugin.currentContext);
    EXPECT_EQ(plugin.currentContext->ops, &VQ::GPGPU::OpenCLDriver());

    set.SetBool(false, kUseGPU);
    plugin.Render(&set, input, onCpu, extra, 0);
    EXPECT_FALSE(plugin.lastRenderOnDevice);
    EXPECT_EQ(plugin.currentContext->ops, nullptr);
    EXPECT_LE(MaxDifference(onDevice, onCpu, input.rect, 3), 1);

    // Ticked again, the device opens anew.
    set.SetBool(true, kUseGPU);
    plugin.Render(&set, input, onDevice, extra, 0);
    EXPECT_TRUE(plugin.lastRenderOnDevice);
    EXPECT_EQ(plugin.currentContext->ops, &VQ::GPGPU::OpenCLDriver());
}

} // namespace
