// The plug-in's parameter set: the skin parameters bound to the plug-in's
// host, each record with the scripting key under which the editor keeps it
// (parameter handle, scripting descriptors, descriptor registry).
//
// The parameter handle is the editor's block of the last values, one entry
// per keyed record in index order, without a header: 24 bytes for the
// numeric kinds (the value's three doubles as held), the text and its zero
// byte for the text kinds, nothing for groups. It is outside input: the
// reader stops at the first entry that does not fit, and clamps what it
// reads to the record's limits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/Parameters.h"
#include "ps/HandleAccess.h"
#include "ps/PsApi.h"

namespace VQ::Registry {
class Store;
}

namespace VQ::Host::PS {

// What a set asks of the host it belongs to: its handles, the host's
// actions and change notices, and the scale of relative points.
class ParameterOwner : public HandleAccess {
public:
    virtual bool HostAction() = 0;
    virtual void ParameterChanged(Param::Parameters* set, int index) = 0;
    virtual float PointScale() const = 0;
};

// One entry of a key table: the key, the enumeration type of a choice and
// its codes in choice order (null for other kinds).
struct DescriptorKeyEntry {
    uint32_t key;
    uint32_t enumType;
    const uint32_t* enums;
};

// What a record carries for scripting.
struct DescriptorKey {
    uint32_t key = 0;
    uint32_t enumType = 0;
    std::vector<uint32_t> enums;
};

class Parameters : public Param::Parameters {
public:
    explicit Parameters(ParameterOwner* owner = nullptr) : host(owner) {}
    Parameters(const Parameters&) = default;
    Parameters& operator=(const Parameters&) = default;
    ~Parameters() override = default;

    bool HostAction() override;
    void NotifyHost(int index) override;
    void GetPointScale(float& x, float& y) override;

    // Entry i of table gives record i its key; table holds count entries
    // (records beyond it get none). A choice takes as many codes as it has
    // choices.
    void ApplyDescriptorKeys(const DescriptorKeyEntry* table, size_t count);
    // Every record gone, ready to be defined afresh.
    void ClearRecords();

    // The record's key, 0 when it has none.
    uint32_t Key(size_t index) const { return index < keys.size() ? keys[index].key : 0; }
    const DescriptorKey* KeyOf(size_t index) const { return index < keys.size() ? &keys[index] : nullptr; }
    // Kinds 1 to 11 with a key have an entry in the handle.
    bool IsKept(size_t index) const;
    // The code at the choice's current index; 0 past the end of the list.
    uint32_t GetChoiceEnum(size_t index) const;
    // The choice at the first position of code; an unknown code changes nothing.
    void SetChoiceFromEnum(size_t index, uint32_t code);

    // The handle's bytes of this set.
    std::vector<uint8_t> EncodeHandle() const;
    // Reads the records from bytes in index order up to the first entry
    // that does not fit; the number of entries read (groups have none).
    size_t DecodeHandle(const uint8_t* bytes, size_t size);
    // Into the filter record's parameter handle (made when missing, resized
    // when its size differs): 0, or the editor's code.
    OSErr WriteToHandle(FilterRecord* record);

    // The settings store under base, one key per record, as the application
    // keeps its own.
    bool SaveToRegistry(VQ::Registry::Store& store, const std::string& base) const;
    bool LoadFromRegistry(VQ::Registry::Store& store, const std::string& base);

    ParameterOwner* host = nullptr;
    std::vector<DescriptorKey> keys;
};

// The value a record may hold: numbers within their limits, booleans 0 or
// 1, colour components within 0 to 1; what is not a number goes back to
// the record's default.
void ClampValue(Param::Parameter& record);

} // namespace VQ::Host::PS
