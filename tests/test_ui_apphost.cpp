// The application host's window operations: the previous and next image
// buttons, moving between images with the viewer reset, closing the frame;
// and the swap of per-image parameter sets behind one live set object.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/core/AppParameters.h"
#include "app/ui/AppViewer.h"
#include "ui/MessageBox.h"
#include "support/ui/WxTestSupport.h"

using VQ::Host::App::Host;
using VQ::Host::App::Viewer;

namespace {

std::vector<std::string> Paths(int n)
{
    std::vector<std::string> p;
    for (int i = 0; i < n; ++i)
        p.push_back("/nowhere/image" + std::to_string(i) + ".png");
    return p;
}

// A frame whose panel holds a button row with Reset in it.
struct Window {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "host");
    wxPanel* panel = new wxPanel(frame);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    Window()
    {
        row->Add(new wxButton(panel, 5111, "Reset"), 0, wxALL, 5);
        panel->SetSizer(row);
    }
    ~Window()
    {
        frame->Destroy();
        VQ::Testing::PumpEvents();
    }
};

TEST(AppHostWindows, NavigationButtonsGoFirstIntoTheResetRow)
{
    struct Case {
        int images;
        uint64_t current;
        bool buttons, previousOn, nextOn;
    } cases[] = {{1, 0, false, false, false}, {2, 0, true, false, true}, {3, 1, true, true, true}, {3, 2, true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.images * 10 + int(c.current));
        Window w;
        Host host;
        host.AddImages(Paths(c.images));
        host.currentImage = c.current;
        host.AddNavigationButtons(w.frame);
        auto* previous = dynamic_cast<wxButton*>(w.frame->FindWindow(6006));
        auto* next = dynamic_cast<wxButton*>(w.frame->FindWindow(6007));
        if (!c.buttons) {
            EXPECT_EQ(previous, nullptr);
            EXPECT_EQ(w.row->GetItemCount(), 1u);
            continue;
        }
        ASSERT_NE(previous, nullptr);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(previous->GetLabel(), "<");
        EXPECT_EQ(next->GetLabel(), ">");
        ASSERT_EQ(w.row->GetItemCount(), 3u);
        EXPECT_EQ(w.row->GetItem(size_t(0))->GetWindow(), previous);
        EXPECT_EQ(w.row->GetItem(size_t(1))->GetWindow(), next);
        EXPECT_EQ(w.row->GetItem(size_t(0))->GetBorder(), 5);
        EXPECT_EQ(previous->IsEnabled(), c.previousOn);
        EXPECT_EQ(next->IsEnabled(), c.nextOn);
    }
}

TEST(AppHostWindows, SelectImageSwitchesEnablesAndResetsTheViewer)
{
    Window w;
    Host host;
    host.AddImages(Paths(3));
    host.ResizeParameterSets();
    auto* live = host.CurrentParameters();
    Viewer viewer(&host, live, nullptr);
    host.AddNavigationButtons(w.frame);
    auto* previous = w.frame->FindWindow(6006);
    auto* next = w.frame->FindWindow(6007);

    viewer.fit = 0;
    host.imageBoundsKnown = true;
    // The current image again changes nothing.
    host.SelectImage(&viewer, 0, previous, next);
    EXPECT_EQ(viewer.fit, 0);
    EXPECT_TRUE(host.imageBoundsKnown);

    host.SelectImage(&viewer, 2, previous, next);
    EXPECT_EQ(host.currentImage, 2u);
    EXPECT_EQ(viewer.fit, 1);
    EXPECT_FALSE(host.imageBoundsKnown);
    EXPECT_TRUE(previous->IsEnabled());
    EXPECT_FALSE(next->IsEnabled());
    EXPECT_EQ(host.CurrentParameters(), live);

    host.SelectImage(&viewer, 0, previous, nullptr);
    EXPECT_FALSE(previous->IsEnabled());
    // Past the list: nothing.
    host.SelectImage(&viewer, 7, previous, next);
    EXPECT_EQ(host.currentImage, 0u);
}

