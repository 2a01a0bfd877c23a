// The whole of a vector build of the blur-layer mix, for its instruction-set
// unit to include (BlurLayers_sse2.cpp, BlurLayers_sse41.cpp, each compiled
// with its own flags): the pixel loads and stores of ip/blur/BlurSimdSamples.h
// in the unit's instruction set, the rows of ip/blur/BlurLayersSimd.h, and
// VELURA_BLUR_LAYERS_ENTRY(Build), which defines the unit's entry.
#pragma once
#include <cstdint>

#include "ip/blur/BlurLayersKernels.h"
#include "ip/blur/BlurSimdSamples.h"

namespace VQ::IP {
namespace {

template <Depth D>
inline __m128 Load(const uint8_t* p)
{
    return LoadFloats<D>(p);
}

template <Depth D>
inline void Store(uint8_t* p, __m128 m)
{
    StoreClamped<D>(p, m);
}

} // namespace
} // namespace VQ::IP

#include "ip/blur/BlurLayersSimd.h"

#define VELURA_BLUR_LAYERS_ENTRY(Build)                                                              \
    namespace VQ::IP {                                                                               \
    bool BlurLayersMixEntry##Build(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress) \
    {                                                                                                \
        SimdMixAny(d, a, progress);                                                                  \
        return true;                                                                                 \
    }                                                                                                \
    }
