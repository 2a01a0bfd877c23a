// The about box as a real wxWidgets dialog (needs a display; the test command
// gives a virtual one): which controls it has, the GPU switches recomposing
// the text, and "Check for Update" clicked in the running modal dialog
// reaching the user through the application's message boxes.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/ui/AppAbout.h"
#include "ui/MessageBox.h"
#include "test_http_server.h"
#include "ui/PluginAboutDialog.h"

using namespace VQ::About;

#if defined(__SANITIZE_ADDRESS__) && defined(VELURA_LSAN_SUPPRESSIONS)
// LeakSanitizer looks this function up by its unmangled name, hence extern "C", and reads its
// options from the string returned.
extern "C" const char* __lsan_default_options()
{
    // The two literals join at compile time, so the build must define the macro as a quoted
    // string.
    return "suppressions=" VELURA_LSAN_SUPPRESSIONS;
}
#endif

namespace {

class TestApp : public wxApp {
public:
    // wxApp's own OnInit parses the command line; this one skips that and opens no window, since
    // the tests build their dialogs themselves.
    bool OnInit() override { return true; }
};

// Starts the toolkit once for the program when a display is there.
class Toolkit : public testing::Environment {
public:
    void SetUp() override
    {
        // started stays false here, and NEED_DISPLAY then skips the tests instead of failing them.
        if (!std::getenv("DISPLAY"))
            return;
        // The instance must be set before wxEntryStart, which otherwise makes an application
        // object of its own. The toolkit owns it from here and wxEntryCleanup deletes it.
        wxApp::SetInstance(new TestApp);
        static char name[] = "test_update_about_dialog";
        char* argv[] = {name, nullptr};
        int argc = 1;
        started = wxEntryStart(argc, argv);
        // wxEntryStart only brings the library up; without wxEntry nothing calls OnInit, so it is
        // called by hand.
        if (started)
            wxTheApp->CallOnInit();
    }
    void TearDown() override
    {
        if (started) {
            // OnExit comes first because wxEntryCleanup destroys the application object.
            wxTheApp->OnExit();
            wxEntryCleanup();
        }
    }
    static inline bool started = false;
};
// The variable exists for its initializer: the environment is registered before main runs the
// tests, and GoogleTest deletes it.
const auto* const g_toolkit = testing::AddGlobalTestEnvironment(new Toolkit);

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the first toolkit call.
#define NEED_DISPLAY()                                                                                                 \
    if (!Toolkit::started)                                                                                             \
    GTEST_SKIP() << "needs a display (xvfb-run -a ...)"

UpdateProduct App()
{
    return {"velura", "_LR", {6, 0, 2, 0}};
}

std::vector<std::pair<int, int>> g_requests;
// Notes the switch states it is called with. Only a positive openCl reads as enabled, so both 0
// and -1 give "Disabled."
std::string Compose(int openCl, int cuda)
{
    g_requests.emplace_back(openCl, cuda);
    return "Velura Legacy 6.0.2\n\nOpenCL: " + std::string(openCl > 0 ? "Enabled." : "Disabled.");
}

void Click(wxWindow* dialog, int id, wxEventType type)
{
    // Setting a check box's value in code sends no event, so the tests send it themselves.
    // ProcessEvent runs the handler before it returns, and the results can be checked on the next
    // line.
    wxCommandEvent event(type, id);
    event.SetEventObject(dialog->FindWindow(id));
    dialog->GetEventHandler()->ProcessEvent(event);
}

} // namespace

