// SSE2 build of the blur-layer mix, for processors without SSE4.1: the same
// arithmetic and rounding as the SSE4.1 build (the family's shared loads and
// stores take their SSE2 form here).
#include <emmintrin.h>

#include "ip/blur/BlurLayersSimdUnit.h"

VELURA_BLUR_LAYERS_ENTRY(Sse2)
