// The fifteen pixel formats the CPU kernels are built for, their traits, and
// the dispatch from a layer to a kernel template instantiated per format.
//
// Kernels are written once as templates over a traits type and instantiated
// per format (and per instruction set), never copied per format.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/Exception.h"
#include "ip/core/Layer.h"

namespace VQ::IP {

enum class KernelFormat : int {
    AbgrF = 0,
    Abgr8,
    AbgrS16,
    ArgbF,
    Argb8,
    ArgbU15,
    ArgbS16,
    BgraF,
    Bgra8,
    BgraU15,
    BgraS16,
    RgbaF,
    Rgba8,
    RgbaU16,
    RgbaS16,
};
inline constexpr int kKernelFormatCount = 15;

// Sample encodings: float (1.0 = white), unsigned 8-bit (255), signed 16-bit
// (white 0x4000), unsigned 16-bit with white 0x8000, unsigned 16-bit (0xFFFF).
enum class Depth : int { F = 0, U8, S16, U15, U16 };

// Channel-order codes: the memory position of red.
enum class ChannelOrder : int { Rgba = 0, Argb = 1, Bgra = 2, Abgr = 3 };

template <Depth D>
struct DepthTraits;
template <>
struct DepthTraits<Depth::F> {
    using Sample = float;
    static constexpr float white = 1.0f;
    static constexpr float lo = 0.0f, hi = 1.0f;  // nominal range; float is not clamped
    static constexpr bool isFloat = true;
};
template <>
struct DepthTraits<Depth::U8> {
    using Sample = uint8_t;
    static constexpr int white = 255;
    static constexpr int lo = 0, hi = 255;
    static constexpr bool isFloat = false;
};
template <>
struct DepthTraits<Depth::S16> {
    using Sample = int16_t;
    static constexpr int white = 0x4000;
    static constexpr int lo = -32768, hi = 32767;
    static constexpr bool isFloat = false;
};
template <>
struct DepthTraits<Depth::U15> {
    using Sample = uint16_t;
    static constexpr int white = 0x8000;
    static constexpr int lo = 0, hi = 0x8000;
    static constexpr bool isFloat = false;
};
template <>
struct DepthTraits<Depth::U16> {
    using Sample = uint16_t;
    static constexpr int white = 0xFFFF;
    static constexpr int lo = 0, hi = 0xFFFF;
    static constexpr bool isFloat = false;
};

template <KernelFormat F>
struct FormatTraits {
    static constexpr int index = static_cast<int>(F);
    static constexpr ChannelOrder order = (index <= 2)   ? ChannelOrder::Abgr
                                          : (index <= 6) ? ChannelOrder::Argb
                                          : (index <= 10) ? ChannelOrder::Bgra
                                                          : ChannelOrder::Rgba;
    static constexpr Depth depth = (F == KernelFormat::AbgrF || F == KernelFormat::ArgbF || F == KernelFormat::BgraF ||
                                    F == KernelFormat::RgbaF)
                                       ? Depth::F
                                   : (F == KernelFormat::Abgr8 || F == KernelFormat::Argb8 || F == KernelFormat::Bgra8 ||
                                      F == KernelFormat::Rgba8)
                                       ? Depth::U8
                                   : (F == KernelFormat::ArgbU15 || F == KernelFormat::BgraU15) ? Depth::U15
                                   : (F == KernelFormat::RgbaU16)                               ? Depth::U16
                                                                                                : Depth::S16;
    using D = DepthTraits<depth>;
    using Sample = typename D::Sample;
    // Memory positions of R, G, B and A within a pixel.
    static constexpr int R = order == ChannelOrder::Rgba ? 0 : order == ChannelOrder::Argb ? 1 : order == ChannelOrder::Bgra ? 2 : 3;
    static constexpr int G = order == ChannelOrder::Rgba ? 1 : order == ChannelOrder::Argb ? 2 : order == ChannelOrder::Bgra ? 1 : 2;
    static constexpr int B = order == ChannelOrder::Rgba ? 2 : order == ChannelOrder::Argb ? 3 : order == ChannelOrder::Bgra ? 0 : 1;
    static constexpr int A = order == ChannelOrder::Rgba ? 3 : order == ChannelOrder::Argb ? 0 : order == ChannelOrder::Bgra ? 3 : 0;
    static constexpr int pixelBytes = 4 * static_cast<int>(sizeof(Sample));
    static constexpr auto white = D::white;
};

template <KernelFormat F>
struct FormatTag {
    static constexpr KernelFormat format = F;
    using Traits = FormatTraits<F>;
};

// The depth of a layer's samples from its bits per channel and white value.
// Throws VQ::Exception for any other depth.
Depth DepthOf(int bitsPerChannel, int white);
inline Depth DepthOf(const Layer& l) { return DepthOf(l.BitsPerChannel(), l.WhiteValue()); }

// The kernel format of a layer. A combination of depth and channel order that
// no kernel is built for is refused with a VQ::Exception rather than read
// with the wrong alpha.
KernelFormat KernelFormatOf(int bitsPerChannel, int white, int orderCode);
inline KernelFormat KernelFormatOf(const Layer& l)
{
    return KernelFormatOf(l.BitsPerChannel(), l.WhiteValue(), l.ChannelIndex(0));
}

// Calls fn(FormatTag<F>{}) for the runtime format f.
template <class Fn>
decltype(auto) DispatchKernelFormat(KernelFormat f, Fn&& fn)
{
    switch (f) {
    case KernelFormat::AbgrF: return fn(FormatTag<KernelFormat::AbgrF>{});
    case KernelFormat::Abgr8: return fn(FormatTag<KernelFormat::Abgr8>{});
    case KernelFormat::AbgrS16: return fn(FormatTag<KernelFormat::AbgrS16>{});
    case KernelFormat::ArgbF: return fn(FormatTag<KernelFormat::ArgbF>{});
    case KernelFormat::Argb8: return fn(FormatTag<KernelFormat::Argb8>{});
    case KernelFormat::ArgbU15: return fn(FormatTag<KernelFormat::ArgbU15>{});
    case KernelFormat::ArgbS16: return fn(FormatTag<KernelFormat::ArgbS16>{});
    case KernelFormat::BgraF: return fn(FormatTag<KernelFormat::BgraF>{});
    case KernelFormat::Bgra8: return fn(FormatTag<KernelFormat::Bgra8>{});
    case KernelFormat::BgraU15: return fn(FormatTag<KernelFormat::BgraU15>{});
    case KernelFormat::BgraS16: return fn(FormatTag<KernelFormat::BgraS16>{});
    case KernelFormat::RgbaF: return fn(FormatTag<KernelFormat::RgbaF>{});
    case KernelFormat::Rgba8: return fn(FormatTag<KernelFormat::Rgba8>{});
    case KernelFormat::RgbaU16: return fn(FormatTag<KernelFormat::RgbaU16>{});
    case KernelFormat::RgbaS16: return fn(FormatTag<KernelFormat::RgbaS16>{});
    }
    throw Exception("Unsupported pixel format.");
}

template <Depth D>
struct DepthTag {
    static constexpr Depth depth = D;
    using Traits = DepthTraits<D>;
};

// Calls fn(DepthTag<D>{}) for the runtime depth d.
template <class Fn>
decltype(auto) DispatchDepth(Depth d, Fn&& fn)
{
    switch (d) {
    case Depth::F: return fn(DepthTag<Depth::F>{});
    case Depth::U8: return fn(DepthTag<Depth::U8>{});
    case Depth::S16: return fn(DepthTag<Depth::S16>{});
    case Depth::U15: return fn(DepthTag<Depth::U15>{});
    case Depth::U16: return fn(DepthTag<Depth::U16>{});
    }
    throw Exception("Unsupported pixel depth.");
}

const char* KernelFormatName(KernelFormat f);

// The message of every refusal of an input, or of a copy's source, whose
// pixel format the operation cannot take.
inline constexpr const char* kInputFormatMismatch = "Input format mismatch.";

// The kernel format a band is rendered in: the output's. Every input in
// reads that holds pixels must have the same format (depth, white and
// channel order), else kInputFormatMismatch; with cover set, each must hold
// pixels and cover the output's rectangle. A null entry is an input the mode
// does not read. Throws VQ::Exception otherwise.
KernelFormat CheckKernelInputs(const Layer& output, std::initializer_list<const Layer*> reads, bool cover = true);
// The same check over every input of a node whose kernels read all of them
// in the output's format; coverage is left to the graph's own checks.
KernelFormat CheckEveryInputFormat(const Layer& output, const std::vector<Layer*>& inputs);

// Copies between layers (the layer node, the result cache, every host's
// layers) follow one contract, checked before a pixel is written:
// - the same format (depth, white, float or not, channel order, channel
//   count): the bytes are copied;
// - the same samples and channel order, another channel count: each pixel
//   takes the channels both layers hold and the target's further channels
//   are set to zero;
// - anything else is refused with kInputFormatMismatch: there is no
//   conversion between depths or channel orders in a copy.
// A layer without pixels takes part in no copy and is not checked.
enum class LayerCopy { Bytes, CommonChannels };
LayerCopy CheckLayerCopy(const LayerImplement& target, const LayerImplement& source);
// The overlap of the two rectangles copied from source into target under
// that contract.
void CopyLayerOverlap(LayerImplement& target, const LayerImplement& source);

} // namespace VQ::IP
