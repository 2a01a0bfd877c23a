// Separable Gaussian convolution: blurs with a Gaussian whose horizontal and
// vertical standard deviations are set apart, or takes its first or second
// derivative along either axis.
//
// On the CPU it is Deriche's fourth-order recursive filter in double
// precision, a row pass and a column pass on the host's worker threads, with
// SSE2, AVX and AVX+FMA builds for four-channel layers.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "ip/core/Filter.h"
#include "ip/core/LayerView.h"
#include "ip/blur/DericheLine.h"

namespace VQ::IP {

// The standard deviations a Gaussian node is built with, in pixels.
struct BlurSigma {
    float sigmaX = 0.0f;
    float sigmaY = 0.0f;
    float threshold = 0.0f;
    // All three compare as floats: a NaN is never equal.
    friend bool operator==(const BlurSigma& a, const BlurSigma& b)
    {
        return a.sigmaX == b.sigmaX && a.sigmaY == b.sigmaY && a.threshold == b.threshold;
    }
};

// Sigmas come from preset files and hosts: NaN and negative values become 0,
// and nothing beyond this many pixels is filtered.
inline constexpr float kMaxBlurSigma = 2000.0f;
float ClampBlurSigma(float sigma);
// Derivative orders outside 0..2 are brought into it.
int ClampDerivativeOrder(int order);
// An axis with a sigma at or below this is not filtered.
inline constexpr float kMinBlurSigma = 0.001f;
// The pixels a Gaussian of this sigma reads beyond each side: ceil(3.5 sigma),
// never negative, saturated to the 32-bit range. Regions and workers both use
// it, so they always agree.
int32_t GaussianMargin(double sigma);
// r grown by the margins, unless it is infinite; saturated, never wrapped.
Rect GrowByMargins(const Rect& r, int32_t mx, int32_t my);

// Four channels a pixel, each one sample after the other: the layout the
// vector builds of the line kernels read and write.
bool InterleavedFour(const Layer& layer);

// Runs a column pass over columns [x0, x1) of target from source in strips
// of a few columns: each strip's rows are copied into a compact buffer, its
// columns filtered there, and the rows copied back, so a column walk reads a
// few kilobytes per strip row instead of one cache line per pixel.
// fn(x, count, source column, its pixel step in bytes, the next column's
// distance in bytes, target column, its pixel step, the next column's
// distance) filters count (1 .. group) adjacent columns from column x;
// progress(x) follows each column.
class ColumnStrips {
public:
    ColumnStrips(Host& host, const Layer& source, Layer& target);
    template <class Fn, class Progress>
    void Run(int32_t x0, int32_t x1, int32_t group, Fn&& fn, Progress&& progress)
    {
        for (int32_t xs = x0; xs < x1; xs += strip_) {
            const int32_t g = (x1 - xs) < strip_ ? (x1 - xs) : strip_;
            Gather(xs, g);
            for (int32_t k = 0; k < g;) {
                const int32_t count = (g - k) < group ? (g - k) : group;
                fn(xs + k, count, in_ + k * inPixel_, inRow_, inPixel_, out_ + k * outPixel_, outRow_, outPixel_);
                for (int32_t c = 0; c < count; ++c)
                    progress(xs + k + c);
                k += count;
            }
            Scatter(xs, g);
        }
    }

private:
    // Columns per strip: one cache line of the wider layer's row.
    static constexpr int64_t kStripBytes = 64;
    int32_t strip_;
    void Gather(int32_t xs, int32_t g);
    void Scatter(int32_t xs, int32_t g);
    const Layer& source_;
    Layer& target_;
    Memory memory_;
    uint8_t* in_ = nullptr;
    uint8_t* out_ = nullptr;
    int64_t inPixel_, outPixel_, inRow_, outRow_;
};

// Above this sigma a device pass runs at a reduced resolution: it writes
// every f-th position along its axis, f = GpuReduction(sigma) (floor of a
// quarter of the sigma, at least 1), over GpuReducedRect of its target, and
// a resampling brings the result back.
inline constexpr float kGpuReduceAbove = 4.0f;
int GpuReduction(float sigma);
Rect GpuReducedRect(Rect r, bool alongX, int f);

class BlurFilterBase : public FilterSeparable {
public:
    BlurFilterBase(const FilterPtr& input, const BlurSigma& sigma, int derivativeX, int derivativeY);
    ~BlurFilterBase() override;

