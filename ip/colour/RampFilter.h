// A linear ramp through four colours between two points, or, when the four
// colours are equal, one solid colour. Opaque; no inputs.
#pragma once
#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

class RampFilter : public Filter {
public:
    struct Params {
        float amount1, amount2;  // positions of colours 2 and 3 along the ramp
        float color1[3], color2[3], color3[3], color4[3];
        float point1[2], point2[2];
        bool operator==(const Params& o) const;
    };

    explicit RampFilter(const Params& p) : params(p) {}

    Params params;

    bool IsSolid() const;
    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return IsSolid() ? "solid" : "ramp"; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

using RampParams = RampFilter::Params;

// (dx, dy) / (dx^2 + dy^2) from point 1 to point 2, or (0, 0) when they
// coincide.
void ComputeRampDirection(const RampFilter::Params& p, float direction[2]);

// The vector builds' runs over a band (always true): amounts (2), colours
// (4 x RGB) and points (x1, y1, x2, y2). Only for colours that are not all
// equal.
bool RampRunSse41(KernelFormat f, const ImageView& out, const Rect& band, Image::Progress& progress,
                  const float* amounts, const float* colors, const float* points);
bool RampRunSse2(KernelFormat f, const ImageView& out, const Rect& band, Image::Progress& progress,
                 const float* amounts, const float* colors, const float* points);
// One band in the build the feature word allows: SSE4.1, then SSE2, then the
// generic rows; equal colours fill the band with one pixel value.
void RampRenderBand(KernelFormat f, const ImageView& out, const Rect& band, Image::Progress& progress,
                    const RampFilter::Params& params);

} // namespace VQ::IP
