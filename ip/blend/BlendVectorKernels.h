// The vector blend kernels: one row walk and one four-pixel step, written
// once over the pixel format and a mode operator.
//
// A step loads four pixels of each layer, turns them into four float lanes
// per channel on the scale where white is 1, forms the alphas, lets the mode
// compute the colours, and converts back: integers round to nearest (ties to
// even) and saturate to the format's range, a NaN storing the minimum; float
// pixels are stored as computed. Pixels around the four-pixel body of a row
// (head, tail, rows and columns one layer does not cover) go through the same
// step, gathered into a scratch group, so a pixel's value never depends on
// where in the row it falls or on the alignment of the layers.
//
// Include only from an instruction-set translation unit, after defining
// VELURA_BLEND_ISA to the namespace of that build: the templates must not
// meet copies compiled with other flags at link time.
#pragma once
#include <smmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ip/blend/BlendMode.h"
#include "ip/blend/BlendRow.h"
#include "ip/blend/BlendVectorModes.h"
#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"

#ifndef VELURA_BLEND_ISA
#error "define VELURA_BLEND_ISA to the build's namespace before including BlendVectorKernels.h"
#endif

namespace VQ::IP::VELURA_BLEND_ISA {

#define VELURA_VINLINE inline __attribute__((always_inline))

// ---- lane conversion --------------------------------------------------------

// Factors into and out of the lanes, and the largest stored value as float.
template <Depth D>
struct LaneScale;
template <>
struct LaneScale<Depth::F> {};
template <>
struct LaneScale<Depth::U8> {
    static constexpr float in = 1.0f / 255.0f, out = 255.0f, hi = 255.0f;
};
template <>
struct LaneScale<Depth::S16> {
    static constexpr float in = 0x1p-14f, out = 16384.0f, hi = 32767.0f;
};
template <>
struct LaneScale<Depth::U15> {
    static constexpr float in = 0x1p-15f, out = 32768.0f, hi = 32768.0f;
};
template <>
struct LaneScale<Depth::U16> {
    static constexpr float in = 1.0f / 65535.0f, out = 65535.0f, hi = 65535.0f;
};

template <bool Aligned>
VELURA_VINLINE __m128i LoadI(const uint8_t* p)
{
    if constexpr (Aligned)
        return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
template <bool Aligned>
VELURA_VINLINE void StoreI(uint8_t* p, __m128i v)
{
    if constexpr (Aligned)
        _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// A lane scaled to stored units, limited above and converted: the limit
// takes the lane second so that a NaN passes it and converts to INT_MIN,
// which the packs below turn into the format's minimum, as they do any value
// below the range.
template <Depth D>
VELURA_VINLINE __m128i ToStored(__m128 v)
{
    using S = LaneScale<D>;
    return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(S::hi), _mm_mul_ps(v, _mm_set1_ps(S::out))));
}

// Four pixels at p as four channel vectors in memory order, in stored units
// (float pixels as they are): v[k] holds element k of pixels 0 to 3.
template <KernelFormat F, bool Aligned>
VELURA_VINLINE void LoadRaw4(const uint8_t* p, __m128 v[4])
{
    constexpr Depth D = FormatTraits<F>::depth;
    if constexpr (D == Depth::F) {
        const float* q = reinterpret_cast<const float*>(p);
        __m128 r0, r1, r2, r3;
        if constexpr (Aligned) {
            r0 = _mm_load_ps(q);
            r1 = _mm_load_ps(q + 4);
            r2 = _mm_load_ps(q + 8);
            r3 = _mm_load_ps(q + 12);
        } else {
            r0 = _mm_loadu_ps(q);
            r1 = _mm_loadu_ps(q + 4);
            r2 = _mm_loadu_ps(q + 8);
            r3 = _mm_loadu_ps(q + 12);
        }
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        v[0] = r0;
        v[1] = r1;
        v[2] = r2;
        v[3] = r3;
    } else if constexpr (D == Depth::U8) {
        // One byte shuffle per channel gathers its four bytes, zero-extended.
        const __m128i x = LoadI<Aligned>(p);
        constexpr char z = -1;
        v[0] = _mm_cvtepi32_ps(_mm_shuffle_epi8(x, _mm_setr_epi8(0, z, z, z, 4, z, z, z, 8, z, z, z, 12, z, z, z)));
        v[1] = _mm_cvtepi32_ps(_mm_shuffle_epi8(x, _mm_setr_epi8(1, z, z, z, 5, z, z, z, 9, z, z, z, 13, z, z, z)));
        v[2] = _mm_cvtepi32_ps(_mm_shuffle_epi8(x, _mm_setr_epi8(2, z, z, z, 6, z, z, z, 10, z, z, z, 14, z, z, z)));
        v[3] = _mm_cvtepi32_ps(_mm_shuffle_epi8(x, _mm_setr_epi8(3, z, z, z, 7, z, z, z, 11, z, z, z, 15, z, z, z)));
    } else {
        const __m128i a = LoadI<Aligned>(p), b = LoadI<Aligned>(p + 16);
        const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
        const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
        auto widen = [](__m128i w) {
            if constexpr (D == Depth::S16)
                return _mm_cvtepi16_epi32(w);
            else
                return _mm_cvtepu16_epi32(w);
        };
        v[0] = _mm_cvtepi32_ps(widen(u0));
        v[1] = _mm_cvtepi32_ps(widen(_mm_srli_si128(u0, 8)));
        v[2] = _mm_cvtepi32_ps(widen(u1));
        v[3] = _mm_cvtepi32_ps(widen(_mm_srli_si128(u1, 8)));
    }
}

// Stored units on the scale where white is 1. Exact: a true division for
// 8 and 16 bits, as the generic build divides, for the modes whose result
// jumps at a threshold (one unit in the last place would move a pixel
// across it); otherwise the product with the rounded reciprocal.
template <Depth D, bool Exact>
VELURA_VINLINE __m128 ToUnit(__m128 raw)
{
    if constexpr (D == Depth::F)
        return raw;
    else if constexpr (Exact && (D == Depth::U8 || D == Depth::U16))
        return _mm_div_ps(raw, _mm_set1_ps(LaneScale<D>::out));
    else
        return _mm_mul_ps(raw, _mm_set1_ps(LaneScale<D>::in));
}

// The inverse of Load4, with the conversion back to stored values.
template <KernelFormat F, bool Aligned>
VELURA_VINLINE void Store4(uint8_t* p, const __m128 v[4])
{
    constexpr Depth D = FormatTraits<F>::depth;
    if constexpr (D == Depth::F) {
        __m128 r0 = v[0], r1 = v[1], r2 = v[2], r3 = v[3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* q = reinterpret_cast<float*>(p);
        if constexpr (Aligned) {
            _mm_store_ps(q, r0);
            _mm_store_ps(q + 4, r1);
            _mm_store_ps(q + 8, r2);
            _mm_store_ps(q + 12, r3);
        } else {
            _mm_storeu_ps(q, r0);
            _mm_storeu_ps(q + 4, r1);
            _mm_storeu_ps(q + 8, r2);
            _mm_storeu_ps(q + 12, r3);
        }
    } else if constexpr (D == Depth::U8) {
        const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        // Signed 16-bit first (INT_MIN becomes -32768), then unsigned 8-bit.
        const __m128i lo = _mm_packs_epi32(ToStored<D>(v[0]), ToStored<D>(v[1]));
        const __m128i hi = _mm_packs_epi32(ToStored<D>(v[2]), ToStored<D>(v[3]));
        StoreI<Aligned>(p, _mm_shuffle_epi8(_mm_packus_epi16(lo, hi), order));
    } else {
        __m128i w0, w1;
        if constexpr (D == Depth::S16) {
            w0 = _mm_packs_epi32(ToStored<D>(v[0]), ToStored<D>(v[1]));
            w1 = _mm_packs_epi32(ToStored<D>(v[2]), ToStored<D>(v[3]));
        } else {
            w0 = _mm_packus_epi32(ToStored<D>(v[0]), ToStored<D>(v[1]));
            w1 = _mm_packus_epi32(ToStored<D>(v[2]), ToStored<D>(v[3]));
        }
        const __m128i x0 = _mm_unpacklo_epi16(w0, w1), x1 = _mm_unpackhi_epi16(w0, w1);
        StoreI<Aligned>(p, _mm_unpacklo_epi16(x0, x1));
        StoreI<Aligned>(p + 16, _mm_unpackhi_epi16(x0, x1));
    }
}

// ---- the compositing frame and the mode operators ------------------------------

// The alpha terms of one group: ab the backdrop's alpha, as the source's
// times the opacity, ao their union, f the source's share of it (as where
// ao is not positive), r = 1 / ao (0 where ao is not positive) for the
// modes that divide by the union.
struct Alphas {
    __m128 ab, as, ao, f, r;
};

VELURA_VINLINE __m128 Ones() { return _mm_set1_ps(1.0f); }

template <class Mode>
VELURA_VINLINE Alphas MakeAlphas(__m128 ab, __m128 sa, __m128 opacity4)
{
    Alphas a;
    a.ab = ab;
    a.as = _mm_mul_ps(sa, opacity4);
    a.ao = _mm_sub_ps(_mm_add_ps(a.ab, a.as), _mm_mul_ps(a.ab, a.as));
    const __m128 positive = _mm_cmpgt_ps(a.ao, _mm_setzero_ps());  // false for NaN
    a.f = _mm_blendv_ps(a.as, _mm_div_ps(a.as, a.ao), positive);
    if constexpr (Mode::kReciprocal)
        a.r = _mm_and_ps(_mm_div_ps(Ones(), a.ao), positive);
    else
        a.r = _mm_setzero_ps();
    return a;
}

// The separable modes: the blend B(cb, cs) laid over the source colour by the
// backdrop's alpha, then mixed over the backdrop by f, in this order.
template <class Derived>
struct Separable {
    static constexpr bool kReciprocal = false;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        __m128 t = _mm_sub_ps(Derived::B(cb, cs), cs);
        t = _mm_mul_ps(t, a.ab);
        t = _mm_add_ps(t, cs);
        t = _mm_sub_ps(t, cb);
        t = _mm_mul_ps(t, a.f);
        return _mm_add_ps(t, cb);
    }
};

VELURA_VINLINE __m128 Abs(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }

// Behind runs this one with the layers exchanged.
struct OpNormal {
    static constexpr bool kReciprocal = false;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(cs, cb), a.f), cb);
    }
};
// The backdrop laid over white by its own alpha; the minimum takes the
// source on a tie or a NaN.
struct OpDarken {
    static constexpr bool kReciprocal = false;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        const __m128 over = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(cb, Ones()), a.ab), Ones());
        const __m128 t = _mm_min_ps(over, cs);
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(t, cb), a.f), cb);
    }
};
// The backdrop laid over black by its own alpha.
struct OpLighten {
    static constexpr bool kReciprocal = false;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        const __m128 t = _mm_max_ps(_mm_mul_ps(cb, a.ab), cs);
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(t, cb), a.f), cb);
    }
};
// The premultiplied colours' distance over the union alpha.
struct OpClassicDifference {
    static constexpr bool kReciprocal = true;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        return _mm_mul_ps(Abs(_mm_sub_ps(_mm_mul_ps(cb, a.ab), _mm_mul_ps(cs, a.as))), a.r);
    }
};

