// The colour-key nodes. Both key the colour of input 1 with a soft box in
// normalised LCh.
//
// ColorKeyFilter uses the key k in one of six modes:
//   ColorKey           input 0 moved towards input 1 by k, every channel;
//   ColorKeyMask       k as grey in the colour channels, input 0's alpha;
//   ColorKeyMaskAlpha  k in all four channels (input 0 is not read);
// each also with the key inverted (1 - k), "...Inv".
// ColorKeyCCFilter lays a colour-corrected input 1 over input 0 through the
// key of input 1's uncorrected colour (ColorKeyCC, ColorKeyCCInv).
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "ip/colour/ColorKey.h"
#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

class ColorKeyFilter : public Filter {
public:
    ColorKeyFilter(FilterPtr input0, FilterPtr input1, const ColorKeyRange& range, bool mask, bool maskRgb, bool invert);

    ColorKeyRange range;
    bool mask;
    bool maskRgb;
    bool invert;

    // 0 ColorKey, 1 ColorKeyMask, 2 ColorKeyMaskAlpha.
    int ModeCode() const { return mask ? (maskRgb ? 1 : 2) : 0; }
    ColorKeyMode Mode() const { return static_cast<ColorKeyMode>(ModeCode() * 2 + (invert ? 1 : 0)); }

    bool Equals(const FilterBase& other) const override;
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend driver) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return ColorKeyModeName(Mode()); }
    Rect Bounds() override { return IntersectBounds(); }
    std::string BoundsExpression() override { return "intersect(bounds1, bounds2)"; }
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;

    struct BandCall {
        ColorKeyFilter* node;
        const Rect* band;
        uint64_t bandIndex;
    };
    // Picks the per-format driver from the output layer.
    static void SelectFormat(const Layer& output, const BandCall& call);
    template <KernelFormat F>
    static void Render(const BandCall& call);
};

class ColorKeyCCFilter : public Filter {
public:
    // hue in turns; saturation and lightness as offsets from 0, kept as
    // factors (offset + 1).
    ColorKeyCCFilter(FilterPtr input0, FilterPtr input1, const ColorKeyRange& range, bool invert, float hue,
                     float saturation, float lightness);

    ColorKeyRange range;
    bool invert;
    float cc[3];

    ColorKeyMode Mode() const { return invert ? ColorKeyMode::ColorKeyCCInv : ColorKeyMode::ColorKeyCC; }

    bool Equals(const FilterBase& other) const override;
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend driver) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return ColorKeyModeName(Mode()); }
    Rect Bounds() override { return IntersectBounds(); }
    std::string BoundsExpression() override { return "intersect(bounds1, bounds2)"; }
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;

    struct BandCall {
        ColorKeyCCFilter* node;
        const Rect* band;
        uint64_t bandIndex;
    };
    static void SelectFormat(const Layer& output, const BandCall& call);
    template <KernelFormat F>
    static void Render(const BandCall& call);
};


} // namespace VQ::IP
