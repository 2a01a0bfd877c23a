// Deriche coefficients and the generic (scalar) line kernels.
#include "ip/blur/DericheLine.h"

#include <algorithm>
#include <cmath>

#include "base/HostServices.h"
#include "ip/blur/DericheLineKernel.h"

namespace VQ::IP {

namespace {

// Deriche's published fourth-order fits, per derivative order:
// a0, a1, b0, b1, w0, w1, c0, c1.
constexpr double kFit[3][8] = {
    {1.68, 3.735, 1.783, 1.723, 0.6318, 1.997, -0.6803, -0.2598},
    {-0.6472, -4.531, 1.527, 1.516, 0.6719, 2.072, 0.6494, 0.9557},
    {-1.331, 3.661, 1.24, 1.314, 0.748, 2.166, 0.3225, -1.738},
};

} // namespace

// Turns the fit for one order into recursion coefficients, then runs the causal recursion on a
// unit impulse to measure its scale. The border weights are not touched, so edge mode 4 needs them
// set separately.
void DericheCoefficients::Setup(double sigma, int order, int edgeRequest)
{
    const int o = order < 0 ? 0 : order > 2 ? 2 : order;
    // The floor avoids dividing by zero. At 0.001 both exponentials underflow to 0, and with order
    // 0 only N0 is left, so normalization returns the line unchanged up to rounding.
    const double s = (sigma > 0.001) ? sigma : 0.001;  // NaN too
    const double* f = kFit[o];
    const double a0 = f[0], a1 = f[1], b0 = f[2], b1 = f[3], w0 = f[4], w1 = f[5], c0 = f[6], c1 = f[7];
    const double P = std::exp(-b0 / s), Q = std::exp(-b1 / s);
    const double cos0 = std::cos(w0 / s), sin0 = std::sin(w0 / s);
    const double cos1 = std::cos(w1 / s), sin1 = std::sin(w1 / s);

    N0 = a0 + c0;
    N1 = Q * (c1 * sin1 - (c0 + 2 * a0) * cos1) + P * (a1 * sin0 - (2 * c0 + a0) * cos0);
    N2 = 2 * P * Q * ((a0 + c0) * cos1 * cos0 - a1 * cos1 * sin0 - c1 * cos0 * sin1) + c0 * P * P + a0 * Q * Q;
    N3 = Q * P * P * (c1 * sin1 - c0 * cos1) + P * Q * Q * (a1 * sin0 - a0 * cos0);
    // The product of two second-order sections, one with decay P and angle w0 / s, the other with
    // Q and w1 / s. Decays below 1 keep the recursion stable.
    D1 = -2 * Q * cos1 - 2 * P * cos0;
    D2 = 4 * cos1 * cos0 * P * Q + Q * Q + P * P;
    D3 = -2 * cos0 * P * Q * Q - 2 * cos1 * Q * P * P;
    D4 = P * P * Q * Q;
    // Subtracting D * N0 removes the centre tap from the backward half; the forward half already
    // holds it, and it would otherwise count twice.
    M1 = N1 - D1 * N0;
    M2 = N2 - D2 * N0;
    M3 = N3 - D3 * N0;
    M4 = -D4 * N0;
    if (o == 1) {
        // A first derivative is odd, so its backward half mirrors the forward one with the
        // opposite sign.
        M1 = -M1, M2 = -M2, M3 = -M3, M4 = -M4;
    }
    // For order 1 this is -0.6472 + 0.6494 = 0.0022.
    centre = (o == 1) ? N0 : 0.0;

    // Impulse-response sum of the causal half, counted twice beyond the
    // centre. 1024 terms cover every sigma up to about 250; wider responses
    // run on until they have decayed, or the scale would be far off.
    const uint64_t limit = std::max<uint64_t>(1024, static_cast<uint64_t>(std::ceil(40.0 * s)));
    double y1 = 0, y2 = 0, y3 = 0, y4 = 0, sum = 0;
    for (uint64_t i = 0; i < limit; ++i) {
        const double x0 = (i == 0) ? 1.0 : 0.0, x1 = (i == 1) ? 1.0 : 0.0;
        const double x2 = (i == 2) ? 1.0 : 0.0, x3 = (i == 3) ? 1.0 : 0.0;
        const double y = N0 * x0 + N1 * x1 + N2 * x2 + N3 * x3 - D1 * y1 - D2 * y2 - D3 * y3 - D4 * y4;
        // The i > 0 test makes sure the centre term is always counted.
        if (i > 0 && std::fabs(y) < 1e-5)
            break;
        const double w = (i == 0) ? 1.0 : 2.0;
        const double di = static_cast<double>(i);
        // Order 0 sums the plain response, for unit gain on a flat line. Order 1 uses magnitudes,
        // since an odd kernel's halves would cancel. Order 2 weights by distance squared, because
        // its plain sum is close to zero.
        sum += w * (o == 0 ? y : o == 1 ? std::fabs(y) : (di * di / 2 + 1) * y);
        // Oldest first, so that each value is copied before it is overwritten.
        y4 = y3, y3 = y2, y2 = y1, y1 = y;
    }
    // Makes norm grow with sigma squared: at sigma 2 it is four times larger.
    if (o == 2)
        sum /= s * s;
    norm = (sum == 0.0) ? 1.0 : 1.0 / sum;

    // Sigma 2 gives 7 taps.
    const double taps = std::ceil(3.5 * s);
    tapCount = taps < 1.0 ? 1 : static_cast<uint64_t>(taps);
    // Request 1 becomes mode 3 for order 0 and mode 2 for derivatives; other requests pass through
    // unchanged.
    edgeMode = (edgeRequest == 3) ? 3 : (edgeRequest == 1 ? (o == 0 ? 3 : 2) : edgeRequest);
}

namespace {

// The arithmetic policy of the scalar build: one channel held in a plain double.
struct GenericOps {
    using V = double;
    static constexpr int kChannels = 1;
    static constexpr bool kFarthestFirst = false;
    static V Set(double v) { return v; }
    static V Zero() { return 0.0; }
    static V Add(V a, V b) { return a + b; }
    static V Mul(V a, V b) { return a * b; }
    static V Acc(V acc, V c, V x) { return acc + c * x; }
    static V Dec(V acc, V c, V y) { return acc - c * y; }
    static V Fetch(const double* p) { return *p; }
    static void Stash(double* p, V v) { *p = v; }

