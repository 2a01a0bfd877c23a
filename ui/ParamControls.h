// Controls bound to parameter records. The factory makes the label, the
// editing control and, for numbers, a slider for one record; the validators
// move values between the controls and the records in both directions and
// send the parameter events (ParamEvents.h). They never render and never
// call the host: the window that owns the controls reacts to the events.
#pragma once
#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/valgen.h>
#include <wx/validate.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/Parameters.h"

class wxColourData;
class wxSizer;
class wxSlider;
class wxStaticText;
class wxTextCtrl;

namespace VQ::Host::Param {

class ViewerBase;
class SliderValidator;

// Every number shown in a text control is written with this format, in the
// C locale, and read back in the C locale.
extern const char* const kNumberFormat;
wxString FormatNumber(double value);
wxString FormatInteger(int64_t value);

// a equals b within one unit in the last place of the larger.
bool ApproxEqual(double a, double b);
// The record value of one slider position of a Number record.
double SliderStep(const Parameter& record);

// The message box of an input error: tests answer it through this hook. An
// empty hook restores the toolkit's box.
using InputErrorPresenter =
    std::function<void(wxWindow* parent, const wxString& text, const wxString& caption, long style)>;
void SetInputErrorPresenter(InputErrorPresenter presenter);

// Edits one record through the control it is attached to.
class ParamValidator : public wxGenericValidator {
public:
    ParamValidator(Parameter* record, uint64_t index);
    ParamValidator(const ParamValidator& other);
    ~ParamValidator() override;
    ParamValidator& operator=(const ParamValidator&) = delete;

    wxObject* Clone() const override;
    bool Validate(wxWindow* parent) override;
    bool TransferToWindow() override;
    bool TransferFromWindow() override;

    // Checks numeric text against the record's limits and stores it in
    // record. Interactive: a bad entry is replaced by the default or the
    // closest limit, the control's text is rewritten and message explains;
    // silent: a bad entry is refused (false) and nothing changes.
    bool ParseAndCheck(Parameter& record, const wxString& text, wxString* message, bool interactive);
    // Moves the record (and the text) to slider position p, then finishes
    // with the event type.
    void ApplySliderPosition(int p, wxEventType type, bool forced);
    // Commits the record's value again, as one undo step, although the
    // control did not change it: a choice that acts when it is made (a
    // preset chosen again after the sliders moved).
    void Recommit();

    Parameter* GetRecord() const { return record_; }
    uint64_t GetIndex() const { return index_; }
    double GetSliderStep() const { return sliderStep_; }
    bool IsPending() const { return pending_; }
    SliderValidator* GetLinkedSlider() const { return link_; }
    void LinkSlider(SliderValidator* slider) { link_ = slider; }

protected:
    // Sends the before-change event once per gesture.
    void BeginChange();
    // Stores the value, announcing the change first when it is one.
    void ApplyInt(int32_t v);
    void ApplyNumber(double v);
    void ApplyText(const std::string& v);
    void ApplyColour(const ColourValue& v);
    void Finish(wxEventType type, long extraLong);
    void ReadBuffersFromRecord();
    void PointAtOwnBuffer();
    bool IsOwnRecord(const Parameter& record) const { return &record == record_; }

    void OnChar(wxKeyEvent& event);
    void OnText(wxCommandEvent& event);
    void OnCommit(wxCommandEvent& event);
    void OnCommit(wxFocusEvent& event);
    void OnSetFocus(wxFocusEvent& event);
    void Commit();

    friend class SliderValidator;

    SliderValidator* link_ = nullptr;
    Parameter* record_ = nullptr;
    uint64_t index_ = 0;
    int intBuffer_ = 0;
    wxString textBuffer_;
    bool boolBuffer_ = false;
    double sliderStep_ = 1.0;
    bool pending_ = false;
    // Set by a slider release whose position moved the value (see
    // kParamEventMoved).
    bool releaseMoved_ = false;

private:
    wxDECLARE_EVENT_TABLE();
};

// One toggle button of a group that together shows one integer.
class RadioValidator : public ParamValidator {
public:
    RadioValidator(Parameter* record, uint64_t index, int32_t ownValue);
    RadioValidator(const RadioValidator& other);
    ~RadioValidator() override;

    wxObject* Clone() const override;
    bool TransferToWindow() override;
    bool TransferFromWindow() override;

