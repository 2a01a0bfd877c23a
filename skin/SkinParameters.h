// The skin filter's 43 parameters, the four-character keys the image-editor
// host records them under, and the reaction to a changed parameter (choosing
// a preset rewrites eleven of them).
#pragma once
#include <string>
#include <vector>

#include "host/Parameters.h"
#include "skin/Presets.h"

namespace VQ::Skin {

// Every part of the system addresses a skin parameter by its index.
enum SkinParam : int {
    kSmoothingAmount = 0,
    kBlurring = 1,
    kContrast = 2,
    kInfoGroupStart = 3,
    kBounds1 = 4,
    kBounds2 = 5,
    kInfoGroupEnd = 6,
    kKeyGroupStart = 7,
    kMode = 8,
    kPlaceholder9 = 9,
    kShowMask = 10,
    kDarkColor = 11,
    kLightColor = 12,
    kRangeHue = 13,
    kRangeSat = 14,
    kRangeVal = 15,
    kMask = 16,
    kMaskChannel = 17,
    kMaskInvert = 18,
    kPlaceholder19 = 19,
    kPlaceholder20 = 20,
    kPlaceholder21 = 21,
    kKeyGroupEnd = 22,
    kGrain = 23,
    kSharpenGroupStart = 24,
    kSharpenMask = 25,
    kSharpenAmount = 26,
    kSharpenGroupEnd = 27,
    kCcGroupStart = 28,
    kCcUseMask = 29,
    kCcHueAngle = 30,
    kCcSat = 31,
    kCcBrightness = 32,
    kCcGroupEnd = 33,
    kPreset = 34,
    kShineGroupStart = 35,
    kShineAmount = 36,
    kShineGroupEnd = 37,
    kPlaceholder38 = 38,
    kUseGPU = 39,
    kAutoMask = 40,
    kAutoSetup = 41,
    kEdgeWidth = 42,
    kSkinParamCount = 43,
};

// Appends the 43 records to an empty set. The preset choice lists "None"
// and then the store's names, in the store's order.
void DefineParameters(Host::Param::Parameters& params, Presets::Store& store, bool gpuOptionFlag);

// The scripting key of a record ("VlBa"), empty when it has none. Mask
// Channel is recorded as the enumeration kMaskChannelEnumType.
const char* ScriptingKey(int index);
inline constexpr const char* kMaskChannelEnumType = "VlMT";
inline constexpr const char* kMaskChannelEnumValues[2] = {"VlML", "VlMA"};

// A preset recipe's value for the quantity of a record, in the record's
// units times factor (0.01 where the recipe reads a percentage as a
// fraction), held to the record's limits in those units, so that no kernel
// downstream meets a value the controls could never give. A value that is
// not finite gives the record's default.
float ClampToRecord(const Host::Param::Parameters& params, int index, float value, float factor = 1.0f);

// The reaction to a changed record (-1 for all). Index 34 applies the preset
// named by the record's text, or the defaults for "None" or an unknown name.
void ParameterChanged(Host::Param::Parameters& params, int index, Presets::Store& store, bool gpuOptionEnabled);

} // namespace VQ::Skin
