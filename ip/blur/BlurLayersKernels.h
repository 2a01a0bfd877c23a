// Pixel kernels of the blur-layer mix: per channel, alpha included,
//   out = ((in2 - in1) * scale1 + in1) + (in0 - in2) * scale2
// in float, in this order. One member per sample depth serves every channel
// order, since all four channels are mixed alike.
#pragma once
#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

struct BlurLayersMixArgs {
    ImageView out, in0, in1, in2;
    Rect band;
    float scale1, scale2;
};

// Generic build: integer results clamped in float, then rounded half up
// (signed 16-bit: half away from zero).
void BlurLayersMixRowGeneric(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress);

// SSE4.1 build: integer results rounded to nearest even, then saturated.
// Renders the whole band and answers true.
bool BlurLayersMixEntrySse41(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress);
// SSE2 build, for processors without SSE4.1: the SSE4.1 build's pixels.
bool BlurLayersMixEntrySse2(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress);

} // namespace VQ::IP
