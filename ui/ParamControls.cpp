/*
 * Ties controls on screen to Parameter records. CreateParamControl picks the controls by the
 * record's kind, and AttachValidators gives them a ParamValidator and, beside a slider, a
 * SliderValidator linked to it both ways. TransferToWindow shows the record; TransferFromWindow, a
 * committed text or a slider scroll writes it back. A write to the bound record is framed by
 * events: BeginChange announces it and sets pending_, the value is stored, and Finish reports it.
 * RadioValidator lets several toggle buttons share one record. Validators keep plain pointers to
 * records, which must therefore outlive the controls.
 */
#include "ui/ParamControls.h"

#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/colordlg.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "host/FormatString.h"
#include "host/NumberText.h"
#include "ui/ParamEvents.h"

namespace VQ::Host::Param {

// Field texts are written with this format and read back by ParseNumber. The range messages in
// ParseAndCheck spell out the same two decimals themselves, so a change here has to be made there
// too.
const char* const kNumberFormat = "%.2f";

wxString FormatNumber(double value)
{
    std::string s;
    VQ::FormatString(s, kNumberFormat, value);
    return wxString::FromUTF8(s);
}

wxString FormatInteger(int64_t value)
{
    std::string s;
    // The cast makes the argument match %lld on platforms where int64_t is a long.
    VQ::FormatString(s, "%lld", static_cast<long long>(value));
    return wxString::FromUTF8(s);
}

bool ApproxEqual(double a, double b)
{
    // The tolerance is relative, about one rounding step of the larger value. Two zeros are equal,
    // but zero and a nonzero number, however small, are not, and a NaN equals nothing.
    return std::fabs(a - b) <= std::ldexp(1.0, -52) * std::max(std::fabs(a), std::fabs(b));
}

// The value of one slider position. Normally the upper end alone decides: the step is the largest
// of 1, 0.1, 0.01 and so on that gives at least 100 positions between 0 and that end. For a
// maximum of 50, 1 * 100 is too much and 0.1 * 100 fits, so the step is 0.1 and 0 to 50 takes 500
// positions. A maximum of 300 keeps the step at 1.
double SliderStep(const Parameter& record)
{
    const double hi = record.slots[Parameter::kSliderMax].d[0];
    const double lo = record.slots[Parameter::kSliderMin].d[0];
    double step;
    // With an upper end at or near zero the loop below would shrink the step towards nothing, so
    // the width of the range decides instead: -1 to 0 gives 0.01.
    if (std::fabs(hi) < 0.01) {
        step = (hi - lo) / 100.0;
    } else {
        step = 1.0;
        while (step * 100.0 > std::fabs(hi))
            step /= 10.0;
    }
    // An empty or inverted slider range would give no step at all, and every
    // position would divide by zero.
    if (!(step > 0.0) || !std::isfinite(step))
        step = 1.0;
    return step;
}

namespace {

InputErrorPresenter& ErrorPresenter()
{
    // Built on first use, so it can be set before this file's own statics would exist. An empty
    // presenter means the toolkit's message box. No lock guards it: set it on the thread that
    // shows the errors.
    static InputErrorPresenter presenter;
    return presenter;
}

ColorButton::DialogHook& ColourHook()
{
    static ColorButton::DialogHook hook;
    return hook;
}

std::string Utf8(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// The result points into s, so the caller has to keep the string alive; that is why the parsers
// hold it in a local.
std::string_view Trimmed(const std::string& s)
{
    std::string_view v(s);
    while (!v.empty() && VQ::IsSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && VQ::IsSpace(v.back()))
        v.remove_suffix(1);
    return v;
}

// Whole-text numbers in the C locale, so that what "%.2f" wrote reads back
// the same whatever the user's locale. Infinite and NaN entries are refused:
// no record limit makes sense of them.
bool ParseNumber(const wxString& text, double& out)
{
    const std::string s = Utf8(text);
    const std::string_view v = Trimmed(s);
    double d = 0;
    // The scan must use up the whole trimmed text, so "12 px" is refused rather than read as 12.
    // On refusal out keeps its value, and ParseAndCheck counts on that.
    if (v.empty() || VQ::ScanDouble(v, d) != v.size() || !std::isfinite(d))
        return false;
    out = d;
    return true;
}

bool ParseInteger(const wxString& text, int64_t& out)
{
    const std::string s = Utf8(text);
    const std::string_view v = Trimmed(s);
    int64_t i = 0;
    if (v.empty() || VQ::ScanInt64(v, i) != v.size())
        return false;
    out = i;
    return true;
}

// Slider positions of a value: nearest for the thumb, so that a value shown
// as 2.90 does not sit at 2.8 because 2.9 / 0.1 lands just below 29.
int NearestPosition(double value, double step)
{
    const double q = std::round(value / step);
    // Converting a double outside the range of int is undefined, so the quotient is clamped first;
    // 2.0e9 still fits in 32 bits.
    return static_cast<int>(std::clamp(q, -2.0e9, 2.0e9));
}

// Range ends truncate toward zero, but a quotient that misses an integer
// only by rounding still counts as that integer.
int RangePosition(double value, double step)
{
    const double q = value / step;
    const double r = std::round(q);
    // With a step of 0.1, an end of 2.9 divides to just below 29 and still gives 29, while 2.95
    // gives 29.5 and is cut to 29, and -2.95 is cut to -29. The tolerance grows with the quotient,
    // as its rounding error does.
    const double t = std::fabs(q - r) <= 1e-9 * std::max(1.0, std::fabs(q)) ? r : std::trunc(q);
    return static_cast<int>(std::clamp(t, -2.0e9, 2.0e9));
}

// Kinds whose value is a whole number: the entry itself, or the index of a chosen item or layer.
bool IsIntegerKind(uint32_t kind) { return kind == Int || kind == Choice || kind == LayerInput; }

// These casts give null for a null window as well as for another class, so callers can test the
// result alone.
wxTextCtrl* AsText(wxWindow* w) { return dynamic_cast<wxTextCtrl*>(w); }
wxBookCtrlBase* AsBook(wxWindow* w) { return dynamic_cast<wxBookCtrlBase*>(w); }
wxListCtrl* AsList(wxWindow* w) { return dynamic_cast<wxListCtrl*>(w); }
wxToggleButton* AsToggle(wxWindow* w) { return dynamic_cast<wxToggleButton*>(w); }

// Looks at the window and its ancestors, so a field counts as going when the dialog around it is.
bool BeingDestroyed(wxWindow* w)
{
    for (; w; w = w->GetParent())
        if (w->IsBeingDeleted())
            return true;
    return false;
}

uint8_t ColourByte(double c)
{
    // Colours read from files may lie outside 0..1; a byte cannot hold them.
    const double v = c * 255.0;
    // Written as a negated test so that NaN lands here too; converting it to a byte would be
    // undefined. Other values are cut, not rounded: 0.5 becomes 127.
    if (!(v > 0.0))
        return 0;
    return v >= 255.0 ? 255 : static_cast<uint8_t>(v);
}

} // namespace

void SetInputErrorPresenter(InputErrorPresenter presenter) { ErrorPresenter() = std::move(presenter); }

// --- ParamValidator ------------------------------------------------------------

wxBEGIN_EVENT_TABLE(ParamValidator, wxEvtHandler)
    EVT_CHAR(ParamValidator::OnChar)
    EVT_TEXT(wxID_ANY, ParamValidator::OnText)
    EVT_TEXT_ENTER(wxID_ANY, ParamValidator::OnCommit)
    EVT_KILL_FOCUS(ParamValidator::OnCommit)
    EVT_SET_FOCUS(ParamValidator::OnSetFocus)
wxEND_EVENT_TABLE()

ParamValidator::ParamValidator(Parameter* record, uint64_t index)
    : wxGenericValidator(&intBuffer_), record_(record), index_(index)
{
    // The step is worked out once, from the slider limits as they stand now, and copies take it
    // over. The base class is given the address of intBuffer_ only to have something to start
    // with; PointAtOwnBuffer then sets the pointer that fits the kind.
    if (record_ && record_->kind == Number)
        sliderStep_ = SliderStep(*record_);
    ReadBuffersFromRecord();
    PointAtOwnBuffer();
}

ParamValidator::ParamValidator(const ParamValidator& other)
    : wxGenericValidator(other), link_(other.link_), record_(other.record_), index_(other.index_),
      sliderStep_(other.sliderStep_)
{
    // SetValidator stores a clone, so this constructor makes the validator that a window really
    // uses. The base's copied pointers still lead into the other object's buffers, often a
    // temporary's, and must be turned to this object's own.
    ReadBuffersFromRecord();
    PointAtOwnBuffer();
}

ParamValidator::~ParamValidator()
{
    // A copy shares link_ while the slider's validator still points at the original. Only the one
    // it points at may clear it, or destroying a temporary copy would cut a working link.
    if (link_ && link_->link_ == this)
        link_->link_ = nullptr;
}

wxObject* ParamValidator::Clone() const { return new ParamValidator(*this); }

void ParamValidator::ReadBuffersFromRecord()
{
    // Number and Colour have no buffer: their transfers move the doubles directly and do not go
    // through wxGenericValidator.
    if (!record_)
        return;
    const ParameterValue& v = record_->value();
    if (IsIntegerKind(record_->kind))
        intBuffer_ = v.AsInt();
    else if (record_->kind == Text || record_->kind == TextChoice)
        textBuffer_ = wxString::FromUTF8(v.text);
    else if (record_->kind == Bool)
        boolBuffer_ = v.AsBool();
}

void ParamValidator::PointAtOwnBuffer()
{
    // The generic validator works through whichever pointer is set, so the two that do not fit the
    // kind must be null.
    m_pBool = nullptr;
    m_pInt = nullptr;
    m_pString = nullptr;
    if (!record_)
        return;
    if (IsIntegerKind(record_->kind))
        m_pInt = &intBuffer_;
    else if (record_->kind == Text || record_->kind == TextChoice)
        m_pString = &textBuffer_;
    else if (record_->kind == Bool)
        m_pBool = &boolBuffer_;
}

void ParamValidator::BeginChange()
{
    // One edit is announced once, however many steps it has: a slider drag sends one
    // EVT_PARAM_BEFORE_CHANGE, several EVT_PARAM_CHANGING and one EVT_PARAM_CHANGED. Call this
    // before storing, so that a handler can still read the old value. pending_ is set before the
    // event goes out, so a handler that leads back here does not announce it twice.
    if (pending_)
        return;
    pending_ = true;
    SendCommandEvent(GetWindow(), EVT_PARAM_BEFORE_CHANGE, static_cast<int64_t>(index_), record_, 0);
}

void ParamValidator::Recommit()
{
    if (!record_)
        return;
    // Sends the full pair of events although the value stays the same, for callers that want the
    // current value handled as if newly entered.
    BeginChange();
    Finish(EVT_PARAM_CHANGED, 0);
}

void ParamValidator::ApplyInt(int32_t v)
{
    // An equal value opens no edit, and Finish then has nothing to report, so reading back an
    // untouched control is silent. As with the other Apply methods, record_ must not be null.
    if (v == record_->value().AsInt())
        return;
    BeginChange();
    record_->value().StoreInt(v);
}

void ParamValidator::ApplyNumber(double v)
{
    // The comparison is exact; a caller that wants rounding noise ignored, as ApplySliderPosition
    // does, tests with ApproxEqual first.
    if (v == record_->value().d[0])
        return;
    BeginChange();
    record_->value().d[0] = v;
}

void ParamValidator::ApplyText(const std::string& v)
{
    if (v == record_->value().text)
        return;
    BeginChange();
    record_->value().text = v;
}

void ParamValidator::ApplyColour(const ColourValue& v)
{
    double* d = record_->value().d;
    // The three components are compared and stored together, so a new colour is one edit and not
    // three.
    if (d[0] == v.r && d[1] == v.g && d[2] == v.b)
        return;
    BeginChange();
    d[0] = v.r;
    d[1] = v.g;
    d[2] = v.b;
}

void ParamValidator::Finish(wxEventType type, long extraLong)
{
    if (!pending_)
        return;
    // EVT_PARAM_CHANGING is a step within an edit and leaves it open; another type closes it. The
    // flag falls before the event is sent, so a handler that starts a further change gets an
    // announcement of its own.
    if (type != EVT_PARAM_CHANGING)
        pending_ = false;
    SendCommandEvent(GetWindow(), type, static_cast<int64_t>(index_), record_, extraLong);
}

// Checks typed text against the record's limits and stores the number in record. When interactive,
// bad text is replaced by the default or the closest allowed value, the field is rewritten and
// message says why. Otherwise bad text gives false and changes nothing. Returns false at once for
// kinds that are not typed as numbers.
bool ParamValidator::ParseAndCheck(Parameter& record, const wxString& text, wxString* message, bool interactive)
{
    const bool integerForm = record.kind == Int || record.kind == Choice;
    if (!integerForm && record.kind != Number)
        return false;
    const wxString label = wxString::FromUTF8(record.label);
    bool rewrite = false;
    wxString note;
    // The translated format must keep the label's %s and then two conversions that fit lo and hi,
    // %d for integers and %.2f for doubles. A later note replaces an earlier one: if the inserted
    // default lies outside the limits, the user reads about the closest value.
    auto say = [&](const char* format, auto lo, auto hi) {
        std::string s;
        VQ::FormatString(s, Utf8(wxGetTranslation(format)).c_str(), Utf8(label).c_str(), lo, hi);
        note = wxString::FromUTF8(s);
    };

    if (integerForm) {
        const int32_t lo = record.slots[Parameter::kMin].AsInt();
        const int32_t hi = record.slots[Parameter::kMax].AsInt();
        // Held in 64 bits so that a large entry is clamped and not wrapped: with limits 0 and 100,
        // 3000000000 becomes 100.
        int64_t candidate = 0;
        if (!ParseInteger(text, candidate)) {
            if (!interactive)
                return false;
            say("\"%s\": Invalid numeric entry.  A number between %d and %d is required.  Default value inserted.",
                lo, hi);
            candidate = record.slots[Parameter::kDefault].AsInt();
            rewrite = true;
        }
        // std::clamp needs its bounds in order; min and max keep it defined for a record whose
        // limits are reversed.
        const int64_t clamped = std::clamp<int64_t>(candidate, std::min(lo, hi), std::max(lo, hi));
        if (clamped != candidate) {
            if (!interactive)
                return false;
            say("\"%s\": A number between %d and %d is required.  Closest value inserted.", lo, hi);
            rewrite = true;
        }
        const int32_t c = static_cast<int32_t>(clamped);
        if (c != record.value().AsInt()) {
            // A scratch copy, as Validate and OnText pass, changes without events; only the bound
            // record's change is announced.
            if (IsOwnRecord(record))
                BeginChange();
            record.value().StoreInt(c);
        }
        if (rewrite)
            if (wxTextCtrl* t = AsText(GetWindow()))
                t->SetValue(FormatInteger(record.value().AsInt()));
    } else {
        const double lo = record.slots[Parameter::kMin].d[0];
        const double hi = record.slots[Parameter::kMax].d[0];
        double candidate = 0;
        if (!ParseNumber(text, candidate)) {
            if (!interactive)
                return false;
            say("\"%s\": Invalid numeric entry.  A number between %.2f and %.2f is required.  Default value inserted.",
                lo, hi);
            candidate = record.slots[Parameter::kDefault].d[0];
            rewrite = true;
        }
        const double clamped = std::clamp(candidate, std::min(lo, hi), std::max(lo, hi));
        if (clamped != candidate) {
            if (!interactive)
                return false;
            say("\"%s\": A number between %.2f and %.2f is required.  Closest value inserted.", lo, hi);
            rewrite = true;
        }
        // Text that only shows the stored value rounded to two decimals must
        // leave the more precise stored value alone.
        double shown = record.value().d[0];
        // For a stored 0.126 the field shows 0.13, so shown becomes 0.13, and leaving the field
        // without typing keeps 0.126. shown starts as the stored value because ParseNumber leaves
        // it alone when it refuses the text.
        ParseNumber(FormatNumber(record.value().d[0]), shown);
        if (!ApproxEqual(clamped, shown) && !ApproxEqual(clamped, record.value().d[0])) {
            if (IsOwnRecord(record))
                BeginChange();
            record.value().d[0] = clamped;
        }
        if (rewrite)
            if (wxTextCtrl* t = AsText(GetWindow()))
                t->SetValue(FormatNumber(record.value().d[0]));
    }
    // An empty note means the text was accepted as it stood; Validate shows a box only for one
    // that is not empty.
    if (message)
        *message = note;
    return true;
}

// Repairs instead of refusing: the field is corrected, the user is told, and the answer is true in
// each case. The record itself is not written here; the transfer that follows reads the corrected
// field.
bool ParamValidator::Validate(wxWindow* parent)
{
    wxWindow* w = GetWindow();
    if (!w || !record_ || !w->IsEnabled())
        return true;
    // Only typed text can be wrong; choices and sliders hold valid values.
    wxTextCtrl* t = AsText(w);
    const bool numeric = record_->kind == Number || record_->kind == Int || record_->kind == Choice;
    if (!numeric || !t)
        return true;
    // Working on a copy keeps the record and its events out of the check, so the change is
    // announced once, by TransferFromWindow.
    Parameter copy = *record_;
    wxString message;
    ParseAndCheck(copy, t->GetValue(), &message, true);
    if (!message.empty()) {
        const wxString caption = wxGetTranslation("Input error");
        const long style = wxOK | wxICON_EXCLAMATION;
        if (ErrorPresenter())
            ErrorPresenter()(parent, message, caption, style);
        else
            wxMessageBox(message, caption, style, parent);
    }
    return true;
}

bool ParamValidator::TransferToWindow()
{
    // Loading from the record drops an open edit without reporting it.
    pending_ = false;
    wxWindow* w = GetWindow();
    if (!w || !record_)
        return false;
    const ParameterValue& v = record_->value();
    switch (record_->kind) {
    case Int:
    case Choice:
    case LayerInput: {
        const int value = v.AsInt();
        if (wxBookCtrlBase* book = AsBook(w)) {
            // ChangeSelection, unlike SetSelection, sends no page events, so showing a value does
            // not look like a choice by the user. An index outside the pages leaves the current
            // page.
            if (value >= 0 && static_cast<size_t>(value) < book->GetPageCount())
                book->ChangeSelection(static_cast<size_t>(value));
            return true;
        }
        if (wxListCtrl* list = AsList(w)) {
            if (value >= 0 && value < list->GetItemCount())
                list->SetItemState(value, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            return true;
        }
        if (wxChoice* choice = dynamic_cast<wxChoice*>(w)) {
            // A value the list does not hold selects nothing rather than
            // tripping the toolkit's range check.
            if (value < -1 || value >= static_cast<int>(choice->GetCount())) {
                choice->SetSelection(wxNOT_FOUND);
                return true;
            }
        }
        // The base class reads the value through m_pInt, which points at this buffer, so it must
        // be filled before the call.
        intBuffer_ = value;
        return wxGenericValidator::TransferToWindow();
    }
    case Number: {
        wxTextCtrl* t = AsText(w);
        const wxString formatted = FormatNumber(v.d[0]);
        const wxString current = t ? t->GetValue() : wxString();
        double a = 0, b = 0;
        // Text that already means the stored value is left as typed: with 0.126 stored, a field
        // holding "0.126" is not cut down to "0.13", nor is the caret moved for nothing.
        const bool keep = ParseNumber(current, a) && ParseNumber(formatted, b) &&
                          (current == formatted || ApproxEqual(a, v.d[0]));
        if (!keep && t)
            t->SetValue(formatted);
        return true;
    }
    case Bool:
        boolBuffer_ = v.AsBool();
        return wxGenericValidator::TransferToWindow();
    case Text:
    case TextChoice: {
        const wxString text = wxString::FromUTF8(v.text);
        if (wxBookCtrlBase* book = AsBook(w)) {
            // Text kinds are matched by what the page says. The first match wins, and with no
            // match the selection stays.
            for (size_t i = 0; i < book->GetPageCount(); ++i)
                if (book->GetPageText(i) == text) {
                    book->ChangeSelection(i);
                    break;
                }
            return true;
        }
        if (wxListCtrl* list = AsList(w)) {
            for (long i = 0; i < list->GetItemCount(); ++i)
                if (list->GetItemText(i) == text) {
                    list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                    break;
                }
            return true;
        }
        textBuffer_ = text;
        return wxGenericValidator::TransferToWindow();
    }
    case Colour: {
        ColorButton* button = dynamic_cast<ColorButton*>(w);
        if (!button)
            return false;
        // The button keeps the full doubles and narrows them only for painting, so a colour nobody
        // edits comes back unchanged.
        button->red = v.d[0];
        button->green = v.d[1];
        button->blue = v.d[2];
        button->Update();
        return true;
    }
    default:
        return false;
    }
}

bool ParamValidator::TransferFromWindow()
{
    wxWindow* w = GetWindow();
    if (!w || !record_)
        return false;
    // A disabled control keeps its record as it is and counts as success, so it cannot hold up the
    // transfer of the others.
    if (!w->IsEnabled())
        return true;
    bool result = true;
    switch (record_->kind) {
    case Int:
    case Choice:
    case LayerInput: {
        if (wxTextCtrl* t = AsText(w)) {
            if (!ParseAndCheck(*record_, t->GetValue(), nullptr, false))
                return false;
            break;
        }
        int value;
        if (wxBookCtrlBase* book = AsBook(w)) {
            // With nothing selected the book, like the list below, answers -1, and that is what
            // the record gets.
            value = book->GetSelection();
        } else if (wxListCtrl* list = AsList(w)) {
            value = static_cast<int>(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
        } else {
            result = wxGenericValidator::TransferFromWindow();
            value = intBuffer_;
        }
        ApplyInt(value);
        break;
    }
    case Number: {
        wxTextCtrl* t = AsText(w);
        if (!ParseAndCheck(*record_, t ? t->GetValue() : wxString(), nullptr, false))
            return false;
        break;
    }
    case Bool: {
        const bool old = record_->value().AsBool();
        // Preset to the old value, so that if the base class transfers nothing the comparison
        // below sees no change.
        boolBuffer_ = old;
        result = wxGenericValidator::TransferFromWindow();
        if (boolBuffer_ != old) {
            BeginChange();
            record_->value().StoreBool(boolBuffer_);
        }
        break;
    }
    case Text:
    case TextChoice: {
        // Stays empty when nothing is selected, and the record's text is then emptied as well.
        wxString text;
        if (wxBookCtrlBase* book = AsBook(w)) {
            const int sel = book->GetSelection();
            if (sel >= 0)
                text = book->GetPageText(static_cast<size_t>(sel));
        } else if (wxListCtrl* list = AsList(w)) {
            const long sel = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
            if (sel >= 0)
                text = list->GetItemText(sel);
        } else {
            result = wxGenericValidator::TransferFromWindow();
            text = textBuffer_;
        }
        ApplyText(Utf8(text));
        break;
    }
    case Colour: {
        ColorButton* button = dynamic_cast<ColorButton*>(w);
        if (!button)
            return false;
        ApplyColour({button->red, button->green, button->blue});
        break;
    }
    default:
        return false;
    }
    // Reached by each kind that was read. It sends an event only if a value changed just now or an
    // edit was still open.
    Finish(EVT_PARAM_CHANGED, 0);
    return result;
}

// Takes a new slider position into the text field and the record. type says whether the movement
// goes on or has ended; forced marks the end of a drag and adds flags to the event.
void ParamValidator::ApplySliderPosition(int p, wxEventType type, bool forced)
{
    if (!record_)
        return;
    wxTextCtrl* t = AsText(GetWindow());
    bool moved = false;
    if (record_->kind == Int) {
        if (t)
            t->SetValue(FormatInteger(p));
        // Must be worked out before ApplyInt, which makes the record equal to p.
        moved = p != record_->value().AsInt();
        ApplyInt(p);
    } else if (record_->kind == Number) {
        const double lo = record_->slots[Parameter::kSliderMin].d[0];
        const double hi = record_->slots[Parameter::kSliderMax].d[0];
        // A product such as 3 * 0.1 comes out slightly above 0.3; the clamp keeps such a result
        // inside the slider's range.
        const double x = std::clamp(p * sliderStep_, std::min(lo, hi), std::max(lo, hi));
        if (t)
            t->SetValue(FormatNumber(x));
        if (!ApproxEqual(x, record_->value().d[0])) {
            moved = true;
            ApplyNumber(x);
        }
    }
    long extra = 0;
    // After a drag whose last step was already stored, moved is false and the event carries
    // kParamEventForced alone, so a receiver can tell a mere release from a new value. The event
    // itself still depends on an open edit.
    if (forced)
        extra = kParamEventForced | (moved ? kParamEventMoved : 0);
    Finish(type, extra);
}

void ParamValidator::OnChar(wxKeyEvent& event)
{
    if (GetWindow() && record_ && (record_->kind == Int || record_->kind == Number)) {
        const int k = event.GetKeyCode();
        // Stops printable characters that cannot be part of a number. Backspace, Tab and Delete,
        // as well as the arrow keys, fall outside this test and keep working. Returning without
        // Skip is what swallows the key. Pasted text does not come this way and is checked on
        // commit.
        if (k >= 32 && k <= 300 && k != 127 && !(k >= '0' && k <= '9') && k != '+' && k != ',' && k != '-') {
            const bool numberKey = record_->kind == Number && (k == '.' || k == 'E' || k == 'e');
            if (!numberKey) {
                if (!wxValidator::IsSilent())
                    wxBell();
                return;
            }
        }
    }
    event.Skip();
}

void ParamValidator::OnText(wxCommandEvent& event)
{
    event.Skip();
    if (!link_ || !record_)
        return;
    wxTextCtrl* t = AsText(GetWindow());
    wxSlider* slider = dynamic_cast<wxSlider*>(link_->GetWindow());
    if (!t || !slider)
        return;
    // While the user types, only the slider follows; the record waits for the commit. Half-typed
    // text such as "-" fails the check and leaves the slider where it is.
    Parameter copy = *record_;
    if (!ParseAndCheck(copy, t->GetValue(), nullptr, false))
        return;
    if (copy.kind == Int)
        slider->SetValue(copy.value().AsInt());
    else if (copy.kind == Number)
        slider->SetValue(NearestPosition(copy.value().d[0], sliderStep_));
}

void ParamValidator::Commit()
{
    wxWindow* w = GetWindow();
    // Focus moves while a window closes; its records are no longer edited.
    if (!w || BeingDestroyed(w))
        return;
    // Order matters: Validate puts a usable number into the field, and the transfer, which refuses
    // bad text, then reads it.
    if (AsText(w) && Validate(w->GetParent()))
        TransferFromWindow();
    // A successful transfer has already closed the edit. What is still open here, say because the
    // control is disabled, is closed now so that the announcement does not stay unanswered.
    if (pending_) {
        pending_ = false;
        SendCommandEvent(w, EVT_PARAM_CHANGED, static_cast<int64_t>(index_), record_, 0);
    }
}

void ParamValidator::OnCommit(wxCommandEvent& event)
{
    // Enter and loss of focus both commit. The second of the two finds the record equal to the
    // field and sends nothing.
    event.Skip();
    Commit();
}

void ParamValidator::OnCommit(wxFocusEvent& event)
{
    // The toolkit's own focus handling needs the event, so it is passed on before anything else.
    event.Skip();
    Commit();
}

void ParamValidator::OnSetFocus(wxFocusEvent& event)
{
    event.Skip();
    wxTextCtrl* t = AsText(GetWindow());
    // Number fields are selected whole so that typing replaces the value; text fields keep their
    // caret.
    if (t && record_ && record_->kind != Text && record_->kind != TextChoice)
        t->SelectAll();
}

// --- RadioValidator ------------------------------------------------------------

wxBEGIN_EVENT_TABLE(RadioValidator, wxEvtHandler)
    EVT_TOGGLEBUTTON(wxID_ANY, RadioValidator::OnToggle)
wxEND_EVENT_TABLE()

RadioValidator::RadioValidator(Parameter* record, uint64_t index, int32_t ownValue)
    : ParamValidator(record, index), ownValue_(ownValue)
{
}

RadioValidator::RadioValidator(const RadioValidator& other)
    : ParamValidator(other), siblings_(other.siblings_), ownValue_(other.ownValue_),
      deselectValue_(other.deselectValue_), deselectAllowed_(other.deselectAllowed_)
{
}

RadioValidator::~RadioValidator()
{
    // Only the validator a window really holds is in its siblings' lists;
    // copies on their way into a window are not.
    wxWindow* own = GetWindow();
    if (!own || own->GetValidator() != this)
        return;
    // A sibling left with this window in its list would later call into a destroyed window.
    // RemoveSibling edits the other validator's list, not the one walked here.
    for (wxWindow* s : siblings_)
        if (auto* rv = dynamic_cast<RadioValidator*>(s->GetValidator()))
            rv->RemoveSibling(own);
}

wxObject* RadioValidator::Clone() const { return new RadioValidator(*this); }

void RadioValidator::AddSibling(wxWindow* window)
{
    // Null, the own window and one already listed are ignored, so a refresh reaches each sibling
    // once.
    if (window && window != GetWindow() && std::find(siblings_.begin(), siblings_.end(), window) == siblings_.end())
        siblings_.push_back(window);
}

void RadioValidator::RemoveSibling(wxWindow* window)
{
    siblings_.erase(std::remove(siblings_.begin(), siblings_.end(), window), siblings_.end());
}

// Lets a pressed button be released and names the value the record takes then. Siblings are told
// with propagate false, which ends the spread after one round instead of sending it back and
// forth.
void RadioValidator::SetDeselectValue(int32_t value, bool propagate)
{
    if (deselectAllowed_ && deselectValue_ == value)
        return;
    deselectAllowed_ = true;
    deselectValue_ = value;
    if (propagate)
        for (wxWindow* s : siblings_)
            if (auto* rv = dynamic_cast<RadioValidator*>(s->GetValidator()))
                rv->SetDeselectValue(value, false);
}

void RadioValidator::SiblingsToWindow()
{
    // The buttons reread the shared record rather than being told their state, so what they show
    // follows from the record alone.
    for (wxWindow* s : siblings_)
        if (wxValidator* v = s->GetValidator())
            v->TransferToWindow();
}

bool RadioValidator::TransferToWindow()
{
    pending_ = false;
    wxToggleButton* button = AsToggle(GetWindow());
    if (!button || !record_)
        return false;
    // A button is down exactly when the record holds its value. Setting it in code sends no toggle
    // event, so refreshing siblings does not set off further changes.
    button->SetValue(record_->value().AsInt() == ownValue_);
    return true;
}

bool RadioValidator::TransferFromWindow()
{
    wxWindow* w = GetWindow();
    if (!w || !record_)
        return false;
    if (!w->IsEnabled())
        return true;
    wxToggleButton* button = AsToggle(w);
    if (!button)
        return false;
    if (button->GetValue()) {
        if (record_->value().AsInt() != ownValue_) {
            BeginChange();
            // Stored before the siblings refresh: they compare the record with their own values,
            // and the one that was down comes up only once the new value is in.
            record_->value().StoreInt(ownValue_);
            SiblingsToWindow();
        }
    } else if (deselectAllowed_ && record_->value().AsInt() == ownValue_) {
        SiblingsToWindow();
        BeginChange();
        record_->value().StoreInt(deselectValue_);
    }
    Finish(EVT_PARAM_CHANGED, 0);
    return true;
}

void RadioValidator::OnToggle(wxCommandEvent& event)
{
    event.Skip();
    // Where release is not allowed, a click on the pressed button would leave the group with none
    // down, so the button is pushed back. Nothing is written here; TransferFromWindow does that.
    if (deselectAllowed_)
        return;
    if (wxToggleButton* button = AsToggle(GetWindow()))
        button->SetValue(true);
}

// --- SliderValidator -----------------------------------------------------------

wxBEGIN_EVENT_TABLE(SliderValidator, wxEvtHandler)
    EVT_SCROLL(SliderValidator::OnScroll)
wxEND_EVENT_TABLE()

SliderValidator::SliderValidator(const SliderValidator& other) : wxValidator() { Copy(other); }

SliderValidator::~SliderValidator()
{
    if (link_ && link_->link_ == this)
        link_->link_ = nullptr;
}

wxObject* SliderValidator::Clone() const { return new SliderValidator(*this); }

void SliderValidator::Copy(const SliderValidator& other)
{
    wxValidator::Copy(other);
    link_ = other.link_;
    lastPosition_ = other.lastPosition_;
    haveLastPosition_ = other.haveLastPosition_;
    // A copy is not in the middle of a drag, whatever the original was doing.
    tracking_ = false;
}

void SliderValidator::OnScroll(wxScrollEvent& event)
{
    event.Skip();
    wxSlider* slider = dynamic_cast<wxSlider*>(GetWindow());
    if (!slider || !link_)
        return;
    const int p = slider->GetValue();
    const wxEventType type = event.GetEventType();
    // Thumb tracking reports steps with EVT_PARAM_CHANGING, and the first other scroll event ends
    // the drag. That one is passed on even at an unchanged position, since it has to close the
    // edit. Dragging to 40 and letting go gives a changing and then a changed event for 40; a
    // further scroll event at 40 is dropped below.
    if (type == wxEVT_SCROLL_THUMBTRACK) {
        tracking_ = true;
        if (haveLastPosition_ && lastPosition_ == p)
            return;
        link_->ApplySliderPosition(p, EVT_PARAM_CHANGING, false);
    } else if (tracking_) {
        tracking_ = false;
        link_->ApplySliderPosition(p, EVT_PARAM_CHANGED, true);
    } else {
        // haveLastPosition_ is tested first because before the first scroll there is no earlier
        // position to compare with.
        if (haveLastPosition_ && lastPosition_ == p)
            return;
        link_->ApplySliderPosition(p, EVT_PARAM_CHANGED, false);
    }
    lastPosition_ = p;
    haveLastPosition_ = true;
}

// --- ColorButton ---------------------------------------------------------------

wxIMPLEMENT_DYNAMIC_CLASS(ColorButton, wxButton);

wxBEGIN_EVENT_TABLE(ColorButton, wxButton)
    EVT_BUTTON(wxID_ANY, ColorButton::OnClick)
wxEND_EVENT_TABLE()

ColorButton::ColorButton() = default;

ColorButton::ColorButton(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name)
{
    Create(parent, id, wxString(), pos, size, style, wxDefaultValidator, name);
}

void ColorButton::SetDialogHook(DialogHook hook) { ColourHook() = std::move(hook); }

void ColorButton::SwatchOf(const double colour[3], double shown[3])
{
    if (!greySwatches) {
        for (int i = 0; i < 3; ++i)
            shown[i] = colour[i];
        return;
    }
    // Weights green 6, red 3 and blue 1 out of 10: pure red shows as 0.3, yellow as 0.9 and white
    // stays 1. Only the swatch turns grey; the button's colour is untouched.
    const double grey = (6 * colour[1] + 3 * colour[0] + colour[2]) / 10;
    shown[0] = shown[1] = shown[2] = grey;
}

void ColorButton::Update()
{
    const double colour[3] = {red, green, blue};
    double shown[3];
    SwatchOf(colour, shown);
    SetBackgroundColour(wxColour(ColourByte(shown[0]), ColourByte(shown[1]), ColourByte(shown[2]), 255));
    // Repaints at once. Code that sets red, green or blue has to call this method for the swatch
    // to follow.
    wxButton::Update();
}

void ColorButton::ChooseColour()
{
    wxColourData data;
    data.SetColour(wxColour(ColourByte(red), ColourByte(green), ColourByte(blue)));
    bool ok;
    if (ColourHook()) {
        // The hook stands in for the dialog: it changes data in place and returns whether the
        // choice was accepted.
        ok = ColourHook()(this, data);
    } else {
        wxColourDialog dialog(this, &data);
        ok = dialog.ShowModal() == wxID_OK;
        if (ok)
            data = dialog.GetColourData();
    }
    // Cancelling leaves the doubles as they were. Accepting replaces them with whole 255ths, so
    // 0.5 goes into the dialog as 127 and, left alone there, comes back as about 0.498.
    if (!ok)
        return;
    const wxColour c = data.GetColour();
    red = c.Red() / 255.0;
    green = c.Green() / 255.0;
    blue = c.Blue() / 255.0;
    Update();
    // The button knows no record, hence the 0 and the null. The record gets the colour when the
    // validator's TransferFromWindow runs.
    SendCommandEvent(this, EVT_PARAM_EDITED, 0, nullptr, 0);
}

void ColorButton::OnClick(wxCommandEvent&) { ChooseColour(); }

// --- factory -------------------------------------------------------------------

void CreateParamControl(wxWindow* parent, Parameter& record, uint64_t index, wxStaticText** labelOut,
                        wxWindow** controlOut, wxSlider** sliderOut, const wxArrayString* layerNames,
                        const wxString& labelOverride)
{
    wxStaticText* label = nullptr;
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    const wxString text = labelOverride.empty() ? wxString::FromUTF8(record.label) : labelOverride;
    auto makeLabel = [&] {
        label = new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    };
    auto makeText = [&] {
        return new wxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition, wxSize(80, -1), 0,
                              wxDefaultValidator, "text");
    };
    auto makeChoice = [&](const wxArrayString& items) {
        return new wxChoice(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, items, 0, wxDefaultValidator,
                            "choice");
    };

    switch (static_cast<uint32_t>(record.kind)) {
    case Int:
    case Number:
        makeLabel();
        control = makeText();
        // The range 0 to 100 is only a start; AttachValidators sets the real one from the record.
        slider = new wxSlider(parent, wxID_ANY, 0, 0, 100, wxDefaultPosition, wxSize(90, -1), wxSL_HORIZONTAL,
                              wxDefaultValidator, "slider");
        break;
    case Text:
        makeLabel();
        control = makeText();
        break;
    case Bool:
        // A Bool control carries the text itself, so no label is made and the label output is
        // null.
        if (record.flags & kFlagToggleButton)
            control = new wxToggleButton(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0,
                                         wxDefaultValidator, "check");
        else
            control = new wxCheckBox(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0,
                                     wxDefaultValidator, "check");
        break;
    case Choice:
    case TextChoice: {
        makeLabel();
        wxArrayString items;
        for (const std::string& s : record.choiceLabels)
            items.Add(wxString::FromUTF8(s));
        control = makeChoice(items);
        break;
    }
    case Colour:
        makeLabel();
        control = new ColorButton(parent, wxID_ANY, wxDefaultPosition, wxSize(15, 15), wxBU_AUTODRAW, "colorButton");
        break;
    case LayerInput:
        makeLabel();
        // Without layer names there is nothing to choose from, and the row is a label with no
        // control.
        if (layerNames && !layerNames->empty())
            control = makeChoice(*layerNames);
        break;
    case 13:
        control = new wxButton(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                               "button");
        break;
    default:
        break;
    }
    // This connects the record but does not show it: the controls hold their initial state until
    // the first TransferToWindow.
    if (control)
        AttachValidators(record, index, control, slider);
    if (labelOut)
        *labelOut = label;
    if (controlOut)
        *controlOut = control;
    if (sliderOut)
        *sliderOut = slider;
}

wxWindow* AddParamRow(wxWindow* parent, Parameter& record, uint64_t index, wxSizer* sizer,
                      const wxArrayString* layerNames, const wxString& labelOverride)
{
    wxStaticText* label = nullptr;
    wxWindow* control = nullptr;
    wxSlider* slider = nullptr;
    CreateParamControl(parent, record, index, &label, &control, &slider, layerNames, labelOverride);
    int cells = 0;
    for (wxWindow* w : {static_cast<wxWindow*>(label), control, static_cast<wxWindow*>(slider)})
        if (w) {
            sizer->Add(w, 0, wxALL, 5);
            ++cells;
        }
    if (cells == 0)
        return nullptr;
    // Fills the row up to three cells so that a three-column grid stays aligned: a Bool adds its
    // one control and two spacers, while a Number fills all three cells itself.
    for (; cells < 3; ++cells)
        sizer->Add(20, 20, 0, wxALL, 5);
    return control;
}

void AttachValidators(Parameter& record, uint64_t index, wxWindow* control, wxSlider* slider)
{
    if (!control)
        return;
    // Without this style the toolkit keeps Enter to itself and EVT_TEXT_ENTER does not reach
    // OnCommit.
    if (wxTextCtrl* t = AsText(control))
        t->SetWindowStyleFlag(t->GetWindowStyleFlag() | wxTE_PROCESS_ENTER);
    control->SetValidator(ParamValidator(&record, index));
    if (!slider)
        return;
    slider->SetValidator(SliderValidator());
    // SetValidator stored clones and the temporaries are gone, so the link has to join the objects
    // fetched back from the windows. It goes both ways: the slider writes through the field's
    // validator, and typed text moves the slider.
    auto* pv = static_cast<ParamValidator*>(control->GetValidator());
    auto* sv = static_cast<SliderValidator*>(slider->GetValidator());
    pv->LinkSlider(sv);
    sv->Link(pv);
    if (record.kind == Int) {
        slider->SetRange(record.slots[Parameter::kSliderMin].AsInt(), record.slots[Parameter::kSliderMax].AsInt());
    } else if (record.kind == Number) {
        // The slider counts in steps, since it holds integers only: a range of 0 to 50 with a step
        // of 0.1 becomes 0 to 500, and ApplySliderPosition multiplies back.
        const double step = pv->GetSliderStep();
        slider->SetRange(RangePosition(record.slots[Parameter::kSliderMin].d[0], step),
                         RangePosition(record.slots[Parameter::kSliderMax].d[0], step));
    }
}

void BindRadioGroup(Parameter& record, uint64_t index, const std::vector<wxWindow*>& buttons)
{
    // A button's value is its place in the vector, and a null entry still uses up its number: with
    // buttons at places 0 and 2 and null between them, the values are 0 and 2.
    for (size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i])
            buttons[i]->SetValidator(RadioValidator(&record, index, static_cast<int32_t>(i)));
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (!buttons[i])
            continue;
        auto* rv = static_cast<RadioValidator*>(buttons[i]->GetValidator());
        for (size_t j = 0; j < buttons.size(); ++j)
            if (j != i && buttons[j])
                rv->AddSibling(buttons[j]);
    }
}

} // namespace VQ::Host::Param
