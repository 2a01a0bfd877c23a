// The update check end to end against a loopback server: the request on the
// HTTP worker, the hand-over to the user-interface side, the boxes the user
// reads (through the application's message-box presenter) and the pages
// offered (through its browser launcher). Nothing is ever downloaded: the
// server sees the release list asked for and nothing else.
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/AppAbout.h"
#include "ui/MessageBox.h"
#include "host/HttpClient.h"
#include "test_http_server.h"
#include "ui/UpdateDialog.h"

using namespace VQ::About;
using velura_test::LoopbackServer;

namespace {

struct Box {
    std::string text, caption;
    long style;
};

// Records the boxes and the pages; answers Yes (or No) to every question.
class Presenters {
public:
    // The hooks are global to the program, so one Presenters is alive at a time, and it must
    // outlive the dialog whose boxes it records.
    explicit Presenters(int answer = wxID_YES)
    {
        VQ::SetMessageBoxPresenter([this, answer](wxWindow*, const wxString& text, const wxString& caption, long style) {
            std::lock_guard lock(m);
            boxes.push_back({text.utf8_string(), caption.utf8_string(), style});
            // wxYES_NO is two bits, and either marks a question. A plain notice gets wxID_OK
            // whatever the answer chosen.
            return (style & wxYES_NO) ? answer : wxID_OK;
        });
        VQ::SetUrlLauncher([this](const std::string& url) {
            std::lock_guard lock(m);
            pages.push_back(url);
            return true;
        });
    }
    ~Presenters()
    {
        // The hooks capture this, so they go before the lists they write to.
        VQ::SetMessageBoxPresenter(nullptr);
        VQ::SetUrlLauncher(nullptr);
    }
    std::mutex m;
    std::vector<Box> boxes;
    std::vector<std::string> pages;
};

UpdateSettings Loopback(const LoopbackServer& server, const std::string& path = "/releases.json")
{
    UpdateSettings s;
    s.scheme = "http";
    s.server = "127.0.0.1";
    s.port = server.Port();
    s.path = path;
    return s;
}

UpdateProduct App(Version v = {6, 0, 2, 0})
{
    return {"velura", "_LR", v};
}

// Starts a check and evaluates it as the about box's idle handler would.
void RunCheck(UpdateDialog& dialog)
{
    // The request runs on another thread; the loop waits up to 3000 x 10 ms, thirty seconds, for
    // its result.
    dialog.StartUpdateCheck();
    for (int i = 0; i < 3000 && !dialog.ResultReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Leaves only this helper, not the test, so callers check the number of boxes before they
    // index into them.
    ASSERT_TRUE(dialog.ResultReady());
    // The boxes are shown from this call, on the calling thread. It also uses the result up, which
    // lets one dialog run check after check.
    dialog.PollUpdateResult();
    EXPECT_FALSE(dialog.ResultReady());
}

// The second entry is newer, 6.0.9, but carries another suffix than the product's "_LR", so
// offering 6.0.3 shows that the filter comes before the choice of the newest.
const char* kList603 = "{\"windows\": [{\"url\": \"www.tessaray.com/files/velura_603_LR.zip\"}, "
                       "{\"url\": \"www.tessaray.com/files/velura_609_PS.zip\"}]}";

} // namespace

TEST(UpdateCheck, NewerVersionIsOfferedAndOnlyItsPageOpened)
{
    LoopbackServer server;
    server.SetReleases(kList603);
    Presenters p;
    UpdateDialog dialog(App(), VQ::AppDialogServices(), Loopback(server));
    RunCheck(dialog);
    ASSERT_EQ(p.boxes.size(), 1u);
    EXPECT_EQ(p.boxes[0].caption, "Update");
    EXPECT_EQ(p.boxes[0].text, "Latest version: 6.0.3\nCurrent version: 6.0.2\n\nWould you like to download this update?");
    EXPECT_TRUE(p.boxes[0].style & wxYES_NO);
    ASSERT_EQ(p.pages.size(), 1u);
    EXPECT_EQ(p.pages[0], "https://www.tessaray.com/files/velura_603_LR.zip");
    // The check asked for the list and nothing else.
    auto hits = server.Hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "/releases.json");
    EXPECT_EQ(hits[0].userAgent, "Tessaray Connect/1.0");
}

