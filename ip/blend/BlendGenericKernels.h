// The generic (scalar) blend arithmetic and row walk, written once as
// templates over the pixel format and the mode.
//
// Every step is single-precision float in the order written: the integer
// results are truncated, so the last bit of each operation shows. Integer
// colours are composited in stored units and only the alphas normalised; the
// channel functions work on 0..1. Float pixels are stored unrounded and
// unclamped; integer stores round half up (floor(x + 0.5)) and saturate to
// the channel's range (a NaN to its lower bound).
//
// Include only from translation units built without instruction-set flags:
// the templates instantiated here must not meet copies compiled for another
// instruction set at link time.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ip/blend/BlendMode.h"
#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/blend/BlendPixel.h"
#include "ip/blend/BlendRow.h"

namespace VQ::IP::BlendGeneric {

// The per-pixel steps are small and called once per pixel: always inlined
// into the row walk.
#define VELURA_BLEND_INLINE inline __attribute__((always_inline))

// ---- sample conversions -----------------------------------------------------

// The lower and upper limit of each integer depth, as floats. Defined in
// another translation unit, so that here they are values read at run time:
// with constant limits the compiler folds the float-to-integer conversion
// into the two selects and spends three vector operations on each, where a
// run-time limit gives one minimum or maximum instruction.
extern const float kBlendRangeU8[2], kBlendRangeS16[2], kBlendRangeU15[2], kBlendRangeU16[2];

template <Depth D>
inline const float* BlendRangeOf()
{
    if constexpr (D == Depth::U8)
        return kBlendRangeU8;
    else if constexpr (D == Depth::S16)
        return kBlendRangeS16;
    else if constexpr (D == Depth::U15)
        return kBlendRangeU15;
    else
        return kBlendRangeU16;
}

template <Depth D>
struct Conv {
    using DT = DepthTraits<D>;
    using Sample = typename DT::Sample;
    static constexpr bool isFloat = DT::isFloat;
    static constexpr float W = static_cast<float>(DT::white);
    // A sample as the kernels hold it: float pixels as they are, integer
    // samples widened to 32 bits, so that a run of pixels vectorises in
    // lanes as wide as the float arithmetic on them. A lane holds a value of
    // the channel's range only (loaded or saturated), never more.
    using Lane = std::conditional_t<isFloat, Sample, int32_t>;

    // A stored value (as float) on the 0..1 scale: a true division by 255 and
    // 65535, an exact power of two for the 16-bit encodings with 0x4000 and
    // 0x8000 as white.
    static float Unit(float v)
    {
        if constexpr (D == Depth::U8 || D == Depth::U16)
            return v / W;
        else if constexpr (D == Depth::S16)
            return v * 0x1p-14f;
        else if constexpr (D == Depth::U15)
            return v * 0x1p-15f;
        else
            return v;
    }

    // A sample on the 0..1 scale.
    static float UnitOf(Lane v) { return Unit(static_cast<float>(v)); }

