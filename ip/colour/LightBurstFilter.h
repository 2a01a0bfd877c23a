// Radial streaks of light out of a centre: each pixel takes, per channel
// (alpha too), the largest value met on the N pixels from it toward the
// centre, mixed in by an amount. A bright spot smears away from the centre.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

class LightBurstFilter : public Filter {
public:
    // N = ceil(radius) samples, held to [0, kMaxSamples] (a NaN radius takes
    // none): the region grows by N and every pixel costs N samples.
    static constexpr int32_t kMaxSamples = 8192;

    LightBurstFilter(const FilterPtr& input, float radius, float centreX, float centreY, float amount);

    float radius, centreX, centreY, amount;

    int32_t Samples() const;
    bool Equals(const FilterBase& other) const override;
    const char* Name() const override { return "light burst"; }
    Rect InputRegion(const Rect& region, int input) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

} // namespace VQ::IP
