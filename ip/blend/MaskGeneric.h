// The scalar row kernels of the mask filter, one template over kernel format,
// mode code and inversion.
//
// Per pixel: a mask value m from input 2 (the mean of its colour channels, or
// its alpha) scaled so that white is 1, then 1 - m when inverted, then
//   codes 0, 1  every channel = P0 + (P1 - P0) x m  (composite)
//   codes 4, 5  colour channels = m x white, alpha = input 0's alpha
//   codes 8, 9  all four channels = m x white
// Single precision, each operation rounded by itself; integer results are
// truncated toward zero and saturated to the channel's range.
#pragma once
#include <cstdint>

#include "ip/core/Host.h"
#include "ip/core/KernelFormat.h"
#include "ip/core/KernelSamples.h"

namespace VQ::IP {

// One input as a mask row kernel sees it.
struct MaskInputView {
    Rect rect;
    // The pixel at (rect.x0, rect.y0); null when the input holds no pixels
    // (an input the mode does not read, or one asked for nothing).
    uint8_t* origin;
    int64_t rowStride;
    Rect shift;
    // Read in place of the input outside its rectangle: all channels zero.
    const uint8_t* outside;
};

struct MaskRowContext {
    MaskInputView in[3];
};

namespace Kernels {

inline constexpr bool MaskReads(int code, int input)
{
    return input == 2 || (input == 0 && code <= 5) || (input == 1 && code <= 1);
}

// An integer mean or alpha on the scale where white is 1.
template <Depth D>
inline float MaskScale(int32_t q)
{
    if constexpr (D == Depth::U8)
        return static_cast<float>(q) / 255.0f;
    else if constexpr (D == Depth::S16)
        return static_cast<float>(q) * (1.0f / 16384.0f);
    else if constexpr (D == Depth::U15)
        return static_cast<float>(q) * (1.0f / 32768.0f);
    else
        return static_cast<float>(q) / 65535.0f;
}

template <KernelFormat F, bool FromColor>
inline float MaskValue(const uint8_t* p2)
{
    using P = Pixel<F>;
    using T = typename P::T;
    if constexpr (P::D == Depth::F) {
        if constexpr (FromColor)
            return ((P::Get(p2, T::R) + P::Get(p2, T::G)) + P::Get(p2, T::B)) / 3.0f;
        else
            return P::Get(p2, T::A);
    } else {
        if constexpr (FromColor) {
            // The exact integer sum; the quotient truncates toward zero.
            int32_t sum = static_cast<int32_t>(P::Get(p2, T::R)) + static_cast<int32_t>(P::Get(p2, T::G)) +
                          static_cast<int32_t>(P::Get(p2, T::B));
            return MaskScale<P::D>(sum / 3);
        } else {
            return MaskScale<P::D>(static_cast<int32_t>(P::Get(p2, T::A)));
        }
    }
}

// 8-bit and 0xFFFF masks lie in [0, 1], so their results cannot leave the
// channel (the rounded mix stays between its ends): no saturation needed.
template <Depth D>
inline constexpr bool kMaskInUnitRange = D == Depth::U8 || D == Depth::U16;

template <KernelFormat F>
inline typename Pixel<F>::S MaskStore(float v)
{
    using S = typename Pixel<F>::S;
    if constexpr (kMaskInUnitRange<Pixel<F>::D>)
        return static_cast<S>(static_cast<int32_t>(v));
    else
        return SaturateTrunc<S>(v);
}

template <KernelFormat F, int Code, bool Inv>
inline void MaskPixel(uint8_t* out, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2)
{
    using P = Pixel<F>;
    using T = typename P::T;
    using S = typename P::S;
    float m = MaskValue<F, (Code % 4) == 0>(p2);
    if (Inv)
        m = 1.0f - m;
    if constexpr (Code <= 1) {
        for (int c = 0; c < 4; ++c) {
            float a = static_cast<float>(P::Get(p0, c)), b = static_cast<float>(P::Get(p1, c));
            P::Put(out, c, MaskStore<F>((b - a) * m + a));
        }
    } else {
        const S v = MaskStore<F>(m * static_cast<float>(T::white));
        if constexpr (Code <= 5) {
            // Alpha-first writes channel 0 first, alpha-last copies channel 3
            // last: out may be p0.
            if constexpr (T::A == 0) {
                P::Put(out, 0, P::Get(p0, 0));
                for (int c = 1; c < 4; ++c)
                    P::Put(out, c, v);
            } else {
                for (int c = 0; c < 3; ++c)
                    P::Put(out, c, v);
                P::Put(out, 3, P::Get(p0, 3));
            }
        } else {
            for (int c = 0; c < 4; ++c)
                P::Put(out, c, v);
        }
    }
}

// The row walk of every mask kernel. Inside the rectangle common to the band
// and every input the mode reads, the inputs are read through running
// pointers; elsewhere each read input is tested pixel by pixel and its zero
// pixel stands in outside its rectangle. No address outside an input is
// ever formed.
template <KernelFormat F, int Code, bool Inv>
void MaskRowGeneric(const ImageView& out, MaskRowContext& ctx, const Rect& band, Image::Progress& progress)
{
    constexpr int64_t P = Pixel<F>::bytes;
    constexpr bool reads[3] = {MaskReads(Code, 0), MaskReads(Code, 1), true};
    Rect rects[3];
    Rect R = band;
    for (int k = 0; k < 3; ++k) {
        const MaskInputView& v = ctx.in[k];
        rects[k] = v.origin ? v.rect : kEmptyRect;
        if (!reads[k])
            continue;
        KernelView kv;
        kv.rect = rects[k];
        kv.offset = v.shift;
        IntersectRect(R, ClipViewRect(kv, band));
    }
    if (IsEmpty(R))
        R = {band.x0, band.y0, band.x0, band.y0};
    const int32_t bx1 = band.x1 > band.x0 ? band.x1 : band.x0;
    const uint8_t* const zero[3] = {ctx.in[0].outside, ctx.in[1].outside, ctx.in[2].outside};

    for (int32_t y = band.y0; y < band.y1; ++y) {
        const uint8_t* row[3] = {nullptr, nullptr, nullptr};
        for (int k = 0; k < 3; ++k)
            if (reads[k] && y >= rects[k].y0 && y < rects[k].y1)
                row[k] = ctx.in[k].origin + (static_cast<int64_t>(y) - rects[k].y0) * ctx.in[k].rowStride;
        auto at = [&](int k, int32_t x) -> const uint8_t* {
            if (!reads[k])
                return nullptr;
            if (row[k] && x >= rects[k].x0 && x < rects[k].x1)
                return row[k] + (static_cast<int64_t>(x) - rects[k].x0) * P;
            return zero[k];
        };
        uint8_t* o = PixelAt(out.data, out.rect, out.stride, P, band.x0, y);
        const bool middle = y >= R.y0 && y < R.y1;
        const int32_t ix0 = middle ? R.x0 : bx1, ix1 = middle ? R.x1 : bx1;
        int32_t x = band.x0;
        for (; x < ix0; ++x, o += P)
            MaskPixel<F, Code, Inv>(o, at(0, x), at(1, x), at(2, x));
        if (x < ix1) {
            const uint8_t* p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = reads[k] ? row[k] + (static_cast<int64_t>(x) - rects[k].x0) * P : nullptr;
            for (; x < ix1; ++x, o += P) {
                MaskPixel<F, Code, Inv>(o, p[0], p[1], p[2]);
                for (int k = 0; k < 3; ++k)
                    if (reads[k])
                        p[k] += P;
            }
        }
        for (; x < bx1; ++x, o += P)
            MaskPixel<F, Code, Inv>(o, at(0, x), at(1, x), at(2, x));
        const int64_t dy = static_cast<int64_t>(y) - band.y0;
        if (dy % 32 == 0)
            progress.Update(static_cast<uint64_t>(dy), static_cast<uint64_t>(static_cast<int64_t>(band.y1) - band.y0));
    }
}

} // namespace Kernels
} // namespace VQ::IP
