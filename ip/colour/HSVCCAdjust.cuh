// The HSV correction of one colour (unit values), for the CPU kernels and the
// CUDA program alike: to hue, saturation and value, the hue turned by `hue`
// (wrapping), saturation and value scaled, and back.
#pragma once
#include <math.h>

#include "gpgpu/CudaHostDevice.h"

namespace VQ::IP {

VQ_HD inline void HSVCC1(float hue, float sat, float val, float& R, float& G, float& B)
{
    if (hue == 0 && sat == 1 && val == 1)
        return;
    float mx = R, mn = R;
    if (G > mx)
        mx = G;
    if (B > mx)
        mx = B;
    if (G < mn)
        mn = G;
    if (B < mn)
        mn = B;
    const float d = mx - mn;
    const float S = mx > 0 ? d / mx : 0.0f;
    float H = 0;
    if (!(d == 0)) {
        if (R == mx)
            H = (G - B) / d;
        else if (G == mx)
            H = (B - R) / d + 2;
        else
            H = (R - G) / d + 4;
    }
    float h = H / 6;
    if (h < 0)
        h = h + 1;
    h = h + hue;
    if (h >= 1)
        h = h - 1;
    else if (h < 0)
        h = h + 1;
    // Offsets beyond a turn (merged nodes) wrap; a hue of exactly 1 is 0.
    if (!(h >= 0 && h < 1))
        h = fabsf(h) >= 8388608.0f ? 0.0f : h - floorf(h);
    if (h >= 1)
        h = 0;
    const float V = mx * val;
    const float s = S * sat;
    const float x = h * 6;
    const int i = x >= 0 && x < 6 ? int(floorf(x)) : 0;
    float f = x - float(i);
    if ((i & 1) == 0)
        f = 1 - f;
    const float c = (1 - f * s) * V;
    const float p = (1 - s) * V;
    switch (i) {
    case 1: R = c, G = V, B = p; break;
    case 2: R = p, G = V, B = c; break;
    case 3: R = p, G = c, B = V; break;
    case 4: R = c, G = p, B = V; break;
    case 5: R = V, G = p, B = c; break;
    default: R = V, G = c, B = p; break;
    }
}

} // namespace VQ::IP
