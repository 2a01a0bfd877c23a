// The parameter frame on a real window: undo steps of user changes, the
// host's reaction to a preset choice, the deferred preview refresh, and the
// viewer commands, with a small viewer that counts what it is asked to do.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/colourdata.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <memory>

#include "ui/ParamControls.h"
#include "ui/ParamFrame.h"
#include "ui/Viewer.h"
#include "ui/ViewerPanel.h"
#include "support/ui/ParamTestSupport.h"
#include "support/ui/WxTestSupport.h"

using namespace VQ::Host::Param;

namespace {

// The values are record positions, so they must follow the order of the Add calls in HostedSet.
// TestFrame numbers its rows in the same way, and its validators carry these numbers.
enum Index { kAmount = 0, kCount = 1, kPreset = 2, kShowMask = 3, kMode = 4, kDark = 5 };

// A set whose host reacts to the preset record as a plug-in does: the
// choice rewrites other records.
class HostedSet : public Parameters {
public:
    HostedSet()
    {
        Add(MakeNumber(Label("Amount"), 50, 0, 100, 0));
        Add(MakeInt(Label("Count"), 3, 1, 10, 0));
        // The preset is built as a local so that its three choices are in place before the set
        // receives it. Choice values count from 0, so "Strong" is 2.
        Parameter preset = MakeChoice(Label("Preset"), 0, kFlagNotifyHost);
        for (const char* s : {"None", "Soft", "Strong"})
            preset.AddChoice(Label(s), 0);
        Add(preset);
        // This flag is the difference from the "Mode" record below: a tick here is expected to
        // leave the viewer's update count alone, a tick on "Mode" to raise it.
        Add(MakeBool(Label("Show Mask"), false, kFlagNoRender));
        Add(MakeBool(Label("Mode"), false, 0));
        Add(MakeColour(Label("Dark"), {0.2, 0.3, 0.4}, 0));
    }
    // With hostReacts false, a preset choice is expected to skip NotifyHost and to be recorded
    // like any other single-record change.
    bool HostAction() override { return hostReacts; }
    // Writes straight into the records, past the controls, so a text field shows the new values
    // only if the frame transfers them after this call. Item 2 turns an amount of 50 into 80 and a
    // count of 3 into 7; items 0 and 1 rewrite nothing.
    void NotifyHost(int index) override
    {
        ++notified;
        lastNotified = index;
        if (index == kPreset && GetInt(kPreset) == 2) {
            (*this)[kAmount].value().d[0] = 80;
            (*this)[kCount].value().StoreInt(7);
        }
        nestingSeen = Nesting();
    }

    bool hostReacts = true;
    int notified = 0;
    int lastNotified = -1;
    int nestingSeen = -1;
};

// Stands in for the render worker: a render queued by UpdateView completes
// at the next idle pass unless a cancel discards it first.
class CountingViewer : public ViewerBase {
public:
    CountingViewer(Parameters* set, ViewerPanel* panel) : ViewerBase(set, panel) {}

    void HostIdle() override
    {
        // At most one render completes per call, however many UpdateView calls came before it,
        // because queued is a flag and not a counter.
        if (queued) {
            queued = false;
            ++renders;
        }
    }
    void UpdateView(wxRect&) override
    {
        // Counts the call even when there is nothing to render. A render is queued only if the
        // current snapshot is marked changed, and the mark is cleared as it is taken, so changed
        // == 0 together with updates == 1 tells a test that the change was picked up.
        ++updates;
        if (snapshots[current].changed) {
            snapshots[current].changed = 0;
            queued = true;
        }
    }
    void PaintView(wxRect&, wxDC&, int& status) override { status = 0; }
    int32_t GetImageWidth() override { return 0; }
    int32_t GetImageHeight() override { return 0; }
    bool GetPixel(float colour[4], int32_t, int32_t) override
    {
        colour[0] = colour[1] = colour[2] = colour[3] = 0;
        return false;
    }
    void MapPoint(int32_t x, int32_t y, int32_t& outX, int32_t& outY, bool) override
    {
        outX = x;
        outY = y;
    }
    void ShowHostMessages() override {}
    bool IsThreaded() override { return true; }
    // Reports the queue flag itself, so a render counts as pending from UpdateView until the next
    // HostIdle or CancelRender.
    bool IsRenderPending() override { return queued; }
    // Counts the request even with nothing queued. The discarded render is not added to renders,
    // and the changed mark is not set again, so a later UpdateView queues a new one only after the
    // snapshot has been marked changed once more.
    void CancelRender() override
    {
        ++cancels;
        queued = false;
    }
    void WaitRenderIdle() override {}
    bool ProgressChanged() override { return false; }