struct OpMultiply : Separable<OpMultiply> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return _mm_mul_ps(cs, cb); }
};
struct OpScreen : Separable<OpScreen> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        return _mm_sub_ps(_mm_add_ps(cs, cb), _mm_mul_ps(cs, cb));
    }
};
struct OpAdd : Separable<OpAdd> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return _mm_add_ps(cs, cb); }
};
struct OpSubtract : Separable<OpSubtract> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return _mm_sub_ps(cb, cs); }
};
struct OpAverage : Separable<OpAverage> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return _mm_mul_ps(_mm_add_ps(cs, cb), _mm_set1_ps(0.5f)); }
};
struct OpDifference : Separable<OpDifference> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return Abs(_mm_sub_ps(cb, cs)); }
};
struct OpExclusion : Separable<OpExclusion> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        return _mm_sub_ps(_mm_add_ps(cs, cb), _mm_mul_ps(_mm_add_ps(cb, cb), cs));
    }
};
struct OpNegation : Separable<OpNegation> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        return _mm_sub_ps(Ones(), Abs(_mm_sub_ps(_mm_sub_ps(Ones(), cb), cs)));
    }
};
// cb / cs where 0 < cs, else 0. The quotient is kept finite (a NaN passes):
// an infinity from a tiny source would turn into NaN over a transparent
// backdrop.
struct OpDivide : Separable<OpDivide> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        const __m128 big = _mm_set1_ps(3.40282347e+38f);
        __m128 q = _mm_div_ps(cb, cs);
        q = _mm_max_ps(_mm_sub_ps(_mm_setzero_ps(), big), _mm_min_ps(big, q));
        return _mm_and_ps(q, _mm_cmpgt_ps(cs, _mm_setzero_ps()));
    }
};
struct OpLinearBurn : Separable<OpLinearBurn> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        return _mm_max_ps(_mm_sub_ps(_mm_add_ps(cs, cb), Ones()), _mm_setzero_ps());
    }
};
struct OpLinearDodge : Separable<OpLinearDodge> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return _mm_min_ps(_mm_add_ps(cs, cb), Ones()); }
};
struct OpPhoenix : Separable<OpPhoenix> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        return _mm_add_ps(_mm_sub_ps(_mm_min_ps(cb, cs), _mm_max_ps(cb, cs)), Ones());
    }
};

