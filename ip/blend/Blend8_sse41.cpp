// The SSE4.1 blend entries of the 8-bit formats.
#include "ip/blend/BlendSse41Entry.h"

namespace VQ::IP {

VELURA_BLEND_SSE41_ENTRY(Abgr8)
VELURA_BLEND_SSE41_ENTRY(Argb8)
VELURA_BLEND_SSE41_ENTRY(Bgra8)
VELURA_BLEND_SSE41_ENTRY(Rgba8)

} // namespace VQ::IP
