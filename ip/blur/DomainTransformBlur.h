// The domain-transform edge-aware blur: N iterations of a horizontal and a
// vertical first-order recursive filter whose feedback between neighbours
// falls with their distance in the transformed domain, so smoothing stops at
// edges of a guide image. The sigma falls per iteration (sum of squares 1).
//
// Before rendering the node expands into a sub-graph that computes the
// distance images: DX / DY from neighbour differences of the guide (or
// Gaussian-derivative nodes), optionally AddEdges nodes that add an edge
// image, and on the GPU road two planar layout converters around it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "ip/blur/DomainTransformParams.h"
#include "ip/core/Filter.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/GpuTypes.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

// A transposition program holder of the GPU road: the program that copies
// a buffer with rows and columns exchanged, and whether it is the variant in
// which 32 work-items share a tile (threaded) or the one-item variant.
struct TransposeProgram {
    std::shared_ptr<GPGPUProgram> program;
    bool threaded = true;

    // Finds or builds the variant for the format's data type and channel
    // count in the context (OpenCL; any other back end gets nothing). A
    // threaded build that fails leaves the holder on the one-item variant.
    void Build(Host& host, GPGPUContext* context, const PixelFormat& format);
};

// How a device holds samples of format f for the domain-transform programs:
// what 1.0 of a device value is in the CPU's stored levels, what one level
// is worth with white 1.0 (as the CPU's distances weigh it), and the range
// of stored levels. Without the context's value conversions the driver
// holds 16-bit layers of white 0x8000 rescaled to the type's full range and
// signed ones (white 0x4000) as floats of white 1.0; with them, as the
// type's own samples.
struct DeviceLevels {
    float levels = 1.0f;
    float unit = 1.0f;
    float lowest = 0.0f;
    float highest = 0.0f;
    bool integer = false;
};
DeviceLevels DeviceLevelsOf(const PixelFormat& f, const GPGPUContext* context);

// The launch values of a transposition writing target: "global", "local"
// and (threaded) "localmem", then the end entry; only the end entry when the
// holder has no program or its context is not OpenCL. params holds at least
// four entries.
void DTBlurLaunchSize(const TransposeProgram& holder, KernelParam* params, const GPGPULayer& target);

class DomainTransformBlurFilter : public Filter {
public:
    // Limits of what the constructor accepts; values beyond them (and NaN)
    // are clamped: presets and hosts hand these over unchecked.
    static constexpr float kMinSigma = 0.001f;
    static constexpr float kMaxSigma = 10000.0f;
    static constexpr float kMaxRange = 1.0e6f;
    static constexpr uint64_t kMaxIterations = 16;

    DomainTransformBlurFilter(const FilterPtr& input, const DomainTransformParams& params, bool secondInputIsGuide);

    // GPU program slots, filled by the GPU road's BuildProgram.
    std::shared_ptr<GPGPUProgram> dxProgram, dyProgram, addEdgesProgram, weightsProgram, blur2Program, block2Program,
        block3Program, block4Program, block5Program, sumX1Program, sumX2Program, sumX3Program, sumY1Program,
        sumY2Program, sumY3Program;
    TransposeProgram transpose, transposeFloat;

    float sigmaX = kMinSigma;
    float sigmaY = kMinSigma;
    float sigmaRange = kMinSigma;
    uint64_t iterations = 0;

    // Constants and device flags of the GPU block programs.
    int32_t ws = 32, dw = 4, bw = 4, chans = 1;
    bool useAsyncCopy = false, lockStep = false, haveAsmPtx = false, haveSubgroups = false,
         haveSubgroupShuffle = false;

    // Set by Expand when the node sits between planar layout converters.
    bool planar = false;
    // Written by the graph builder after adding inputs.
    float edgeScale = 0.0f;        // scale of the edge image added to the distances
    float derivativeSigma = 0.0f;  // non-zero: distances from Gaussian derivatives
    bool secondInputIsGuide = true;
    // Which input is the guide (the image itself where there is no other)
    // and which the edge image (-1: none).
    size_t GuideInput() const { return inputs.size() >= 3 || (inputs.size() == 2 && secondInputIsGuide) ? 1 : 0; }
    int EdgeInput() const { return inputs.size() >= 3 ? 2 : inputs.size() == 2 && !secondInputIsGuide ? 1 : -1; }

    bool IsExpanded() const { return expanded_; }
    // Unexpanded, the node has no CPU road of its own.
    bool ExpandsForCpu() const override { return !expanded_; }

