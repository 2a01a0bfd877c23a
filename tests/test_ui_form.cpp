// The skin window's form on a real display: the controls it builds and where
// they sit, the reactions to changes of the skin records, and colour picking
// and panning in the preview.
#include <gtest/gtest.h>

#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/tglbtn.h>

#include <algorithm>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "ui/ParamControls.h"
#include "ui/SkinPreview.h"
#include "test_ui_skinui_fixture.h"

using namespace VQ::Host::Param;
using namespace VQ::Skin;
using VQ::Testing::PumpEvents;

namespace {

// The records bound to the windows of a sizer, and the texts they show.
void Collect(wxSizer* sizer, std::set<uint64_t>& indices, std::vector<std::string>& texts)
{
    // Walks nested sizers depth first, but does not enter a sizer that a child window owns. A
    // spacer has neither sizer nor window, so it falls through both branches and adds nothing.
    for (wxSizerItem* item : sizer->GetChildren()) {
        if (item->IsSizer()) {
            Collect(item->GetSizer(), indices, texts);
        } else if (wxWindow* w = item->GetWindow()) {
            // The cast gives null both for a window without a validator and for one with another
            // kind, so such a window adds only its label. The set folds controls that share a
            // record into one entry.
            if (auto* v = dynamic_cast<ParamValidator*>(w->GetValidator()))
                indices.insert(v->GetIndex());
            texts.push_back(w->GetLabel().ToStdString());
        }
    }
}

// What one static box holds. The indices are a set, so a comparison checks which records a group
// shows and not their order or how many controls show each.
struct Box {
    std::string label;
    std::set<uint64_t> indices;
    std::vector<std::string> texts;
};

// The static-box groups of the window's sizer tree, in layout order.
void FindBoxes(wxSizer* sizer, std::vector<Box>& out)
{
    // A box is stored before its own content is searched, so nested boxes come after their parent.
    // The parent's entry also contains the nested records and texts, because Collect descends
    // through every sizer below it.
    for (wxSizerItem* item : sizer->GetChildren()) {
        // A panel in the layout (the column scrolls in one) lays out its own.
        if (item->IsWindow() && item->GetWindow()->GetSizer())
            FindBoxes(item->GetWindow()->GetSizer(), out);
        // Spacers and plain windows end here; only a sizer can be a box or lead to one.
        if (!item->IsSizer())
            continue;
        if (auto* box = dynamic_cast<wxStaticBoxSizer*>(item->GetSizer())) {
            Box b;
            b.label = box->GetStaticBox()->GetLabel().ToStdString();
            Collect(box, b.indices, b.texts);
            out.push_back(b);
        }
        FindBoxes(item->GetSizer(), out);
    }
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Builds the event without delivering it. The flag is the button state that goes with the event:
// true for a press and for motion during a drag, false for the release.
wxMouseEvent Mouse(wxEventType type, wxWindow* w, int x, int y, bool leftDown)
{
    wxMouseEvent e(type);
    e.m_x = x;
    e.m_y = y;
    e.m_leftDown = leftDown;
    e.SetEventObject(w);
    e.SetId(w->GetId());
    return e;
}

// ProcessEvent runs the handlers before it returns, so a test can check their effect on the next
// line without pumping the event loop.
void Send(wxWindow* w, wxEvent& e) { w->GetEventHandler()->ProcessEvent(e); }

// The key goes straight to the given window, so the test does not depend on which window has the
// keyboard focus.
void Key(wxWindow* w, wxEventType type, int code)
{
    wxKeyEvent e(type);
    e.m_keyCode = code;
    e.SetEventObject(w);
    e.SetId(w->GetId());
    Send(w, e);
}

} // namespace

struct SkinForm : VQ::Testing::SkinWindowFixture {
    SkinPreview* Preview() { return window->GetPreview(); }