    bool queued = false;
    int renders = 0, updates = 0, cancels = 0;
};

class TestFrame : public ParamFrame {
public:
    // The order matters: the rows and the panel must exist before FindWindow can find the preview,
    // and the viewer takes the panel it found. The panel gets a bare pointer back, while the frame
    // owns the viewer.
    explicit TestFrame(HostedSet* set) : ParamFrame(set, nullptr, wxID_ANY, "frame")
    {
        auto* column = new wxBoxSizer(wxVERTICAL);
        auto* grid = new wxFlexGridSizer(3);
        // The loop counter is passed on as the record index, which is what lets ControlOf look up
        // a row with the Index values.
        for (size_t i = 0; i < set->Count(); ++i)
            AddParamRow(this, (*set)[i], i, grid);
        column->Add(grid, 0, wxALL, 0);
        BuildFramePanel(this, column, true, true);
        panel = dynamic_cast<ViewerPanel*>(FindWindow(kIdPreview));
        viewer = std::make_unique<CountingViewer>(set, panel);
        if (panel)
            panel->viewer = viewer.get();
    }
    // The viewer is a member and is destroyed before the base class destroys the child windows.
    // Without this reset the panel would hold a dangling pointer in between.
    ~TestFrame() override
    {
        if (panel)
            panel->viewer = nullptr;
    }
    // Replaces the real preview refresh with a count, so tests can tell a refresh that was merely
    // requested from one that was carried out.
    void RefreshPreview() override { ++refreshes; }
    ViewerBase* GetViewer() override { return viewer.get(); }

    // The control of a record, found through its validator.
    template <class T>
    T* ControlOf(int index)
    {
        // Searches direct children only and skips radio validators. The type test comes last, so
        // when a matching child is not a T the search goes on to the next child with the same
        // index. The result is null if none fits.
        for (wxWindow* w : GetChildren())
            if (auto* v = dynamic_cast<ParamValidator*>(w->GetValidator()))
                if (v->GetIndex() == static_cast<uint64_t>(index) && !dynamic_cast<RadioValidator*>(v))
                    if (T* t = dynamic_cast<T*>(w))
                        return t;
        return nullptr;
    }
    // Takes the record's first control and follows its validator to the linked slider. The record
    // must have a control; a record without a linked slider gives null.
    wxSlider* SliderOf(int index)
    {
        auto* v = dynamic_cast<ParamValidator*>(ControlOf<wxWindow>(index)->GetValidator());
        return v->GetLinkedSlider() ? dynamic_cast<wxSlider*>(v->GetLinkedSlider()->GetWindow()) : nullptr;
    }

