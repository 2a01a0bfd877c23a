// Parameter controls on real windows: the factory's controls, the
// validators' transfers in both directions for every record kind, the
// numeric checks with their messages, the key filter and the slider that
// follows its text box.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/colourdata.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <cmath>
#include <limits>

#include "ui/ParamControls.h"
#include "ui/ParamEvents.h"
#include "support/ui/ParamTestSupport.h"
#include "support/ui/WxTestSupport.h"

using namespace VQ::Host::Param;
using VQ::Testing::ParamEventRecorder;

namespace {

struct ShownMessage {
    wxString text, caption;
    long style = 0;
    int count = 0;
};

class UiControls : public ::testing::Test {
protected:
    void SetUp() override
    {
        VQ::Testing::FailOnToolkitAsserts();
        wxValidator::SuppressBellOnError(true);
        frame = new wxFrame(nullptr, wxID_ANY, "controls", wxDefaultPosition, wxSize(400, 300));
        recorder.Attach(frame);
        SetInputErrorPresenter([this](wxWindow*, const wxString& text, const wxString& caption, long style) {
            shown.text = text;
            shown.caption = caption;
            shown.style = style;
            ++shown.count;
        });
        frame->Show();
    }
    void TearDown() override
    {
        SetInputErrorPresenter(nullptr);
        ColorButton::SetDialogHook(nullptr);
        frame->Destroy();
        VQ::Testing::PumpEvents();
    }

    ParamValidator* ValidatorOf(wxWindow* w) { return dynamic_cast<ParamValidator*>(w->GetValidator()); }

    wxFrame* frame = nullptr;
    ParamEventRecorder recorder;
    ShownMessage shown;
};

// References: the event types get their numbers during static
// initialisation of another unit.
const wxEventTypeTag<wxCommandEvent>& kBefore = EVT_PARAM_BEFORE_CHANGE;
const wxEventTypeTag<wxCommandEvent>& kChanging = EVT_PARAM_CHANGING;
const wxEventTypeTag<wxCommandEvent>& kChanged = EVT_PARAM_CHANGED;

} // namespace

// --- factory ---------------------------------------------------------------------

TEST_F(UiControls, FactoryMakesTheControlsOfEachKind)
{
    struct Case {
        Parameter record;
        const char* label;    // window name of the label, "" for none
        const char* control;  // window name of the control, "" for none
        bool slider;
    };
    Parameter toggle = MakeBool(Label("Shine"), false, kFlagToggleButton);
    Parameter choice = MakeChoice(Label("Mode"), 0, 0);
    choice.AddChoice(Label("Off"), 0);
    choice.AddChoice(Label("On"), 1);
    Parameter button = MakeBool(Label("Go"), false, 0);
    button.kind = static_cast<ParameterKind>(13);
    const Case cases[] = {
        {MakeInt(Label("Count"), 3, 1, 10, 0), "staticText", "text", true},
        {MakeNumber(Label("Amount"), 50, 0, 100, 0), "staticText", "text", true},
        {MakeText(Label("Name"), "x", 0), "staticText", "text", false},
        {MakeBool(Label("Mask"), true, 0), "", "check", false},
        {toggle, "", "check", false},
        {choice, "staticText", "choice", false},
        {MakeColour(Label("Dark"), {0.5, 0.25, 0.0}, 0), "staticText", "colorButton", false},
        {MakeLayerInput(Label("Layer"), 0, 3, 0), "staticText", "", false},
        {button, "", "button", false},
        {MakePoint(Label("Centre"), {1, 2}, 0), "", "", false},
        {MakeGroupStart(Label("Group"), 0), "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.label);
        Parameter record = c.record;
        wxStaticText* label = nullptr;
        wxWindow* control = nullptr;
        wxSlider* slider = nullptr;
        CreateParamControl(frame, record, 0, &label, &control, &slider);
        EXPECT_EQ(label ? label->GetName() : wxString(), wxString(c.label));
        EXPECT_EQ(control ? control->GetName() : wxString(), wxString(c.control));
        EXPECT_EQ(slider != nullptr, c.slider);
        if (label) {
            EXPECT_EQ(label->GetLabel(), wxString::FromUTF8(record.label));
        }
        if (control) {
            EXPECT_NE(control->GetValidator(), nullptr);
        }
        if (slider) {
            EXPECT_EQ(slider->GetName(), "slider");
            EXPECT_EQ(slider->GetSize().x, 90);
            EXPECT_EQ(control->GetSize().x, 80);
            EXPECT_TRUE(control->HasFlag(wxTE_PROCESS_ENTER));
        }
        if (record.flags & kFlagToggleButton) {
            EXPECT_NE(dynamic_cast<wxToggleButton*>(control), nullptr);
        }
        if (record.kind == Colour) {
            EXPECT_EQ(control->GetSize(), wxSize(15, 15));
            EXPECT_TRUE(control->IsKindOf(wxCLASSINFO(ColorButton)));
        }
        for (wxWindow* w : {static_cast<wxWindow*>(label), control, static_cast<wxWindow*>(slider)})
            if (w)
                w->Destroy();
    }
}

TEST_F(UiControls, FactoryFillsChoicesAndLayerNamesAndTakesALabelOverride)
{
    Parameter choice = MakeChoice(Label("Mode"), 1, 0);
    choice.AddChoice(Label("Off"), 0);
    choice.AddChoice(Label("Set Color"), 1);
    wxStaticText* label = nullptr;
    wxWindow* control = nullptr;
    CreateParamControl(frame, choice, 0, &label, &control, nullptr, nullptr, "Picking");
    EXPECT_EQ(label->GetLabel(), "Picking");
    auto* c = dynamic_cast<wxChoice*>(control);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->GetCount(), 2u);
    EXPECT_EQ(c->GetString(1), "Set Color");

    Parameter layer = MakeLayerInput(Label("Layer"), 0, 1, 0);
    wxArrayString names;
    names.Add("None");
    names.Add("Background");
    CreateParamControl(frame, layer, 1, &label, &control, nullptr, &names);
    c = dynamic_cast<wxChoice*>(control);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetString(1), "Background");
}