    // A 16-bit 8 x 8 preview source: pixel (x, y) has red x * 8000, green
    // y * 8000, blue 65535 (the layer's white).
    void FillPreviewSource()
    {
        // Fills the image in the viewer that the window and its preview share, so no skin render
        // is needed before picking. The largest component is 7 * 8000 = 56000, which still fits in
        // 16 bits.
        auto& main = window->viewer.working.main;
        main.Allocate({0, 0, 8, 8}, 16);
        main.bounds = main.rect;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                auto* p = reinterpret_cast<uint16_t*>(main.PixelAddress(x, y));
                p[0] = uint16_t(x * 8000);
                p[1] = uint16_t(y * 8000);
                p[2] = 65535;
                p[3] = 65535;
            }
        // With no offset and a scale of 1, a mouse position in the preview is also the pixel
        // position. A press at (2, 3) therefore reads red 16000 and green 24000.
        window->viewer.offsetX = window->viewer.offsetY = 0;
        window->viewer.scale = 1;
    }

    std::vector<PreviewPick> picks;
    void RecordPicks()
    {
        // Each pick is copied while the event is being handled, so the list does not depend on the
        // sender's data afterwards. Skip lets the search for handlers go on; without it the
        // window's own handling, which changes the key colours, could be cut off by this recorder.
        window->Bind(EVT_PREVIEW_PICK, [this](wxCommandEvent& e) {
            picks.push_back(*static_cast<PreviewPick*>(e.GetClientData()));
            e.Skip();
        });
    }
};

TEST_F(SkinForm, BuildsTheControlsWithTheirIdsAndGroups)
{
    Open({}, /*storedAutoOff=*/true);
    // The window switches the automatic steps on whatever was stored.
    EXPECT_TRUE(Set().GetBool(kAutoMask));
    EXPECT_TRUE(Set().GetBool(kAutoSetup));

    ASSERT_NE(Preview(), nullptr);
    EXPECT_EQ(Preview()->GetId(), 10000);
    // The preview points at the window's viewer instead of holding its own, which is why the tests
    // here can set offsets and pixels through the window and see the preview use them.
    EXPECT_EQ(Preview()->viewer, &window->viewer);
    auto* list = wxDynamicCast(window->FindWindow(10001), wxListCtrl);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(window->presetList, list);
    EXPECT_EQ(list->GetBackgroundColour(), wxColour(64, 64, 64));
    EXPECT_EQ(wxDynamicCast(window->FindWindow(10007), wxToggleButton), window->viewButton);
    EXPECT_EQ(wxDynamicCast(window->FindWindow(10012), wxCheckBox), window->useGpuCheck);
    for (int id : {10004, 10006, 10008, 10009, 10010, 10011, 10014, 10015})
        EXPECT_NE(window->FindWindow(id), nullptr) << id;

    // The bound records: presets, GPU, snapshots and the preset view.
    auto indexOf = [&](int id) {
        // A window without a parameter validator gives -1, which matches none of the expected
        // indices.
        auto* v = dynamic_cast<ParamValidator*>(window->FindWindow(id)->GetValidator());
        return v ? int64_t(v->GetIndex()) : int64_t(-1);
    };
    EXPECT_EQ(indexOf(10001), kPreset);
    EXPECT_EQ(indexOf(10012), kUseGPU);
    // The buttons of a group share one record: three are bound to 1000001 and two to 1000002.
    for (int id : {10009, 10010, 10011})
        EXPECT_EQ(indexOf(id), 1000001);
    for (int id : {10014, 10015})
        EXPECT_EQ(indexOf(id), 1000002);
    EXPECT_EQ(window->snapshotRecord.label, "Snapshot");
    EXPECT_EQ(window->presetViewRecord.label, "Preset View");
    EXPECT_EQ(window->presetViewRecord.value().AsInt(), 1);

    std::vector<Box> boxes;
    FindBoxes(window->GetSizer(), boxes);
    // The groups are listed in layout order, each with the exact set of records it must show, so a
    // missing control and an extra one both fail.
    const std::vector<std::pair<std::string, std::set<uint64_t>>> expected = {
        {"Smoothing Controls", {0, 1, 2}},
        {"Main Controls", {40, 10}},
        {"Manual Mask Controls", {8}},
        // No "Mask Input": the application knows no layers to offer.
        {"Advanced Mask Controls", {13, 14, 15}},
        {"Image Controls", {23, 26, 36, 25}},
        {"Color Correction Controls", {30, 31, 32, 29}},
    };
    // Keeps the order in which the boxes were found, since the outer loop runs over them. Boxes
    // with other labels are ignored, while a label found twice is added twice and breaks the size
    // check.
    std::vector<Box> ours;
    for (const auto& b : boxes)
        for (const auto& e : expected)
            if (b.label == e.first)
                ours.push_back(b);
    // Has to stop the test on a mismatch, because the checks below index the list by position up
    // to 5.
    ASSERT_EQ(ours.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ours[i].label, expected[i].first);
        EXPECT_EQ(ours[i].indices, expected[i].second) << expected[i].first;
    }
    EXPECT_TRUE(Has(ours[2].texts, "Set Skin Color"));
    EXPECT_TRUE(Has(ours[2].texts, "Add Skin Color"));
    EXPECT_TRUE(Has(ours[4].texts, "Sharpening Amount"));
    EXPECT_TRUE(Has(ours[4].texts, "Remove Shine"));
    EXPECT_TRUE(Has(ours[4].texts, "Use Mask For Sharpening"));
    EXPECT_TRUE(Has(ours[5].texts, "Use Mask For Color Correction"));
    EXPECT_EQ(window->setSkinColourButton->GetName(), "check");
    EXPECT_TRUE(window->GetAcceleratorTable()->IsOk());
}

