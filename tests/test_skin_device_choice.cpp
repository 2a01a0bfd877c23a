// The skin filter's device choice: which back end a render gets (CUDA, then
// OpenCL), what it remembers of a back end that failed, the once-per-cache
// probe, "Use GPU" switched off giving the device back, the drivers told of
// the global object, and the GPU lines and switches of the about box. On
// scripted stand-in tables for the CUDA and OpenCL drivers (a CUDA driver
// cannot exist here, and failures are chosen by the test), and on PoCL for
// the about box's real switch of the OpenCL device in its settings file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeDriver.h"
#include "skin/DeviceChoice.h"
#include "skin/GpuStatus.h"
#include "skin/SkinParameters.h"
#include "support/OpenCLTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/SkinMeasures.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Skin;
using VQ::GPGPU::DriverOps;
using VQ::Host::App::Layer;
using VQ::Image::Plugin::DeviceDrivers;
using VQ::Image::Plugin::ScopedDeviceDrivers;
using VQ::Test::TestSkinPlugin;

// One stand-in back end: what its device creation does and what it was asked.
struct BackEnd {
    std::string failure;      // device creation throws this text when set
    int32_t usable = 1;       // GetInfo 1022 without a device
    bool probeThrows = false; // GetInfo 1022 throws
    int32_t glSharing = 0;    // GetInfo 1024 of a device
    std::map<int32_t, std::string> texts;
    std::vector<std::string> options;
    int creates = 0, destroys = 0, probes = 0;
    std::vector<int32_t> notices; // Control 1062 values without a device
    std::vector<std::unique_ptr<VQ::Testing::FakeDevice>> devices;

    void* Create(const char* o)
    {
        ++creates;
        options.push_back(o ? o : "");
        if (!failure.empty())
            throw VQ::Exception(failure);
        devices.push_back(std::make_unique<VQ::Testing::FakeDevice>());
        devices.back()->info[1024] = glSharing;
        return devices.back().get();
    }
};

BackEnd g_cuda, g_openCl;

template <BackEnd* B>
const DriverOps& TableOf()
{
    static const DriverOps ops = [] {
        DriverOps o = VQ::Testing::FakeDriverOps();
        o.CreateDevice = [](VQ::GPGPU::Host*, const VQ::IP::Rect*, const VQ::IP::PixelFormat*, void*, int32_t,
                            const char* options) { return B->Create(options); };
        o.DestroyDevice = [](VQ::GPGPU::Host*, void*) { ++B->destroys; };
        o.GetInfo = [](VQ::GPGPU::Host* h, void* d, int32_t key, void* inout) -> int32_t {
            if (!d) {
                if (key == 1022) {
                    ++B->probes;
                    if (B->probeThrows)
                        throw VQ::Exception("probe failed");
                    return B->usable;
                }
                return -1;
            }
            auto t = B->texts.find(key);
            if (t != B->texts.end()) {
                *static_cast<const char**>(inout) = t->second.c_str();
                return 1;
            }
            return VQ::Testing::FakeDriverOps().GetInfo(h, d, key, inout);
        };
        o.Control = [](VQ::GPGPU::Host* h, void* d, int32_t code, int32_t value, void* p) {
            if (!d) {
                if (code == 1062)
                    B->notices.push_back(value);
                return;
            }
            VQ::Testing::FakeDriverOps().Control(h, d, code, value, p);
        };
        // The stand-in compiles nothing: the filters' programs fail to build,
        // so every node renders on the CPU inside the device render.
        o.BuildProgram = [](VQ::GPGPU::Host*, void*, const void*, uint64_t, const char*,
                            const VQ::IP::KernelParam*) -> void* { throw VQ::Exception("stand-in: no compiler"); };
        o.BuildProgramText = [](VQ::GPGPU::Host*, void*, const char*, const char*, const char*,
                                const VQ::IP::KernelParam*) -> void* { throw VQ::Exception("stand-in: no compiler"); };
        o.SaveContext = [](VQ::GPGPU::Host*) -> void* { return nullptr; };
        o.RestoreContext = [](VQ::GPGPU::Host*, void*) {};
        o.ReleaseThreadContexts = [](VQ::GPGPU::Host*) {};
        return o;
    }();
    return ops;
}