TEST_F(UiControls, RowsHoldThreeCellsOrNothing)
{
    struct Case {
        Parameter record;
        int windows;
        int spacers;
    };
    const Case cases[] = {
        {MakeNumber(Label("Amount"), 50, 0, 100, 0), 3, 0},
        {MakeText(Label("Name"), "x", 0), 2, 1},
        {MakeBool(Label("Mask"), true, 0), 1, 2},
        {MakeLayerInput(Label("Layer"), 0, 3, 0), 1, 2},  // no layer names: the label alone
        {MakePoint(Label("Centre"), {1, 2}, 0), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.label);
        Parameter record = c.record;
        auto* grid = new wxFlexGridSizer(3);
        AddParamRow(frame, record, 0, grid);
        int windows = 0, spacers = 0;
        for (wxSizerItem* item : grid->GetChildren()) {
            windows += item->IsWindow();
            if (item->IsSpacer()) {
                ++spacers;
                EXPECT_EQ(item->GetSpacer(), wxSize(20, 20));
            }
            EXPECT_EQ(item->GetBorder(), 5);
            EXPECT_EQ(item->GetFlag() & wxALL, wxALL);
        }
        EXPECT_EQ(windows, c.windows);
        EXPECT_EQ(spacers, c.spacers);
        grid->Clear(true);
        delete grid;
    }
}

TEST_F(UiControls, SliderStepAndRangeFollowTheSliderLimits)
{
    struct Case {
        double lo, hi;
        double step;
        int min, max;
    };
    const Case cases[] = {
        {-100, 100, 1, -100, 100}, {-100, 50, 0.1, -1000, 500}, {0, 0.005, 0.00005, 0, 100},
        {0, 400, 1, 0, 400},       {0, 1, 0.01, 0, 100},         {0, 2.5, 0.01, 0, 250},
        {0.005, 0.005, 1, 0, 0},  // an empty range still has a usable step (the toolkit widens the slider)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hi);
        Parameter record = MakeNumber(Label("N"), c.lo, c.lo, c.hi, 0);
        EXPECT_NEAR(SliderStep(record), c.step, c.step * 1e-12);
        wxWindow* control = nullptr;
        wxSlider* slider = nullptr;
        CreateParamControl(frame, record, 0, nullptr, &control, &slider);
        if (c.max > c.min) {
            EXPECT_EQ(slider->GetMin(), c.min);
            EXPECT_EQ(slider->GetMax(), c.max);
        }
        control->Destroy();
        slider->Destroy();
    }
    Parameter integer = MakeInt(Label("I"), 5, -3, 7, 0);
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    CreateParamControl(frame, integer, 0, nullptr, &control, &slider);
    EXPECT_EQ(slider->GetMin(), -3);
    EXPECT_EQ(slider->GetMax(), 7);
}

// --- transfer to the window and back, by kind -------------------------------------

