// The about box's GPU switches as the about text's status lines set them,
// and the box's answer from their final states; then the box itself, opened
// by the about selector through the test editor on a real display: its
// "Feedback" and "Check for Update" reach the user through the shared
// browser launcher and message boxes, the update check asking a loopback
// server.
#include <gtest/gtest.h>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
#include "ps/AboutSwitches.h"
#include "ps/ModalWindow.h"
#include "ps/PluginEntry.h"
#include "support/OpenCLTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "test_http_server.h"
#include "ui/AboutDialog.h"
#include "ui/MessageBox.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

TEST(AboutSwitches, TheStatusLinesDecide)
{
    struct Case {
        const char* name;
        std::string text;
        bool showOpenCL, openCL, showCUDA, cuda;
        int result;
    };
    const std::string head = "Velura 6.0.2";
    const Case cases[] = {
        {"both in use", head + "\n\nOpenCL: Enabled.\n\nCUDA: Enabled: compute capability 8.6.", true, true, true, true, 4},
        {"OpenCL off by its settings, no CUDA line",
         head + "\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt", true, false, false, true, 3},
        {"CUDA off by its settings",
         head + "\n\nCUDA: Disabled CUDA device: See VQ_CUDA_Devices.txt", false, true, true, false, 2},
        {"CUDA without a driver", head + "\n\nCUDA: Missing driver.", false, true, false, true, 4},
        {"Enabled on a later line", head + "\n\nCUDA: Missing driver.\nEnabled", false, true, false, true, 4},
        {"OpenCL needs the exact word", head + "\n\nOpenCL: Enabled but slow", false, true, false, true, 4},
        {"no markers", head, false, true, false, true, 4},
    };
    for (const Case& c : cases) {
        GpuSwitches s;
        SetGpuSwitchesFromText(s, c.text.c_str());
        EXPECT_EQ(s.showOpenCL, c.showOpenCL) << c.name;
        EXPECT_EQ(s.openCL, c.openCL) << c.name;
        EXPECT_EQ(s.showCUDA, c.showCUDA) << c.name;
        EXPECT_EQ(s.cuda, c.cuda) << c.name;
        EXPECT_EQ(AboutResult(s), c.result) << c.name;
    }
}

TEST(AboutSwitches, ABackEndNotOfferedStaysHidden)
{
    GpuSwitches s;
    SetGpuSwitchesFromText(s, "\n\nOpenCL: Enabled.\n\nCUDA: Enabled", false, false);
    EXPECT_FALSE(s.showOpenCL);
    EXPECT_FALSE(s.showCUDA);
    SetGpuSwitchesFromText(s, nullptr);
    EXPECT_FALSE(s.showOpenCL);
    EXPECT_FALSE(s.showCUDA);
}

// Switching the shown OpenCL switch on before OK: 4, the hidden CUDA
// switch keeping its initial state.
TEST(AboutSwitches, TheAnswerFollowsTheFinalStates)
{
    GpuSwitches s;
    SetGpuSwitchesFromText(s, "x\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt");
    EXPECT_EQ(AboutResult(s), 3);
    s.openCL = true;
    EXPECT_EQ(AboutResult(s), 4);
    s.openCL = false;
    s.cuda = false;
    EXPECT_EQ(AboutResult(s), 1);
}

namespace {

struct Box {
    std::string text, caption;
    bool yesNo = false;
    wxWindow* parent = nullptr;
};

// What the user met while the about box ran: the message boxes (answered
// with answer) and the pages the browser was asked to open.
struct User {
    int answer = wxID_NO;
    std::vector<Box> boxes;
    std::vector<std::string> pages;
    User()
    {
        VQ::SetMessageBoxPresenter([this](wxWindow* parent, const wxString& text, const wxString& caption, long style) {
            boxes.push_back({text.utf8_string(), caption.utf8_string(), (style & wxYES_NO) != 0, parent});
            return answer;
        });
        VQ::SetUrlLauncher([this](const std::string& url) {
            pages.push_back(url);
            return true;
        });
    }
    ~User()
    {
        VQ::SetMessageBoxPresenter(nullptr);
        VQ::SetUrlLauncher(nullptr);
    }
};

void Click(wxWindow& window, int id, wxEventType type)
{
    wxWindow* control = window.FindWindow(id);
    ASSERT_NE(control, nullptr) << id;
    wxCommandEvent event(type, id);
    event.SetEventObject(control);
    window.GetEventHandler()->ProcessEvent(event);
}

// Runs the window's events until done says so (the update check's answer
// arrives on the HTTP worker and is shown when the window is idle), or for
// 20 s at most.
void RunUntil(const std::function<bool()>& done)
{
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    wxTimer poll;
    const wxLongLong end = wxGetLocalTimeMillis() + 20000;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (done() || wxGetLocalTimeMillis() > end)
            loop.ScheduleExit();
    });
    poll.Start(20);
    loop.Run();
    poll.Stop();
}

// Sends the about selector as the editor does; inside, the box is handled
// by use and then closed with OK. Answers the selector's result.
int16_t RunAbout(const std::function<void(wxDialog&)>& use)
{
    ModalAnswerHook() = [&](wxDialog& d) {
        use(d);
        return wxID_OK;
    };
    Document doc;
    doc.width = 5;
    doc.height = 3;
    doc.pixels.assign(45, 0);
    TestEditor editor(doc);
    editor.windowAnswer = 0;
    editor.Run(PluginSelectorCallback, filterSelectorAbout);
    ModalAnswerHook() = nullptr;
    return editor.result;
}

