// The skin filter's device choice: which back end a render gets (CUDA, then
// OpenCL), what it remembers of a back end that failed, the once-per-cache
// probe, "Use GPU" switched off giving the device back, the share a context
// records, the drivers told of the global object, and the GPU lines, driver
// advice and switches of the about box. On
// scripted stand-in tables for the CUDA and OpenCL drivers (a CUDA driver
// cannot exist here, and failures are chosen by the test), and on PoCL for
// the about box's real switch of the OpenCL device in its settings file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeDriver.h"
#include "gpgpu/OpenGLDriver.h"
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
using VQ::Image::Plugin::DeviceRequest;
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

// The status lines end with the advice for the adapter the OpenGL driver met
// first. The driver keeps the first texts it records in a process, so this
// adapter is met in a child process of its own.
TEST_F(DeviceChoice, TheStatusLinesEndWithTheDriverAdviceForTheOpenGLAdapter)
{
    g_openCl.texts = {{1016, "Vendor"}};
    EXPECT_EXIT(
        {
            bool advised = false;
            {
                Plugin p;
                const std::string before = p.plugin.GpuStatusText(0, 0);
                VQ::GPGPU::FirstVendorTexts("NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2");
                const std::string after = p.plugin.GpuStatusText(0, 0);
                advised = before == "\n\nOpenCL: Enabled.\nVendor\n\nCUDA: CU: missing DLL" &&
                          after == before + "\nDownload the latest driver at https://www.nvidia.com/Download/index.aspx";
                std::fprintf(stderr, "%s", advised ? "advised" : (before + "|" + after).c_str());
            }
            std::exit(advised ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "advised");
}

// Which vendor's download page the adapter texts point to, as the OpenGL
// driver reports them (vendor, renderer).
TEST(DriverAdvice, TheVendorTextNamesThePageAndTheRendererOnlyAnIntelAdapter)
{
    const std::string nvidia = "Download the latest driver at https://www.nvidia.com/Download/index.aspx";
    const std::string amd = "Download the latest driver at https://www.amd.com/en/support/download/drivers.html";
    const std::string intel =
        "Download the latest driver at https://www.intel.com/content/www/us/en/download-center/home.html";
    struct Case {
        const char* vendor;
        const char* renderer;
        const std::string& advice;
    };
    const std::string none;
    const Case cases[] = {
        {"NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2", nvidia},
        {"ATI Technologies Inc.", "AMD Radeon RX 6600", amd},
        {"AMD", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)", amd},
        {"Intel", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", intel},
        // "Corporation" holds "ati", but not in capitals.
        {"Intel Corporation", "Intel(R) HD Graphics 4000", intel},
        {"Intel Open Source Technology Center", "", intel},
        // The vendor decides before the renderer is read.
        {"NVIDIA Corporation", "Intel", nvidia},
        {"ATI Technologies Inc.", "Intel(R) HD Graphics", amd},
        // The renderer names Intel only.
        {"X.Org", "Mesa Intel(R) Xe Graphics (TGL GT2)", intel},
        {"X.Org", "AMD Radeon RX 6600", none},
        {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", none},
        {"Mesa/X.org", "llvmpipe (LLVM 11.0.1, 256 bits)", none},
        // Letter case counts, and the names are looked for as written.
        {"nvidia corporation", "", none},
        {"Advanced Micro Devices, Inc.", "Radeon RX 6600", none},
        {"Ati Technologies", "", none},
        {"Imagination Technologies", "PowerVR", none},
        {"Microsoft Corporation", "GDI Generic", none},
        {"", "intel hd graphics", none},
        {"", "", none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VQ::Image::Plugin::DriverAdvice(c.vendor, c.renderer), c.advice) << c.vendor << " / " << c.renderer;
    // The addresses are the product's settings.
    VQ::Image::Plugin::DriverDownloadSettings settings;
    settings.amd = "http://127.0.0.1/amd";
    EXPECT_EQ(VQ::Image::Plugin::DriverAdvice("AMD", "", settings), "Download the latest driver at http://127.0.0.1/amd");
}

// The share a context was opened with: a record of type 6 (an OpenGL
// context and its display) is copied into the context, so that the caller
// may let its own go; any other share object is kept as the caller gave it.
TEST_F(DeviceChoice, AShareRecordOfTypeSixIsCopiedIntoTheContextAndOtherSharesAreKeptAsGiven)
{
    for (uint32_t type : {6u, 0u, 3u, 7u, 12u}) {
        SCOPED_TRACE(type);
        Plugin p;
        auto record = std::make_unique<uintptr_t[]>(4);
        const uintptr_t words[4] = {0x5151, 0x7373, 0x9191, 0xb1b1};
        std::copy(words, words + 4, record.get());
        p.plugin.shareObject = record.get();
        p.plugin.shareType = type;
        // The device-choice context's record, then the render's context.
        const DeviceRequest r = p.plugin.AcquireGpuRecord(3, false);
        ASSERT_EQ(r.ops, &OpenCl());
        ASSERT_TRUE(p.Render());
        const VQ::IP::GPGPUContext& c = *p.plugin.currentContext;
        EXPECT_EQ(r.shareType, type);
        EXPECT_EQ(c.shareType, int32_t(type));
        if (type != 6) {
            EXPECT_EQ(r.share, record.get());
            EXPECT_EQ(c.shareContext, record.get());
            p.plugin.shareObject = nullptr;
            continue;
        }
        EXPECT_NE(r.share, record.get());
        EXPECT_NE(c.shareContext, record.get());
        EXPECT_NE(r.share, c.shareContext);  // each context its own copy
        // The caller's record goes (the sanitizer sees any read of it).
        p.plugin.shareObject = nullptr;
        record.reset();
        for (const void* copy : {r.share, static_cast<const void*>(c.shareContext)}) {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(static_cast<const uintptr_t*>(copy)[0], 0x5151u);
            EXPECT_EQ(static_cast<const uintptr_t*>(copy)[1], 0x7373u);
        }
    }
}

TEST_F(DeviceChoice, KindZeroRecordsTheShareAndAContextLeftWithoutADeviceIsMarkedFailed)
{
    const uintptr_t record[2] = {0x5151, 0x7373};
    {
        // "Use GPU" off: no device, the share recorded, nothing failed.
        Plugin p;
        p.plugin.shareObject = record;
        p.plugin.shareType = 6;
        const DeviceRequest r = p.plugin.AcquireGpuRecord(0, false);
        EXPECT_EQ(r.ops, nullptr);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.shareType, 6u);
        ASSERT_NE(r.share, nullptr);
        EXPECT_NE(r.share, static_cast<const void*>(record));
        EXPECT_EQ(static_cast<const uintptr_t*>(r.share)[1], 0x7373u);
        EXPECT_EQ(g_cuda.creates + g_openCl.creates, 0);
    }
    // Both back ends fail: the context is marked failed, holds no share and
    // is not tried again while it lives.
    g_openCl.failure = "CL: no platform";
    Plugin p;
    p.plugin.shareObject = record;
    p.plugin.shareType = 6;
    const DeviceRequest r = p.plugin.AcquireGpuRecord(3, false);
    EXPECT_EQ(r.ops, nullptr);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.share, nullptr);
    EXPECT_EQ(r.shareType, 0u);
    g_openCl.failure.clear();
    const int created = g_openCl.creates;
    EXPECT_TRUE(p.plugin.AcquireGpuRecord(3, false).failed);
    EXPECT_EQ(g_openCl.creates, created);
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

// VELURA_OPENCL_DEVICE names a device type; whatever follows its first
// blank is no option of ours and never reaches the driver (an "enable=0"
// there would switch the device off, a "context=no" ask for a record).
TEST(OpenClDeviceVariable, OnlyItsFirstWordBecomesTheDeviceOption)
{
    struct Case {
        const char* value;
        const char* word;
    } cases[] = {{"cpu", "device=cpu "},
                 {"cpu enable=0", "device=cpu "},
                 {"cpu cache=0 context=no", "device=cpu "},
                 {"gpu  image=1", "device=gpu "},
                 {"", ""}};
    for (const Case& c : cases) {
        VQ::Testing::ScopedEnv env{"VELURA_OPENCL_DEVICE", c.value};
        const std::string word = c.word;
        EXPECT_EQ(VQ::Image::Plugin::OpenCLDeviceWord(), word) << c.value;
        EXPECT_EQ(VQ::Image::Plugin::OpenCLDeviceOptions(false, -1), word + "async=1 image=0") << c.value;
        EXPECT_EQ(VQ::Image::Plugin::OpenCLDeviceOptions(true, 2), "context=no " + word + "device=2 async=1 image=0")
            << c.value;
        EXPECT_EQ(VQ::Image::Plugin::OpenCLStatusOptions(-1), word + "image=0 context=0 enable=0") << c.value;
    }
}

// The same on PoCL: the named CPU device opens whatever words follow it.
class OpenClDeviceVariablePocl : public VQ::Testing::OpenCLTest {};

TEST_F(OpenClDeviceVariablePocl, TheCpuDeviceOpensWhateverWordsFollowItsName)
{
    for (const char* value : {"cpu", "cpu enable=0", "cpu cache=0 context=no"}) {
        VQ::Testing::ScopedEnv env{"VELURA_OPENCL_DEVICE", value};
        EXPECT_EQ(VQ::Image::Plugin::CountNamedOpenCLDevice(host, ops), 1u) << value;
    }
}

} // namespace
