// Pixel kernels of the levels family: a linear map y = s * x + o of the
// colour channels, optionally preceded by a power curve and followed by a
// clamp to [0, 1], in every kernel format. Alpha is copied unchanged.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

// The four map variants; also the GPU kernel names.
enum class BalanceKernel : int { Balance = 0, BalanceClamp, BalanceGamma, BalanceGammaClamp };

const char* BalanceKernelName(BalanceKernel k);
inline bool IsGammaKernel(BalanceKernel k) { return k == BalanceKernel::BalanceGamma || k == BalanceKernel::BalanceGammaClamp; }
inline bool IsClampKernel(BalanceKernel k) { return k == BalanceKernel::BalanceClamp || k == BalanceKernel::BalanceGammaClamp; }

// The variant for a gamma and a clamp flag (a NaN gamma is a gamma curve).
inline BalanceKernel BalanceKernelFor(float gamma, bool clamp)
{
    bool plain = gamma == 1.0f;
    if (clamp)
        return plain ? BalanceKernel::BalanceClamp : BalanceKernel::BalanceGammaClamp;
    return plain ? BalanceKernel::Balance : BalanceKernel::BalanceGamma;
}

// 1 / gamma with gamma taken as 0.001 when it is not above that (NaN too).
inline float BalanceExponent(float gamma)
{
    float g = gamma > 0.001f ? gamma : 0.001f;
    return 1.0f / g;
}

// Map parameters, elements in the order R, G, B, A. The alpha element is
// never applied.
struct BalanceParams {
    float scale[4] = {1, 1, 1, 1};
    float offset[4] = {0, 0, 0, 0};
    float exponent = 1.0f;

    static BalanceParams Uniform(float s, float o, float e = 1.0f)
    {
        BalanceParams p;
        for (int i = 0; i < 3; ++i) {
            p.scale[i] = s;
            p.offset[i] = o;
        }
        p.exponent = e;
        return p;
    }
};

// The generic build: every pixel of region, read from src at the same
// position; progress after each row whose offset from the top is a multiple
// of 32. The caller guarantees that src covers region.
void BalanceRowGeneric(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src, const Rect& region,
                       const BalanceParams& params, Image::Progress& progress);

// The instruction-set builds, tried in the order of the feature word. They
// answer false when no build of theirs takes the band, and the generic build
// runs.
bool BalanceRowSimd(CpuFeatures features, KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src,
                    const Rect& region, const BalanceParams& params, Image::Progress& progress);

// One build's run over a band: the entry of the format and variant (the
// uniform form when R, G and B share their parameters). Always true.
bool BalanceRunSse41(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src, const Rect& band,
                     const BalanceParams& params, Image::Progress& progress);
bool BalanceRunSse2(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src, const Rect& band,
                    const BalanceParams& params, Image::Progress& progress);

// One band: the instruction-set build the feature word allows, else the
// generic build.
void BalanceRenderBand(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src, const Rect& region,
                       const BalanceParams& params, Image::Progress& progress);

} // namespace VQ::IP
