// Levels: a linear map of the colour channels from an input range to an
// output range, with an optional power curve before it and an optional clamp
// to [0, 1] after it. BalanceFilter applies one map to R, G and B;
// BalanceRGBFilter applies a global map and then one map per channel. Alpha is
// never changed.
#pragma once
#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"
#include "ip/colour/BalanceKernels.h"

namespace VQ::IP {

struct ScaleOffsetPair {
    float scale = 1.0f;
    float offset = 0.0f;
};

// The map taking [fromLow, fromHigh] to [toLow, toHigh]. An empty input range
// has slope 1e38; slopes above 255 are limited to 255 (a NaN slope stays NaN,
// negative slopes are not limited).
ScaleOffsetPair LinearMapFromRanges(float fromLow, float fromHigh, float toLow, float toHigh);

class BalanceFilter : public Filter {
public:
    BalanceFilter(const FilterPtr& input, float fromLow, float fromHigh, float toLow, float toHigh, float gamma,
                  bool clamp);

    float fromLow, fromHigh;
    float toLow, toHigh;
    float gamma;
    bool clamp;

    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override;
    int PassThroughInput() override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    virtual ScaleOffsetPair ScaleOffset() const;

    // Parameters compared without a kind check.
    bool EqualParams(const BalanceFilter& other) const;
    BalanceKernel Kernel() const { return BalanceKernelFor(gamma, clamp); }
    // One band of the output in the given format, the map from ScaleOffset.
    // Derived point filters that reduce to a balance call it directly.
    void RenderFormat(KernelFormat f, const Rect& band, uint64_t bandIndex);
};

class BalanceRGBFilter : public Filter {
public:
    struct ScaleOffsetRGB {
        float scale[4];
        float offset[4];
    };

    // The triples come before gamma here; gamma is stored before them.
    BalanceRGBFilter(const FilterPtr& input, float fromLow, float fromHigh, float toLow, float toHigh,
                     const float fromLowRGB[3], const float fromHighRGB[3], const float toLowRGB[3],
                     const float toHighRGB[3], float gamma, bool clamp);

    float fromLow, fromHigh, toLow, toHigh;
    float gamma;
    float fromLowRGB[3], fromHighRGB[3], toLowRGB[3], toHighRGB[3];
    bool clamp;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override;
    int PassThroughInput() override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    // The global map, then the channel's own: elements R, G, B, A (1, 0).
    virtual ScaleOffsetRGB ScaleOffset() const;

    BalanceKernel Kernel() const { return BalanceKernelFor(gamma, clamp); }
};

// The program descriptor of a balance kernel variant.
VQ::IP::ProgramSource BalanceProgramSource(BalanceKernel k);
// The same variant as an entry of the CUDA "Balance" module.
VQ::IP::ProgramSource CudaBalanceProgramSource(BalanceKernel k);
// The same variant's OpenCL program.
VQ::IP::ProgramSource OpenCLBalanceProgramSource(BalanceKernel k);

// Renders one band of a single-input point filter with the levels kernels in
// kernel format f (the output's): checks that the input covers the band in
// the output's depth, then runs the build the processor allows.
void RenderBalanceBand(Filter& node, KernelFormat f, const Rect& band, uint64_t bandIndex, BalanceKernel k,
                       const BalanceParams& p);

} // namespace VQ::IP
