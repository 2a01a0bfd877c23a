// Deriche's fourth-order recursive approximation of a Gaussian and of its
// first and second derivatives, run along one line of samples.
//
// A line is filtered by a causal recursion forward and an anti-causal one
// backward; their sum, in double precision, is scaled and converted back to
// the sample type. The work per sample is fixed whatever the sigma.
#pragma once
#include <cstdint>

namespace VQ::IP {

struct DericheCoefficients {
    uint64_t tapCount = 1;  // ceil(3.5 s), at least 1
    double N0 = 0, N1 = 0, N2 = 0, N3 = 0;  // causal numerator
    double M1 = 0, M2 = 0, M3 = 0, M4 = 0;  // anti-causal numerator
    double D1 = 0, D2 = 0, D3 = 0, D4 = 0;  // shared denominator
    double norm = 1;                        // reciprocal of the impulse-response sum
    int32_t edgeMode = 2;  // 2: zero history; 3: the end samples repeat; 4: weighted mean of the end samples
    // Mode 4: w[0] weights the end sample itself, w[1] its neighbour, ...
    const double* borderWeights = nullptr;
    int32_t borderWeightCount = 0;
    // The centre tap the combined response drops: N0 for the first derivative,
    // whose published constants leave a0 + c0 slightly off zero; removing it
    // makes the kernel odd, so a flat line has a derivative of exactly zero.
    double centre = 0;

    // sigma in pixels (at least 0.001 is used), order 0/1/2, edge request:
    // 1 replicates for the Gaussian and starts derivatives from zero; 3
    // replicates for every order.
    void Setup(double sigma, int order, int edgeRequest);
};

// Line-kernel arguments (steps count samples, not bytes, and may be
// negative). Output sample k is the filtered source sample offset + k;
// callers keep 0 <= offset and offset + targetLength <= sourceLength. The
// scratch holds one double per source sample (generic) or four (vector
// builds, four interleaved channels per pixel).
using GaussConvolveDispatchFn = void (*)(const void* source, void* target, double* scratch, int bitsPerChannel,
                                         int white, int sourceLength, int targetLength, int sourceStep,
                                         int targetStep, int offset, const DericheCoefficients& k);

// Depth choice: 8 (and any other bits) -> unsigned 8-bit; 16 with white
// 0x8000 -> unsigned 15-bit (0..32768); 16 with white 0x4000 -> signed
// 16-bit; other 16-bit -> unsigned 16-bit; 32 -> float.
void GaussConvolveDispatchGeneric(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                  int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                  const DericheCoefficients& k);
void GaussConvolveDispatchSse2(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                               int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                               const DericheCoefficients& k);
void GaussConvolveDispatchAvx(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                              int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                              const DericheCoefficients& k);
void GaussConvolveDispatchAvxFma(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                 int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                 const DericheCoefficients& k);

// The same lines from samples of the chosen depth read as floats with white
// 1.0 (SampleUnit.h) into floats: target is float whatever the bits; the
// values are those of the float kernel of the build over a float copy of the
// samples made with that unit.
void GaussConvolveToUnitFloatGeneric(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                     int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                     const DericheCoefficients& k);
void GaussConvolveToUnitFloatSse2(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                  int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                  const DericheCoefficients& k);
void GaussConvolveToUnitFloatAvx(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                 int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                 const DericheCoefficients& k);
void GaussConvolveToUnitFloatAvxFma(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                    int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                    const DericheCoefficients& k);

// The names the filters call the builds by.
inline constexpr GaussConvolveDispatchFn ConvolveLineGeneric = &GaussConvolveDispatchGeneric;
inline constexpr GaussConvolveDispatchFn ConvolveLineSse2 = &GaussConvolveDispatchSse2;
inline constexpr GaussConvolveDispatchFn ConvolveLineAvx = &GaussConvolveDispatchAvx;
inline constexpr GaussConvolveDispatchFn ConvolveLineAvxFma = &GaussConvolveDispatchAvxFma;
inline constexpr GaussConvolveDispatchFn ConvolveLineToUnitFloatGeneric = &GaussConvolveToUnitFloatGeneric;
inline constexpr GaussConvolveDispatchFn ConvolveLineToUnitFloatSse2 = &GaussConvolveToUnitFloatSse2;
inline constexpr GaussConvolveDispatchFn ConvolveLineToUnitFloatAvx = &GaussConvolveToUnitFloatAvx;
inline constexpr GaussConvolveDispatchFn ConvolveLineToUnitFloatAvxFma = &GaussConvolveToUnitFloatAvxFma;

// The build of a line kernel for this processor: a vector build takes four
// interleaved channels a pixel (interleaved4; vector says whether one was
// chosen), the generic build one channel a call. unitFloat: the builds that
// read samples as floats with white 1.0 into floats.
GaussConvolveDispatchFn ChooseConvolveLine(bool interleaved4, bool unitFloat, bool& vector);

} // namespace VQ::IP
