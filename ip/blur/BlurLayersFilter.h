// The last node of the skin smoother: the source (input 0) mixed with two
// blurs of it (inputs 1 and 2), channel by channel:
//   out = ((in2 - in1) * scale1 + in1) + (in0 - in2) * scale2
// With scale1 = 0 this is the first blur plus a share scale2 of the detail
// that the second blur removed.
#pragma once
#include <memory>

#include "ip/blur/DomainTransformParams.h"
#include "ip/core/Filter.h"

namespace VQ::IP {

class BlurLayersMixFilter : public Filter {
public:
    // Attaches the source only; the two blurs follow with AddInput.
    BlurLayersMixFilter(FilterPtr source, float scale1, float scale2);

    float scale1;
    float scale2;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    bool IsPointwise() const override { return false; }
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    // Program "BlurLayers" of a back end (entry "kmain" on OpenCL); empty for
    // a back end without one, where the node renders on the CPU.
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return "blurLayers"; }
    int PassThroughInput() override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

// The mix over two blurs that it makes itself from the source. Blur is a node
// type constructible as Blur(source, DomainTransformParams, int flag).
template <class Blur>
class BlurLayersFilter : public BlurLayersMixFilter {
public:
    BlurLayersFilter(const FilterPtr& source, const DomainTransformParams& first, const DomainTransformParams& second,
                     float scale1, float scale2)
        : BlurLayersMixFilter(source, scale1, scale2),
          blur1(std::make_shared<Blur>(source, first, 1)),
          blur2(std::make_shared<Blur>(source, second, 1)),
          params(first)
    {
        AddInput(blur1);
        AddInput(blur2);
    }
    ~BlurLayersFilter() override
    {
        blur1.reset();
        blur2.reset();
    }

    // Kept so that the blurs can be adjusted after construction.
    std::shared_ptr<Blur> blur1;
    std::shared_ptr<Blur> blur2;
    DomainTransformParams params;
};

} // namespace VQ::IP