TEST_F(SkinForm, ManualMaskTogglesSelectTheModeAndReleaseToOff)
{
    Open({});
    auto* set = wxDynamicCast(window->setSkinColourButton, wxToggleButton);
    auto* add = wxDynamicCast(window->addSkinColourButton, wxToggleButton);
    ASSERT_TRUE(set && add);
    // Imitates a user's click. SetValue changes the button without sending an event, so the new
    // state is set first and then reported by hand; the pumping lets any posted work finish before
    // the checks.
    auto click = [&](wxToggleButton* b) {
        b->SetValue(!b->GetValue());
        wxCommandEvent e(wxEVT_TOGGLEBUTTON, b->GetId());
        e.SetEventObject(b);
        e.SetInt(b->GetValue());
        Send(b, e);
        PumpEvents();
    };
    click(set);
    EXPECT_EQ(Set().GetInt(kMode), 1);
    EXPECT_EQ(Preview()->CurrentCursorShape(), SkinPreview::CursorShape::Crosshair);
    // The two buttons exclude each other: pressing the second moves the mode from 1 to 2 and
    // releases the first.
    click(add);
    EXPECT_EQ(Set().GetInt(kMode), 2);
    EXPECT_FALSE(set->GetValue());
    // Clicking the button that is already pressed releases it, and with neither pressed the mode
    // is 0 and the panning hand returns.
    click(add);
    EXPECT_EQ(Set().GetInt(kMode), 0);
    EXPECT_EQ(Preview()->CurrentCursorShape(), SkinPreview::CursorShape::Hand);
}

TEST_F(SkinForm, EditingTheKeySwitchesTheAutomaticMaskOffAndUnticksIt)
{
    Open({});
    ASSERT_TRUE(Set().GetBool(kAutoMask));
    // Copies the records into the controls, so the button starts out pressed and its later release
    // can only come from the edit.
    window->TransferDataToWindow();
    // The automatic mask shows as a toggle button.
    auto* toggle = wxDynamicCast(window->autoMaskControl, wxToggleButton);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->GetValue());
    // The value is written first and the event then names the record by its index, the order the
    // handler sees after a real edit.
    Set().SetNumber(30, kRangeHue);
    wxCommandEvent e(EVT_PARAM_CHANGED, window->GetId());
    e.SetInt(kRangeHue);
    e.SetEventObject(window);
    Send(window, e);
    EXPECT_FALSE(Set().GetBool(kAutoMask));
    EXPECT_FALSE(toggle->GetValue());
}

