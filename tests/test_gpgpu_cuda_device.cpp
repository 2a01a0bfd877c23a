// The CUDA back end's device layer against the stand-in driver: the status
// texts and ranking of device mixes, the settings file and its first-use
// guard, share types, per-thread context pushes, deferred errors, queries
// and controls.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDeviceList.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/DeviceOptions.h"
#include "host/Exception.h"
#include "tests/cudastub/CudaStubTest.h"

namespace {

using VQ::GPGPU::CU_Device;
using VQ::GPGPU::CUDADevice;
using VQ::Testing::CudaStubTest;
using VQ::Testing::ReadFileText;
using VQ::Testing::WriteFileText;

// Bundles the arguments of stub.AddDevice, in the same order, so that a status case can list its
// cards as plain braces.
struct StubCard {
    const char* name;
    int major, minor, multiprocessors, clock;
};

// One row of the status table: the cards in the order the driver lists them, the driver version,
// the guess handed to CudaStatusText and the exact text expected back.
struct StatusCase {
    std::vector<StubCard> cards;
    int driver;
    // Picks among the texts for a mix without a usable card; a row whose card counts gets its
    // "Enabled" text whatever stands here.
    int guess;
    const char* text;
};

// Google Test builds a new fixture object for each row, so a row adds its own cards and version
// instead of building on the row before.
class CudaStatus : public CudaStubTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(CudaStatus, NamesTheBestDeviceOrWhatIsMissing)
{
    const StatusCase& c = GetParam();
    for (const StubCard& card : c.cards)
        stub.AddDevice(card.name, card.major, card.minor, card.multiprocessors, card.clock);
    stub.SetDriverVersion(c.driver);
    // Holds for the rows without a card and for driver 4999 too: loading succeeds there, and only
    // the status text tells these states apart.
    ASSERT_TRUE(VQ::GPGPU::CudaLoaded(false));
    EXPECT_EQ(VQ::GPGPU::CudaStatusText(c.guess), c.text);
}

// With no card, guesses 2, 1 and 0 have texts of their own, while -1 and 7 share the fallback. The
// two-card mix is given in both orders, so the text must come from the ranking and not from the
// first card. Minor 12 is shown as 9, an old driver outweighs a good card, and a 9999 placeholder
// counts as no card, which lets guess 0 choose the text.
INSTANTIATE_TEST_SUITE_P(
    Mixes, CudaStatus,
    ::testing::Values(StatusCase{{}, 12000, 2, "Missing driver."},
                      StatusCase{{}, 12000, 1, "NVIDIA card is unsupported or driver is out of date."},
                      StatusCase{{}, 12000, 0, "No NVIDIA card available."},
                      StatusCase{{}, 12000, -1, "No supported card available."},
                      StatusCase{{}, 12000, 7, "No supported card available."},
                      StatusCase{{{"A", 5, 2, 16, 1000}, {"B", 7, 5, 40, 1500}}, 12000, -1,
                                 "Enabled: compute capability 7.5."},
                      StatusCase{{{"B", 7, 5, 40, 1500}, {"A", 5, 2, 16, 1000}}, 12000, -1,
                                 "Enabled: compute capability 7.5."},
                      StatusCase{{{"Old", 3, 12, 8, 900}}, 12000, 0, "Enabled: compute capability 3.9."},
                      StatusCase{{{"A", 7, 5, 40, 1500}}, 4999, 0, "Obsolete driver detected."},
                      StatusCase{{{"Placeholder", 9999, 9999, 1, 1}}, 12000, 0, "No NVIDIA card available."}));

TEST_F(CudaStubTest, RankingPutsCapabilityThenUnitsThenClockFirst)
{
    // Fills just the four fields the ranking compares; the others keep their defaults.
    const auto R = [](int major, int minor, int mp, int clock) {
        CU_Device d;
        d.major = major, d.minor = minor, d.multiprocessors = mp, d.clock = clock;
        return d;
    };
    // Most pairs that differ in capability decide on one field while the later fields point the
    // other way: 7.5 with 10 units at clock 100 still goes before 5.2 with 99 units at 999. Equal
    // records must answer false, since a sort needs a strict order.
    struct Case {
        CU_Device a, b;
        bool before;
    } cases[] = {
        {R(7, 5, 10, 100), R(5, 2, 99, 999), true},   // capability first
        {R(5, 2, 99, 999), R(7, 5, 10, 100), false},
        {R(7, 0, 10, 100), R(6, 9, 10, 100), true},   // major before minor
        {R(7, 5, 20, 100), R(7, 5, 10, 900), true},   // then multiprocessors
        {R(7, 5, 10, 900), R(7, 5, 10, 100), true},   // then clock
        {R(7, 5, 10, 100), R(7, 5, 10, 100), false},  // equal: neither
        {R(9999, 0, 1, 1), R(1, 0, 1, 1), false},     // the placeholder last
        {R(1, 0, 1, 1), R(9999, 0, 1, 1), true},
        {R(3, 12, 1, 1), R(3, 9, 1, 1), true},        // the record keeps minor 12
    };
    for (const Case& c : cases)
        EXPECT_EQ(CU_Device::RankBefore(c.a, c.b), c.before) << c.a.major << "." << c.a.minor;
}

TEST_F(CudaStubTest, ComputeFilterComparesTheMajorOnly)
{
    stub.AddDevice("Kepler", 3, 0, 8, 900);
    stub.AddDevice("Fermi", 2, 1, 8, 900);
    ASSERT_TRUE(VQ::GPGPU::CudaLoaded(false));
    // A minimum of 35 is cut to major 3 here, so the 3.0 card passes although 30 is below 35; the
    // 2.1 card does not.
    EXPECT_EQ(VQ::GPGPU::EnumerateCudaDevices(35).size(), 1u);
    // This check takes the minor into account, unlike the list above: the best card counts as 30,
    // which fails 35 and meets 30.
    EXPECT_FALSE(VQ::GPGPU::CudaCapableDeviceExists(35));
    EXPECT_TRUE(VQ::GPGPU::CudaCapableDeviceExists(30));
    // A minimum of 0 filters nothing out, so both cards are listed.
    EXPECT_EQ(VQ::GPGPU::EnumerateCudaDevices(0).size(), 2u);
    EXPECT_EQ(VQ::GPGPU::EnumerateCudaDevices(30).size(), 1u);
}

TEST_F(CudaStubTest, DevicePositionsFollowTheRanking)
{
    // Added in the reverse of their rank: Wide and Fast tie at 7.5 and Wide wins by 80 units to
    // 40, before Fast's higher clock is looked at. The ranked list is Wide, Fast, Slow, while the
    // driver's own order is Slow, Fast, Wide.
    stub.AddDevice("Slow", 5, 2, 16, 1000);
    stub.AddDevice("Fast", 7, 5, 40, 1500);
    stub.AddDevice("Wide", 7, 5, 80, 1000);
    // The position counts along the ranked list, so device=2 is the card added first. A value that
    // is no number picks the same card as no position at all.
    const std::pair<const char*, const char*> cases[] = {
        {"config=no", "Wide"}, {"config=no device=0", "Wide"}, {"config=no device=1", "Fast"},
        {"config=no device=2", "Slow"}, {"config=no device=x", "Wide"}};
    for (const auto& [options, name] : cases) {
        // The "config=no" in each option string keeps the settings file out of the choice, so one
        // creation cannot influence the next.
        void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options);
        EXPECT_EQ(static_cast<CUDADevice*>(d)->name, name) << options;
        ops.DestroyDevice(&host, d);
    }
    // A position past the ranked list names no device.
    EXPECT_EQ(CreateError("config=no device=3"), "CUDA error: invalid device ordinal");
    // A share argument of type 0 is a position too.
    EXPECT_EQ(CreateError("config=no", reinterpret_cast<void*>(intptr_t(7)), 0), "CUDA error: invalid device ordinal");
}

