// The soft colour key: a box of normalised (hue, chroma, lightness) colours
// whose membership falls off as a Gaussian outside the box, and the records
// the colour-key and colour-correction kernels share.
//
// Colours here are (H, C, L) triples: hue in turns, chroma / 128, L* / 105.
// Hue bounds may leave [0, 1] so that a box can run the short way round the
// circle; hues are compared relative to the lower hue bound.
#pragma once
#include <cstdint>

#include "ip/core/ImageView.h"

namespace VQ::IP {

struct ColorKeyRange {
    float fgmin[3];
    float fgmax[3];
    // Distance outside the box at which one component alone keys exp(-1/2);
    // anything up to 0.001 (and NaN) acts as 0.001.
    float sigma[3];

    void SetColor(const float colour[3]);
    void AddColor(const float colour[3]);
    void ExcludeColor(const float colour[3]);
    bool operator==(const ColorKeyRange& other) const;
};

// The box spanned by two colours, the hue span at most half a turn.
void MakeColorKeyRange(ColorKeyRange* out, const float a[3], const float b[3], const float sigma[3]);

// One hue-difference step into [-0.5, 0.5]; exactly +-0.5 stay.
inline float WrapHue(float d) { return d < -0.5f ? d + 1.0f : d > 0.5f ? d - 1.0f : d; }

// 1 / max(sigma, 0.001), NaN included: at most 999.99994.
inline float InverseSigma(float s) { return 1.0f / (s > 0.001f ? s : 0.001f); }

struct ColorKeyKernelParams {
    float fgmin[3];
    float fgmax[3];
    float sigma[3];
    float invSigma[3];
    // ColorKeyCC only: hue rotation in turns, chroma factor, lightness factor.
    float cc[3];
};

ColorKeyKernelParams MakeColorKeyKernelParams(const ColorKeyRange& range, const float* cc = nullptr);

// The key of one colour in [0, 1]; colour is overwritten with the three
// scaled distances (dH, dC, dL). A NaN component is at distance 0.
float ColorKeyKey(const ColorKeyKernelParams* params, float colour[3]);
float ColorKeyInvKey(const ColorKeyKernelParams* params, float colour[3]);

// One input as a scalar walker sees it.
struct ColorKeyLayerView {
    Rect rect;
    // The input's pixel at the walk's position; null for an input the mode
    // does not read (such an input need not hold pixels at all).
    uint8_t* pixel;
    int64_t rowStride;
    Rect shift;
};

struct ColorKeyRowContext {
    ColorKeyLayerView in0;
    ColorKeyLayerView in1;
    ColorKeyKernelParams params;
};

// The correction of the colour-correction kernels: a 2x2 matrix in row order
// applied to normalised (a*, b*).
struct CCKernelParams {
    float cc[3];
    float ab[4];
};

CCKernelParams MakeCCKernelParams(const float cc[3]);

struct CCRowContext {
    ColorKeyLayerView in;
    CCKernelParams params;
};

// The part of requested that the view's layer covers (rect less shift); not
// normalised when empty.
Rect* ClipRectToLayer(const ColorKeyLayerView* view, Rect* out, const Rect* requested);

// The modes of the two colour-key nodes.
enum class ColorKeyMode : int {
    ColorKey = 0,
    ColorKeyInv,
    ColorKeyMask,
    ColorKeyMaskInv,
    ColorKeyMaskAlpha,
    ColorKeyMaskAlphaInv,
    ColorKeyCC,
    ColorKeyCCInv,
};
inline constexpr int kColorKeyModeCount = 8;
const char* ColorKeyModeName(ColorKeyMode mode);

// One value into the three colour channels of out, the alpha copied bit for
// bit from src's alpha. Alpha-first stores write channel 0 first and
// alpha-last stores copy channel 3 last, so out may be src. The integer stores
// keep the low 8 or 16 bits of value: callers pass it in range.
void StoreGreyKeepAlpha_FAlphaFirst(void* out, const void* src, float value);
void StoreGreyKeepAlpha_8AlphaFirst(void* out, const void* src, int32_t value);
void StoreGreyKeepAlpha_16AlphaFirst(void* out, const void* src, int32_t value);
void StoreGreyKeepAlpha_FAlphaLast(void* out, const void* src, float value);
void StoreGreyKeepAlpha_16AlphaLast(void* out, const void* src, int32_t value);

} // namespace VQ::IP
