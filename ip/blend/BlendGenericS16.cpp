// Generic blend kernels of the signed 16-bit formats (white 0x4000).
// The runs of pixels that both layers cover vectorise once the compiler may
// evaluate both sides of a select; IEEE results are unchanged by it.
#pragma GCC optimize("no-trapping-math")

#include "ip/blend/BlendGenericRender.h"

namespace VQ::IP::BlendGeneric {

template void BlendRenderGenericFormat<KernelFormat::AbgrS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::ArgbS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::BgraS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::RgbaS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);

} // namespace VQ::IP::BlendGeneric
