// AVX build of the Deriche line kernels.
#include "ip/blur/GaussianConvolveAvxOps.h"

namespace VQ::IP {

// Differs from the FMA build only in the template argument: with AvxOps<false> a product and the
// sum it joins are rounded separately, with AvxOps<true> they are fused.
void GaussConvolveDispatchAvx(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                              int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                              const DericheCoefficients& k)
{
    DericheDetail::Dispatch<AvxOps<false>>(source, target, scratch, bitsPerChannel, white, sourceLength, targetLength,
                                           sourceStep, targetStep, offset, k);
}

// Shares its parameter list with the dispatch above, but enters through DispatchToUnitFloat, whose
// float results have white at 1.0.
void GaussConvolveToUnitFloatAvx(const void* source, void* target, double* scratch, int bitsPerChannel, int white, int sourceLength,
        int targetLength, int sourceStep, int targetStep, int offset, const DericheCoefficients& k)
{
    DericheDetail::DispatchToUnitFloat<AvxOps<false>>(source, target, scratch, bitsPerChannel, white, sourceLength, targetLength,
                                           sourceStep, targetStep, offset, k);
}

} // namespace VQ::IP
