// Message boxes in real windows, one after the other as OK's boxes come
// ("Save the other images?", then the error of a file that could not be
// saved): when a box is answered, the window it covered shows its own
// pixels again before the next box opens or any work goes on, not the box's
// leftovers or an unpainted rectangle.
#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
// After the portable header, which it needs.
#include <wx/generic/msgdlgg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/ui/WxTestSupport.h"
#include "ui/MessageBox.h"

namespace {

const wxColour kPaint(200, 40, 40);

// Answers each box OK once it is on the screen, and remembers where the
// last one stood.
class Answerer {
public:
    Answerer()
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
            ++answered;
            box->EndModal(wxID_OK);
            return;
        }
    }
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
    const std::string question = "OK cannot save over these images and leaves them as they are:\n"
                                 "/a/rather/long/path/to/the/photograph/that/cannot/be/saved.tif: the file holds 3 "
                                 "pages, and only the first could be saved\n\nSave the other images?";
    EXPECT_EQ(VQ::ShowMessageBox(frame_, question.c_str(), "Velura", 0x1005), 1);
    ASSERT_EQ(answers.answered, 1);
    const wxRect where = answers.lastBox;
    ASSERT_FALSE(where.IsEmpty());
    EXPECT_GT(PaintedShare(where), 0.99);
    EXPECT_EQ(VQ::ShowMessageBox(frame_, "Unable to save /a/b.jpg: the file is read-only", "Error", 0x2001), 1);
    EXPECT_EQ(answers.answered, 2);
    EXPECT_GT(PaintedShare(answers.lastBox), 0.99);
}

} // namespace
