// The parameter handle the editor hands back: arbitrary bytes decoded with
// the skin table (plus an integer and a text record, the kinds it lacks).
// Nothing may be read past the end, values must come out inside their
// records, and what was read must encode and decode to the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ps/DescriptorKeys.h"
#include "ps/PsParameters.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::PS;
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

void Check(const Parameters& set)
{
    for (size_t i = 0; i < set.Count(); ++i) {
        const P::Parameter& r = set[i];
        const P::ParameterValue& v = r.value();
        if (r.kind == P::Number) {
            const double lo = r.slots[P::Parameter::kMin].d[0], hi = r.slots[P::Parameter::kMax].d[0];
            if (!(v.d[0] >= lo && v.d[0] <= hi))
                std::abort();
        } else if (r.kind == P::Int || r.kind == P::Choice || r.kind == P::LayerInput) {
            if (v.AsInt() < r.slots[P::Parameter::kMin].AsInt() || v.AsInt() > r.slots[P::Parameter::kMax].AsInt())
                std::abort();
        } else if (r.kind == P::Colour) {
            for (int c = 0; c < 3; ++c)
                if (!(v.d[c] >= 0 && v.d[c] <= 1))
                    std::abort();
        } else if (r.kind == P::Point) {
            if (!std::isfinite(v.d[0]) || !std::isfinite(v.d[1]))
                std::abort();
        } else if (r.kind == P::Bool) {
            uint8_t b;
            std::memcpy(&b, v.d, 1);
            if (b > 1)
                std::abort();
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    Parameters set = Table();
    set.DecodeHandle(bytes.data(), bytes.size());
    Check(set);
    const std::vector<uint8_t> once = set.EncodeHandle();
    Parameters again = Table();
    again.DecodeHandle(once.data(), once.size());
    if (again.EncodeHandle() != once)
        std::abort();
    return 0;
}
