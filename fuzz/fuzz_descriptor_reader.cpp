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
#include "fuzz/FuzzSkinTable.h"
#include "ps/DescriptorKeys.h"
#include "ps/Descriptors.h"
#include "ps/PsParameters.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::PS;
using namespace VQ::Testing;
namespace P = VQ::Host::Param;

namespace {
// Feeds the input through both descriptor readers, first as a played action's handle, then as a
// registry entry, each into its own copy of one table built on first use. EditorScripting::current
// is shared state: Acquire looks suites up through it, so it is set before either reader runs.
// Afterwards the handle count must be back where it began and no descriptor may be live.
const Parameters& Table()
{
    static Parameters* p = [] {
        auto* set = VQ::Fuzz::NewSkinTable<Parameters>();
        set->ApplyDescriptorKeys(SkinDescriptorKeys, kSkinDescriptorKeyCount);
        return set;
    }();
    return *p;
}

class Handles : public HandleAccess {
public:
    // A negative size gives an empty handle instead of wrapping to a huge size_t.
    Handle NewHandle(int32_t size) override { return NewScriptHandle(std::vector<uint8_t>(size_t(size > 0 ? size : 0))); }
    void DisposeHandle(Handle h) override { DisposeScriptHandle(h); }
    int32_t GetHandleSize(Handle h) override { return reinterpret_cast<ScriptHandle*>(h)->size; }
    // Resizing always fails, so callers get the out-of-memory answer.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EditorScripting editor;
    EditorScripting::current = &editor;
    // The first byte gives a resolution from 1 to 1021 (10 gives 41) and is still part of the
    // descriptor bytes below.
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
        VQ::Fuzz::CheckValuesInsideRecords(set);
        // With playInfo at 1, the reader must have cleared the descriptor field and turned show
        // on, whatever the bytes held.
        if (editor.parameters.descriptor || !show)
            std::abort();
    }
    {
        editor.registry["Tessaray Velura"] = Parse(data, size);
        Parameters set = Table();
        bool untouched = true;
        ReadRegistryDescriptor(set, &basic, "Tessaray Velura", untouched);
        VQ::Fuzz::CheckValuesInsideRecords(set);
        // untouched starts true, so a reader that leaves it alone aborts here.
        if (untouched)
            std::abort();
    }
    // Checked after both blocks end, when their table copies are already destroyed.
    if (LiveHandles() != before || editor.liveDescriptors != 0)
        std::abort();
    // editor is a local, so the static pointer must not outlast this call.
    EditorScripting::current = nullptr;
    return 0;
}
