// Takes the glare off highlights: where the lightly blurred image is brighter
// than the heavily blurred one (a small bright spot), every channel is scaled
// towards the ratio of the two, by an amount set by the scale (0 leaves the
// image unchanged, 1 applies the full correction).
#pragma once
#include <memory>

#include "ip/blur/DomainTransformParams.h"
#include "ip/core/Filter.h"

namespace VQ::IP {

// Inputs: 0 the image, 1 the image blurred once, 2 blurred three times;
// the maker adds them.
class ShineMixFilter : public Filter {
public:
    explicit ShineMixFilter(float scale) : scale(scale) {}

    float scale;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    bool IsPointwise() const override { return false; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    // On OpenCL a signed 16-bit layer gets a build of its own (see the .cpp).
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return "shine"; }
    int PassThroughInput() override { return scale == 0.0f ? 0 : -1; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

// The shine mix over a chain of three equal blurs of its input. The system
// uses it over DomainTransformBlurFilter.
template <class Blur>
class ShineFilter : public ShineMixFilter {
public:
    ShineFilter(const FilterPtr& input, const DomainTransformParams& params, float scale) : ShineMixFilter(scale)
    {
        if (!input)
            throw Exception("Missing input.");
        blur1 = std::make_shared<Blur>(input, params, true);
        blur2 = std::make_shared<Blur>(blur1, params, true);
        blur3 = std::make_shared<Blur>(blur2, params, true);
        AddInput(input);
        AddInput(blur1);
        AddInput(blur3);
    }
    ~ShineFilter() override
    {
        blur3.reset();
        blur2.reset();
        blur1.reset();
    }

    // blur2 is no input of this node: it is held here as blur3's input.
    std::shared_ptr<Blur> blur1, blur2, blur3;
};

} // namespace VQ::IP
