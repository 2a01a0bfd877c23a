// A plug-in's parameters: typed records with limits and flags, addressed by
// index, plus the undo history and the text file of a parameter set.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VQ::Host::Param {

enum ParameterKind : uint32_t {
    Placeholder = 0,
    Int = 1,
    Number = 2,
    Bool = 3,
    Text = 4,
    Choice = 5,
    TextChoice = 6,
    Colour = 7,
    Point = 8,
    GroupStart = 9,
    GroupEnd = 10,
    LayerInput = 11,
};

// Record flags the system reacts to; other bits travel with the record.
enum ParameterFlags : uint32_t {
    kFlagAbsolutePoint = 0x1,  // also the "percentage" scripting unit of a Number
    kFlagUnitAngle = 0x2,
    kFlagUnitPixels = 0x4,
    kFlagNotInFile = 0x10,
    kFlagNotifyHost = 0x400,
    kFlagToggleButton = 0x800,
    kFlagNoUndo = 0x1000,
    kFlagNoRender = 0x2000,
    kFlagNoScripting = 0x4000,
    kFlagDisplayScale = 0x1000000,
    kFlagRegistryScaled = 0x8000000,
};

struct ColourValue {
    double r = 0, g = 0, b = 0;
    bool operator==(const ColourValue&) const = default;
};
struct PointValue {
    double x = 0, y = 0;
    bool operator==(const PointValue&) const = default;
};

// One value slot. Integer kinds keep a 32-bit integer in the first four
// bytes of the first double and Bool one byte there; the other bytes are not
// part of the value.
struct ParameterValue {
    double d[3] = {0, 0, 0};
    std::string text;
    std::vector<uint8_t> list;

    int32_t AsInt() const
    {
        int32_t v;
        std::memcpy(&v, &d[0], sizeof v);
        return v;
    }
    void StoreInt(int32_t v) { std::memcpy(&d[0], &v, sizeof v); }
    bool AsBool() const
    {
        uint8_t b;
        std::memcpy(&b, &d[0], 1);
        return b != 0;
    }
    void StoreBool(bool v)
    {
        uint8_t b = v ? 1 : 0;
        std::memcpy(&d[0], &b, 1);
    }
    bool operator==(const ParameterValue& o) const
    {
        return std::memcmp(d, o.d, sizeof d) == 0 && text == o.text && list == o.list;
    }
};

struct LabelPair {
    std::string label;         // translated
    std::string untranslated;  // English
};

// Builds the label pair of an English text through the message lookup.
LabelPair Label(const char* english);

class Parameter {
public:
    enum Slot { kValue = 0, kDefault = 1, kSliderMin = 2, kSliderMax = 3, kMin = 4, kMax = 5 };

    Parameter() = default;
    Parameter(ParameterKind kind, const LabelPair& labels, int32_t scriptingCode, int32_t second, uint32_t flags);

    // Appends an item and widens the slider and hard ranges to 0..count-1.
    void AddChoice(const LabelPair& labels, int32_t tag);

    ParameterKind kind = Placeholder;
    std::string label;
    std::string key;
    std::string untranslatedLabel;
    int32_t scriptingCode = 0;
    int32_t second = 0;
    std::vector<int32_t> choiceTags;
    std::vector<std::string> choiceLabels;
    std::vector<std::string> untranslatedChoiceLabels;
    ParameterValue slots[6];
    uint32_t flags = 0;
    double displayScale = 1.0;
    int32_t last = -1;

    ParameterValue& value() { return slots[kValue]; }
    const ParameterValue& value() const { return slots[kValue]; }
};

// The record builders of the defining code, one per kind.
Parameter MakeNumber(const LabelPair& l, double def, double lo, double hi, uint32_t flags, int32_t code = 0);
Parameter MakeNumber(const LabelPair& l, double def, double sliderLo, double sliderHi, double min, double max,
                     uint32_t flags, int32_t code = 0);
Parameter MakeInt(const LabelPair& l, int32_t def, int32_t lo, int32_t hi, uint32_t flags, int32_t code = 0);
Parameter MakeLayerInput(const LabelPair& l, int32_t lo, int32_t hi, uint32_t flags, int32_t code = 0);
Parameter MakeBool(const LabelPair& l, bool def, uint32_t flags, int32_t code = 0);
Parameter MakeChoice(const LabelPair& l, int32_t def, uint32_t flags, int32_t code = 0);
Parameter MakeTextChoice(const LabelPair& l, const std::string& def, uint32_t flags, int32_t code = 0);
Parameter MakeText(const LabelPair& l, const std::string& def, uint32_t flags, int32_t code = 0);
Parameter MakeColour(const LabelPair& l, ColourValue def, uint32_t flags, int32_t code = 0);
Parameter MakePoint(const LabelPair& l, PointValue def, uint32_t flags, int32_t code = 0);
Parameter MakeGroupStart(const LabelPair& l, uint32_t flags);
Parameter MakeGroupEnd(const LabelPair& l, uint32_t flags);
Parameter MakePlaceholder();

