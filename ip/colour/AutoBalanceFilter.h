// Automatic levels: the colour channels are stretched by a linear map found
// from a 256-bin histogram of the brightest colour channel. The level below
// which lowFraction of the pixels lie goes to toLow, the level up to which
// highFraction lie goes to toHigh. The histogram is gathered from the whole
// input at every render, or handed over once and kept.
#pragma once
#include <cstdint>
#include <memory>

#include "ip/colour/BalanceFilter.h"

namespace VQ::IP {

struct Histogram256 {
    uint32_t bins[256] = {};
    uint32_t count = 0;

    // The levels map for the two fractions and output values.
    ScaleOffsetPair LevelsMap(float lowFraction, float highFraction, float toLow, float toHigh) const;
};

class AutoBalanceFilter : public Filter {
public:
    AutoBalanceFilter(const FilterPtr& input, float lowFraction, float highFraction, float toLow, float toHigh,
                      bool clamp);
    ~AutoBalanceFilter() override;

    std::shared_ptr<GPGPUProgram> histogramProgram;
    Histogram256 histogram;
    bool histogramValid = false;
    bool threadedHistogram = true;
    float lowFraction, highFraction;
    float toLow, toHigh;
    bool clamp;

    void SetHistogram(const Histogram256& h);
    // Bins every pixel of layer's rectangle into destination, on the host's
    // threads. A layer without pixels gives an empty histogram.
    static void GatherHistogram(Host& host, Histogram256& destination, const Layer& layer);

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return histogramValid ? 3 : 0; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return clamp ? "auto-balance clamp" : "auto-balance"; }
    Rect InputRegion(const Rect& region, int input) override;
    int PassThroughInput() override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
    // The histogram program (with local atomics in groups of 256 where the
    // device has them, else "-D NOTHREAD") and the levels program.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    // Gathers the histogram on the device unless one is stored, then applies
    // its levels map.
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    // Bins every pixel of input into destination with the histogram program.
    void GatherHistogramGpu(Histogram256& destination, GPGPULayer& output, VQ::GPGPU::Buffer* input);

    ScaleOffsetPair LevelsMap() const { return histogram.LevelsMap(lowFraction, highFraction, toLow, toHigh); }
};

} // namespace VQ::IP
