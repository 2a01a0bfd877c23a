// The SSE4.1 blend entries: each kernel format's entry runs the vector row
// walk of BlendVectorKernels.h, every mode. The entries are spread over a
// few translation units (by sample depth) so that they compile side by side.
// Include only from an *_sse41.cpp translation unit.
#pragma once
#define VELURA_BLEND_ISA BlendSse41
#include "ip/blend/BlendVectorKernels.h"

#include "ip/blend/BlendEntries.h"

#define VELURA_BLEND_SSE41_ENTRY(FMT)                                                                                \
    bool BlendEntrySse41_##FMT(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,   \
                               Image::Progress& progress, int32_t mode, float opacity)                               \
    {                                                                                                                \
        return BlendSse41::BlendEntryVector<KernelFormat::FMT>(out, in0, in1, band, progress, mode, opacity);        \
    }
