// Makes its input's image defined everywhere: inside the area the input
// delivers it copies the input; every other pixel repeats the nearest edge
// pixel, each coordinate clamped on its own, so corners repeat the corner.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

class ExtendFilter : public Filter {
public:
    explicit ExtendFilter(const FilterPtr& input) { AddInput(input); }

    bool IsPointwise() const override { return false; }
    const char* Name() const override { return "Extend"; }
    Rect Bounds() override { return kInfiniteRect; }
    std::string BoundsExpression() override { return "infinite"; }
    Rect InputRegion(const Rect& region, int input) override;
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    // The program "Extend" on OpenCL and CUDA; no program elsewhere.
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    // An input that delivered no pixels extends to transparent black: the
    // output is cleared instead of launching over an image that does not
    // exist.
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

FilterPtr MakeExtendFilter(const FilterPtr& input);

} // namespace VQ::IP
