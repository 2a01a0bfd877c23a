// The skin window when the automatic set-up runs out of memory: the window
// says so in the set-up's box and stays usable, and the set-up runs again
// the next time it is asked for. This program replaces the global allocator
// so that one chosen allocation made inside the analysis (on any thread)
// fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "test_ui_skinui_fixture.h"

namespace {
// While open, allocations are counted; the one numbered gRefuseAt (from 1)
// fails.
std::atomic<bool> gWindow{false};
std::atomic<long> gCounted{0};
std::atomic<long> gRefuseAt{0};
std::atomic<long> gRefused{0};
// The C allocator behind the replacement operators, reached through pointers
// so that the pair reads as one allocator, not as new matched with free.
void* (*volatile gAllocate)(std::size_t) = &std::malloc;
void (*volatile gRelease)(void*) = &std::free;
} // namespace

void* operator new(std::size_t n)
{
    if (gWindow.load(std::memory_order_relaxed)) {
        const long k = gCounted.fetch_add(1) + 1;
        if (k == gRefuseAt.load()) {
            gRefused.fetch_add(1);
            throw std::bad_alloc();
        }
    }
    void* p = gAllocate(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
// Libraries loaded with the program (the toolkit, the image codecs) allocate
// with the nothrow form and free through the replaced delete: it must come
// from the same allocator.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return gAllocate(n ? n : 1); }
void operator delete(void* p) noexcept { gRelease(p); }
void operator delete(void* p, std::size_t) noexcept { gRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { gRelease(p); }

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
            Window() { gWindow = true; }
            ~Window() { gWindow = false; }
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
    OpenPortrait();
    window->RunAutoSetup();
    messages.clear();
    const int before = watched->analyses;
    ASSERT_GE(before, 1);
    gCounted = 0;
    window->RunAutoSetup();
    const long counted = gCounted.load();
    ASSERT_GT(counted, 10);
    ASSERT_TRUE(messages.empty());
    const auto dark = Set().GetColour(kDarkColor);
    std::vector<long> chosen{1, 2, 3, counted / 4, counted / 2, 3 * counted / 4, counted - 1};
    for (const long k : chosen) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(counted));
        messages.clear();
        Set().SetColour({0.5, 0.5, 0.5}, kDarkColor);
        gCounted = 0;
        gRefused = 0;
        gRefuseAt = k;
        EXPECT_NO_THROW(window->RunAutoSetup());
        gRefuseAt = 0;
        if (gRefused.load() == 0 && k == counted - 1)
            continue;
        ASSERT_EQ(gRefused.load(), 1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "Velura Error: Out of memory!");
        EXPECT_FALSE(watched->autoMaskDone) << "the automatic mask is still to be set up";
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