TEST_F(SkinForm, AutomaticMaskSwitchedOnRecordsTheKeyForUndoInOneStep)
{
    Open({});
    Set().SetBool(false, kAutoMask);
    // Counted after the mask was switched off, so whatever that write may have recorded is not
    // mistaken for the step under test.
    const size_t before = Set().UndoList().size();
    // This event comes ahead of the change itself, so the recorded step holds the values from
    // before the automatic mask replaces the key.
    wxCommandEvent e(EVT_PARAM_BEFORE_CHANGE, window->GetId());
    e.SetInt(kAutoMask);
    e.SetEventObject(window);
    Send(window, e);
    ASSERT_EQ(Set().UndoList().size(), before + 1);
    std::set<uint64_t> keys;
    for (const auto& [k, v] : Set().UndoList().back())
        keys.insert(k);
    // The newest step holds the two key colours, 11 and 12, together with the other listed
    // records, so a single undo can bring them all back.
    EXPECT_EQ(keys, (std::set<uint64_t>{0, 11, 12, 13, 14, 15, 40}));
}

TEST_F(SkinForm, SpaceHeldPansAndAClickPicks)
{
    Open({});
    FillPreviewSource();
    RecordPicks();
    SkinPreview* preview = Preview();

    // Mode Off: the left button pans.
    Set().SetInt(0, kMode);
    window->RefreshPreview();
    EXPECT_EQ(preview->CurrentCursorShape(), SkinPreview::CursorShape::Hand);
    // The point (10, 10) lies outside the 8 x 8 image, which does not matter for panning: only the
    // distance moved counts, here 25 - 10 = 15 and 17 - 10 = 7.
    auto down = Mouse(wxEVT_LEFT_DOWN, preview, 10, 10, true);
    Send(preview, down);
    EXPECT_EQ(preview->CurrentCursorShape(), SkinPreview::CursorShape::Grab);
    auto move = Mouse(wxEVT_MOTION, preview, 25, 17, true);
    Send(preview, move);
    EXPECT_EQ(window->viewer.offsetX, 15);
    EXPECT_EQ(window->viewer.offsetY, 7);
    auto up = Mouse(wxEVT_LEFT_UP, preview, 25, 17, false);
    Send(preview, up);
    EXPECT_TRUE(picks.empty());
    EXPECT_EQ(preview->dragging, 0);
    // Takes the pan back, so that mouse positions match pixel positions again for the picks below.
    window->viewer.offsetX = window->viewer.offsetY = 0;

    // Set Color: the crosshair, and a click picks press, drag and release.
    Set().SetInt(1, kMode);
    window->RefreshPreview();
    EXPECT_EQ(preview->CurrentCursorShape(), SkinPreview::CursorShape::Crosshair);
    auto pickDown = Mouse(wxEVT_LEFT_DOWN, preview, 2, 3, true);
    Send(preview, pickDown);
    auto pickMove = Mouse(wxEVT_MOTION, preview, 5, 1, true);
    Send(preview, pickMove);
    auto pickUp = Mouse(wxEVT_LEFT_UP, preview, 5, 1, false);
    Send(preview, pickUp);
    // One pick for each mouse event, with phase 0 for the press, 1 for the drag and 2 for the
    // release.
    ASSERT_EQ(picks.size(), 3u);
    EXPECT_EQ(picks[0].phase, 0);
    EXPECT_TRUE(picks[0].valid);
    // Components are scaled by the 16-bit maximum: pixel (2, 3) gives 16000 / 65535, about 0.244,
    // for red and 24000 / 65535, about 0.366, for green.
    EXPECT_FLOAT_EQ(picks[0].red, 16000.0f / 65535.0f);
    EXPECT_FLOAT_EQ(picks[0].green, 24000.0f / 65535.0f);
    // The layer's white reads 1, never above it.
    EXPECT_FLOAT_EQ(picks[0].blue, 1.0f);
    EXPECT_EQ(picks[1].phase, 1);
    EXPECT_TRUE(picks[1].valid);
    EXPECT_FLOAT_EQ(picks[1].red, 40000.0f / 65535.0f);
    EXPECT_EQ(picks[2].phase, 2);
    // The release carries no sample, only the end of the gesture. Its zero colour must not reach
    // the key, which the checks of the dark and light colours below confirm.
    EXPECT_FALSE(picks[2].valid);
    EXPECT_EQ(picks[2].red, 0.0f);
    // Set Color collapses the key on the last sampled pixel.
    const ColourValue dark = Set().GetColour(kDarkColor), light = Set().GetColour(kLightColor);
    // The drag ended on pixel (5, 1), so red is about 0.6104. The tolerance is tight enough to
    // notice a detour through 8 bits: 156 / 255 is about 0.6118, which is off by 0.0014.
    EXPECT_NEAR(dark.r, 40000.0 / 65535.0, 1e-3);
    EXPECT_NEAR(dark.g, 8000.0 / 65535.0, 1e-3);
    EXPECT_NEAR(dark.b, 1.0, 1e-3);
    EXPECT_NEAR(light.r, dark.r, 1e-6);
    EXPECT_NEAR(light.b, dark.b, 1e-6);
    EXPECT_EQ(preview->CurrentCursorShape(), SkinPreview::CursorShape::Crosshair);

    // Space held: the same gesture pans; letting go brings the crosshair back.
    picks.clear();
    // The mode stays at Set Color throughout; holding the key overrides it only for as long as it
    // is down.
    Key(preview, wxEVT_KEY_DOWN, WXK_SPACE);
    EXPECT_TRUE(preview->SpaceHeld());
    EXPECT_EQ(preview->CurrentCursorShape(), SkinPreview::CursorShape::Hand);
    auto spaceDown = Mouse(wxEVT_LEFT_DOWN, preview, 4, 4, true);
    Send(preview, spaceDown);
    auto spaceMove = Mouse(wxEVT_MOTION, preview, 6, 9, true);
    Send(preview, spaceMove);
    auto spaceUp = Mouse(wxEVT_LEFT_UP, preview, 6, 9, false);
    Send(preview, spaceUp);
    EXPECT_TRUE(picks.empty());
    // The movement is 6 - 4 = 2 and 9 - 4 = 5. The exact values also show that the earlier picking
    // drag left the offsets at zero.
    EXPECT_EQ(window->viewer.offsetX, 2);
    EXPECT_EQ(window->viewer.offsetY, 5);
    Key(preview, wxEVT_KEY_UP, WXK_SPACE);
    EXPECT_FALSE(preview->SpaceHeld());
    EXPECT_EQ(preview->CurrentCursorShape(), SkinPreview::CursorShape::Crosshair);
}

