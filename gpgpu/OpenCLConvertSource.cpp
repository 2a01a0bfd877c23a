/*
 * Builds OpenCL C source text for kernels that copy pixels between images and buffer objects, or
 * clear them, converting sample type, channel order and scale on the way. ConversionSource
 * assembles a kernel from pieces: Load gives the expression that reads a pixel, Converted wraps it
 * in the arithmetic ConversionPrefix picks, Swizzled reorders channels and Store writes the
 * result. SwizzleMap fills the channel map that ConversionSource and ConversionName take; both
 * must get the same map and scale for a name to match its text. No state is kept between calls.
 */
#include "gpgpu/OpenCLConvertSource.h"

#include <cstdio>

#include "host/FormatString.h"
#include "host/NumberText.h"

namespace VQ::GPGPU {

using VQ::IP::PixelFormat;

namespace {

// Fills one or two %s places; a format with a single place ignores b. Text past 255 characters is
// cut off, so this suits the short prefixes below and not whole kernels.
std::string Fmt(const char* f, const std::string& a, const std::string& b = {})
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a.c_str(), b.c_str());
    return buf;
}

bool Is8(int32_t t) { return t == PixelFormat::kU8 || t == PixelFormat::kS8; }
bool Is16(int32_t t) { return t == PixelFormat::kU16 || t == PixelFormat::kS16; }
bool IsFloat(int32_t t) { return t == PixelFormat::kHalf || t == PixelFormat::kFloat; }

// Vectors of one and two channels keep their width; everything else is a
// four-vector.
uint64_t VectorWidth(uint64_t channels) { return channels == 1 ? 1 : channels == 2 ? 2 : 4; }

// Three channels give float4, as VectorWidth widens them, so such a pixel is loaded and stored as
// four samples.
std::string FloatType(uint64_t channels)
{
    const uint64_t w = VectorWidth(channels);
    return w == 1 ? "float" : w == 2 ? "float2" : "float4";
}

// The element type a value is held in: half as float.
std::string ValueType(const PixelFormat& f)
{
    return f.type == PixelFormat::kHalf ? FloatType(f.channels) : ClTypeName(f.type, f.channels, true);
}

// The expression that reads the source pixel at pos1. The index counts whole pixels, not bytes or
// samples, so srcStride must be in pixels too.
std::string Load(const ConvertSide& s, bool fp16)
{
    const std::string idx = "pos1.y * srcStride + pos1.x";
    if (s.format.type == PixelFormat::kHalf) {
        const uint64_t w = VectorWidth(s.format.channels);
        // The pointer type has to match the helper's parameter. HalfHelpers picks its variant by
        // the cl_khr_fp16 macro while this cast follows the flag, so fp16 must agree with what the
        // device's compiler defines.
        const std::string ptr = fp16 ? "(const __global half*)src" : "(const __global ushort*)src";
        // The scalar vload_half is core OpenCL and needs no extension, so the half pointer is used
        // whatever fp16 says.
        if (w == 1)
            return "vload_half(" + idx + ", (const __global half*)src)";
        return "VQ_vloada_half" + std::to_string(w) + "(" + idx + ", " + ptr + ")";
    }
    return "src[" + idx + "]";
}

// The counterpart of Load for the destination pixel at pos. The text carries no semicolon; the
// caller appends it. For half formats the value must already be a float vector, since the store
// functions do the narrowing.
std::string Store(const ConvertSide& d, const std::string& value, bool fp16)
{
    const std::string idx = "pos.y * dstStride + pos.x";
    if (d.format.type == PixelFormat::kHalf) {
        const uint64_t w = VectorWidth(d.format.channels);
        if (w == 1)
            return "vstore_half(" + value + ", " + idx + ", (__global half*)dstImage)";
        const std::string n = std::to_string(w);
        if (fp16)
            return "vstorea_half" + n + "(" + value + ", " + idx + ", (__global half*)dstImage)";
        return "VQ_vstorea_half" + n + "(" + value + ", " + idx + ", (__global ushort*)dstImage)";
    }
    return "dstImage[" + idx + "] = " + value;
}

