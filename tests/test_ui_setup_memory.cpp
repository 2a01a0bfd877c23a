// The skin window when the automatic set-up runs out of memory: the window
// says so in the set-up's box and stays usable, and the set-up runs again
// the next time it is asked for. This program replaces the global allocator
// so that one chosen allocation of the analysis fails: on the thread that
// analyses or a worker running its bands, never one of the toolkit's own
// threads, which allocate when they are scheduled.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "test_ui_skinui_fixture.h"
#include "support/RefusingAllocator.h"

namespace {
VQ::Testing::CountedRefusal gRefusal;
} // namespace

bool VQ::Testing::RefuseAllocation()
{
    return gRefusal.Refuse();
}

namespace {

using namespace VQ::Skin;

// The application's plug-in with the allocation window open while its face
// analysis runs; it counts the analyses.
class Watched : public VQ::Host::App::SkinPluginApp {
public:
    int analyses = 0;
    void RunAutoAnalysis(Params& params, bool writeBack) override
    {
        ++analyses;
        struct Window {
            Window() { gRefusal.Open(); }
            ~Window() { gRefusal.Close(); }
        } window;
        SkinPluginApp::RunAutoAnalysis(params, writeBack);
    }
};

struct SetUpWindow : VQ::Testing::SkinWindowFixture {
    Watched* watched = nullptr;
    // The fixture's window over the watched plug-in and the sample portrait.
    void OpenPortrait()
    {
        ::setenv("VELURA_DOCUMENTS_DIR", docs.Path().c_str(), 1);
        ::setenv("VELURA_PUBLIC_DOCUMENTS_DIR", publicDocs.Path().c_str(), 1);
        auto p = std::make_unique<Watched>();
        watched = p.get();
        plugin = std::move(p);
        plugin->AddImage(VQ::Testing::SamplePortrait());
        plugin->ResizeParameterSets();
        ASSERT_NE(plugin->CurrentParameters(), nullptr);
        Set().SetBool(false, kUseGPU);
        window = new VQ::Testing::TestSkinWindow(plugin->CurrentParameters(), plugin.get(), nullptr, wxID_ANY,
                                                 "Velura", wxDefaultPosition, wxSize(1200, 800));
        window->showMessage = [this](const wxString& text, const wxString& caption) {
            messages.push_back((caption + ": " + text).ToStdString());
        };
        window->showAutoSetupMessage = window->showMessage;
        window->Show();
        VQ::Testing::PumpUntil([&] { return window->IsShownOnScreen(); });
        VQ::Testing::PumpEvents();
    }
};

// The user asks for the automatic set-up and one allocation of its analysis
// fails (the first ones, some between, the last): the set-up's box says
// "Out of memory!", nothing leaves the window, and the next set-up analyses
// the portrait again and writes its colours, with no message.
TEST_F(SetUpWindow, AnAnalysisOutOfMemoryIsToldAndTheNextSetUpAnalysesAgain)
{
    ASSERT_TRUE(VQ::Testing::MarkPoolWorkers());
    OpenPortrait();
    window->RunAutoSetup();
    messages.clear();
    const int before = watched->analyses;
    ASSERT_GE(before, 1);
    gRefusal.counted = 0;
    window->RunAutoSetup();
    const long counted = gRefusal.counted.load();
    ASSERT_GT(counted, 10);
    ASSERT_TRUE(messages.empty());
    const auto dark = Set().GetColour(kDarkColor);
    std::vector<long> chosen{1, 2, 3, counted / 4, counted / 2, 3 * counted / 4, counted - 1};
    for (const long k : chosen) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(counted));
        messages.clear();
        Set().SetColour({0.5, 0.5, 0.5}, kDarkColor);
        gRefusal.counted = 0;
        gRefusal.refused = 0;
        gRefusal.refuseAt = k;
        EXPECT_NO_THROW(window->RunAutoSetup());
        gRefusal.refuseAt = 0;
        if (gRefusal.refused.load() == 0 && k == counted - 1)
            continue;
        ASSERT_EQ(gRefusal.refused.load(), 1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "Velura Error: Out of memory!");
        EXPECT_FALSE(watched->autoMaskDone) << "the automatic mask is still to be set up";
        EXPECT_FALSE(watched->autoSetupDone) << "the automatic set-up is still to be done";
        messages.clear();
        const int analyses = watched->analyses;
        EXPECT_NO_THROW(window->RunAutoSetup());
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(watched->analyses, analyses + 1);
        EXPECT_TRUE(watched->autoMaskDone);
        EXPECT_EQ(Set().GetColour(kDarkColor), dark) << "the colours of the portrait's own analysis";
    }
}

} // namespace