TEST_F(SkinForm, APickOutsideThePreviewChangesNoColourButClosesItsSteps)
{
    Open({});
    FillPreviewSource();
    RecordPicks();
    Set().SetInt(1, kMode);
    const ColourValue dark = Set().GetColour(kDarkColor), light = Set().GetColour(kLightColor);
    const size_t before = Set().UndoList().size();
    // Far outside the 8 x 8 image, so there is no pixel to sample. The press and the release are
    // still reported, which gives two picks.
    auto down = Mouse(wxEVT_LEFT_DOWN, Preview(), 50, 50, true);
    Send(Preview(), down);
    auto up = Mouse(wxEVT_LEFT_UP, Preview(), 50, 50, false);
    Send(Preview(), up);
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_FALSE(picks[0].valid);
    EXPECT_EQ(Set().GetColour(kDarkColor), dark);
    EXPECT_EQ(Set().GetColour(kLightColor), light);
    // The press opens a nested group of undo records and the release closes it, even when no pick
    // was valid. A level left open would show here as a nonzero count.
    EXPECT_EQ(Set().Nesting(), 0);
    // The press recorded the two colours as one undo step.
    ASSERT_EQ(Set().UndoList().size(), before + 1);
    EXPECT_EQ(Set().UndoList().back().size(), 2u);
}

