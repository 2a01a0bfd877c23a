// The Deriche line kernels in every build and the separable Gaussian
// convolution node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/CpuBuilds.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/blur/DericheLine.h"
#include "test_gauss_support.h"
#include "support/TestLayers.h"

using namespace VQ::IP;
using namespace VQ::Test;

namespace {

struct Build {
    const char* name;
    GaussConvolveDispatchFn fn;
    VQ::CpuFeatures needs;
};
// The vector builds this processor executes; the others are skipped, never
// run into an illegal instruction.
const std::vector<Build> kVectorBuilds = [] {
    std::vector<Build> b;
    for (const Build& c : {Build{"SSE2", ConvolveLineSse2, VQ::kCpuSSE2}, Build{"AVX", ConvolveLineAvx, VQ::kCpuAVX},
                           Build{"AVX+FMA", ConvolveLineAvxFma, VQ::kCpuAVX | VQ::kCpuAVX2FMA}})
        if (VQ::Test::HostRuns(c.needs))
            b.push_back(c);
    return b;
}();

// The generic build (null) and every runnable vector build.
std::vector<const Build*> EveryBuild()
{
    std::vector<const Build*> b{nullptr};
    for (const Build& v : kVectorBuilds)
        b.push_back(&v);
    return b;
}

// Runs a 4-channel line of doubles through one build at the depth, returning
// the stored samples widened to double.
std::vector<double> RunLine(const Build* vec, const SampleFormat& fmt, const std::vector<double>& values, int n,
                            int m, int offset, const DericheCoefficients& k)
{
    std::vector<uint8_t> src(static_cast<size_t>(n) * 4 * fmt.bytes + 16), dst(static_cast<size_t>(m) * 4 * fmt.bytes + 16);
    for (size_t i = 0; i < values.size(); ++i)
        fmt.Put(src.data() + i * fmt.bytes, values[i]);
    std::vector<double> scratch(static_cast<size_t>(n) * 4);
    if (vec) {
        vec->fn(src.data(), dst.data(), scratch.data(), fmt.bits, fmt.white, n, m, 4, 4, offset, k);
    } else {
        for (int c = 0; c < 4; ++c)
            ConvolveLineGeneric(src.data() + c * fmt.bytes, dst.data() + c * fmt.bytes, scratch.data(), fmt.bits,
                                fmt.white, n, m, 4, 4, offset, k);
    }
    std::vector<double> out(static_cast<size_t>(m) * 4);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = fmt.Get(dst.data() + i * fmt.bytes);
    return out;
}

DericheCoefficients Coefficients(double sigma, int order, int request)
{
    DericheCoefficients k;
    k.Setup(sigma, order, request);
    return k;
}

} // namespace

// Every vector build gives the generic build's result on random lines: float
// to the last bits of the double sums, integers within one unit (ties).
TEST(DericheLine, VectorBuildsAgreeWithGeneric)
{
    std::mt19937 rng(7);
    for (const SampleFormat& fmt : kSampleFormats)
        for (int order = 0; order <= 2; ++order)
            for (int request : {1, 3})
                for (double sigma : {0.7, 3.0, 25.0}) {
                    const int n = 240, offset = 17, m = 200;
                    std::uniform_real_distribution<double> d(fmt.lo, fmt.hi);
                    std::vector<double> v(static_cast<size_t>(n) * 4);
                    for (double& x : v)
                        x = fmt.isFloat ? d(rng) : std::floor(d(rng));
                    const auto k = Coefficients(sigma, order, request);
                    const auto ref = RunLine(nullptr, fmt, v, n, m, offset, k);
                    double peak = 1e-3;
                    for (double r : ref)
                        peak = std::max(peak, std::fabs(r));
                    for (const Build& b : kVectorBuilds) {
                        const auto got = RunLine(&b, fmt, v, n, m, offset, k);
                        for (size_t i = 0; i < ref.size(); ++i) {
                            const double tol = fmt.isFloat ? 1e-6 * peak : 1.0;
                            ASSERT_NEAR(got[i], ref[i], tol) << b.name << " " << fmt.name << " order " << order
                                                             << " request " << request << " sigma " << sigma << " i " << i;
                        }
                    }
                }
}

