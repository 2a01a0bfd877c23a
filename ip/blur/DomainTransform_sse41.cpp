// SSE4.1 build of the domain-transform kernels: distance images, edge
// addition and the recursive passes.
#include "ip/blur/DomainTransformSimd.h"

namespace VQ::IP {

// Makes the same DTSimd call as the SSE2 and SSE3 builds, so an edit to that shared kernel reaches
// all three.
bool DTDerivImageSse41(Depth d, DTImageKernel k, const ImageView& out, const ImageView& in, const Rect& band,
                       Image::Progress& progress, float scale)
{
    return DTSimd::DerivImage(d, k, out, in, band, progress, scale);
}

bool DTAddEdgesSse41(Depth d, const ImageView& out, const ImageView& edges, const ImageView& distance,
                     const Rect& band, Image::Progress& progress, float scale)
{
    return DTSimd::AddEdges(d, out, edges, distance, band, progress, scale);
}

// Same call as DTBlurPassSse2. The scratch memory is passed on as it came; nothing here allocates
// or checks it.
bool DTBlurPassSse41(Depth d, int pass, const DTPassViews& v, const Rect& band, uint8_t* scratch,
                     Image::Progress& progress)
{
    return DTSimd::Pass(d, pass, v, band, scratch, progress);
}

} // namespace VQ::IP
