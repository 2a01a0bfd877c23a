// The crash reporter across the selectors of a run, as an editor meets it:
// the built Velura.8bf is loaded from a folder that also holds the stand-in
// reporter library, and after every selector the test asks whether the
// library is loaded and what it was told since it was loaded.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
#include "host/CrashReport.h"
#include "ps/PluginEntry.h"
#include "ps/PsApi.h"
#include "support/TempFolder.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

namespace fs = std::filesystem;

// The stand-in's first fields, as tests/fakes lays them out.
struct FakeCounts {
    int installCalls;
    int installResult;
    int uninstallCalls;
    int callbackCalls;
    int (*callback)(void*);
    int threadInstalls;
    int threadUninstalls;
};

struct Seen {
    bool loaded = false;
    int installs = 0, uninstalls = 0, threadInstalls = 0, threadUninstalls = 0;
};

// What the reporter library shows now, without keeping it loaded.
Seen Look(const std::string& library)
{
    Seen s;
    void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return s;
    s.loaded = true;
    auto state = reinterpret_cast<FakeCounts* (*)()>(dlsym(h, "FakeCrashRptState"));
    if (state) {
        const FakeCounts* c = state();
        s.installs = c->installCalls;
        s.uninstalls = c->uninstallCalls;
        s.threadInstalls = c->threadInstalls;
        s.threadUninstalls = c->threadUninstalls;
    }
    dlclose(h);
    return s;
}

struct Step {
    int16_t selector;
    // The editor's cancel answers yes from the first abort question.
    bool cancel;
    int16_t result;
    bool loadedAfter;
    // Installs counted by the library since it was loaded.
    int installs;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

TEST(PluginCrashReporter, BoundFromTheFirstRunSelectorUntilTheRunEnds)
{
    VQ::Testing::TempFolder folder;
    const fs::path plugin = fs::path(folder.Path()) / "Velura.8bf";
    const fs::path library = fs::path(folder.Path()) / "libCrashRpt1500.so";
    fs::copy_file(VELURA_PLUGIN_PATH, plugin);
    fs::copy_file(std::string(VELURA_FAKE_CRASHRPT_DIR) + "/libCrashRpt1500.so", library);

    const std::vector<Sequence> runs = {
        {"parameters, prepare, start, continue twice, finish",
         {{filterSelectorParameters, false, 0, false, 0},
          {filterSelectorPrepare, false, 0, false, 0},
          {filterSelectorStart, false, 0, true, 1},
          {filterSelectorContinue, false, 0, true, 1},
          {filterSelectorContinue, false, 0, true, 1},
          {filterSelectorFinish, false, 0, false, 0}}},
        {"about", {{filterSelectorAbout, false, 0, false, 0}}},
        {"a cancelled start, then continue loads again",
         {{filterSelectorParameters, false, 0, false, 0},
          {filterSelectorPrepare, false, 0, false, 0},
          {filterSelectorStart, true, userCanceledErr, false, 0},
          {filterSelectorContinue, false, 0, true, 1},
          {filterSelectorFinish, false, 0, false, 0}}},
        {"selectors outside the range", {{6, false, 0, false, 0}, {-1, false, 0, false, 0}}},
        // Finish without the data block that start needs: nothing to
        // record, and the run still ends.
        {"continue first",
         {{filterSelectorContinue, false, 0, true, 1},
          {filterSelectorContinue, false, 0, true, 1},
          {filterSelectorFinish, false, filterBadParameters, false, 0}}},
    };

    for (const Sequence& run : runs) {
        void* module = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto entry = reinterpret_cast<PluginEntry>(dlsym(module, "PluginMain"));
        ASSERT_NE(entry, nullptr);
        // Two tiles, so that the cancel is asked between them.
        Document doc;
        doc.width = 1100;
        doc.height = 8;
        doc.pixels.assign(size_t(doc.width) * size_t(doc.height) * 3, 140);
        TestEditor editor(doc);
        for (size_t i = 0; i < run.steps.size(); ++i) {
            const Step& step = run.steps[i];
            const std::string what = std::string(run.name) + ", step " + std::to_string(i);
            editor.abortAtCall = step.cancel ? 1 : 0;
            editor.abortCalls = 0;
            editor.result = 0;
            const Seen before = Look(library.string());
            // The run is the reporter's: no dialog in the way.
            if (step.selector == filterSelectorStart)
                editor.PlaySilently();
            editor.Run(entry, step.selector);
            EXPECT_EQ(editor.result, step.result) << what << ": " << editor.ErrorString();
            const Seen after = Look(library.string());
            EXPECT_EQ(after.loaded, step.loadedAfter) << what;
            if (after.loaded) {
                EXPECT_EQ(after.installs, step.installs) << what;
                EXPECT_EQ(after.uninstalls, 0) << what;
                // The editor's thread (and any worker) is armed for the
                // call only; what each install armed on the editor's thread
                // is taken off again at once.
                EXPECT_GT(after.threadInstalls, before.loaded ? before.threadInstalls : 0) << what;
                EXPECT_EQ(after.threadUninstalls, after.threadInstalls + after.installs) << what;
            }
        }
        EXPECT_EQ(dlclose(module), 0);
        EXPECT_FALSE(Look(library.string()).loaded) << run.name;
    }
}

// A folder holding the built plug-in and the stand-in reporter library,
// loaded as an editor loads the plug-in.
struct LoadedPlugin {
    VQ::Testing::TempFolder folder;
    fs::path library;
    void* module = nullptr;
    PluginEntry entry = nullptr;
    LoadedPlugin()
    {
        const fs::path plugin = fs::path(folder.Path()) / "Velura.8bf";
        library = fs::path(folder.Path()) / "libCrashRpt1500.so";
        fs::copy_file(VELURA_PLUGIN_PATH, plugin);
        fs::copy_file(std::string(VELURA_FAKE_CRASHRPT_DIR) + "/libCrashRpt1500.so", library);
        module = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module)
            entry = reinterpret_cast<PluginEntry>(dlsym(module, "PluginMain"));
    }
    ~LoadedPlugin()
    {
        if (module)
            dlclose(module);
    }
};