TEST(AboutDialog, ControlsFollowTheFlags)
{
    NEED_DISPLAY();
    struct Case {
        const char* what;
        std::string productId;
        bool openCl, cuda;
    };
    const Case cases[] = {
        {"plain", "velura", false, false},
        {"no product id", "", false, false},
        {"OpenCL only", "velura", true, false},
        {"both switches", "", true, true},
    };
    for (const auto& c : cases) {
        PluginAboutDialog d({c.productId, "_LR", {6, 0, 2, 0}}, VQ::AppDialogServices(), Compose);
        d.showOpenClSwitch = c.openCl;
        d.showCudaSwitch = c.cuda;
        wxDialog* w = d.Build(nullptr, "About text", "About Velura");
        EXPECT_EQ(w->FindWindow(kIdCheckForUpdate) != nullptr, !c.productId.empty()) << c.what;
        EXPECT_NE(w->FindWindow(kIdFeedback), nullptr) << c.what;
        EXPECT_NE(w->FindWindow(wxID_OK), nullptr) << c.what;
        EXPECT_EQ(w->FindWindow(kIdEnableOpenCl) != nullptr, c.openCl) << c.what;
        EXPECT_EQ(w->FindWindow(kIdEnableCuda) != nullptr, c.cuda) << c.what;
        EXPECT_EQ(d.TextControl()->GetLabel(), "About text") << c.what;
        EXPECT_EQ(w->GetTitle(), "About Velura") << c.what;
        // An absent switch answers its stored value.
        d.SetCudaSwitch(false);
        EXPECT_FALSE(d.GetCudaSwitch()) << c.what;
        EXPECT_TRUE(d.GetOpenClSwitch()) << c.what;
    }
}

TEST(AboutDialog, UntickingASwitchRecomposesTheText)
{
    NEED_DISPLAY();
    g_requests.clear();
    PluginAboutDialog d(App(), VQ::AppDialogServices(), Compose);
    d.showOpenClSwitch = true;
    d.showCudaSwitch = true;
    // Stored before Build, so the CUDA box comes up unticked while OpenCL keeps its default of on.
    d.SetCudaSwitch(false);
    wxDialog* w = d.Build(nullptr, "Velura Legacy 6.0.2\n\nOpenCL: Enabled.", "About");
    auto* openCl = static_cast<wxCheckBox*>(w->FindWindow(kIdEnableOpenCl));
    auto* cuda = static_cast<wxCheckBox*>(w->FindWindow(kIdEnableCuda));
    ASSERT_TRUE(openCl && cuda);
    EXPECT_TRUE(openCl->GetValue());
    EXPECT_FALSE(cuda->GetValue());

    openCl->SetValue(false);
    Click(w, kIdEnableOpenCl, wxEVT_CHECKBOX);
    ASSERT_EQ(g_requests.size(), 1u);
    // Off is passed as -1 and on as 1. CUDA was off from the start, so this first request is -1,
    // -1.
    EXPECT_EQ(g_requests[0], std::make_pair(-1, -1));
    EXPECT_EQ(d.TextControl()->GetLabel(), "Velura Legacy 6.0.2\n\nOpenCL: Disabled.");

    cuda->SetValue(true);
    Click(w, kIdEnableCuda, wxEVT_CHECKBOX);
    ASSERT_EQ(g_requests.size(), 2u);
    // Both states go out with the request, not just the changed one: OpenCL is still -1, CUDA now
    // 1.
    EXPECT_EQ(g_requests[1], std::make_pair(-1, 1));
    // The switches are read after the window has closed, too.
    EXPECT_FALSE(d.GetOpenClSwitch());
    EXPECT_TRUE(d.GetCudaSwitch());
}

TEST(AboutDialog, CheckForUpdateInTheRunningDialog)
{
    NEED_DISPLAY();
    velura_test::LoopbackServer server;
    server.SetReleases("{\"windows\": [{\"url\": \"x/velura_603_LR.zip\"}]}");
    UpdateSettings s;
    s.scheme = "http";
    s.server = "127.0.0.1";
    s.port = server.Port();
    s.path = "/releases.json";
    UpdateDialog d(App(), VQ::AppDialogServices(), s);

    std::vector<std::string> texts;
    std::vector<wxWindow*> parents;
    // Runs inside the dialog's modal loop. EndModal is queued with CallAfter, so the handler that
    // asked gets its answer before the dialog closes.
    VQ::SetMessageBoxPresenter([&](wxWindow* parent, const wxString& text, const wxString&, long) {
        texts.push_back(text.utf8_string());
        parents.push_back(parent);
        // The user answers No and closes the about box.
        d.Window()->CallAfter([&d] { d.Window()->EndModal(wxID_OK); });
        return wxID_NO;
    });
    std::vector<std::string> pages;
    VQ::SetUrlLauncher([&](const std::string& url) {
        pages.push_back(url);
        return true;
    });
    wxDialog* w = d.Build(nullptr, "About", "About");
    // Clicked once the modal loop runs; the answer arrives on the HTTP worker
    // and is shown from the dialog's idle handler.
    w->CallAfter([w] { Click(w, kIdCheckForUpdate, wxEVT_BUTTON); });
    // Should the answer never come, the dialog still closes.
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [w](wxTimerEvent&) { w->EndModal(wxID_CANCEL); });
    // Twenty seconds. If the guard fires, ShowModal returns wxID_CANCEL and the wxID_OK check
    // below fails rather than the test hanging.
    guard.StartOnce(20000);
    const int result = w->ShowModal();
    guard.Stop();
    // Both hooks hold references to this test's locals, so they are taken out before those go.
    VQ::SetMessageBoxPresenter(nullptr);
    VQ::SetUrlLauncher(nullptr);
    EXPECT_EQ(result, wxID_OK);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Latest version: 6.0.3\nCurrent version: 6.0.2\n\nWould you like to download this update?");
    EXPECT_EQ(parents[0], w);
    EXPECT_TRUE(pages.empty());
}

