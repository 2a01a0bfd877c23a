// The SSE4.1 blend entries of the signed 16-bit formats.
#include "ip/blend/BlendSse41Entry.h"

namespace VQ::IP {

VELURA_BLEND_SSE41_ENTRY(AbgrS16)
VELURA_BLEND_SSE41_ENTRY(ArgbS16)
VELURA_BLEND_SSE41_ENTRY(BgraS16)
VELURA_BLEND_SSE41_ENTRY(RgbaS16)

} // namespace VQ::IP