TEST_F(CudaStubTest, NoDeviceFailsWithTheStatusText)
{
    // Without options the text is the fallback one; "guess=1" selects another from the same table
    // that CudaStatusText uses. Creation puts "CUDA error: " in front of either.
    EXPECT_EQ(CreateError(nullptr), "CUDA error: No supported card available.");
    EXPECT_EQ(CreateError("guess=1"), "CUDA error: NVIDIA card is unsupported or driver is out of date.");
    // Asked without a device, this key answers 0 when no creation could succeed; ShareTypes sees
    // it answer 1 once a card is there.
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    // The first-use guard never outlives the failed creation.
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

TEST_F(CudaStubTest, FirstUseWritesOnlyTheDeviceBlock)
{
    AddDefaultDevice();
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "compute=20 async=1");
    ASSERT_NE(d, nullptr);
    // The async option is stored as given, while "compute=20" leaves no trace in the block.
    const std::string want =
        "# Device Config Version 4\n\nDevice [\n\tName = \"GeForce Stub 2080\"\n\tDriver = \"12000\"\n"
        "\tEnabled = On\n\tAsync = On\n\tOpenGLSharing = Off\n]\n\n";
    // Read while the device is still alive: by the end of a successful creation the file holds the
    // finished block and nothing of the guard.
    EXPECT_EQ(ReadFileText(SettingsFile()), want);
    EXPECT_TRUE(static_cast<CUDADevice*>(d)->Async);
    ops.DestroyDevice(&host, d);
    // Without "async=" the file's On does not switch it on; nothing is added.
    d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, nullptr);
    EXPECT_FALSE(static_cast<CUDADevice*>(d)->Async);
    ops.DestroyDevice(&host, d);
    EXPECT_EQ(ReadFileText(SettingsFile()), want);
}

