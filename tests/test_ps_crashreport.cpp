// The crash reporter across the selectors of a run, as an editor meets it:
// the built Velura.8bf is loaded from a folder that also holds the stand-in
// reporter library, and after every selector the test asks whether the
// library is loaded and what it was told since it was loaded.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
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
                // call only.
                EXPECT_GT(after.threadInstalls, before.loaded ? before.threadInstalls : 0) << what;
                EXPECT_EQ(after.threadUninstalls, after.threadInstalls) << what;
            }
        }
        EXPECT_EQ(dlclose(module), 0);
        EXPECT_FALSE(Look(library.string()).loaded) << run.name;
    }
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