    // trunc(t) kept in the channel's range; a NaN stores the lower bound.
    // The limits are applied first, as a maximum then a minimum: any t in
    // (lo - 1, lo] or [hi, hi + 1) truncates to the limit anyway, and a NaN
    // fails the first comparison and takes the lower bound.
    static Lane Saturate(float t)
    {
        if constexpr (isFloat) {
            return t;
        } else {
            const float lo = BlendRangeOf<D>()[0], hi = BlendRangeOf<D>()[1];
            t = t > lo ? t : lo;
            t = t < hi ? t : hi;
            return static_cast<int32_t>(t);
        }
    }
    // floor(t) kept in the channel's range: the truncation, one lower where
    // it moved a negative value up.
    static Lane SaturateFloor(float t)
    {
        const float lo = BlendRangeOf<D>()[0], hi = BlendRangeOf<D>()[1];
        t = t > lo ? t : lo;
        t = t < hi ? t : hi;
        const int32_t i = static_cast<int32_t>(t);
        return i - (static_cast<float>(i) > t ? 1 : 0);
    }
    // A colour in stored units, rounded half up: floor(x + 0.5). Signed
    // samples need the floor, not the truncation, or every negative value
    // would move up by one even where nothing is laid over it.
    static Lane Round(float x)
    {
        if constexpr (isFloat)
            return x;
        else if constexpr (D == Depth::S16)
            return SaturateFloor(x + 0.5f);
        else
            return Saturate(x + 0.5f);
    }
    // A 0..1 value, rounded half up: floor(y * W + 0.5).
    static Lane RoundUnit(float y)
    {
        if constexpr (isFloat)
            return y;
        else
            return Round(y * W);
    }
    // A colour in stored units, truncated without the half (Replace).
    static Lane Trunc(float x) { return Saturate(x); }
    // The clamped applier: y * W limited to the range (a NaN to the lower
    // bound) and truncated, with no half added.
    static Lane ClampUnit(float y)
    {
        if constexpr (isFloat)
            return y;
        else
            return Saturate(y * W);
    }
};

// The opacity of a row kernel and the source alpha it makes of a stored
// alpha: the product first, then the normalisation.
template <Depth D>
struct Opacity {
    using C = Conv<D>;
    float o;
    explicit Opacity(float opacity) : o(opacity) {}
    float SourceAlpha(typename C::Lane sa) const { return C::Unit(static_cast<float>(sa) * o); }
};

template <class S>
struct Px {
    S c[4];
};

template <KernelFormat F>
struct Fmt {
    using T = FormatTraits<F>;
    using C = Conv<T::depth>;
    using Sample = typename T::Sample;
    using Lane = typename C::Lane;
    using P = Px<Lane>;
    static constexpr int R = T::R, G = T::G, B = T::B, A = T::A;
    static constexpr int kPixelBytes = T::pixelBytes;
    static_assert(sizeof(Sample) * 4 == kPixelBytes);

