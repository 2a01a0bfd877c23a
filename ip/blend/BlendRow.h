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

// The parameter block every row kernel reads: the opacity once per pixel of
// a four-pixel step, then four copies for the single-pixel code. All eight
// floats are set, so that no build reads an unset slot whichever copy its
// code takes.
struct alignas(16) BlendParams {
    float opacity4[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float scalar[4] = {1.0f, 1.0f, 1.0f, 1.0f};

    static BlendParams Of(float opacity)
    {
        return {{opacity, opacity, opacity, opacity}, {opacity, opacity, opacity, opacity}};
    }
};
static_assert(sizeof(BlendParams) == 32 && alignof(BlendParams) == 16);

template <class Params = BlendParams>
struct alignas(16) BlendRowContext {
    BlendLayerView backdrop;  // the node's first input (the second for Behind)
    BlendLayerView source;    // the node's second input (the first for Behind)
    Params params;
};

} // namespace VQ::IP

namespace VQ::IP {
static_assert(offsetof(BlendRowContext<>, params) % 16 == 0, "the vector steps read the opacity as one aligned load");
} // namespace VQ::IP
