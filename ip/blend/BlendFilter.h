// Composites input 1 (the source) over input 0 (the backdrop) in one of the
// 43 blend modes, with an opacity that scales the source's alpha. Behind is
// Normal with the two inputs exchanged; a mode outside 0-42 renders as Normal.
//
// On the CPU each band picks the kernel format of the output layer and offers
// the band to the instruction-set builds the processor has, falling back to
// the generic kernels (ip/blend/Blend*).
#pragma once
#include <string>

#include "ip/blend/BlendMode.h"
#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

class BlendFilter : public Filter {
public:
    // Both inputs are required ("Missing input." otherwise). The opacity is
    // used as given, never clamped.
    BlendFilter(FilterPtr backdrop, FilterPtr source, int32_t mode, float opacity);

    bool Equals(const FilterBase& other) const override;
    bool InputMayBeEmpty(int) const override { return true; }
    int FuseFlags() const override { return 3; }
    // Add, Subtract and Divide never join a fused kernel: in integer formats
    // they limit the blend to the channel's range before compositing, and a
    // fused kernel, whose values stay float, cannot tell the format.
    int FuseFlagsFor(GPGPUContext*) const override;
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    void KernelParams(std::vector<KernelParam>& params) override;
    // One launch of the mode's kernel; Behind hands "kNormal" its inputs
    // exchanged.
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    const char* Name() const override { return BlendModeName(mode); }
    std::string ProgramKey() const override;
    Rect Bounds() override;
    std::string BoundsExpression() override;
    Rect InputRegion(const Rect& region, int input) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;

    // The kernel of the GPU program "Blend" that renders this node: Behind
    // and any mode outside 0-42 run "kNormal".
    std::string KernelName() const;

    // Picks the band driver of the output layer's kernel format.
    void SelectFormat(const Layer& output, const Rect& band, uint64_t bandIndex);

    // The band drivers, one per kernel format.
    void Render_AbgrF(const Rect& band, uint64_t bandIndex);
    void Render_Abgr8(const Rect& band, uint64_t bandIndex);
    void Render_AbgrS16(const Rect& band, uint64_t bandIndex);
    void Render_ArgbF(const Rect& band, uint64_t bandIndex);
    void Render_Argb8(const Rect& band, uint64_t bandIndex);
    void Render_ArgbU15(const Rect& band, uint64_t bandIndex);
    void Render_ArgbS16(const Rect& band, uint64_t bandIndex);
    void Render_BgraF(const Rect& band, uint64_t bandIndex);
    void Render_Bgra8(const Rect& band, uint64_t bandIndex);
    void Render_BgraU15(const Rect& band, uint64_t bandIndex);
    void Render_BgraS16(const Rect& band, uint64_t bandIndex);
    void Render_RgbaF(const Rect& band, uint64_t bandIndex);
    void Render_Rgba8(const Rect& band, uint64_t bandIndex);
    void Render_RgbaU16(const Rect& band, uint64_t bandIndex);
    void Render_RgbaS16(const Rect& band, uint64_t bandIndex);

    // Set by the first CPU render: the bands then report to the host.
    bool progressFlag = false;
    const int32_t mode;
    const float opacity;

private:
    template <KernelFormat F>
    void RenderFormat(const Rect& band, uint64_t bandIndex);
    // Refuses layers the kernels cannot read: a depth no kernel serves, or an
    // input in another encoding or pixel size than the output.
    void CheckLayers(const Layer& output, const std::vector<Layer*>& inputs) const;
};

FilterPtr MakeBlendFilter(const FilterPtr& backdrop, const FilterPtr& source, int32_t mode, float opacity);

} // namespace VQ::IP