TEST_F(SkinForm, APickIsOneUndoStepForBothColours)
{
    Open({});
    FillPreviewSource();
    Set().SetInt(2, kMode);
    const ColourValue dark = Set().GetColour(kDarkColor), light = Set().GetColour(kLightColor);
    const size_t before = Set().UndoList().size();
    // Press, three drag steps, release: only the press sends undo points.
    auto down = Mouse(wxEVT_LEFT_DOWN, Preview(), 1, 1, true);
    Send(Preview(), down);
    // Sweeps over pixels (3, 6), (5, 6) and (7, 6), so the key is offered several different
    // colours within one gesture.
    for (int x : {3, 5, 7}) {
        auto move = Mouse(wxEVT_MOTION, Preview(), x, 6, true);
        Send(Preview(), move);
    }
    auto up = Mouse(wxEVT_LEFT_UP, Preview(), 7, 6, false);
    Send(Preview(), up);
    ASSERT_EQ(Set().UndoList().size(), before + 1);
    std::set<uint64_t> keys;
    for (const auto& [k, v] : Set().UndoList().back())
        keys.insert(k);
    EXPECT_EQ(keys, (std::set<uint64_t>{11, 12}));
    // Requires that at least one of the two colours changed, without fixing which. Otherwise the
    // undo below would prove nothing.
    EXPECT_FALSE(Set().GetColour(kDarkColor) == dark && Set().GetColour(kLightColor) == light);
    // A single undo must restore both colours to their values before the press, not to those of an
    // intermediate drag step.
    ASSERT_TRUE(Set().Undo());
    EXPECT_EQ(Set().GetColour(kDarkColor), dark);
    EXPECT_EQ(Set().GetColour(kLightColor), light);
}

TEST_F(SkinForm, SmallIconViewChangesTheListAtOnce)
{
    Open({});
    // The value 0 stands for small icons and 1 for large ones. The record belongs to the window,
    // so it is written there and announced with its index, 1000002.
    window->presetViewRecord.value().StoreInt(0);
    wxCommandEvent e(EVT_PARAM_CHANGED, window->GetId());
    e.SetInt(1000002);
    e.SetEventObject(window);
    Send(window, e);
    EXPECT_TRUE(window->presetList->HasFlag(wxLC_SMALL_ICON));
    window->presetViewRecord.value().StoreInt(1);
    // The same event object serves again: it names only the record, and the handler reads the new
    // value from there.
    Send(window, e);
    EXPECT_TRUE(window->presetList->HasFlag(wxLC_ICON));
    EXPECT_FALSE(window->presetList->HasFlag(wxLC_SMALL_ICON));
}

namespace {

// Stands in for a window whose analysis fails, by throwing from the step that the automatic mask
// triggers.
struct FailingSetUpWindow : VQ::Testing::TestSkinWindow {
    using SkinUI::SkinUI;
    void RunAutoSetup() override { throw std::runtime_error("analysis failed"); }
};

} // namespace

