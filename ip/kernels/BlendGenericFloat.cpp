// Generic blend kernels of the float formats.
#include "ip/kernels/BlendGenericRender.h"

namespace VQ::IP::BlendGeneric {

// Explicit instantiation definitions: they emit the renderer's machine code here for the four
// channel orders of float samples, so a caller that sees only a declaration of the template can
// link. Each argument list has to match the template's declaration exactly, otherwise the line no
// longer names a specialisation and does not compile.
template void BlendRenderGenericFormat<KernelFormat::AbgrF>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::ArgbF>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::BgraF>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);
template void BlendRenderGenericFormat<KernelFormat::RgbaF>(const ImageView&, const ImageView&, const ImageView&,
                                                          const Rect&, Image::Progress&, int32_t, float);

} // namespace VQ::IP::BlendGeneric