TEST_F(CudaStubTest, AFailureAfterTheGuardRemovesIt)
{
    AddDefaultDevice();
    // Makes the next context creation return code 2, which reaches the caller as std::bad_alloc
    // and not as a VQ::Exception with a text.
    stub.FailNext("cuCtxCreate_v2", 2, 1);
    EXPECT_THROW(ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, nullptr), std::bad_alloc);
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
    // The injected failure is spent by one call, so a plain retry succeeds.
    EXPECT_EQ(CreateError(nullptr), "");
}

TEST_F(CudaStubTest, TheStarBlockSwitchesCudaOff)
{
    AddDefaultDevice();
    // The file is written here before any device exists, so the test makes its folder itself.
    std::filesystem::create_directories(folder.Path() + "/data/Tessaray");
    // A star for both name and driver makes the block apply to every device, whatever card or
    // driver version is present.
    const std::string star = "# Device Config Version 4\n\nDevice [\n\tName = \"*\"\n\tDriver = \"*\"\n\tEnabled = Off\n]\n\n";
    WriteFileText(SettingsFile(), star);
    // The star block has its own wording, "Disabled CUDA", where a block for one card gives
    // "Disabled CUDA device".
    EXPECT_EQ(CreateError(nullptr), "Disabled CUDA: See VQ_CUDA_Devices.txt");
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    // Skipping the settings file also skips its star block, so the same card can be opened.
    EXPECT_EQ(CreateError("config=no"), "");
    EXPECT_EQ(ReadFileText(SettingsFile()), star);
}