    // The window tree owns the panel, so this is a plain pointer, and it is null if the preview
    // was not found.
    ViewerPanel* panel = nullptr;
    std::unique_ptr<CountingViewer> viewer;
    int refreshes = 0;
};

// The set is a member of the fixture and the frame works on its address, so the frame has to be
// gone before the fixture is destroyed. TearDown sees to that.
class UiFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        VQ::Testing::FailOnToolkitAsserts();
        wxValidator::SuppressBellOnError(true);
        // A fixed answer keeps the results independent of the keyboard's state on the test
        // machine.
        SetCapsLockQuery([] { return false; });
        // An empty presenter, so that rejected input shows nothing that would wait for a user.
        SetInputErrorPresenter([](wxWindow*, const wxString&, const wxString&, long) {});
        // As the application does at start-up: only windows that ask for
        // UI-update events get them.
        wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
        // Assigned before the first ASSERT, because TearDown runs even when SetUp fails and needs
        // the pointer to destroy the frame.
        frame = new TestFrame(&set);
        ASSERT_NE(frame->panel, nullptr);
        frame->Show();
        ASSERT_TRUE(VQ::Testing::PumpUntil([&] { return frame->IsShownOnScreen(); }));
        Settle();
    }
    void TearDown() override
    {
        // Destroy on a top-level window only schedules the deletion. The pump that follows carries
        // it out while the set is still alive and the test hooks are still installed.
        frame->Destroy();
        VQ::Testing::PumpEvents();
        // The mode and the two hooks are global to the process, so they are put back for the tests
        // that run after this one.
        wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_ALL);
        SetInputErrorPresenter(nullptr);
        SetCapsLockQuery(nullptr);
    }
    // Runs idle passes until the frame asks for nothing more, then starts
    // the counts afresh.
    void Settle()
    {
        // The number of passes is fixed at five; the loop does not check whether anything is still
        // pending.
        for (int i = 0; i < 5; ++i)
            VQ::Testing::PumpEvents();
        // Only the frame's and the viewer's counts are cleared. The undo history and the set's
        // notification count stay, so a test that settles halfway has to compare against a size it
        // saved.
        frame->refreshes = 0;
        frame->viewer->renders = frame->viewer->updates = frame->viewer->cancels = 0;
    }
    // ProcessEvent runs the handlers before it returns, so a test can check the outcome on the
    // next line without pumping events.
    void Command(int id)
    {
        wxCommandEvent e(wxEVT_MENU, id);
        e.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(e);
    }
    void Choose(int index, int item)
    {
        auto* choice = frame->ControlOf<wxChoice>(index);
        // SetSelection changes the control without sending an event, so the event a user's choice
        // would cause is sent by hand.
        choice->SetSelection(item);
        wxCommandEvent e(wxEVT_CHOICE, choice->GetId());
        // The toolkit offers a command event to a window's validator only if that window is the
        // event's object, so without this line the record would not be updated. Tick depends on
        // the same rule.
        e.SetEventObject(choice);
        e.SetInt(item);
        choice->GetEventHandler()->ProcessEvent(e);
    }
    void Tick(int index, bool value)
    {
        auto* box = frame->ControlOf<wxCheckBox>(index);
        // SetValue sends no event either, so the control is set first and the click event follows,
        // leaving the box and the event in agreement.
        box->SetValue(value);
        wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
        e.SetEventObject(box);
        e.SetInt(value);
        box->GetEventHandler()->ProcessEvent(e);
    }
    wxString TextOf(int index) { return frame->ControlOf<wxTextCtrl>(index)->GetValue(); }

    HostedSet set;
    TestFrame* frame = nullptr;
};

} // namespace

TEST_F(UiFrame, ShowingTransfersEveryRecordHidingDoesNot)
{
    EXPECT_EQ(TextOf(kAmount), "50.00");
    EXPECT_EQ(TextOf(kCount), "3");
    // A field that loses the focus commits its text: when the toolkit has
    // put the focus in the amount's field, hiding the frame would write the
    // shown 50 back over the value set below. The focus goes to a check box
    // first, and its loss is handled before the write.
    frame->ControlOf<wxCheckBox>(kShowMask)->SetFocus();
    VQ::Testing::PumpEvents();
    // A direct write to the record leaves the field at its old text. That gap is what lets the
    // test see which of Hide and Show does a transfer.
    set[kAmount].value().d[0] = 25;
    frame->Hide();
    EXPECT_EQ(TextOf(kAmount), "50.00");
    frame->Show();
    EXPECT_EQ(TextOf(kAmount), "25.00");
}

TEST_F(UiFrame, OneCommittedChangeIsOneUndoStep)
{
    VQ::Testing::EnterText(frame->ControlOf<wxTextCtrl>(kAmount), "30");
    EXPECT_EQ(set.GetNumber(kAmount), 30.0);
    ASSERT_EQ(set.UndoList().size(), 1u);
    // The step holds just the one record that changed; a preset choice, by contrast, stores the
    // whole set.
    EXPECT_EQ(set.UndoList()[0].size(), 1u);
    EXPECT_EQ(set.notified, 0);  // no host reaction for a plain record
    EXPECT_EQ(frame->viewer->snapshots[0].changed, 0);  // its render was queued
    EXPECT_EQ(frame->viewer->updates, 1);
    EXPECT_TRUE(frame->IsPreviewRefreshPending());

    Command(kIdUndo);
    EXPECT_EQ(set.GetNumber(kAmount), 50.0);
    EXPECT_EQ(TextOf(kAmount), "50.00");
    // Undo has to reach both controls of the record, the text field and its linked slider.
    EXPECT_EQ(frame->SliderOf(kAmount)->GetValue(), 50);
    Command(kIdRedo);
    EXPECT_EQ(set.GetNumber(kAmount), 30.0);
    EXPECT_EQ(TextOf(kAmount), "30.00");
    // One update for the entry, one for the undo and one for the redo.
    EXPECT_EQ(frame->viewer->updates, 3);
}

