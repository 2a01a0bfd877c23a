// The application's plug-in with "Use GPU" on and an OpenCL device usable
// (PoCL, named with VELURA_OPENCL_DEVICE=cpu): the batch writes what the CPU
// batch writes, within a level, and the host's render road that the preview
// takes runs through the device; unticking "Use GPU" gives the device back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/SkinPluginApp.h"
#include "gpgpu/DriverOps.h"
#include "skin/SkinParameters.h"
#include "support/OpenCLTestSupport.h"
#include "support/SkinMeasures.h"
#include "support/TempFolder.h"

namespace {

using namespace VQ::Skin;
using VQ::Host::App::Layer;
using VQ::Host::App::SkinPluginApp;
using VQ::IP::Rect;
using VQ::Testing::MaxDifference;

const std::string kPortrait = std::string(VELURA_SHARED_DIR) + "/data/portrait-512.png";

class AppOnPocl : public VQ::Testing::OpenCLTest {
protected:
    VQ::Testing::ScopedEnv device_{"VELURA_OPENCL_DEVICE", "cpu"};

    // A writable copy of the portrait.
    std::string Copy(const std::string& name)
    {
        const std::string path = folder.Path() + "/" + name;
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
    // Runs the batch over one copy; the written image.
    std::unique_ptr<Layer> Batch(const std::string& name, bool gpu, bool& onDevice)
    {
        SkinPluginApp plugin;
        plugin.AddImage(Copy(name));
        plugin.ResizeParameterSets();
        Settings(*plugin.CurrentParameters(), gpu);
        plugin.RunBatch();
        EXPECT_EQ(plugin.finishCode.load(), 1) << plugin.TakeMessages();
        onDevice = plugin.lastRenderOnDevice;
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

TEST_F(AppOnPocl, TheBatchOnTheDeviceWritesWhatTheCpuBatchWrites)
{
    bool gpuRan = false, cpuRan = true;
    auto onDevice = Batch("device.png", true, gpuRan);
    auto onCpu = Batch("cpu.png", false, cpuRan);
    EXPECT_TRUE(gpuRan);
    EXPECT_FALSE(cpuRan);
    ASSERT_EQ(onDevice->rect, (Rect{0, 0, 512, 512}));
    ASSERT_EQ(onCpu->rect, onDevice->rect);
    EXPECT_LE(MaxDifference(*onDevice, *onCpu, onDevice->rect, 3), 1);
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