TEST_F(CudaStubTest, EnableRewritesTheBlockInPlace)
{
    AddDefaultDevice();
    EXPECT_EQ(CreateError(nullptr), "");
    // The option does two things in one call: it stores the new state in the block and refuses
    // this creation.
    EXPECT_EQ(CreateError("enable=no"), "Disabled CUDA device: See VQ_CUDA_Devices.txt");
    // "On" has no room for "Off": the value keeps the line's length.
    EXPECT_NE(ReadFileText(SettingsFile()).find("\tEnabled = No\n"), std::string::npos);
    // No option this time, so the refusal comes from the stored "No", which the reader must take
    // as off just like "Off".
    EXPECT_EQ(CreateError(nullptr), "Disabled CUDA device: See VQ_CUDA_Devices.txt");
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 0);
    // An explicit "enable=yes" overrides the stored state and turns the line back to "On", which
    // later creations without options then follow.
    EXPECT_EQ(CreateError("enable=yes"), "");
    EXPECT_NE(ReadFileText(SettingsFile()).find("\tEnabled = On\n"), std::string::npos);
    EXPECT_EQ(CreateError(nullptr), "");
}

TEST_F(CudaStubTest, ConfigTestRefusesDisabledDevicesButWritesNothing)
{
    AddDefaultDevice();
    // "config=test" reads the settings but never writes them, so even a first successful creation
    // leaves no file.
    EXPECT_EQ(CreateError("config=test"), "");
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
    // "enable=no" refuses the device by itself, with the settings file out of play.
    EXPECT_EQ(CreateError("enable=no config=no"), "Disabled CUDA device: See VQ_CUDA_Devices.txt");
}

TEST_F(CudaStubTest, ShareTypes)
{
    // Asked before a card is added: the missing card is reported ahead of anything about the share
    // type.
    EXPECT_EQ(CreateError("config=no", nullptr, 5), "CUDA error: No supported card available.");
    AddDefaultDevice();
    // OpenGL sharing is never offered: types 5 and 6 find no device.
    EXPECT_EQ(CreateError("config=no", nullptr, 5), "Disabled CUDA device: See VQ_CUDA_Devices.txt");
    EXPECT_EQ(CreateError("config=no", nullptr, 6), "Disabled CUDA device: See VQ_CUDA_Devices.txt");
    int32_t type = 5;
    // The share type travels through the data pointer. Type 5 answers 0 and a null pointer,
    // meaning no sharing, answers 1 on the same card.
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, &type), 0);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1022, nullptr), 1);
    VQ::GPGPU::CudaShareInfo record;
    // A type the back end does not know is refused by name, with a prefix different from the
    // disabled-device text of types 5 and 6.
    EXPECT_EQ(CreateError("config=no", &record, 3), "CUDA sharing: Unsupported share type!");
}

TEST_F(CudaStubTest, ShareTypeEightAdoptsTheCallersContextAndStream)
{
    AddDefaultDevice();
    using CtxCreate = VQ::CU::CUresult (*)(VQ::CU::CUcontext*, unsigned, VQ::CU::CUdevice);
    using CtxDestroy = VQ::CU::CUresult (*)(VQ::CU::CUcontext);
    VQ::CU::CUcontext own = nullptr;
    ASSERT_EQ(stub.Entry<CtxCreate>("cuCtxCreate_v2")(&own, 0, 0), 0);
    // The stream is a made-up value that serves only for comparison.
    VQ::GPGPU::CudaShareInfo record{own, reinterpret_cast<VQ::CU::CUstream>(0x1234), 0};
    // Taken after the test's own context was made, so a later difference can only come from the
    // device layer.
    const int created = stub.Counter("ctxCreate");
    void* d = ops.CreateDevice(&host, nullptr, nullptr, &record, 8, "config=no");
    auto* dev = static_cast<CUDADevice*>(d);
    EXPECT_EQ(dev->Context(), own);
    EXPECT_EQ(dev->Stream(), record.stream);
    void* handles[4] = {};
    EXPECT_EQ(ops.GetInfo(&host, d, 1023, handles), 1);
    EXPECT_EQ(handles[0], own);
    EXPECT_EQ(handles[1], record.stream);
    const int destroyed = stub.Counter("ctxDestroy");
    ops.DestroyDevice(&host, d);
    // Adopting neither creates nor destroys a context: the caller keeps ownership, which is why
    // the test destroys its own below.
    EXPECT_EQ(stub.Counter("ctxCreate"), created);
    EXPECT_EQ(stub.Counter("ctxDestroy"), destroyed);
    stub.Entry<CtxDestroy>("cuCtxDestroy_v2")(own);
    // Neither context nor stream: no sharing at all, a context of its own.
    VQ::GPGPU::CudaShareInfo empty;
    EXPECT_EQ(CreateError("config=no", &empty, 8), "");
    EXPECT_EQ(stub.Counter("ctxCreate"), created + 1);
}

