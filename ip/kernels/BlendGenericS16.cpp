// Generic blend kernels of the signed 16-bit formats (white 0x4000).
#include "ip/kernels/BlendGenericRender.h"

namespace VQ::IP::BlendGeneric {

// The same renderer compiled for signed 16-bit samples in four channel orders. Each instantiation
// may be defined once in the whole program, so an order listed here must not be instantiated
// explicitly again elsewhere. A further order needs its own line, or callers relying on a
// declaration fail at link time.
template void BlendRenderGenericFormat<KernelFormat::AbgrS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::ArgbS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::BgraS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::RgbaS16>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);

} // namespace VQ::IP::BlendGeneric
