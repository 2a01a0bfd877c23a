// The OpenCL C text of the conversion and clear kernels the back end writes
// for itself: one kernel "kmain" per pair of pixel layouts, swizzle and scale.
#pragma once
#include <string>

#include "base/PixelFormat.h"

namespace VQ::GPGPU {

// One side of a conversion: its format and whether it is a buffer object
// (else an image).
struct ConvertSide {
    VQ::IP::PixelFormat format;
    bool buffer = false;
    // A buffer of signed samples of white 0x4000 on a device whose images
    // hold such layers as floats of white 1.0: written at 2^14 a unit (the
    // type's normalised form would put white at 32767).
    bool heldSigned = false;
};

// The OpenCL element type of a data type and channel count ("uchar4",
// "half2", ...; half as ushort without cl_khr_fp16).
std::string ClTypeName(int32_t type, uint64_t channels, bool fp16);
// The text placed before the parenthesised load that converts S to D.
std::string ConversionPrefix(const VQ::IP::PixelFormat& s, const VQ::IP::PixelFormat& d);
// map[j]: the source slot that goes to destination slot j; the two orders.
void SwizzleMap(uint8_t dstOrder, uint8_t srcOrder, int map[4]);
std::string ConversionName(const ConvertSide& src, const ConvertSide& dst, float scale, const int map[4]);
std::string ConversionSource(const ConvertSide& src, const ConvertSide& dst, float scale, const int map[4], bool fp16);
// "clear_%d_%d\n" for buffer objects, "clear" for images.
std::string ClearName(const VQ::IP::PixelFormat& format, bool buffer);
std::string ClearSource(const VQ::IP::PixelFormat& format, bool buffer, bool fp16);

} // namespace VQ::GPGPU
