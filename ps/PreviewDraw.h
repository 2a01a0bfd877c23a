// The finished preview drawn by the editor's display procedure into the
// dialog's drawing context, with the selection and the layer's
// transparency as masks.
#pragma once
#include <functional>

#include "ps/PsApi.h"

namespace VQ::Host::PS {

class Host;
class Layer;

// Moves the drawing context's origin to (x, y), the panel's pixels, and
// answers the origin before. Editors on high-density screens are handed
// tiles at the context's origin, which is put back after each tile.
using SetOriginFn = std::function<VPoint(int32_t x, int32_t y)>;

// Draws the region of shown (its own coordinates) at destination (the
// panel's), masked by selection when it holds 8-bit pixels. view becomes
// destination, or empty when the editor offers no display procedure.
void DrawPreviewPixels(Host& host, VRect& view, const VRect& region, const VRect& destination, const Layer& shown,
                       const Layer& selection, void* platformContext, const SetOriginFn& setOrigin);

} // namespace VQ::Host::PS