// The about box's own settings (the GPU lines open the drivers' devices)
// and its release list on the loopback server.
struct PluginAboutBox : testing::Test {
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv data{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    velura_test::LoopbackServer server;
    VQ::Testing::ScopedEnv releases{"VELURA_RELEASES_URL",
                                    "http://127.0.0.1:" + std::to_string(server.Port()) + "/releases.json"};
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run -a ...)";
    }
};

TEST_F(PluginAboutBox, FeedbackOpensTheMakersFeedbackPage)
{
    User user;
    bool feedback = false, update = false, ok = false;
    const int16_t result = RunAbout([&](wxDialog& d) {
        feedback = d.FindWindow(VQ::About::kIdFeedback) != nullptr;
        update = d.FindWindow(VQ::About::kIdCheckForUpdate) != nullptr;
        ok = d.FindWindow(wxID_OK) != nullptr;
        Click(d, VQ::About::kIdFeedback, wxEVT_BUTTON);
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(feedback);
    EXPECT_TRUE(update);
    EXPECT_TRUE(ok);
    ASSERT_EQ(user.pages.size(), 1u);
    EXPECT_EQ(user.pages[0], "https://www.tessaray.com/support/feedback.php");
    EXPECT_TRUE(user.boxes.empty());
}

// "Check for Update" asks the loopback server; the plug-in's release is the
// one named "_PS", compared with its version 6.0.2.
TEST_F(PluginAboutBox, CheckForUpdateAnswersThroughTheMessageBox)
{
    struct Case {
        const char* what;
        std::string releases;
        int status;
        int answer;
        std::vector<std::string> texts;
        std::vector<std::string> pages;
    };
    const std::string ps603 = "{\"url\": \"https://dl.example/velura_603_PS.zip\"}";
    const std::string lr610 = "{\"url\": \"https://dl.example/velura_610_LR.zip\"}";
    const std::string update = "Latest version: 6.0.3\nCurrent version: 6.0.2\n\nWould you like to download this update?";
    const Case cases[] = {
        {"a newer plug-in, declined", "{\"windows\": [" + ps603 + ", " + lr610 + "]}", 200, wxID_NO, {update}, {}},
        {"a newer plug-in, taken", "{\"windows\": [" + ps603 + "]}", 200, wxID_YES, {update},
         {"https://dl.example/velura_603_PS.zip"}},
        {"only the application is newer", "{\"windows\": [" + lr610 + "]}", 200, wxID_YES,
         {"Already up-to-date.\nCurrent version: 6.0.2"}, {}},
        {"not a release list", "[1, 2", 200, wxID_YES, {"Error reading from tessaray.com"}, {}},
        {"the server fails", "{}", 500, wxID_YES, {"Unable to contact tessaray.com"}, {}},
    };
    for (const Case& c : cases) {
        server.SetReleases(c.releases);
        server.SetReleasesStatus(c.status);
        User user;
        user.answer = c.answer;
        wxWindow* about = nullptr;
        const int16_t result = RunAbout([&](wxDialog& d) {
            about = &d;
            Click(d, VQ::About::kIdCheckForUpdate, wxEVT_BUTTON);
            RunUntil([&] { return !user.boxes.empty(); });
        });
        EXPECT_EQ(result, 0) << c.what;
        ASSERT_EQ(user.boxes.size(), c.texts.size()) << c.what;
        for (size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(user.boxes[i].text, c.texts[i]) << c.what;
            EXPECT_EQ(user.boxes[i].caption, "Update") << c.what;
            EXPECT_EQ(user.boxes[i].parent, about) << c.what;
        }
        EXPECT_EQ(user.pages, c.pages) << c.what;
    }
}

// The switches beside the buttons: with an OpenCL device usable (PoCL) the
// OpenCL switch shows, on; unticking it recomposes the text and the box's
// answer switches OpenCL off in its settings file.
TEST_F(PluginAboutBox, TheSwitchesStillWork)
{
    if (!VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "no CPU OpenCL device (pocl-opencl-icd)";
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", folder.Path() + "/cache"};
    VQ::Testing::ScopedEnv device{"VELURA_OPENCL_DEVICE", "cpu"};
    User user;
    std::string before, after;
    bool shownOn = false;
    const int16_t result = RunAbout([&](wxDialog& d) {
        auto* text = d.FindWindow("staticText");
        ASSERT_NE(text, nullptr);
        before = text->GetLabel().utf8_string();
        auto* box = dynamic_cast<wxCheckBox*>(d.FindWindow(VQ::About::kIdEnableOpenCl));
        ASSERT_NE(box, nullptr);
        shownOn = box->GetValue();
        box->SetValue(false);
        Click(d, VQ::About::kIdEnableOpenCl, wxEVT_CHECKBOX);
        after = text->GetLabel().utf8_string();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(shownOn);
    EXPECT_NE(before.find("\n\nOpenCL: Enabled.\n"), std::string::npos) << before;
    EXPECT_NE(after.find("\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt"), std::string::npos) << after;
    EXPECT_NE(VQ::Testing::ReadText(folder.Path() + "/data/Tessaray/VQ_OpenCL_Devices.txt").find("\tEnabled = No\n"),
              std::string::npos);
    EXPECT_TRUE(user.boxes.empty());
    EXPECT_TRUE(user.pages.empty());
}

} // namespace
