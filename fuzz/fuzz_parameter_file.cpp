// Parameter-set text: every record kind of the skin table, read from
// arbitrary bytes; values must come out finite and inside the limits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSkinTable.h"
#include "host/Parameters.h"
#include "skin/SkinParameters.h"

using namespace VQ::Host::Param;

namespace {
// Built on the first call and never deleted; later calls return the same object, so callers must
// copy it rather than read into it.
Parameters& Table()
{
    static Parameters* p = [] {
        auto* set = VQ::Fuzz::NewSkinTable<Parameters>();
        set->Add(MakeText(Label("Note"), "", 0));
        set->Add(MakeInt(Label("Count"), 3, -5, 5, 0));
        return set;
    }();
    return *p;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy, so that values read from one input cannot reach the next run through the shared
    // table.
    Parameters p = Table();
    ReadParameterText(p, std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i < p.Count(); ++i) {
        const auto& r = p[i];
        if (r.kind == Number) {
            double v = p.GetNumber(int(i));
            // The finite test is needed beside the limits: a NaN compares false with both and
            // would pass.
            if (!std::isfinite(v) || v < r.slots[Parameter::kMin].d[0] || v > r.slots[Parameter::kMax].d[0])
                abort();
        } else if (r.kind == Int || r.kind == Choice || r.kind == LayerInput) {
            int32_t v = p.GetInt(int(i));
            if (v < r.slots[Parameter::kMin].AsInt() || v > r.slots[Parameter::kMax].AsInt())
                abort();
        } else if (r.kind == Colour) {
            auto c = p.GetColour(int(i));
            // Written as a negated range so that a NaN channel, which fails every comparison,
            // aborts too.
            if (!(c.r >= 0 && c.r <= 1 && c.g >= 0 && c.g <= 1 && c.b >= 0 && c.b <= 1))
                abort();
        } else if (r.kind == Point) {
            auto q = p.GetPoint(int(i));
            if (!std::isfinite(q.x) || !std::isfinite(q.y))
                abort();
        }
    }
    // What was read survives a save and a second read unchanged.
    Parameters again = Table();
    // Read into a second copy of the table, so that nothing left in the first can hide a value the
    // text lost.
    ReadParameterText(again, WriteParameterText(p, "Velura", "6.0.2"));
    for (size_t i = 0; i < p.Count(); ++i)
        if (FormatFileValue(p[i]) != FormatFileValue(again[i]))
            abort();
    return 0;
}
