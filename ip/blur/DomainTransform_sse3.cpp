// SSE3 build of the domain-transform distance images and edge addition (the
// passes have no SSE3 build).
#include "ip/blur/DomainTransformSimd.h"

namespace VQ::IP {

bool DTDerivImageSse3(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                      Image::Progress& progress, float scale)
{
    return DTSimd::DerivImage(d, k, out, in, band, progress, scale);
}

bool DTAddEdgesSse3(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                    const Rect& band, Image::Progress& progress, float scale)
{
    return DTSimd::AddEdges(d, out, edges, distance, band, progress, scale);
}

} // namespace VQ::IP