TEST_F(UiFrame, ABurstOfSliderEventsCostsOneDeferredRefresh)
{
    wxSlider* slider = frame->SliderOf(kAmount);
    // The last drag position is 100 % 100 = 0, so the 77 checked below can come only from the
    // release event.
    for (int i = 1; i <= 100; ++i)
        VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBTRACK, i % 100);
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBRELEASE, 77);
    EXPECT_EQ(set.GetNumber(kAmount), 77.0);
    // The hundred drag events add no steps of their own; the whole drag ends up as a single step.
    EXPECT_EQ(set.UndoList().size(), 1u);
    EXPECT_EQ(frame->refreshes, 0);  // deferred
    for (int i = 0; i < 4; ++i)
        VQ::Testing::PumpEvents();
    EXPECT_EQ(frame->refreshes, 1);
    // Each idle pass completes at most one render, so a burst that queued without cancelling or
    // merging would show up here as a higher count. The lower bound makes sure the last change was
    // rendered at all.
    EXPECT_LE(frame->viewer->renders, 2);
    EXPECT_GE(frame->viewer->renders, 1);
    EXPECT_FALSE(frame->IsPreviewRefreshPending());

    // One hundred complete changes in one turn: every one is an undo step,
    // each cancels the render queued before it, and the preview still
    // refreshes once.
    Settle();
    // The drag above left one step in the history, and Settle does not clear it.
    const size_t steps = set.UndoList().size();
    // Successive positions differ from each other, and the first, 1, differs from the 77 left by
    // the drag, so all hundred events are real changes.
    for (int i = 1; i <= 100; ++i)
        VQ::Testing::SendScroll(slider, wxEVT_SCROLL_CHANGED, i);
    EXPECT_EQ(set.UndoList().size(), steps + 100);
    for (int i = 0; i < 4; ++i)
        VQ::Testing::PumpEvents();
    EXPECT_EQ(frame->refreshes, 1);
    EXPECT_LE(frame->viewer->renders, 2);
    EXPECT_GE(frame->viewer->renders, 1);
    EXPECT_EQ(set.GetNumber(kAmount), 100.0);
}

TEST_F(UiFrame, APresetChoiceIsOneUndoGroupAndTheControlsFollowTheHost)
{
    Choose(kPreset, 2);
    EXPECT_EQ(set.notified, 1);
    EXPECT_EQ(set.lastNotified, kPreset);
    EXPECT_EQ(set.GetNumber(kAmount), 80.0);
    EXPECT_EQ(set.GetInt(kCount), 7);
    EXPECT_EQ(TextOf(kAmount), "80.00");
    EXPECT_EQ(TextOf(kCount), "7");
    ASSERT_EQ(set.UndoList().size(), 1u);
    // The step covers all six records, since a reacting host may rewrite any of them. That is why
    // the single undo below brings back the amount, the count and the preset together.
    EXPECT_EQ(set.UndoList()[0].size(), set.Count());
    EXPECT_EQ(set.Nesting(), 0);  // the update bracket closed

    Command(kIdUndo);
    EXPECT_EQ(set.GetNumber(kAmount), 50.0);
    EXPECT_EQ(set.GetInt(kCount), 3);
    EXPECT_EQ(set.GetInt(kPreset), 0);
    EXPECT_EQ(TextOf(kAmount), "50.00");
    EXPECT_EQ(frame->ControlOf<wxChoice>(kPreset)->GetSelection(), 0);
    // The one undo used up the whole history, so the host's rewrites had not been recorded as
    // steps of their own.
    EXPECT_TRUE(set.UndoList().empty());
}

