// The application's first start on an OpenCL device (PoCL, named as a user
// without a GPU names it) with empty program caches, then the next start
// with the caches the first one filled. On the first start the preview shows
// the CPU render while the device's programs are built apart; once they are
// built the preview is rendered again on the device. The next start renders
// on the device from its first preview. The OpenCL table is PoCL's, seen
// through a stand-in that notes which thread builds and launches what, and
// that holds the builds made away from the preview's render thread until
// the test lets them go: so the order of events is the test's to check.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpgpu/CudaDriver.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenGLDriver.h"
#include "skin/DeviceChoice.h"
#include "skin/DeviceWarmUp.h"
#include "skin/SkinParameters.h"
#include "support/OpenCLTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/ui/AppShellTest.h"
#include "support/ui/ImageMeasures.h"
#include "support/ui/WxTestSupport.h"

using namespace VQ::Host::App;
using VQ::Image::Plugin::DeviceWarmUp;

namespace {

// PoCL's own kernel cache starts empty in a folder of this program's, set
// before the first OpenCL call of the process.
class PoclCacheOfItsOwn : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = std::make_unique<VQ::Testing::TempFolder>();
        ::setenv("POCL_CACHE_DIR", (folder_->Path() + "/pocl").c_str(), 1);
        VQ::Testing::KeepPoclCacheFixed();
    }
    void TearDown() override { folder_.reset(); }

private:
    std::unique_ptr<VQ::Testing::TempFolder> folder_;
};
const auto* const g_pocl = ::testing::AddGlobalTestEnvironment(new PoclCacheOfItsOwn);

// What the stand-in saw, in order.
enum class Seen { RenderThreadBuild, WorkerBuildStart, WorkerBuildEnd, Launch };

// PoCL's table with the builds and launches noted. The first thread to
// build is the preview's render thread (its first render looks at the
// program cache); a build on any other thread waits while the gate is shut.
struct WatchedOpenCL {
    static inline const VQ::GPGPU::DriverOps* below = nullptr;
    static inline std::mutex mutex;
    static inline std::condition_variable opened;
    static inline bool gateOpen = true;
    static inline std::thread::id renderThread;
    static inline std::vector<Seen> seen;

    static void Note(Seen s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    }
    static bool OnWorker()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (renderThread == std::thread::id())
            renderThread = std::this_thread::get_id();
        if (renderThread == std::this_thread::get_id()) {
            seen.push_back(Seen::RenderThreadBuild);
            return false;
        }
        seen.push_back(Seen::WorkerBuildStart);
        opened.wait(lock, [] { return gateOpen; });
        return true;
    }
    // A build through the driver below, its end noted when the worker made
    // it, whether it succeeded or threw.
    template <class F>
    static void* NotedBuild(F build)
    {
        struct End {
            bool worker;
            ~End()
            {
                if (worker)
                    Note(Seen::WorkerBuildEnd);
            }
        } end{OnWorker()};
        return build();
    }
    static void* Build(VQ::GPGPU::Host* h, void* d, const void* s, uint64_t n, const char* o,
                       const VQ::IP::KernelParam* c)
    {
        return NotedBuild([&] { return below->BuildProgram(h, d, s, n, o, c); });
    }
    static void* BuildText(VQ::GPGPU::Host* h, void* d, const char* s, const char* t, const char* o,
                           const VQ::IP::KernelParam* c)
    {
        return NotedBuild([&] { return below->BuildProgramText(h, d, s, t, o, c); });
    }
    static int32_t Run(VQ::GPGPU::Host* h, void* d, void* p, const VQ::IP::Rect* r, VQ::GPGPU::Buffer* out,
                       VQ::GPGPU::Buffer* const* in, uint64_t n, const VQ::IP::KernelParam* k)
    {
        Note(Seen::Launch);
        return below->RunProgram(h, d, p, r, out, in, n, k);
    }
    static int32_t RunEx(VQ::GPGPU::Host* h, void* d, void* p, const VQ::IP::Rect* r, VQ::GPGPU::Buffer* out,
                         VQ::GPGPU::Buffer* mesh, VQ::GPGPU::Buffer* const* in, uint64_t n,
                         const VQ::IP::KernelParam* k)
    {
        Note(Seen::Launch);
        return below->RunProgramEx(h, d, p, r, out, mesh, in, n, k);
    }

    static VQ::GPGPU::DriverOps Table(const VQ::GPGPU::DriverOps& real)
    {
        below = &real;
        VQ::GPGPU::DriverOps t = real;
        t.BuildProgram = &Build;
        t.BuildProgramText = &BuildText;
        t.RunProgram = &Run;
        if (real.RunProgramEx)
            t.RunProgramEx = &RunEx;
        return t;
    }
    static void Reset(bool open)
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = open;
        renderThread = std::thread::id();
        seen.clear();
    }
    static void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateOpen = true;
        }
        opened.notify_all();
    }
    static size_t Count(Seen s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(seen.begin(), seen.end(), s));
    }
    static std::vector<Seen> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

