/*
 * Builds typed parameter records, holds them in a set addressed by index, steps that set back and
 * forth through an undo history, and turns it into text and back. The Make functions fill the
 * slots of a record; getters and setters then work on the value slot, while the limit slots steer
 * clamping. A change that should be undoable needs RecordUndo before the setter, since the setters
 * here keep no history and call no hooks. Undo, Redo and RevertToMark swap values through
 * ApplyUndoGroup. Loading resets the set before it applies the lines it finds.
 */
#include "host/Parameters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/NumberText.h"
#include "host/Utilities.h"

namespace VQ::Host::Param {

// A null text gives an empty untranslated label, because a std::string must not be built from a
// null pointer.
LabelPair Label(const char* english) { return {VQ::Translate(english), english ? english : ""}; }

// --- records ----------------------------------------------------------------

Parameter::Parameter(ParameterKind k, const LabelPair& labels, int32_t code, int32_t sec, uint32_t f)
    : kind(k), label(labels.label), untranslatedLabel(labels.untranslated), scriptingCode(code), second(sec),
      flags(f), displayScale((f & kFlagDisplayScale) ? 0.01 : 1.0)
{
}

// The three lists grow together, so one index finds an item's label, its English label and its
// tag. The minimum slots are left alone: on a record from MakeChoice they are 0, and the third
// item makes the range 0 to 2.
void Parameter::AddChoice(const LabelPair& labels, int32_t tag)
{
    choiceLabels.push_back(labels.label);
    untranslatedChoiceLabels.push_back(labels.untranslated);
    choiceTags.push_back(tag);
    int32_t last = static_cast<int32_t>(choiceLabels.size()) - 1;
    slots[kSliderMax].StoreInt(last);
    slots[kMax].StoreInt(last);
}

namespace {
// Components left out are written as 0, not kept.
void SetDoubles(Parameter& p, int slot, double a, double b = 0, double c = 0)
{
    p.slots[slot].d[0] = a;
    p.slots[slot].d[1] = b;
    p.slots[slot].d[2] = c;
}
// Used for kinds without a range: their limit slots merely repeat the default and must not be read
// as bounds.
void SetAllSlots(Parameter& p, const ParameterValue& v)
{
    for (auto& s : p.slots)
        s = v;
}
} // namespace

Parameter MakeNumber(const LabelPair& l, double def, double lo, double hi, uint32_t flags, int32_t code)
{
    return MakeNumber(l, def, lo, hi, lo, hi, flags, code);
}

// The slider range is separate from the hard range. SetNumber and ReadFileValue clamp to min and
// max, so a value outside the slider range but inside the hard one is kept. The default is stored
// as given, without a check against either range.
Parameter MakeNumber(const LabelPair& l, double def, double sliderLo, double sliderHi, double min, double max,
                     uint32_t flags, int32_t code)
{
    Parameter p(Number, l, code, 0, flags);
    SetDoubles(p, Parameter::kValue, def);
    SetDoubles(p, Parameter::kDefault, def);
    SetDoubles(p, Parameter::kSliderMin, sliderLo);
    SetDoubles(p, Parameter::kSliderMax, sliderHi);
    SetDoubles(p, Parameter::kMin, min);
    SetDoubles(p, Parameter::kMax, max);
    return p;
}

namespace {
Parameter IntLike(ParameterKind kind, const LabelPair& l, int32_t def, int32_t lo, int32_t hi, uint32_t flags,
                  int32_t code)
{
    Parameter p(kind, l, code, 0, flags);
    p.slots[Parameter::kValue].StoreInt(def);
    p.slots[Parameter::kDefault].StoreInt(def);
    p.slots[Parameter::kSliderMin].StoreInt(lo);
    p.slots[Parameter::kSliderMax].StoreInt(hi);
    p.slots[Parameter::kMin].StoreInt(lo);
    p.slots[Parameter::kMax].StoreInt(hi);
    return p;
}
} // namespace

Parameter MakeInt(const LabelPair& l, int32_t def, int32_t lo, int32_t hi, uint32_t flags, int32_t code)
{
    return IntLike(Int, l, def, lo, hi, flags, code);
}

// The value and the default start at 0 whatever lo and hi are.
Parameter MakeLayerInput(const LabelPair& l, int32_t lo, int32_t hi, uint32_t flags, int32_t code)
{
    return IntLike(LayerInput, l, 0, lo, hi, flags, code);
}

Parameter MakeBool(const LabelPair& l, bool def, uint32_t flags, int32_t code)
{
    Parameter p(Bool, l, code, 0, flags);
    p.slots[Parameter::kValue].StoreBool(def);
    p.slots[Parameter::kDefault].StoreBool(def);
    // The two minimum slots need no call, since a new slot is all zero and reads as false.
    p.slots[Parameter::kSliderMax].StoreBool(true);
    p.slots[Parameter::kMax].StoreBool(true);
    return p;
}

// Until AddChoice runs, both hard limits are 0, so SetInt(3) on the bare record would store 0. Add
// the items before setting a value; def itself is not checked against them.
Parameter MakeChoice(const LabelPair& l, int32_t def, uint32_t flags, int32_t code)
{
    Parameter p(Choice, l, code, 0, flags);
    p.slots[Parameter::kValue].StoreInt(def);
    p.slots[Parameter::kDefault].StoreInt(def);
    return p;
}

Parameter MakeTextChoice(const LabelPair& l, const std::string& def, uint32_t flags, int32_t code)
{
    Parameter p(TextChoice, l, code, 0, flags);
    for (auto& s : p.slots)
        s.text = def;
    return p;
}

Parameter MakeText(const LabelPair& l, const std::string& def, uint32_t flags, int32_t code)
{
    Parameter p(Text, l, code, 0, flags);
    for (auto& s : p.slots)
        s.text = def;
    return p;
}

Parameter MakeColour(const LabelPair& l, ColourValue def, uint32_t flags, int32_t code)
{
    Parameter p(Colour, l, code, 0, flags);
    ParameterValue v;
    v.d[0] = def.r, v.d[1] = def.g, v.d[2] = def.b;
    SetAllSlots(p, v);
    return p;
}

Parameter MakePoint(const LabelPair& l, PointValue def, uint32_t flags, int32_t code)
{
    Parameter p(Point, l, code, 0, flags);
    ParameterValue v;
    v.d[0] = def.x, v.d[1] = def.y;
    SetAllSlots(p, v);
    return p;
}

// Group records carry a label and flags but no value. They still take up an index in the set, as a
// placeholder does.
Parameter MakeGroupStart(const LabelPair& l, uint32_t flags) { return Parameter(GroupStart, l, 0, 0, flags); }
Parameter MakeGroupEnd(const LabelPair& l, uint32_t flags) { return Parameter(GroupEnd, l, 0, 0, flags); }
Parameter MakePlaceholder() { return Parameter(Placeholder, LabelPair{}, 0, 0, 0); }

// --- the set ------------------------------------------------------------------

Parameters::Parameters(const Parameters& other)
    : records_(other.records_), undo_(other.undo_), redo_(other.redo_), mark_(other.mark_), nesting_(other.nesting_)
{
}

// Copies the history and the nesting counter along with the records, because undo groups name
// records by index and fit only the records they were taken from. No hook is called.
Parameters& Parameters::operator=(const Parameters& other)
{
    if (this != &other) {
        records_ = other.records_;
        undo_ = other.undo_;
        redo_ = other.redo_;
        mark_ = other.mark_;
        nesting_ = other.nesting_;
    }
    return *this;
}

Parameters::~Parameters()
{
    redo_.clear();
    undo_.clear();
    records_.clear();
}

// Replaces whole slots, text and list included, and reports each record after its change. It
// neither calls OnChanging nor records undo; a caller who wants the reset undoable calls
// RecordUndoAll first.
void Parameters::ResetToDefaults()
{
    for (size_t i = 0; i < records_.size(); ++i) {
        records_[i].slots[Parameter::kValue] = records_[i].slots[Parameter::kDefault];
        OnValueChanged(static_cast<int>(i));
    }
}

// Hooks for derived classes. In the undo code OnChanging runs before a value is saved or replaced,
// and OnValueChanged after the new value is in place.
void Parameters::OnChanging(int) {}
void Parameters::OnValueChanged(int) {}

void Parameters::NotifyAllChanging()
{
    for (size_t i = 0; i < records_.size(); ++i)
        OnChanging(static_cast<int>(i));
}

void Parameters::NotifyAllValues()
{
    for (size_t i = 0; i < records_.size(); ++i)
        OnValueChanged(static_cast<int>(i));
}

void Parameters::CopyFrom(const Parameters& other) { *this = other; }

// This is not the test for the text file, which SavedInFile makes. The kinds declared in
// ParameterKind end at 11, so each of them passes here.
bool Parameters::IsStoredType(uint32_t kind) const { return kind != 12 && kind != 14 && kind != 15; }

// The index is not checked and must be below Count(). The getter must also fit the kind: GetNumber
// on an Int record would take the integer's bytes for part of a double.
double Parameters::GetNumber(int i) const { return records_[i].value().d[0]; }
int32_t Parameters::GetInt(int i) const { return records_[i].value().AsInt(); }
bool Parameters::GetBool(int i) const { return records_[i].value().AsBool(); }
ColourValue Parameters::GetColour(int i) const
{
    const auto& d = records_[i].value().d;
    return {d[0], d[1], d[2]};
}

// Unless the record is flagged absolute, the stored point is relative and is multiplied by the
// scale on the way out: 0.5 with a scale of 1920 gives 960. SetPoint does the reverse.
PointValue Parameters::GetPoint(int i) const
{
    const auto& r = records_[i];
    PointValue p{r.value().d[0], r.value().d[1]};
    if (r.flags & kFlagAbsolutePoint)
        return p;
    float sx = 1, sy = 1;
    // GetPointScale is not const, so the cast is needed to reach an override from here. Such an
    // override must not modify the object, as the caller may hold a truly const set.
    const_cast<Parameters*>(this)->GetPointScale(sx, sy);
    return {double(sx) * p.x, double(sy) * p.y};
}

std::string Parameters::GetText(int i) const { return records_[i].value().text; }
std::vector<uint8_t> Parameters::GetList(int i) const { return records_[i].value().list; }
int32_t Parameters::GetLayer(int) const { return 0; }

// Skips the limits and the NaN test that SetNumber applies.
void Parameters::SetNumberRaw(double v, int i) { records_[i].value().d[0] = v; }

void Parameters::SetNumber(double v, int i)
{
    const auto& r = records_[i];
    double lo = r.slots[Parameter::kMin].d[0], hi = r.slots[Parameter::kMax].d[0];
    // A value that is not a number has no place between the limits: the
    // record keeps what it holds.
    if (std::isnan(v))
        return;
    // With limits 0 and 10, 12 becomes 10 and -3 becomes 0. The lower limit is tested first, so
    // when lo is above hi the result is still one of the two limits, where std::clamp would be
    // undefined.
    records_[i].value().d[0] = v < lo ? lo : std::min(hi, v);
}

void Parameters::SetIntRaw(int32_t v, int i) { records_[i].value().StoreInt(v); }

// Clamps as SetNumber does. A record whose limits are both 0 therefore takes nothing but 0.
void Parameters::SetInt(int32_t v, int i)
{
    const auto& r = records_[i];
    int32_t lo = r.slots[Parameter::kMin].AsInt(), hi = r.slots[Parameter::kMax].AsInt();
    records_[i].value().StoreInt(v < lo ? lo : std::min(hi, v));
}

void Parameters::SetBool(bool v, int i) { records_[i].value().StoreBool(v); }
void Parameters::SetColour(const ColourValue& c, int i)
{
    auto& d = records_[i].value().d;
    d[0] = c.r, d[1] = c.g, d[2] = c.b;
}

void Parameters::SetPoint(const PointValue& p, int i)
{
    auto& r = records_[i];
    if (r.flags & kFlagAbsolutePoint) {
        r.value().d[0] = p.x, r.value().d[1] = p.y;
        return;
    }
    // Starting at 1 keeps the point unchanged when an override leaves an argument unwritten.
    float sx = 1, sy = 1;
    GetPointScale(sx, sy);
    // A zero scale (no image yet) would make the point infinite: keep it as
    // given instead.
    r.value().d[0] = sx != 0 ? p.x / double(sx) : p.x;
    r.value().d[1] = sy != 0 ? p.y / double(sy) : p.y;
}

void Parameters::SetText(const std::string& v, int i) { records_[i].value().text = v; }
void Parameters::SetList(const std::vector<uint8_t>& v, int i) { records_[i].value().list = v; }
// These do nothing in the base class; a derived class overrides what it needs. With the base scale
// of 1, relative and absolute points are the same.
void Parameters::SetApplicable(bool, int) {}
bool Parameters::HostAction() { return false; }
void Parameters::NotifyHost(int) {}
void Parameters::GetPointScale(float& x, float& y) { x = y = 1.0f; }

// --- undo history -------------------------------------------------------------

void Parameters::BeginUpdate()
{
    // The outermost call alone opens a group; nested calls just raise the counter, so their
    // changes join the same undo step.
    if (nesting_++ <= 0)
        undo_.emplace_back();
}

void Parameters::EndUpdate()
{
    // An inner call only lowers the counter; the step ends with the outermost one.
    if (--nesting_ > 0)
        return;
    // Brings the counter back from -1 when the step was already closed, as happens when Undo runs
    // inside an UpdateScope and the guard's destructor comes later.
    nesting_ = 0;
    // A step that recorded nothing is dropped, or the next Undo would appear to do nothing and the
    // step count used by the mark would be off.
    if (!undo_.empty() && undo_.back().empty())
        undo_.pop_back();
}

// Must be called before the value changes, since it saves what the record holds now.
void Parameters::RecordUndo(int index)
{
    auto& r = records_[index];
    if (r.flags & kFlagNoUndo)
        return;
    // A new change starts a new branch, so the steps that were undone no longer fit the current
    // values.
    redo_.clear();
    // Outside BeginUpdate and EndUpdate, each call makes a step of its own.
    if (nesting_ < 1)
        undo_.emplace_back();
    auto& group = undo_.back();
    auto key = static_cast<uint64_t>(index);
    // The first value saved in a step wins. If a record goes 1, 2, 3 within one step, the group
    // keeps 1 and a single Undo returns to it.
    if (group.find(key) == group.end()) {
        // The hook runs before the value is read, so anything it writes to the record is part of
        // what gets saved.
        OnChanging(index);
        group.emplace(key, records_[index].value());
    }
}

void Parameters::RecordUndoAll()
{
    // The scope gathers all records into one step. If every record has kFlagNoUndo, the group
    // stays empty and is removed when the scope ends.
    UpdateScope scope(*this);
    for (size_t i = 0; i < records_.size(); ++i)
        RecordUndo(static_cast<int>(i));
}

// Serves both directions: it restores the saved values and collects the replaced ones as a new
// group in target, which is redo_ for Undo and undo_ for Redo. An empty group adds no step.
void Parameters::ApplyUndoGroup(const UndoGroup& group, std::vector<UndoGroup>& target)
{
    if (group.empty())
        return;
    target.emplace_back();
    for (const auto& [index, saved] : group) {
        int i = static_cast<int>(index);
        OnChanging(i);
        // The current value has to be saved before the next line overwrites it. Hooks run while
        // this group is being filled, so overrides must leave the history alone.
        target.back().emplace(index, records_[index].value());
        records_[index].value() = saved;
        OnValueChanged(i);
    }
}

// Ends the step at any nesting depth, so that Undo, Redo and RevertToMark meet only finished
// steps. EndUpdate calls that arrive later leave the counter at 0.
void Parameters::CloseOpenStep()
{
    nesting_ = 0;
    if (!undo_.empty() && undo_.back().empty())
        undo_.pop_back();
}

bool Parameters::Undo()
{
    CloseOpenStep();
    if (undo_.empty())
        return false;
    // The group is moved out first because pop_back destroys the element.
    UndoGroup g = std::move(undo_.back());
    undo_.pop_back();
    ApplyUndoGroup(g, redo_);
    return true;
}

bool Parameters::Redo()
{
    CloseOpenStep();
    if (redo_.empty())
        return false;
    UndoGroup g = std::move(redo_.back());
    redo_.pop_back();
    // Going through ApplyUndoGroup instead of RecordUndo keeps redo_ from being cleared, so
    // further steps can still be redone.
    ApplyUndoGroup(g, undo_);
    return true;
}

// Stores the step count plus one, so that 0 can mean no mark is set. With three steps the mark is
// 4.
void Parameters::SetMark() { mark_ = undo_.size() + 1; }

bool Parameters::RevertToMark()
{
    CloseOpenStep();
    if (mark_ == 0)
        return false;
    uint64_t t = mark_ - 1;
    uint64_t n = undo_.size();
    if (n == t)
        return true;
    // More steps than at the mark: undo the surplus. With the mark set at 3 steps and 5 now, two
    // are undone, and they remain available to Redo.
    if (n > t) {
        while (!undo_.empty() && undo_.size() > t) {
            UndoGroup g = std::move(undo_.back());
            undo_.pop_back();
            ApplyUndoGroup(g, redo_);
        }
        return true;
    }
    if (redo_.empty())
        return false;
    // Fewer steps than at the mark: redo until the count is reached or redo_ runs out.
    while (!redo_.empty() && undo_.size() < t) {
        UndoGroup g = std::move(redo_.back());
        redo_.pop_back();
        ApplyUndoGroup(g, undo_);
    }
    return true;
}

// --- text file ----------------------------------------------------------------

namespace {

// Leaves out flagged records and the kinds that hold no value. ReadParameterText uses the same
// test, so both sides agree on which records have a line.
bool SavedInFile(const Parameter& p)
{
    if (p.flags & kFlagNotInFile)
        return false;
    return p.kind != Placeholder && p.kind != GroupStart && p.kind != GroupEnd && p.kind <= LayerInput;
}

// Puts a backslash before quotes and backslashes so that Unquote can find the true end: a"b is
// written as "a\"b".
std::string Quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Text without an opening quote gives an empty string. Reading stops at the first quote without a
// backslash and ignores the rest; a missing closing quote is accepted.
std::string Unquote(const std::string& v)
{
    std::string out;
    if (v.empty() || v[0] != '"')
        return out;
    for (size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"')
            break;
        if (c == '\\') {
            // A lone backslash at the very end has nothing to escape and is dropped.
            if (++i >= v.size())
                break;
            c = v[i];
        }
        out += c;
    }
    return out;
}

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Reversed limits must be dealt with before std::clamp, which requires lo <= hi.
int32_t ClampInt(int64_t v, const Parameter& p)
{
    int64_t lo = p.slots[Parameter::kMin].AsInt(), hi = p.slots[Parameter::kMax].AsInt();
    if (lo > hi)  // a record without limits keeps any 32-bit value
        lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(v, lo, hi));
}

int64_t IntLimit(int64_t v)
{
    return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// Up to count finite numbers separated by white space; the first that is
// missing or not finite ends the list, the later components keep theirs.
void ReadNumbers(std::string_view v, double* out, int count, bool clampUnit)
{
    for (int k = 0; k < count; ++k) {
        v = TrimLeft(v);
        double x = 0;
        size_t used = ScanDouble(v, x);
        // With "0.5,0.6" the first number is read as 0.5; the comma then starts no number, so the
        // list ends after one component.
        if (used == 0 || !std::isfinite(x))
            return;
        v.remove_prefix(used);
        out[k] = clampUnit ? std::clamp(x, 0.0, 1.0) : x;
    }
}

} // namespace

std::string FormatFileValue(const Parameter& p)
{
    const auto& v = p.value();
    switch (p.kind) {
    case Int:
    case Choice:
    case LayerInput:
        return std::to_string(v.AsInt());
    case Number:
        // Six significant digits are kept, so 1234567 is written as 1.23457e+06.
        return FormatGeneral(v.d[0]);
    case Bool:
        return v.AsBool() ? "true" : "false";
    case Text:
    case TextChoice:
        return Quote(v.text);
    case Colour:
        // The blank after the last component does no harm, as the reader trims the value.
        return FormatGeneral(v.d[0]) + " " + FormatGeneral(v.d[1]) + " " + FormatGeneral(v.d[2]) + " ";
    case Point:
        return FormatGeneral(v.d[0]) + " " + FormatGeneral(v.d[1]) + " ";
    default:
        return std::string();
    }
}

// Writes straight into the value slot, without hooks or undo. What an unreadable value does
// depends on the kind.
void ReadFileValue(Parameter& p, const std::string& value)
{
    auto& v = p.value();
    switch (p.kind) {
    case Int:
    case Choice:
    case LayerInput: {
        // Stays 0 when there is no number, and that 0 is then clamped: with limits 1 to 10 the
        // record gets 1. For "12.7" the scan stops at the point and gives 12.
        int64_t x = 0;
        ScanInt64(value, x);
        v.StoreInt(ClampInt(IntLimit(x), p));
        break;
    }
    case Number: {
        double x = 0;
        ScanDouble(value, x);
        // Rejects infinities and NaN. A missing number leaves x at 0, which is finite, so it is
        // stored after clamping.
        if (!std::isfinite(x))
            break;  // keeps the value it has
        double lo = p.slots[Parameter::kMin].d[0], hi = p.slots[Parameter::kMax].d[0];
        if (lo <= hi)
            x = std::clamp(x, lo, hi);
        v.d[0] = x;
        break;
    }
    case Bool:
        // The match is exact: "True" or "1" reads as false.
        v.StoreBool(value == "true");
        break;
    case Text:
    case TextChoice:
        v.text = Unquote(value);
        break;
    case Colour:
        // Colour components are held within 0 to 1, while the coordinates of a point may lie
        // outside.
        ReadNumbers(value, v.d, 3, true);
        break;
    case Point:
        ReadNumbers(value, v.d, 2, false);
        break;
    default:
        break;
    }
}

void ReadParameterText(Parameters& params, const std::string& text)
{
    std::string_view rest(text);
    // Hands out one line at a time without its line feed; a last line that lacks one is still
    // returned.
    auto nextLine = [&rest](std::string_view& line) {
        if (rest.empty())
            return false;
        size_t nl = rest.find('\n');
        line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        return true;
    };
    std::string_view line;
    // The first line is skipped whatever it says. The version line passes through the loop like
    // any other and has no effect unless a record carries that label.
    nextLine(line);  // "Plugin Name: ..."
    // Records the text does not name end up at their defaults. This also calls OnValueChanged, but
    // the values read below do not, so a caller who depends on the hook runs NotifyAllValues
    // afterwards.
    params.ResetToDefaults();
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, size_t> lines;  // how many lines carry each name
    while (nextLine(line)) {
        // The first colon ends the name, so a quoted text can hold colons of its own.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;  // a cut line names nothing
        std::string name(TrimRight(line.substr(0, colon)));
        // The trimming also removes a carriage return, so lines ending in CR LF read the same.
        std::string value(TrimRight(TrimLeft(line.substr(colon + 1))));
        ++lines[name];
        entries.emplace_back(std::move(name), std::move(value));
    }
    // Several records may share a label ("Amount" of two groups). One line
    // of that label sets them all; when the file has a line for each, as a
    // saved file has, the k-th line goes to the k-th record, so a saved set
    // reads back as it was.
    std::map<std::string, size_t> seen;
    for (const auto& [name, value] : entries) {
        size_t k = seen[name]++;
        std::vector<size_t> all, written;
        for (size_t i = 0; i < params.Count(); ++i) {
            if (params[i].label != name)
                continue;
            all.push_back(i);
            if (SavedInFile(params[i]))
                written.push_back(i);
        }
        // A single line reaches every record with the label, even those that are never written to
        // a file.
        if (lines[name] == 1) {
            for (size_t i : all)
                ReadFileValue(params[i], value);
            continue;
        }
        // With several lines, records that are not saved must not be counted, or the k-th line
        // would land on the wrong one.
        const auto& targets = written.empty() ? all : written;
        // Surplus lines go to the last target: given three lines for two records, the third
        // overwrites the second.
        if (!targets.empty())
            ReadFileValue(params[targets[std::min(k, targets.size() - 1)]], value);
    }
}

std::string WriteParameterText(const Parameters& params, const std::string& pluginName, const std::string& version)
{
    std::string text = "Plugin Name: " + pluginName + "\n" + "Version Number: " + version + "\n";
    // Index order matters, because ReadParameterText hands repeated labels out in that order.
    for (size_t i = 0; i < params.Count(); ++i)
        if (SavedInFile(params[i]))
            text += params[i].label + ": " + FormatFileValue(params[i]) + "\n";
    return text;
}

bool Parameters::SaveToFile(const std::filesystem::path& path, const std::string& pluginName,
                            const std::string& version) const
{
    const std::string text = WriteParameterText(*this, pluginName, version);

    // The new text goes to a file of its own beside the target and replaces
    // it only when it is complete, so a failed save never costs the old file.
    std::string tmp = path.string() + ".XXXXXX";
    // mkstemp replaces the X characters in tmp itself, so tmp names the real file from here on.
    // Sitting beside the target keeps the later rename within one directory.
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        // write may take just part of the data, so done moves on by what was accepted and the loop
        // offers the rest. A call interrupted by a signal is repeated.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data must reach storage before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    // The descriptor is closed even after a failure, and an error reported this late still makes
    // the save fail.
    if (::close(fd) != 0)
        ok = false;
    // The umask can be read only by setting it, hence the two calls. With a mask of 022 the file
    // mode becomes 0644.
    if (ok) {
        // mkstemp makes the file private; a parameter file is an ordinary one.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(tmp.c_str(), 0666 & ~mask);
        // On POSIX the rename swaps the file in one step, so a reader sees either the old text or
        // the new one.
        ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    }
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

bool Parameters::LoadFromFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // An empty file still counts as opened and leaves the set at its defaults. A file that could
    // not be opened also passes through ReadParameterText, with empty text, which does the reset.
    bool opened = static_cast<bool>(in);
    ReadParameterText(*this, text);
    return opened;
}

} // namespace VQ::Host::Param
