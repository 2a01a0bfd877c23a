#include "ip/core/PixelFormat.h"

#include "ip/core/Layer.h"

namespace VQ::IP {

float PixelFormat::WhiteScale(const PixelFormat& f)
{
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

PixelFormat LayerFormat(const Layer& layer)
{
    PixelFormat f;
    f.channels = static_cast<uint64_t>(layer.ChannelCount());
    switch (layer.BitsPerChannel()) {
    case 32: f.type = PixelFormat::kFloat; break;
    case 16:
        f.type = layer.IsFloat() ? PixelFormat::kHalf
               : layer.WhiteValue() < 0x8000 ? PixelFormat::kS16
                                             : PixelFormat::kU16;
        break;
    default: f.type = PixelFormat::kU8; break;
    }
    int32_t map[4];
    if (layer.ChannelMap(map))
        f.order = static_cast<uint8_t>(map[0] * 64 + map[1] * 16 + map[2] * 4 + map[3]);
    else
        f.order = PixelFormat::kOrderRGBA;
    f.scale = 1.0f;
    f.white = (f.type == PixelFormat::kU16 || f.type == PixelFormat::kS16) ? layer.WhiteValue() : 0;
    f.clamp = 0;
    f.flags = layer.IsBottomUp() ? PixelFormat::kVertical : 0;
    if (layer.RowStride() < 0)
        f.flags ^= PixelFormat::kVertical;
    return f;
}

} // namespace VQ::IP
