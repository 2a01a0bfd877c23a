// The about box from the keyboard, in a real window: Return, and the
// keypad's Enter beside it, close it with OK, whatever buttons it shows and
// wherever the focus is, and Feedback opens the page only when it is clicked
// itself. The keys and clicks go through the X server, as a user's
// do.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <functional>

#include "support/ui/WxTestSupport.h"
#include "ui/AboutDialog.h"

namespace {

using VQ::About::AboutWxDialog;

class CountingAbout : public VQ::About::Dialog {
public:
    int feedback = 0;
    void OnFeedback() override { ++feedback; }
};

// Runs steps one after the other while the box is up modally, each once the
// one before answered true; after too long the box is closed with Cancel so
// that the test ends.
class Driver {
public:
    Driver(CountingAbout& about, std::vector<std::function<bool(AboutWxDialog&)>> steps)
        : about_(about), steps_(std::move(steps))
    {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
        timer_.Start(50);
        start_ = std::chrono::steady_clock::now();
    }
    size_t done = 0;

private:
    void Tick()
    {
        AboutWxDialog* box = about_.Window();
        if (!box || !box->IsModal() || !box->IsShownOnScreen())
            return;
        if (std::chrono::steady_clock::now() - start_ > std::chrono::seconds(30)) {
            timer_.Stop();
            box->EndModal(wxID_CANCEL);
            return;
        }
        while (done < steps_.size() && steps_[done](*box))
            ++done;
    }
    CountingAbout& about_;
    std::vector<std::function<bool(AboutWxDialog&)>> steps_;
    wxTimer timer_;
    std::chrono::steady_clock::time_point start_;
};

// The pointer over the box: with no window manager the keyboard goes to the
// window under it.
void PointAt(wxWindow& w, wxUIActionSimulator& sim)
{
    sim.MouseMove(w.GetScreenRect().GetPosition() + wxPoint(w.GetSize().x / 2, w.GetSize().y / 2));
    VQ::Testing::PumpEvents();
}

// The keys that press OK: the main keyboard's Return and the keypad's Enter.
struct EnterKey {
    int code;
    const char* name;
};
const EnterKey kEnterKeys[] = {{WXK_RETURN, "Return"}, {WXK_NUMPAD_ENTER, "KeypadEnter"}};

struct Shown {
    bool feedback;
    bool update;
    EnterKey key;
};

void PrintTo(const Shown& s, std::ostream* os)
{
    *os << (s.feedback ? "Feedback" : "NoFeedback") << (s.update ? "AndUpdate" : "") << "_" << s.key.name;
}

std::vector<Shown> EveryBoxAndKey()
{
    std::vector<Shown> all;
    for (const EnterKey& key : kEnterKeys)
        for (bool feedback : {true, false})
            for (bool update : {true, false})
                all.push_back({feedback, update, key});
    return all;
}

class AboutKeys : public ::testing::TestWithParam<Shown> {};

TEST_P(AboutKeys, ReturnClosesTheBoxWithOkAndLeavesFeedbackAlone)
{
    CountingAbout about;
    about.showFeedback = GetParam().feedback;
    about.showCheckForUpdate = GetParam().update;
    const int key = GetParam().key.code;
    wxUIActionSimulator sim;
    bool returned = false;
    wxWindow* focus = nullptr;
    Driver driver(about, {[&](AboutWxDialog& box) {
                              PointAt(box, sim);
                              focus = wxWindow::FindFocus();
                              sim.Char(key);
                              returned = true;
                              return true;
                          }});
    about.Show(nullptr, "Velura\n\nabout text", "About");
    ASSERT_TRUE(returned);
    ASSERT_NE(about.Window(), nullptr);
    EXPECT_EQ(about.Window()->GetReturnCode(), wxID_OK);
    EXPECT_EQ(about.feedback, 0);
    // The box opened with the focus on OK.
    EXPECT_EQ(focus, about.Window()->FindWindow(wxID_OK));
}

INSTANTIATE_TEST_SUITE_P(Buttons, AboutKeys, ::testing::ValuesIn(EveryBoxAndKey()));

// After the click the focus is on Feedback, whose own activation keys would
// open the page again: the key still presses OK.
class AboutFeedback : public ::testing::TestWithParam<EnterKey> {};

void PrintTo(const EnterKey& k, std::ostream* os)
{
    *os << k.name;
}

TEST_P(AboutFeedback, AClickOnFeedbackOpensThePageAndReturnThenCloses)
{
    CountingAbout about;
    const int key = GetParam().code;
    wxUIActionSimulator sim;
    Driver driver(about, {[&](AboutWxDialog& box) {
                              wxWindow* feedback = box.FindWindow(VQ::About::kIdFeedback);
                              if (!feedback)
                                  return false;
                              const wxRect r = feedback->GetScreenRect();
                              sim.MouseMove(r.GetPosition() + wxPoint(r.width / 2, r.height / 2));
                              VQ::Testing::PumpEvents();
                              sim.MouseClick();
                              return true;
                          },
                          [&](AboutWxDialog&) { return about.feedback == 1; },
                          [&](AboutWxDialog& box) {
                              PointAt(box, sim);
                              sim.Char(key);
                              return true;
                          }});
    about.Show(nullptr, "Velura\n\nabout text", "About");
    EXPECT_EQ(driver.done, 3u);
    ASSERT_NE(about.Window(), nullptr);
    EXPECT_EQ(about.Window()->GetReturnCode(), wxID_OK);
    EXPECT_EQ(about.feedback, 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, AboutFeedback, ::testing::ValuesIn(kEnterKeys));

} // namespace
