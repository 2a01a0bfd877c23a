/*
 * Answers questions about an image mode from tables indexed by its number, 0 to 17, with a
 * fallback for numbers outside them.
 */
#include "ps/ImageModes.h"

#include "ps/PsApi.h"

namespace VQ::Host::PS {

namespace {
constexpr int32_t kBits[18] = {1, 8, 8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 8, 16, 32, 32};
// -1: the caller's count.
constexpr int32_t kPlanes[18] = {1, 1, 3, 3, 4, 3, 3, -1, 1, 3, 1, 3, 3, 4, -1, 1, 3, 1};
constexpr int32_t kSpace[18] = {-1, 4, -1, 0, 2, 5, 1, -1, 4, 3, 4, 0, 3, 2, -1, 4, 0, 4};
// Mode 16, three planes of 32 bits, maps to mode 3, three planes of 8.
constexpr int32_t kEightBit[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 3, 9, 4, 7, 8, 3, 1};

bool InTable(int32_t mode) { return mode >= 0 && mode < 18; }
} // namespace

int32_t ModeBits(int32_t mode) { return InTable(mode) ? kBits[mode] : 8; }

int32_t ModeDepth(int32_t mode)
{
    // Settled ahead of the table. An unknown mode gives 0 here, where ModeBits gives 8.
    if (mode == plugInModeDeepMultichannel)
        return 16;
    return InTable(mode) ? kBits[mode] : 0;
}

bool ModeAccepted(int32_t mode)
{
    return InTable(mode) && mode != plugInModeBitmap && mode != plugInModeIndexedColor;
}

int32_t ModeColourPlanes(int32_t mode, int32_t given)
{
    // Modes 7 and 14 hold -1, so they return given, as do numbers outside the table.
    return InTable(mode) && kPlanes[mode] >= 0 ? kPlanes[mode] : given;
}

int32_t ModeColourSpace(int32_t mode) { return InTable(mode) ? kSpace[mode] : -1; }

int32_t ModeEightBit(int32_t mode) { return InTable(mode) ? kEightBit[mode] : mode; }

bool IsCmykMode(int32_t mode) { return mode == 4 || mode == 13; }

bool IsGreyMode(int32_t mode) { return mode == 1 || mode == 8 || mode == 10 || mode == 15 || mode == 17; }

} // namespace VQ::Host::PS
