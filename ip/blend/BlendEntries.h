// The dispatch point of the blend kernels: the instruction-set entries a band
// is offered to, in the order the processor-feature word chooses, before the
// generic build renders it.
#pragma once
#include <cstdint>

#include "ip/blend/BlendVectorModes.h"
#include "ip/core/Host.h"
#include "base/HostServices.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

// Renders the band's rows of out from in0 (backdrop) and in1 (source) in mode
// with opacity, and answers true; false leaves the band to the next build.
// Mode 41 is Normal with the inputs exchanged; a mode outside 0-42 is Normal.
using BlendEntryFn = bool (*)(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                              Image::Progress& progress, int32_t mode, float opacity);

#define VELURA_BLEND_ENTRY(name)                                                                                     \
    bool name(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,                    \
              Image::Progress& progress, int32_t mode, float opacity)
// SSE4.1 build, one entry per kernel format. It renders the modes that
// BlendModeVectorBuilt names and declines the others.
VELURA_BLEND_ENTRY(BlendEntrySse41_AbgrF);
VELURA_BLEND_ENTRY(BlendEntrySse41_Abgr8);
VELURA_BLEND_ENTRY(BlendEntrySse41_AbgrS16);
VELURA_BLEND_ENTRY(BlendEntrySse41_ArgbF);
VELURA_BLEND_ENTRY(BlendEntrySse41_Argb8);
VELURA_BLEND_ENTRY(BlendEntrySse41_ArgbU15);
VELURA_BLEND_ENTRY(BlendEntrySse41_ArgbS16);
VELURA_BLEND_ENTRY(BlendEntrySse41_BgraF);
VELURA_BLEND_ENTRY(BlendEntrySse41_Bgra8);
VELURA_BLEND_ENTRY(BlendEntrySse41_BgraU15);
VELURA_BLEND_ENTRY(BlendEntrySse41_BgraS16);
VELURA_BLEND_ENTRY(BlendEntrySse41_RgbaF);
VELURA_BLEND_ENTRY(BlendEntrySse41_Rgba8);
VELURA_BLEND_ENTRY(BlendEntrySse41_RgbaU16);
VELURA_BLEND_ENTRY(BlendEntrySse41_RgbaS16);
// The same kernels built for SSSE3; the float and 16-bit ones need SSE2 only.
VELURA_BLEND_ENTRY(BlendEntrySsse3_AbgrF);
VELURA_BLEND_ENTRY(BlendEntrySsse3_Abgr8);
VELURA_BLEND_ENTRY(BlendEntrySsse3_AbgrS16);
VELURA_BLEND_ENTRY(BlendEntrySsse3_ArgbF);
VELURA_BLEND_ENTRY(BlendEntrySsse3_Argb8);
VELURA_BLEND_ENTRY(BlendEntrySsse3_ArgbU15);
VELURA_BLEND_ENTRY(BlendEntrySsse3_ArgbS16);
VELURA_BLEND_ENTRY(BlendEntrySsse3_BgraF);
VELURA_BLEND_ENTRY(BlendEntrySsse3_Bgra8);
VELURA_BLEND_ENTRY(BlendEntrySsse3_BgraU15);
VELURA_BLEND_ENTRY(BlendEntrySsse3_BgraS16);
VELURA_BLEND_ENTRY(BlendEntrySsse3_RgbaF);
VELURA_BLEND_ENTRY(BlendEntrySsse3_Rgba8);
VELURA_BLEND_ENTRY(BlendEntrySsse3_RgbaU16);
VELURA_BLEND_ENTRY(BlendEntrySsse3_RgbaS16);
// The 8-bit kernels built for SSE2 (the SSSE3 ones shuffle bytes).
VELURA_BLEND_ENTRY(BlendEntrySse2_Abgr8);
VELURA_BLEND_ENTRY(BlendEntrySse2_Argb8);
VELURA_BLEND_ENTRY(BlendEntrySse2_Bgra8);
VELURA_BLEND_ENTRY(BlendEntrySse2_Rgba8);
#undef VELURA_BLEND_ENTRY

// The entries offered a band of format f, in order: SSE4.1 when the word has
// bit 10, SSSE3 with bit 8, and with bit 6 the SSE2 entry of the 8-bit
// formats or the SSSE3 entry of the others.
struct BlendEntryChain {
    BlendEntryFn entry[3] = {nullptr, nullptr, nullptr};
    int count = 0;
};
BlendEntryChain BlendEntriesFor(KernelFormat f, CpuFeatures word);

// The generic build of one band: every mode, every format.
void BlendRenderGeneric(KernelFormat f, const ImageView& out, const ImageView& in0, const ImageView& in1,
                        const Rect& band, Image::Progress& progress, int32_t mode, float opacity);

// Offers the band to the entries of the current feature word; the first that
// answers true ends the band, and without one the generic build renders it.
void BlendRenderBand(KernelFormat f, const ImageView& out, const ImageView& in0, const ImageView& in1,
                     const Rect& band, Image::Progress& progress, int32_t mode, float opacity);

} // namespace VQ::IP
