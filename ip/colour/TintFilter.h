// Replaces every pixel's colour by a colour of a four-stop gradient indexed
// by its luma (0.3 R + 0.59 G) + 0.11 B; alpha passes unchanged.
#pragma once
#include "ip/core/Filter.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

enum TintMode : int32_t { TintConst = 0, TintLinear = 1, TintSmoothstep = 2 };

struct TintParams {
    TintParams() = default;
    float amount[4] = {};    // luma stops 1-4
    float color[4][3] = {};  // colours 1-4, R G B
    int32_t mode = TintLinear;  // any other value behaves as TintLinear
};

// The vector builds' runs over a band (always true), and one band in the
// build the feature word allows: SSE4.1, then SSE2, then the generic rows.
bool TintRunSse41(KernelFormat f, const ImageView& out, const ImageView& src, const Rect& band,
                  Image::Progress& progress, const float* amount, const float* color, int32_t mode);
bool TintRunSse2(KernelFormat f, const ImageView& out, const ImageView& src, const Rect& band,
                 Image::Progress& progress, const float* amount, const float* color, int32_t mode);
void TintRenderBand(KernelFormat f, const ImageView& out, const ImageView& src, const Rect& band,
                    Image::Progress& progress, const TintParams& params);

class TintFilter : public Filter {
public:
    TintFilter(const FilterPtr& input, const TintParams& params);

    TintParams params;

    bool Equals(const FilterBase& other) const override;
    int FuseFlags() const override { return 3; }
    bool CanFuseInput() const override { return true; }
    VQ::IP::ProgramSource ProgramSource(Host*, GPGPUContext* context, const PixelFormat&) override;
    VQ::IP::ProgramSource ProgramSourceFor(GpuBackend backend) const;
    void KernelParams(std::vector<KernelParam>& params) override;
    const char* Name() const override;
    void RenderBand(const Rect& band, uint64_t bandIndex, int64_t height) override;
};

} // namespace VQ::IP