Document Small()
{
    Document doc;
    doc.width = 30;
    doc.height = 20;
    doc.pixels.assign(30 * 20 * 3, 90);
    return doc;
}

void Marker() { std::abort(); }

// Installing arms the editor's thread too; the plug-in takes the handlers
// off again at once, so the thread carries them only inside its calls: the
// terminate handler is reset to none after the installing selector, and a
// selector that does not install leaves the thread's handler alone.
TEST(PluginCrashReporter, InstallingLeavesTheEditorsThreadUnarmed)
{
    LoadedPlugin plugin;
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    Document doc = Small();
    TestEditor editor(doc);
    editor.Run(plugin.entry, filterSelectorParameters);
    editor.Run(plugin.entry, filterSelectorPrepare);
    const std::terminate_handler before = std::set_terminate(&Marker);
    editor.PlaySilently();
    editor.Run(plugin.entry, filterSelectorStart);
    EXPECT_EQ(editor.result, 0) << editor.ErrorString();
    const Seen installed = Look(plugin.library.string());
    ASSERT_TRUE(installed.loaded);
    EXPECT_EQ(installed.installs, 1);
    EXPECT_NE(std::get_terminate(), &Marker) << "reset when the start selector installed";
    std::set_terminate(&Marker);
    editor.Run(plugin.entry, filterSelectorContinue);
    EXPECT_EQ(std::get_terminate(), &Marker) << "no install, nothing reset";
    EXPECT_EQ(Look(plugin.library.string()).threadUninstalls, Look(plugin.library.string()).threadInstalls + 1);
    editor.Run(plugin.entry, filterSelectorFinish);
    std::set_terminate(before);
    EXPECT_FALSE(Look(plugin.library.string()).loaded);
}

