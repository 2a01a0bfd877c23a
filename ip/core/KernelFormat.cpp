#include "ip/core/KernelFormat.h"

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
            throw Exception("Input pixel format differs from the output's.");
        const Rect r = *in->Rect();
        if (cover && !IsInfinite(r) && !IsEmpty(out) && (out.x0 < r.x0 || out.y0 < r.y0 || r.x1 < out.x1 || r.y1 < out.y1))
            throw Exception("Input region mismatch.");
    }
    return f;
}

} // namespace VQ::IP
