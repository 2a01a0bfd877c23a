// Gaussian blur (or a first or second Gaussian derivative per axis) whose
// cost per pixel does not grow with sigma: along each axis the Gaussian is a
// truncated cosine series over a window of 2K + 1 pixels whose sums slide
// recursively. On the CPU the node splits into a row pass and a column pass.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "ip/core/Filter.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/blur/GaussianBlurLine.h"

namespace VQ::IP {

// K for sigma, before the lower bound of 1 (0 for a sigma that is not
// positive).
int GaussianSeriesTerms(double sigma);
// Fills the record for sigma and derivative order; edge mode 0 becomes 4 for
// the Gaussian and 2 for derivatives, 1 becomes 3 resp. 2.
void ComputeGaussianSeries(GaussianSeriesCoefficients& k, float sigma, int order, int edgeMode);
// Whether an axis with this record, sigma and derivative order is filtered:
// a derivative always; a Gaussian only above the least sigma and with a
// window of no negative weight (the window of K = 1 would sharpen below a
// sigma of about 0.38).
bool GaussianSeriesFilters(const GaussianSeriesCoefficients& k, float sigma, int order);

// The input a blur of output region r reads (before it is cut to the input's
// bounds): the Gaussian's margin around r, and on the low side of each axis
// back to where the first of the line's fixed runs starts.
Rect GaussianBlurWindow(const Rect& r, float sigmaX, float sigmaY, int derivativeX, int derivativeY);

class GaussianBlurFilter : public FilterSeparable {
public:
    GaussianBlurFilter(const FilterPtr& input, const BlurSigma& sigma, int derivativeX, int derivativeY);
    ~GaussianBlurFilter() override;

    // Stages "GaussBlock0" .. "GaussBlock2"; "GaussBlock3" is the node's own.
    std::shared_ptr<GPGPUProgram> blockPrograms[3];
    // CUDA: the transposition the pass along rows runs between.
    std::shared_ptr<GPGPUProgram> transposeProgram;
    BlurSigma sigma;
    int32_t derivativeX = 0;
    int32_t derivativeY = 0;
    int32_t blockWidth = 32;
    bool lockStep = false;
    bool haveSubgroups = false;

    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    void Expand(Host& host, GPGPUContext* context, const PixelFormat* format) override;
    bool IsPointwise() const override { return false; }
    int InputAccess(int) const override { return 0; }
    // The sliding window reads samples it has already passed: never render
    // into the input's own buffer.
    bool CanFuseInput() const override { return false; }
    uint64_t ExtraMemory(GPGPUContext* context, const Rect& region, const PixelFormat& f) override;
    const char* Name() const override { return "gaussianBlur"; }
    Rect InputRegion(const Rect& region, int input) override;
    int PassThroughInput() override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect&, uint64_t, int64_t) override {}
    void RenderColumnBand(const Rect&, uint64_t, int64_t) override {}

    // --- GPU road (GaussianBlurGpu.cpp) --------------------------------
    // Program "GaussBlur" on OpenCL, its four stages built with the probed
    // device's options; the node stays whole on the device and runs a pass
    // per filtered axis.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void LaunchGpuPass1(Host& host, GPGPULayer& output, VQ::GPGPU::Buffer* target,
                        const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void LaunchGpuPass2(Host& host, GPGPULayer& output, VQ::GPGPU::Buffer* target,
                        const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    // The CUDA road (GaussianBlurCuda.cpp): the four stages of "GaussBlur"
    // and the transposition, for the Gaussian and its derivatives; a render
    // runs each filtered axis as a pass along the columns, the pass along
    // rows over transposed copies.
    void BuildProgramCuda(Host& host, GPGPUContext* context, const PixelFormat& f);
    // The CUDA descriptor of stage 0 .. 3 ("GaussBlock<stage>"), 4 the
    // sharpening last stage "GaussBlock3_Hi": module "GaussBlur" with the
    // stage's launch callback.
    static VQ::IP::ProgramSource CudaStageProgram(int stage);
    void RenderGpuCuda(Host& host, GPGPULayer& output, VQ::GPGPU::Buffer* in, const Rect& window, bool runX, bool runY);
    // The four launches of one pass of derivative order `order` into target
    // from source, along x (axis 0) or y (axis 1; CUDA: always).
    void RunStages(GPGPUContext* context, VQ::GPGPU::Buffer* target, VQ::GPGPU::Buffer* source, float sigma,
                   int order, int axis);
    // The OpenCL descriptor of stage 0 .. 3: program "GaussBlur", entry
    // "GaussBlock<stage>", with the block width and device options.
    VQ::IP::ProgramSource StageProgram(int stage) const;
    // The host-side values of one pass's launches ("ak", "cf", "cfA0" ..,
    // "scale") for output rect r, as the stage kernels take them.
    static std::vector<KernelParam> PassParams(float sigma, int order, int blockWidth, const Rect& r);
};

// One CPU render of a cosine-series blur from input into output.
class GaussianBlurWorker {
public:
    GaussianBlurWorker(Host& host, Layer& input, Layer& output, float sigmaX, float sigmaY, int derivativeX,
                       int derivativeY);
    ~GaussianBlurWorker();
    GaussianBlurWorker(const GaussianBlurWorker&) = delete;
    GaussianBlurWorker& operator=(const GaussianBlurWorker&) = delete;

    void Run();

    Host* host;
    Layer* input;
    Layer* output;
    LayerPtr window;        // the input over the output rect plus the margins
    LayerPtr intermediate;  // the row pass's result when both passes run
    GaussianSeriesCoefficients seriesX;
    GaussianSeriesCoefficients seriesY;
    bool progress = true;

private:
    bool runRows_ = false;
    bool runColumns_ = false;
    bool vector_ = false;
    GaussBlurDispatchFn line_ = nullptr;
    GaussBlurPairFn pair_ = nullptr;

    int Channels() const;
    void Rows(uint64_t i, uint64_t n);
    void Columns(uint64_t i, uint64_t n);
    void Copy(uint64_t i, uint64_t n);
};

} // namespace VQ::IP