// An install the library refuses is not the user's concern: the run goes on
// and succeeds, nothing is reported, the library stays bound until the run
// ends.
TEST(PluginCrashReporter, AFailedInstallLetsTheRunGoOn)
{
    LoadedPlugin plugin;
    ASSERT_NE(plugin.entry, nullptr) << dlerror();
    setenv("FAKE_CRASHRPT_INSTALL_RESULT", "5", 1);
    Document doc = Small();
    TestEditor editor(doc);
    EXPECT_EQ(editor.RunFilter(plugin.entry), 0) << editor.ErrorString();
    unsetenv("FAKE_CRASHRPT_INSTALL_RESULT");
    EXPECT_EQ(editor.errorText[0], 0) << editor.ErrorString();
    EXPECT_GT(editor.advanceCalls, 1) << "the filter ran through its tiles";
    EXPECT_FALSE(Look(plugin.library.string()).loaded) << "freed after finish";
    // Bound by a continue whose install fails, still bound (and not
    // installed again) on the next.
    setenv("FAKE_CRASHRPT_INSTALL_RESULT", "5", 1);
    editor.Run(plugin.entry, filterSelectorContinue);
    EXPECT_TRUE(Look(plugin.library.string()).loaded);
    editor.Run(plugin.entry, filterSelectorContinue);
    unsetenv("FAKE_CRASHRPT_INSTALL_RESULT");
    EXPECT_EQ(editor.result, 0);
    const Seen bound = Look(plugin.library.string());
    EXPECT_TRUE(bound.loaded);
    EXPECT_EQ(bound.installs, 1);
    editor.Run(plugin.entry, filterSelectorFinish);
    EXPECT_FALSE(Look(plugin.library.string()).loaded);
}

// What escapes the selector callback (building or ending the plug-in
// object) stops at the selector road: the result is what was written before
// it, the thread's handlers are taken off, and the run's end still unbinds
// the reporter.
TEST(PluginCrashReporter, AnExceptionEscapingTheCallbackKeepsTheResult)
{
    const std::string library = std::string(VELURA_FAKE_CRASHRPT_DIR) + "/libCrashRpt1500.so";
    VQ::CrashReport::Bind(library);
    ASSERT_TRUE(VQ::CrashReport::Loaded());
    auto throwing = [](int16_t, void*, intptr_t*, int16_t* result) {
        *result = -4321;
        throw std::runtime_error("the object could not be built");
    };
    FilterRecord record{};
    intptr_t data = 0;
    int16_t result = 0;
    EXPECT_NO_THROW(RunSelector(throwing, filterSelectorContinue, &record, &data, &result));
    EXPECT_EQ(result, -4321);
    const Seen during = Look(library);
    EXPECT_TRUE(during.loaded) << "continue leaves the reporter bound";
    EXPECT_EQ(during.threadInstalls, 1);
    EXPECT_EQ(during.threadUninstalls, 1) << "the guard ended with the exception";
    auto unknown = [](int16_t, void*, intptr_t*, int16_t*) { throw 42; };
    result = 0;
    EXPECT_NO_THROW(RunSelector(unknown, filterSelectorStart, &record, &data, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(VQ::CrashReport::Loaded()) << "a start that left 0 keeps it";
    EXPECT_NO_THROW(RunSelector(throwing, filterSelectorStart, &record, &data, &result));
    EXPECT_EQ(result, -4321);
    EXPECT_FALSE(VQ::CrashReport::Loaded()) << "a failed start ends the run";
}

// Without the library beside the plug-in every selector runs as usual.
TEST(PluginCrashReporter, AFolderWithoutTheLibraryRunsWithoutReports)
{
    VQ::Testing::TempFolder folder;
    const fs::path plugin = fs::path(folder.Path()) / "Velura.8bf";
    fs::copy_file(VELURA_PLUGIN_PATH, plugin);
    void* module = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<PluginEntry>(dlsym(module, "PluginMain"));
    Document doc;
    doc.width = 30;
    doc.height = 20;
    doc.pixels.assign(30 * 20 * 3, 90);
    TestEditor editor(doc);
    EXPECT_EQ(editor.RunFilter(entry), 0) << editor.ErrorString();
    editor.Run(entry, filterSelectorAbout);
    EXPECT_EQ(editor.result, 0);
    EXPECT_EQ(dlclose(module), 0);
}

} // namespace