TEST(UpdateCheck, NoOpensNothing)
{
    LoopbackServer server;
    server.SetReleases(kList603);
    Presenters p(wxID_NO);
    UpdateDialog dialog(App(), VQ::AppDialogServices(), Loopback(server));
    RunCheck(dialog);
    EXPECT_EQ(p.boxes.size(), 1u);
    EXPECT_TRUE(p.pages.empty());
}

TEST(UpdateCheck, MessagesOfTheOutcomes)
{
    LoopbackServer server;
    struct Case {
        const char* what;
        std::string list;
        Version current;
        std::string path;
        // One caption per box, in the order shown; lastText is compared with the last box only.
        std::vector<std::string> captions;
        std::string lastText;
    };
    // 6.0.3 beta1 scores 6000301, above both 6.0.2 beta4 (6000204) and 6.0.2 itself (6000299), so
    // the release is told it is up to date by rule and not by rank. A 7.0 is reported in its own
    // box and the update box still follows. A failed request or an empty answer reads "Unable to
    // contact"; an answer that is not a release list reads "Error reading".
    const Case cases[] = {
        {"same version", "{\"windows\": [{\"url\": \"x/velura_602_LR.zip\"}]}", {6, 0, 2, 0}, "/releases.json",
         {"Update"}, "Already up-to-date.\nCurrent version: 6.0.2"},
        {"beta for a beta", "{\"windows\": [{\"url\": \"x/velura_603b1_LR.zip\"}]}", {6, 0, 2, 4}, "/releases.json",
         {"Update"}, "Latest version: 6.0.3 beta1\nCurrent version: 6.0.2 beta4\n\nWould you like to download this update?"},
        {"beta not for a release", "{\"windows\": [{\"url\": \"x/velura_603b1_LR.zip\"}]}", {6, 0, 2, 0},
         "/releases.json", {"Update"}, "Already up-to-date.\nCurrent version: 6.0.2"},
        {"upgrade first", "{\"windows\": [{\"url\": \"x/velura_700_LR.zip\"}]}", {6, 0, 2, 0}, "/releases.json",
         {"Upgrade", "Update"}, "Already up-to-date.\nCurrent version: 6.0.2"},
        {"not found", "", {6, 0, 2, 0}, "/missing.json", {"Update"}, "Unable to contact tessaray.com"},
        {"empty answer", "", {6, 0, 2, 0}, "/empty", {"Update"}, "Unable to contact tessaray.com"},
        {"bad JSON", "{\"windows\": [", {6, 0, 2, 0}, "/releases.json", {"Update"}, "Error reading from tessaray.com"},
        {"no list", "{\"linux\": []}", {6, 0, 2, 0}, "/releases.json", {"Update"}, "Error reading from tessaray.com"},
    };
    for (const auto& c : cases) {
        server.SetReleases(c.list);
        // Made anew for each case, so the counts start at zero, and before the dialog, so it is
        // destroyed after it.
        Presenters p(wxID_NO);
        UpdateDialog dialog(App(c.current), VQ::AppDialogServices(), Loopback(server, c.path));
        RunCheck(dialog);
        // A wrong count ends the test, because the loop below indexes both lists together; a wrong
        // text lets the remaining cases run.
        ASSERT_EQ(p.boxes.size(), c.captions.size()) << c.what;
        for (size_t i = 0; i < c.captions.size(); ++i)
            EXPECT_EQ(p.boxes[i].caption, c.captions[i]) << c.what;
        EXPECT_EQ(p.boxes.back().text, c.lastText) << c.what;
    }
}