TEST_F(UiControls, TransferToTheWindowShowsEveryKind)
{
    Parameter integer = MakeInt(Label("Count"), 42, 0, 100, 0);
    Parameter number = MakeNumber(Label("Amount"), 12.3456, 0, 100, 0);
    Parameter flag = MakeBool(Label("Mask"), true, 0);
    Parameter toggle = MakeBool(Label("Shine"), true, kFlagToggleButton);
    Parameter text = MakeText(Label("Name"), "Gr\xC3\xBC\xC3\x9F" "e", 0);
    Parameter choice = MakeChoice(Label("Mode"), 2, 0);
    Parameter textChoice = MakeTextChoice(Label("Preset"), "Soft", 0);
    for (const char* s : {"Off", "Set", "Add"})
        choice.AddChoice(Label(s), 0);
    for (const char* s : {"None", "Soft", "Strong"})
        textChoice.AddChoice(Label(s), 0);
    choice.value().StoreInt(2);
    Parameter colour = MakeColour(Label("Dark"), {1.0, 0.5, 0.2}, 0);

    std::vector<wxWindow*> controls;
    for (Parameter* p : {&integer, &number, &flag, &toggle, &text, &choice, &textChoice, &colour}) {
        wxWindow* c = nullptr;
        CreateParamControl(frame, *p, 0, nullptr, &c, nullptr);
        controls.push_back(c);
    }
    ASSERT_TRUE(frame->TransferDataToWindow());
    EXPECT_EQ(dynamic_cast<wxTextCtrl*>(controls[0])->GetValue(), "42");
    EXPECT_EQ(dynamic_cast<wxTextCtrl*>(controls[1])->GetValue(), "12.35");
    EXPECT_TRUE(dynamic_cast<wxCheckBox*>(controls[2])->GetValue());
    EXPECT_TRUE(dynamic_cast<wxToggleButton*>(controls[3])->GetValue());
    EXPECT_EQ(dynamic_cast<wxTextCtrl*>(controls[4])->GetValue(), wxString::FromUTF8(text.value().text));
    EXPECT_EQ(dynamic_cast<wxChoice*>(controls[5])->GetSelection(), 2);
    EXPECT_EQ(dynamic_cast<wxChoice*>(controls[6])->GetStringSelection(), "Soft");
    auto* button = dynamic_cast<ColorButton*>(controls[7]);
    EXPECT_EQ(button->red, 1.0);
    EXPECT_EQ(button->green, 0.5);
    EXPECT_EQ(button->blue, 0.2);
    // Each component times 255, truncated.
    EXPECT_EQ(button->GetBackgroundColour(), wxColour(255, 127, 51, 255));
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(UiControls, TransferFromTheWindowStoresEveryKindOnceWithItsEvents)
{
    Parameter integer = MakeInt(Label("Count"), 42, 0, 100, 0);
    Parameter number = MakeNumber(Label("Amount"), 12.3456, 0, 100, 0);
    Parameter flag = MakeBool(Label("Mask"), true, 0);
    Parameter text = MakeText(Label("Name"), "a", 0);
    Parameter choice = MakeChoice(Label("Mode"), 0, 0);
    for (const char* s : {"Off", "Set", "Add"})
        choice.AddChoice(Label(s), 0);
    Parameter textChoice = MakeTextChoice(Label("Preset"), "None", 0);
    for (const char* s : {"None", "Soft", "Strong"})
        textChoice.AddChoice(Label(s), 0);
    Parameter colour = MakeColour(Label("Dark"), {1.0, 0.5, 0.2}, 0);

    struct Case {
        Parameter* record;
        std::function<void(wxWindow*)> edit;
        std::function<bool()> stored;
    };
    const Case cases[] = {
        {&integer, [](wxWindow* w) { dynamic_cast<wxTextCtrl*>(w)->ChangeValue("7"); },
         [&] { return integer.value().AsInt() == 7; }},
        {&number, [](wxWindow* w) { dynamic_cast<wxTextCtrl*>(w)->ChangeValue("3.25"); },
         [&] { return number.value().d[0] == 3.25; }},
        {&flag, [](wxWindow* w) { dynamic_cast<wxCheckBox*>(w)->SetValue(false); },
         [&] { return !flag.value().AsBool(); }},
        {&text, [](wxWindow* w) { dynamic_cast<wxTextCtrl*>(w)->ChangeValue(wxString::FromUTF8("\xC3\xA9t\xC3\xA9")); },
         [&] { return text.value().text == "\xC3\xA9t\xC3\xA9"; }},
        {&choice, [](wxWindow* w) { dynamic_cast<wxChoice*>(w)->SetSelection(2); },
         [&] { return choice.value().AsInt() == 2; }},
        {&textChoice, [](wxWindow* w) { dynamic_cast<wxChoice*>(w)->SetSelection(2); },
         [&] { return textChoice.value().text == "Strong"; }},
        {&colour,
         [](wxWindow* w) {
             auto* b = dynamic_cast<ColorButton*>(w);
             b->red = 0.0;
         },
         [&] { return colour.value().d[0] == 0.0 && colour.value().d[1] == 0.5; }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record->label);
        wxWindow* control = nullptr;
        CreateParamControl(frame, *c.record, index, nullptr, &control, nullptr);
        ASSERT_TRUE(control->GetValidator()->TransferToWindow());
        recorder.Clear();
        // Nothing edited: nothing stored, no events.
        ASSERT_TRUE(control->GetValidator()->TransferFromWindow());
        EXPECT_TRUE(recorder.events.empty());
        c.edit(control);
        const ParameterValue before = c.record->value();
        EXPECT_TRUE(control->GetValidator()->TransferFromWindow());
        EXPECT_TRUE(c.stored());
        ASSERT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));
        EXPECT_EQ(recorder.events[0].index, index);
        EXPECT_EQ(recorder.events[0].record, c.record);
        EXPECT_EQ(recorder.events[0].value, before);
        EXPECT_EQ(recorder.events[1].value, c.record->value());
        ++index;
    }
}