    uint64_t PassCount() const override { return 2 * iterations; }
    bool Equals(const FilterBase& other) const override;
    void Expand(Host& host, GPGPUContext* context, const PixelFormat* format) override;
    void AdjustRegion() override;
    bool WantsGpuImage(GPGPUContext* context) override;
    bool CanFuseInputFor(GPGPUContext*, int input) const override { return input == 0; }
    bool CanFuseInput() const override { return true; }
    uint64_t ExtraMemory(GPGPUContext* context, const Rect& region, const PixelFormat& f) override;
    const char* Name() const override { return "domainTransformBlur"; }
    Rect InputRegion(const Rect& region, int input) override;
    PixelFormat InputFormat(const PixelFormat& f, int input) override;
    int PassThroughInput() override;
    // Inputs: [image, horizontal distances, vertical distances].
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect&, uint64_t, int64_t) override {}

    // The region the iterations from iteration N - n on read: aligned to
    // four-row groups, grown by n margins, clipped to the Bounds.
    Rect MarginRegion(const Rect& region, uint64_t n);
    // ceil(3.5 sigma), at least 1.
    static int32_t Margin(float sigma);
    // The sigma factor of iteration i of n: 2^(n-i-1) sqrt(3) / sqrt(4^n - 1).
    static float IterationFactor(uint64_t i, uint64_t n);

    // --- GPU road ----------------------------------------------------------
    // Probes the device and builds one of two program sets: the block set
    // (the node expands between planar converters and receives the distance
    // images) or the compact set (the node stays whole and makes its
    // distances itself). A block build that fails walks the ladder: without
    // the PTX assembly, without asynchronous copies, then the compact set.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    // The device run: the compact launch while the block set is not built,
    // else the block launch over [planar image, horizontal, vertical].
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void RenderGpuCompact(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs);
    // A failed device run: the node renders again on the CPU, a whole node
    // expanded on the spot first.
    bool RunGpuFused(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, uint8_t& ok,
                     int depth, std::vector<RenderResult>& inputs) override;
    // Between converters the node's result is in the planar layout, which
    // moves between host and device as the input converter's does.
    void SyncToDevice(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                      bool layerOrder) override;
    void SyncToHost(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                    bool layerOrder) override;

    // --- CUDA road -----------------------------------------------------------
    // The block set from the "DomainTransform" CUDA module, each kernel with
    // its launch callback (the node's own program, "DTBlurBlock1", last).
    void BuildCudaBlockSet(GPGPUContext* context);
    // The block launch over [planar image, horizontal, vertical], the same
    // on OpenCL and CUDA: the six sums once, five launches per iteration,
    // each iteration's lines over the whole launch rect.
    void RenderGpuBlocks(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs);

private:
    // The build options of the block kernels: the block geometry and the
    // device features they may use (CUDA's module uses none of them).
    std::string BlockOptions(bool deviceFeatures) const;
    void BuildBlockSet(GPGPUContext* context, const PixelFormat& f);
    void BuildCompactSet(Host& host, GPGPUContext* context, const PixelFormat& f);
    void RunIterations(Host& host, const ImageView& output, const ImageView& image, const ImageView& horizontal,
                       const ImageView& vertical, Depth depth, int bits);
    bool expanded_ = false;
};

// Common base of the distance and edge-addition nodes.
class DomainTransformBlurFilter_Common : public Filter {
public:
    explicit DomainTransformBlurFilter_Common(float s) : scale(s) {}
    float scale;
    bool IsPointwise() const override { return false; }
    PixelFormat TransformFormat(const PixelFormat& f) const override;
    void KernelParams(std::vector<KernelParam>& params) override;
};

// A distance image along one axis: 1 + scale * sum of absolute neighbour
// differences (difference set) or of the input's magnitudes (clear).
class DomainTransformBlurFilter_Distance : public DomainTransformBlurFilter_Common {
public:
    DomainTransformBlurFilter_Distance(float s, bool diff, bool vertical)
        : DomainTransformBlurFilter_Common(s), difference(diff), vertical_(vertical)
    {
    }
    bool difference;
    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 2; }
    const char* Name() const override;
    Rect InputRegion(const Rect& region, int input) override;
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;

private:
    bool vertical_;
};

class DomainTransformBlurFilter_DX : public DomainTransformBlurFilter_Distance {
public:
    DomainTransformBlurFilter_DX(float s, bool diff) : DomainTransformBlurFilter_Distance(s, diff, false) {}
};

