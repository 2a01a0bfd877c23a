#include "ip/core/KernelFormat.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace VQ::IP {

Depth DepthOf(int bits, int white)
{
    switch (bits) {
    case 32: return Depth::F;
    case 8: return Depth::U8;
    case 16: return white == 0x4000 ? Depth::S16 : white == 0x8000 ? Depth::U15 : Depth::U16;
    default: throw Exception("Unsupported pixel depth.");
    }
}

KernelFormat KernelFormatOf(int bits, int white, int orderCode)
{
    auto byOrder = [orderCode](KernelFormat abgr, KernelFormat argb, KernelFormat bgra, KernelFormat rgba) {
        switch (orderCode) {
        case 3: return abgr;
        case 1: return argb;
        case 2: return bgra;
        default: return rgba;
        }
    };
    switch (DepthOf(bits, white)) {
    case Depth::F: return byOrder(KernelFormat::AbgrF, KernelFormat::ArgbF, KernelFormat::BgraF, KernelFormat::RgbaF);
    case Depth::U8: return byOrder(KernelFormat::Abgr8, KernelFormat::Argb8, KernelFormat::Bgra8, KernelFormat::Rgba8);
    case Depth::S16:
        return byOrder(KernelFormat::AbgrS16, KernelFormat::ArgbS16, KernelFormat::BgraS16, KernelFormat::RgbaS16);
    case Depth::U15:
        if (orderCode == 1)
            return KernelFormat::ArgbU15;
        if (orderCode == 2)
            return KernelFormat::BgraU15;
        break;
    case Depth::U16:
        if (orderCode != 1 && orderCode != 2 && orderCode != 3)
            return KernelFormat::RgbaU16;
        break;
    }
    throw Exception("Unsupported pixel format.");
}

const char* KernelFormatName(KernelFormat f)
{
    static const char* const names[] = {"AbgrF",   "Abgr8",   "AbgrS16", "ArgbF", "Argb8",   "ArgbU15", "ArgbS16", "BgraF",
                                        "Bgra8",   "BgraU15", "BgraS16", "RgbaF", "Rgba8",   "RgbaU16", "RgbaS16"};
    int i = static_cast<int>(f);
    return (i >= 0 && i < kKernelFormatCount) ? names[i] : "?";
}

KernelFormat CheckKernelInputs(const Layer& output, std::initializer_list<const Layer*> reads, bool cover)
{
    const KernelFormat f = KernelFormatOf(output);
    const int32_t bytes = DispatchKernelFormat(f, [](auto tag) { return decltype(tag)::Traits::pixelBytes; });
    if (output.PixelStride() != bytes)
        throw Exception("Unsupported pixel format.");
    const Rect out = *output.Rect();
    for (const Layer* in : reads) {
        if (!in)
            continue;
        if (!in->Data()) {
            if (cover)
                throw Exception("Missing input.");
            continue;
        }
        if (KernelFormatOf(*in) != f || in->PixelStride() != bytes)
            throw Exception(kInputFormatMismatch);
        const Rect r = *in->Rect();
        if (cover && !IsInfinite(r) && !IsEmpty(out) && (out.x0 < r.x0 || out.y0 < r.y0 || r.x1 < out.x1 || r.y1 < out.y1))
            throw Exception("Input region mismatch.");
    }
    return f;
}

KernelFormat CheckEveryInputFormat(const Layer& output, const std::vector<Layer*>& inputs)
{
    KernelFormat f = KernelFormatOf(output);
    for (const Layer* in : inputs)
        f = CheckKernelInputs(output, {in}, false);
    return f;
}

namespace {

std::array<int32_t, 4> OrderOf(const LayerImplement& l)
{
    int32_t map[4] = {0, 1, 2, 3};
    if (!l.ChannelMap(map))
        return {0, 1, 2, 3};
    return {map[0], map[1], map[2], map[3]};
}

} // namespace

LayerCopy CheckLayerCopy(const LayerImplement& target, const LayerImplement& source)
{
    const bool sameSamples = target.bitsPerChannel == source.bitsPerChannel && target.white == source.white &&
                             target.IsFloat() == source.IsFloat() && target.bitsPerChannel % 8 == 0 &&
                             target.bitsPerChannel > 0;
    if (!sameSamples || OrderOf(target) != OrderOf(source) || target.channelCount < 1 || source.channelCount < 1)
        throw Exception(kInputFormatMismatch);
    const int64_t sampleBytes = target.bitsPerChannel / 8;
    // A pixel too small for its channels would be read or written past its end.
    if (target.pixelStride < target.channelCount * sampleBytes || source.pixelStride < source.channelCount * sampleBytes)
        throw Exception(kInputFormatMismatch);
    return target.channelCount == source.channelCount ? LayerCopy::Bytes : LayerCopy::CommonChannels;
}

void CopyLayerOverlap(LayerImplement& target, const LayerImplement& source)
{
    if (!target.data || !source.data)
        return;
    const LayerCopy kind = CheckLayerCopy(target, source);
    Rect o = target.rect;
    IntersectRect(o, source.rect);
    if (IsEmpty(o))
        return;
    const int64_t dstPixel = target.pixelStride, srcPixel = source.pixelStride;
    const int64_t sampleBytes = target.bitsPerChannel / 8;
    const int64_t copied = std::min(target.channelCount, source.channelCount) * sampleBytes;
    const int64_t width = int64_t(o.x1) - o.x0;
    for (int32_t y = o.y0; y < o.y1; ++y) {
        uint8_t* d = target.data + (int64_t(y) - target.rect.y0) * target.rowStride + (int64_t(o.x0) - target.rect.x0) * dstPixel;
        const uint8_t* s =
            source.data + (int64_t(y) - source.rect.y0) * source.rowStride + (int64_t(o.x0) - source.rect.x0) * srcPixel;
        if (kind == LayerCopy::Bytes && dstPixel == srcPixel) {
            std::memmove(d, s, static_cast<size_t>(width * dstPixel));
            continue;
        }
        for (int64_t x = 0; x < width; ++x) {
            std::memmove(d + x * dstPixel, s + x * srcPixel, static_cast<size_t>(copied));
            if (dstPixel > copied)
                std::memset(d + x * dstPixel + copied, 0, static_cast<size_t>(dstPixel - copied));
        }
    }
}

} // namespace VQ::IP