TEST_F(CudaStubTest, ContextsArePushedOncePerThread)
{
    stub.AddDevice("One", 7, 5, 40, 1500);
    // Two devices on one card, each with a context of its own, so that switching between them
    // really changes the current context.
    void* a = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
    void* b = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
    // The creating thread: each creation pops what it pushed before.
    EXPECT_EQ(stub.StackDepth(), 1);
    // CUDA keeps a context stack per thread, so the worker starts with an empty one, whatever the
    // creating thread has pushed.
    std::thread worker([&] {
        using CtxCreate = VQ::CU::CUresult (*)(VQ::CU::CUcontext*, unsigned, VQ::CU::CUdevice);
        using GetCurrent = VQ::CU::CUresult (*)(VQ::CU::CUcontext*);
        // The application's own context underneath.
        VQ::CU::CUcontext app = nullptr;
        stub.Entry<CtxCreate>("cuCtxCreate_v2")(&app, 0, 0);
        // Read after the application's context is in place, so only the activations below are
        // counted.
        const int pushes = stub.Counter("push");
        ops.BeginUse(&host, a);
        ops.BeginUse(&host, a);
        ops.BeginUse(&host, b);
        ops.Activate(&host, a);
        ops.BeginUse(&host, b);
        // Five activations across two devices cost one push: the first adds an entry above the
        // application's context, and each later switch replaces that entry. The depth is therefore
        // 2 and not 6.
        EXPECT_EQ(stub.Counter("push"), pushes + 1);
        EXPECT_EQ(stub.StackDepth(), 2);
        EXPECT_EQ(VQ::GPGPU::CudaThreadPushCount(), 1);
        // The last activation was for b, so b's context is the current one.
        EXPECT_EQ(ops.SaveContext(&host), static_cast<CUDADevice*>(b)->Context());
        // Takes away only what the device layer pushed, which makes the application's context
        // current again.
        ops.ReleaseThreadContexts(&host);
        EXPECT_EQ(stub.StackDepth(), 1);
        VQ::CU::CUcontext current = nullptr;
        stub.Entry<GetCurrent>("cuCtxGetCurrent")(&current);
        EXPECT_EQ(current, app);
        // A second release finds nothing of its own left and must not pop the application's
        // context.
        ops.ReleaseThreadContexts(&host);
        EXPECT_EQ(stub.StackDepth(), 1);
        using CtxDestroy = VQ::CU::CUresult (*)(VQ::CU::CUcontext);
        stub.Entry<CtxDestroy>("cuCtxDestroy_v2")(app);
    });
    // The worker uses both devices by reference, so it has to finish before they are destroyed.
    worker.join();
    ops.DestroyDevice(&host, b);
    ops.DestroyDevice(&host, a);
}

