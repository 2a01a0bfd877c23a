// A read-only view of another layer's pixels, whatever host made that layer.
#pragma once
#include "ip/core/Layer.h"

namespace VQ::IP {

// A view of layer's pixels over r clipped to its rect; it owns nothing and
// refuses every operation that would change the pixels' storage.
LayerPtr MakeLayerView(const Layer& layer, const Rect& r);

} // namespace VQ::IP