class DomainTransformBlurFilter_DY : public DomainTransformBlurFilter_Distance {
public:
    DomainTransformBlurFilter_DY(float s, bool diff) : DomainTransformBlurFilter_Distance(s, diff, true) {}
};

// Inputs: the edge image, the distance image; adds scale * the edge image's
// channel sum to the distances.
class DomainTransformBlurFilter_AddEdges : public DomainTransformBlurFilter_Common {
public:
    explicit DomainTransformBlurFilter_AddEdges(float s) : DomainTransformBlurFilter_Common(s) {}
    bool Equals(const FilterBase& other) const override;
    int FuseFlagsFor(GPGPUContext* context) const override;
    int InputAccess(int input) const override { return input == 0 ? 2 : 0; }
    // Pixel for pixel over the distances: on the CPU it renders into their
    // buffer when nothing else reads them, which spares a render of the whole
    // image a fresh image-sized buffer (and the kernel's clearing of it).
    bool CanFuseInputFor(GPGPUContext* context, int input) const override { return !context && input == 1; }
    const char* Name() const override { return "domainTransformBlur AddEdges"; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

// A distance image from a Gaussian first derivative of the guide:
// 1 + scale * sum over the channels of |dG/dx| (or dy). Expand splits it into
// a Gaussian blur across its axis followed by the derivative along it.
class DomainTransformBlurFilter_GaussDeriv : public BlurFilterBase {
public:
    // Output pixels per strip of the CPU render (two float copies of that
    // many four-channel pixels are held at once).
    static constexpr int64_t kStripPixels = int64_t(1) << 20;

    DomainTransformBlurFilter_GaussDeriv(const FilterPtr& input, float sigma, int derivativeX, int derivativeY,
                                         float distanceScale);
    float scale;

    bool Equals(const FilterBase& other) const override;
    bool CanFuseInput() const override { return false; }
    int InputAccess(int) const override { return 2; }
    PixelFormat TransformFormat(const PixelFormat& f) const override;
    const char* Name() const override { return "domainTransformBlur Gaussian Deriv"; }
    void Expand(Host& host, GPGPUContext* context, const PixelFormat* format) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    // The magnitude of the float derivative image RenderCpu made.
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    // On OpenCL and CUDA the derivative axis gets the distance program
    // "ConvolveDT" and the other axis the plain Gaussian's. A node still
    // whole blurs across its axis first (into the input's format), then
    // takes the distances along it; above a sigma of 4 these are made at
    // every f-th position and resampled back. Other back ends build nothing.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void RenderColumnBand(const Rect&, uint64_t, int64_t) override {}
    // The CUDA descriptor of the distances along x or y (the point-sampled
    // entry of "ConvolveDT" with its launch callback).
    static VQ::IP::ProgramSource CudaDistanceProgram(bool alongX);

private:
    // The other consumer of this node's input that takes the same lines at
    // another distance scale and has yet to render in this run, or null.
    DomainTransformBlurFilter_GaussDeriv* PartnerStillToRender() const;
    // Distances the partner made for this node from the lines they share:
    // valid for the input pixels and the rectangle they were made from.
    LayerPtr handed_;
    const uint8_t* handedFrom_ = nullptr;
    Rect handedRect_ = kEmptyRect;
};

// Interleaved pixels <-> four-row planar layout; the same transposition both
// ways. An output converter and the next node's input converter cancel.
class DomainTransformBlurFilter_Planar : public Filter {
public:
    DomainTransformBlurFilter_Planar(const FilterPtr& input, bool isOutputConverter);
    bool outputConverter;
    // Row 4g + j of a converted group takes row 4g + channelMap[j].
    std::array<int32_t, 4> channelMap{0, 1, 2, 3};

    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    bool IsPointwise() const override { return false; }
    int InputAccess(int) const override { return 0; }
    const char* Name() const override { return "domainTransformBlur Planar"; }
    Rect InputRegion(const Rect& region, int input) override;
    void AdjustRegion() override;
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    // Bands in whole four-row groups.
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    // The device conversion: one work-item per column and four-row group.
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    // A planar result (the input converter's) on the device holds row k of a
    // group as the pixel's k-th channel in the device's channel order, on
    // the host at memory position k: the transfers move the channels so.
    void SyncToDevice(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                      bool layerOrder) override;
    void SyncToHost(Host& host, GPGPUContext* context, Layer* formatLayer, RenderResult& result, bool force,
                    bool layerOrder) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

} // namespace VQ::IP