TEST_F(UiFrame, WithoutAReactingHostAPresetIsAPlainChange)
{
    set.hostReacts = false;
    Choose(kPreset, 2);
    EXPECT_EQ(set.notified, 0);
    // The same choice sets the amount to 80 when the host reacts; here it stays at 50 because
    // NotifyHost is not called.
    EXPECT_EQ(set.GetNumber(kAmount), 50.0);
    ASSERT_EQ(set.UndoList().size(), 1u);
    EXPECT_EQ(set.UndoList()[0].size(), 1u);
}

TEST_F(UiFrame, ARecordThatDoesNotAlterTheImageOnlyAsksForARefresh)
{
    // Clears a request that may be left from showing the frame, so that the pending refresh
    // checked below must come from the tick.
    frame->SetExtraStyle(frame->GetExtraStyle() & ~kRefreshPendingStyle);
    // Starts from a known 0, so the check after the tick would notice if the change had marked the
    // snapshot for rendering.
    frame->viewer->snapshots[0].changed = 0;
    Tick(kShowMask, true);
    EXPECT_TRUE(set.GetBool(kShowMask));
    // Not affecting the image does not exempt a record from undo.
    EXPECT_EQ(set.UndoList().size(), 1u);
    EXPECT_TRUE(frame->IsPreviewRefreshPending());
    EXPECT_EQ(frame->viewer->cancels, 0);
    EXPECT_EQ(frame->viewer->updates, 0);
    EXPECT_EQ(frame->viewer->snapshots[0].changed, 0);

    Tick(kMode, true);
    EXPECT_EQ(frame->viewer->updates, 1);
}

TEST_F(UiFrame, AColourPickedInTheDialogIsOneUndoStep)
{
    auto* button = frame->ControlOf<ColorButton>(kDark);
    ASSERT_NE(button, nullptr);
    // Takes the place of the modal dialog, which would wait for a user. Returning true stands for
    // a confirmed choice, and the 0 to 255 components become 0.0 to 1.0 in the record, so 255 is
    // stored as 1.0.
    ColorButton::SetDialogHook([](wxWindow*, wxColourData& data) {
        data.SetColour(wxColour(0, 255, 0));
        return true;
    });
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
    // The hook is shared by all buttons, so it is removed before the next ASSERT, which could
    // leave the test early.
    ColorButton::SetDialogHook(nullptr);
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into separate macro arguments.
    EXPECT_EQ(set.GetColour(kDark), (VQ::Host::Param::ColourValue{0.0, 1.0, 0.0}));
    ASSERT_EQ(set.UndoList().size(), 1u);
    EXPECT_EQ(frame->viewer->updates, 1);
    Command(kIdUndo);
    EXPECT_EQ(set.GetColour(kDark), (VQ::Host::Param::ColourValue{0.2, 0.3, 0.4}));
    // The button keeps its own copy of the components, and undo must restore that as well as the
    // record.
    EXPECT_EQ(button->red, 0.2);
}

TEST_F(UiFrame, TheZoomRecordHasNoUndoAndIsFoundThroughTheEvent)
{
    auto* zoomText = dynamic_cast<wxTextCtrl*>(frame->FindWindow(kIdZoomText));
    ASSERT_NE(zoomText, nullptr);
    BindSlider(*frame->viewer, zoomText, nullptr);
    EXPECT_EQ(frame->viewer->zoomDisplay1, zoomText);
    frame->TransferDataToWindow();
    EXPECT_EQ(zoomText->GetValue(), "100.00");
    VQ::Testing::ParamEventRecorder recorder;
    recorder.Attach(frame);
    VQ::Testing::EnterText(zoomText, "250");
    EXPECT_EQ(frame->viewer->zoom.value().d[0], 250.0);
    // The zoom belongs to the viewer and not to the set, so changing it leaves the set's history
    // empty.
    EXPECT_TRUE(set.UndoList().empty());
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1].index, static_cast<int>(kZoomRecordIndex));
    // Since the zoom is not in the set, its index cannot be used to look it up there. The event
    // therefore carries a pointer to the viewer's own record.
    EXPECT_EQ(recorder.events[1].record, &frame->viewer->zoom);
    EXPECT_TRUE(frame->IsPreviewRefreshPending());
}

