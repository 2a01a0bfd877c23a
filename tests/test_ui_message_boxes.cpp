// Message boxes in real windows, on a laptop's 1366 x 768 screen and on a
// 1024 x 768 one (the program runs once on each). One after the other as
// OK's boxes come ("Save the other images?", then the error of a file that
// could not be saved): when a box is answered, the window it covered shows
// its own pixels again before the next box opens or any work goes on, not
// the box's leftovers or an unpainted rectangle. And every word of a box is
// drawn inside it, as it was given ("&" and all), and the box inside the
// screen, however long its paths and however many its lines; its question
// in sight beside the buttons.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
// After the portable header, which it needs.
#include <wx/generic/msgdlgg.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/ui/WxTestSupport.h"
#include "ui/MessageBox.h"

namespace {

const wxColour kPaint(200, 40, 40);

// Answers each box OK once it is on the screen, and remembers where the
// last one stood.
class Answerer {
public:
    // inspect, when given, looks at each box once it is on the screen.
    explicit Answerer(std::function<void(wxGenericMessageDialog&)> inspect = nullptr) : inspect_(std::move(inspect))
    {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
        timer_.Start(30);
    }
    int answered = 0;
    wxRect lastBox;

private:
    void Tick()
    {
        for (wxWindow* w : wxTopLevelWindows) {
            auto* box = dynamic_cast<wxGenericMessageDialog*>(w);
            if (!box || !box->IsModal() || !box->IsShownOnScreen())
                continue;
            // A moment on the screen first, as a user reads it.
            if (++ticks_ < 5)
                return;
            ticks_ = 0;
            lastBox = box->GetScreenRect();
            if (inspect_)
                inspect_(*box);
            ++answered;
            box->EndModal(wxID_OK);
            return;
        }
    }
    std::function<void(wxGenericMessageDialog&)> inspect_;
    wxTimer timer_;
    int ticks_ = 0;
};

class MessageBoxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame_ = new wxFrame(nullptr, wxID_ANY, "boxes", wxPoint(0, 0), wxSize(900, 700));
        panel_ = new wxPanel(frame_);
        panel_->SetBackgroundColour(kPaint);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel_, 1, wxEXPAND);
        frame_->SetSizer(sizer);
        frame_->Show();
        ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return panel_->IsShownOnScreen(); }));
        VQ::Testing::PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    void TearDown() override
    {
        frame_->Destroy();
        VQ::Testing::PumpEvents();
    }
    // The share of the panel's pixels inside screen rectangle r (its part
    // over the panel) that show the panel's own paint, read at once.
    double PaintedShare(const wxRect& r)
    {
        wxRect inside(panel_->ScreenToClient(r.GetPosition()), r.GetSize());
        inside.Intersect(wxRect(panel_->GetClientSize()));
        if (inside.IsEmpty())
            return 0;
        wxBitmap shot(inside.width, inside.height);
        {
            wxClientDC window(panel_);
            wxMemoryDC dc(shot);
            dc.Blit(0, 0, inside.width, inside.height, &window, inside.x, inside.y);
        }
        const wxImage im = shot.ConvertToImage();
        long painted = 0;
        for (int y = 0; y < inside.height; ++y)
            for (int x = 0; x < inside.width; ++x)
                painted += std::abs(im.GetRed(x, y) - kPaint.Red()) < 8 &&
                           std::abs(im.GetGreen(x, y) - kPaint.Green()) < 8 &&
                           std::abs(im.GetBlue(x, y) - kPaint.Blue()) < 8;
        return double(painted) / (double(inside.width) * inside.height);
    }
    wxFrame* frame_ = nullptr;
    wxPanel* panel_ = nullptr;
};

