// Per channel, alpha included, the absolute difference of two images. The
// skin graph feeds it a minimum and a maximum of one image: their difference
// is the local range, the edge input of the edge-aware blur.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

class DifferenceFilter : public Filter {
public:
    // Both inputs are required.
    DifferenceFilter(const FilterPtr& a, const FilterPtr& b);

    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    bool IsPointwise() const override { return false; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    const char* Name() const override { return "difference"; }
    Rect Bounds() override { return IntersectBounds(); }
    std::string BoundsExpression() override { return "intersect(bounds1, bounds2)"; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

} // namespace VQ::IP