// --- numeric checks and their messages ---------------------------------------------

struct CommitCase {
    const char* name;
    Parameter record;
    const char* typed;
    bool byEnter;
    const char* message;  // "" when no box shows
    const char* shown;    // the text box afterwards
    bool changes;         // BEFORE_CHANGE + CHANGED reach the owner
};

TEST_F(UiControls, CommittedEntriesAreCheckedAgainstTheLimits)
{
    Parameter amount = MakeNumber(Label("Amount"), 50, 0, 100, 0);
    Parameter count = MakeInt(Label("Count"), 3, 1, 10, 0);
    // A default outside the hard limits: an invalid entry is put to the
    // nearer limit and only that is said.
    Parameter odd = MakeNumber(Label("Odd"), 150, 0, 100, 0);
    odd.value().d[0] = 20;
    Parameter atDefault = MakeNumber(Label("Amount"), 50, 0, 100, 0);
    const char* invalidNumber =
        "\"Amount\": Invalid numeric entry.  A number between 0.00 and 100.00 is required.  Default value inserted.";
    Parameter amountAway = amount;
    amountAway.value().d[0] = 20;
    const CommitCase cases[] = {
        {"letters", amountAway, "abc", true, invalidNumber, "50.00", true},
        {"letters at default", atDefault, "abc", true, invalidNumber, "50.00", false},
        {"infinity", amountAway, "inf", true, invalidNumber, "50.00", true},
        {"not a number", amountAway, "nan", true, invalidNumber, "50.00", true},
        {"overflow", amountAway, "1e999", true, invalidNumber, "50.00", true},
        {"above integer limit", count, "25", false,
         "\"Count\": A number between 1 and 10 is required.  Closest value inserted.", "10", true},
        {"integer letters", count, "x", false,
         "\"Count\": Invalid numeric entry.  A number between 1 and 10 is required.  Default value inserted.", "3",
         false},
        {"below number limit", amountAway, "-5", true,
         "\"Amount\": A number between 0.00 and 100.00 is required.  Closest value inserted.", "0.00", true},
        {"default outside", odd, "zz", true,
         "\"Odd\": A number between 0.00 and 100.00 is required.  Closest value inserted.", "100.00", true},
        {"plain", amountAway, "75.5", true, "", "75.5", true},
        {"surrounding blanks", amountAway, " 75.5 ", false, "", " 75.5 ", true},
    };
    for (const CommitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parameter record = c.record;
        wxWindow* control = nullptr;
        wxSlider* slider = nullptr;
        CreateParamControl(frame, record, 4, nullptr, &control, &slider);
        auto* text = dynamic_cast<wxTextCtrl*>(control);
        recorder.Clear();
        shown = {};
        if (c.byEnter)
            VQ::Testing::EnterText(text, c.typed);
        else
            VQ::Testing::LeaveText(text, c.typed);
        EXPECT_EQ(shown.text, wxString::FromUTF8(c.message));
        if (*c.message) {
            EXPECT_EQ(shown.count, 1);
            EXPECT_EQ(shown.caption, "Input error");
            EXPECT_EQ(shown.style, wxOK | wxICON_EXCLAMATION);
        }
        EXPECT_EQ(text->GetValue(), wxString::FromUTF8(c.shown));
        if (c.changes) {
            ASSERT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));
            EXPECT_EQ(recorder.events[0].value, c.record.value());
            EXPECT_EQ(recorder.events[1].extra, 0);
        } else {
            EXPECT_TRUE(recorder.events.empty());
        }
        // The record holds what the box shows.
        double shownValue = std::strtod(c.shown, nullptr);
        if (record.kind == Int) {
            EXPECT_EQ(record.value().AsInt(), static_cast<int>(shownValue));
        } else {
            EXPECT_DOUBLE_EQ(record.value().d[0], shownValue);
        }
        EXPECT_TRUE(std::isfinite(record.value().d[0]));
        control->Destroy();
        slider->Destroy();
    }
}

TEST_F(UiControls, AValueShownRoundedKeepsItsPrecisionWhenCommittedUntouched)
{
    Parameter record = MakeNumber(Label("Amount"), 12.3456, 0, 100, 0);
    wxWindow* control = nullptr;
    CreateParamControl(frame, record, 0, nullptr, &control, nullptr);
    auto* text = dynamic_cast<wxTextCtrl*>(control);
    frame->TransferDataToWindow();
    EXPECT_EQ(text->GetValue(), "12.35");
    VQ::Testing::EnterText(text, text->GetValue());
    EXPECT_EQ(record.value().d[0], 12.3456);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(shown.count, 0);

    // Text typed as 12.5 stays as typed when the value is 12.5.
    record.value().d[0] = 12.5;
    text->ChangeValue("12.5");
    frame->TransferDataToWindow();
    EXPECT_EQ(text->GetValue(), "12.5");
    // Text for another value is replaced.
    record.value().d[0] = 7;
    frame->TransferDataToWindow();
    EXPECT_EQ(text->GetValue(), "7.00");
}

