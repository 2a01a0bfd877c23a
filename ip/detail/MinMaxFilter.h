// Grey-scale morphology on every channel alike: MaxFilter (dilation) and
// MinFilter (erosion) over a (2 xRadius + 1) x (2 yRadius + 1) window, as a
// row pass and a column pass. Pixels outside the input never enter a window;
// near the edge the window is simply smaller.
#pragma once
#include <type_traits>
#include <vector>

#include "ip/core/Filter.h"

namespace VQ::IP {

struct MaxOp {};
struct MinOp {};

class MinMaxFilterBase : public FilterSeparable {
public:
    // Radii reach the node from presets; they are held to [0, kMaxRadius] so
    // that windows, merged sums and scratch sizes stay bounded.
    static constexpr int32_t kMaxRadius = 1 << 20;
    static int32_t ClampRadius(int64_t r);

    MinMaxFilterBase(const FilterPtr& input, int32_t xRadius, int32_t yRadius);

    std::shared_ptr<GPGPUProgram> rowProgram;
    int32_t xRadius = 0;
    int32_t yRadius = 0;

    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return xRadius <= 1 && yRadius <= 1 ? 2 : 0; }
    bool CanFuseInputFor(GPGPUContext* context, int input) const override;
    bool IsPointwise() const override { return false; }
    uint64_t ExtraMemory(GPGPUContext* context, const Rect& region, const PixelFormat& f) override;
    std::string ProgramKey() const override;
    Rect InputRegion(const Rect& region, int input) override;
    int PassThroughInput() override { return xRadius <= 0 && yRadius <= 0 ? 0 : -1; }
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;

    // The text compiled for the one-kernel program: the radius macros around
    // the program text.
    std::string PrepareSource(const std::string& text, const std::string& xName = "XRADIUS",
                              const std::string& yName = "YRADIUS") const;
    std::string PrepareSource(Host* host, GPGPUContext* context, const PixelFormat& f, const std::string& text,
                              bool obfuscated) override;
    // One launch of the one-kernel program, or the passes the selector names
    // (both through a device buffer between them for selector 0).
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    // Launch parameters of the GPU row pass (pass 1) or column pass (pass 2)
    // over the pass's output rect, ended by a record of kind 0: one work item
    // per block of outputs and W slots of scratch each, or with runs of
    // blocksPerItem blocks per work item (the OpenCL program), 2 W slots.
    std::vector<KernelParam> PassLaunchParams(int pass, const Rect& r, int blocksPerItem = 0) const;
    // Options of the one-kernel build.
    std::string OneKernelOptions() const;

protected:
    // input -> rowNode (row pass only) -> this node (column pass only).
    void SplitInto(const std::shared_ptr<MinMaxFilterBase>& rowNode);
};

template <class Op>
class MinMaxFilterT : public MinMaxFilterBase {
public:
    using MinMaxFilterBase::MinMaxFilterBase;
    static constexpr bool kMax = std::is_same_v<Op, MaxOp>;

    const char* Name() const override { return kMax ? "maxFilter" : "minFilter"; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    // The descriptors per back end: program 0 the one-kernel program, 1 the
    // row pass, 2 the column pass.
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend, int program = 0) const;
    // The one-kernel program with the radii as options, or the two pass
    // programs (rowProgram, then the node's own) that take the radius at
    // each launch.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    void RenderColumnBand(const Rect& band, uint64_t bandIndex, int64_t width) override;
};

class MaxFilter : public MinMaxFilterT<MaxOp> {
public:
    using MinMaxFilterT::MinMaxFilterT;
    void Expand(Host& host, GPGPUContext* context, const PixelFormat* f) override;
};

class MinFilter : public MinMaxFilterT<MinOp> {
public:
    using MinMaxFilterT::MinMaxFilterT;
    void Expand(Host& host, GPGPUContext* context, const PixelFormat* f) override;
};

} // namespace VQ::IP
