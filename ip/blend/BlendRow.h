// The row context that every blend row kernel reads, in the generic build and
// in the instruction-set builds alike: two layer views and a parameter record.
//
// The views are read by separately compiled builds, so their layout is fixed
// (checked below); the first four fields are those of a KernelView, which is
// what lets ClipViewRect clip a band against a view.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ip/core/Rect.h"

namespace VQ::IP {

struct BlendLayerView {
    Rect rect = kEmptyRect;           // the layer's rectangle, not clipped to the band
    uint8_t* pixel = nullptr;         // the pixel to read next; a position only outside rect
    int64_t stride = 0;               // bytes from row to row, negative for bottom-up rows
    Rect shift{0, 0, 0, 0};           // subtracted from rect when clipping; always zero here
    const uint8_t* outside = nullptr; // read wherever the layer does not cover a position

    static BlendLayerView& Copy(BlendLayerView& destination, const BlendLayerView& source)
    {
        destination = source;
        return destination;
    }
    KernelView AsKernelView() const { return KernelView{rect, pixel, stride, shift}; }
};

static_assert(offsetof(BlendLayerView, rect) == 0 && offsetof(BlendLayerView, pixel) == 16 &&
                  offsetof(BlendLayerView, stride) == 24 && offsetof(BlendLayerView, shift) == 32 &&
                  offsetof(BlendLayerView, outside) == 48 && sizeof(BlendLayerView) == 56,
              "BlendLayerView is shared by separately compiled builds: its layout is fixed");
static_assert(offsetof(BlendLayerView, pixel) == offsetof(KernelView, position) &&
                  offsetof(BlendLayerView, stride) == offsetof(KernelView, stride) &&
                  offsetof(BlendLayerView, shift) == offsetof(KernelView, offset),
              "a BlendLayerView starts like a KernelView");

// The Normal kernels (and Behind, which runs them) read the opacity first...
struct BlendNormalParams {
    float opacity = 1.0f;
};
// ...every other kernel second, after the (empty) per-pixel operator object.
struct BlendModeParams {
    uint32_t op = 0;
    float opacity = 1.0f;
};
static_assert(sizeof(BlendNormalParams) == 4 && sizeof(BlendModeParams) == 8);

template <class Params>
struct BlendRowContext {
    BlendLayerView backdrop;  // the node's first input (the second for Behind)
    BlendLayerView source;    // the node's second input (the first for Behind)
    Params params;
};

} // namespace VQ::IP
