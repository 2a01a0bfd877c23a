// Generic build of the cosine-series line kernels: one channel per call.
#include "ip/blur/GaussianBlurLineKernel.h"

namespace VQ::IP {

namespace {

struct GenericOps {
    using V = float;
    static V Set(float v) { return v; }
    static V Add(V a, V b) { return a + b; }
    static V Sub(V a, V b) { return a - b; }
    static V Mul(V a, V b) { return a * b; }

    template <Depth D>
    static V Load(const typename DepthTraits<D>::Sample* p)
    {
        return static_cast<float>(*p);
    }

    // Half up (signed: away from zero), clamped; not-a-number gives the
    // lower bound.
    template <Depth D>
    static void Store(typename DepthTraits<D>::Sample* p, V v)
    {
        using T = DepthTraits<D>;
        if constexpr (D == Depth::F) {
            *p = v;
        } else if constexpr (D == Depth::S16) {
            const float t = v >= 0.0f ? v + 0.5f : v - 0.5f;
            *p = !(t > -32768.0f) ? int16_t(-32768) : t > 32767.0f ? int16_t(32767) : static_cast<int16_t>(t);
        } else {
            const float t = v + 0.5f;
            const float hi = static_cast<float>(T::hi);
            *p = !(t > 0.0f) ? typename T::Sample(0)
                 : t > hi    ? static_cast<typename T::Sample>(T::hi)
                             : static_cast<typename T::Sample>(t);
        }
    }

    template <Depth D>
    static V DetailScale(V v)
    {
        if constexpr (D == Depth::U8)
            return v / 255.0f;
        else if constexpr (D == Depth::U16)
            return v / 65535.0f;
        else if constexpr (D == Depth::S16)
            return v * 0x1p-14f;
        else if constexpr (D == Depth::U15)
            return v * 0x1p-15f;
        else
            return v;
    }
    static void StoreFloat(float* p, V v) { *p = v; }
};

} // namespace

void GaussBlurDispatchGeneric(const void* source, void* destination, int bitsPerChannel, int white, int sourceLength,
                              int destinationLength, int sourceStep, int destinationStep, int offset,
                              const GaussianSeriesCoefficients& k)
{
    GaussBlurDetail::DispatchBlur<GenericOps>(source, destination, bitsPerChannel, white, sourceLength,
                                              destinationLength, sourceStep, destinationStep, offset, k);
}

void GaussBlurPairGeneric(const void* source, int sourcePitch, void* destination, int destinationPitch,
                          int bitsPerChannel, int white, int sourceLength, int destinationLength, int sourceStep,
                          int destinationStep, int offset, const GaussianSeriesCoefficients& k)
{
    GaussBlurDetail::DispatchBlurPair<GenericOps>(source, sourcePitch, destination, destinationPitch, bitsPerChannel, white,
                                                sourceLength, destinationLength, sourceStep, destinationStep, offset, k);
}

void GaussDetailDispatchGeneric(const void* source, const void* reference, float* output, int bitsPerChannel,
                                int white, int sourceLength, int outputLength, int sourceStep, int referenceStep,
                                int outputStep, int offset, const GaussianSeriesCoefficients& k)
{
    GaussBlurDetail::DispatchDetail<GenericOps>(source, reference, output, bitsPerChannel, white, sourceLength,
                                                outputLength, sourceStep, referenceStep, outputStep, offset, k);
}

} // namespace VQ::IP