const DriverOps& Cuda() { return TableOf<&g_cuda>(); }
const DriverOps& OpenCl() { return TableOf<&g_openCl>(); }

class DeviceChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_cuda = BackEnd{};
        g_openCl = BackEnd{};
        g_cuda.failure = "CU: missing DLL";
    }
    // A plug-in object over the stand-in tables with its settings.
    struct Plugin {
        Plugin()
        {
            plugin.DefineParameters(params);
            params.SetBool(false, kAutoMask);
            params.SetBool(false, kAutoSetup);
            params.SetBool(true, kUseGPU);
        }
        // Renders a small pattern; answers whether it ran through a device.
        bool Render(bool useGpu = true)
        {
            params.SetBool(useGpu, kUseGPU);
            Layer source(&plugin), out(&plugin);
            source.Allocate({0, 0, 23, 17}, 8);
            for (int y = 0; y < 17; ++y)
                for (int x = 0; x < 23; ++x) {
                    uint8_t* p = source.PixelAddress(x, y);
                    p[0] = uint8_t(150 + 3 * x), p[1] = uint8_t(100 + 2 * y), p[2] = uint8_t(90 + x + y), p[3] = 255;
                }
            out.Allocate(source.rect, 8);
            plugin.Render(params, source, out, nullptr, nullptr);
            // The stand-in renders nothing itself: every node ran on the CPU
            // inside the device render, so the result is a CPU render's.
            Layer cpu(&cpuPlugin);
            cpu.Allocate(source.rect, 8);
            VQ::Host::Param::Parameters off = params;
            off.SetBool(false, kUseGPU);
            cpuPlugin.Render(off, source, cpu, nullptr, nullptr);
            EXPECT_FALSE(cpuPlugin.lastRenderOnDevice);
            EXPECT_EQ(VQ::Testing::MaxDifference(out, cpu, source.rect), 0);
            params.SetBool(true, kUseGPU);
            return plugin.lastRenderOnDevice;
        }
        uint32_t GlobalFailures() { return VQ::Image::Plugin::SkinGlobalData<VQ::Test::SkinTestHost>::object->failureBits; }
        TestSkinPlugin plugin;
        TestSkinPlugin cpuPlugin;  // "Use GPU" off
        VQ::Host::Param::Parameters params;
    };
    ScopedDeviceDrivers drivers_{DeviceDrivers{&Cuda(), &OpenCl(), nullptr}};
};

TEST_F(DeviceChoice, UseGpuTriesCudaThenOpensOpenClWithTheOptionsOfEachUse)
{
    Plugin p;
    // Only the OpenCL switch could be offered: CUDA says why it is absent.
    g_cuda.usable = 1;
    ASSERT_TRUE(p.Render());
    EXPECT_EQ(p.plugin.currentContext->ops, &OpenCl());
    EXPECT_EQ(p.GlobalFailures(), uint32_t(VQ::Image::Plugin::kFailedCuda));
    EXPECT_EQ(p.plugin.failureBits, uint32_t(VQ::Image::Plugin::kFailedCuda));
    // First the device-choice context (a request record), then the render's.
    ASSERT_EQ(g_cuda.options.size(), 2u);
    EXPECT_EQ(g_cuda.options[0], "context=no compute=20 async=1");
    EXPECT_EQ(g_cuda.options[1], "compute=20 async=1");
    ASSERT_EQ(g_openCl.options.size(), 2u);
    EXPECT_EQ(g_openCl.options[0], "context=no async=1 image=0");
    EXPECT_EQ(g_openCl.options[1], "async=1 image=0");

    // A context that has its device keeps it: CUDA is not tried again.
    ASSERT_TRUE(p.Render());
    ASSERT_TRUE(p.Render());
    EXPECT_EQ(g_cuda.creates, 2);
    EXPECT_EQ(g_openCl.creates, 2);
    // Each kind was probed once for the cache.
    EXPECT_EQ(g_cuda.probes, 1);
    EXPECT_EQ(g_openCl.probes, 1);
}

