/*
 * Moves parameter values between a parameter set and the settings store by way of plain records.
 * Saving turns each parameter into a record, writes the records one by one and then flushes the
 * store. Loading first fills the records from the set's current values and limits, lets the store
 * overwrite what it can supply, and copies them all back, so a parameter with no usable stored
 * value keeps its own. The save and load switches have to agree on the stored type of each kind,
 * or a saved value is ignored on the next load.
 */
#include "host/RegistryParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/FormatString.h"
#include "host/NumberText.h"
#include "host/Parameters.h"

namespace VQ::Registry {

namespace {

// Limit on base and key together, in bytes. A longer path makes a save fail, while a load passes
// over that record and goes on.
constexpr size_t kMaxPath = 255;

// Numbers are stored in the C locale: a decimal comma of the user's locale
// would make "12,500000", which the next run (or another locale) misreads.
std::string Fixed(double a)
{
    std::string s;
    FormatString(s, "%f", a);
    return s;
}

std::string Fixed(double a, double b)
{
    std::string s;
    FormatString(s, "%f %f", a, b);
    return s;
}

std::string Fixed(double a, double b, double c)
{
    std::string s;
    FormatString(s, "%f %f %f", a, b, c);
    return s;
}

const char* SkipSpace(const char* p)
{
    while (IsSpace(*p))
        ++p;
    return p;
}

// strtod's reading in the C locale: leading white space skipped, and text
// that holds no number reads as 0.
double ReadNumber(const std::string& s)
{
    double x = 0.0;
    const char* p = SkipSpace(s.c_str());
    if (ScanDouble(p, x) == 0)
        return 0.0;
    return x;
}

// n numbers separated by white space, as the scanf format "%f %f ..." reads
// them (32-bit floats, what follows them ignored); false unless all n are
// there.
bool ReadFloats(const std::string& s, float* out, int n)
{
    const char* p = s.c_str();
    for (int i = 0; i < n; ++i) {
        p = SkipSpace(p);
        // out[i] is written before it is checked, so a false answer can leave out partly filled.
        // Callers therefore read into a local array and copy it only on success.
        const size_t used = ScanFloat(p, out[i]);
        // A component that is not a finite number would reach the skin key
        // unchecked: such a colour or point is left out whole.
        if (used == 0 || !std::isfinite(out[i]))
            return false;
        p += used;
    }
    return true;
}

// The text of a REG_SZ of 1 to 255 bytes, up to its first zero byte.
bool ShortString(const Value& v, std::string& out)
{
    if (v.type != Type::String || v.data.empty() || v.data.size() > 255)
        return false;
    out.assign(v.data.begin(), v.data.end());
    out.resize(std::strlen(out.c_str()));
    return true;
}

// The upper limit is applied last, so it wins if lo is greater than hi.
double Clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

} // namespace

bool SaveRecords(Store& store, const std::string& base, const std::vector<ParamRecord>& records)
{
    for (const ParamRecord& r : records) {
        // No separator is put between the two, so base has to end with one if the keys are to lie
        // below it.
        const std::string path = base + r.key;
        if (path.size() > kMaxPath || !store.CreateKey(path))
            return false;
        bool ok = true;
        switch (r.kind) {
        case kInteger:
        case kChoice:
        case kLayerInput:
            // The step through int32_t keeps negative numbers defined, as a negative double may
            // not be converted straight to an unsigned type. -1 is stored as 0xFFFFFFFF and the
            // load turns it back into -1.
            ok = SetDword(store, path, static_cast<uint32_t>(static_cast<int32_t>(r.value)));
            break;
        case kNumber:
            // With a displayScale of 100 a value of 0.125 is stored as "12.500000". The text keeps
            // six decimals, so finer differences are lost.
            ok = SetString(store, path, Fixed(r.scaledForDisplay ? r.value * r.displayScale : r.value));
            break;
        case kBoolean:
            ok = SetDword(store, path, r.value != 0.0 ? 1u : 0u);
            break;
        case kText:
        case kTextChoice:
            ok = SetString(store, path, r.text);
            break;
        case kColour:
            ok = SetString(store, path, Fixed(r.colour[0], r.colour[1], r.colour[2]));
            break;
        case kPoint:
            ok = SetString(store, path, Fixed(r.point[0], r.point[1]));
            break;
        // Group marks and placeholders get a key but no value, so a load finds nothing for them
        // and moves on.
        default:
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool LoadRecords(Store& store, const std::string& base, std::vector<ParamRecord>& records)
{
    for (ParamRecord& r : records) {
        const std::string path = base + r.key;
        if (path.size() > kMaxPath)
            continue;
        const std::optional<Value> v = store.GetValue(path);
        if (!v)
            continue;
        std::string s;
        switch (r.kind) {
        case kInteger:
        case kChoice:
        case kLayerInput:
            if (auto d = GetDword(store, path)) {
                int32_t x = static_cast<int32_t>(*d);
                // The limits come from the record, not the store, so a number saved under wider
                // limits is pulled into the present ones: 500 with a maximum of 100 loads as 100.
                x = std::max(x, static_cast<int32_t>(r.minimum));
                x = std::min(x, static_cast<int32_t>(r.maximum));
                r.value = x;
            }
            break;
        case kBoolean:
            if (auto d = GetDword(store, path))
                r.value = *d != 0 ? 1.0 : 0.0;
            break;
        case kNumber:
            if (ShortString(*v, s)) {
                double x = ReadNumber(s);
                // Undoes the scaling of the save, "12.500000" giving 0.125 again for a scale of
                // 100. This must come before the clamp, because the limits apply to the unscaled
                // value.
                if (r.scaledForDisplay && r.displayScale != 0.0)
                    x /= r.displayScale;
                // A stored NaN would pass every comparison; it reads as 0.
                if (std::isnan(x))
                    x = 0.0;
                r.value = Clamp(x, r.minimum, r.maximum);
            }
            break;
        case kText:
        case kTextChoice:
            // Texts do not go through ShortString, so they may be longer than 255 bytes.
            if (v->type == Type::String && !v->data.empty()) {
                r.text.assign(v->data.begin(), v->data.end());
                r.text.resize(std::strlen(r.text.c_str()));
            }
            break;
        case kColour:
            if (ShortString(*v, s)) {
                float c[3];
                if (ReadFloats(s, c, 3))
                    for (int i = 0; i < 3; ++i)
                        r.colour[i] = c[i];
            }
            break;
        case kPoint:
            if (ShortString(*v, s)) {
                float p[2];
                if (ReadFloats(s, p, 2))
                    r.point[0] = p[0], r.point[1] = p[1];
            }
            break;
        default:
            break;
        }
    }
    return true;
}


namespace {

namespace P = VQ::Host::Param;

// The kind is copied as a bare number and SaveRecords and LoadRecords read it as a ParamKind, so
// both enumerations must keep the same numbering. Limits are filled in just for the kinds that
// LoadRecords clamps.
ParamRecord ToRecord(const P::Parameter& p)
{
    ParamRecord r;
    r.kind = static_cast<int>(p.kind);
    r.key = p.key;
    r.scaledForDisplay = (p.flags & P::kFlagRegistryScaled) != 0;
    r.displayScale = p.displayScale;
    const P::ParameterValue& v = p.value();
    switch (p.kind) {
    case P::Int:
    case P::Choice:
    case P::LayerInput:
        r.value = v.AsInt();
        r.minimum = p.slots[P::Parameter::kMin].AsInt();
        r.maximum = p.slots[P::Parameter::kMax].AsInt();
        break;
    case P::Bool:
        r.value = v.AsBool() ? 1.0 : 0.0;
        break;
    case P::Number:
        r.value = v.d[0];
        r.minimum = p.slots[P::Parameter::kMin].d[0];
        r.maximum = p.slots[P::Parameter::kMax].d[0];
        break;
    case P::Text:
    case P::TextChoice:
        r.text = v.text;
        break;
    case P::Colour:
        r.colour[0] = v.d[0], r.colour[1] = v.d[1], r.colour[2] = v.d[2];
        break;
    case P::Point:
        r.point[0] = v.d[0], r.point[1] = v.d[1];
        break;
    default:
        break;
    }
    return r;
}

// Chooses by the parameter's own kind and writes the value alone; limits and flags stay as they
// are. An int32_t passes through the record's double exactly, so an untouched integer comes back
// unchanged.
void FromRecord(const ParamRecord& r, P::Parameter& p)
{
    P::ParameterValue& v = p.value();
    switch (p.kind) {
    case P::Int:
    case P::Choice:
    case P::LayerInput:
        v.StoreInt(static_cast<int32_t>(r.value));
        break;
    case P::Bool:
        v.StoreBool(r.value != 0.0);
        break;
    case P::Number:
        v.d[0] = r.value;
        break;
    case P::Text:
    case P::TextChoice:
        v.text = r.text;
        break;
    case P::Colour:
        v.d[0] = r.colour[0], v.d[1] = r.colour[1], v.d[2] = r.colour[2];
        break;
    case P::Point:
        v.d[0] = r.point[0], v.d[1] = r.point[1];
        break;
    default:
        break;
    }
}

} // namespace

bool SaveParameterSet(const P::Parameters& set, Store& store, const std::string& base)
{
    std::vector<ParamRecord> records;
    records.reserve(set.Count());
    for (size_t i = 0; i < set.Count(); ++i)
        records.push_back(ToRecord(set[i]));
    const bool ok = SaveRecords(store, base, records);
    // Flush stands first so that it runs even after a failed save; the records written before the
    // failure are still made durable, though the answer is false.
    return store.Flush() && ok;
}

bool LoadParameterSet(P::Parameters& set, Store& store, const std::string& base)
{
    std::vector<ParamRecord> records;
    records.reserve(set.Count());
    for (size_t i = 0; i < set.Count(); ++i)
        records.push_back(ToRecord(set[i]));
    const bool ok = LoadRecords(store, base, records);
    // Records and parameters are matched by index, so LoadRecords must not add, drop or reorder
    // records.
    for (size_t i = 0; i < set.Count(); ++i)
        FromRecord(records[i], set[i]);
    return ok;
}

} // namespace VQ::Registry