TEST_F(UiControls, SilentChecksRefuseBadTextAndLeaveTheRecord)
{
    Parameter record = MakeNumber(Label("Amount"), 50, 0, 100, 0);
    wxWindow* control = nullptr;
    CreateParamControl(frame, record, 0, nullptr, &control, nullptr);
    auto* text = dynamic_cast<wxTextCtrl*>(control);
    for (const char* typed : {"abc", "150", "inf", ""}) {
        SCOPED_TRACE(typed);
        text->ChangeValue(typed);
        EXPECT_FALSE(control->GetValidator()->TransferFromWindow());
        EXPECT_EQ(record.value().d[0], 50.0);
        EXPECT_EQ(text->GetValue(), typed);
    }
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(shown.count, 0);
}

TEST_F(UiControls, DisabledControlsAreNeverRead)
{
    Parameter record = MakeNumber(Label("Amount"), 50, 0, 100, 0);
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    CreateParamControl(frame, record, 0, nullptr, &control, &slider);
    auto* text = dynamic_cast<wxTextCtrl*>(control);
    text->ChangeValue("abc");
    text->Disable();
    EXPECT_TRUE(control->GetValidator()->TransferFromWindow());
    EXPECT_TRUE(control->GetValidator()->Validate(frame));
    EXPECT_EQ(text->GetValue(), "abc");
    EXPECT_EQ(record.value().d[0], 50.0);
    EXPECT_EQ(shown.count, 0);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(UiControls, KeysThatCannotBelongToANumberAreSwallowed)
{
    Parameter number = MakeNumber(Label("Amount"), 50, 0, 100, 0);
    Parameter integer = MakeInt(Label("Count"), 3, 1, 10, 0);
    Parameter text = MakeText(Label("Name"), "", 0);
    wxWindow* numberBox = nullptr;
    wxWindow* integerBox = nullptr;
    wxWindow* textBox = nullptr;
    CreateParamControl(frame, number, 0, nullptr, &numberBox, nullptr);
    CreateParamControl(frame, integer, 1, nullptr, &integerBox, nullptr);
    CreateParamControl(frame, text, 2, nullptr, &textBox, nullptr);
    // Answers whether the key reaches the text box.
    auto passes = [](wxWindow* w, int key) {
        wxKeyEvent e(wxEVT_CHAR);
        e.m_keyCode = key;
        e.SetEventObject(w);
        return !w->GetValidator()->ProcessEventLocally(e);
    };
    struct Case {
        int key;
        bool number, integer;
    };
    const Case cases[] = {
        {'5', true, true},   {'-', true, true},     {'+', true, true},      {',', true, true},
        {'.', true, false},  {'e', true, false},    {'E', true, false},     {'a', false, false},
        {' ', false, false}, {'x', false, false},   {127, true, true},      {8, true, true},
        {WXK_LEFT, true, true}, {300, false, false}, {301, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(passes(numberBox, c.key), c.number);
        EXPECT_EQ(passes(integerBox, c.key), c.integer);
        EXPECT_TRUE(passes(textBox, c.key));
    }
}

// --- slider and text box -------------------------------------------------------------

TEST_F(UiControls, ADragSendsOneBeforeChangeEachStepAndOneFinalChange)
{
    Parameter record = MakeInt(Label("Count"), 10, 0, 20, 0);
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    CreateParamControl(frame, record, 6, nullptr, &control, &slider);
    frame->TransferDataToWindow();
    auto* text = dynamic_cast<wxTextCtrl*>(control);
    EXPECT_EQ(slider->GetValue(), 10);  // followed the text the transfer wrote

    for (int p : {11, 12, 13, 14}) {
        VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBTRACK, p);
        EXPECT_EQ(record.value().AsInt(), p);
        EXPECT_EQ(text->GetValue(), wxString::Format("%d", p));
    }
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBRELEASE, 14);
    // What the toolkit sends after a release changes nothing more.
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_CHANGED, 14);
    ASSERT_EQ(recorder.Types(),
              (std::vector<wxEventType>{kBefore, kChanging, kChanging, kChanging, kChanging, kChanged}));
    EXPECT_EQ(recorder.events[0].value.AsInt(), 10);
    EXPECT_EQ(recorder.events.back().extra, kParamEventForced);
    EXPECT_EQ(recorder.events.back().index, 6);

    // A drag that ends where it started still closes with the final event.
    recorder.Clear();
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBTRACK, 15);
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBTRACK, 14);
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBRELEASE, 14);
    EXPECT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanging, kChanging, kChanged}));

    // A click on the thumb that changes nothing sends nothing.
    recorder.Clear();
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_CHANGED, 14);
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBTRACK, 14);
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBRELEASE, 14);
    EXPECT_TRUE(recorder.events.empty());

    // A page step is one complete change.
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_PAGEUP, 4);
    EXPECT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));
    EXPECT_EQ(recorder.events.back().extra, 0);
    EXPECT_EQ(record.value().AsInt(), 4);
}

