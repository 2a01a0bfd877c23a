// The scalar kernels of the colour-key and colour-correction filters: the
// reference path of every mode and format, run when the processor offers no
// SIMD build. Written once over FormatTraits and instantiated per format.
//
// Arithmetic is single precision with every operation rounded by itself.
// Integer channels decode to the scale where white is 1.0 (8-bit / 255,
// U15 x 2^-15, S16 x 2^-14, U16 / 65535); only final encodes clamp and round.
#pragma once
#include <cstdint>

#include "ip/colour/ColorConvert.h"
#include "ip/colour/ColorKey.h"
#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/KernelSamples.h"

namespace VQ::IP::Kernels {

alignas(16) inline constexpr uint8_t kZeroPixel[16] = {};

// --- the key of one pixel ---------------------------------------------------

template <KernelFormat F, bool Inv>
inline float Key1Generic(const ColorKeyKernelParams* params, const uint8_t* pixel)
{
    float r, g, b, hcl[3];
    Pixel<F>::Rgb(pixel, r, g, b);
    RgbToLch(r, g, b, &hcl[2], &hcl[1], &hcl[0]);
    return Inv ? ColorKeyInvKey(params, hcl) : ColorKeyKey(params, hcl);
}

inline constexpr bool IsInverted(ColorKeyMode m)
{
    return m == ColorKeyMode::ColorKeyInv || m == ColorKeyMode::ColorKeyMaskInv ||
           m == ColorKeyMode::ColorKeyMaskAlphaInv || m == ColorKeyMode::ColorKeyCCInv;
}
inline constexpr bool ReadsInput0(ColorKeyMode m)
{
    return m != ColorKeyMode::ColorKeyMaskAlpha && m != ColorKeyMode::ColorKeyMaskAlphaInv;
}

// --- one pixel of each mode ----------------------------------------------

// (in1 - in0) x k + in0 per channel, alpha included; integers truncate.
template <KernelFormat F>
inline void Mix(uint8_t* out, const uint8_t* in0, const uint8_t* in1, float k)
{
    using P = Pixel<F>;
    for (int c = 0; c < 4; ++c) {
        float a = static_cast<float>(P::Get(in0, c)), b = static_cast<float>(P::Get(in1, c));
        P::Put(out, c, SaturateTrunc<typename P::S>((b - a) * k + a));
    }
}

// A blended value into a channel, truncated and saturated to the format's
// range (15-bit: at most 0x8000).
template <KernelFormat F>
inline typename Pixel<F>::S StoreInRange(float v)
{
    auto s = SaturateTrunc<typename Pixel<F>::S>(v);
    if constexpr (Pixel<F>::D == Depth::U15)
        return s > 0x8000 ? static_cast<typename Pixel<F>::S>(0x8000) : s;
    else
        return s;
}

template <KernelFormat F, ColorKeyMode M>
inline void ColorKeyPixel(const ColorKeyKernelParams* params, uint8_t* out, const uint8_t* in0, const uint8_t* in1)
{
    using P = Pixel<F>;
    using T = typename P::T;
    constexpr bool inv = IsInverted(M);
    if constexpr (M == ColorKeyMode::ColorKey || M == ColorKeyMode::ColorKeyInv) {
        Mix<F>(out, in0, in1, Key1Generic<F, inv>(params, in1));
    } else if constexpr (M == ColorKeyMode::ColorKeyMask || M == ColorKeyMode::ColorKeyMaskInv) {
        typename P::S g = P::Grey(Key1Generic<F, inv>(params, in1));
        // Colour first, alpha last for the alpha-last orders: out may be in0.
        if constexpr (T::A == 0) {
            P::Put(out, 0, P::Get(in0, 0));
            for (int c = 1; c < 4; ++c)
                P::Put(out, c, g);
        } else {
            for (int c = 0; c < 3; ++c)
                P::Put(out, c, g);
            P::Put(out, 3, P::Get(in0, 3));
        }
    } else if constexpr (M == ColorKeyMode::ColorKeyMaskAlpha || M == ColorKeyMode::ColorKeyMaskAlphaInv) {
        typename P::S g = P::Grey(Key1Generic<F, inv>(params, in1));
        for (int c = 0; c < 4; ++c)
            P::Put(out, c, g);
    } else {
        // The colour-corrected key: the weight is the key of the uncorrected
        // colour, the correction happens in LCh.
        float r, g, b, L, C, H;
        P::Rgb(in1, r, g, b);
        RgbToLch(r, g, b, &L, &C, &H);
        float rgb[3] = {r, g, b};
        const float* cc = params->cc;
        if (!(cc[0] == 0.0f && cc[1] == 1.0f && cc[2] == 1.0f))
            LchToRgb(L * cc[2], C * cc[1], H + cc[0], &rgb[0], &rgb[1], &rgb[2]);
        float hcl[3] = {H, C, L};
        float k = inv ? ColorKeyInvKey(params, hcl) : ColorKeyKey(params, hcl);
        // The corrected colour is blended as it is, out of gamut or not; only
        // the blended value is saturated, so a pixel keeps its correction
        // where the key is soft.
        const int pos[3] = {T::R, T::G, T::B};
        float q[3];
        for (int i = 0; i < 3; ++i) {
            q[i] = rgb[i] * static_cast<float>(T::white);
            if (P::D != Depth::F && q[i] != q[i])
                q[i] = P::D == Depth::S16 ? -32768.0f : 0.0f;
        }
        typename P::S a1 = P::Get(in1, T::A), a0 = P::Get(in0, T::A);
        for (int i = 0; i < 3; ++i) {
            float a = static_cast<float>(P::Get(in0, pos[i]));
            P::Put(out, pos[i], StoreInRange<F>((q[i] - a) * k + a));
        }
        float fa0 = static_cast<float>(a0);
        P::Put(out, T::A, StoreInRange<F>((static_cast<float>(a1) - fa0) * k + fa0));
    }
}

// The region walk shared by every colour-key mode: rows top to bottom, the
// pixel operation on every pixel of the band, progress after every 32nd row.
// The drivers guarantee that the band lies inside every input the mode reads.
template <KernelFormat F, ColorKeyMode M>
void ColorKeyModeRowGeneric(const ImageView& out, ColorKeyRowContext& ctx, const Rect& band, Image::Progress& progress)
{
    constexpr int64_t P = Pixel<F>::bytes;
    constexpr bool reads0 = ReadsInput0(M);
    const int64_t w = band.x1 > band.x0 ? static_cast<int64_t>(band.x1) - band.x0 : 0;
    uint8_t* const row0 = ctx.in0.pixel;
    uint8_t* const row1 = ctx.in1.pixel;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        const int64_t dy = static_cast<int64_t>(y) - band.y0;
        uint8_t* o = PixelAt(out.data, out.rect, out.stride, P, band.x0, y);
        // An input without placed pixels (none, or an infinite rectangle)
        // reads as a zero pixel.
        const uint8_t* p1 = row1 ? row1 + dy * ctx.in1.rowStride : nullptr;
        const uint8_t* p0 = reads0 && row0 ? row0 + dy * ctx.in0.rowStride : nullptr;
        for (int64_t i = 0; i < w; ++i) {
            ColorKeyPixel<F, M>(&ctx.params, o + i * P, reads0 ? (p0 ? p0 + i * P : kZeroPixel) : nullptr,
                                p1 ? p1 + i * P : kZeroPixel);
        }
        if (dy % 32 == 0)
            progress.Update(static_cast<uint64_t>(dy), static_cast<uint64_t>(static_cast<int64_t>(band.y1) - band.y0));
    }
}

