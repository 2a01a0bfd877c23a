// The generic build of one band for a format: the mode chosen once, then one
// row kernel over the whole band. Included by the translation units that
// instantiate it, a few formats each.
#pragma once
#include <cstdint>
#include <array>
#include <utility>

#include "ip/blend/BlendGenericKernels.h"

namespace VQ::IP::BlendGeneric {

using RunFn = void (*)(const ImageView& out, const BlendLayerView& in0, const BlendLayerView& in1, const Rect& band,
                       float opacity, Image::Progress& progress);

template <KernelFormat F, int M>
void RunMode(const ImageView& out, const BlendLayerView& in0, const BlendLayerView& in1, const Rect& band,
             float opacity, Image::Progress& progress)
{
    if constexpr (M == kBlendNormal)
        BlendRunGeneric<F, kBlendNormal>(out, in0, in1, band, BlendParams::Of(opacity), progress);
    else if constexpr (M == kBlendBehind)
        // Normal with the layers exchanged: the first input over the second,
        // the opacity scaling the first input's alpha.
        BlendRunGeneric<F, kBlendNormal>(out, in1, in0, band, BlendParams::Of(opacity), progress);
    else
        BlendRunGeneric<F, M>(out, in0, in1, band, BlendParams::Of(opacity), progress);
}

template <KernelFormat F, int... M>
constexpr std::array<RunFn, sizeof...(M)> RunTable(std::integer_sequence<int, M...>)
{
    return {&RunMode<F, M>...};
}

template <KernelFormat F>
void BlendRenderGenericFormat(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                              Image::Progress& progress, int32_t mode, float opacity)
{
    // Both views read this transparent black pixel where their layer ends.
    alignas(16) static constexpr uint8_t kZero[16] = {};
    auto view = [](const ImageView& v) {
        BlendLayerView l;
        l.rect = v.rect;
        l.pixel = v.data;
        l.stride = v.stride;
        l.shift = {0, 0, 0, 0};
        l.outside = kZero;
        return l;
    };
    const BlendLayerView v0 = view(in0), v1 = view(in1);
    static constexpr auto table = RunTable<F>(std::make_integer_sequence<int, kBlendModeCount>{});
    // Compared as unsigned: negative modes are out of range too, and render as Normal.
    const uint32_t m = static_cast<uint32_t>(mode);
    table[m < static_cast<uint32_t>(kBlendModeCount) ? m : 0u](out, v0, v1, band, opacity, progress);
}

} // namespace VQ::IP::BlendGeneric