// The burn, dodge and light modes: the channel functions of the generic
// build, lane for lane; a comparison's false lanes take the else branch, as
// a NaN does there.
VELURA_VINLINE __m128 Half() { return _mm_set1_ps(0.5f); }
VELURA_VINLINE __m128 Select(__m128 mask, __m128 yes, __m128 no) { return _mm_blendv_ps(no, yes, mask); }

struct OpColorBurn : Separable<OpColorBurn> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        const __m128 r = _mm_sub_ps(Ones(), _mm_min_ps(Ones(), _mm_div_ps(_mm_sub_ps(Ones(), cb), cs)));
        return Select(_mm_cmple_ps(cs, _mm_setzero_ps()), cs, r);
    }
};
struct OpColorDodge : Separable<OpColorDodge> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        const __m128 r = _mm_min_ps(Ones(), _mm_div_ps(cb, _mm_sub_ps(Ones(), cs)));
        return Select(_mm_cmpge_ps(cs, Ones()), cs, r);
    }
};
// The threshold is on the first operand: HardLight passes the source first.
VELURA_VINLINE __m128 OverlayOf(__m128 x, __m128 y)
{
    const __m128 lo = _mm_mul_ps(_mm_add_ps(x, x), y);
    const __m128 ix = _mm_sub_ps(Ones(), x);
    const __m128 hi = _mm_sub_ps(Ones(), _mm_mul_ps(_mm_add_ps(ix, ix), _mm_sub_ps(Ones(), y)));
    return Select(_mm_cmplt_ps(x, Half()), lo, hi);
}
struct OpOverlay : Separable<OpOverlay> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return OverlayOf(cb, cs); }
};
struct OpHardLight : Separable<OpHardLight> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return OverlayOf(cs, cb); }
};
struct OpLinearLight : Separable<OpLinearLight> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        const __m128 lo = _mm_max_ps(_mm_setzero_ps(), _mm_sub_ps(_mm_add_ps(_mm_add_ps(cs, cs), cb), Ones()));
        const __m128 e = _mm_sub_ps(cs, Half());
        const __m128 hi = _mm_min_ps(Ones(), _mm_add_ps(_mm_add_ps(e, e), cb));
        return Select(_mm_cmplt_ps(cs, Half()), lo, hi);
    }
};
VELURA_VINLINE __m128 VividLightOf(__m128 cb, __m128 cs)
{
    const __m128 d = _mm_add_ps(cs, cs);
    const __m128 burn = Select(_mm_cmple_ps(d, _mm_setzero_ps()), d,
                               _mm_sub_ps(Ones(), _mm_min_ps(Ones(), _mm_div_ps(_mm_sub_ps(Ones(), cb), d))));
    const __m128 h = _mm_sub_ps(cs, Half());
    const __m128 e = _mm_add_ps(h, h);
    const __m128 dodge = Select(_mm_cmpge_ps(e, Ones()), e, _mm_min_ps(Ones(), _mm_div_ps(cb, _mm_sub_ps(Ones(), e))));
    return Select(_mm_cmplt_ps(cs, Half()), burn, dodge);
}
struct OpVividLight : Separable<OpVividLight> {
    static constexpr bool kExact = true;
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return VividLightOf(cb, cs); }
};
struct OpPinLight : Separable<OpPinLight> {
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        const __m128 h = _mm_sub_ps(cs, Half());
        return Select(_mm_cmplt_ps(cs, Half()), _mm_min_ps(cb, _mm_add_ps(cs, cs)), _mm_max_ps(cb, _mm_add_ps(h, h)));
    }
};
// 0 or 1 by where the vivid light falls: exact loads keep a pixel on the
// side of 0.5 the generic build puts it.
struct OpHardMix : Separable<OpHardMix> {
    static constexpr bool kExact = true;
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs)
    {
        return _mm_andnot_ps(_mm_cmplt_ps(VividLightOf(cb, cs), Half()), Ones());
    }
};
// Glow passes the source first.
VELURA_VINLINE __m128 ReflectOf(__m128 cb, __m128 cs)
{
    const __m128 r = _mm_min_ps(Ones(), _mm_div_ps(_mm_mul_ps(cb, cb), _mm_sub_ps(Ones(), cs)));
    return Select(_mm_cmpge_ps(cs, Ones()), cs, r);
}
struct OpReflect : Separable<OpReflect> {
    static constexpr bool kExact = true;
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return ReflectOf(cb, cs); }
};
struct OpGlow : Separable<OpGlow> {
    static constexpr bool kExact = true;
    static VELURA_VINLINE __m128 B(__m128 cb, __m128 cs) { return ReflectOf(cs, cb); }
};

