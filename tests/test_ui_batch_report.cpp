// The application's batch over photographs and a file OK cannot save over,
// its boxes the toolkit's real ones: the last box after OK says, in its
// title, its icon and its words, how many photographs were saved and which
// file was left and why; information where the user was told before and
// chose to save the others, an error where something they were not told of
// failed (a photograph another program removed meanwhile).
#include <gtest/gtest.h>
#include <wx/msgdlg.h>
// After the portable header, which it needs.
#include <wx/generic/msgdlgg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// The toolkit's headers before FreeImage's.
#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
#include "support/ImageFixtures.h"
#include "app/wx/ImageSaveBack.h"

using namespace VQ::Host::App;

namespace {

// A box as it stood on the screen.
struct Box {
    std::string title, words;  // words: the text as drawn, line breaks as spaces
    std::vector<std::string> texts;  // each text control's, as drawn
    long icon = 0;
    bool iconShown = false;
};

void Collect(wxWindow* w, Box& box)
{
    for (wxWindow* c : w->GetChildren()) {
        if (auto* t = dynamic_cast<wxStaticText*>(c); t && t->IsShownOnScreen()) {
            box.words += (box.words.empty() ? "" : " ") + t->GetLabelText().utf8_string();
            box.texts.push_back(t->GetLabelText().utf8_string());
        }
        if (dynamic_cast<wxStaticBitmap*>(c) && c->IsShownOnScreen())
            box.iconShown = true;
        Collect(c, box);
    }
}

// Whitespace aside: a box may break a line anywhere in a path.
std::string Squashed(const std::string& s)
{
    std::string out;
    for (const char ch : s)
        if (!std::isspace(static_cast<unsigned char>(ch)))
            out += ch;
    return out;
}

bool Says(const Box& box, const std::string& words)
{
    return Squashed(box.words).find(Squashed(words)) != std::string::npos;
}

// Reads each real box once it is on the screen, runs the test's step for
// it, and answers OK.
class Reader {
public:
    explicit Reader(std::function<void(size_t)> onBox) : onBox_(std::move(onBox))
    {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
        timer_.Start(30);
    }
    std::vector<Box> boxes;

private:
    void Tick()
    {
        for (wxWindow* w : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxGenericMessageDialog*>(w);
            if (!dialog || !dialog->IsModal() || !dialog->IsShownOnScreen())
                continue;
            Box box;
            box.title = dialog->GetTitle().utf8_string();
            box.icon = dialog->GetMessageDialogStyle() & (wxICON_ERROR | wxICON_WARNING | wxICON_INFORMATION |
                                                          wxICON_QUESTION);
            Collect(dialog, box);
            boxes.push_back(box);
            if (onBox_)
                onBox_(boxes.size() - 1);
            dialog->EndModal(wxID_OK);
            return;
        }
    }
    std::function<void(size_t)> onBox_;
    wxTimer timer_;
};

class BatchReport : public VQ::Testing::AppShellTest {};

TEST_F(BatchReport, TheLastBoxSaysWhatWasSavedAndWhatWasLeftAndWhy)
{
    struct Case {
        const char* name;
        bool goneAfterTheQuestion;  // another program removes b.png then
        std::string title;
        long icon;
        std::string saved;
    };
    const Case cases[] = {
        {"left as told", false, "Velura", wxICON_INFORMATION, "2 of the 3 images were saved."},
        {"and a failure not told", true, "Error", wxICON_ERROR, "1 of the 3 images was saved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        VQ::SetMessageBoxPresenter([this](wxWindow*, const wxString& text, const wxString& caption, long style) {
            return Answer(text, caption, style);
        });
        const std::string folder = temp_.File(c.name);
        std::filesystem::create_directories(folder);
        const std::string a = folder + "/a.png", pcx = folder + "/p.pcx", b = folder + "/b.png";
        VQ::Testing::WriteBandedPhoto(a, 0);
        VQ::Testing::WritePcx(pcx);
        VQ::Testing::WriteBandedPhoto(b, 1);
        const std::string why = SaveBackRefusal(pcx);
        ASSERT_FALSE(why.empty());
        SkinUIApp* frame = Start({a, pcx, b});
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return PreviewRendered(*frame); }, std::chrono::seconds(60)));
        // The boxes from here on are the toolkit's own.
        VQ::SetMessageBoxPresenter(nullptr);
        Reader reader([&](size_t box) {
            if (box == 0 && c.goneAfterTheQuestion)
                std::filesystem::remove(b);
        });
        Press(*frame, wxID_OK);
        ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(60)));

        ASSERT_EQ(reader.boxes.size(), 2u);
        const Box& question = reader.boxes[0];
        EXPECT_TRUE(Says(question, pcx + ": " + why)) << question.words;
        EXPECT_TRUE(Says(question, "Save the other images?")) << question.words;
        // The question in a text of its own, which the box keeps in sight
        // below the list.
        EXPECT_NE(std::find(question.texts.begin(), question.texts.end(), "Save the other images?"),
                  question.texts.end())
            << question.words;

        const Box& last = reader.boxes[1];
        EXPECT_EQ(last.title, c.title);
        EXPECT_EQ(last.icon, c.icon);
        EXPECT_TRUE(last.iconShown);
        EXPECT_TRUE(Says(last, c.saved)) << last.words;
        EXPECT_TRUE(Says(last, pcx + ": " + why)) << last.words;
        EXPECT_EQ(Says(last, "Unable to read " + b + ": the file cannot be opened"), c.goneAfterTheQuestion)
            << last.words;
        EXPECT_FALSE(Says(last, a)) << last.words;
        shell_.reset();
        VQ::Testing::PumpEvents();
    }
}

} // namespace
