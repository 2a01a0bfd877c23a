// The pixel format of a layer.
#pragma once
#include "base/PixelFormat.h"

namespace VQ::IP {

class Layer;

PixelFormat LayerFormat(const Layer& layer);

} // namespace VQ::IP
