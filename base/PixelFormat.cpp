/*
 * Derives byte sizes, the white scale factor and two kinds of equality from a format's fields
 * without changing them; the GPU comparison reuses the white scale, so different white levels can
 * match.
 */
#include "base/PixelFormat.h"


namespace VQ::IP {

float PixelFormat::WhiteScale(const PixelFormat& f)
{
    // Zero gives the same factor as full range, so GpuEquals treats kU8 with white 0 and with
    // white 255 as equal.
    if (f.white == 0)
        return 1.0f;
    switch (f.type) {
    case kU8: return static_cast<float>(f.white) / 255.0f;
    case kS8: return static_cast<float>(f.white) / 127.0f;
    case kU16: return static_cast<float>(f.white) / 65535.0f;
    case kS16: return static_cast<float>(f.white) / 32767.0f;
    default: return 1.0f;
    }
}

int PixelFormat::BytesPerChannel(int32_t type)
{
    switch (type) {
    case kU8:
    case kS8: return 1;
    case kU16:
    case kS16:
    case kHalf: return 2;
    case kFloat: return 4;
    // An unknown type has zero size, which makes PixelBytes 0 too.
    default: return 0;
    }
}

int64_t PixelFormat::PixelBytes(const PixelFormat& f)
{
    return static_cast<int64_t>(f.channels) * BytesPerChannel(f.type);
}

bool PixelFormat::SameLayout(const PixelFormat& a, const PixelFormat& b)
{
    return a.channels == b.channels && a.scale == b.scale && a.type == b.type && a.order == b.order &&
           a.flags == b.flags && a.white == b.white;
}

bool PixelFormat::GpuEquals(const PixelFormat& a, const PixelFormat& b)
{
    return a.channels == b.channels && a.type == b.type && (a.channels == 1 || a.order == b.order) &&
           WhiteScale(a) == WhiteScale(b);
}

} // namespace VQ::IP
