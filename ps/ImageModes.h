// The editor's image modes 0-17 as the plug-in sees them: bits per channel,
// colour planes, colour space and the 8-bit mode of each.
#pragma once
#include <cstdint>

namespace VQ::Host::PS {

// 8 for modes outside 0-17 and for the multichannel modes 7 and 14.
int32_t ModeBits(int32_t mode);
// The sample size a document of the mode really has (16 for the deep
// multichannel mode 14); 0 outside 0-17.
int32_t ModeDepth(int32_t mode);
// Whether the plug-in can take documents of the mode at all: not bitmap,
// not indexed colour, not a value outside 0-17.
bool ModeAccepted(int32_t mode);
// The caller's plane count (given) for the multichannel modes and any mode
// outside 0-17.
int32_t ModeColourPlanes(int32_t mode, int32_t given);
// The colour-space suite's numbering; -1 for none and outside 0-17.
int32_t ModeColourSpace(int32_t mode);
// The mode itself outside 0-17.
int32_t ModeEightBit(int32_t mode);
bool IsCmykMode(int32_t mode);
bool IsGreyMode(int32_t mode);

} // namespace VQ::Host::PS
