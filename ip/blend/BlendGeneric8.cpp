// Generic blend kernels of the 8-bit formats.
// The runs of pixels that both layers cover vectorise once the compiler may
// evaluate both sides of a select; IEEE results are unchanged by it.
#pragma GCC optimize("no-trapping-math")

#include "ip/blend/BlendGenericRender.h"

namespace VQ::IP::BlendGeneric {

template void BlendRenderGenericFormat<KernelFormat::Abgr8>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::Argb8>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::Bgra8>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::Rgba8>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);

} // namespace VQ::IP::BlendGeneric
