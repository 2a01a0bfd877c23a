// Stand-ins for the instruction-set entries of the blend kernels until their
// builds exist: each declines the band, which the generic build then renders.
// An instruction-set build that defines an entry removes its stand-in here
// (the SSE4.1 entries live in Blend_sse41.cpp).
#include "ip/blend/BlendEntries.h"

namespace VQ::IP {

#define VELURA_BLEND_ENTRY_DECLINES(name)                                                                            \
    bool name(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, int32_t, float)   \
    {                                                                                                                \
        return false;                                                                                                \
    }

VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_AbgrF)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_Abgr8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_AbgrS16)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_ArgbF)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_Argb8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_ArgbU15)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_ArgbS16)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_BgraF)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_Bgra8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_BgraU15)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_BgraS16)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_RgbaF)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_Rgba8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_RgbaU16)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySsse3_RgbaS16)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySse2_Abgr8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySse2_Argb8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySse2_Bgra8)
VELURA_BLEND_ENTRY_DECLINES(BlendEntrySse2_Rgba8)

#undef VELURA_BLEND_ENTRY_DECLINES

} // namespace VQ::IP
