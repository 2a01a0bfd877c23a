/*
 * Moves parameter values between the records, the editor's parameter handle, scripting codes and
 * the settings store. ApplyDescriptorKeys gives the records their keys, and through IsKept these
 * decide which records enter the handle, so the keys must be in place before encoding or decoding.
 * EncodeHandle and DecodeHandle walk the same records in the same order, because the bytes carry
 * no header or index. Decoded numeric values pass through ClampValue before the next record is
 * read.
 */
#include "ps/PsParameters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/RegistryParams.h"

namespace VQ::Host::PS {

namespace P = VQ::Host::Param;

namespace {
constexpr size_t kNumericBytes = sizeof(P::ParameterValue::d);
// The size is part of the handle's layout: if the value's array changed, every later entry would
// shift, so the build stops here instead.
static_assert(kNumericBytes == 24);

bool IsTextKind(uint32_t kind) { return kind == P::Text || kind == P::TextChoice; }
bool IsGroupKind(uint32_t kind) { return kind == P::GroupStart || kind == P::GroupEnd; }

double Finite(double v, double fallback) { return std::isfinite(v) ? v : fallback; }
} // namespace

bool Parameters::HostAction() { return host ? host->HostAction() : false; }

void Parameters::NotifyHost(int index)
{
    if (host)
        host->ParameterChanged(this, index);
}

// Without a host, relative points are taken at scale 1.
void Parameters::GetPointScale(float& x, float& y) { x = y = host ? host->PointScale() : 1.0f; }

void Parameters::ApplyDescriptorKeys(const DescriptorKeyEntry* table, size_t count)
{
    // The list is made anew, so no key of an earlier table survives; records past the table keep
    // key 0 and stay out of the handle.
    keys.assign(Count(), DescriptorKey{});
    for (size_t i = 0; i < Count() && i < count; ++i) {
        keys[i].key = table[i].key;
        keys[i].enumType = table[i].enumType;
        // The number of codes comes from the record's labels, so the choices must be defined
        // before this call and the table's array must be at least as long.
        if (table[i].enums)
            keys[i].enums.assign(table[i].enums, table[i].enums + (*this)[i].choiceLabels.size());
    }
}

void Parameters::ClearRecords()
{
    // Assigning to the base part alone replaces the records and leaves host as it was. The keys go
    // too, since they are matched to records by index.
    static_cast<P::Parameters&>(*this) = P::Parameters();
    keys.clear();
}

bool Parameters::IsKept(size_t index) const
{
    return index < Count() && Key(index) != 0 && (*this)[index].kind >= P::Int && (*this)[index].kind <= P::LayerInput;
}

uint32_t Parameters::GetChoiceEnum(size_t index) const
{
    const DescriptorKey* k = KeyOf(index);
    const int32_t choice = (*this)[index].value().AsInt();
    if (!k || choice < 0 || size_t(choice) >= k->enums.size())
        return 0;
    return k->enums[size_t(choice)];
}

void Parameters::SetChoiceFromEnum(size_t index, uint32_t code)
{
    const DescriptorKey* k = KeyOf(index);
    if (!k)
        return;
    const auto at = std::find(k->enums.begin(), k->enums.end(), code);
    // The code's position is the choice's value: with codes {a, b, c}, code b stores 1.
    if (at != k->enums.end())
        (*this)[index].value().StoreInt(int32_t(at - k->enums.begin()));
}

std::vector<uint8_t> Parameters::EncodeHandle() const
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < Count(); ++i) {
        if (!IsKept(i))
            continue;
        const P::Parameter& r = (*this)[i];
        if (IsTextKind(r.kind)) {
            bytes.insert(bytes.end(), r.value().text.begin(), r.value().text.end());
            bytes.push_back(0);
        } else if (!IsGroupKind(r.kind)) {
            // The three doubles go out as they lie in memory, unused ones included, so every
            // numeric entry has the same length whatever its kind.
            const auto* d = reinterpret_cast<const uint8_t*>(r.value().d);
            bytes.insert(bytes.end(), d, d + kNumericBytes);
        }
    }
    return bytes;
}

