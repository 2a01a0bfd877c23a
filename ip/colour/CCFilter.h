// Colour correction in CIE Lab (D65): rotates the hue and scales chroma and
// lightness of every pixel of the one input; alpha is kept.
#pragma once
#include <vector>

#include "ip/colour/ColorKeyFilter.h"

namespace VQ::IP {

class CCFilter : public Filter {
public:
    // hue in turns; saturation and lightness as offsets from 0, kept as
    // factors (offset + 1).
    CCFilter(FilterPtr input, float hue, float saturation, float lightness);

    // Hue rotation in turns (positive turns +a* towards +b*), chroma factor,
    // lightness factor. {0, 1, 1} is the identity.
    float cc[3];

    // Absorbs an input correction (hues add, factors multiply): result 1.
    int Merge(const FilterPtr& input) override;
    bool Equals(const FilterBase& other) const override;
    VQ::IP::ProgramSource ProgramSource(Host* host, GPGPUContext* context, const PixelFormat& f) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend driver) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override { return "CC"; }
    int PassThroughInput() override;
    void RenderCpu(Host& host, Layer& output, const std::vector<Layer*>& inputs) override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;

    struct BandCall {
        CCFilter* node;
        const Rect* band;
        uint64_t bandIndex;
    };
    static void SelectFormat(const Layer& output, const BandCall& call);
    template <KernelFormat F>
    static void Render(const BandCall& call);
};

} // namespace VQ::IP