TEST_F(UiControls, AReleaseAwayFromTheLastDragStepSaysTheValueMoved)
{
    Parameter record = MakeNumber(Label("Hue"), 1, 0, 50, 0);  // step 0.1
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    CreateParamControl(frame, record, 13, nullptr, &control, &slider);
    frame->TransferDataToWindow();
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBTRACK, 20);
    VQ::Testing::SendScroll(slider, wxEVT_SCROLL_THUMBRELEASE, 29);
    ASSERT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanging, kChanged}));
    // The drag showed 2.0; the release left 2.9, which must be rendered.
    EXPECT_EQ(recorder.events.back().extra, kParamEventForced | kParamEventMoved);
    EXPECT_NEAR(record.value().d[0], 2.9, 1e-12);
    EXPECT_EQ(dynamic_cast<wxTextCtrl*>(control)->GetValue(), "2.90");
    // The text the release wrote keeps the thumb where it was released.
    EXPECT_EQ(slider->GetValue(), 29);
}

TEST_F(UiControls, TheSliderFollowsTheTextWithoutChangingTheRecord)
{
    Parameter record = MakeNumber(Label("Amount"), 1, -100, 50, 0);  // step 0.1
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    CreateParamControl(frame, record, 0, nullptr, &control, &slider);
    auto* text = dynamic_cast<wxTextCtrl*>(control);
    struct Case {
        const char* typed;
        int position;
    };
    // Bad or out-of-range text leaves the thumb alone.
    for (const Case& c : {Case{"2.9", 29}, Case{"-12.34", -123}, Case{"abc", -123}, Case{"70", -123},
                          Case{"0.07", 1}, Case{"50", 500}}) {
        SCOPED_TRACE(c.typed);
        text->SetValue(c.typed);
        EXPECT_EQ(slider->GetValue(), c.position);
        EXPECT_EQ(record.value().d[0], 1.0);
    }
    EXPECT_TRUE(recorder.events.empty());
}

// --- radio groups ------------------------------------------------------------------

namespace {

// A click on a toggle button: the button flips, then its event runs through
// the validator and on to the owner, which reads the group back.
void Click(wxToggleButton* b)
{
    b->SetValue(!b->GetValue());
    wxCommandEvent e(wxEVT_TOGGLEBUTTON, b->GetId());
    e.SetEventObject(b);
    e.SetInt(b->GetValue());
    b->GetEventHandler()->ProcessEvent(e);
    if (wxValidator* v = b->GetValidator())
        v->TransferFromWindow();
}

} // namespace

TEST_F(UiControls, ARadioGroupShowsOneValueAndKeepsItsPressedButton)
{
    Parameter mode = MakeInt(Label("Mode"), 0, 0, 3, 0);
    auto* set = new wxToggleButton(frame, wxID_ANY, "Set");
    auto* add = new wxToggleButton(frame, wxID_ANY, "Add");
    BindRadioGroup(mode, 8, {nullptr, set, add});
    frame->TransferDataToWindow();
    EXPECT_FALSE(set->GetValue());
    EXPECT_FALSE(add->GetValue());

    Click(add);
    EXPECT_EQ(mode.value().AsInt(), 2);
    EXPECT_TRUE(add->GetValue());
    ASSERT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));
    EXPECT_EQ(recorder.events[0].value.AsInt(), 0);
    EXPECT_EQ(recorder.events[0].index, 8);

    recorder.Clear();
    Click(set);
    EXPECT_EQ(mode.value().AsInt(), 1);
    EXPECT_TRUE(set->GetValue());
    EXPECT_FALSE(add->GetValue());  // the sibling released
    EXPECT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));

    // Without deselecting, clicking the pressed button changes nothing.
    recorder.Clear();
    Click(set);
    EXPECT_TRUE(set->GetValue());
    EXPECT_EQ(mode.value().AsInt(), 1);
    EXPECT_TRUE(recorder.events.empty());

    // With deselecting allowed throughout the group, it releases to 0.
    dynamic_cast<RadioValidator*>(set->GetValidator())->SetDeselectValue(0, true);
    EXPECT_TRUE(dynamic_cast<RadioValidator*>(add->GetValidator())->DeselectAllowed());
    Click(set);
    EXPECT_FALSE(set->GetValue());
    EXPECT_EQ(mode.value().AsInt(), 0);
    EXPECT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));

    // A value no button stands for shows every button released.
    mode.value().StoreInt(3);
    frame->TransferDataToWindow();
    EXPECT_FALSE(set->GetValue());
    EXPECT_FALSE(add->GetValue());
}

