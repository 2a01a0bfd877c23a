// What the parameter fuzz targets share: the skin's parameter table (with the
// documents folders pointed nowhere, so that no preset of the user's is read)
// and the check that every value read came out inside its record.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/Parameters.h"
#include "skin/SkinParameters.h"

namespace VQ::Fuzz {

// A new set of the skin's records, of Set (the parameter set or a
// deliverable's set over it); it lives as long as the process.
template <class Set>
Set* NewSkinTable()
{
    setenv("VELURA_DOCUMENTS_DIR", "/nonexistent-velura-fuzz", 1);
    setenv("VELURA_PUBLIC_DOCUMENTS_DIR", "/nonexistent-velura-fuzz", 1);
    static VQ::Skin::Presets::Store store("/nonexistent-velura-fuzz");
    auto* set = new Set;
    VQ::Skin::DefineParameters(*set, store, false);
    return set;
}

// Every stored value inside its record: numbers and whole numbers within
// their limits, colours within 0..1, points finite, switches 0 or 1.
inline void CheckValuesInsideRecords(const VQ::Host::Param::Parameters& set)
{
    namespace P = VQ::Host::Param;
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

} // namespace VQ::Fuzz