TEST_F(CudaStubTest, EndUseRaisesTheFirstDeferredErrorOnly)
{
    AddDefaultDevice();
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
    ops.BeginUse(&host, d);
    // Two failures with different codes, 719 and then 400, are queued without an EndUse between
    // them. Neither Control call throws; the error is kept on the device until EndUse.
    stub.FailNext("cuCtxSynchronize", 719, 1);
    ops.Control(&host, d, 1031, 0, nullptr);
    stub.FailNext("cuCtxSynchronize", 400, 1);
    ops.Control(&host, d, 1031, 0, nullptr);
    try {
        ops.EndUse(&host, d);
        FAIL() << "no deferred error";
    } catch (const VQ::Exception& e) {
        // The text belongs to 719, the first failure; the later 400 did not replace it.
        EXPECT_STREQ(e.what(), "CUDA error: unspecified launch failure");
    }
    // Raising the error clears it, and the second failure was dropped, not queued behind the
    // first.
    EXPECT_NO_THROW(ops.EndUse(&host, d));
    // An out-of-memory result waits as the allocation failure.
    stub.FailNext("cuCtxSynchronize", 2, 1);
    ops.Control(&host, d, 1031, 0, nullptr);
    EXPECT_THROW(ops.EndUse(&host, d), std::bad_alloc);
    ops.DestroyDevice(&host, d);
}

