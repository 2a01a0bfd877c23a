// The crash-reporter binding against a stand-in library built with the
// tests, and its silence when no library is there.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/CrashReport.h"
#include "host/Utilities.h"

namespace CR = VQ::CrashReport;
namespace Sys = VQ::Host::System;

namespace {

// The stand-in's record of calls; the layout matches tests/fakes.
struct FakeState {
    int installCalls;
    int installResult;
    int uninstallCalls;
    int callbackCalls;
    // The function handed over by the binding when it registers its crash callback. The tests call
    // it directly to see what the reporter would get back.
    int (*callback)(void*);
    int threadInstalls;
    int threadUninstalls;
    uint32_t threadFlags;
    int filterCalls;
    unsigned int filterCode;
    // Raw bytes of the install record, read by offset through At, so a shifted field shows up as a
    // wrong value. The first four bytes hold the record's own size, 184.
    unsigned char record[184];
    std::wstring appName, appVersion, url, privacy;
    std::wstring properties;
    std::wstring lastError;
};

std::string FakePath() { return std::string(VELURA_FAKE_CRASHRPT_DIR) + "/" + CR::kLibraryName; }

class CrashBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        CR::SetServer("crash.example.test");
        CR::Bind(FakePath());
        // dlerror is printed only on failure, where it gives the loader's reason.
        ASSERT_TRUE(CR::Loaded()) << dlerror();
        // Both helpers are looked up in the module the binding itself opened, so the state
        // examined belongs to the same loaded library the calls go to. The reset comes before any
        // test body because the tests expect counts that start from zero.
        auto reset = reinterpret_cast<void (*)()>(dlsym(CR::Instance().module, "FakeCrashRptReset"));
        auto get = reinterpret_cast<FakeState* (*)()>(dlsym(CR::Instance().module, "FakeCrashRptState"));
        ASSERT_TRUE(reset && get);
        reset();
        fake = get();
    }
    void TearDown() override { CR::Unbind(); }
    template <typename T>
    T At(size_t offset) const
    {
        // Copying the bytes avoids alignment and aliasing trouble, since the record is a plain
        // byte array.
        T v;
        std::memcpy(&v, fake->record + offset, sizeof v);
        return v;
    }
    FakeState* fake = nullptr;
};

TEST_F(CrashBinding, EveryEntryIsLookedUp)
{
    const CR::Binding& b = CR::Instance();
    EXPECT_NE(b.crInstallW, nullptr);
    EXPECT_NE(b.crUninstall, nullptr);
    EXPECT_NE(b.crSetCrashCallbackW, nullptr);
    EXPECT_NE(b.crInstallToCurrentThread2, nullptr);
    EXPECT_NE(b.crUninstallFromCurrentThread, nullptr);
    EXPECT_NE(b.crExceptionFilter, nullptr);
    EXPECT_NE(b.crAddPropertyW, nullptr);
    EXPECT_NE(b.crGetLastErrorMsgW, nullptr);
    EXPECT_EQ(b.crInstallA, nullptr) << "the stand-in has no narrow entries";
}

TEST_F(CrashBinding, InstallRecordOfEachDeliverable)
{
    struct Case {
        const char* app;
        uint32_t flags;
        // Both cases share the bits 0x44000. Flags 0x2 give 0x44000 | 0x2 = 0x44002, while flags 0
        // give 0x44000 | 0x1FFF = 0x45FFF, so zero selects a full default set rather than no
        // handlers.
        uint32_t recorded;
    } cases[] = {{"Velura LR", 0, 0x45FFF}, {"Velura PS", 0x2, 0x44002}};
    for (auto c : cases) {
        SCOPED_TRACE(c.app);
        ASSERT_EQ(CR::Install(c.app, "6.0.2", c.flags), 0);
        EXPECT_EQ(At<uint32_t>(0), 184u);
        EXPECT_EQ(At<uint32_t>(84), c.recorded);
        // Five 4-byte values at offsets 64, 68, 72, 76 and 80, ending where the flags at 84 begin.
        const int32_t priorities[5] = {1, -1, -1, 0, 0};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(At<int32_t>(64 + 4 * i), priorities[i]) << i;
        std::string app(c.app);
        // Widening char by char is correct only because these names are plain ASCII.
        EXPECT_EQ(fake->appName, std::wstring(app.begin(), app.end()));
        EXPECT_EQ(fake->appVersion, L"6.0.2");
        EXPECT_EQ(fake->url, L"https://crash.example.test/api/v1/crash/upload");
        EXPECT_EQ(fake->privacy, L"http://crash.example.test/privacypolicy.html");
        // Everything else of the record is empty.
        for (size_t off : {24u, 32u, 48u, 56u, 96u, 112u, 120u, 168u})
            EXPECT_EQ(At<uint64_t>(off), 0u) << off;
        EXPECT_EQ(At<uint32_t>(104), 0u);
        EXPECT_EQ(At<int32_t>(176), 0);
        EXPECT_EQ(At<int32_t>(180), 0);
        ASSERT_NE(fake->callback, nullptr);
        EXPECT_EQ(fake->callback(nullptr), 1) << "the reporter goes on with its own handling";
    }
    EXPECT_EQ(fake->installCalls, 2);
    CR::Uninstall();
    EXPECT_EQ(fake->uninstallCalls, 1);
}