// The zoom field shows its whole value, whatever the zoom: the width the
// toolkit says its entry needs to show the text (the text's extent in the
// field's font, with the entry's frame, padding and caret) fits in the
// field as laid out.
TEST_F(UiFrame, TheZoomFieldShowsItsWholeValue)
{
    auto* zoomText = dynamic_cast<wxTextCtrl*>(frame->FindWindow(kIdZoomText));
    ASSERT_NE(zoomText, nullptr);
    BindSlider(*frame->viewer, zoomText, nullptr);
    // The last value gives seven characters, "1600.00", against six for the other two.
    for (double zoom : {100.0, 800.0, 1600.0}) {
        SCOPED_TRACE(zoom);
        frame->viewer->zoom.value().d[0] = zoom;
        frame->TransferDataToWindow();
        const wxString text = zoomText->GetValue();
        // Makes sure the transfer took place before anything is measured; a stale shorter text
        // would let the width check pass for the wrong reason.
        ASSERT_EQ(text, wxString::Format("%.2f", zoom));
        const int extent = zoomText->GetTextExtent(text).x;
        EXPECT_LE(zoomText->GetSizeFromTextSize(extent).x, zoomText->GetSize().x)
            << "\"" << text << "\" is " << extent << " pixels wide";
    }
}

TEST_F(UiFrame, ViewerCommandsReachTheViewer)
{
    CountingViewer& v = *frame->viewer;
    // Each zoom command doubles or halves the scale: 1 to 2, back to 1, then down to 0.5.
    Command(kIdZoomIn);
    EXPECT_FLOAT_EQ(v.scale, 2.0f);
    Command(kIdZoomOut);
    EXPECT_FLOAT_EQ(v.scale, 1.0f);
    Command(kIdZoomOut);
    EXPECT_FLOAT_EQ(v.scale, 0.5f);

    Command(kIdShowOriginal);
    EXPECT_EQ(v.showOriginal, 1);
    Command(kIdShowOriginal);
    EXPECT_EQ(v.showOriginal, 0);

    // All three are set to the opposite of what the command should leave, so none of the checks
    // can pass by default.
    v.fit = 0;
    v.renderFailed = 1;
    v.showOriginal = 1;
    Command(kIdZoomFit);
    EXPECT_EQ(v.fit, 1);
    EXPECT_EQ(v.renderFailed, 0);
    EXPECT_EQ(v.showOriginal, 0);

    // The buttons of the panel send the same commands.
    wxCommandEvent plus(wxEVT_BUTTON, kIdZoomIn);
    plus.SetEventObject(frame->FindWindow(kIdZoomIn));
    // The event is sent to the button itself and has to travel up to the frame's handler. The
    // scale of 0.5 left by the zoom-out commands then doubles to 1.0.
    frame->FindWindow(kIdZoomIn)->GetEventHandler()->ProcessEvent(plus);
    EXPECT_FLOAT_EQ(v.scale, 1.0f);
}

TEST_F(UiFrame, UndoWithAnEmptyHistoryLeavesTheViewerAlone)
{
    CountingViewer& v = *frame->viewer;
    // Serves as a marker: a command that went on to refresh the viewer despite the empty history
    // could clear it.
    v.renderFailed = 1;
    Command(kIdUndo);
    Command(kIdRedo);
    Command(kIdRevertToSavePoint);
    EXPECT_EQ(v.renderFailed, 1);
    EXPECT_EQ(v.cancels, 0);
    EXPECT_EQ(v.updates, 0);
}

TEST_F(UiFrame, TheSavePointBringsBackEveryChangeSinceIt)
{
    VQ::Testing::EnterText(frame->ControlOf<wxTextCtrl>(kAmount), "10");
    Command(kIdSetSavePoint);
    VQ::Testing::EnterText(frame->ControlOf<wxTextCtrl>(kAmount), "20");
    VQ::Testing::EnterText(frame->ControlOf<wxTextCtrl>(kCount), "9");
    // One command takes back two later changes to different records. The amount returns to 10, its
    // value when the save point was set, and not to its initial 50; the count was still 3 at that
    // time.
    Command(kIdRevertToSavePoint);
    EXPECT_EQ(set.GetNumber(kAmount), 10.0);
    EXPECT_EQ(set.GetInt(kCount), 3);
    EXPECT_EQ(TextOf(kAmount), "10.00");
    EXPECT_EQ(TextOf(kCount), "3");
}

