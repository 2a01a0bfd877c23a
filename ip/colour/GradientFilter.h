// A smooth mixture of four colours anchored at four points: each pixel is
// the mean of the colours weighted by a Gaussian of its distance to each
// point (standard deviation half the largest distance from point 1 to the
// others), normalised to sum to one. Opaque; no inputs.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

struct GradientParams {
    float color[4][3];  // colours 1-4, R G B, 1.0 = white
    float point[4][2];  // points 1-4, x y in graph pixels
};

class GradientFilter : public Filter {
public:
    explicit GradientFilter(const GradientParams& params) : params(params) {}

    GradientParams params;

    bool Equals(const FilterBase& other) const override;
    bool CanFuseInput() const override { return true; }
    const char* Name() const override { return "gradient"; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

} // namespace VQ::IP
