// The first input's pixels with the second input's alpha, copied bit for
// bit: the retouched image keeps the source's transparency.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

class CopyAlphaFilter : public Filter {
public:
    // Both inputs are required.
    CopyAlphaFilter(const FilterPtr& image, const FilterPtr& alphaSource);

    // Folds an alpha copy on either input into this node (answers 3).
    int Merge(const FilterPtr& input) override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    const char* Name() const override { return "CopyAlpha"; }
    Rect Bounds() override { return IntersectBounds(); }
    std::string BoundsExpression() override { return "intersect(bounds1, bounds2)"; }
    int PassThroughInput() override { return inputs.size() == 2 && inputs[0] == inputs[1] ? 0 : -1; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

} // namespace VQ::IP
