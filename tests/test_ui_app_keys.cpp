// The keys the README lists, pressed through the display as a user presses
// them: at start-up, before anything was clicked, and after the snapshot
// buttons, each reaches its command wherever the toolkit put the focus; the
// text of a field nobody clicked into is never cut; and a click on the preset
// already chosen acts as the user means it. Real windows on the test
// command's display, keys and clicks through it.
#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ui/AppShellTest.h"
#include "support/ui/WxTestSupport.h"
#include "ui/ParamControls.h"
#include "ui/ParamFrame.h"
#include "ui/SkinUIBase.h"
#include "ui/ViewerPanel.h"

using namespace VQ::Host::App;
using VQ::Host::Param::kFormSmoothingAmount;
using VQ::Testing::PumpUntil;

namespace {

class Keys : public VQ::Testing::AppShellTest {
protected:
    // Started on the portrait, the first render done, the pointer over the
    // title of the first group box (without a window manager the keys go to
    // the window under it; over the preview, its motion would give it the
    // focus and hide where the window put it).
    SkinUIApp* StartAndSettle()
    {
        SkinUIApp* frame = Start({CopyOfPortrait("a.png")});
        if (!frame)
            return nullptr;
        frame->Raise();
        if (!Settle(*frame))
            return nullptr;
        frame->Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
            // The thumbnails' end comes as a menu event too.
            if (e.GetId() != VQ::Host::Param::kThumbnailsReadyId)
                received_.push_back(e.GetId());
            e.Skip();
        });
        MoveOver(FirstGroupBox(*frame), wxPoint(8, 4));
        return frame;
    }
    // Fitted and rendered: a fit still due would undo the first zoom.
    static bool Settle(SkinUIApp& frame)
    {
        return PumpUntil(
            [&] {
                Viewer& v = frame.viewer;
                return !v.fit && !v.IsRenderPending() && v.GetRenderRequest() == 0 && RepaintedPreview(frame);
            },
            std::chrono::seconds(120));
    }
    // The first window under parent (at any depth) that found accepts.
    static wxWindow* FindUnder(wxWindow* parent, const std::function<bool(wxWindow*)>& found)
    {
        for (wxWindow* w : parent->GetChildren()) {
            if (w->IsTopLevel())
                continue;
            if (found(w))
                return w;
            if (wxWindow* inner = FindUnder(w, found))
                return inner;
        }
        return nullptr;
    }
    static wxWindow* FirstGroupBox(SkinUIApp& frame)
    {
        return FindUnder(&frame, [](wxWindow* w) { return w->GetLabel() == "Smoothing Controls"; });
    }
    void MoveOver(wxWindow* w, const wxPoint& at)
    {
        ASSERT_NE(w, nullptr);
        sim_.MouseMove(w->GetScreenRect().GetPosition() + at);
        VQ::Testing::PumpEvents();
    }
    // A real click in the middle of a control.
    void Click(wxWindow* w)
    {
        ASSERT_NE(w, nullptr);
        const wxRect r = w->GetScreenRect();
        sim_.MouseMove(r.GetPosition() + wxPoint(r.width / 2, r.height / 2));
        VQ::Testing::PumpEvents();
        sim_.MouseClick();
        PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    // The commands one key press (with its modifiers) sent to the frame.
    std::vector<int> Press(int key, int modifiers)
    {
        received_.clear();
        sim_.Char(key, modifiers);
        PumpUntil([&] { return !received_.empty(); }, std::chrono::seconds(3));
        PumpEvents();
        return received_;
    }
    static void PumpEvents() { VQ::Testing::PumpEvents(); }

    wxTextCtrl* SmoothingField(SkinUIApp& frame)
    {
        return dynamic_cast<wxTextCtrl*>(FindUnder(&frame, [](wxWindow* w) {
            auto* v = dynamic_cast<VQ::Host::Param::ParamValidator*>(w->GetValidator());
            return v && v->GetIndex() == kFormSmoothingAmount && dynamic_cast<wxTextCtrl*>(w);
        }));
    }

    // The zoom keys as a US keyboard types them: "+" is Shift and "=".
    void ExpectZoomKeys(SkinUIApp& frame)
    {
        struct Key {
            int key, modifiers, command;
        } keys[] = {
            {'=', wxMOD_CONTROL | wxMOD_SHIFT, VQ::Host::Param::kCommandZoomIn},
            {'=', wxMOD_CONTROL, VQ::Host::Param::kCommandZoomIn},
            {'i', wxMOD_CONTROL, VQ::Host::Param::kCommandZoomIn},
            {WXK_NUMPAD_ADD, wxMOD_CONTROL, VQ::Host::Param::kCommandZoomIn},
            {'-', wxMOD_CONTROL, VQ::Host::Param::kCommandZoomOut},
            {WXK_NUMPAD_SUBTRACT, wxMOD_CONTROL, VQ::Host::Param::kCommandZoomOut},
        };
        for (const Key& k : keys) {
            SCOPED_TRACE(k.key * 100 + k.modifiers);
            const float before = frame.viewer.scale;
            const std::vector<int> got = Press(k.key, k.modifiers);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got.front(), k.command);
            if (k.command == VQ::Host::Param::kCommandZoomIn) {
                EXPECT_GT(frame.viewer.scale, before);
            } else {
                EXPECT_LT(frame.viewer.scale, before);
            }
        }
    }

    // Ctrl-Z takes back the last change of the settings, Ctrl-Y brings it again.
    void ExpectUndoRedoKeys(SkinUIApp& frame, double before, double after)
    {
        VQ::Host::Param::Parameters& live = *frame.EditedSet();
        ASSERT_EQ(live.GetNumber(kFormSmoothingAmount), after);
        EXPECT_EQ(Press('z', wxMOD_CONTROL), std::vector<int>{VQ::Host::Param::kCommandUndo});
        EXPECT_EQ(live.GetNumber(kFormSmoothingAmount), before);
        EXPECT_EQ(Press('y', wxMOD_CONTROL), std::vector<int>{VQ::Host::Param::kCommandRedo});
        EXPECT_EQ(live.GetNumber(kFormSmoothingAmount), after);
    }

    // Ctrl-X is File > Exit: the window closes and no field was cut.
    void ExpectExitKey(SkinUIApp& frame)
    {
        wxTextCtrl* field = SmoothingField(frame);
        ASSERT_NE(field, nullptr);
        const wxString text = field->GetValue();
        received_.clear();
        sim_.Char('x', wxMOD_CONTROL);
        PumpUntil([&] { return !received_.empty() || shell_->Frame() == nullptr; }, std::chrono::seconds(3));
        if (shell_->Frame()) {
            EXPECT_EQ(field->GetValue(), text);
        }
        EXPECT_EQ(received_, std::vector<int>{wxID_EXIT});
        EXPECT_TRUE(PumpUntil([&] { return shell_->Frame() == nullptr; }, std::chrono::seconds(30)));
        EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    }

    // A committed change of the smoothing amount, with its undo step, as the
    // field records one: nothing of the focus moves.
    static void ChangeSmoothing(SkinUIApp& frame, double value)
    {
        VQ::Host::Param::Parameters& live = *frame.EditedSet();
        live.RecordUndo(kFormSmoothingAmount);
        live.SetNumberRaw(value, kFormSmoothingAmount);
        frame.TransferDataToWindow();
    }

    wxUIActionSimulator sim_;
    std::vector<int> received_;
};

