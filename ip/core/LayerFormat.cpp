#include "ip/core/LayerFormat.h"

#include "ip/core/Layer.h"

namespace VQ::IP {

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
