// What a pixel kernel receives of a layer: image views and kernel views over
// regions.
#pragma once
#include <cstdint>

#include "base/Rect.h"

namespace VQ::IP {

// What a pixel kernel receives of one layer.
struct ImageView {
    Rect rect = kEmptyRect;
    uint8_t* data = nullptr;  // pixel (rect.x0, rect.y0)
    int64_t stride = 0;       // negative for bottom-up rows

    static ImageView FromLayer(const class Layer& layer);
    uint8_t* Row(int32_t y) const { return data + (static_cast<int64_t>(y) - rect.y0) * stride; }
};

// The head of every row kernel's per-layer cursor.
struct KernelView {
    Rect rect = kEmptyRect;
    uint8_t* position = nullptr;
    int64_t stride = 0;
    // The kernel's read window relative to a pixel: {0,0,1,0} when it also
    // reads its right neighbour, {0,0,0,1} when it reads the pixel below.
    Rect offset{0, 0, 0, 0};
};

// The pixels of clip whose whole read window lies inside the view.
Rect ClipViewRect(const KernelView& view, const Rect& clip);

} // namespace VQ::IP
