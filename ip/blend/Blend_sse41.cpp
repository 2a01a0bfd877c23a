// The SSE4.1 blend entries of the float formats.
#include "ip/blend/BlendSse41Entry.h"

namespace VQ::IP {

VELURA_BLEND_SSE41_ENTRY(AbgrF)
VELURA_BLEND_SSE41_ENTRY(ArgbF)
VELURA_BLEND_SSE41_ENTRY(BgraF)
VELURA_BLEND_SSE41_ENTRY(RgbaF)

} // namespace VQ::IP