// Turns a map into a swizzle suffix: {2, 1, 0, 3} gives "zyxw". The mask keeps the index inside
// the four letters.
std::string Letters(const int map[4])
{
    std::string s;
    for (int j = 0; j < 4; ++j)
        s += "xyzw"[map[j] & 3];
    return s;
}

bool IsIdentity(const int map[4]) { return map[0] == 0 && map[1] == 1 && map[2] == 2 && map[3] == 3; }

// The swizzle of a value: only four-vectors are swizzled.
std::string Swizzled(const std::string& v, uint64_t channels, const int map[4])
{
    // One- and two-channel values pass through whatever the map says, since a four-letter swizzle
    // would name components they do not have.
    if (VectorWidth(channels) != 4 || IsIdentity(map))
        return v;
    return v + "." + Letters(map);
}

// The format of intermediate float values. Order 27 is 00 01 10 11 in binary, which SwizzleMap
// reads as channels in positions 0, 1, 2, 3.
PixelFormat FloatFormat(uint64_t channels)
{
    PixelFormat f;
    f.channels = channels;
    f.type = PixelFormat::kFloat;
    f.order = 27;
    f.white = 0;
    return f;
}

// Gives Load and Store the same half-vector function names with or without cl_khr_fp16. The
// fallback goes through the scalar functions, whose offset counts single halves while the vector
// ones count whole vectors: offset 3 of a four-vector becomes halves 12 to 15.
std::string HalfHelpers()
{
    return "#pragma OPENCL EXTENSION cl_khr_fp16 : enable\n"
           "#ifdef cl_khr_fp16\n"
           "float2 VQ_vloada_half2(size_t o, const __global half* p) { return vloada_half2(o, p); }\n"
           "void VQ_vstorea_half2(float2 v, size_t o, __global half* p) { vstorea_half2(v, o, p); }\n"
           "float4 VQ_vloada_half4(size_t o, const __global half* p) { return vloada_half4(o, p); }\n"
           "void VQ_vstorea_half4(float4 v, size_t o, __global half* p) { vstorea_half4(v, o, p); }\n"
           "#else\n"
           "float2 VQ_vloada_half2(size_t o, const __global ushort* p)\n"
           "{ const __global half* h = (const __global half*)p; return (float2)(vload_half(2 * o, h), vload_half(2 * o + 1, h)); }\n"
           "void VQ_vstorea_half2(float2 v, size_t o, __global ushort* p)\n"
           "{ __global half* h = (__global half*)p; vstore_half(v.x, 2 * o, h); vstore_half(v.y, 2 * o + 1, h); }\n"
           "float4 VQ_vloada_half4(size_t o, const __global ushort* p)\n"
           "{ const __global half* h = (const __global half*)p;\n"
           "  return (float4)(vload_half(4 * o, h), vload_half(4 * o + 1, h), vload_half(4 * o + 2, h), vload_half(4 * o + 3, h)); }\n"
           "void VQ_vstorea_half4(float4 v, size_t o, __global ushort* p)\n"
           "{ __global half* h = (__global half*)p; vstore_half(v.x, 4 * o, h); vstore_half(v.y, 4 * o + 1, h);\n"
           "  vstore_half(v.z, 4 * o + 2, h); vstore_half(v.w, 4 * o + 3, h); }\n"
           "#endif\n";
}

// Integer coordinates in read_imagef require unnormalised coordinates and nearest filtering.
// Clamping to the edge makes a read outside the image return the border pixel.
const char kSampler[] =
    "__constant sampler_t sampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;\n";

} // namespace