TEST(AboutDialog, TheApplicationsAboutBox)
{
    NEED_DISPLAY();
    std::string shown, title;
    bool updateButton = false;
    // Reads the running box, then closes it as the user would.
    wxTheApp->CallAfter([&] {
        // ShowAppAbout makes the dialog itself and blocks until it closes, so this function is
        // queued beforehand and finds the box among the top-level windows.
        for (wxWindow* w : wxTopLevelWindows) {
            if (auto* about = dynamic_cast<AboutWxDialog*>(w)) {
                title = about->GetTitle().utf8_string();
                if (auto* text = dynamic_cast<wxStaticText*>(about->FindWindow("staticText")))
                    shown = text->GetLabel().utf8_string();
                updateButton = about->FindWindow(kIdCheckForUpdate) != nullptr;
                EXPECT_EQ(about->FindWindow(kIdEnableOpenCl), nullptr);
                EXPECT_EQ(about->FindWindow(kIdEnableCuda), nullptr);
                about->EndModal(wxID_OK);
            }
        }
    });
    const int switches = VQ::ShowAppAbout(nullptr, App(), "Velura Legacy");
    EXPECT_EQ(title, "Velura Legacy");
    // rfind from position 0 can only match at the start, so 0 means the text begins with this
    // line.
    EXPECT_EQ(shown.rfind("Velura Legacy 6.0.2\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("\n\nThis software uses the FreeImage open source image library."), std::string::npos);
    // The expected ending is 47 characters long, the line break counted as one.
    EXPECT_EQ(shown.substr(shown.size() - 47), "\nFreeImage is used under the FIPL, version 1.0.");
    EXPECT_TRUE(updateButton);
    // No switches: both answer their stored "on".
    EXPECT_EQ(switches, 4);

    // The GPU seam: status lines and switches given by the caller.
    VQ::AboutGpu gpu;
    // A switch that is off arrives as -1, so negative values choose the "Disabled." line.
    gpu.statusText = [](int openCl, int) { return openCl < 0 ? "\n\nOpenCL: Disabled." : "\n\nOpenCL: Enabled."; };
    gpu.showOpenCl = true;
    wxTheApp->CallAfter([&] {
        for (wxWindow* w : wxTopLevelWindows) {
            if (auto* about = dynamic_cast<AboutWxDialog*>(w)) {
                auto* box = static_cast<wxCheckBox*>(about->FindWindow(kIdEnableOpenCl));
                ASSERT_NE(box, nullptr);
                box->SetValue(false);
                Click(about, kIdEnableOpenCl, wxEVT_CHECKBOX);
                shown = static_cast<wxStaticText*>(about->FindWindow("staticText"))->GetLabel().utf8_string();
                about->EndModal(wxID_OK);
            }
        }
    });
    // The box without switches gave 4; with OpenCL unticked the result is 3.
    EXPECT_EQ(VQ::ShowAppAbout(nullptr, App(), "Velura Legacy", gpu), 3);
    EXPECT_NE(shown.find("\n\nOpenCL: Disabled.\n\nThis software"), std::string::npos) << shown;
}
