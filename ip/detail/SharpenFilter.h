// Detail against a 3 x 3 median, per channel (alpha included).
//
// SharpenFilter moves every value away from the median of its neighbourhood
// by scale times its distance from it. GrainFilter takes an image and a
// smoothed copy: it adds to the copy the part of their difference that the
// difference's own 3 x 3 median does not keep (its finest grain), scaled.
#pragma once
#include "ip/core/Filter.h"

namespace VQ::IP {

class SharpenFilter : public Filter {
public:
    // scale = amount x 3.
    SharpenFilter(const FilterPtr& input, float amount);

    float scale;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 2; }
    bool IsPointwise() const override { return false; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return "sharpen"; }
    Rect InputRegion(const Rect& region, int input) override;
    int PassThroughInput() override { return scale == 0.0f ? 0 : -1; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

class GrainFilter : public Filter {
public:
    // Inputs: the image, then its smoothed copy (the base).
    GrainFilter(const FilterPtr& image, const FilterPtr& base, float scale);

    float scale;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 2; }
    bool IsPointwise() const override { return false; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return "grain"; }
    Rect InputRegion(const Rect& region, int input) override;
    int PassThroughInput() override { return scale == 0.0f ? 1 : -1; }
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
};

// The median of nine values by the 19-exchange network; v is reordered and
// the median is v[4].
template <class T>
T Median9(T v[9]);

} // namespace VQ::IP