// Values a record had before the first change of one undo step, by index.
using UndoGroup = std::map<uint64_t, ParameterValue>;

class Parameters {
public:
    Parameters() = default;
    // A plain base-class copy: records, history, mark and nesting counter.
    Parameters(const Parameters& other);
    Parameters& operator=(const Parameters& other);
    virtual ~Parameters();

    virtual void ResetToDefaults();
    // Writes the text file through a temporary file beside path that then
    // replaces it; false (and the old file untouched) when anything fails.
    virtual bool SaveToFile(const std::filesystem::path& path, const std::string& pluginName,
                            const std::string& version) const;
    // Resets to the defaults, then reads the values the file names. False
    // when the file cannot be opened (the set is then at its defaults).
    virtual bool LoadFromFile(const std::filesystem::path& path);
    virtual void OnChanging(int index);
    virtual void OnValueChanged(int index);
    virtual void NotifyAllChanging();
    virtual void NotifyAllValues();
    virtual void CopyFrom(const Parameters& other);
    virtual bool IsStoredType(uint32_t kind) const;

    virtual double GetNumber(int index) const;
    virtual int32_t GetInt(int index) const;
    virtual bool GetBool(int index) const;
    virtual ColourValue GetColour(int index) const;
    virtual PointValue GetPoint(int index) const;
    virtual std::string GetText(int index) const;
    virtual std::vector<uint8_t> GetList(int index) const;
    virtual int32_t GetLayer(int index) const;

    virtual void SetNumberRaw(double value, int index);
    virtual void SetNumber(double value, int index);
    virtual void SetIntRaw(int32_t value, int index);
    virtual void SetInt(int32_t value, int index);
    virtual void SetBool(bool value, int index);
    virtual void SetColour(const ColourValue& value, int index);
    virtual void SetPoint(const PointValue& value, int index);
    virtual void SetText(const std::string& value, int index);
    virtual void SetList(const std::vector<uint8_t>& value, int index);
    virtual void SetApplicable(bool applicable, int index);

    virtual bool HostAction();
    virtual void NotifyHost(int index);
    virtual void GetPointScale(float& x, float& y);

    // Undo history.
    void BeginUpdate();
    void EndUpdate();
    void RecordUndo(int index);
    void RecordUndoAll();
    bool Undo();
    bool Redo();
    void SetMark();
    bool RevertToMark();
    void ApplyUndoGroup(const UndoGroup& group, std::vector<UndoGroup>& target);

    // Scope guard for a step that touches several records.
    class UpdateScope {
    public:
        explicit UpdateScope(Parameters& p) : p_(p) { p_.BeginUpdate(); }
        ~UpdateScope() { p_.EndUpdate(); }
        UpdateScope(const UpdateScope&) = delete;
        UpdateScope& operator=(const UpdateScope&) = delete;

    private:
        Parameters& p_;
    };

    // Record access for the defining code and the controls.
    void Add(const Parameter& p) { records_.push_back(p); }
    size_t Count() const { return records_.size(); }
    Parameter& operator[](size_t i) { return records_[i]; }
    const Parameter& operator[](size_t i) const { return records_[i]; }
    const std::vector<UndoGroup>& UndoList() const { return undo_; }
    const std::vector<UndoGroup>& RedoList() const { return redo_; }
    uint64_t Mark() const { return mark_; }
    int32_t Nesting() const { return nesting_; }

private:
    void CloseOpenStep();

    std::vector<Parameter> records_;
    std::vector<UndoGroup> undo_;
    std::vector<UndoGroup> redo_;
    uint64_t mark_ = 0;
    int32_t nesting_ = 0;
};

// The text of one record's value in the parameter-set file, and the reading
// of one value line into a record (the caller has matched the label).
std::string FormatFileValue(const Parameter& p);
void ReadFileValue(Parameter& p, const std::string& value);
// The whole text file of a set, as SaveToFile writes it.
std::string WriteParameterText(const Parameters& params, const std::string& pluginName, const std::string& version);
// Reads a whole parameter-set text from memory into params, as LoadFromFile
// does for a file.
void ReadParameterText(Parameters& params, const std::string& text);

} // namespace VQ::Host::Param
