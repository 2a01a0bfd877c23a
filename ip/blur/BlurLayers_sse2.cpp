// SSE2 build of the blur-layer mix, for processors without SSE4.1: the same
// arithmetic and rounding as the SSE4.1 build (the family's shared loads and
// stores take their SSE2 form here).
#include <emmintrin.h>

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

namespace VQ::IP {

bool BlurLayersMixEntrySse2(Depth d, const BlurLayersMixArgs& a, Image::Progress& progress)
{
    SimdMixAny(d, a, progress);
    return true;
}

} // namespace VQ::IP
