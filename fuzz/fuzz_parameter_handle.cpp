// The parameter handle the editor hands back: arbitrary bytes decoded with
// the skin table (plus an integer and a text record, the kinds it lacks).
// Nothing may be read past the end, values must come out inside their
// records, and what was read must encode and decode to the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSkinTable.h"
#include "ps/DescriptorKeys.h"
#include "ps/PsParameters.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::PS;
namespace P = VQ::Host::Param;

namespace {
const Parameters& Table()
{
    static Parameters* p = [] {
        auto* set = VQ::Fuzz::NewSkinTable<Parameters>();
        set->Add(P::MakeInt(P::Label("Count"), 3, -5, 5, 0));
        set->Add(P::MakeText(P::Label("Note"), "", 0));
        static std::vector<DescriptorKeyEntry> keys(SkinDescriptorKeys, SkinDescriptorKeys + kSkinDescriptorKeyCount);
        keys.push_back({FourCC("Cnt "), 0, nullptr});
        keys.push_back({FourCC("Note"), 0, nullptr});
        set->ApplyDescriptorKeys(keys.data(), keys.size());
        return set;
    }();
    return *p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    Parameters set = Table();
    set.DecodeHandle(bytes.data(), bytes.size());
    VQ::Fuzz::CheckValuesInsideRecords(set);
    const std::vector<uint8_t> once = set.EncodeHandle();
    Parameters again = Table();
    again.DecodeHandle(once.data(), once.size());
    if (again.EncodeHandle() != once)
        std::abort();
    return 0;
}
