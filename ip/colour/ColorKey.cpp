// Key ranges, the key of one colour, and the grey pixel stores that the
// colour-key and mask kernels share.
#include "ip/colour/ColorKey.h"

#include <cmath>
#include <cstring>

namespace VQ::IP {

// Sorts each component of the two colours into a lower and an upper bound, then corrects the hue
// pair for the circle.
void MakeColorKeyRange(ColorKeyRange* out, const float a[3], const float b[3], const float sigma[3])
{
    for (int i = 0; i < 3; ++i) {
        out->fgmin[i] = a[i] > b[i] ? b[i] : a[i];
        out->fgmax[i] = b[i] > a[i] ? b[i] : a[i];
    }
    // Two hues more than half a turn apart span the other way round.
    float span = WrapHue(out->fgmax[0] - out->fgmin[0]);
    // Hues 0.9 and 0.1 first sort to 0.1..0.9, a span of 0.8 that wraps to -0.2. The upper bound
    // becomes -0.1, and the swap below leaves the box -0.1..0.1, which runs through 0.
    out->fgmax[0] = out->fgmin[0] + span;
    if (out->fgmin[0] > out->fgmax[0]) {
        float t = out->fgmin[0];
        out->fgmin[0] = out->fgmax[0];
        out->fgmax[0] = t;
    }
    for (int i = 0; i < 3; ++i)
        out->sigma[i] = sigma[i];
}

// Shrinks the box to a single point and leaves sigma as it was.
void ColorKeyRange::SetColor(const float colour[3])
{
    for (int i = 0; i < 3; ++i)
        fgmin[i] = fgmax[i] = colour[i];
}

// Widens the box just enough to contain the colour, so the bounds must already be set. The hue is
// first moved to within half a turn of the lower bound: with the box 0.1..0.2, hue 0.95 becomes
// -0.05 and lowers fgmin. A NaN component changes nothing.
void ColorKeyRange::AddColor(const float colour[3])
{
    float h = fgmin[0] + WrapHue(colour[0] - fgmin[0]);
    if (fgmin[0] > h)
        fgmin[0] = h;
    else if (h > fgmax[0])
        fgmax[0] = h;
    for (int i = 1; i < 3; ++i) {
        if (colour[i] < fgmin[i])
            fgmin[i] = colour[i];
        else if (colour[i] > fgmax[i])
            fgmax[i] = colour[i];
    }
}

// Works on each component separately and cuts only where the colour lies strictly between the
// bounds. The nearer bound moves to the colour, which keeps the larger part: in 0.2..0.8 the value
// 0.3 raises fgmin to 0.3. A tie lowers fgmax.
void ColorKeyRange::ExcludeColor(const float colour[3])
{
    for (int i = 0; i < 3; ++i) {
        float x = i == 0 ? fgmin[0] + WrapHue(colour[0] - fgmin[0]) : colour[i];
        if (!(fgmin[i] < x && x < fgmax[i]))
            continue;
        if (fgmax[i] - x > x - fgmin[i])
            fgmin[i] = x;
        else
            fgmax[i] = x;
    }
}

// Compares the stored numbers exactly. Two hue boxes a whole turn apart are therefore different,
// as is any range that holds a NaN.
bool ColorKeyRange::operator==(const ColorKeyRange& o) const
{
    for (int i = 0; i < 3; ++i)
        if (!(sigma[i] == o.sigma[i]))
            return false;
    for (int i = 0; i < 3; ++i)
        if (!(fgmin[i] == o.fgmin[i]) || !(fgmax[i] == o.fgmax[i]))
            return false;
    return true;
}

// A null cc gives the identity correction {0, 1, 1}. The reciprocal of sigma is computed once here
// so that the pixel loop can multiply instead of divide.
ColorKeyKernelParams MakeColorKeyKernelParams(const ColorKeyRange& range, const float* cc)
{
    ColorKeyKernelParams p;
    for (int i = 0; i < 3; ++i) {
        p.fgmin[i] = range.fgmin[i];
        p.fgmax[i] = range.fgmax[i];
        p.sigma[i] = range.sigma[i];
        p.invSigma[i] = InverseSigma(range.sigma[i]);
        p.cc[i] = cc ? cc[i] : (i == 0 ? 0.0f : 1.0f);
    }
    return p;
}

namespace {
// Signed distance outside [lo, hi] in units of sigma; NaN fails both tests.
inline float Distance(float v, float lo, float hi, float inv)
{
    if (v < lo)
        return (v - lo) * inv;
    if (v > hi)
        return (v - hi) * inv;
    return 0.0f;
}
} // namespace

// The hue is brought near the lower bound before the test: for a box 0.9..1.1, hue 0.05 becomes
// 1.05 and counts as inside.
float ColorKeyKey(const ColorKeyKernelParams* p, float colour[3])
{
    float h = p->fgmin[0] + WrapHue(colour[0] - p->fgmin[0]);
    float dH = Distance(h, p->fgmin[0], p->fgmax[0], p->invSigma[0]);
    float dC = Distance(colour[1], p->fgmin[1], p->fgmax[1], p->invSigma[1]);
    float dL = Distance(colour[2], p->fgmin[2], p->fgmax[2], p->invSigma[2]);
    colour[0] = dH;
    colour[1] = dC;
    colour[2] = dL;
    // Inside the box all distances are 0 and the key is 1. A single component two sigmas outside
    // gives exp(-2), about 0.135. Squaring drops the sign, which stays available in colour.
    return std::exp((-dL * dL * 0.5f - dC * dC * 0.5f) - dH * dH * 0.5f);
}

// Overwrites colour with the distances just as ColorKeyKey does.
float ColorKeyInvKey(const ColorKeyKernelParams* p, float colour[3]) { return 1.0f - ColorKeyKey(p, colour); }

// The rows are (k cos, -k sin) and (k sin, k cos), so hue 0.25 with k = 1 maps (1, 0) to (0, 1).
CCKernelParams MakeCCKernelParams(const float cc[3])
{
    CCKernelParams p;
    for (int i = 0; i < 3; ++i)
        p.cc[i] = cc[i];
    float theta = (cc[0] + cc[0]) * 3.1415927f;
    float c = std::cos(theta), s = std::sin(theta), k = cc[1];
    p.ab[0] = k * c;
    p.ab[1] = -s * k;
    p.ab[2] = k * s;
    p.ab[3] = k * c;
    return p;
}

// The clip is computed before *out is written, so out and requested may be the same rectangle.
Rect* ClipRectToLayer(const ColorKeyLayerView* view, Rect* out, const Rect* requested)
{
    KernelView v;
    v.rect = view->rect;
    v.offset = view->shift;
    Rect c = ClipViewRect(v, *requested);
    *out = *requested;
    IntersectRect(*out, c);
    return out;
}

// The names stand in the order of the enum values, so a new mode must be added at the same place
// in both and in kColorKeyModeCount. Values outside the range give an empty string.
const char* ColorKeyModeName(ColorKeyMode mode)
{
    static const char* const names[] = {"ColorKey",          "ColorKeyInv",          "ColorKeyMask", "ColorKeyMaskInv",
                                        "ColorKeyMaskAlpha", "ColorKeyMaskAlphaInv", "ColorKeyCC",   "ColorKeyCCInv"};
    int i = static_cast<int>(mode);
    return i >= 0 && i < kColorKeyModeCount ? names[i] : "";
}

namespace {
// S is the channel type and V the type of the incoming value. The alpha goes through memmove
// because out and src may be the same pixel, where memcpy would be undefined; copying bytes also
// avoids any alignment requirement.
template <class S, class V>
inline void StoreGrey(void* out, const void* src, V value, bool alphaFirst)
{
    auto* o = static_cast<uint8_t*>(out);
    const auto* s = static_cast<const uint8_t*>(src);
    S v = static_cast<S>(value);
    if (alphaFirst) {
        std::memmove(o, s, sizeof(S));
        for (int c = 1; c < 4; ++c)
            std::memcpy(o + c * sizeof(S), &v, sizeof(S));
    } else {
        for (int c = 0; c < 3; ++c)
            std::memcpy(o + c * sizeof(S), &v, sizeof(S));
        std::memmove(o + 3 * sizeof(S), s + 3 * sizeof(S), sizeof(S));
    }
}
} // namespace

void StoreGreyKeepAlpha_FAlphaFirst(void* out, const void* src, float value) { StoreGrey<float>(out, src, value, true); }
// The mask wraps instead of saturating: 300 stores 44 and -1 stores 255.
void StoreGreyKeepAlpha_8AlphaFirst(void* out, const void* src, int32_t value)
{
    StoreGrey<uint8_t>(out, src, static_cast<uint32_t>(value) & 0xFFu, true);
}
void StoreGreyKeepAlpha_16AlphaFirst(void* out, const void* src, int32_t value)
{
    StoreGrey<uint16_t>(out, src, static_cast<uint32_t>(value) & 0xFFFFu, true);
}
void StoreGreyKeepAlpha_FAlphaLast(void* out, const void* src, float value) { StoreGrey<float>(out, src, value, false); }
void StoreGreyKeepAlpha_16AlphaLast(void* out, const void* src, int32_t value)
{
    StoreGrey<uint16_t>(out, src, static_cast<uint32_t>(value) & 0xFFFFu, false);
}

} // namespace VQ::IP
