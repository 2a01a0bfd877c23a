// SSE4.1 build of the blur-layer mix (the family's shared loads and stores
// take their SSE4.1 form here).
#include <smmintrin.h>

#include "ip/blur/BlurLayersSimdUnit.h"

VELURA_BLUR_LAYERS_ENTRY(Sse41)
