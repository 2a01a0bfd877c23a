// HSV correction: the float and 16-bit entries of the SSSE3 build compiled
// for processors with SSE2 only (their code needs nothing more).
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>

#include "ip/colour/HSVCCKernels.h"

namespace VQ::IP {
namespace {
#include "ip/colour/HSVCCKernels.inl"
} // namespace

namespace Sse2 {
VQ_HSVCC_WIDE_FORMATS(VQ_HSVCC_DEFINE)
}

HSVCCEntry HSVCCSse2BuildOfSsse3Entry(KernelFormat f)
{
    switch (f) {
#define VQ_CASE(Fmt) \
    case KernelFormat::Fmt: return &Sse2::HSVCCEntrySsse3_##Fmt;
        VQ_HSVCC_WIDE_FORMATS(VQ_CASE)
#undef VQ_CASE
    default: return nullptr;
    }
}

} // namespace VQ::IP