// SoftLight composites itself: the backdrop is first pulled toward 0.5 by
// its transparency.
struct OpSoftLight {
    static constexpr bool kReciprocal = false;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        const __m128 c = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(cb, Half()), a.ab), Half());
        const __m128 poly =
            _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(c, _mm_set1_ps(16.0f)), _mm_set1_ps(12.0f)), c),
                                  _mm_set1_ps(4.0f)),
                       c);
        const __m128 d = Select(_mm_cmplt_ps(c, _mm_set1_ps(0.25f)), poly, _mm_sqrt_ps(c));
        const __m128 s2 = _mm_add_ps(cs, cs);
        const __m128 lo = _mm_sub_ps(c, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(Ones(), s2), c), _mm_sub_ps(Ones(), c)));
        const __m128 hi = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(d, c), _mm_sub_ps(s2, Ones())), c);
        const __m128 r = Select(_mm_cmplt_ps(cs, Half()), lo, hi);
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(r, cb), a.f), cb);
    }
};

// The classic burn and dodge weigh the colours by their alphas and divide by
// the union alpha where it is positive.
struct OpClassicColorBurn {
    static constexpr bool kReciprocal = true;
    static constexpr bool kExact = true;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        __m128 h = _mm_mul_ps(_mm_sub_ps(Ones(), cs), a.as);
        const __m128 q = _mm_min_ps(Ones(), _mm_div_ps(_mm_mul_ps(_mm_sub_ps(Ones(), cb), a.ab), _mm_sub_ps(Ones(), h)));
        h = Select(_mm_cmpge_ps(h, Ones()), h, q);
        h = Select(_mm_cmpgt_ps(a.ao, _mm_setzero_ps()), _mm_mul_ps(a.r, h), h);
        return _mm_sub_ps(Ones(), h);
    }
};
struct OpClassicColorDodge {
    static constexpr bool kReciprocal = true;
    static constexpr bool kExact = true;
    static VELURA_VINLINE __m128 Colour(__m128 cb, __m128 cs, const Alphas& a)
    {
        __m128 h = _mm_mul_ps(a.as, cs);
        const __m128 q = _mm_min_ps(Ones(), _mm_div_ps(_mm_mul_ps(a.ab, cb), _mm_sub_ps(Ones(), h)));
        h = Select(_mm_cmpge_ps(h, Ones()), h, q);
        return Select(_mm_cmpgt_ps(a.ao, _mm_setzero_ps()), _mm_mul_ps(a.r, h), h);
    }
};

// ---- whole-pixel modes ------------------------------------------------------------

// The four pixels of each layer: on the 0..1 scale (b, s) and in stored
// units (rb, rs), with the memory positions of the format's channels.
template <KernelFormat F>
struct Group {
    static constexpr int R = FormatTraits<F>::R, G = FormatTraits<F>::G, B = FormatTraits<F>::B,
                         A = FormatTraits<F>::A;
    __m128 b[4], s[4], rb[4], rs[4];
};

// The compositing of the separable modes for a blended colour t.
VELURA_VINLINE __m128 Over(__m128 t, __m128 cb, __m128 cs, const Alphas& a)
{
    __m128 u = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(t, cs), a.ab), cs);
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(u, cb), a.f), cb);
}