// Without fp16 a half is declared as ushort, which has the same size, so pixel indexing stays
// right while the bits are opaque. An unlisted type gives an empty string.
std::string ClTypeName(int32_t type, uint64_t channels, bool fp16)
{
    const char* base = nullptr;
    switch (type) {
    case PixelFormat::kU8: base = "uchar"; break;
    case PixelFormat::kS8: base = "char"; break;
    case PixelFormat::kU16: base = "ushort"; break;
    case PixelFormat::kS16: base = "short"; break;
    case PixelFormat::kHalf: base = fp16 ? "half" : "ushort"; break;
    case PixelFormat::kFloat: base = "float"; break;
    default: return {};
    }
    const uint64_t w = VectorWidth(channels);
    return w == 1 ? std::string(base) : std::string(base) + std::to_string(w);
}

// Returns the opening part of a conversion expression, with exactly one bracket left open in every
// branch. Converted relies on this when it appends the bracketed load and one closing bracket, so
// a new branch must keep the same balance.
std::string ConversionPrefix(const PixelFormat& s0, const PixelFormat& d0)
{
    // Half counts as float from here on, because Load already yields floats and Store takes them;
    // half to float can therefore end up as no conversion at all.
    PixelFormat s = s0, d = d0;
    if (s.type == PixelFormat::kHalf)
        s.type = PixelFormat::kFloat;
    if (d.type == PixelFormat::kHalf)
        d.type = PixelFormat::kFloat;
    // Order is ignored for single-channel formats, which have nothing to reorder.
    const bool equal = s.channels == d.channels && s.type == d.type && (s.channels == 1 || s.order == d.order) &&
                       PixelFormat::WhiteScale(s) == PixelFormat::WhiteScale(d);
    if (equal)
        return "(";
    const std::string st = ClTypeName(s.type, s.channels, true);
    const std::string dt = ClTypeName(d.type, d.channels, true);
    // Same sample type: a cast leaves the numbers as they are, and a difference in order is left
    // to the swizzle.
    if (s.type == d.type)
        return Fmt("(%s)(", dt);
    // Multiplying by 257 repeats the byte in both halves of the sample: 0xAB becomes 0xABAB, and
    // 255 becomes 65535, so unsigned full scale stays full scale.
    if (Is16(d.type) && Is8(s.type))
        return Fmt("(%s)(257) * convert_%s(", dt, dt);
    // Saturation comes with the rounding: 1.5 ends at 65535 and a negative value at 0 instead of
    // wrapping, while 0.5 gives 32767.5, which rounds to the even 32768.
    if (d.type == PixelFormat::kU16 && IsFloat(s.type))
        return Fmt("convert_%s_sat_rte((%s)(65535) * ", dt, st);
    if (d.type == PixelFormat::kS16 && IsFloat(s.type))
        return Fmt("convert_%s_sat_rte((%s)(32767) * ", dt, st);
    if (IsFloat(d.type) && !IsFloat(s.type)) {
        // Signed samples of white 0x4000 become floats with white at 1.0
        // exactly (a power of two), the ends of the type included.
        const bool signedWhite = s.type == PixelFormat::kS16 && s.white == 0x4000;
        // With white 0x4000, 16384 becomes 1.0 and -32768 becomes -2.0. On the 1/32767 scale the
        // same -32768 lands just below -1.0.
        const char* k = s.type == PixelFormat::kU8 ? "1.f/255" : s.type == PixelFormat::kS8 ? "1.f/127"
                        : s.type == PixelFormat::kU16                                     ? "1.f/65535"
                        : signedWhite                                                     ? "1.f/16384"
                                                                                          : "1.f/32767";
        // The open bracket here is the outer one; the load's own brackets, added by Converted,
        // become the argument list of convert_.
        return "((" + dt + ")(" + k + ") * convert_" + dt;
    }
    if (IsFloat(d.type) && IsFloat(s.type))
        return Fmt("convert_%s(", dt);
    // This prefix does not narrow by itself: Converted recognises its opening "(convert_" and adds
    // the shift. Changing this text without that test would drop the shift.
    if (Is8(d.type) && Is16(s.type))
        return Fmt("(convert_%s)(", dt);
    if (d.type == PixelFormat::kU8 && IsFloat(s.type))
        return Fmt("convert_%s_sat_rte((%s)(255) * ", dt, st);
    if (d.type == PixelFormat::kS8 && IsFloat(s.type))
        return Fmt("convert_%s_sat_rte((%s)(127) * ", dt, st);
    // Signed and unsigned of one size: the bits pass unchanged.
    return Fmt("as_%s(", dt);
}

