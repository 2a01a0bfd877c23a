// The test editor's scripting: descriptors as ordered lists of typed keys,
// the filter record's read and write procedures over descriptor handles
// (the list serialised into the handle's bytes), the action-descriptor,
// descriptor-registry, action-reference and action-control suites, and a
// target document that answers its resolution. Every call is recorded.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ps/PsApi.h"

namespace VQ::Testing {

using namespace VQ::Host::PS;

struct Descriptor;

struct DescriptorItem {
    uint32_t key = 0;
    uint32_t type = 0;
    int32_t integer = 0;
    double number = 0;
    uint32_t unit = 0;  // unit float; the enumeration type; the object class
    uint32_t code = 0;  // enumeration value
    std::string text;
    std::shared_ptr<Descriptor> object;
};

struct Descriptor {
    std::vector<DescriptorItem> items;
    const DescriptorItem* Find(uint32_t key) const;
    Descriptor& Integer(uint32_t key, int32_t v);
    Descriptor& Float(uint32_t key, double v);
    Descriptor& UnitFloat(uint32_t key, uint32_t unit, double v);
    Descriptor& Bool(uint32_t key, bool v);
    Descriptor& Text(uint32_t key, const std::string& v);
    Descriptor& Enumerated(uint32_t key, uint32_t type, uint32_t value);
    Descriptor& Object(uint32_t key, uint32_t objectClass, const Descriptor& v);
};

// The bytes of a descriptor handle, and back. Parsing stops at the first
// item that does not fit (the handle's bytes are the editor's own, but the
// fuzz target hands in anything).
std::vector<uint8_t> Serialise(const Descriptor& d);
Descriptor Parse(const uint8_t* bytes, size_t size, int depth = 0);

// Handles of the scripting procedures: a plain block with its size.
struct ScriptHandle {
    char* data;
    int32_t size;
    int locks;
};
Handle NewScriptHandle(const std::vector<uint8_t>& bytes);
void DisposeScriptHandle(Handle h);
std::vector<uint8_t> ScriptHandleBytes(Handle h);
// Handles made and not yet disposed, whoever made them.
int LiveHandles();

class EditorScripting {
public:
    EditorScripting();
    ~EditorScripting();

    // What the editor offers.
    bool offerRegistry = true;
    bool offerReadProcs = true;
    bool offerWriteProcs = true;
    // openWriteDescriptorProc gives no token.
    bool refuseWrite = false;
    double resolution = 72;

    // The persistent entries of the registry, by name.
    std::map<std::string, Descriptor> registry;
    std::vector<std::string> calls;

    // Filter-record parts, kept alive by this object.
    ReadDescriptorProcs readProcs{};
    WriteDescriptorProcs writeProcs{};
    PIDescriptorParameters parameters{};

    // The suites by name; null when not offered.
    const void* Suite(const char* name, int32_t version) const;

    // The editor of the running call.
    static EditorScripting* current;
    int liveDescriptors = 0;
};

} // namespace VQ::Testing