TEST_F(DeviceChoice, WithBothBackEndsFailingTheRenderRunsOnTheCpuAndTheContextIsNotTriedAgain)
{
    g_openCl.failure = "Disabled OpenCL device: See VQ_OpenCL_Devices.txt";
    Plugin p;
    // The window's set-up of an image chooses the render's context first.
    p.plugin.PrepareRender(p.params, {0, 0, 23, 17});
    ASSERT_TRUE(p.plugin.currentContext);
    EXPECT_TRUE(p.plugin.currentContext->noDevice);
    EXPECT_EQ(p.GlobalFailures(), uint32_t(VQ::Image::Plugin::kFailedCuda | VQ::Image::Plugin::kFailedOpenCL));
    EXPECT_FALSE(p.Render());
    EXPECT_EQ(VQ::Image::Plugin::SkinGlobalData<VQ::Test::SkinTestHost>::object->lastFailed, 1);
    const int cuda = g_cuda.creates, openCl = g_openCl.creates;
    EXPECT_FALSE(p.Render());
    p.plugin.PrepareRender(p.params, {0, 0, 23, 17});
    EXPECT_EQ(g_cuda.creates, cuda);
    EXPECT_EQ(g_openCl.creates, openCl);
}

TEST_F(DeviceChoice, ABackEndWhoseProbeFindsNoDeviceOrThrowsIsNeverOpened)
{
    g_cuda.usable = 0;
    g_openCl.probeThrows = true;
    Plugin p;
    EXPECT_FALSE(p.Render());
    EXPECT_FALSE(p.Render());
    EXPECT_EQ(g_cuda.creates, 0);
    EXPECT_EQ(g_openCl.creates, 0);
    EXPECT_EQ(g_cuda.probes, 1);
    EXPECT_EQ(g_openCl.probes, 1);
    // Not tried, so not failed: the bits stay clear.
    EXPECT_EQ(p.GlobalFailures(), 0u);
}

// A machine without CUDA (its probe finds no device, so it is never tried
// and never marked failed): the render's OpenCL device stays open from one
// render to the next instead of being closed and opened again each time.
TEST_F(DeviceChoice, WithoutACudaDeviceTheOpenClDeviceIsKeptAcrossRenders)
{
    g_cuda.usable = 0;
    g_cuda.failure.clear();
    Plugin p;
    ASSERT_TRUE(p.Render());
    const void* device = p.plugin.currentContext->device;
    const int created = g_openCl.creates;
    ASSERT_TRUE(p.Render());
    ASSERT_TRUE(p.Render());
    EXPECT_EQ(g_openCl.creates, created);
    EXPECT_EQ(g_openCl.destroys, 0);
    EXPECT_EQ(p.plugin.currentContext->device, device);
    EXPECT_EQ(g_cuda.creates, 0);
    EXPECT_EQ(p.GlobalFailures(), 0u);
}

TEST_F(DeviceChoice, UseGpuOffGivesTheDeviceBackAndOnOpensItAgain)
{
    Plugin p;
    ASSERT_TRUE(p.Render());
    const int destroyed = g_openCl.destroys;
    p.params.SetBool(false, kUseGPU);
    Layer source(&p.plugin), out(&p.plugin);
    source.Allocate({0, 0, 8, 8}, 8);
    out.Allocate(source.rect, 8);
    p.plugin.Render(p.params, source, out, nullptr, nullptr);
    EXPECT_FALSE(p.plugin.lastRenderOnDevice);
    EXPECT_EQ(g_openCl.destroys, destroyed + 1);
    EXPECT_EQ(p.plugin.currentContext->ops, nullptr);
    EXPECT_FALSE(p.plugin.currentContext->noDevice);
    const int created = g_openCl.creates;
    ASSERT_TRUE(p.Render());
    EXPECT_EQ(g_openCl.creates, created + 1);
}