TEST_F(UiControls, ADestroyedRadioButtonLeavesItsSiblingsLists)
{
    Parameter snapshot = MakeInt(Label("Snapshot"), 0, 0, 3, 0);
    auto* one = new wxToggleButton(frame, wxID_ANY, "1");
    auto* two = new wxToggleButton(frame, wxID_ANY, "2");
    auto* three = new wxToggleButton(frame, wxID_ANY, "3");
    BindRadioGroup(snapshot, kFormRecordIndex1, {nullptr, one, two, three});
    auto* rv = dynamic_cast<RadioValidator*>(one->GetValidator());
    ASSERT_EQ(rv->Siblings().size(), 2u);
    EXPECT_EQ(rv->OwnValue(), 1);
    EXPECT_EQ(dynamic_cast<RadioValidator*>(three->GetValidator())->OwnValue(), 3);
    delete two;
    EXPECT_EQ(rv->Siblings(), (std::vector<wxWindow*>{three}));
    Click(three);
    EXPECT_EQ(snapshot.value().AsInt(), 3);
    EXPECT_FALSE(one->GetValue());
    EXPECT_EQ(recorder.events.back().index, static_cast<int>(kFormRecordIndex1));
}

// --- colour button -----------------------------------------------------------------

TEST_F(UiControls, TheColourButtonEditsItsRecordThroughTheDialog)
{
    Parameter colour = MakeColour(Label("Dark"), {0.2, 0.4, 0.6}, 0);
    wxWindow* control = nullptr;
    CreateParamControl(frame, colour, 11, nullptr, &control, nullptr);
    auto* button = dynamic_cast<ColorButton*>(control);
    frame->TransferDataToWindow();
    // The owner answers an edit by reading the button back, as the frame does.
    int edits = 0;
    frame->Bind(EVT_PARAM_EDITED, [&](wxCommandEvent& e) {
        ++edits;
        EXPECT_EQ(e.GetInt(), 0);
        EXPECT_EQ(e.GetClientData(), nullptr);
        EXPECT_EQ(e.GetEventObject(), button);
        auto* w = dynamic_cast<wxWindow*>(e.GetEventObject());
        if (w->GetValidator()->Validate(w->GetParent()))
            w->GetValidator()->TransferFromWindow();
    });

    wxColour offered;
    ColorButton::SetDialogHook([&](wxWindow* parent, wxColourData& data) {
        EXPECT_EQ(parent, button);
        offered = data.GetColour();
        return false;  // Cancel
    });
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(offered, wxColour(51, 102, 153));
    EXPECT_EQ(edits, 0);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(colour.value().d[0], 0.2);

    ColorButton::SetDialogHook([](wxWindow*, wxColourData& data) {
        data.SetColour(wxColour(255, 128, 0));
        return true;
    });
    button->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(edits, 1);
    ASSERT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged}));
    EXPECT_EQ(recorder.events[0].value.d[0], 0.2);
    EXPECT_EQ(recorder.events[0].index, 11);
    EXPECT_EQ(colour.value().d[0], 1.0);
    EXPECT_EQ(colour.value().d[1], 128 / 255.0);
    EXPECT_EQ(colour.value().d[2], 0.0);
    EXPECT_EQ(button->GetBackgroundColour(), wxColour(255, 128, 0));
}

TEST_F(UiControls, ColoursOutsideTheUnitRangeShowClamped)
{
    Parameter colour = MakeColour(Label("Dark"), {1.5, -0.25, std::numeric_limits<double>::quiet_NaN()}, 0);
    wxWindow* control = nullptr;
    CreateParamControl(frame, colour, 0, nullptr, &control, nullptr);
    frame->TransferDataToWindow();
    const wxColour c = control->GetBackgroundColour();
    EXPECT_EQ(c.Red(), 255);
    EXPECT_EQ(c.Green(), 0);
}

TEST_F(UiControls, AColorButtonMadeByItsClassNameStartsWhite)
{
    wxObject* o = wxCreateDynamicObject("ColorButton");
    auto* b = dynamic_cast<ColorButton*>(o);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->red, 1.0);
    EXPECT_EQ(b->green, 1.0);
    EXPECT_EQ(b->blue, 1.0);
    EXPECT_TRUE(b->IsKindOf(wxCLASSINFO(wxButton)));
    delete b;
}

// --- list controls and bitmap toggles ---------------------------------------------