// The question is answered; at once, before the error box that follows it
// opens (nothing of the toolkit's own loop in between), the window shows its
// own paint where the question stood.
TEST_F(MessageBoxes, TheWindowShowsItselfAgainWhereABoxStoodBeforeTheNext)
{
    Answerer answers;
    const std::string list = "OK cannot save over these images and leaves them as they are:\n"
                             "/a/rather/long/path/to/the/photograph/that/cannot/be/saved.tif: the file holds 3 "
                             "pages, and only the first could be saved";
    EXPECT_EQ(VQ::ShowMessageBox(frame_, list.c_str(), "Velura", 0x1005, "Save the other images?"), 1);
    ASSERT_EQ(answers.answered, 1);
    const wxRect where = answers.lastBox;
    ASSERT_FALSE(where.IsEmpty());
    EXPECT_GT(PaintedShare(where), 0.99);
    EXPECT_EQ(VQ::ShowMessageBox(frame_, "Unable to save /a/b.jpg: the file is read-only", "Error", 0x2001), 1);
    EXPECT_EQ(answers.answered, 2);
    EXPECT_GT(PaintedShare(answers.lastBox), 0.99);
}

// What a box showed, read from its laid-out controls while it was on the
// screen.
struct Shown {
    wxString title;
    long style = 0;
    wxRect box, screen;
    bool icon = false;
    std::vector<int> buttons;
    wxString label;  // the text as its control holds it, lines and all
    // Each line's rectangle on the screen as the text control draws it
    // (its own text extents), and the rectangle it must lie in to be seen:
    // the box's inside, or the scrolled pane's visible part.
    std::vector<wxRect> lines;
    std::vector<wxRect> buttonRects;
    wxRect client, inside;
    bool scrolled = false;
    // Lines outside what is visible, with the pane at its start and then
    // scrolled to its end.
    std::vector<size_t> hiddenAtStart, hiddenAtEnd;
    // Lines broken after a '/' that the next folder (up to its own '/', or
    // the word's end) would have fitted after: with it the line would still
    // be no wider than the widest line.
    std::vector<wxString> roomLeft;
    // The question's own text control, where the box asks one: its text as
    // the control holds it, and its lines on the screen.
    bool asked = false;
    wxString questionLabel;
    std::vector<wxRect> questionLines;
    bool questionScrolls = false;
    // The width drawn for the question's first line, and the text extent of
    // that line as given.
    int questionDrawn = 0, questionMeasured = 0;
};

void Children(wxWindow* w, std::vector<wxWindow*>& out)
{
    for (wxWindow* c : w->GetChildren()) {
        out.push_back(c);
        Children(c, out);
    }
}