    std::shared_ptr<GPGPUProgram> passXProgram;
    std::shared_ptr<GPGPUProgram> resizeXProgram;
    std::shared_ptr<GPGPUProgram> resizeYProgram;
    float sigmaX = 0.0f;
    float sigmaY = 0.0f;
    float threshold = 0.0f;
    int32_t derivativeX = 0;
    int32_t derivativeY = 0;
    uint8_t imageSampling = 1;
    uint8_t dtDerivative = 0;

    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    bool IsPointwise() const override { return false; }
    uint64_t ExtraMemory(GPGPUContext*, const Rect& region, const PixelFormat& f) override;
    Rect InputRegion(const Rect& region, int input) override;
    int PassThroughInput() override;
    bool SameParameters(const BlurFilterBase& other) const;

    // --- GPU road (GaussianConvolveGpu.cpp) ----------------------------
    // A sampled Gaussian (or derivative) kernel per axis; above a sigma of 4
    // the passes write a reduced image that two resamplings bring back.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void LaunchGpuPass1(Host& host, GPGPULayer& output, VQ::GPGPU::Buffer* target,
                        const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    void LaunchGpuPass2(Host& host, GPGPULayer& output, VQ::GPGPU::Buffer* target,
                        const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    // The convolution's launch values for sigma, derivative order and the
    // reduction factor along its axis, ended by the end entry; "thresh" for
    // the derivative stage's distance passes (first order), the only
    // kernels that take it.
    std::vector<KernelParam> ConvolveParams(float sigma, int order, int subsample) const;
    // A convolution pass's values as the context's launch takes them (on
    // OpenCL with the work-group tile of the pass's axis).
    static std::vector<KernelParam> LaunchValues(GPGPUContext* context, std::vector<KernelParam> p, bool alongX);
    void LaunchResizeX(VQ::GPGPU::Buffer* target, VQ::GPGPU::Buffer* source, int factor);
    void LaunchResizeY(VQ::GPGPU::Buffer* target, VQ::GPGPU::Buffer* source, int factor);
    // The OpenCL descriptor of a convolution pass along x or y for a
    // derivative order; of the resampling when order is negative.
    static VQ::IP::ProgramSource OpenCLProgram(bool alongX, int order, bool sampling);
    // The CUDA descriptor of the same (point-sampled entries of "Convolve"
    // and "GaussResize" with their launch callbacks).
    static VQ::IP::ProgramSource CudaProgram(bool alongX, int order);
};

class GaussianConvolveFilter : public BlurFilterBase {
public:
    GaussianConvolveFilter(const FilterPtr& input, const BlurSigma& sigma, int derivativeX, int derivativeY);
    ~GaussianConvolveFilter() override;

    const char* Name() const override { return "gaussianConvolve"; }
    // On the CPU the node splits into a horizontal node feeding a vertical
    // one (this node).
    void Expand(Host& host, GPGPUContext* context, const PixelFormat* format) override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect&, uint64_t, int64_t) override {}
    void RenderColumnBand(const Rect&, uint64_t, int64_t) override {}
};

// One CPU render of a Gaussian convolution from an input layer into an output
// layer. Edge requests: 1 replicates the image's end pixels for the Gaussian
// and starts derivatives from zero; 3 replicates for every order.
class GaussianConvolveWorker {
public:
    GaussianConvolveWorker(Host& host, Layer& input, Layer& output, float sigmaX, float sigmaY, int derivativeX,
                           int derivativeY, int edgeRequestX, int edgeRequestY);
    ~GaussianConvolveWorker();
    GaussianConvolveWorker(const GaussianConvolveWorker&) = delete;
    GaussianConvolveWorker& operator=(const GaussianConvolveWorker&) = delete;

    void Run();

    Host* host;
    Layer* input;
    Layer* output;
    LayerPtr source;        // the input over the output rect plus the margins
    LayerPtr intermediate;  // the row pass's result when both passes run
    DericheCoefficients kernelX;
    DericheCoefficients kernelY;

private:
    bool runRows_ = false;
    bool runColumns_ = false;
    GaussConvolveDispatchFn line_ = nullptr;
    bool vector_ = false;
    PassParts parts_;  // of the pass running

    int Channels() const;
    void Rows(uint64_t i, uint64_t n);
    void Columns(uint64_t i, uint64_t n);
};

} // namespace VQ::IP
