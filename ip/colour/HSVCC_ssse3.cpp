// HSV correction, SSSE3 build: every format.
#include <tmmintrin.h>

#include <cstring>

#include "ip/colour/HSVCCKernels.h"

namespace VQ::IP {
namespace {
#include "ip/colour/HSVCCKernels.inl"
} // namespace

// Both lists are expanded here: with SSSE3 byte shuffles available the 8-bit formats get entries
// too, which the SSE2 build of the same kernels leaves out.
VQ_HSVCC_WIDE_FORMATS(VQ_HSVCC_DEFINE)
VQ_HSVCC_BYTE_FORMATS(VQ_HSVCC_DEFINE)

HSVCCEntry HSVCCSsse3Entry(KernelFormat f)
{
    switch (f) {
#define VQ_CASE(Fmt) \
    case KernelFormat::Fmt: return &HSVCCEntrySsse3_##Fmt;
        VQ_HSVCC_WIDE_FORMATS(VQ_CASE)
        VQ_HSVCC_BYTE_FORMATS(VQ_CASE)
#undef VQ_CASE
    }
    return nullptr;
}

} // namespace VQ::IP
