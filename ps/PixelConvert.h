// Conversions between the editor's image modes, depths and plane layouts,
// one row of interleaved pixels at a time (planes of a pixel together,
// colour planes first). Samples: 8-bit 0-255, 16-bit 0-32768, float 0-1.
//
// 8 <-> 16 bits round to nearest, so that an 8-bit value passed through 16
// bits comes back unchanged; 16 <-> 32 bits are converted too. Colour
// spaces change through the editor's colour-space suite (at 8 and 16 bits)
// in pieces of at most 32000, the suite's count being 16-bit.
#pragma once
#include <cstdint>

#include "ps/PsApi.h"

namespace VQ::Host::PS {

class HostCallLock;

// What a conversion may call: the editor's suite (or none) and the lock
// its calls hold.
struct ConvertServices {
    const PSColorSpaceSuite1* suite = nullptr;
    HostCallLock* lock = nullptr;
};

// The full value of the depth (255, 32768 or 1.0) into sample index of
// destination (counted in samples of that depth): what a plane holds that
// the document does not deliver, such as the alpha of a flat image.
void StoreFull(int32_t bits, void* destination, uint64_t index);

// The message of a colour conversion the editor's suite cannot make.
inline constexpr const char* kNoColourConversion =
    "The image editor offers no colour conversion for this document's colour mode.";

uint16_t Convert8To16(uint8_t v);
uint8_t Convert16To8(uint16_t v);
float Convert16To32(uint16_t v);
uint16_t Convert32To16(float v);
uint8_t Convert32To8(float v);

// The sample size in bytes of the pack and intermediate buffers of a
// ConvertPixels call.
uint64_t PackBufferSize(int32_t sourceMode, int32_t destinationMode, int32_t sourceBits, int32_t destinationBits,
                        uint64_t pixels);
uint64_t IntermediateBufferSize(int32_t sourceMode, int32_t destinationMode, int32_t sourcePlanes,
                                int32_t destinationPlanes, int32_t sourceBits, int32_t destinationBits,
                                uint64_t pixels);

void ConvertSamples(const ConvertServices& s, int32_t planes, int32_t sourceBits, int32_t destinationBits,
                    const void* source, void* destination, uint64_t pixels);
void ConvertChannels(const ConvertServices& s, int32_t sourcePlanes, int32_t destinationPlanes, int32_t sourceBits,
                     int32_t destinationBits, const void* source, void* destination, uint64_t pixels);
// Throws VQ::Exception (kNoColourConversion) when the conversion needs a
// procedure of the suite the editor does not offer.
void ConvertColourSpace(const ConvertServices& s, int32_t sourceMode, int32_t destinationMode, int32_t sourcePlanes,
                        int32_t bits, void* pack, const void* source, void* destination, uint64_t pixels);
// destinationPlanes 0: the source's planes with its colour planes exchanged
// for the destination mode's.
void ConvertPixels(const ConvertServices& s, int32_t sourceMode, int32_t destinationMode, int32_t sourcePlanes,
                   int32_t destinationPlanes, int32_t sourceBits, int32_t destinationBits, void* pack,
                   void* intermediate, const void* source, void* destination, uint64_t pixels);

// One row of width pixels between planar form (planes planeBytes apart) and
// interleaved form.
void Interleave(const uint8_t* planar, int64_t planeBytes, uint8_t* interleaved, int32_t planes, int32_t bits,
                int64_t width);
void Deinterleave(const uint8_t* interleaved, uint8_t* planar, int64_t planeBytes, int32_t planes, int32_t bits,
                  int64_t width);

} // namespace VQ::Host::PS