    template <Depth D>
    static V Load(const typename DepthTraits<D>::Sample* p)
    {
        // Keeps the sample's own units, so an 8-bit 200 is filtered as 200.0.
        return static_cast<double>(*p);
    }

    template <Depth D>
    static V LoadUnit(const typename DepthTraits<D>::Sample* p)
    {
        // Goes through float before double, so the filter sees the values a float copy of the line
        // would hold.
        return static_cast<double>(ToUnitFloat<D>(static_cast<float>(*p)));
    }

    // Half up, clamped; a value that is not a number gives 0. The signed
    // format rounds half away from zero.
    template <Depth D>
    static void Store(typename DepthTraits<D>::Sample* p, V v)
    {
        using T = DepthTraits<D>;
        // Neither rounded to whole numbers nor clamped, so NaN and out-of-range values are kept.
        if constexpr (D == Depth::F) {
            *p = static_cast<float>(v);
        } else if constexpr (D == Depth::S16) {
            // NaN would pass the clamp below and reach an undefined integer conversion.
            if (v != v) {
                *p = 0;
                return;
            }
            // The cast truncates towards zero, so the offset follows the sign: 2.5 becomes 3 and
            // -2.5 becomes -3. Clamping comes before the cast, which is undefined out of range.
            double t = v >= 0 ? v + 0.5 : v - 0.5;
            t = t <= -32768.0 ? -32768.0 : t >= 32767.0 ? 32767.0 : t;
            *p = static_cast<int16_t>(static_cast<int32_t>(t));
        } else {
            const double t = v + 0.5;
            // Written as a negation so that NaN is caught along with negative values.
            if (!(t > 0.0)) {
                *p = 0;
                return;
            }
            const double hi = static_cast<double>(T::hi);
            *p = static_cast<typename T::Sample>(static_cast<int32_t>(t < hi ? t : hi));
        }
    }
};

} // namespace

// Handles one channel per call; for interleaved pixels the caller shifts both pointers to the
// channel and steps over the others.
void GaussConvolveDispatchGeneric(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                  int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                  const DericheCoefficients& k)
{
    DericheDetail::Dispatch<GenericOps>(source, target, scratch, bitsPerChannel, white, sourceLength, targetLength,
                                        sourceStep, targetStep, offset, k);
}

void GaussConvolveToUnitFloatGeneric(const void* source, void* target, double* scratch, int bitsPerChannel, int white,
                                     int sourceLength, int targetLength, int sourceStep, int targetStep, int offset,
                                     const DericheCoefficients& k)
{
    DericheDetail::DispatchToUnitFloat<GenericOps>(source, target, scratch, bitsPerChannel, white, sourceLength,
                                                   targetLength, sourceStep, targetStep, offset, k);
}

// Tries the builds from the most demanding to the least, so the first match is the one used.
GaussConvolveDispatchFn ChooseConvolveLine(bool interleaved4, bool unitFloat, bool& vector)
{
    const CpuFeatures f = GetCpuFeatures();
    vector = interleaved4;
    // All three features are required; a processor with AVX alone falls to the next test.
    if (vector && (f & kCpuAVX) && (f & kCpuFMA) && (f & kCpuAVX2))
        return unitFloat ? ConvolveLineToUnitFloatAvxFma : ConvolveLineAvxFma;
    if (vector && (f & kCpuAVX))
        return unitFloat ? ConvolveLineToUnitFloatAvx : ConvolveLineAvx;
    if (vector && (f & kCpuSSE2))
        return unitFloat ? ConvolveLineToUnitFloatSse2 : ConvolveLineSse2;
    // Clears the flag when four channels were requested but no vector build fits, so the caller
    // knows to go channel by channel.
    vector = false;
    return unitFloat ? ConvolveLineToUnitFloatGeneric : ConvolveLineGeneric;
}

} // namespace VQ::IP
