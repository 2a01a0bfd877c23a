// A box blur whose radius follows a control layer: every output pixel is the
// mean of the image (input 0) over a square box around it, of half-size
// radius1 times the control's luma (or times one minus it when invert is
// set). Box sums come from a summed-area table of the image, so the cost of a
// pixel does not depend on its radius.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

struct CompoundBlurParams {
    // Throws VQ::Exception for a radius that is negative or not finite;
    // radii beyond any image are limited to kCompoundBlurMaxRadius.
    CompoundBlurParams(float radius1, float radius2, bool invert);

    float radius1;  // the box's maximum radius, both axes
    float radius2;  // how far the region asked of the inputs reaches up and down, at least radius1
    bool invert;
};

// A float rectangle; the infinite one is {-inf, -inf, +inf, +inf}.
struct RectF {
    float x0, y0, x1, y1;
};

// box cut to rect (converted to floats); an infinite box gives rect; a NaN
// side of box passes through.
RectF IntersectRectF(const Rect& rect, const RectF& box);

class CompoundBlurFilter : public Filter {
public:
    CompoundBlurFilter(const FilterPtr& image, const FilterPtr& control, const CompoundBlurParams& params);

    CompoundBlurParams params;

    uint64_t PassCount() const override { return 3; }
    bool Equals(const FilterBase& other) const override;
    bool IsPointwise() const override { return false; }
    uint64_t ExtraMemory(GPGPUContext* context, const Rect& region, const PixelFormat& f) override;
    const char* Name() const override { return "compound blur"; }
    Rect InputRegion(const Rect& region, int input) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    // The passes run from RenderCpu; the band loop of Filter is not used.
    void RenderBand(const Rect&, uint64_t, int64_t) override {}
};

} // namespace VQ::IP
