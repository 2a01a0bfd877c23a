// The SSE4.1 blend entries of the unsigned 15- and 16-bit formats.
#include "ip/blend/BlendSse41Entry.h"

namespace VQ::IP {

VELURA_BLEND_SSE41_ENTRY(ArgbU15)
VELURA_BLEND_SSE41_ENTRY(BgraU15)
VELURA_BLEND_SSE41_ENTRY(RgbaU16)

} // namespace VQ::IP