// DarkerColor and LighterColor take the whole backdrop or source colour by
// the weighted sum of the channel differences (green and blue first), not
// by two separate lumas; where the sum is 0 or NaN, the source's.
template <bool Darker>
struct OpColorPick {
    static constexpr bool kWhole = true;
    template <KernelFormat F>
    static VELURA_VINLINE void Pixel(const Group<F>& g, __m128 opacity4, __m128 o[4])
    {
        using X = Group<F>;
        const Alphas a = MakeAlphas<OpNormal>(g.b[X::A], g.s[X::A], opacity4);
        const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.59f), _mm_sub_ps(g.s[X::G], g.b[X::G])),
                                               _mm_mul_ps(_mm_set1_ps(0.11f), _mm_sub_ps(g.s[X::B], g.b[X::B]))),
                                    _mm_mul_ps(_mm_set1_ps(0.3f), _mm_sub_ps(g.s[X::R], g.b[X::R])));
        const __m128 backdrop = Darker ? _mm_cmpgt_ps(d, _mm_setzero_ps()) : _mm_cmplt_ps(d, _mm_setzero_ps());
        for (int k : {X::R, X::G, X::B})
            o[k] = Over(Select(backdrop, g.b[k], g.s[k]), g.b[k], g.s[k], a);
        o[X::A] = a.ao;
    }
};

// ---- the non-separable colour functions, four colours at a time -------------------

struct Rgb {
    __m128 r, g, b;
};

// The decimal weights, green and blue summed first; white gives exactly 1.
VELURA_VINLINE __m128 LumOf(const Rgb& c)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.59f), c.g), _mm_mul_ps(_mm_set1_ps(0.11f), c.b)),
                      _mm_mul_ps(_mm_set1_ps(0.3f), c.r));
}
VELURA_VINLINE __m128 SatOf(const Rgb& c)
{
    return _mm_sub_ps(_mm_max_ps(_mm_max_ps(c.r, c.g), c.b), _mm_min_ps(_mm_min_ps(c.r, c.g), c.b));
}

// Moves the colour to luminosity t and pulls it into 0..1 toward its luma,
// both pulls measured on the colour before the first. Where the spread to
// scale by is not positive the channel becomes the luma, so no 0 / 0
// reaches a pixel (a transparent source then leaves the backdrop alone).
VELURA_VINLINE Rgb SetLumOf(const Rgb& c, __m128 t)
{
    const __m128 d = _mm_sub_ps(t, LumOf(c));
    Rgb o{_mm_add_ps(c.r, d), _mm_add_ps(c.g, d), _mm_add_ps(c.b, d)};
    const __m128 l = LumOf(o);
    const __m128 n = _mm_min_ps(_mm_min_ps(o.r, o.g), o.b);
    const __m128 x = _mm_max_ps(_mm_max_ps(o.r, o.g), o.b);
    const __m128 zero = _mm_setzero_ps();
    auto clip = [&](__m128 when, __m128 span, __m128 scale) {
        const __m128 spread = _mm_cmpgt_ps(span, zero);
        auto one = [&](__m128 v) {
            const __m128 moved = _mm_add_ps(_mm_div_ps(_mm_mul_ps(_mm_sub_ps(v, l), scale), span), l);
            return Select(when, Select(spread, moved, l), v);
        };
        o = {one(o.r), one(o.g), one(o.b)};
    };
    clip(_mm_cmplt_ps(n, zero), _mm_sub_ps(l, n), l);
    clip(_mm_cmplt_ps(Ones(), x), _mm_sub_ps(x, l), _mm_sub_ps(Ones(), l));
    return o;
}

// Every channel equal to the largest becomes s, one equal to the middle
// value (and not the largest) its place between 0 and s, the rest 0: a grey
// becomes (s, s, s). The quotient of a grey is formed and never taken.
VELURA_VINLINE Rgb SetSatOf(const Rgb& c, __m128 s)
{
    const __m128 hi = _mm_max_ps(c.r, c.g), lo = _mm_min_ps(c.r, c.g);
    const __m128 u = _mm_max_ps(lo, c.b), mn = _mm_min_ps(lo, c.b);
    const __m128 mid = _mm_min_ps(hi, u), mx = _mm_max_ps(hi, u);
    const __m128 m = _mm_div_ps(_mm_mul_ps(_mm_sub_ps(mid, mn), s), _mm_sub_ps(mx, mn));
    auto one = [&](__m128 v) {
        return Select(_mm_cmpeq_ps(v, mx), s, _mm_and_ps(_mm_cmpeq_ps(v, mid), m));
    };
    return {one(c.r), one(c.g), one(c.b)};
}

template <int M>
struct OpNonSeparable {
    static constexpr bool kWhole = true;
    template <KernelFormat F>
    static VELURA_VINLINE void Pixel(const Group<F>& g, __m128 opacity4, __m128 o[4])
    {
        using X = Group<F>;
        const Alphas a = MakeAlphas<OpNormal>(g.b[X::A], g.s[X::A], opacity4);
        const Rgb cb{g.b[X::R], g.b[X::G], g.b[X::B]}, cs{g.s[X::R], g.s[X::G], g.s[X::B]};
        Rgb m;
        if constexpr (M == kBlendHue)
            m = SetLumOf(SetSatOf(cs, SatOf(cb)), LumOf(cb));
        else if constexpr (M == kBlendSaturation)
            m = SetLumOf(SetSatOf(cb, SatOf(cs)), LumOf(cb));
        else if constexpr (M == kBlendColor)
            m = SetLumOf(cs, LumOf(cb));
        else
            m = SetLumOf(cb, LumOf(cs));
        o[X::R] = Over(m.r, cb.r, cs.r, a);
        o[X::G] = Over(m.g, cb.g, cs.g, a);
        o[X::B] = Over(m.b, cb.b, cs.b, a);
        o[X::A] = a.ao;
    }
};

