// Generic blend kernels of the unsigned 16-bit formats (white 0x8000 and 0xFFFF).
// The runs of pixels that both layers cover vectorise once the compiler may
// evaluate both sides of a select; IEEE results are unchanged by it.
#pragma GCC optimize("no-trapping-math")

#include "ip/blend/BlendGenericRender.h"

namespace VQ::IP::BlendGeneric {

template void BlendRenderGenericFormat<KernelFormat::ArgbU15>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::BgraU15>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::RgbaU16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);

} // namespace VQ::IP::BlendGeneric