// Output conversion: generic rounds half up (signed: away from zero), vector
// builds to nearest even; every build clamps; not-a-number gives 0.
TEST(DericheLine, RoundingAndClamping)
{
    struct Case {
        int bits, white;
        double x, scale, generic, vector;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {8, 255, 5, 0.5, 3, 2},           {8, 255, 7, 0.5, 4, 4},          {8, 255, 200, 1.276, 255, 255},
        {8, 255, 10, -1, 0, 0},           {8, 255, 10, nan, 0, 0},         {16, 0x8000, 20000, 2, 32768, 32768},
        {16, 0xFFFF, 20000, 2, 40000, 40000}, {16, 0xFFFF, 5, 0.5, 3, 2},  {16, 0xFFFF, 100, -1, 0, 0},
        {16, 0x4000, -5, 0.5, -3, -2},    {16, 0x4000, 5, 0.5, 3, 2},      {16, 0x4000, 30000, 2, 32767, 32767},
        {16, 0x4000, -30000, 2, -32768, -32768}, {16, 0x4000, 7, nan, 0, 0}, {16, 0x8000, 9, nan, 0, 0},
        {32, 1, 0.25, -1, -0.25, -0.25},
    };
    for (const Case& c : cases) {
        const SampleFormat& fmt = FormatFor(c.bits, c.white);
        DericheCoefficients k;  // a pure gain: y = N0 x, no history
        k.N0 = 1.0;
        k.norm = c.scale;
        k.edgeMode = 2;
        const std::vector<double> v(4 * 3, c.x);
        const auto g = RunLine(nullptr, fmt, v, 3, 3, 0, k);
        for (double r : g)
            EXPECT_EQ(r, c.generic) << fmt.name << " x " << c.x << " scale " << c.scale;
        for (const Build& b : kVectorBuilds) {
            const auto r = RunLine(&b, fmt, v, 3, 3, 0, k);
            for (double x : r)
                EXPECT_EQ(x, c.vector) << b.name << " " << fmt.name << " x " << c.x << " scale " << c.scale;
        }
    }
}

// A constant line comes back constant, padded or not: each recursion starts
// at its own steady state. Within 0.05 % (the published fit's gain); 8-bit
// exactly. Sigmas whose response outlasts 1024 terms keep their scale.
TEST(DericheLine, ConstantLineStaysConstant)
{
    for (double sigma : {0.5, 2.0, 10.0, 100.0, 1000.0}) {
        const auto k = Coefficients(sigma, 0, 1);
        const int pad = GaussianMargin(sigma);
        for (int padded : {1, 0}) {
            const int m = 60, n = m + (padded ? 2 * pad : 0), offset = padded ? pad : 0;
            for (const Build* b : EveryBuild()) {
                const auto f = RunLine(b, FormatFor(32, 1), std::vector<double>(static_cast<size_t>(n) * 4, 0.7), n, m,
                                       offset, k);
                for (double x : f)
                    ASSERT_NEAR(x, 0.7, 0.7 * 5e-4) << "sigma " << sigma << " padded " << padded;
                const auto e = RunLine(b, FormatFor(8, 255), std::vector<double>(static_cast<size_t>(n) * 4, 200), n, m,
                                       offset, k);
                for (double x : e)
                    ASSERT_EQ(x, 200) << "sigma " << sigma << " padded " << padded;
            }
        }
    }
}