namespace {

// prefix + "(" load ")" + ")", with the shift of a 16-to-8-bit narrowing.
std::string Converted(const PixelFormat& s, const PixelFormat& d, const std::string& load)
{
    const std::string prefix = ConversionPrefix(s, d);
    PixelFormat sf = s, df = d;
    if (sf.type == PixelFormat::kHalf)
        sf.type = PixelFormat::kFloat;
    if (df.type == PixelFormat::kHalf)
        df.type = PixelFormat::kFloat;
    // The shift comes before the conversion so that the high byte is kept: 0xABCD gives 0xAB. It
    // also undoes the 257 widening exactly, as 0xABAB gives 0xAB again.
    if (Is8(df.type) && Is16(sf.type) && prefix.rfind("(convert_", 0) == 0)
        return prefix + "(" + load + " >> 8)" + ")";
    return prefix + "(" + load + ")" + ")";
}

} // namespace

// An order byte holds four two-bit positions, first channel in the top bits. The map is indexed by
// destination position and gives the source position: destination 0x93 (2, 1, 0, 3) from source 27
// gives {2, 1, 0, 3}. The destination's positions must be distinct, or some map entry is left
// unwritten.
void SwizzleMap(uint8_t dstOrder, uint8_t srcOrder, int map[4])
{
    for (int c = 0; c < 4; ++c)
        map[(dstOrder >> (6 - 2 * c)) & 3] = (srcOrder >> (6 - 2 * c)) & 3;
}

// The scale and map are written into the kernel text as constants, so they belong in the name. A
// side without its _dst_ or _src_ part is an image.
std::string ConversionName(const ConvertSide& src, const ConvertSide& dst, float scale, const int map[4])
{
    std::string name = Letters(map) + FormatFixed(scale);
    char buf[64];
    if (dst.buffer) {
        std::snprintf(buf, sizeof buf, "_dst_%d_%d", dst.format.type, static_cast<int>(dst.format.channels));
        name += buf;
        // Held-signed output multiplies by 16384 where plain S16 output uses 32767, so the two
        // need different names.
        if (dst.heldSigned)
            name += "_w16384";
    }
    if (src.buffer) {
        std::snprintf(buf, sizeof buf, "_src_%d_%d", src.format.type, static_cast<int>(src.format.channels));
        name += buf;
        // Signed samples of white 0x4000 are read on their own scale.
        if (src.format.type == PixelFormat::kS16 && src.format.white == 0x4000)
            name += "_w16384";
    }
    return name;
}