TEST_F(SkinForm, AFailedAutomaticSetUpShowsItsMessageAndStillRefreshes)
{
    Open({});
    window->Destroy();
    // Destroy may put off the deletion to the event loop, so the loop runs once here to let the
    // first window go before a second one is built on the same plugin.
    PumpEvents();
    auto* failing = new FailingSetUpWindow(plugin->CurrentParameters(), plugin.get(), nullptr, wxID_ANY, "Velura");
    // The later steps and checks go through this pointer, so they now act on the failing window.
    window = failing;
    // A new window needs its own recorder in place of a real message box, which would wait for a
    // user and block the test.
    window->showMessage = [this](const wxString& text, const wxString& caption) {
        messages.push_back((caption + ": " + text).ToStdString());
    };
    // Cleared beforehand, so that a value of 1 at the end can only come from handling the event.
    window->viewer.SetSnapshotChanged(0, false);
    Set().SetBool(true, kAutoMask);
    wxCommandEvent e(EVT_PARAM_CHANGED, window->GetId());
    e.SetInt(kAutoMask);
    e.SetEventObject(window);
    Send(window, e);
    ASSERT_EQ(messages.size(), 1u);
    // The text is the exception's own message, so the handler caught the error and passed it on
    // instead of letting it escape from the event.
    EXPECT_EQ(messages[0], "Message: analysis failed");
    // The frame's own handling ran after the message: the live view is due.
    EXPECT_EQ(window->viewer.snapshots[0].changed.load(), 1);
}

TEST_F(SkinForm, MessagesCollectedOnTheWayShowInTheSetUpBox)
{
    Open({VQ::Testing::SamplePortrait()});
    // A message the host collected (as the analysis does when it fails).
    plugin->AddMessage("The face models could not be read.");
    window->RunAutoSetup();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Velura Error: The face models could not be read.");
    // Showing the messages also takes them from the plugin, so the same text does not appear again
    // the next time.
    EXPECT_TRUE(plugin->TakeMessages().empty());
}

TEST_F(SkinForm, OnlyTheKeyAndColourCorrectionFollowADrag)
{
    Open({});
    // Pairs a record with whether dragging its control should mark the live view, snapshot 0, as
    // due while the drag is still going on.
    struct Case {
        int index;
        bool live;
    } cases[] = {{kRangeHue, true}, {kDarkColor, true}, {kRangeVal, true}, {kCcHueAngle, true},
                 {kCcBrightness, true}, {kSmoothingAmount, false}, {kGrain, false}, {kSharpenAmount, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Reset for each case, or a live record would leave the mark set and make the next one
        // look live as well.
        window->viewer.SetSnapshotChanged(0, false);
        wxCommandEvent e(EVT_PARAM_CHANGING, window->GetId());
        e.SetInt(c.index);
        e.SetClientData(&Set()[c.index]);
        e.SetEventObject(window);
        Send(window, e);
        EXPECT_EQ(window->viewer.snapshots[0].changed.load(), c.live ? 1 : 0);
    }
}

TEST_F(SkinForm, TheEndOfAKeyDragRendersOnlyWhenTheReleaseMovedTheValue)
{
    Open({});
    // Editing the key while the automatic mask is on would also switch that mask off. Starting
    // with it off leaves the event's flags as the only difference between the cases.
    Set().SetBool(false, kAutoMask);
    for (long extra : {kParamEventForced, kParamEventForced | kParamEventMoved, 0L}) {
        SCOPED_TRACE(extra);
        window->viewer.SetSnapshotChanged(0, false);
        wxCommandEvent e(EVT_PARAM_CHANGED, window->GetId());
        e.SetInt(kRangeSat);
        e.SetClientData(&Set()[kRangeSat]);
        e.SetExtraLong(extra);
        e.SetEventObject(window);
        Send(window, e);
        // A forced end without movement adds nothing to what the drag already rendered, so the
        // mark stays 0. A forced end that moved the value, and a plain change with no flags, both
        // give 1.
        EXPECT_EQ(window->viewer.snapshots[0].changed.load(), extra == kParamEventForced ? 0 : 1);
    }
}
