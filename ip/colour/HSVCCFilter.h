// Colour correction in HSV: turns every pixel's hue by an offset (in turns),
// multiplies its saturation and its value by factors; alpha passes
// unchanged. A correction that leaves hue and saturation alone is a levels
// map (value x factor) and runs as one, under the levels names and kernels.
#pragma once
#include "ip/colour/BalanceFilter.h"

namespace VQ::IP {

class HSVCCFilter : public BalanceFilter {
public:
    // Factors are 1 + the arguments, so zeros leave the image unchanged.
    HSVCCFilter(const FilterPtr& input, float hue, float saturation, float value);

    float hueOffset;
    float saturationFactor;
    float valueFactor;

    bool HueNeutral() const { return hueOffset == 0.0f && saturationFactor == 1.0f; }

    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override;
    int PassThroughInput() override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    ScaleOffsetPair ScaleOffset() const override { return {valueFactor, 0.0f}; }
};

} // namespace VQ::IP