    static float V(Lane v) { return static_cast<float>(v); }
    // Written so that the compiler can vectorise a run of pixels: 8-bit
    // pixels as one little-endian word split by shifts, wider samples one by
    // one (four interleaved streams).
    static P Load(const uint8_t* p)
    {
        P x;
        if constexpr (sizeof(Sample) == 1) {
            uint32_t w;
            std::memcpy(&w, p, 4);
            for (int k = 0; k < 4; ++k)
                x.c[k] = static_cast<Lane>((w >> (8 * k)) & 0xFFu);
        } else {
            for (int k = 0; k < 4; ++k) {
                Sample v;
                std::memcpy(&v, p + k * sizeof(Sample), sizeof(Sample));
                x.c[k] = static_cast<Lane>(v);
            }
        }
        return x;
    }
    // Every lane already lies in the sample's range, so narrowing keeps it.
    static void Store(uint8_t* p, const P& x)
    {
        if constexpr (sizeof(Sample) == 1) {
            uint32_t w = 0;
            for (int k = 0; k < 4; ++k)
                w |= static_cast<uint32_t>(x.c[k]) << (8 * k);
            std::memcpy(p, &w, 4);
        } else {
            for (int k = 0; k < 4; ++k) {
                const Sample v = static_cast<Sample>(x.c[k]);
                std::memcpy(p + k * sizeof(Sample), &v, sizeof(Sample));
            }
        }
    }
};

// ---- the alpha terms shared by the compositing modes --------------------------

struct Alphas {
    float as, ab, ao, f;
};
// as is the source alpha times the opacity, the product formed before it is
// normalised; ao the union alpha; f the source's share of it.
inline Alphas CompositeAlphas(float as, float ab)
{
    Alphas a;
    a.as = as;
    a.ab = ab;
    a.ao = (a.as + a.ab) - a.as * a.ab;
    // The quotient is formed either way (IEEE, no trap) so that the choice
    // is a select, not a branch.
    const float q = a.as / a.ao;
    a.f = a.ao > 0.0f ? q : a.as;
    return a;
}

// Lays the blended pixel t (colour B, alpha the source's) over the backdrop:
// B stands in for the source colour as far as the backdrop is opaque, and the
// result moves from the backdrop toward that colour by f.
template <KernelFormat F>
VELURA_BLEND_INLINE typename Fmt<F>::P BlendCompositePixel(const typename Fmt<F>::P& b, const typename Fmt<F>::P& s,
                                    const typename Fmt<F>::P& t, const Opacity<Fmt<F>::T::depth>& o)
{
    using X = Fmt<F>;
    using C = typename X::C;
    const Alphas a = CompositeAlphas(o.SourceAlpha(t.c[X::A]), C::UnitOf(b.c[X::A]));
    typename X::P out;
    for (int k : {X::R, X::G, X::B}) {
        float u = (X::V(t.c[k]) - X::V(s.c[k])) * a.ab + X::V(s.c[k]);
        float x = (u - X::V(b.c[k])) * a.f + X::V(b.c[k]);
        out.c[k] = C::Round(x);
    }
    out.c[X::A] = C::RoundUnit(a.ao);
    return out;
}

// Multiply of two 8-bit samples, rounded: the product over 255, rounded half
// up, in integer steps. For every pair of samples this is the value that the
// float form gives, trunc((b / 255) * (s / 255) * 255 + 0.5): the exact
// quotient is never within 1/510 of a half, far beyond the float error.
// The product is formed in float, where it is exact (below 2^16), because
// the baseline instruction set has no 32-bit integer vector multiply.
inline int32_t BlendMultiply8(int32_t b, int32_t s)
{
    const int32_t x = static_cast<int32_t>(static_cast<float>(b) * static_cast<float>(s)) + 128;
    return (x + (x >> 8)) >> 8;
}

// The blended pixel of a separable mode: fn on each colour channel of
// (first, second) on the 0..1 scale, alpha the second pixel's.
// Multiply8: the integer form of Multiply on 8-bit samples, fn unused.
enum class Apply { Plain, Clamped, Multiply8 };
template <KernelFormat F, float (*Fn)(float, float), Apply How>
VELURA_BLEND_INLINE typename Fmt<F>::P ApplyChannelsAs(const typename Fmt<F>::P& first,
                                                       const typename Fmt<F>::P& second)
{
    using X = Fmt<F>;
    using C = typename X::C;
    typename X::P t;
    for (int k : {X::R, X::G, X::B}) {
        if constexpr (How == Apply::Multiply8) {
            static_assert(X::T::depth == Depth::U8);
            t.c[k] = BlendMultiply8(first.c[k], second.c[k]);
        } else {
            float y = Fn(C::UnitOf(first.c[k]), C::UnitOf(second.c[k]));
            t.c[k] = How == Apply::Clamped ? C::ClampUnit(y) : C::RoundUnit(y);
        }
    }
    t.c[X::A] = second.c[X::A];
    return t;
}
// Each channel rounded half up...
template <KernelFormat F, float (*Fn)(float, float)>
VELURA_BLEND_INLINE typename Fmt<F>::P BlendApplyChannels(const typename Fmt<F>::P& first,
                                                          const typename Fmt<F>::P& second)
{
    return ApplyChannelsAs<F, Fn, Apply::Plain>(first, second);
}
// ...or limited to the range and truncated (Add, Subtract, Divide leave 0..1).
template <KernelFormat F, float (*Fn)(float, float)>
VELURA_BLEND_INLINE typename Fmt<F>::P BlendApplyChannelsClamped(const typename Fmt<F>::P& first,
                                                                 const typename Fmt<F>::P& second)
{
    return ApplyChannelsAs<F, Fn, Apply::Clamped>(first, second);
}

template <KernelFormat F>
VELURA_BLEND_INLINE BlendColorF UnitColor(const typename Fmt<F>::P& p)
{
    using X = Fmt<F>;
    using C = typename X::C;
    return {C::UnitOf(p.c[X::R]), C::UnitOf(p.c[X::G]), C::UnitOf(p.c[X::B]), C::UnitOf(p.c[X::A])};
}

// ---- the per-pixel operator of each mode --------------------------------------

enum class Kind {
    Normal,
    Separable,
    SeparableClamped,
    SeparableExchanged,
    Darken,
    Lighten,
    SoftLight,
    ClassicColorBurn,
    ClassicColorDodge,
    ClassicDifference,
    ColorPick,
    NonSeparable,
    StencilAlpha,
    StencilLuma,
    SilhouetteAlpha,
    SilhouetteLuma,
    AlphaAdd,
    LuminescentPremul,
    Replace,
};

template <int M>
struct ModeTraits;
#define VELURA_BLEND_MODE(MODE, KIND, FN)                                                                            \
    template <>                                                                                                      \
    struct ModeTraits<MODE> {                                                                                        \
        static constexpr Kind kind = Kind::KIND;                                                                     \
        static constexpr float (*channel)(float, float) = FN;                                                        \
    }
VELURA_BLEND_MODE(kBlendNormal, Normal, nullptr);
VELURA_BLEND_MODE(kBlendDarken, Darken, nullptr);
VELURA_BLEND_MODE(kBlendMultiply, Separable, BlendChannel_Multiply);
VELURA_BLEND_MODE(kBlendColorBurn, Separable, BlendChannel_ColorBurn);
VELURA_BLEND_MODE(kBlendClassicColorBurn, ClassicColorBurn, nullptr);
VELURA_BLEND_MODE(kBlendLinearBurn, Separable, BlendChannel_LinearBurn);
VELURA_BLEND_MODE(kBlendDarkerColor, ColorPick, nullptr);
VELURA_BLEND_MODE(kBlendAdd, SeparableClamped, BlendChannel_Add);
VELURA_BLEND_MODE(kBlendLighten, Lighten, nullptr);
VELURA_BLEND_MODE(kBlendScreen, Separable, BlendChannel_Screen);
VELURA_BLEND_MODE(kBlendColorDodge, Separable, BlendChannel_ColorDodge);
VELURA_BLEND_MODE(kBlendClassicColorDodge, ClassicColorDodge, nullptr);
VELURA_BLEND_MODE(kBlendLinearDodge, Separable, BlendChannel_LinearDodge);
VELURA_BLEND_MODE(kBlendLighterColor, ColorPick, nullptr);
VELURA_BLEND_MODE(kBlendOverlay, Separable, BlendChannel_Overlay);
VELURA_BLEND_MODE(kBlendSoftLight, SoftLight, nullptr);
VELURA_BLEND_MODE(kBlendHardLight, SeparableExchanged, BlendChannel_Overlay);
VELURA_BLEND_MODE(kBlendLinearLight, Separable, BlendChannel_LinearLight);
VELURA_BLEND_MODE(kBlendVividLight, Separable, BlendChannel_VividLight);
VELURA_BLEND_MODE(kBlendPinLight, Separable, BlendChannel_PinLight);
VELURA_BLEND_MODE(kBlendHardMix, Separable, BlendChannel_HardMix);
VELURA_BLEND_MODE(kBlendDifference, Separable, BlendChannel_Difference);
VELURA_BLEND_MODE(kBlendClassicDifference, ClassicDifference, nullptr);
VELURA_BLEND_MODE(kBlendExclusion, Separable, BlendChannel_Exclusion);
VELURA_BLEND_MODE(kBlendSubtract, SeparableClamped, BlendChannel_Subtract);
VELURA_BLEND_MODE(kBlendDivide, SeparableClamped, BlendChannel_Divide);
VELURA_BLEND_MODE(kBlendHue, NonSeparable, nullptr);
VELURA_BLEND_MODE(kBlendSaturation, NonSeparable, nullptr);
VELURA_BLEND_MODE(kBlendColor, NonSeparable, nullptr);
VELURA_BLEND_MODE(kBlendLuminosity, NonSeparable, nullptr);
VELURA_BLEND_MODE(kBlendStencilAlpha, StencilAlpha, nullptr);
VELURA_BLEND_MODE(kBlendStencilLuma, StencilLuma, nullptr);
VELURA_BLEND_MODE(kBlendSilhouetteAlpha, SilhouetteAlpha, nullptr);
VELURA_BLEND_MODE(kBlendSilhouetteLuma, SilhouetteLuma, nullptr);
VELURA_BLEND_MODE(kBlendAlphaAdd, AlphaAdd, nullptr);
VELURA_BLEND_MODE(kBlendLuminescentPremul, LuminescentPremul, nullptr);
VELURA_BLEND_MODE(kBlendAverage, Separable, BlendChannel_Average);
VELURA_BLEND_MODE(kBlendNegation, Separable, BlendChannel_Negation);
VELURA_BLEND_MODE(kBlendReflect, Separable, BlendChannel_Reflect);
VELURA_BLEND_MODE(kBlendGlow, SeparableExchanged, BlendChannel_Reflect);
VELURA_BLEND_MODE(kBlendPhoenix, Separable, BlendChannel_Phoenix);
VELURA_BLEND_MODE(kBlendReplace, Replace, nullptr);
#undef VELURA_BLEND_MODE

// The luma the Stencil and Silhouette modes weigh the source by, in stored
// units, with the decimal weights.
template <KernelFormat F>
inline float SourceLuma(const typename Fmt<F>::P& s)
{
    using X = Fmt<F>;
    return (X::V(s.c[X::R]) * 0.3f + X::V(s.c[X::G]) * 0.59f) + X::V(s.c[X::B]) * 0.11f;
}

// The output pixel of mode M for backdrop b, source s and opacity o.
template <KernelFormat F, int M>
VELURA_BLEND_INLINE typename Fmt<F>::P BlendPixelGeneric(const typename Fmt<F>::P& b, const typename Fmt<F>::P& s,
                                            const Opacity<Fmt<F>::T::depth>& opacity)
{
    const float o = opacity.o;
    using X = Fmt<F>;
    using C = typename X::C;
    using P = typename X::P;
    constexpr Kind kind = ModeTraits<M>::kind;
    constexpr int kR = X::R, kG = X::G, kB = X::B, kA = X::A;
    P out;

    if constexpr (kind == Kind::Separable && M == kBlendMultiply && X::T::depth == Depth::U8) {
        // Four divisions fewer per channel, and the same result.
        return BlendCompositePixel<F>(b, s, ApplyChannelsAs<F, ModeTraits<M>::channel, Apply::Multiply8>(b, s),
                                      opacity);
    } else if constexpr (kind == Kind::Separable) {
        return BlendCompositePixel<F>(b, s, BlendApplyChannels<F, ModeTraits<M>::channel>(b, s), opacity);
    } else if constexpr (kind == Kind::SeparableClamped) {
        return BlendCompositePixel<F>(b, s, BlendApplyChannelsClamped<F, ModeTraits<M>::channel>(b, s), opacity);
    } else if constexpr (kind == Kind::SeparableExchanged) {
        // The source first; the applier leaves the backdrop's alpha, which
        // the source's replaces.
        P t = BlendApplyChannels<F, ModeTraits<M>::channel>(s, b);
        t.c[kA] = s.c[kA];
        return BlendCompositePixel<F>(b, s, t, opacity);
    } else if constexpr (kind == Kind::ColorPick) {
        // The weighted sum of the channel differences, not two lumas.
        float d = ((X::V(s.c[kR]) - X::V(b.c[kR])) * 0.3f + (X::V(s.c[kG]) - X::V(b.c[kG])) * 0.59f) +
                  (X::V(s.c[kB]) - X::V(b.c[kB])) * 0.11f;
        bool backdrop = M == kBlendDarkerColor ? d > 0.0f : d < 0.0f;
        P t = backdrop ? b : s;
        t.c[kA] = s.c[kA];
        return BlendCompositePixel<F>(b, s, t, opacity);
    } else if constexpr (kind == Kind::NonSeparable) {
        const BlendColorF cb = UnitColor<F>(b), cs = UnitColor<F>(s);
        BlendColorF m;
        if constexpr (M == kBlendHue)
            m = BlendSetLumInline(BlendSetSatInline(cs, BlendSat(cb)), BlendLum(cb));
        else if constexpr (M == kBlendSaturation)
            m = BlendSetLumInline(BlendSetSatInline(cb, BlendSat(cs)), BlendLum(cb));
        else if constexpr (M == kBlendColor)
            m = BlendSetLumInline(cs, BlendLum(cb));
        else
            m = BlendSetLumInline(cb, BlendLum(cs));
        P t;
        t.c[kR] = C::RoundUnit(m.r);
        t.c[kG] = C::RoundUnit(m.g);
        t.c[kB] = C::RoundUnit(m.b);
        t.c[kA] = s.c[kA];
        return BlendCompositePixel<F>(b, s, t, opacity);
    } else if constexpr (kind == Kind::StencilAlpha || kind == Kind::StencilLuma || kind == Kind::SilhouetteAlpha ||
                         kind == Kind::SilhouetteLuma) {
        // Only the backdrop's alpha changes; its colour is copied bit for bit.
        const float sa = opacity.SourceAlpha(s.c[kA]);
        const float ab = C::UnitOf(b.c[kA]);
        float m = sa;
        if constexpr (kind == Kind::StencilLuma || kind == Kind::SilhouetteLuma)
            m = C::Unit(SourceLuma<F>(s)) * sa;
        if constexpr (kind == Kind::SilhouetteAlpha || kind == Kind::SilhouetteLuma)
            m = 1.0f - m;
        out = b;
        out.c[kA] = C::RoundUnit(m * ab);
        return out;
    } else if constexpr (kind == Kind::Replace) {
        for (int k : {kR, kG, kB})
            out.c[k] = C::Trunc((X::V(s.c[k]) - X::V(b.c[k])) * o + X::V(b.c[k]));
        out.c[kA] = s.c[kA];
        return out;
    } else if constexpr (kind == Kind::ClassicColorBurn || kind == Kind::ClassicColorDodge ||
                         kind == Kind::ClassicDifference) {
        // Colours weighted by their alphas; here the source alpha is
        // normalised before the opacity multiplies it.
        const float as = C::UnitOf(s.c[kA]) * o;
        const float ab = C::UnitOf(b.c[kA]);
        const float ao = (as + ab) - as * ab;
        const float inv = 1.0f / ao;
        const float r = ao > 0.0f ? inv : 0.0f;
        for (int k : {kR, kG, kB}) {
            const float cb = C::UnitOf(b.c[k]), cs = C::UnitOf(s.c[k]);
            float v;
            if constexpr (kind == Kind::ClassicColorBurn)
                v = BlendClassicColorBurn(cb, cs, as, ab, ao, r);
            else if constexpr (kind == Kind::ClassicColorDodge)
                v = BlendClassicColorDodge(cb, cs, as, ab, ao, r);
            else
                v = BlendClassicDifference(cb, cs, as, ab, ao, r);
            out.c[k] = C::RoundUnit(v);
        }
        out.c[kA] = C::RoundUnit(ao);
        return out;
    } else {
        // Normal, AlphaAdd, LuminescentPremul, Darken, Lighten and SoftLight
        // fold the alphas in themselves.
        const float as = opacity.SourceAlpha(s.c[kA]);
        const float ab = C::UnitOf(b.c[kA]);
        float ao;
        if constexpr (kind == Kind::AlphaAdd) {
            float sum = ab + as;
            ao = 1.0f < sum ? 1.0f : sum;
        } else {
            ao = (as + ab) - as * ab;
        }
        const float q = as / ao, inv = 1.0f / ao;
        const float f = ao > 0.0f ? q : as;
        for (int k : {kR, kG, kB}) {
            const float vb = X::V(b.c[k]), vs = X::V(s.c[k]);
            if constexpr (kind == Kind::Normal || kind == Kind::AlphaAdd) {
                out.c[k] = C::Round((vs - vb) * f + vb);
            } else if constexpr (kind == Kind::LuminescentPremul) {
                // The source colour counts as premultiplied: it enters with
                // 1 / ao, not scaled by its alpha or the opacity.
                float r = ao > 0.0f ? inv : 0.0f;
                float w = ao > 0.0f ? 1.0f - as * r : 1.0f - as;
                out.c[k] = C::Round(vb * w + vs * r);
            } else if constexpr (kind == Kind::Lighten) {
                // The backdrop laid over black by its own alpha.
                float m = BlendMax(vb * ab, vs);
                out.c[k] = C::Round((m - vb) * f + vb);
            } else if constexpr (kind == Kind::Darken) {
                // The backdrop laid over white by its own alpha.
                const float cb = C::UnitOf(b.c[k]), cs = C::UnitOf(s.c[k]);
                float m = BlendMin((cb - 1.0f) * ab + 1.0f, cs);
                out.c[k] = C::RoundUnit((m - cb) * f + cb);
            } else {
                static_assert(kind == Kind::SoftLight);
                out.c[k] = C::RoundUnit(BlendSoftLightChannelInline(C::UnitOf(b.c[k]), C::UnitOf(s.c[k]), ab, f));
            }
        }
        out.c[kA] = C::RoundUnit(ao);
        return out;
    }
}

// ---- the row walk ---------------------------------------------------------------

using BlendWalk::Address;
using BlendWalk::At;
using BlendWalk::Covers;
using BlendWalk::Narrow;
using BlendWalk::Step;

// Writes every pixel of band from the two views of ctx, whose pixel pointers
// stand on the band's top-left position. Where both layers cover the band the
// pixels are read straight; around that, each position is tested and a layer
// that does not cover it reads its outside pixel. Progress is reported after
// every 32nd row of the band, starting with the first.
template <KernelFormat F, class Ctx, class StepFn>
void BlendRowWalk(const ImageView& out, Ctx& ctx, const Rect& band, Image::Progress& progress, StepFn step)
{
    using X = Fmt<F>;
    constexpr int64_t P = X::kPixelBytes;
    if (band.y1 <= band.y0)
        return;

    const BlendWalk::WalkStart start = BlendWalk::StartWalk(out, ctx, band, P);
    uintptr_t dst = start.dst, pb = start.pb, ps = start.ps;
    const Rect inner = start.inner;
    const int64_t width = start.width, height = start.height;
    const Rect rb = ctx.backdrop.rect, rs = ctx.source.rect;
    const uint8_t* const ob = ctx.backdrop.outside;
    const uint8_t* const os = ctx.source.outside;

    auto tested = [&](int32_t x0, int32_t x1, int32_t y) {
        for (int32_t x = x0; x < x1; ++x) {
            const auto b = X::Load(Covers(rb, x, y) ? At(pb) : ob);
            const auto s = X::Load(Covers(rs, x, y) ? At(ps) : os);
            X::Store(reinterpret_cast<uint8_t*>(dst), step(b, s));
            dst = Step(dst, P);
            pb = Step(pb, P);
            ps = Step(ps, P);
        }
    };

    for (int32_t y = band.y0; y < band.y1; ++y) {
        if (y < inner.y0 || y >= inner.y1) {
            tested(band.x0, band.x1, y);
        } else {
            tested(band.x0, inner.x0, y);
            // Both layers cover this run: no tests, no outside pixels.
            // Indexed, with no early exits, so that the compiler may
            // vectorise it.
            const int32_t n = inner.x1 - inner.x0;
            uint8_t* d = reinterpret_cast<uint8_t*>(dst);
            const uint8_t* b = At(pb);
            const uint8_t* s = At(ps);
            for (int32_t i = 0; i < n; ++i)
                X::Store(d + i * P, step(X::Load(b + i * P), X::Load(s + i * P)));
            dst = Step(dst, P * n);
            pb = Step(pb, P * n);
            ps = Step(ps, P * n);
            tested(inner.x1, band.x1, y);
        }
        BlendWalk::EndRow(dst, pb, ps, out, ctx, width * P, y, band, height, progress);
    }
}

// ---- row kernels and run steps --------------------------------------------------

template <int M>
using ParamsFor = BlendParams;

// The row kernel of mode M in format F.
template <KernelFormat F, int M>
void BlendRowGeneric(const ImageView& out, BlendRowContext<ParamsFor<M>>& ctx, const Rect& band,
                     Image::Progress& progress)
{
    using P = typename Fmt<F>::P;
    const Opacity<Fmt<F>::T::depth> o(ctx.params.opacity4[0]);
    BlendRowWalk<F>(out, ctx, band, progress, [o](const P& b, const P& s) { return BlendPixelGeneric<F, M>(b, s, o); });
}

// A copy of view whose pixel pointer stands on position (x, y) of its layer,
// the coordinate differences widened before they meet the stride.
template <KernelFormat F>
inline BlendLayerView PositionedView(const BlendLayerView& view, int32_t x, int32_t y)
{
    BlendLayerView v;
    BlendLayerView::Copy(v, view);
    const int64_t dy = static_cast<int64_t>(y) - view.rect.y0, dx = static_cast<int64_t>(x) - view.rect.x0;
    v.pixel = reinterpret_cast<uint8_t*>(Step(Address(view.pixel), view.stride * dy + Fmt<F>::kPixelBytes * dx));
    return v;
}

// Builds the row context for the band and runs the row kernel of mode M.
template <KernelFormat F, int M>
void BlendRunGeneric(const ImageView& out, const BlendLayerView& backdrop, const BlendLayerView& source,
                     const Rect& band, const ParamsFor<M>& params, Image::Progress& progress)
{
    BlendRowContext<ParamsFor<M>> ctx{PositionedView<F>(backdrop, band.x0, band.y0),
                                      PositionedView<F>(source, band.x0, band.y0), params};
    BlendRowGeneric<F, M>(out, ctx, band, progress);
}

// The generic build of one band of format F.
template <KernelFormat F>
void BlendRenderGenericFormat(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                              Image::Progress& progress, int32_t mode, float opacity);

#undef VELURA_BLEND_INLINE

} // namespace VQ::IP::BlendGeneric