std::vector<wxString> Lines(const wxString& text)
{
    std::vector<wxString> lines;
    size_t start = 0;
    while (start <= text.length()) {
        size_t end = text.find('\n', start);
        if (end == wxString::npos)
            end = text.length();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The line rectangles of the text control on the screen now.
std::vector<wxRect> LineRects(wxStaticText& text)
{
    std::vector<wxRect> rects;
    wxPoint at = text.GetScreenPosition();
    for (const wxString& line : Lines(text.GetLabelText())) {
        const wxSize extent = text.GetTextExtent(line.empty() ? wxString(" ") : line);
        rects.emplace_back(at, wxSize(line.empty() ? 0 : extent.x, extent.y));
        at.y += extent.y;
    }
    return rects;
}

std::vector<size_t> Hidden(const std::vector<wxRect>& lines, const wxRect& inside)
{
    std::vector<size_t> hidden;
    for (size_t i = 0; i < lines.size(); ++i)
        if (!inside.Contains(lines[i]))
            hidden.push_back(i);
    return hidden;
}

// The width of the widest of lines.
int Widest(const std::vector<wxRect>& lines)
{
    int widest = 0;
    for (const wxRect& line : lines)
        widest = std::max(widest, line.width);
    return widest;
}

// Whether w lies in a scrolled window of the box.
bool InScrolledPart(wxWindow* w)
{
    for (wxWindow* p = w->GetParent(); p && !p->IsTopLevel(); p = p->GetParent())
        if (dynamic_cast<wxScrolledWindow*>(p))
            return true;
    return false;
}

wxString Unbroken(wxString s)
{
    s.Replace("\n", " ");
    return s;
}

// question: the question the box was given, whose control is told apart
// from the text's by its words.
Shown Inspect(wxGenericMessageDialog& box, const wxString& question)
{
    Shown s;
    s.title = box.GetTitle();
    s.style = box.GetMessageDialogStyle();
    s.box = box.GetScreenRect();
    s.screen = wxDisplay(0u).GetGeometry();
    std::vector<wxWindow*> all;
    Children(&box, all);
    wxStaticText* text = nullptr;
    wxScrolledWindow* pane = nullptr;
    for (wxWindow* w : all) {
        if (auto* t = dynamic_cast<wxStaticText*>(w); t && t->IsShownOnScreen()) {
            // Told apart by its words, whether its "&" shows or was taken
            // for a mnemonic.
            if (!question.empty() &&
                (Unbroken(t->GetLabelText()) == question || Unbroken(t->GetLabel()) == question)) {
                EXPECT_FALSE(s.asked) << "one question";
                s.asked = true;
                s.questionLabel = t->GetLabelText();
                s.questionLines = LineRects(*t);
                s.questionScrolls = InScrolledPart(t);
                s.questionDrawn = t->GetBestSize().x;
                s.questionMeasured = t->GetTextExtent(Lines(question)[0]).x;
                continue;
            }
            EXPECT_EQ(text, nullptr) << "one text control";
            text = t;
            s.label = t->GetLabelText();
        }
        if (auto* b = dynamic_cast<wxButton*>(w); b && b->IsShownOnScreen()) {
            s.buttons.push_back(b->GetId());
            s.buttonRects.push_back(b->GetScreenRect());
        }
        if (dynamic_cast<wxStaticBitmap*>(w) && w->IsShownOnScreen())
            s.icon = true;
        if (auto* p = dynamic_cast<wxScrolledWindow*>(w))
            pane = p;
    }
    const wxRect client(box.ClientToScreen(wxPoint(0, 0)), box.GetClientSize());
    s.client = client;
    if (!text)
        return s;
    s.scrolled = pane != nullptr && text->GetParent() == pane;
    s.inside = s.scrolled ? wxRect(pane->ClientToScreen(wxPoint(0, 0)), pane->GetClientSize()).Intersect(client)
                          : client;
    s.lines = LineRects(*text);
    const std::vector<wxString> lines = Lines(s.label);
    const int widest = Widest(s.lines);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].EndsWith("/"))
            continue;
        const wxString& next = lines[i + 1];
        const size_t slash = next.find('/');
        const wxString folder = slash != wxString::npos ? next.substr(0, slash + 1) : next.BeforeFirst(' ');
        if (text->GetTextExtent(lines[i] + folder).x <= widest)
            s.roomLeft.push_back(lines[i]);
    }
    s.hiddenAtStart = Hidden(s.lines, s.inside);
    // A question put at the text's end is found there, in its last lines.
    if (!s.asked && !question.empty()) {
        wxString tail;
        for (size_t i = lines.size(); i-- > 0;) {
            tail = tail.empty() ? lines[i] : lines[i] + " " + tail;
            if (tail.length() >= question.length()) {
                if (tail == question) {
                    s.questionLabel = question;
                    s.questionLines.assign(s.lines.begin() + long(i), s.lines.end());
                    s.questionScrolls = s.scrolled;
                }
                break;
            }
        }
    }
    if (s.scrolled) {
        int w = 0, h = 0;
        pane->GetVirtualSize(&w, &h);
        pane->Scroll(0, h);
        VQ::Testing::PumpEvents();
        s.hiddenAtEnd = Hidden(LineRects(*text), s.inside);
    }
    return s;
}

// Whether the text shown is the text given, word for word: the same
// characters in the same order, where the box may only have turned a space
// into a line break or broken a word by one. *breaks receives the character
// before each break made inside a word.
bool SameWords(const wxString& given, const wxString& shown, wxString* breaks)
{
    size_t g = 0, s = 0;
    while (g < given.length() && s < shown.length()) {
        if (given[g] == shown[s]) {
            ++g, ++s;
        } else if (shown[s] == '\n' && given[g] == ' ') {
            ++g, ++s;
        } else if (shown[s] == '\n' && g > 0 && given[g - 1] != ' ' && given[g - 1] != '\n') {
            *breaks += given[g - 1];
            ++s;
        } else {
            return false;
        }
    }
    return g == given.length() && s == shown.length();
}

