// AVX+FMA build of the Deriche line kernels: each term after the first is
// added with a fused multiply-add, so sums may differ from the other builds
// in the last bit.
#include "ip/blur/GaussianConvolveAvxOps.h"

namespace VQ::IP {

void GaussConvolveDispatchAvxFma(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                 int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                 const DericheCoefficients& k)
{
    DericheDetail::Dispatch<AvxOps<true>>(source, target, scratch, bitsPerChannel, white, sourceLength, targetLength,
                                          sourceStep, targetStep, offset, k);
}

void GaussConvolveToUnitFloatAvxFma(const void* source, void* target, double* scratch, int bitsPerChannel, int white, int sourceLength,
        int targetLength, int sourceStep, int targetStep, int offset, const DericheCoefficients& k)
{
    DericheDetail::DispatchToUnitFloat<AvxOps<true>>(source, target, scratch, bitsPerChannel, white, sourceLength, targetLength,
                                           sourceStep, targetStep, offset, k);
}

} // namespace VQ::IP