TEST_F(CrashBinding, FailedInstallShowsTheLibrarysText)
{
    setenv("FAKE_CRASHRPT_INSTALL_RESULT", "5", 1);
    std::vector<std::string> shown;
    int r = CR::Start(VELURA_FAKE_CRASHRPT_DIR, "Velura LR", "6.0.2", 0,
                      [&](const std::string& text, const std::string& title) { shown.push_back(title + "|" + text); });
    // Cleared before the assertions, since a failing ASSERT leaves the function and the forced
    // result would carry over into later tests.
    unsetenv("FAKE_CRASHRPT_INSTALL_RESULT");
    EXPECT_EQ(r, 5);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Velura LR Crash Report|Could not install: the sender is missing");
    // Looked up again instead of using the pointer from SetUp, which was taken before Start ran
    // with a folder of its own.
    auto get = reinterpret_cast<FakeState* (*)()>(dlsym(CR::Instance().module, "FakeCrashRptState"));
    EXPECT_EQ(get()->callbackCalls, 0) << "no callback after a failed install";
    // Stop already unbinds, so the Unbind in TearDown must tolerate a second call.
    CR::Stop();
    EXPECT_FALSE(CR::Loaded());
}

TEST_F(CrashBinding, WorkerThreadsInstallTheirHandlers)
{
    {
        Sys::ThreadHandle t([](void*) {}, nullptr);
        t.Join();
    }
    // These counts are plain ints written on the worker, so they may be read only after the thread
    // has been joined.
    EXPECT_EQ(fake->threadInstalls, 1);
    EXPECT_EQ(fake->threadFlags, CR::kTerminateHandler);
    EXPECT_EQ(fake->threadUninstalls, 1);
    // Also when the entry throws.
    {
        // No Join here: the handle's destructor has to wait for the thread before the counts are
        // read. The thrown int must also be caught inside the thread, or the process would
        // terminate.
        Sys::ThreadHandle t([](void*) { throw 1; }, nullptr);
    }
    EXPECT_EQ(fake->threadInstalls, 2);
    EXPECT_EQ(fake->threadUninstalls, 2);
    EXPECT_EQ(CR::ExceptionFilter(0xC0000005u, nullptr), 1);
    EXPECT_EQ(fake->filterCode, 0xC0000005u);
}

TEST_F(CrashBinding, SystemInfoAddsProcessorAndAdapters)
{
    CR::SystemInfo({"llvmpipe (LLVM 15.0.6, 256 bits)"});
    EXPECT_NE(fake->properties.find(L"GPU=llvmpipe (LLVM 15.0.6, 256 bits);"), std::wstring::npos);
    // rfind with position 0 matches only at the start, so the processor entry has to come before
    // the GPU ones.
    EXPECT_EQ(fake->properties.rfind(L"Processor=", 0), 0u);

    auto names = CR::ProcessorNames("processor\t: 0\nmodel name\t: Chip A  \nprocessor\t: 1\n"
                                    "model name\t: Chip A\nmodel name : Chip B\nmodel name:\n");
    // Four model lines give two names: trailing blanks are trimmed, the repeated Chip A is kept
    // once, a space before the colon works like a tab, and the empty name is dropped.
    EXPECT_EQ(names, (std::vector<std::string>{"Chip A", "Chip B"}));
}

// --- without the library --------------------------------------------------------

TEST(CrashBindingAbsent, EverythingIsASilentNoOp)
{
    CR::Bind("/nonexistent/folder/" + std::string(CR::kLibraryName));
    EXPECT_FALSE(CR::Loaded());
    const CR::Binding& b = CR::Instance();
    EXPECT_EQ(b.crInstallW, nullptr);
    EXPECT_EQ(b.crAddPropertyW, nullptr);
    // Without the library the per-thread entries are callable functions returning 0, while the
    // install entry stays null.
    ASSERT_NE(b.crInstallToCurrentThread2, nullptr);
    EXPECT_EQ(b.crInstallToCurrentThread2(2), 0);
    EXPECT_EQ(b.crUninstallFromCurrentThread(), 0);
    // The result is 0, the same as a successful install, so the return value alone does not tell
    // whether a reporter is present.
    EXPECT_EQ(CR::Install("Velura LR", "6.0.2", 0), 0);
    EXPECT_EQ(CR::ExceptionFilter(1, nullptr), 0);
    EXPECT_EQ(CR::LastErrorMessage(), "");
    CR::SystemInfo({"gpu"});
    CR::Uninstall();
    {
        Sys::ThreadHandle t([](void*) {}, nullptr);
    }
    // The program's own folder has no library either: nothing is shown.
    bool shown = false;
    EXPECT_EQ(CR::Start(VQ::GetProgramFolder(), "Velura LR", "6.0.2", 0,
                        [&](const std::string&, const std::string&) { shown = true; }),
              0);
    EXPECT_FALSE(shown);
    CR::Stop();
    // Unbound differs from bound without a library: after Stop even the per-thread entries are
    // null.
    EXPECT_EQ(CR::Instance().crInstallToCurrentThread2, nullptr) << "unbound: every entry empty";
}

} // namespace