size_t Parameters::DecodeHandle(const uint8_t* bytes, size_t size)
{
    size_t at = 0, read = 0;
    for (size_t i = 0; i < Count(); ++i) {
        if (!IsKept(i))
            continue;
        P::Parameter& r = (*this)[i];
        if (IsTextKind(r.kind)) {
            // The search is bounded by the bytes left; a text without its zero byte ends the
            // reading and leaves this record and the later ones unchanged.
            const void* end = at < size ? std::memchr(bytes + at, 0, size - at) : nullptr;
            if (!end)
                return read;
            const size_t n = static_cast<const uint8_t*>(end) - (bytes + at);
            r.value().text.assign(reinterpret_cast<const char*>(bytes + at), n);
            at += n + 1;
        } else if (!IsGroupKind(r.kind)) {
            // at never passes size, so the subtraction cannot wrap. With two numeric records and
            // 30 bytes, the first takes 24, the remaining 6 are too few, and the result is 1.
            if (size - at < kNumericBytes)
                return read;
            std::memcpy(r.value().d, bytes + at, kNumericBytes);
            at += kNumericBytes;
            ClampValue(r);
        } else {
            continue;
        }
        ++read;
    }
    return read;
}

OSErr Parameters::WriteToHandle(FilterRecord* record)
{
    if (!record || !host)
        return noErr;
    const std::vector<uint8_t> bytes = EncodeHandle();
    // A set without entries leaves an existing handle as it is.
    if (bytes.empty())
        return noErr;
    if (bytes.size() > size_t(INT32_MAX))
        return memFullErr;
    const int32_t total = static_cast<int32_t>(bytes.size());
    if (!record->parameters) {
        record->parameters = host->NewHandle(total);
        if (!record->parameters)
            return memFullErr;
    } else if (host->GetHandleSize(record->parameters) != total) {
        // The size is settled before the lock, so that p points at the block in its final place
        // and length.
        const OSErr code = host->SetHandleSize(record->parameters, total);
        if (code != noErr)
            return code;
    }
    Ptr p = host->LockHandle(record->parameters, true);
    if (!p)
        return memFullErr;
    std::memcpy(p, bytes.data(), bytes.size());
    host->UnlockHandle(record->parameters);
    return noErr;
}

void ClampValue(P::Parameter& r)
{
    P::ParameterValue& v = r.value();
    const P::ParameterValue& def = r.slots[P::Parameter::kDefault];
    switch (r.kind) {
    case P::Number: {
        // std::clamp needs its lower limit first, so limits held in reverse are put in order: with
        // 10 and 0, a value of 12 becomes 10.
        const double lo = r.slots[P::Parameter::kMin].d[0], hi = r.slots[P::Parameter::kMax].d[0];
        // NaN compares false with both limits and would pass through std::clamp, hence the
        // separate test. An infinity ends at the nearer limit.
        v.d[0] = std::isnan(v.d[0]) ? def.d[0] : std::clamp(v.d[0], std::min(lo, hi), std::max(lo, hi));
        break;
    }
    case P::Int:
    case P::Choice:
    case P::LayerInput: {
        const int32_t lo = r.slots[P::Parameter::kMin].AsInt(), hi = r.slots[P::Parameter::kMax].AsInt();
        v.StoreInt(std::clamp(v.AsInt(), std::min(lo, hi), std::max(lo, hi)));
        break;
    }
    case P::Bool:
        v.StoreBool(v.AsBool());
        break;
    case P::Colour:
        for (int c = 0; c < 3; ++c)
            v.d[c] = std::isnan(v.d[c]) ? def.d[c] : std::clamp(v.d[c], 0.0, 1.0);
        break;
    case P::Point:
        // Points are not held to limits here; an infinity therefore goes back to the default, as
        // NaN does.
        for (int c = 0; c < 2; ++c)
            v.d[c] = Finite(v.d[c], def.d[c]);
        break;
    default:
        break;
    }
}

// --- the settings store ---------------------------------------------------------

bool Parameters::SaveToRegistry(VQ::Registry::Store& store, const std::string& base) const
{
    return VQ::Registry::SaveParameterSet(*this, store, base);
}

bool Parameters::LoadFromRegistry(VQ::Registry::Store& store, const std::string& base)
{
    return VQ::Registry::LoadParameterSet(*this, store, base);
}

} // namespace VQ::Host::PS