wxString Utf8(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

// A number and its unit held together by a no-break space (the state
// folder's "(1.2 MB)") stay on one line wherever the box's lines break: one
// box of the message after a first word of every length from 0 to 119
// characters, each its own paragraph. With a plain space the same box
// breaks between them somewhere, which shows that the lengths reach a break.
TEST_F(MessageBoxes, ANumberStaysOnTheLineOfItsUnit)
{
    const std::string message = " Unable to save /media/lena/EOS_DIGITAL/DCIM/100CANON/IMG_0110.JPG: the program's state "
                                "folder /home/lena/.local/state/velura/rewrites has no room for its record of this save "
                                "(1.2\u00a0MB); make room there, or set VELURA_STATE_DIR to a folder with room, then "
                                "open the photograph again and press OK";
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "a no-break space" : "a plain space");
        std::string text;
        for (int length = 0; length < 120; ++length) {
            std::string paragraph = std::string(size_t(length), 'x') + message;
            if (!held)
                paragraph.replace(paragraph.find("\u00a0"), std::strlen("\u00a0"), " ");
            text += (length ? "\n" : "") + paragraph;
        }
        Shown shown;
        Answerer answers([&](wxGenericMessageDialog& box) { shown = Inspect(box, wxString()); });
        VQ::ShowMessageBox(frame_, text.c_str(), "Error", 0x2001);
        ASSERT_EQ(answers.answered, 1);
        int apart = 0;
        for (const wxString& line : Lines(shown.label))
            apart += line.EndsWith("(1.2") || line.EndsWith(Utf8("(1.2\u00a0"));
        const size_t whole = Lines(shown.label).size();
        ASSERT_GT(whole, 240u) << "the paragraphs are broken into lines";
        if (held)
            EXPECT_EQ(apart, 0) << shown.label;
        else
            EXPECT_GT(apart, 0);
    }
}