TEST_F(UiControls, AListControlShowsAndReadsItsRecordByItemOrByText)
{
    Parameter preset = MakeTextChoice(Label("Preset"), "Strong", 0);
    Parameter index = MakeInt(Label("Row"), 1, -1, 5, 0);
    auto makeList = [&] {
        auto* list = new wxListCtrl(frame, wxID_ANY, wxDefaultPosition, wxSize(200, 100),
                                    wxLC_ICON | wxLC_ALIGN_TOP | wxLC_SINGLE_SEL);
        for (const char* s : {"None", "Soft", "Strong"})
            list->InsertItem(list->GetItemCount(), s);
        return list;
    };
    auto selected = [](wxListCtrl* l) { return l->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); };
    wxListCtrl* byText = makeList();
    wxListCtrl* byItem = makeList();
    AttachValidators(preset, 34, byText, nullptr);
    AttachValidators(index, 2, byItem, nullptr);
    ASSERT_TRUE(frame->TransferDataToWindow());
    EXPECT_EQ(selected(byText), 2);
    EXPECT_EQ(selected(byItem), 1);
    recorder.Clear();

    byText->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    EXPECT_TRUE(byText->GetValidator()->TransferFromWindow());
    EXPECT_EQ(preset.value().text, "None");
    byItem->SetItemState(1, 0, wxLIST_STATE_SELECTED);
    EXPECT_TRUE(byItem->GetValidator()->TransferFromWindow());
    EXPECT_EQ(index.value().AsInt(), -1);  // nothing selected
    EXPECT_EQ(recorder.Types(), (std::vector<wxEventType>{kBefore, kChanged, kBefore, kChanged}));

    // A text no item holds leaves the selection alone.
    preset.value().text = "Gone";
    byText->GetValidator()->TransferToWindow();
    EXPECT_EQ(selected(byText), 0);
}

TEST_F(UiControls, BitmapTogglesFormARadioGroupToo)
{
    Parameter view = MakeInt(Label("Preset View"), 0, 0, 1, 0);
    wxBitmap bitmap(11, 11);
    auto* small = new wxBitmapToggleButton(frame, wxID_ANY, bitmap);
    auto* large = new wxBitmapToggleButton(frame, wxID_ANY, bitmap);
    BindRadioGroup(view, kFormRecordIndex2, {small, large});
    frame->TransferDataToWindow();
    EXPECT_TRUE(small->GetValue());
    EXPECT_FALSE(large->GetValue());
    Click(large);
    EXPECT_EQ(view.value().AsInt(), 1);
    EXPECT_FALSE(small->GetValue());
    EXPECT_EQ(recorder.events.back().index, static_cast<int>(kFormRecordIndex2));
}

TEST_F(UiControls, FocusSelectsTheWholeNumberButNotText)
{
    Parameter number = MakeNumber(Label("Amount"), 12.5, 0, 100, 0);
    Parameter text = MakeText(Label("Name"), "abc", 0);
    wxWindow* numberBox = nullptr;
    wxWindow* textBox = nullptr;
    CreateParamControl(frame, number, 0, nullptr, &numberBox, nullptr);
    CreateParamControl(frame, text, 1, nullptr, &textBox, nullptr);
    frame->TransferDataToWindow();
    for (wxWindow* w : {numberBox, textBox}) {
        auto* t = dynamic_cast<wxTextCtrl*>(w);
        t->SetSelection(0, 0);
        wxFocusEvent e(wxEVT_SET_FOCUS, t->GetId());
        e.SetEventObject(t);
        t->GetEventHandler()->ProcessEvent(e);
    }
    long from = 0, to = 0;
    dynamic_cast<wxTextCtrl*>(numberBox)->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 5);  // "12.50"
    dynamic_cast<wxTextCtrl*>(textBox)->GetSelection(&from, &to);
    EXPECT_EQ(from, to);
}

// A grey document's colour buttons show the grey of their colour, worked by
// hand as (6 green + 3 red + blue) / 10; the colour itself stays.
TEST_F(UiControls, GreySwatchesShowTheGreyAndKeepTheColour)
{
    auto* button = new ColorButton(frame, wxID_ANY);
    button->red = 0.5;
    button->green = 1.0;
    button->blue = 0.0;
    struct Case {
        bool grey;
        unsigned char r, g, b;
    } cases[] = {
        {true, 191, 191, 191},  // 0.75 of 255 = 191.25, truncated as every swatch byte is
        {false, 127, 255, 0},   // 127.5 truncated
    };
    for (const Case& c : cases) {
        ColorButton::greySwatches = c.grey;
        button->Update();
        const wxColour shown = button->GetBackgroundColour();
        EXPECT_EQ(shown.Red(), c.r) << c.grey;
        EXPECT_EQ(shown.Green(), c.g) << c.grey;
        EXPECT_EQ(shown.Blue(), c.b) << c.grey;
        EXPECT_EQ(button->red, 0.5);
        EXPECT_EQ(button->green, 1.0);
        EXPECT_EQ(button->blue, 0.0);
    }
    ColorButton::greySwatches = false;
}