// The eight-bit preview result of the live snapshot, read under the viewer
// lock (the render thread may be rendering a thumbnail meanwhile).
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};
Picture LivePreview(SkinUIApp& frame)
{
    Viewer& v = frame.viewer;
    std::lock_guard<std::recursive_mutex> hold(v.viewerLock);
    Picture p;
    const Layer& r = v.ResultLayer(0);
    if (!r.data || r.bits != 8)
        return p;
    p.width = r.rect.x1 - r.rect.x0;
    p.height = r.rect.y1 - r.rect.y0;
    p.rgba.resize(size_t(p.width) * size_t(p.height) * 4);
    for (int y = 0; y < p.height; ++y)
        std::memcpy(&p.rgba[size_t(y) * size_t(p.width) * 4], r.PixelAddress(r.rect.x0, r.rect.y0 + y),
                    size_t(p.width) * 4);
    return p;
}

// The largest difference of two pictures of one size, in levels.
struct Difference {
    int largest = 0;
};
Difference Compare(const Picture& a, const Picture& b)
{
    Difference d;
    for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i)
        d.largest = std::max(d.largest, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
    return d;
}

class FirstStartOnADevice : public VQ::Testing::AppShellTest {
protected:
    void SetUp() override
    {
        AppShellTest::SetUp();
        ASSERT_TRUE(VQ::Testing::HasCpuDevice()) << "PoCL (pocl-opencl-icd) is not installed";
    }

    bool Close(SkinUIApp& frame)
    {
        Press(frame, wxID_CANCEL);
        return VQ::Testing::PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(60));
    }

    VQ::Testing::GpuSettingsHome gpuHome_;  // settings and the program cache
    VQ::Testing::ScopedEnv device_{"VELURA_OPENCL_DEVICE", "cpu"};
    VQ::GPGPU::DriverOps watched_ = WatchedOpenCL::Table(VQ::GPGPU::OpenCLDriver());
    VQ::Image::Plugin::ScopedDeviceDrivers drivers_{{&VQ::GPGPU::CudaDriver(), &watched_, &VQ::GPGPU::OpenGLDriver()}};
};

TEST_F(FirstStartOnADevice, ShowsTheCpuRenderWhileTheProgramsBuildThenTheDeviceAndTheNextStartTheDevice)
{
    const std::string photo = CopyOfPortrait("portrait.png");

    // First start, empty caches: the builds away from the render thread are
    // held until the preview has shown.
    WatchedOpenCL::Reset(false);
    SkinUIApp* frame = Start({photo});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->EditedSet()->GetBool(VQ::Skin::kUseGPU));
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(120)));
    EXPECT_EQ(Plugin().WarmUpState(), DeviceWarmUp::State::Warming);
    EXPECT_FALSE(Plugin().lastRenderOnDevice);
    EXPECT_EQ(WatchedOpenCL::Count(Seen::Launch), 0u) << "the first preview is the CPU's";
    EXPECT_EQ(WatchedOpenCL::Count(Seen::WorkerBuildEnd), 0u);
    EXPECT_GT(WatchedOpenCL::Count(Seen::RenderThreadBuild), 0u) << "the render looked at the program cache";
    EXPECT_TRUE(VQ::Testing::PumpUntil([] { return WatchedOpenCL::Count(Seen::WorkerBuildStart) > 0; }))
        << "a worker builds the programs";
    const Picture cpu = LivePreview(*frame);
    ASSERT_GT(cpu.width, 64);
    ASSERT_GT(cpu.height, 64);

    // The builds go on; once they are done the preview renders on the device.
    WatchedOpenCL::Open();
    ASSERT_TRUE(VQ::Testing::PumpUntil(
        [&] {
            return Plugin().WarmUpState() == DeviceWarmUp::State::Ready && WatchedOpenCL::Count(Seen::Launch) > 0 &&
                   PreviewShown(*frame);
        },
        std::chrono::seconds(400)));
    const Picture device = LivePreview(*frame);
    const std::vector<Seen> events = WatchedOpenCL::Events();
    const auto lastWorkerBuild = std::find(events.rbegin(), events.rend(), Seen::WorkerBuildEnd);
    const auto firstLaunch = std::find(events.begin(), events.end(), Seen::Launch);
    ASSERT_NE(lastWorkerBuild, events.rend());
    ASSERT_NE(firstLaunch, events.end());
    EXPECT_LT((lastWorkerBuild.base() - 1) - events.begin(), firstLaunch - events.begin())
        << "the device renders once its programs are built";
    EXPECT_TRUE(Plugin().lastRenderOnDevice);
    ASSERT_EQ(device.width, cpu.width);
    ASSERT_EQ(device.height, cpu.height);
    // The skin render on the device is within a level of the processor's.
    EXPECT_LE(Compare(device, cpu).largest, 1);
    ASSERT_TRUE(Close(*frame));
    shell_.reset();

    // The next start finds the programs in the cache: the device from the
    // first preview on, and nothing built away from the render thread.
    WatchedOpenCL::Reset(true);
    frame = Start({photo});
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewShown(*frame); }, std::chrono::seconds(120)));
    EXPECT_EQ(Plugin().WarmUpState(), DeviceWarmUp::State::Ready);
    EXPECT_GT(WatchedOpenCL::Count(Seen::Launch), 0u);
    EXPECT_EQ(WatchedOpenCL::Count(Seen::WorkerBuildStart), 0u);
    const Picture again = LivePreview(*frame);
    ASSERT_EQ(again.width, cpu.width);
    EXPECT_LE(Compare(again, device).largest, 0) << "the device renders as it did before";
    ASSERT_TRUE(Close(*frame));
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

} // namespace