TEST_F(CudaStubTest, CudaCheckTexts)
{
    ASSERT_TRUE(VQ::GPGPU::CudaLoaded(false));
    EXPECT_NO_THROW(VQ::GPGPU::CudaCheck(0));
    // Code 2 becomes std::bad_alloc, so callers can treat device memory like any other allocation;
    // it carries no CUDA text.
    EXPECT_THROW(VQ::GPGPU::CudaCheck(2), std::bad_alloc);
    // The last code is one the table of texts does not know, which gives the fallback instead of
    // an empty message.
    const std::pair<int, const char*> cases[] = {{500, "CUDA error: named symbol not found"},
                                                 {101, "CUDA error: invalid device ordinal"},
                                                 {12345, "CUDA error: Unknown error"}};
    for (const auto& [code, text] : cases) {
        try {
            VQ::GPGPU::CudaCheck(code);
            FAIL() << code;
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST_F(CudaStubTest, QueriesOfADevice)
{
    stub.AddDevice("GeForce Stub 2080", 7, 5, 46, 1545000);
    // 8 GiB is 8589934592 bytes, too much for a 32-bit answer, which makes the clamping below
    // visible.
    stub.SetTotalMem(0, 8ull << 30);
    void* d = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no async=1");
    // Keys that answer through the return value alone, asked with a null data pointer. The two
    // rows with -1 show the answer for a key that cannot be served this way.
    struct Case {
        int32_t key;
        int32_t answer;
    } cases[] = {{1000, 1}, {1002, 65000}, {1003, 65000}, {1004, 128}, {1005, 8},  {1007, 65536}, {1008, 49152},
                 {1010, 32}, {1012, 1},    {1015, 1},     {1024, 0},   {1025, 0},  {1028, 1},     {1030, 1},
                 {1044, 1},  {1045, 1},    {1048, 1},     {1051, 0},   {1053, 1},  {1062, 1},     {1067, 32},
                 {1072, 0},  {1011, -1},   {9999, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(ops.GetInfo(&host, d, c.key, nullptr), c.answer) << c.key;
    uint64_t bytes = 0;
    // The return value stops at the largest int32, 2147483647; the exact size comes back only
    // through the 64-bit data.
    EXPECT_EQ(ops.GetInfo(&host, d, 1006, &bytes), 2147483647);
    EXPECT_EQ(bytes, 8ull << 30);
    const char* text = nullptr;
    EXPECT_EQ(ops.GetInfo(&host, d, 1016, &text), 1);
    EXPECT_STREQ(text, "NVIDIA");
    EXPECT_EQ(ops.GetInfo(&host, d, 1017, &text), 1);
    EXPECT_STREQ(text, "12000");
    EXPECT_EQ(ops.GetInfo(&host, d, 1018, &text), 1);
    EXPECT_STREQ(text, "GeForce Stub 2080");
    EXPECT_EQ(ops.GetInfo(&host, d, 1019, &text), 1);
    EXPECT_STREQ(text, "Enabled: compute capability 7.5.");
    // The text keys have nowhere to put their pointer without data, so they answer -1 here.
    EXPECT_EQ(ops.GetInfo(&host, d, 1019, nullptr), -1);
    // For this key the data is an input: the mode to ask about goes in, and the answer is 1 or 0.
    int32_t mode = 0;
    EXPECT_EQ(ops.GetInfo(&host, d, 1031, &mode), 1);
    mode = 3;
    EXPECT_EQ(ops.GetInfo(&host, d, 1031, &mode), 0);
    int32_t version[5] = {};
    EXPECT_EQ(ops.GetInfo(&host, d, 1071, version), 1);
    // The values given to AddDevice come back in order, major, minor, units and clock, followed by
    // a zero.
    EXPECT_EQ(std::vector<int32_t>(version, version + 5), (std::vector<int32_t>{7, 5, 46, 1545000, 0}));
    EXPECT_EQ(ops.GetInfo(&host, d, 1068, nullptr), -1);
    uint64_t budget = 123456;
    ops.Control(&host, d, 1061, 0, &budget);
    // Cleared first, so the value read next must come from the device and not from this variable.
    budget = 0;
    EXPECT_EQ(ops.GetInfo(&host, d, 1061, &budget), 1);
    EXPECT_EQ(budget, 123456u);
    ops.Control(&host, d, 1061, 0, nullptr);  // only makes the context current
    // The table above saw 0 for this key on the same device; the control's integer argument is
    // what the query returns from now on.
    ops.Control(&host, d, 1072, 1, nullptr);
    EXPECT_EQ(ops.GetInfo(&host, d, 1072, nullptr), 1);
    uint64_t freeBytes = 0;
    EXPECT_EQ(ops.GetInfo(&host, d, 1009, &freeBytes), 2147483647);
    EXPECT_EQ(freeBytes, 6ull << 30);
    // With an allocation hook the driver's free memory says nothing.
    ops.Control(&host, d, 1040, 0, reinterpret_cast<void*>(+[](VQ::GPGPU::Host*, void*, const VQ::IP::Rect*,
                                                                const VQ::IP::PixelFormat*, int32_t, int64_t, void*,
                                                                void*) -> void* { return nullptr; }));
    // The same query succeeded a few lines up, so it is the hook alone that turns the answer to
    // -1.
    EXPECT_EQ(ops.GetInfo(&host, d, 1009, &freeBytes), -1);
    // Timing: the last kernel's seconds.
    float seconds = -1;
    // Starting from -1 shows that the query writes the value: no kernel has run yet, and that is
    // reported as 0 seconds.
    EXPECT_EQ(ops.GetInfo(&host, d, 1032, &seconds), 1);
    EXPECT_EQ(seconds, 0.0f);
    ops.DestroyDevice(&host, d);
}

TEST_F(CudaStubTest, QueriesOnAnOldDeviceAndWithoutADevice)
{
    stub.AddDevice("Fermi", 2, 1, 8, 1000);
    // The driver refuses this attribute for the card, and the width query below then answers the
    // largest int32, that is, no limit, instead of an error.
    stub.FailAttribute(0, VQ::CU::CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH);
    const int contexts = stub.Counter("ctxCreate");
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1012, nullptr), 0);
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1002, nullptr), 2147483647);
    // Those temporary devices had no context; the free-memory one has.
    EXPECT_EQ(stub.Counter("ctxCreate"), contexts);
    uint64_t freeBytes = 0;
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1009, &freeBytes), 2147483647);
    // Free memory can only be asked with a context current, so this probe makes exactly one.
    EXPECT_EQ(stub.Counter("ctxCreate"), contexts + 1);
    // Texts outlive the temporary device; its handles do not.
    const char* text = nullptr;
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1018, &text), 1);
    EXPECT_STREQ(text, "Fermi");
    void* handles[4] = {};
    // The handles would belong to a device that is gone when the call returns, so the query
    // refuses instead of handing them out.
    EXPECT_EQ(ops.GetInfo(&host, nullptr, 1023, handles), -1);
    // Nothing was written by the probes.
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

