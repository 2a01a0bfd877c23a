// An edge map from two per-channel responses (in use, the second derivatives
// of the smoothed image along x and y): m = sqrt(a+^2 + b+^2) of their
// positive parts, magnitudes below the threshold dropped; the inverted mode
// writes m (bright edges on black), the plain mode white - m. Alpha opaque.
#pragma once
#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

// The vector builds' runs over a band (always true), and one band in the
// build the feature word allows: SSE4.1, then SSE2, then the generic rows.
bool EdgesRunSse41(KernelFormat f, bool invert, const ImageView& out, const ImageView& a, const ImageView& b,
                   const Rect& band, Image::Progress& progress, float threshold);
bool EdgesRunSse2(KernelFormat f, bool invert, const ImageView& out, const ImageView& a, const ImageView& b,
                  const Rect& band, Image::Progress& progress, float threshold);
void EdgesRenderBand(KernelFormat f, bool invert, const ImageView& out, const ImageView& a, const ImageView& b,
                     const Rect& band, Image::Progress& progress, float threshold);

class EdgesFilter : public Filter {
public:
    // Both inputs are required; threshold in units of white.
    EdgesFilter(const FilterPtr& input0, const FilterPtr& input1, bool invert, float threshold);

    float threshold;
    bool invert;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    // On OpenCL a signed 16-bit layer gets a build of its own (see the .cpp).
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return invert ? "EdgesInv" : "Edges"; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

// The edges of an image as the preset recipes make them: the second
// derivatives along x (input 0) and along y (input 1) of a Gaussian of the
// given size (pixels, the same on both axes), then the edges node. threshold
// is in units of white (a percentage x 0.01).
FilterPtr MakeEdgesFilter(const FilterPtr& input, float size, bool invert, float threshold);

} // namespace VQ::IP