TEST(AppHostWindows, CloseWindowDestroysTheFrameAndForgetsTheOwner)
{
    Host host;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "main");
    host.frame = frame;
    host.messageParent = frame;
    host.CloseWindow();
    EXPECT_EQ(host.frame, nullptr);
    EXPECT_EQ(host.messageParent, nullptr);
    VQ::Testing::PumpEvents();
    EXPECT_EQ(wxTopLevelWindows.Find(frame), nullptr);
    host.CloseWindow();  // nothing left to close
}

// Host messages go to the application's box, owned by the main frame while
// there is one.
TEST(AppHostWindows, MessagesShowInABoxOwnedByTheFrame)
{
    Host host;
    host.UseMessageBoxes();
    std::vector<std::pair<wxWindow*, std::string>> shown;
    VQ::SetMessageBoxPresenter([&](wxWindow* parent, const wxString& text, const wxString& caption, long) {
        shown.emplace_back(parent, std::string(caption.utf8_str()) + ": " + std::string(text.utf8_str()));
        return wxID_OK;
    });
    auto* frame = new wxFrame(nullptr, wxID_ANY, "main");
    host.frame = host.messageParent = frame;
    host.AddMessage("a");
    host.AddMessage("b");
    host.FlushMessages();
    host.CloseWindow();
    host.ShowMessage("c", "Error", 1);
    VQ::SetMessageBoxPresenter(nullptr);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, frame);
    EXPECT_EQ(shown[0].second, "Error: a\nb");
    EXPECT_EQ(shown[1].first, nullptr);
    EXPECT_EQ(shown[1].second, "Error: c");
    VQ::Testing::PumpEvents();
}

// A host with a set per image: the window keeps one set object whose values
// follow the image shown; each image keeps its own values.
class PerImageHost : public Host {
public:
    bool HasParametersPerImage() const override { return true; }
    void DefineParameters(VQ::Host::App::Parameters& set) override
    {
        set.Add(VQ::Host::Param::MakeNumber({"Amount", "Amount"}, 10, 0, 100, 0));
    }
};

TEST(AppHostSets, PerImageSetsSwapBehindOneLiveObject)
{
    PerImageHost host;
    host.AddImages(Paths(3));
    host.ResizeParameterSets();
    auto* live = host.CurrentParameters();
    ASSERT_NE(live, nullptr);
    live->SetNumber(20, 0);
    host.SwitchParameters(1);
    EXPECT_EQ(host.CurrentParameters(), live);
    // A new image's set starts from the values shown when it was made.
    EXPECT_EQ(live->GetNumber(0), 20);
    live->SetNumber(70, 0);
    host.SwitchParameters(0);
    EXPECT_EQ(host.CurrentParameters(), live);
    EXPECT_EQ(live->GetNumber(0), 20);
    host.SwitchParameters(1);
    EXPECT_EQ(live->GetNumber(0), 70);
    ASSERT_EQ(host.parameterSets.size(), 3u);
    EXPECT_EQ(host.parameterSets[0]->GetNumber(0), 20);
    EXPECT_EQ(host.parameterSets[1].get(), live);
}

} // namespace

// A render holds the viewer lock while it reads the current image's
// parameters: the switch to another image waits until it lets go.
TEST(AppHostWindows, SelectImageWaitsForTheRenderHoldingTheViewer)
{
    Window w;
    Host host;
    host.AddImages(Paths(3));
    host.ResizeParameterSets();
    Viewer viewer(&host, host.CurrentParameters(), nullptr);
    std::atomic<bool> held{false}, release{false};
    uint64_t seen = 99;
    std::thread render([&] {
        std::lock_guard<std::recursive_mutex> lock(viewer.viewerLock);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = host.currentImage;
    });
    while (!held)
        std::this_thread::yield();
    // Gives a switch that does not wait the time to happen under the render.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release = true;
    });
    host.SelectImage(&viewer, 2, nullptr, nullptr);
    EXPECT_EQ(host.currentImage, 2u);
    render.join();
    releaser.join();
    EXPECT_EQ(seen, 0u);
}
