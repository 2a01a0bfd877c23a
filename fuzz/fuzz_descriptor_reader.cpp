// Played actions and registry entries: arbitrary descriptors (the test
// editor's serialised form: key, type, value, nested objects) read into the
// skin set through the scripting procedures and the action-descriptor
// suite. Values must come out inside their records, and every handle and
// descriptor the reading made or was given must be released.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "editor/EditorDescriptors.h"
#include "ps/DescriptorKeys.h"
#include "ps/Descriptors.h"
#include "ps/PsParameters.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::PS;
using namespace VQ::Testing;
namespace P = VQ::Host::Param;

namespace {
const Parameters& Table()
{
    static Parameters* p = [] {
        setenv("VELURA_DOCUMENTS_DIR", "/nonexistent-velura-fuzz", 1);
        setenv("VELURA_PUBLIC_DOCUMENTS_DIR", "/nonexistent-velura-fuzz", 1);
        static VQ::Skin::Presets::Store store("/nonexistent-velura-fuzz");
        auto* set = new Parameters;
        VQ::Skin::DefineParameters(*set, store, false);
        set->ApplyDescriptorKeys(SkinDescriptorKeys, kSkinDescriptorKeyCount);
        return set;
    }();
    return *p;
}

class Handles : public HandleAccess {
public:
    Handle NewHandle(int32_t size) override { return NewScriptHandle(std::vector<uint8_t>(size_t(size > 0 ? size : 0))); }
    void DisposeHandle(Handle h) override { DisposeScriptHandle(h); }
    int32_t GetHandleSize(Handle h) override { return reinterpret_cast<ScriptHandle*>(h)->size; }
    OSErr SetHandleSize(Handle, int32_t) override { return memFullErr; }
    Ptr LockHandle(Handle h, bool) override { return *h; }
    void UnlockHandle(Handle) override {}
};

SPErr Acquire(const char* name, int32_t version, const void** suite)
{
    *suite = EditorScripting::current->Suite(name, version);
    return *suite ? 0 : -1;
}
SPErr Release(const char*, int32_t) { return 0; }
SPBasicSuite basic{Acquire, Release};

void Check(const Parameters& set)
{
    for (size_t i = 0; i < set.Count(); ++i) {
        const P::Parameter& r = set[i];
        const P::ParameterValue& v = r.value();
        if (r.kind == P::Number) {
            if (!(v.d[0] >= r.slots[P::Parameter::kMin].d[0] && v.d[0] <= r.slots[P::Parameter::kMax].d[0]))
                std::abort();
        } else if (r.kind == P::Choice || r.kind == P::LayerInput) {
            if (v.AsInt() < r.slots[P::Parameter::kMin].AsInt() || v.AsInt() > r.slots[P::Parameter::kMax].AsInt())
                std::abort();
        } else if (r.kind == P::Colour) {
            for (int c = 0; c < 3; ++c)
                if (!(v.d[c] >= 0 && v.d[c] <= 1))
                    std::abort();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EditorScripting editor;
    EditorScripting::current = &editor;
    editor.resolution = size > 0 ? 1 + data[0] * 4 : 72;
    Handles handles;
    const int before = LiveHandles();
    {
        FilterRecord record{};
        record.sSPBasic = &basic;
        record.descriptorParameters = &editor.parameters;
        editor.parameters.readDescriptorProcs = &editor.readProcs;
        editor.parameters.descriptor = NewScriptHandle(std::vector<uint8_t>(data, data + size));
        editor.parameters.playInfo = 1;
        Parameters set = Table();
        uint8_t block = 0;
        bool show = false;
        ReadScriptDescriptor(set, &record, &block, show, handles);
        Check(set);
        if (editor.parameters.descriptor || !show)
            std::abort();
    }
    {
        editor.registry["Tessaray Velura"] = Parse(data, size);
        Parameters set = Table();
        bool untouched = true;
        ReadRegistryDescriptor(set, &basic, "Tessaray Velura", untouched);
        Check(set);
        if (untouched)
            std::abort();
    }
    if (LiveHandles() != before || editor.liveDescriptors != 0)
        std::abort();
    EditorScripting::current = nullptr;
    return 0;
}