TEST(UpdateCheck, UpgradeYesOpensTheHomePage)
{
    LoopbackServer server;
    server.SetReleases("{\"windows\": [{\"url\": \"x/velura_700_LR.zip\"}, {\"url\": \"x/velura_604_LR.zip\"}]}");
    Presenters p(wxID_YES);
    UpdateDialog dialog(App(), VQ::AppDialogServices(), Loopback(server));
    RunCheck(dialog);
    ASSERT_EQ(p.boxes.size(), 2u);
    EXPECT_EQ(p.boxes[0].text, "Latest version: 7.0\nCurrent version: 6.0.2\n\nPaid upgrade is available.\n\n"
                               "Would you like to visit tessaray.com?");
    // The upgrade opens the home page and not its own zip address; the update opens its file. The
    // order is that of the boxes.
    EXPECT_EQ(p.pages, (std::vector<std::string>{"https://www.tessaray.com/", "https://x/velura_604_LR.zip"}));
}

// The server's notes may run to any length: each question goes to the box
// apart from them, for the box to keep in sight beside its buttons.
TEST(UpdateCheck, EachQuestionGoesToTheBoxApartFromTheNotes)
{
    LoopbackServer server;
    server.SetReleases("{\"windows\": [{\"url\": \"x/velura_700_LR.zip\", \"upgrade\": \"New engine.\"}, "
                       "{\"url\": \"x/velura_604_LR.zip\", \"update\": \"Faster.\"}]}");
    Presenters p(wxID_NO);
    struct Asked {
        std::string text, question;
    };
    std::vector<Asked> asked;
    DialogServices services = VQ::AppDialogServices();
    // Replaced in a copy, so the other services stay the application's. The null check on question
    // is needed because a std::string can't be made from a null pointer.
    services.showMessageBox = [&](wxWindow*, const char* text, const char*, uint32_t, const char* question) {
        asked.push_back({text, question ? question : "(none)"});
        // An answer that opens no page, as the last check of this test confirms.
        return 3;
    };
    UpdateDialog dialog(App(), services, Loopback(server));
    RunCheck(dialog);
    ASSERT_EQ(asked.size(), 2u);
    // The server's note takes the place of "Paid upgrade is available.", the line used when an
    // entry has none.
    EXPECT_EQ(asked[0].text, "Latest version: 7.0\nCurrent version: 6.0.2\n\nNew engine.");
    EXPECT_EQ(asked[0].question, "Would you like to visit tessaray.com?");
    EXPECT_EQ(asked[1].text, "Latest version: 6.0.4\nCurrent version: 6.0.2\n\nFaster.");
    EXPECT_EQ(asked[1].question, "Would you like to download this update?");
    EXPECT_TRUE(p.pages.empty());
}

TEST(UpdateCheck, TransportFailuresCannotContact)
{
    LoopbackServer server;
    auto& session = VQ::GetHttpSession();
    // The session is shared by the whole program, so its limits are saved here and put back after
    // the loop.
    const auto saved = session.GetLimits();
    auto limits = saved;
    // /slow holds its answer, and 300 ms makes that request fail long before RunCheck's thirty
    // seconds are up.
    limits.transferTimeout = std::chrono::milliseconds(300);
    session.SetLimits(limits);
    // Taken by value, so the second pass can swap its port for one that refuses connections: one
    // case times out, the other never connects.
    for (UpdateSettings s : {Loopback(server, "/slow"), Loopback(server)}) {
        if (s.path == "/releases.json")
            s.port = LoopbackServer::RefusedPort();
        Presenters p;
        UpdateDialog dialog(App(), VQ::AppDialogServices(), s);
        RunCheck(dialog);
        ASSERT_EQ(p.boxes.size(), 1u);
        EXPECT_EQ(p.boxes[0].text, "Unable to contact tessaray.com");
    }
    session.SetLimits(saved);
    server.ReleaseSlow();
}