// ---- alpha and stencil modes --------------------------------------------------------

// Only the backdrop's alpha changes: by the source's alpha or its luma times
// that, inverted for the silhouettes. The colours make the round trip
// through load and store, which gives every stored value back.
template <bool Luma, bool Silhouette>
struct OpStencil {
    static constexpr bool kWhole = true;
    template <KernelFormat F>
    static VELURA_VINLINE void Pixel(const Group<F>& g, __m128 opacity4, __m128 o[4])
    {
        using X = Group<F>;
        const __m128 as = _mm_mul_ps(g.s[X::A], opacity4);
        __m128 m = as;
        if constexpr (Luma) {
            const __m128 L = _mm_add_ps(_mm_add_ps(_mm_mul_ps(g.s[X::G], _mm_set1_ps(0.59f)),
                                                   _mm_mul_ps(g.s[X::B], _mm_set1_ps(0.11f))),
                                        _mm_mul_ps(g.s[X::R], _mm_set1_ps(0.3f)));
            m = _mm_mul_ps(L, as);
        }
        if constexpr (Silhouette)
            m = _mm_sub_ps(Ones(), m);
        for (int k : {X::R, X::G, X::B})
            o[k] = g.b[k];
        o[X::A] = _mm_mul_ps(m, g.b[X::A]);
    }
};

// The alphas add up to at most 1 (a NaN sum counts as 1); the colour moves
// toward the source by its share of that.
struct OpAlphaAdd {
    static constexpr bool kWhole = true;
    template <KernelFormat F>
    static VELURA_VINLINE void Pixel(const Group<F>& g, __m128 opacity4, __m128 o[4])
    {
        using X = Group<F>;
        const __m128 as = _mm_mul_ps(g.s[X::A], opacity4);
        const __m128 ao = _mm_min_ps(_mm_add_ps(g.b[X::A], as), Ones());
        const __m128 f = Select(_mm_cmpgt_ps(ao, _mm_setzero_ps()), _mm_div_ps(as, ao), as);
        for (int k : {X::R, X::G, X::B})
            o[k] = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(g.s[k], g.b[k]), f), g.b[k]);
        o[X::A] = ao;
    }
};

// The source colour counts as premultiplied: it enters with 1 / ao, not
// scaled by its alpha. A source with no alpha still brightens the backdrop;
// where the union alpha is not positive the backdrop's colour stays.
struct OpLuminescentPremul {
    static constexpr bool kWhole = true;
    template <KernelFormat F>
    static VELURA_VINLINE void Pixel(const Group<F>& g, __m128 opacity4, __m128 o[4])
    {
        using X = Group<F>;
        const Alphas a = MakeAlphas<OpClassicDifference>(g.b[X::A], g.s[X::A], opacity4);
        const __m128 f = _mm_mul_ps(a.as, a.r);
        for (int k : {X::R, X::G, X::B})
            o[k] = _mm_add_ps(_mm_mul_ps(g.s[k], a.r), _mm_mul_ps(g.b[k], _mm_sub_ps(Ones(), f)));
        o[X::A] = a.ao;
    }
};

// Every element, alpha included, mixed by the opacity: one rule for every
// pixel of the row.
struct OpReplace {
    static constexpr bool kWhole = true;
    template <KernelFormat F>
    static VELURA_VINLINE void Pixel(const Group<F>& g, __m128 opacity4, __m128 o[4])
    {
        for (int k = 0; k < 4; ++k)
            o[k] = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(g.s[k], g.b[k]), opacity4), g.b[k]);
    }
};