TEST_F(DeviceChoice, TheDriversHearOfTheGlobalObjectsStartAndEnd)
{
    {
        Plugin first;
        Plugin second;
        EXPECT_EQ(g_openCl.notices, std::vector<int32_t>{1});
        EXPECT_EQ(g_cuda.notices, std::vector<int32_t>{1});
    }
    EXPECT_EQ(g_openCl.notices, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(g_cuda.notices, (std::vector<int32_t>{1, -1}));
}

TEST_F(DeviceChoice, AGpuCountsAsAvailableOnlyWhenItSharesWithOpenGL)
{
    {
        Plugin p;
        EXPECT_NE(p.plugin.AcquireGpuContext(3, false), nullptr);
        EXPECT_FALSE(p.plugin.GpuAvailable());
    }
    g_openCl = BackEnd{};
    g_openCl.glSharing = 1;
    Plugin p;
    EXPECT_TRUE(p.plugin.GpuAvailable());
}

TEST_F(DeviceChoice, TheStatusLinesTellEachBackEndsStateAndSetTheSwitches)
{
    g_openCl.texts = {{1016, "Vendor"}, {1018, "Device"}, {1017, "OpenCL 1.2"}};
    Plugin p;
    const std::string text = p.plugin.GpuStatusText(1, -1);
    EXPECT_EQ(text, "\n\nOpenCL: Enabled.\nVendor\nDevice\nOpenCL 1.2\n\nCUDA: CU: missing DLL");
    EXPECT_EQ(g_openCl.options.back(), "image=0 context=0 enable=1");
    EXPECT_EQ(g_cuda.options.back(), "compute=20 context=0 enable=0 guess=-1");
    // The status devices are closed again.
    EXPECT_EQ(g_openCl.destroys, g_openCl.creates);
    const auto s = VQ::Image::Plugin::ReadGpuSwitches(("Velura Legacy 6.0.2" + text).c_str());
    EXPECT_TRUE(s.showOpenCl);
    EXPECT_TRUE(s.openCl);
    EXPECT_FALSE(s.showCuda);

    // A CUDA device that works: its own status text, or "Enabled.".
    g_cuda.failure.clear();
    g_cuda.texts = {{1019, "Enabled, compute 8.6"}};
    EXPECT_NE(p.plugin.GpuStatusText(0, 0).find("\n\nCUDA: Enabled, compute 8.6"), std::string::npos);
    EXPECT_EQ(g_cuda.options.back(), "compute=20 context=0 guess=-1");
    g_cuda.texts.clear();
    EXPECT_NE(p.plugin.GpuStatusText(0, 0).find("\n\nCUDA: Enabled."), std::string::npos);
}

TEST_F(DeviceChoice, TheAboutBoxAnswerResetsTheCacheOnlyWhenASwitchChanged)
{
    Plugin p;
    ASSERT_TRUE(p.Render());
    auto* global = VQ::Image::Plugin::SkinGlobalData<VQ::Test::SkinTestHost>::object;
    const size_t contexts = global->EntryCount();
    ASSERT_GT(contexts, 0u);
    // CUDA failed (off) and OpenCL works (on): the same answer changes nothing.
    bool openCl = true, cuda = true;
    p.plugin.HiddenSwitchesKeepTheState(false, openCl, false, cuda);
    EXPECT_TRUE(openCl);
    EXPECT_FALSE(cuda);
    EXPECT_FALSE(p.plugin.ApplyAboutResult(VQ::Image::Plugin::AboutSwitchResult(true, false)));
    EXPECT_EQ(global->EntryCount(), contexts);
    const int destroyed = g_openCl.destroys;

    // OpenCL switched off: every device goes, the state starts afresh.
    EXPECT_TRUE(p.plugin.ApplyAboutResult(VQ::Image::Plugin::AboutSwitchResult(false, false)));
    EXPECT_EQ(global->EntryCount(), 0u);
    EXPECT_EQ(g_openCl.destroys, destroyed + 2);
    EXPECT_EQ(global->failureBits.load(), 0u);
    EXPECT_EQ(p.plugin.currentContext, nullptr);
    // The next render probes and opens again (CUDA is tried again too).
    const int probes = g_openCl.probes, cudaCreates = g_cuda.creates;
    ASSERT_TRUE(p.Render());
    EXPECT_EQ(g_openCl.probes, probes + 1);
    EXPECT_GT(g_cuda.creates, cudaCreates);
}

// Two plug-in objects (the application's preview and batch) render at once
// over one global object: they share its render context (one device, no
// second context), taking turns on its lock, and the device is opened once.
TEST_F(DeviceChoice, TwoRendersAtOnceShareOneDeviceAndTakeTurns)
{
    Plugin a, b;
    bool aOnDevice = true, bOnDevice = true;
    {
        std::thread first([&] {
            for (int i = 0; i < 4; ++i)
                aOnDevice = a.Render() && aOnDevice;
        });
        std::thread second([&] {
            for (int i = 0; i < 4; ++i)
                bOnDevice = b.Render() && bOnDevice;
        });
        first.join();
        second.join();
    }
    EXPECT_TRUE(aOnDevice);
    EXPECT_TRUE(bOnDevice);
    EXPECT_EQ(a.plugin.currentContext, b.plugin.currentContext);
    // One device for the device-choice context, one for the render context.
    EXPECT_EQ(g_openCl.creates, 2);
    EXPECT_EQ(g_openCl.probes, 1);
}

// The real OpenCL driver on PoCL: the about box's switch writes the device's
// "Enabled" into the OpenCL settings file, the status lines follow, and the
// switch shows in either state; CUDA has no driver here, so no switch.
class DeviceChoicePocl : public VQ::Testing::OpenCLTest {
protected:
    VQ::Testing::ScopedEnv device_{"VELURA_OPENCL_DEVICE", "cpu"};
};

TEST_F(DeviceChoicePocl, TheOpenClSwitchRewritesTheSettingsFileAndTheStatusFollows)
{
    TestSkinPlugin plugin;
    VQ::Host::Param::Parameters params;
    plugin.DefineParameters(params);
    params.SetBool(false, kAutoMask);
    params.SetBool(false, kAutoSetup);
    params.SetBool(true, kUseGPU);
    Layer source(&plugin), out(&plugin);
    source.Allocate({0, 0, 16, 12}, 8);
    out.Allocate(source.rect, 8);
    plugin.Render(params, source, out, nullptr, nullptr);
    ASSERT_TRUE(plugin.lastRenderOnDevice);
    EXPECT_EQ(plugin.currentContext->ops, &VQ::GPGPU::OpenCLDriver());

    std::string text = plugin.GpuStatusText(0, 0);
    EXPECT_EQ(text.rfind("\n\nOpenCL: Enabled.\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n\nCUDA: "), std::string::npos) << text;
    auto s = VQ::Image::Plugin::ReadGpuSwitches(text.c_str());
    EXPECT_TRUE(s.showOpenCl && s.openCl);
    EXPECT_FALSE(s.showCuda);

    // Unticked: the device's block says Off and the line says why.
    text = plugin.GpuStatusText(-1, -1);
    EXPECT_NE(VQ::Testing::ReadText(SettingsFile()).find("\tEnabled = No\n"), std::string::npos)
        << VQ::Testing::ReadText(SettingsFile());
    EXPECT_EQ(text.rfind("\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt\n\nCUDA: ", 0), 0u) << text;
    s = VQ::Image::Plugin::ReadGpuSwitches(text.c_str());
    EXPECT_TRUE(s.showOpenCl);
    EXPECT_FALSE(s.openCl);
    EXPECT_FALSE(s.showCuda);
    // The box answers 1 (both off): the device is given back, and the next
    // render runs on the CPU.
    EXPECT_TRUE(plugin.ApplyAboutResult(VQ::Image::Plugin::AboutSwitchResult(false, false)));
    plugin.Render(params, source, out, nullptr, nullptr);
    EXPECT_FALSE(plugin.lastRenderOnDevice);

    // Ticked again: On in the file, the device back in the next render.
    text = plugin.GpuStatusText(1, 0);
    const std::string settings = VQ::Testing::ReadText(SettingsFile());
    EXPECT_EQ(settings.find("\tEnabled = No"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\tEnabled = "), std::string::npos) << settings;
    EXPECT_EQ(text.rfind("\n\nOpenCL: Enabled.", 0), 0u) << text;
    EXPECT_TRUE(plugin.ApplyAboutResult(VQ::Image::Plugin::AboutSwitchResult(true, false)));
    plugin.Render(params, source, out, nullptr, nullptr);
    EXPECT_TRUE(plugin.lastRenderOnDevice);
}

} // namespace