TEST_F(Keys, AtStartUpEveryKeyDoesItsCommand)
{
    SkinUIApp* frame = StartAndSettle();
    ASSERT_NE(frame, nullptr);
    ExpectZoomKeys(*frame);
    VQ::Host::Param::Parameters& live = *frame->EditedSet();
    const double before = live.GetNumber(kFormSmoothingAmount);
    ChangeSmoothing(*frame, before == 30 ? 35 : 30);
    ExpectUndoRedoKeys(*frame, before, before == 30 ? 35 : 30);
    ExpectExitKey(*frame);
}

TEST_F(Keys, AfterTheSnapshotButtonsEveryKeyDoesItsCommand)
{
    SkinUIApp* frame = StartAndSettle();
    ASSERT_NE(frame, nullptr);
    VQ::Host::Param::Parameters& live = *frame->EditedSet();
    const double stored = live.GetNumber(kFormSmoothingAmount);
    // Slot 1 keeps the settings; the smoothing then changes; Load brings
    // the stored settings back (and disables itself).
    Click(frame->FindWindow(VQ::Host::Param::kIdSnapshot1));
    ASSERT_EQ(frame->SelectedSnapshot(), 1);
    Click(frame->FindWindow(VQ::Host::Param::kIdSnapshotSave));
    ASSERT_TRUE(frame->viewer.HasSnapshot(1));
    const double changed = stored == 30 ? 35 : 30;
    ChangeSmoothing(*frame, changed);
    Click(frame->FindWindow(VQ::Host::Param::kIdSnapshotLoad));
    ASSERT_EQ(live.GetNumber(kFormSmoothingAmount), stored);
    ASSERT_FALSE(frame->FindWindow(VQ::Host::Param::kIdSnapshotLoad)->IsEnabled());
    MoveOver(FirstGroupBox(*frame), wxPoint(8, 4));
    ASSERT_TRUE(Settle(*frame));
    // Undo takes Load back.
    ExpectUndoRedoKeys(*frame, changed, stored);
    // The fields' new values may lay the column out anew, and a fitted view
    // then fits again: the zoom starts from the settled view.
    ASSERT_TRUE(Settle(*frame));
    ExpectZoomKeys(*frame);
    ExpectExitKey(*frame);
}