    // Lets the pressed button be released, which stores value; propagate
    // applies the same to every sibling.
    void SetDeselectValue(int32_t value, bool propagate);
    void AddSibling(wxWindow* window);
    void RemoveSibling(wxWindow* window);
    const std::vector<wxWindow*>& Siblings() const { return siblings_; }
    int32_t OwnValue() const { return ownValue_; }
    bool DeselectAllowed() const { return deselectAllowed_; }
    int32_t DeselectValue() const { return deselectValue_; }

protected:
    void OnToggle(wxCommandEvent& event);
    void SiblingsToWindow();

    std::vector<wxWindow*> siblings_;
    int32_t ownValue_ = 0;
    int32_t deselectValue_ = 0;
    bool deselectAllowed_ = false;

private:
    wxDECLARE_EVENT_TABLE();
};

// The slider beside a numeric text box; the text box's validator does the
// work.
class SliderValidator : public wxValidator {
public:
    SliderValidator() = default;
    SliderValidator(const SliderValidator& other);
    ~SliderValidator() override;
    SliderValidator& operator=(const SliderValidator&) = delete;

    wxObject* Clone() const override;
    bool Validate(wxWindow*) override { return true; }
    bool TransferToWindow() override { return true; }
    bool TransferFromWindow() override { return true; }
    virtual void Copy(const SliderValidator& other);

    ParamValidator* GetLinked() const { return link_; }
    void Link(ParamValidator* v) { link_ = v; }
    bool IsTracking() const { return tracking_; }

protected:
    void OnScroll(wxScrollEvent& event);

    friend class ParamValidator;

    ParamValidator* link_ = nullptr;
    int lastPosition_ = 0;
    bool haveLastPosition_ = false;
    bool tracking_ = false;

private:
    wxDECLARE_EVENT_TABLE();
};

// A button showing a colour swatch; a click edits the colour in the colour
// dialog and sends EVT_PARAM_EDITED when the dialog closed with OK.
class ColorButton : public wxButton {
public:
    ColorButton();
    ColorButton(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "colorButton");

    // The modal colour dialog: answers true for OK with the chosen colour in
    // data. Tests answer it through this hook; an empty hook restores the
    // toolkit's dialog.
    using DialogHook = std::function<bool(wxWindow* parent, wxColourData& data)>;
    static void SetDialogHook(DialogHook hook);

    // Shows the colour as the button's background.
    void Update() override;
    // While set, every colour button shows the grey of its colour,
    // (6 green + 3 red + blue) / 10, in all three channels (a grey document
    // in the plug-in); the colour itself stays as it is.
    static inline bool greySwatches = false;
    // The swatch shown for a colour: itself, or its grey while greySwatches.
    static void SwatchOf(const double colour[3], double shown[3]);
    void ChooseColour();

    double red = 1.0, green = 1.0, blue = 1.0;

protected:
    void OnClick(wxCommandEvent& event);

private:
    wxDECLARE_DYNAMIC_CLASS(ColorButton);
    wxDECLARE_EVENT_TABLE();
};

// Makes the label, the control and the slider of one record as children of
// parent; each out pointer is null where nothing is made. labelOverride,
// when not empty, replaces the record's label; layerNames feed LayerInput
// records.
void CreateParamControl(wxWindow* parent, Parameter& record, uint64_t index, wxStaticText** label,
                        wxWindow** control, wxSlider** slider, const wxArrayString* layerNames = nullptr,
                        const wxString& labelOverride = wxString());

// Appends one record's label, control and slider to a three-column grid,
// padding the row with spacers; adds nothing when the record has none.
// Returns the control (null when none is made).
wxWindow* AddParamRow(wxWindow* parent, Parameter& record, uint64_t index, wxSizer* sizer,
                 const wxArrayString* layerNames = nullptr, const wxString& labelOverride = wxString());

// Binds a control (and the slider beside it) to a record.
void AttachValidators(Parameter& record, uint64_t index, wxWindow* control, wxSlider* slider);

// Binds toggle buttons to one integer record: the button at position i
// stands for the value i; null entries keep their position.
void BindRadioGroup(Parameter& record, uint64_t index, const std::vector<wxWindow*>& buttons);

// Binds a viewer's zoom text box (and slider, may be null) to its "Zoom"
// record, so that typing edits the zoom and a zoom change shows there.
void BindSlider(ViewerBase& viewer, wxTextCtrl* text, wxSlider* slider);

} // namespace VQ::Host::Param
