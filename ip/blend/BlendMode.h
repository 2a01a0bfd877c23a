// The blend modes of BlendFilter: how a source layer is laid over a backdrop.
#pragma once
#include <cstdint>

namespace VQ::IP {

// The numbers are stored in presets and name the GPU kernels: never reorder.
enum BlendMode : int32_t {
    kBlendNormal = 0,
    kBlendDarken = 1,
    kBlendMultiply = 2,
    kBlendColorBurn = 3,
    kBlendClassicColorBurn = 4,
    kBlendLinearBurn = 5,
    kBlendDarkerColor = 6,
    kBlendAdd = 7,
    kBlendLighten = 8,
    kBlendScreen = 9,
    kBlendColorDodge = 10,
    kBlendClassicColorDodge = 11,
    kBlendLinearDodge = 12,
    kBlendLighterColor = 13,
    kBlendOverlay = 14,
    kBlendSoftLight = 15,
    kBlendHardLight = 16,
    kBlendLinearLight = 17,
    kBlendVividLight = 18,
    kBlendPinLight = 19,
    kBlendHardMix = 20,
    kBlendDifference = 21,
    kBlendClassicDifference = 22,
    kBlendExclusion = 23,
    kBlendSubtract = 24,
    kBlendDivide = 25,
    kBlendHue = 26,
    kBlendSaturation = 27,
    kBlendColor = 28,
    kBlendLuminosity = 29,
    kBlendStencilAlpha = 30,
    kBlendStencilLuma = 31,
    kBlendSilhouetteAlpha = 32,
    kBlendSilhouetteLuma = 33,
    kBlendAlphaAdd = 34,
    kBlendLuminescentPremul = 35,
    kBlendAverage = 36,
    kBlendNegation = 37,
    kBlendReflect = 38,
    kBlendGlow = 39,
    kBlendPhoenix = 40,
    kBlendBehind = 41,
    kBlendReplace = 42,
};
inline constexpr int32_t kBlendModeCount = 43;

// The identifier of a mode; any value outside 0-42 answers "Behind".
const char* BlendModeName(int32_t mode);

} // namespace VQ::IP
