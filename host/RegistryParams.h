// Parameter values kept in the settings store: one key per parameter under a
// base path, the value in the key's default value, typed by the parameter's
// kind. The records here are the values a parameter set hands over; the set
// itself copies them in and out.
#pragma once
#include <string>
#include <vector>

#include "host/Registry.h"

namespace VQ::Host::Param {
class Parameters;
}

namespace VQ::Registry {

enum ParamKind {
    kPlaceholder = 0,
    kInteger = 1,
    kNumber = 2,
    kBoolean = 3,
    kText = 4,
    kChoice = 5,
    kTextChoice = 6,
    kColour = 7,
    kPoint = 8,
    kGroupStart = 9,
    kGroupEnd = 10,
    kLayerInput = 11,
};

struct ParamRecord {
    int kind = kPlaceholder;
    std::string key;
    // Kinds 1, 2, 3, 5 and 11.
    double value = 0.0;
    double minimum = 0.0, maximum = 0.0;
    // Flag 0x8000000: the stored number is the value times displayScale.
    bool scaledForDisplay = false;
    double displayScale = 1.0;
    std::string text;
    double colour[3] = {0, 0, 0};
    double point[2] = {0, 0};
};

// Stops at the first key that cannot be created or written: false.
bool SaveRecords(Store& store, const std::string& base, const std::vector<ParamRecord>& records);
// Values of the wrong type or size, and unparsable ones, leave their record
// as it was; numbers are clamped into the record's limits.
bool LoadRecords(Store& store, const std::string& base, std::vector<ParamRecord>& records);


// Every record of a parameter set saved under base, then flushed; loading
// reads back what the store holds and leaves the rest of the set as it was.
bool SaveParameterSet(const VQ::Host::Param::Parameters& set, Store& store, const std::string& base);
bool LoadParameterSet(VQ::Host::Param::Parameters& set, Store& store, const std::string& base);

} // namespace VQ::Registry