TEST_F(CudaStubTest, TheLibraryIsUnloadedWithTheLastDevice)
{
    AddDefaultDevice();
    ASSERT_TRUE(VQ::GPGPU::CudaLoaded(false));
    void* a = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
    void* b = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
    // One reference per device: the CudaLoaded call above holds none, or this would be 3.
    EXPECT_EQ(VQ::GPGPU::CudaLibraryReferences(), 2);
    ops.DestroyDevice(&host, a);
    EXPECT_EQ(VQ::GPGPU::CudaLibraryReferences(), 1);
    const int inits = stub.Counter("init");
    ops.DestroyDevice(&host, b);
    EXPECT_EQ(VQ::GPGPU::CudaLibraryReferences(), 0);
    // Bound again on the next use, with a new cuInit.
    EXPECT_TRUE(VQ::GPGPU::CudaLoaded(false));
    EXPECT_EQ(stub.Counter("init"), inits + 1);
}

// The option words both back ends read alike, with a back end's own words
// handed back: a later word overrides an earlier one, a position and a
// device word are kept apart, and unknown words are ignored.
TEST(DeviceOptionWords, SharedWordsAndOwnWords)
{
    // For enable, 1 is yes, -1 is no and 0 means not given or not understood, as in
    // "enable=maybe". "config=test" clears only writeSettings, while "config=no" clears
    // useSettings too. In "device=cpu device=0" neither word overrides the other, and "xdevice=4"
    // must not match "device=" inside it.
    struct Case {
        const char* options;
        int32_t position, enable, async;  // async -1: not given
        bool cache, context, useSettings, writeSettings;
        const char* device;
        int32_t compute;
    } cases[] = {
        {nullptr, -1, 0, -1, true, true, true, true, "", -1},
        {"device=2 enable=no async=0 cache=false", 2, -1, 0, false, true, true, true, "", -1},
        {"enable=no enable=yes async=no async=yes", -1, 1, 1, true, true, true, true, "", -1},
        {"device=cpu device=0 context=no", 0, 0, -1, true, false, true, true, "cpu", -1},
        {"config=test compute=5 colour=7", -1, 0, -1, true, true, true, false, "", 5},
        {"  config=no   compute=3 compute=6", -1, 0, -1, true, true, false, false, "", 6},
        {"enable=maybe xdevice=4", -1, 0, -1, true, true, true, true, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        // Reset for each row, so -1 still means that the callback was never called.
        int32_t compute = -1;
        // The callback receives the index of the word in the list passed in, which is 0 for the
        // only one here. It runs for each occurrence: "compute=3 compute=6" calls it twice and the
        // later value stays.
        const VQ::GPGPU::DeviceOptions o =
            VQ::GPGPU::ReadDeviceOptions(c.options, {"compute="}, [&](int key, std::string_view v) {
                EXPECT_EQ(key, 0);
                // A string_view need not end in a zero byte, so the value is copied to a string
                // before atoi reads it.
                compute = std::atoi(std::string(v).c_str());
            });
        EXPECT_EQ(o.position, c.position);
        EXPECT_EQ(o.enable, c.enable);
        // The optional is flattened to -1 when empty, which keeps "async=0" apart from no async
        // word at all.
        EXPECT_EQ(o.async.has_value() ? int32_t(*o.async) : -1, c.async);
        EXPECT_EQ(o.cache, c.cache);
        EXPECT_EQ(o.createContext, c.context);
        EXPECT_EQ(o.useSettings, c.useSettings);
        EXPECT_EQ(o.writeSettings, c.writeSettings);
        EXPECT_EQ(std::string(o.device), c.device);
        EXPECT_EQ(compute, c.compute);
    }
}

} // namespace
