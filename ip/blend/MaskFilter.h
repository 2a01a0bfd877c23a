// Lays one layer over another through a mask, or turns the mask into an
// image. Inputs: 0 base, 1 overlay, 2 mask input. Four flags select one of
// twelve modes:
//   maskOutput clear:                 composite, base + (overlay - base) x m
//   maskOutput set, maskToColor set:  m as grey in the colour channels under
//                                     the base's alpha
//   maskOutput set, maskToColor clear: m in all four channels
// m is the mean of the mask input's red, green and blue (maskFromColor) or
// its alpha, replaced by white - m when invert is set.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

// A mask node's mode: its code (0, 1, 4, 5, 8, 9) and the invert flag.
struct MaskMode {
    int code;
    bool invert;
};

const char* MaskModeName(MaskMode mode);

class MaskFilter : public Filter {
public:
    MaskFilter(FilterPtr base, FilterPtr overlay, FilterPtr maskInput, bool maskOutput, bool maskToColor,
               bool maskFromColor, bool invert);
    ~MaskFilter() override;

    // The solid fill of the inverted mask-output modes on the GPU.
    std::shared_ptr<GPGPUProgram> solidProgram;
    bool maskOutput;
    bool maskToColor;
    bool maskFromColor;
    bool invert;

    int ModeCode() const { return (maskOutput ? (maskToColor ? 1 : 2) : 0) * 4 + (maskFromColor ? 0 : 1); }
    MaskMode Mode() const { return {ModeCode(), invert}; }

    bool Equals(const FilterBase& other) const override;
    // Every input: the output reaches past the base and the overlay too (the
    // bounds extend over them), and there each reads as transparent black,
    // inside a fused kernel as in the CPU's render.
    bool InputMayBeEmpty(int) const override { return true; }
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    // The mode's program for a back end; empty where the back end has none.
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend driver) const;
    // The solid fill "Solid" for a back end; empty where it has none.
    static VQ::IP::ProgramSource SolidProgramSourceFor(GpuBackend driver);
    // Builds "Solid" for the inverted mask-output modes, then the mode's
    // program. Without a fill for the back end neither is built, and the
    // node renders on the CPU.
    void BuildProgram(Host& host, GPGPUContext* context, const PixelFormat& f) override;
    // The mode's kernel over the whole output where the output meets the mask
    // image; beside it the fill, a clear or a copy of the image shown there.
    void RenderGpu(Host& host, GPGPULayer& output, const std::vector<VQ::GPGPU::Buffer*>& inputs) override;
    const char* Name() const override { return MaskModeName(Mode()); }
    Rect Bounds() override;
    std::string BoundsExpression() override;
    Rect InputRegion(const Rect& region, int input) override;
    // Settles the output outside the mask input's rectangle, then renders the
    // bands, each cut to that rectangle.
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;

    // Opaque white in every channel of the band of layer.
    static void FillWhite(Layer& layer, const Rect& band);

    struct BandCall {
        MaskFilter* node;
        const Rect* band;
        uint64_t bandIndex;
    };
    static void SelectFormat(const Layer& output, const BandCall& call);
    template <KernelFormat F>
    static void Render(const BandCall& call);
};

} // namespace VQ::IP