// The operator of each mode; Behind and the values outside 0-42 are
// Normal's, reached by the dispatcher.
template <int M>
struct ModeOp;
template <> struct ModeOp<kBlendNormal> { using Op = OpNormal; };
template <> struct ModeOp<kBlendDarken> { using Op = OpDarken; };
template <> struct ModeOp<kBlendMultiply> { using Op = OpMultiply; };
template <> struct ModeOp<kBlendColorBurn> { using Op = OpColorBurn; };
template <> struct ModeOp<kBlendClassicColorBurn> { using Op = OpClassicColorBurn; };
template <> struct ModeOp<kBlendLinearBurn> { using Op = OpLinearBurn; };
template <> struct ModeOp<kBlendDarkerColor> { using Op = OpColorPick<true>; };
template <> struct ModeOp<kBlendAdd> { using Op = OpAdd; };
template <> struct ModeOp<kBlendLighten> { using Op = OpLighten; };
template <> struct ModeOp<kBlendScreen> { using Op = OpScreen; };
template <> struct ModeOp<kBlendColorDodge> { using Op = OpColorDodge; };
template <> struct ModeOp<kBlendClassicColorDodge> { using Op = OpClassicColorDodge; };
template <> struct ModeOp<kBlendLinearDodge> { using Op = OpLinearDodge; };
template <> struct ModeOp<kBlendLighterColor> { using Op = OpColorPick<false>; };
template <> struct ModeOp<kBlendOverlay> { using Op = OpOverlay; };
template <> struct ModeOp<kBlendSoftLight> { using Op = OpSoftLight; };
template <> struct ModeOp<kBlendHardLight> { using Op = OpHardLight; };
template <> struct ModeOp<kBlendLinearLight> { using Op = OpLinearLight; };
template <> struct ModeOp<kBlendVividLight> { using Op = OpVividLight; };
template <> struct ModeOp<kBlendPinLight> { using Op = OpPinLight; };
template <> struct ModeOp<kBlendHardMix> { using Op = OpHardMix; };
template <> struct ModeOp<kBlendDifference> { using Op = OpDifference; };
template <> struct ModeOp<kBlendClassicDifference> { using Op = OpClassicDifference; };
template <> struct ModeOp<kBlendExclusion> { using Op = OpExclusion; };
template <> struct ModeOp<kBlendSubtract> { using Op = OpSubtract; };
template <> struct ModeOp<kBlendDivide> { using Op = OpDivide; };
template <> struct ModeOp<kBlendHue> { using Op = OpNonSeparable<kBlendHue>; };
template <> struct ModeOp<kBlendSaturation> { using Op = OpNonSeparable<kBlendSaturation>; };
template <> struct ModeOp<kBlendColor> { using Op = OpNonSeparable<kBlendColor>; };
template <> struct ModeOp<kBlendLuminosity> { using Op = OpNonSeparable<kBlendLuminosity>; };
template <> struct ModeOp<kBlendStencilAlpha> { using Op = OpStencil<false, false>; };
template <> struct ModeOp<kBlendStencilLuma> { using Op = OpStencil<true, false>; };
template <> struct ModeOp<kBlendSilhouetteAlpha> { using Op = OpStencil<false, true>; };
template <> struct ModeOp<kBlendSilhouetteLuma> { using Op = OpStencil<true, true>; };
template <> struct ModeOp<kBlendAlphaAdd> { using Op = OpAlphaAdd; };
template <> struct ModeOp<kBlendLuminescentPremul> { using Op = OpLuminescentPremul; };
template <> struct ModeOp<kBlendAverage> { using Op = OpAverage; };
template <> struct ModeOp<kBlendNegation> { using Op = OpNegation; };
template <> struct ModeOp<kBlendReflect> { using Op = OpReflect; };
template <> struct ModeOp<kBlendGlow> { using Op = OpGlow; };
template <> struct ModeOp<kBlendPhoenix> { using Op = OpPhoenix; };
template <> struct ModeOp<kBlendBehind> { using Op = OpNormal; };
template <> struct ModeOp<kBlendReplace> { using Op = OpReplace; };

template <class Op>
constexpr bool kWholePixel = requires { Op::kWhole; };
template <class Op>
constexpr bool kExactUnits = requires { Op::kExact; };

// One four-pixel step: b and s the four backdrop and source pixels, out the
// four results. Every input is read before any output is written, so out may
// be either layer's memory.
template <KernelFormat F, class Op, bool SourcesAligned, bool OutAligned>
VELURA_VINLINE void Blend4(__m128 opacity4, uint8_t* out, const uint8_t* b, const uint8_t* s)
{
    constexpr Depth D = FormatTraits<F>::depth;
    constexpr int A = FormatTraits<F>::A;
    Group<F> g;
    __m128 vo[4];
    LoadRaw4<F, SourcesAligned>(b, g.rb);
    LoadRaw4<F, SourcesAligned>(s, g.rs);
    for (int k = 0; k < 4; ++k) {
        g.b[k] = ToUnit<D, kExactUnits<Op>>(g.rb[k]);
        g.s[k] = ToUnit<D, kExactUnits<Op>>(g.rs[k]);
    }
    if constexpr (kWholePixel<Op>) {
        Op::template Pixel<F>(g, opacity4, vo);
    } else {
        const Alphas a = MakeAlphas<Op>(g.b[A], g.s[A], opacity4);
        for (int k = 0; k < 4; ++k)
            if (k != A)
                vo[k] = Op::Colour(g.b[k], g.s[k], a);
        vo[A] = a.ao;
    }
    Store4<F, OutAligned>(out, vo);
}

// ---- the row walk ---------------------------------------------------------------

using BlendWalk::Address;
using BlendWalk::At;
using BlendWalk::Covers;
using BlendWalk::Narrow;
using BlendWalk::Step;