// Arguments run destination, source, area, and a stride is present only for a buffer side. The
// index of later arguments therefore shifts: area is argument 4 between two images and 6 between
// two buffers, and whoever sets them must count the same way.
std::string ConversionSource(const ConvertSide& src, const ConvertSide& dst, float scale, const int map[4], bool fp16)
{
    std::string out;
    const bool anyBuffer = src.buffer || dst.buffer;
    // Formats under four channels can have pixels smaller than 32 bits, and OpenCL 1.0 allows
    // storing those through a pointer only with this extension.
    if (anyBuffer && (src.format.channels < 4 || dst.format.channels < 4))
        out += "#pragma OPENCL EXTENSION cl_khr_byte_addressable_store : enable\n";
    // The helpers must precede the kernel, since Load and Store emit calls to them.
    if (anyBuffer && (src.format.type == PixelFormat::kHalf || dst.format.type == PixelFormat::kHalf))
        out += HalfHelpers();
    if (!src.buffer || !dst.buffer)
        out += kSampler;
    out += "__kernel void kmain(";
    if (dst.buffer)
        out += "__global " + ClTypeName(dst.format.type, dst.format.channels, fp16) +
               "* dstImage, int4 dstBounds, int dstStride, ";
    else
        out += "__write_only image2d_t dstImage, int4 dstBounds, ";
    // The work-items count from the corner of the area to convert (x0, y0,
    // x1, y1 in the destination's own pixels), so a part of a larger
    // destination is written in its place.
    if (src.buffer)
        out += "__global const " + ClTypeName(src.format.type, src.format.channels, fp16) +
               "* src, int4 srcBounds, int srcStride, int4 area)\n";
    else
        out += "__read_only image2d_t src1, int4 srcBounds, int4 area)\n";
    out += "{\n    int2 pos = (int2)(get_global_id(0), get_global_id(1)) + area.xy;\n";
    // The global size may be larger than the area, for instance when rounded up to a work-group
    // multiple; the surplus work-items leave here without writing.
    out += "    if (pos.x >= area.z || pos.y >= area.w) return;\n";
    if (dst.buffer)
        out += "    if (pos.x >= dstBounds.z - dstBounds.x || pos.y >= dstBounds.w - dstBounds.y) return;\n";
    else
        out += "    if (pos.x >= get_image_width(dstImage) || pos.y >= get_image_height(dstImage)) return;\n";
    // Both bounds share one coordinate space, so the origins' difference leads from a destination
    // pixel to its source pixel: with origins (16, 8) and (0, 0), pos (0, 0) reads (16, 8). A
    // buffer source has no range test in the kernel, so the area must map inside it.
    out += "    int2 pos1 = pos + dstBounds.xy - srcBounds.xy;\n";
    const std::string scaleText = "(float4)(" + FormatFixed(scale) + "f)";
    const bool clampWhite = dst.format.type == PixelFormat::kU16 && dst.format.white == 0x8000;
    const PixelFormat f4 = FloatFormat(4);
    // Signed samples of white 0x4000 from values of white 1.0: a power of
    // two, so every sample of the type comes back exactly.
    auto heldSample = [&](const std::string& f) {
        // Saturation matters at the top end: 2.0 would be 32768, one past the type, and is stored
        // as 32767.
        return "convert_" + ValueType(dst.format) + "_sat_rte(16384.f * (" + f + "))";
    };
    if (src.buffer && dst.buffer) {
        const std::string vt = ValueType(dst.format);
        const PixelFormat fs = FloatFormat(src.format.channels);
        const std::string ft = FloatType(src.format.channels);
        // This case goes through float even at scale 1, because the direct conversion would put
        // white at 32767 instead of 16384.
        if (dst.heldSigned) {
            const std::string sc = "(" + ft + ")(" + FormatFixed(scale) + "f)";
            out += "    " + ft + " f = " + Converted(src.format, fs, Load(src, fp16)) + " * " + sc + ";\n";
            out += "    " + vt + " v = " + heldSample("f") + ";\n";
        } else if (scale == 1.0f) {
            // Without a scale the conversion is direct, so integer to integer never passes through
            // float and its rounding.
            out += "    " + vt + " v = " + Converted(src.format, dst.format, Load(src, fp16)) + ";\n";
        } else {
            const std::string sc = "(" + ft + ")(" + FormatFixed(scale) + "f)";
            out += "    " + ft + " f = " + Converted(src.format, fs, Load(src, fp16)) + " * " + sc + ";\n";
            if (clampWhite)
                out += "    f = min(f, (" + ft + ")(1.f));\n";
            out += "    " + vt + " v = " + Converted(fs, dst.format, "f") + ";\n";
        }
        // The swizzle follows the conversion, so it acts on a value already as wide as the
        // destination.
        out += "    " + Store(dst, Swizzled("v", dst.format.channels, map), fp16) + ";\n";
    } else if (!src.buffer && dst.buffer) {
        const std::string vt = ValueType(dst.format);
        // read_imagef delivers float4 whatever the image's channel type, so from here the
        // conversion starts at float and ignores the source's own type.
        out += "    float4 rgba = read_imagef(src1, sampler, pos1) * " + scaleText + ";\n";
        if (clampWhite)
            out += "    rgba = min(rgba, (float4)(1.f));\n";
        std::string value = "rgba";
        if (VectorWidth(dst.format.channels) == 2)
            value = "rgba.xy";
        else if (VectorWidth(dst.format.channels) == 1)
            value = "rgba.x";
        const PixelFormat fd = FloatFormat(dst.format.channels);
        const std::string swz = VectorWidth(dst.format.channels) == 4 ? Swizzled(value, 4, map) : value;
        out += "    " + vt + " v = " + (dst.heldSigned ? heldSample(swz) : Converted(fd, dst.format, swz)) + ";\n";
        out += "    " + Store(dst, "v", fp16) + ";\n";
    } else if (src.buffer && !dst.buffer) {
        // Images are written from a float4, so missing channels are filled with 0 and the last
        // with 1. The scale multiplies the filled values too: a single 0.5 at scale 2 is written
        // as (1, 0, 0, 2).
        const PixelFormat fs = FloatFormat(src.format.channels);
        std::string v = Converted(src.format, fs, Load(src, fp16));
        const uint64_t w = VectorWidth(src.format.channels);
        if (w == 1)
            v = "(float4)(" + v + ", 0.f, 0.f, 1.f)";
        else if (w == 2)
            v = "(float4)(" + v + ", 0.f, 1.f)";
        out += "    float4 v = " + v + " * " + scaleText + ";\n";
        out += "    write_imagef(dstImage, pos, " + Swizzled("v", 4, map) + ");\n";
    } else {
        out += "    float4 rgba = read_imagef(src1, sampler, pos1);\n";
        // The limit applies before the scale here: 1.5 at scale 0.5 writes 0.5. The branches that
        // write a buffer scale first and limit afterwards.
        if (clampWhite)
            out += "    rgba = min(" + Swizzled("rgba", 4, map) + ", (float4)(1.f)) * " + scaleText + ";\n";
        else
            out += "    rgba = " + Swizzled("rgba", 4, map) + " * " + scaleText + ";\n";
        out += "    write_imagef(dstImage, pos, rgba);\n";
    }
    out += "}\n";
    (void)f4;
    return out;
}