TEST(UpdateCheck, AFailedCheckDoesNotReuseAnEarlierList)
{
    // The state keeps the last list between checks of one about box; a later
    // check that fails must say so, not offer the old list again.
    LoopbackServer server;
    server.SetReleases(kList603);
    Presenters p(wxID_NO);
    UpdateDialog dialog(App(), VQ::AppDialogServices(), Loopback(server));
    RunCheck(dialog);
    // The list itself stays set on the server; only the status changes, so a stale offer would
    // show as a second copy of the first box.
    server.SetReleasesStatus(503);
    RunCheck(dialog);
    ASSERT_EQ(p.boxes.size(), 2u);
    EXPECT_EQ(p.boxes[0].caption, "Update");
    EXPECT_EQ(p.boxes[1].text, "Unable to contact tessaray.com");
    server.SetReleasesStatus(200);
    RunCheck(dialog);
    ASSERT_EQ(p.boxes.size(), 3u);
    EXPECT_EQ(p.boxes[2].text, p.boxes[0].text);
}

TEST(UpdateCheck, AnAnswerAfterTheDialogHasGoneIsDropped)
{
    LoopbackServer server;
    Presenters p;
    {
        UpdateDialog dialog(App(), VQ::AppDialogServices(), Loopback(server, "/slow"));
        dialog.StartUpdateCheck();
        // The dialog may go only once the request has reached the server; earlier, there would be
        // no answer in flight to drop.
        while (server.Hits().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.ReleaseSlow();
    // A request queued behind the check completes after it.
    std::promise<void> done;
    // The marker's callback captures done by reference, so the wait below also keeps done alive
    // until the worker has used it.
    auto marker = std::make_shared<VQ::HttpRequestFunction>(
        VQ::HttpRequest::Endpoint("127.0.0.1", "/empty", "http", server.Port()),
        [&](const VQ::HttpRequest&) { done.set_value(); });
    ASSERT_TRUE(VQ::GetHttpSession().Submit(marker));
    done.get_future().get();
    EXPECT_TRUE(p.boxes.empty());
}

TEST(UpdateCheck, WithoutAProductIdThereIsNoCheck)
{
    UpdateDialog with(App(), VQ::AppDialogServices());
    EXPECT_TRUE(with.showCheckForUpdate);
    UpdateDialog without({"", "_LR", {6, 0, 2, 0}}, VQ::AppDialogServices());
    // The constructor turns the check off for an empty product id; feedback does not depend on it.
    EXPECT_FALSE(without.showCheckForUpdate);
    EXPECT_TRUE(without.showFeedback);
}

TEST(UpdateCheck, FeedbackOpensTheFeedbackPage)
{
    Presenters p;
    UpdateDialog dialog(App(), VQ::AppDialogServices(), UpdateSettings{});
    dialog.OnFeedback();
    EXPECT_EQ(p.pages, (std::vector<std::string>{"https://www.tessaray.com/support/feedback.php"}));
}

TEST(UpdateCheck, ReleaseListAddressIsASetting)
{
    UpdateSettings d;
    EXPECT_EQ(d.scheme, "https");
    EXPECT_EQ(d.server, "www.tessaray.com");
    EXPECT_EQ(d.path, "/downloads/releases.json");
    setenv("VELURA_RELEASES_URL", "http://127.0.0.1:9/list.json", 1);
    auto s = DefaultUpdateSettings();
    unsetenv("VELURA_RELEASES_URL");
    EXPECT_EQ(s.server, "127.0.0.1");
    EXPECT_EQ(s.port, 9);
    EXPECT_EQ(s.path, "/list.json");
    // The variable is read at each call, so removing it brings the built-in address back.
    EXPECT_EQ(DefaultUpdateSettings().server, "www.tessaray.com");
    // The version the check starts from is the product's.
    EXPECT_EQ(ParseVersionText("6.0.2").Score(), (Version{6, 0, 2, 0}).Score());
}