// Renders band from the context, whose cursors stand on the band's top-left
// position. Rows above and below the region both layers cover, and in the
// other rows the pixels left of it, are tested pixel by pixel (a layer that
// does not cover a position reads its outside pixel); then single pixels
// until the output is 16-byte aligned, four-pixel steps while the common
// region lasts, and single pixels to the band's end. Progress is reported
// after every 32nd row, starting with the first.
template <KernelFormat F, class Op>
void BlendRowVector(const ImageView& out, BlendRowContext<>& ctx, const Rect& band, Image::Progress& progress)
{
    constexpr int64_t P = FormatTraits<F>::pixelBytes;
    if (band.y1 <= band.y0)
        return;
    const __m128 opacity4 = _mm_load_ps(ctx.params.opacity4);

    const BlendWalk::WalkStart start = BlendWalk::StartWalk(out, ctx, band, P);
    uintptr_t dst = start.dst, pb = start.pb, ps = start.ps;
    const Rect inner = start.inner;
    const int64_t width = start.width, height = start.height;
    const Rect rb = ctx.backdrop.rect, rs = ctx.source.rect;
    const uint8_t* const ob = ctx.backdrop.outside;
    const uint8_t* const os = ctx.source.outside;

    // Pixels x0 to x1 - 1 with the coverage test, gathered four at a time
    // into a scratch group so that they take the four-pixel step too.
    auto tested = [&](int32_t x0, int32_t x1, int32_t y) {
        alignas(16) uint8_t gb[4 * P], gs[4 * P], go[4 * P];
        std::memset(gb, 0, sizeof gb);
        std::memset(gs, 0, sizeof gs);
        for (int32_t x = x0; x < x1;) {
            const int32_t n = x1 - x < 4 ? x1 - x : 4;
            for (int32_t i = 0; i < n; ++i) {
                std::memcpy(gb + i * P, Covers(rb, x + i, y) ? At(Step(pb, i * P)) : ob, P);
                std::memcpy(gs + i * P, Covers(rs, x + i, y) ? At(Step(ps, i * P)) : os, P);
            }
            Blend4<F, Op, true, true>(opacity4, go, gb, gs);
            std::memcpy(reinterpret_cast<uint8_t*>(dst), go, static_cast<size_t>(n * P));
            dst = Step(dst, n * P);
            pb = Step(pb, n * P);
            ps = Step(ps, n * P);
            x += n;
        }
    };

    for (int32_t y = band.y0; y < band.y1; ++y) {
        if (y < inner.y0 || y >= inner.y1) {
            tested(band.x0, band.x1, y);
        } else {
            tested(band.x0, inner.x0, y);
            int32_t x = inner.x0 > band.x0 ? inner.x0 : band.x0;
            // Single pixels until the output is 16-byte aligned. An output
            // that cannot reach it (rows off the pixel grid of 16 bytes)
            // takes the body with unaligned stores instead: the same values.
            int32_t head = 0;
            const bool canAlign = dst % P == 0;
            if (canAlign && dst % 16 != 0)
                head = static_cast<int32_t>((16 - dst % 16) / P);
            if (head > band.x1 - x)
                head = band.x1 - x;
            tested(x, x + head, y);
            x += head;
            // Asked once per row: a group moves every cursor by a multiple
            // of 16 bytes, so the answer holds for the whole row.
            const bool aligned = pb % 16 == 0 && ps % 16 == 0;
            uint8_t* d = reinterpret_cast<uint8_t*>(dst);
            const uint8_t* b = At(pb);
            const uint8_t* s = At(ps);
            int64_t n = 0;
            auto body = [&](auto sourcesAligned, auto outAligned) {
                for (; x + 3 < inner.x1; x += 4, n += 4)
                    Blend4<F, Op, decltype(sourcesAligned)::value, decltype(outAligned)::value>(
                        opacity4, d + n * P, b + n * P, s + n * P);
            };
            using Yes = std::true_type;
            using No = std::false_type;
            if (canAlign)
                aligned ? body(Yes{}, Yes{}) : body(No{}, Yes{});
            else
                aligned ? body(Yes{}, No{}) : body(No{}, No{});
            dst = Step(dst, n * P);
            pb = Step(pb, n * P);
            ps = Step(ps, n * P);
            tested(x, band.x1, y);
        }
        BlendWalk::EndRow(dst, pb, ps, out, ctx, width * P, y, band, height, progress);
    }
}

// ---- context, dispatch and entry -------------------------------------------------

// A view of the layer whose cursor stands on (x, y); the differences are
// widened before they meet the stride, and the address is formed as an
// integer since it may lie outside the layer.
template <KernelFormat F>
inline BlendLayerView PositionedView(const ImageView& v, int32_t x, int32_t y, const uint8_t* zero)
{
    BlendLayerView l;
    l.rect = v.rect;
    l.stride = v.stride;
    l.shift = {0, 0, 0, 0};
    l.outside = zero;
    const int64_t dy = static_cast<int64_t>(y) - v.rect.y0, dx = static_cast<int64_t>(x) - v.rect.x0;
    l.pixel = reinterpret_cast<uint8_t*>(Step(Address(v.data), v.stride * dy + FormatTraits<F>::pixelBytes * dx));
    return l;
}

using RowFn = void (*)(const ImageView&, BlendRowContext<>&, const Rect&, Image::Progress&);

template <KernelFormat F, int M>
constexpr RowFn RowOf()
{
    if constexpr (BlendModeVectorBuilt(M))
        return &BlendRowVector<F, typename ModeOp<M>::Op>;
    else
        return nullptr;
}

template <KernelFormat F, int... M>
constexpr RowFn RowTable(int mode, std::integer_sequence<int, M...>)
{
    constexpr RowFn rows[] = {RowOf<F, M>()...};
    return rows[mode];
}

// The entry of format F: renders the band and answers true for the modes
// this build carries; false leaves the band to the next build.
template <KernelFormat F>
bool BlendEntryVector(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                      Image::Progress& progress, int32_t mode, float opacity)
{
    // Compared as unsigned: negative values are out of range too.
    const uint32_t m = static_cast<uint32_t>(mode) < static_cast<uint32_t>(kBlendModeCount)
                           ? static_cast<uint32_t>(mode)
                           : static_cast<uint32_t>(kBlendNormal);
    const RowFn row = RowTable<F>(static_cast<int>(m), std::make_integer_sequence<int, kBlendModeCount>{});
    if (!row)
        return false;
    alignas(16) static constexpr uint8_t kZero[16] = {};
    // Behind lays the first input over the second, the opacity on its alpha.
    const bool exchanged = m == static_cast<uint32_t>(kBlendBehind);
    const ImageView& backdrop = exchanged ? in1 : in0;
    const ImageView& source = exchanged ? in0 : in1;
    BlendRowContext<> ctx{PositionedView<F>(backdrop, band.x0, band.y0, kZero),
                          PositionedView<F>(source, band.x0, band.y0, kZero), BlendParams::Of(opacity)};
    row(out, ctx, band, progress);
    return true;
}

#undef VELURA_VINLINE

} // namespace VQ::IP::VELURA_BLEND_ISA