TEST_F(UiFrame, ResetIsOneUndoGroup)
{
    VQ::Testing::EnterText(frame->ControlOf<wxTextCtrl>(kAmount), "10");
    VQ::Testing::EnterText(frame->ControlOf<wxTextCtrl>(kCount), "9");
    Tick(kMode, true);
    // Set to 0 so that the check for 1 shows the reset switched fitting back on.
    frame->viewer->fit = 0;
    const size_t steps = set.UndoList().size();
    frame->refreshes = 0;
    wxCommandEvent reset(wxEVT_BUTTON, kIdReset);
    reset.SetEventObject(frame->FindWindow(kIdReset));
    frame->FindWindow(kIdReset)->GetEventHandler()->ProcessEvent(reset);
    EXPECT_EQ(set.GetNumber(kAmount), 50.0);
    EXPECT_EQ(set.GetInt(kCount), 3);
    EXPECT_FALSE(set.GetBool(kMode));
    EXPECT_EQ(TextOf(kAmount), "50.00");
    EXPECT_EQ(frame->viewer->fit, 1);
    // No events are pumped after the click, so this refresh happens within the reset itself,
    // unlike the deferred one after an ordinary change.
    EXPECT_EQ(frame->refreshes, 1);
    // The three edits made three steps and the reset adds a fourth. Undoing that one step returns
    // all three edited values together.
    ASSERT_EQ(set.UndoList().size(), steps + 1);
    Command(kIdUndo);
    EXPECT_EQ(set.GetNumber(kAmount), 10.0);
    EXPECT_EQ(set.GetInt(kCount), 9);
    EXPECT_TRUE(set.GetBool(kMode));
    EXPECT_EQ(TextOf(kCount), "9");
}

TEST_F(UiFrame, FullScreenTwiceRestoresTheLayout)
{
    wxWindow* reset = frame->FindWindow(kIdReset);
    ASSERT_TRUE(reset->IsShown());
    Command(kIdFullScreen);
    ASSERT_NE(frame->panel->fullScreen, nullptr);
    EXPECT_FALSE(reset->IsShown());
    EXPECT_TRUE(frame->panel->IsShown());
    Command(kIdFullScreen);
    EXPECT_EQ(frame->panel->fullScreen, nullptr);
    EXPECT_TRUE(reset->IsShown());
    // GetItem looks only at direct items of the frame's sizer, so this also shows that the panel
    // is back in its place there, with its border of 5.
    EXPECT_EQ(frame->GetSizer()->GetItem(frame->panel)->GetBorder(), 5);
}