// Every word of a box, whatever its text, is inside it as it was given ("&"
// and all), the box inside the screen; its title, icon and buttons are the
// ones asked for. A deep camera-card path is broken at its slashes, each
// time at the last one that still fits; a word without one, where it must
// be; a list taller than the screen scrolls, to its last line, and the
// question asked after it stays in sight below it, beside the buttons.
TEST_F(MessageBoxes, EveryWordOfABoxIsInsideItOnALaptopScreen)
{
    const wxRect screen = wxDisplay(0u).GetGeometry();
    ASSERT_TRUE(screen.GetSize() == wxSize(1366, 768) || screen.GetSize() == wxSize(1024, 768))
        << "the test's own screen, " << screen.width << "x" << screen.height;

    const std::string card = "/media/lena/EOS_DIGITAL/DCIM/100CANON/2026-12-02_wedding_ceremony_second_shooter/IMG_0110.JPG";
    const std::string record = "/home/lena/.local/state/velura/rewrites/"
                               "dev-2049-ino-131077-velura-rewrite-evidence-of-IMG_0110.JPG.record";
    const std::string listed = "OK cannot save over these images and leaves them as they are:";
    const std::string recovery =
        listed + "\n" + card +
        ": an earlier save of this file was cut short, and its backup is no longer where it was kept (" +
        "/media/lena/EOS_DIGITAL/DCIM/100CANON/.IMG_0110.JPG.velura-old.Xq3v9Z): a moved or renamed folder holds "
        "it, and nothing is put back from there; once the file is as it should be, remove the program's record of "
        "that save, " + record + "; its previous contents are in "
        "/media/lena/EOS_DIGITAL/DCIM/100CANON-renamed/2026-12-02_wedding_ceremony_second_shooter/"
        ".IMG_0110.JPG.velura-old.Xq3v9Z";
    std::string many;
    for (int i = 0; i < 60; ++i)
        many += "\n" + card.substr(0, card.size() - 8) + "IMG_" + std::to_string(1000 + i) +
                ".NEF: a camera raw file, of which the program shows only its embedded preview, for viewing; to "
                "retouch the photograph, develop it in a raw converter into a 16-bit TIFF and open that";
    const std::string word(300, 'x');
    // Wider than either screen on one line (some 1600 pixels), its folders
    // of all lengths.
    const std::string deep = "/media/lena/EOS_DIGITAL/DCIM/100CANON/2026-12-02_wedding_ceremony_second_shooter/"
                             "selects/for_the_album_of_the_couple_and_their_families/a/retouched_by_hand/"
                             "final_versions_sent_to_the_couple_in_january/prints_for_the_studio_wall/IMG_0110.JPG";
    const std::string proofs = "/media/lena/Prints & Proofs/2026/IMG_0110.JPG";
    const std::string save = "Save the other images?";

    struct Case {
        const char* name;
        std::string text, caption;
        uint32_t flags;
        long icon;
        std::vector<int> buttons;
        bool scrolls;
        const char* breaksAfter;  // the only characters a word may break after
        std::string question;
    };
    const Case cases[] = {
        {"recovery", recovery, "Velura", 0x1005, wxICON_WARNING, {wxID_OK, wxID_CANCEL}, false, "/", save},
        {"sixty files", listed + many, "Error", 0x2001, wxICON_ERROR, {wxID_OK}, true, "/", ""},
        {"sixty files, and the question", listed + many, "Velura", 0x1005, wxICON_WARNING, {wxID_OK, wxID_CANCEL},
         true, "/", save},
        {"sixty files, and a question of many lines", listed + many, "Velura", 0x1005, wxICON_WARNING,
         {wxID_OK, wxID_CANCEL}, true, "/",
         "Save the other images? They are saved over in place, each through a temporary file in its own folder, "
         "and the files listed above are left as they are; the program keeps a backup of each photograph until "
         "its new contents are written whole, and puts it back at the next open if the save is cut short."},
        {"one long word", "Unable to read " + word + ": not an image file", "Error", 0x2001, wxICON_ERROR, {wxID_OK},
         false, nullptr, ""},
        {"short", "Unable to save /a/b.jpg: the file is read-only", "Error", 0x1, 0, {wxID_OK}, false, "", ""},
        {"a path wider than the screen", "Unable to save " + deep + ": the file is read-only", "Error", 0x2001,
         wxICON_ERROR, {wxID_OK}, false, "/", ""},
        {"an ampersand", listed + "\n" + proofs + ": the file holds 3 pages, and only the first could be saved",
         "Velura", 0x1005, wxICON_WARNING, {wxID_OK, wxID_CANCEL}, false, "/",
         "Save the other images of Prints & Proofs?"},
        {"a question alone", "", "Lightroom", 0x26, 0, {wxID_YES, wxID_NO, wxID_CANCEL}, false, "",
         "Do you want to install an editor preset for Lightroom & Co?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown;
        const wxString question = Utf8(c.question);
        Answerer answers([&](wxGenericMessageDialog& box) { shown = Inspect(box, question); });
        VQ::ShowMessageBox(frame_, c.text.c_str(), c.caption.c_str(), c.flags,
                           c.question.empty() ? nullptr : c.question.c_str());
        ASSERT_EQ(answers.answered, 1);

        EXPECT_EQ(shown.title, Utf8(c.caption));
        EXPECT_EQ(shown.style & (wxICON_WARNING | wxICON_ERROR | wxICON_INFORMATION | wxICON_QUESTION), c.icon);
        EXPECT_EQ(shown.icon, c.icon != 0);
        std::vector<int> buttons = shown.buttons, wanted = c.buttons;
        std::sort(buttons.begin(), buttons.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(buttons, wanted);

        EXPECT_TRUE(screen.Contains(shown.box)) << shown.box.x << "," << shown.box.y << " " << shown.box.width
                                                << "x" << shown.box.height;
        // With room left for a window manager's title bar, which the box's
        // own size does not count (some 40 pixels).
        EXPECT_LE(shown.box.height, screen.height - 40);
        wxString breaks;
        EXPECT_TRUE(SameWords(Utf8(c.text), shown.label, &breaks)) << shown.label;
        if (c.breaksAfter) {
            for (const wxUniChar ch : breaks)
                EXPECT_NE(wxString(c.breaksAfter).Find(ch), wxNOT_FOUND) << "broken after " << wxString(ch);
        }
        // A line broken at a '/' is broken at the last one that fits.
        EXPECT_TRUE(shown.roomLeft.empty()) << "the next folder fitted after " << shown.roomLeft[0];
        if (c.text.empty()) {
            EXPECT_TRUE(shown.label.empty()) << shown.label;
        } else {
            ASSERT_FALSE(shown.lines.empty());
        }
        // Every button is inside the box and the screen, and none covers a
        // line in sight (nor the pane the others scroll into).
        for (const wxRect& button : shown.buttonRects) {
            EXPECT_TRUE(shown.client.Contains(button) && screen.Contains(button))
                << button.x << "," << button.y << " " << button.width << "x" << button.height;
            for (size_t i = 0; i < shown.lines.size(); ++i) {
                if (shown.inside.Contains(shown.lines[i])) {
                    EXPECT_FALSE(shown.lines[i].Intersects(button)) << "line " << i;
                }
            }
            if (shown.scrolled) {
                EXPECT_FALSE(shown.inside.Intersects(button));
            }
        }
        EXPECT_EQ(shown.scrolled, c.scrolls);
        if (!c.scrolls) {
            EXPECT_TRUE(shown.hiddenAtStart.empty()) << shown.hiddenAtStart.size() << " of " << shown.lines.size()
                                                     << " lines hidden, the first " << shown.hiddenAtStart[0];
        } else {
            // Every line is in the pane's virtual rows: the first ones seen
            // at once, the last ones once it is scrolled to its end.
            for (size_t i = 0; i < shown.lines.size(); ++i)
                EXPECT_LE(shown.lines[i].GetRight(), shown.inside.GetRight()) << "line " << i;
            ASSERT_FALSE(shown.hiddenAtStart.empty());
            EXPECT_GT(shown.hiddenAtStart.front(), 5u);
            EXPECT_EQ(shown.hiddenAtStart.back(), shown.lines.size() - 1);
            ASSERT_FALSE(shown.hiddenAtEnd.empty());
            EXPECT_EQ(shown.hiddenAtEnd.front(), 0u);
            EXPECT_LT(shown.hiddenAtEnd.back(), shown.lines.size() - 5);
        }

        // The question, in a text of its own outside the scrolled part, every
        // line of it inside the box as the box first shows, below the text
        // and above the buttons that answer it; its "&" drawn.
        EXPECT_EQ(shown.asked, !c.question.empty());
        if (c.question.empty())
            continue;
        EXPECT_EQ(Unbroken(shown.questionLabel).utf8_string(), c.question);
        EXPECT_FALSE(shown.questionScrolls);
        ASSERT_FALSE(shown.questionLines.empty()) << "the question is nowhere in the box";
        for (const wxRect& line : shown.questionLines) {
            const wxRect visible = shown.questionScrolls ? shown.inside : shown.client;
            EXPECT_TRUE(visible.Contains(line) && screen.Contains(line))
                << "the question's line at " << line.x << "," << line.y << " " << line.width << "x" << line.height
                << " in sight at " << visible.x << "," << visible.y << " " << visible.width << "x" << visible.height;
            if (shown.scrolled) {
                EXPECT_GE(line.y, shown.inside.GetBottom());
            } else if (!shown.lines.empty()) {
                EXPECT_GT(line.y, shown.lines.back().GetBottom());
            }
            for (const wxRect& button : shown.buttonRects)
                EXPECT_LT(line.GetBottom(), button.y);
        }
        if (shown.questionLines.size() == 1) {
            EXPECT_NEAR(shown.questionDrawn, shown.questionMeasured, 2);
        }
    }
}

} // namespace