// Derivatives of a flat line: the first is zero (the kernel is odd) and the
// second uniform, right up to both ends; zeros stay zero in every mode.
TEST(DericheLine, DerivativesOfAFlatLineHaveNoBorderTransient)
{
    for (double sigma : {0.8, 3.0, 30.0})
        for (const Build* b : EveryBuild()) {
            const int n = 50;
            const auto one = RunLine(b, FormatFor(32, 1), std::vector<double>(n * 4, 0.8), n, n, 0, Coefficients(sigma, 1, 3));
            for (double x : one)
                ASSERT_NEAR(x, 0.0, 1e-9) << "sigma " << sigma;
            const auto two = RunLine(b, FormatFor(32, 1), std::vector<double>(n * 4, 0.8), n, n, 0, Coefficients(sigma, 2, 3));
            for (double x : two)
                ASSERT_NEAR(x, two[0], 1e-6) << "sigma " << sigma;
            for (int order = 0; order <= 2; ++order)
                for (int request : {1, 3}) {
                    const auto z = RunLine(b, FormatFor(32, 1), std::vector<double>(n * 4, 0.0), n, n, 0,
                                           Coefficients(sigma, order, request));
                    for (double x : z)
                        ASSERT_EQ(x, 0.0);
                }
        }
}

// With the zero start of the derivatives (edge request 1), a constant line
// falls off toward both ends.
TEST(DericheLine, ZeroHistoryFallsOffAtTheEnds)
{
    const auto k = Coefficients(3.0, 0, 1);
    auto zk = k;
    zk.edgeMode = 2;
    const int n = 80;
    const auto r = RunLine(nullptr, FormatFor(32, 1), std::vector<double>(n * 4, 1.0), n, n, 0, zk);
    EXPECT_LT(r[0], 0.7);
    EXPECT_LT(r[(n - 1) * 4], 0.7);
    EXPECT_NEAR(r[(n / 2) * 4], 1.0, 1e-3);
}

// Weighted-mean borders: weights {1} are the replicated end sample; a line
// whose end samples average to its level stays at that level; weights that
// sum to zero leave the border sum undivided; every build agrees.
TEST(DericheLine, WeightedMeanBorders)
{
    const auto replicate = Coefficients(3.0, 0, 3);
    const int n = 40;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> line(static_cast<size_t>(n) * 4);
    for (double& v : line)
        v = u(rng);

    const double one[] = {1.0};
    auto weighted = replicate;
    weighted.edgeMode = 4;
    weighted.borderWeights = one;
    weighted.borderWeightCount = 1;
    for (const Build* b : EveryBuild())
        EXPECT_EQ(RunLine(b, FormatFor(32, 1), line, n, n, 0, weighted),
                  RunLine(b, FormatFor(32, 1), line, n, n, 0, replicate));

    // Ends alternate 0.2 / 0.6 around a level of 0.4: an even window of equal
    // weights sees 0.4 at both ends, so the line's middle keeps 0.4 too.
    std::vector<double> alternating(static_cast<size_t>(n) * 4);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c)
            alternating[static_cast<size_t>(i) * 4 + c] = (i % 2) ? 0.6 : 0.2;
    const double four[] = {0.25, 0.25, 0.25, 0.25};
    auto mean = Coefficients(8.0, 0, 3);
    mean.edgeMode = 4;
    mean.borderWeights = four;
    mean.borderWeightCount = 4;
    const auto generic = RunLine(nullptr, FormatFor(32, 1), alternating, n, n, 0, mean);
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(generic[static_cast<size_t>(n / 2) * 4 + c], 0.4, 2e-3);
        EXPECT_NEAR(generic[static_cast<size_t>(c)], 0.4, 0.05);
    }
    for (const Build& b : kVectorBuilds) {
        const auto v = RunLine(&b, FormatFor(32, 1), alternating, n, n, 0, mean);
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_NEAR(v[i], generic[i], 1e-6) << b.name;
    }

    // Weights summing to exactly zero: the sum stays undivided (here 0).
    const double cancel[] = {1.0, -1.0};
    auto zero = replicate;
    zero.edgeMode = 4;
    zero.borderWeights = cancel;
    zero.borderWeightCount = 2;
    const std::vector<double> flat(static_cast<size_t>(n) * 4, 0.5);
    auto zk = replicate;
    zk.edgeMode = 2;
    EXPECT_EQ(RunLine(nullptr, FormatFor(32, 1), flat, n, n, 0, zero), RunLine(nullptr, FormatFor(32, 1), flat, n, n, 0, zk));
}