// A field the user clicked into keeps its own keys: Ctrl-X cuts there.
TEST_F(Keys, AFieldTheUserClickedIntoCutsItsText)
{
    SkinUIApp* frame = StartAndSettle();
    ASSERT_NE(frame, nullptr);
    wxTextCtrl* field = SmoothingField(*frame);
    ASSERT_NE(field, nullptr);
    Click(field);
    ASSERT_EQ(wxWindow::FindFocus(), field);
    field->SelectAll();
    const std::vector<int> got = Press('x', wxMOD_CONTROL);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(field->GetValue().empty()) << field->GetValue();
    EXPECT_NE(shell_->Frame(), nullptr);
}

// Clicking the highlighted preset again, after the sliders moved, applies it
// again: the sliders take its values once more.
TEST_F(Keys, ClickingTheChosenPresetAgainAppliesItAgain)
{
    SkinUIApp* frame = StartAndSettle();
    ASSERT_NE(frame, nullptr);
    wxListCtrl* list = frame->presetList;
    ASSERT_NE(list, nullptr);
    const long item = list->FindItem(-1, "Light Smoothing");
    ASSERT_GT(item, 0);
    wxRect r;
    ASSERT_TRUE(list->GetItemRect(item, r, wxLIST_RECT_ICON));
    // A click is over once its release has reached the window the list
    // draws its items in and what the list made of it has run: after a fixed
    // pause, a click that changes nothing is checked whether it came or not.
    ASSERT_FALSE(list->GetChildren().empty());
    wxWindow* items = list->GetChildren().front();
    auto releases = std::make_shared<int>(0);
    items->Bind(wxEVT_LEFT_UP, [releases](wxMouseEvent& e) {
        ++*releases;
        e.Skip();
    });
    auto clickAt = [&](const wxPoint& at) {
        sim_.MouseMove(items->ClientToScreen(at));
        PumpEvents();
        const int before = *releases;
        sim_.MouseClick();
        ASSERT_TRUE(PumpUntil([&] { return *releases > before; }, std::chrono::seconds(20)));
        PumpEvents();
    };
    auto clickItem = [&] { clickAt(wxPoint(r.x + r.width / 2, r.y + r.height / 2)); };
    VQ::Host::Param::Parameters& live = *frame->EditedSet();
    clickItem();
    ASSERT_EQ(live.GetText(VQ::Host::Param::kFormPreset), "Light Smoothing");
    // The preset's own value (its file says 15).
    const double preset = live.GetNumber(kFormSmoothingAmount);
    ASSERT_EQ(preset, 15.0);
    // Quickly (the toolkit makes it a double click) and after a while.
    for (int pause : {0, 800}) {
        SCOPED_TRACE(pause);
        ChangeSmoothing(*frame, 40);
        const size_t steps = live.UndoList().size();
        PumpUntil([] { return false; }, std::chrono::milliseconds(pause));
        clickItem();
        EXPECT_EQ(live.GetNumber(kFormSmoothingAmount), preset);
        EXPECT_EQ(live.UndoList().size(), steps + 1);
    }
    // A click beside the items changes nothing.
    ChangeSmoothing(*frame, 40);
    // Near the corner of the items' window, clear of GTK's scroll bars over
    // its edges, there is no item. (Its very corner is the scroll bar's: a
    // click there never reaches the list.)
    const wxSize inside = items->GetClientSize();
    const wxPoint beside(inside.x - 20, inside.y - 20);
    int where = 0;
    ASSERT_EQ(list->HitTest(beside, where), wxNOT_FOUND);
    clickAt(beside);
    EXPECT_EQ(live.GetNumber(kFormSmoothingAmount), 40.0);
}

} // namespace