TEST_F(UiFrame, ThePanelHoldsItsControlsUnderTheirIds)
{
    struct Case {
        int id;
        const char* label;
        const char* name;
    };
    // The names are the toolkit's defaults for each kind of control. A toggle button shares
    // "check" with the check box, so the name cannot tell them apart and the View button's type is
    // tested separately below.
    const Case cases[] = {
        {kIdSnapshot1, "1", "check"},   {kIdSnapshot2, "2", "check"},   {kIdSnapshot3, "3", "check"},
        {kIdSnapshotSave, "Save", "button"}, {kIdSnapshotView, "View", "check"}, {kIdSnapshotLoad, "Load", "button"},
        {kIdZoomOut, "-", "button"},    {kIdZoomIn, "+", "button"},     {kIdZoomText, "", "text"},
        {kIdUseGpu, "Use GPU", "check"}, {kIdReset, "Reset", "button"}, {kIdPresetList, "", "listCtrl"},
        {kIdPreview, "", "panel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        wxWindow* w = frame->FindWindow(c.id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->GetName(), c.name);
        // An empty label in the table means that the label is not compared.
        if (*c.label) {
            EXPECT_EQ(w->GetLabel(), c.label);
        }
    }
    EXPECT_NE(dynamic_cast<wxToggleButton*>(frame->FindWindow(kIdSnapshotView)), nullptr);
    EXPECT_NE(dynamic_cast<wxBitmapToggleButton*>(frame->FindWindow(kIdPresetSmallIcons)), nullptr);
    EXPECT_NE(dynamic_cast<wxBitmapToggleButton*>(frame->FindWindow(kIdPresetLargeIcons)), nullptr);
    EXPECT_TRUE(frame->FindWindow(kIdPresetList)->HasFlag(wxLC_ICON));
    EXPECT_NE(frame->FindWindow(kIdOk), nullptr);
    EXPECT_NE(frame->FindWindow(kIdCancel), nullptr);
    // At least its 60 pixels; wider where the toolkit's frame and padding
    // would leave less than its widest value needs.
    EXPECT_GE(frame->FindWindow(kIdZoomText)->GetSize().x, 60);
    EXPECT_EQ(frame->FindWindow(kIdZoomIn)->GetSize().x, 38);
    EXPECT_TRUE(frame->panel->IsKindOf(wxCLASSINFO(ViewerPanel)));
    EXPECT_EQ(frame->GetName(), "frame");
}

// --- the dialog variant --------------------------------------------------------------

namespace {

// Built in the same order as TestFrame, but on the dialog base class and with the grid itself as
// the outer sizer. RefreshPreview is not replaced here.
class TestDialog : public ParamDialog {
public:
    explicit TestDialog(HostedSet* set) : ParamDialog(set, nullptr, wxID_ANY, "dialog")
    {
        auto* grid = new wxFlexGridSizer(3);
        for (size_t i = 0; i < set->Count(); ++i)
            AddParamRow(this, (*set)[i], i, grid);
        BuildFramePanel(this, grid, true, true);
        panel = dynamic_cast<ViewerPanel*>(FindWindow(kIdPreview));
        viewer = std::make_unique<CountingViewer>(set, panel);
        panel->viewer = viewer.get();
    }
    // The panel outlives the viewer during destruction, as in TestFrame, so its pointer is cleared
    // first.
    ~TestDialog() override { panel->viewer = nullptr; }
    ViewerBase* GetViewer() override { return viewer.get(); }

    ViewerPanel* panel = nullptr;
    std::unique_ptr<CountingViewer> viewer;
};

} // namespace

TEST_F(UiFrame, TheDialogRecordsUndoAndKeepsEnterAndEscapeFromEndingFullScreen)
{
    // A set separate from the fixture's, so a change that reached the wrong window's history would
    // be noticed. It is a local, so the dialog must be deleted before the test returns.
    HostedSet own;
    auto* dialog = new TestDialog(&own);
    dialog->Show();
    // Remembered before full screen, because the second command has to restore exactly these
    // values.
    const int affirmative = dialog->GetAffirmativeId();
    const int escape = dialog->GetEscapeId();

    wxCommandEvent full(wxEVT_MENU, kIdFullScreen);
    dialog->GetEventHandler()->ProcessEvent(full);
    // With both ids at wxID_NONE the dialog does not turn Enter or Escape into a button press that
    // would close it.
    EXPECT_EQ(dialog->GetAffirmativeId(), wxID_NONE);
    EXPECT_EQ(dialog->GetEscapeId(), wxID_NONE);
    dialog->GetEventHandler()->ProcessEvent(full);
    EXPECT_EQ(dialog->GetAffirmativeId(), affirmative);
    EXPECT_EQ(dialog->GetEscapeId(), escape);

    // A change in the dialog is one undo step of its own set.
    for (wxWindow* w : dialog->GetChildren())
        if (auto* v = dynamic_cast<ParamValidator*>(w->GetValidator()))
            if (v->GetIndex() == kAmount)
                if (auto* t = dynamic_cast<wxTextCtrl*>(w))
                    VQ::Testing::EnterText(t, "12");
    EXPECT_EQ(own.GetNumber(kAmount), 12.0);
    EXPECT_EQ(own.UndoList().size(), 1u);
    // Command sends to the fixture's frame, so the dialog's amount must stay at 12 until the
    // dialog gets its own undo event.
    Command(kIdUndo);  // the frame's undo does not reach the dialog
    EXPECT_EQ(own.GetNumber(kAmount), 12.0);
    wxCommandEvent undo(wxEVT_MENU, kIdUndo);
    dialog->GetEventHandler()->ProcessEvent(undo);
    EXPECT_EQ(own.GetNumber(kAmount), 50.0);
    dialog->Destroy();
    // Runs the scheduled deletion now, while the local set the dialog refers to still exists.
    VQ::Testing::PumpEvents();
}