// --- colour correction -----------------------------------------------------

template <KernelFormat F>
inline void CC1Generic(const CCKernelParams* p, uint8_t* out, const uint8_t* in)
{
    using Px = Pixel<F>;
    using T = typename Px::T;
    float rgb[3];
    Px::Rgb(in, rgb[0], rgb[1], rgb[2]);
    const float* cc = p->cc;
    if (cc[0] == 0.0f && cc[1] == 1.0f && cc[2] == 1.0f) {
        if constexpr (Px::D == Depth::F) {
            if (out != in)
                std::memcpy(out, in, Px::bytes);
            return;
        }
    } else {
        float X, Y, Z;
        RgbToXyz(rgb[0], rgb[1], rgb[2], &X, &Y, &Z);
        float fx = Lab::F(X / Lab::kWhiteX), fy = Lab::F(Y / Lab::kWhiteY), fz = Lab::F(Z / Lab::kWhiteZ);
        float an = (fx - fy) * 500.0f * 0.0078125f;
        float bn = (fy - fz) * 200.0f * 0.0078125f;
        float fy2 = (((fy * 116.0f - 16.0f) / 105.0f) * cc[2] * 105.0f + 16.0f) / 116.0f;
        float a2 = an * p->ab[0] + bn * p->ab[1];
        float b2 = an * p->ab[2] + bn * p->ab[3];
        float fx2 = (a2 * 128.0f) / 500.0f + fy2;
        float fz2 = fy2 - (b2 * 128.0f) / 200.0f;
        XyzToRgb(Lab::FInv(fx2) * Lab::kWhiteX, Lab::FInv(fy2) * Lab::kWhiteY, Lab::FInv(fz2) * Lab::kWhiteZ, &rgb[0],
                 &rgb[1], &rgb[2]);
    }
    Px::Put(out, T::A, Px::Get(in, T::A));
    Px::Put(out, T::R, Encode<Px::D>(rgb[0]));
    Px::Put(out, T::G, Encode<Px::D>(rgb[1]));
    Px::Put(out, T::B, Encode<Px::D>(rgb[2]));
}

template <KernelFormat F>
void CCRowGeneric(const ImageView& out, CCRowContext& ctx, const Rect& band, Image::Progress& progress)
{
    constexpr int64_t P = Pixel<F>::bytes;
    const int64_t w = band.x1 > band.x0 ? static_cast<int64_t>(band.x1) - band.x0 : 0;
    uint8_t* const row = ctx.in.pixel;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        const int64_t dy = static_cast<int64_t>(y) - band.y0;
        uint8_t* o = PixelAt(out.data, out.rect, out.stride, P, band.x0, y);
        const uint8_t* in = row ? row + dy * ctx.in.rowStride : nullptr;
        for (int64_t i = 0; i < w; ++i)
            CC1Generic<F>(&ctx.params, o + i * P, in ? in + i * P : kZeroPixel);
        if (dy % 32 == 0)
            progress.Update(static_cast<uint64_t>(dy), static_cast<uint64_t>(static_cast<int64_t>(band.y1) - band.y0));
    }
}

} // namespace VQ::IP::Kernels
