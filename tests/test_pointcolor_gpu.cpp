// The OpenCL programs of the balance and point colour filters on PoCL
// against the CPU render of the same graph, alone and fused.
#include <gtest/gtest.h>

#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/BrightnessContrastFilter.h"
#include "support/GpuFilterCheck.h"

namespace {

using namespace VQ::IP;
using namespace VQ::Test::GpuFilters;

template <class T, class... A>
FilterPtr Make(A&&... a)
{
    return std::make_shared<T>(std::forward<A>(a)...);
}

// A histogram with its mass spread over the middle levels.
Histogram256 MiddleHeavy()
{
    Histogram256 h;
    for (int i = 0; i < 256; ++i) {
        h.bins[i] = static_cast<uint32_t>(1 + (i > 40 && i < 200 ? 20 : 0));
        h.count += h.bins[i];
    }
    return h;
}

std::vector<FilterCase> Cases()
{
    return {
        {"balance", 1, "balance", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.1f, 0.8f, -0.1f, 1.2f, 1.0f, false); }},
        {"balance clamp", 1, "balanceclamp", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.1f, 0.8f, -0.1f, 1.2f, 1.0f, true); }},
        {"balance gamma", 1, "balancegamma", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.0f, 0.9f, 0.05f, 1.1f, 2.2f, false); }},
        {"balance gamma clamp", 1, "balancegammaclamp", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.2f, 0.7f, 0.0f, 1.0f, 0.45f, true); }},
        {"brightness/contrast", 1, "balance", [](const Sources& s) { return Make<BrightnessContrastFilter>(s[0], 0.2f, 0.3f, false); }},
        {"balance RGB gamma", 1, "balancegamma",
         [](const Sources& s) {
             const float fl[3] = {0.0f, 0.1f, 0.2f}, fh[3] = {1.0f, 0.9f, 0.8f}, tl[3] = {0.0f, 0.05f, 0.1f},
                         th[3] = {1.0f, 1.1f, 0.7f};
             return Make<BalanceRGBFilter>(s[0], 0.0f, 1.0f, 0.1f, 0.9f, fl, fh, tl, th, 1.5f, false);
         }},
        {"auto balance, stored histogram", 1, "balanceclamp",
         [](const Sources& s) {
             auto a = std::make_shared<AutoBalanceFilter>(s[0], 0.05f, 0.95f, 0.1f, 0.9f, true);
             a->SetHistogram(MiddleHeavy());
             return FilterPtr(a);
         }},
        // Two maps and a power curve fused into one kernel; two members share
        // one program text. The CPU rounds both intermediate images, the
        // fused kernel neither, and the later slopes carry a step on: two
        // steps.
        {"balance chain fused", 1, "balance",
         [](const Sources& s) {
             auto a = Make<BalanceFilter>(s[0], 0.1f, 0.8f, 0.0f, 1.0f, 1.0f, true);
             auto b = Make<BalanceFilter>(a, 0.0f, 1.0f, 0.0f, 1.0f, 1.8f, true);
             return Make<BrightnessContrastFilter>(b, -0.1f, 0.2f, true);
         },
         1e-5, 3, {}, 2.0},
    };
}

class PointColorGpu : public GpuFilterTest {
};

} // namespace

TEST_F(PointColorGpu, EveryFilterInEveryFormatEqualsItsCpuRender) { CheckEveryFormat(Cases()); }

TEST_F(PointColorGpu, TiledRendersEqualTheWholeCpuRender) { CheckTiled(Cases()); }