std::string ClearName(const PixelFormat& format, bool buffer)
{
    // One image kernel serves all formats, since write_imagef converts the zeros to the image's
    // own channel type.
    if (!buffer)
        return "clear";
    char buf[64];
    std::snprintf(buf, sizeof buf, "clear_%d_%d\n", format.type, static_cast<int>(format.channels));
    return buf;
}

std::string ClearSource(const PixelFormat& format, bool buffer, bool fp16)
{
    // The work-items count from the corner of the area to clear (x0, y0,
    // x1, y1 in the record's own pixels), so a part of a larger buffer is
    // cleared in its place and nothing around it.
    if (!buffer)
        return "__kernel void kmain(__write_only image2d_t dstImage, int4 dstBounds, int4 area)\n"
               "{\n    int2 pos = (int2)(get_global_id(0), get_global_id(1)) + area.xy;\n"
               "    if (pos.x >= area.z || pos.y >= area.w) return;\n"
               "    write_imagef(dstImage, pos, (float4)(0, 0, 0, 0));\n}\n";
    // When a half is declared as ushort the clear still holds, because a half of 0.0 has all bits
    // zero. The fourth channel is set to zero along with the rest.
    const std::string t = ClTypeName(format.type, format.channels, fp16);
    std::string s;
    if (format.channels < 4)
        s += "#pragma OPENCL EXTENSION cl_khr_byte_addressable_store : enable\n";
    s += "__kernel void kmain(__global " + t + "* dstImage, int4 dstBounds, int dstStride, int4 area)\n"
         "{\n    int2 pos = (int2)(get_global_id(0), get_global_id(1)) + area.xy;\n"
         "    if (pos.x >= area.z || pos.y >= area.w) return;\n"
         "    dstImage[pos.y * dstStride + pos.x] = (" + t + ")(0);\n}\n";
    return s;
}

} // namespace VQ::GPGPU
