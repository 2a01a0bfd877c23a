// The SSE4.1 build of the blend kernels: the vector row walk of
// BlendVectorKernels.h for every kernel format and every mode. A mode left
// out of BlendVectorModes.h would be declined and fall through to the next
// build.
#define VELURA_BLEND_ISA BlendSse41
#include "ip/blend/BlendVectorKernels.h"

#include "ip/blend/BlendEntries.h"

namespace VQ::IP {

#define VELURA_BLEND_SSE41_ENTRY(FMT)                                                                                \
    bool BlendEntrySse41_##FMT(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,   \
                               Image::Progress& progress, int32_t mode, float opacity)                               \
    {                                                                                                                \
        return BlendSse41::BlendEntryVector<KernelFormat::FMT>(out, in0, in1, band, progress, mode, opacity);        \
    }

VELURA_BLEND_SSE41_ENTRY(AbgrF)
VELURA_BLEND_SSE41_ENTRY(Abgr8)
VELURA_BLEND_SSE41_ENTRY(AbgrS16)
VELURA_BLEND_SSE41_ENTRY(ArgbF)
VELURA_BLEND_SSE41_ENTRY(Argb8)
VELURA_BLEND_SSE41_ENTRY(ArgbU15)
VELURA_BLEND_SSE41_ENTRY(ArgbS16)
VELURA_BLEND_SSE41_ENTRY(BgraF)
VELURA_BLEND_SSE41_ENTRY(Bgra8)
VELURA_BLEND_SSE41_ENTRY(BgraU15)
VELURA_BLEND_SSE41_ENTRY(BgraS16)
VELURA_BLEND_SSE41_ENTRY(RgbaF)
VELURA_BLEND_SSE41_ENTRY(Rgba8)
VELURA_BLEND_SSE41_ENTRY(RgbaU16)
VELURA_BLEND_SSE41_ENTRY(RgbaS16)

#undef VELURA_BLEND_SSE41_ENTRY

} // namespace VQ::IP
