// Line kernels of the cosine-series Gaussian blur.
//
// Along a line the Gaussian is replaced by a constant term plus the first two
// harmonics of a cosine series over a window of 2K + 1 samples; the window
// sums slide from one position to the next by a second-order recursion, so
// the cost per sample does not depend on sigma. Samples beyond the line's
// ends repeat the end samples.
#pragma once
#include <cstdint>
#include <vector>

namespace VQ::IP {

struct GaussianSeriesCoefficients {
    int32_t order = 0;     // 0 Gaussian, 1 first derivative, 2 second derivative
    int32_t edgeMode = 3;  // the GPU's edge rule; the CPU kernels always repeat the end samples
    int32_t terms = 1;     // K >= 1: the window has 2K + 1 samples
    // table[2l + n - 1]: weight of harmonic n (1, 2) at distance l = 0 .. K.
    std::vector<float> table = std::vector<float>(4, 0.0f);
    // The recursion's step 2 cos(n w) and the harmonic's weight at distance K.
    std::vector<float> rotation = std::vector<float>(2, 0.0f);
    std::vector<float> tail = std::vector<float>(2, 0.0f);
    // Each harmonic's amplitude: table[2l + n - 1] = amplitude[n - 1] times
    // the cosine (orders 0, 2) or sine (order 1) of n w l.
    float amplitude[2] = {0.0f, 0.0f};
};

// Blur family: the filtered line in the sample type of the layers. Bits and
// white of the output layer choose the type: 16 with white 0x8000 unsigned
// 15-bit, 0x4000 signed, other 16-bit unsigned; 32 float; anything else
// 8-bit. Output j is the filtered source position offset + j; steps count
// samples and may be negative. The source and destination must not overlap.
using GaussBlurDispatchFn = void (*)(const void* source, void* destination, int bitsPerChannel, int white,
                                     int sourceLength, int destinationLength, int sourceStep, int destinationStep,
                                     int offset, const GaussianSeriesCoefficients& k);
void GaussBlurDispatchGeneric(const void* source, void* destination, int bitsPerChannel, int white, int sourceLength,
                              int destinationLength, int sourceStep, int destinationStep, int offset,
                              const GaussianSeriesCoefficients& k);
// Four interleaved channels per pixel.
void GaussBlurDispatchSse2(const void* source, void* destination, int bitsPerChannel, int white, int sourceLength,
                           int destinationLength, int sourceStep, int destinationStep, int offset,
                           const GaussianSeriesCoefficients& k);

// Two lines of the blur family at once (the second sourcePitch and
// destinationPitch samples after the first), as a pass over many lines
// calls it: the same results as two single calls, in less time.
using GaussBlurPairFn = void (*)(const void* source, int sourcePitch, void* destination, int destinationPitch,
                                 int bitsPerChannel, int white, int sourceLength, int destinationLength,
                                 int sourceStep, int destinationStep, int offset, const GaussianSeriesCoefficients& k);
void GaussBlurPairGeneric(const void* source, int sourcePitch, void* destination, int destinationPitch,
                          int bitsPerChannel, int white, int sourceLength, int destinationLength, int sourceStep,
                          int destinationStep, int offset, const GaussianSeriesCoefficients& k);
void GaussBlurPairSse2(const void* source, int sourcePitch, void* destination, int destinationPitch,
                       int bitsPerChannel, int white, int sourceLength, int destinationLength, int sourceStep,
                       int destinationStep, int offset, const GaussianSeriesCoefficients& k);

// Detail family: (reference - blurred) / white as float, the reference being
// the unblurred input at the output positions (bits and white of the input).
using GaussDetailDispatchFn = void (*)(const void* source, const void* reference, float* output, int bitsPerChannel,
                                       int white, int sourceLength, int outputLength, int sourceStep,
                                       int referenceStep, int outputStep, int offset,
                                       const GaussianSeriesCoefficients& k);
void GaussDetailDispatchGeneric(const void* source, const void* reference, float* output, int bitsPerChannel,
                                int white, int sourceLength, int outputLength, int sourceStep, int referenceStep,
                                int outputStep, int offset, const GaussianSeriesCoefficients& k);
void GaussDetailDispatchSse2(const void* source, const void* reference, float* output, int bitsPerChannel, int white,
                             int sourceLength, int outputLength, int sourceStep, int referenceStep, int outputStep,
                             int offset, const GaussianSeriesCoefficients& k);

// The names the filter calls the builds by.
inline constexpr GaussBlurDispatchFn GaussianLineFilter = &GaussBlurDispatchGeneric;
inline constexpr GaussBlurDispatchFn GaussianLineFilterSse2 = &GaussBlurDispatchSse2;

} // namespace VQ::IP
