// Generic build of the levels kernels: one walk over the region, the format
// and the variant fixed at compile time.
#include <cmath>
#include <cstring>

#include "ip/colour/BalanceCuda.cuh"
#include "ip/colour/BalanceKernels.h"

namespace VQ::IP {

// The program descriptors in BalanceFilter.cpp use these strings as kernel names, so they have to
// match the names the device programs define.
const char* BalanceKernelName(BalanceKernel k)
{
    switch (k) {
    case BalanceKernel::Balance: return "Balance";
    case BalanceKernel::BalanceClamp: return "BalanceClamp";
    case BalanceKernel::BalanceGamma: return "BalanceGamma";
    case BalanceKernel::BalanceGammaClamp: return "BalanceGammaClamp";
    }
    // Reached only when k holds a value outside the enumerators.
    return "Balance";
}

namespace {

// Stored sample to the unit value (1.0 = white). 8-bit and 0xFFFF divide,
// the power-of-two whites multiply exactly.
template <Depth D>
inline float ToUnit(typename DepthTraits<D>::Sample v)
{
    // Each branch takes the depth's white to 1.0: 255 for U8, 32768 for U15, 65535 for U16 and
    // 16384 in the last branch. Float samples pass unchanged and may lie outside 0..1.
    if constexpr (D == Depth::F)
        return v;
    else if constexpr (D == Depth::U8)
        return static_cast<float>(v) / 255.0f;
    else if constexpr (D == Depth::U15)
        return static_cast<float>(v) * 0x1p-15f;
    else if constexpr (D == Depth::U16)
        return static_cast<float>(v) / 65535.0f;
    else
        return static_cast<float>(v) * 0x1p-14f;
}

// Unit value back to the stored sample, rounding half up (S16: half away
// from zero) and saturating; NaN goes to the lower bound.
template <Depth D>
inline typename DepthTraits<D>::Sample FromUnit(float y)
{
    using S = typename DepthTraits<D>::Sample;
    // Float output is neither rounded nor bounded, so values above 1, below 0 and NaN are stored
    // as they come.
    if constexpr (D == Depth::F) {
        return y;
    } else if constexpr (D == Depth::S16) {
        float w = y * 16384.0f;
        // The cast below truncates towards zero, so the half must carry the sign of w: -2.5
        // becomes -3.0 and is stored as -3.
        float r = w >= 0.0f ? 0.5f : -0.5f;
        // Written as a negated comparison so that NaN also takes this branch. Bounding comes
        // before the cast because converting an out-of-range float to an integer is undefined.
        if (!(w > -32768.0f))
            w = -32768.0f;
        if (w > 32767.0f)
            w = 32767.0f;
        return static_cast<S>(static_cast<int32_t>(w + r));
    } else {
        // For U8, y = 0.5 gives 127.5, and adding 0.5 stores 128. At the top, w is held to 255
        // first, so 255.5 truncates to 255 and cannot wrap to 0.
        constexpr float W = static_cast<float>(DepthTraits<D>::white);
        float w = y * W;
        if (!(w > 0.0f))
            w = 0.0f;
        if (w > W)
            w = W;
        return static_cast<S>(static_cast<int32_t>(w + 0.5f));
    }
}

// The map of one colour channel: the CUDA program's arithmetic
// (BalanceCuda.cuh). Comparisons are false for NaN, which therefore passes
// through.
template <BalanceKernel K>
inline float MapUnit(float x, float s, float o, float e)
{
    // Splits the variant into two compile-time flags, so the pixel loops carry no run-time test
    // for gamma or clamp.
    constexpr bool gamma = K == BalanceKernel::BalanceGamma || K == BalanceKernel::BalanceGammaClamp;
    constexpr bool clamp = K == BalanceKernel::BalanceClamp || K == BalanceKernel::BalanceGammaClamp;
    return VqBalance::Map<gamma, clamp>(x, s, o, e);
}

// Maps region from src to out, where both views must cover it. Rows and columns are addressed in
// image coordinates, with each view's own rect.x0 subtracted, so the two rectangles may differ.
template <KernelFormat F, BalanceKernel K>
void Walk(const ImageView& out, const ImageView& src, const Rect& region, const BalanceParams& p,
          Image::Progress& progress)
{
    using T = FormatTraits<F>;
    using S = typename T::Sample;
    constexpr Depth D = T::depth;
    // Parameters in memory order; the alpha slot is never used.
    float s[4] = {}, o[4] = {};
    // p holds its values in R, G, B order, while T::R, T::G and T::B are the channels' positions
    // within a pixel. After this reordering the loops can use the memory index c for both samples
    // and parameters.
    s[T::R] = p.scale[0], s[T::G] = p.scale[1], s[T::B] = p.scale[2];
    o[T::R] = p.offset[0], o[T::G] = p.offset[1], o[T::B] = p.offset[2];
    const float e = p.exponent;
    // Widened before subtracting, since the difference of two 32-bit coordinates may not fit in 32
    // bits.
    const int64_t height = static_cast<int64_t>(region.y1) - region.y0;
    if constexpr (D == Depth::U8) {
        // A byte has 256 values: the map of each is computed once per band,
        // by the same arithmetic, and looked up.
        uint8_t lut[4][256];
        // Fills 4 * 256 entries whatever the size of the region. The alpha table is the identity,
        // so the pixel loop can treat the four bytes alike.
        for (int c = 0; c < 4; ++c)
            for (int v = 0; v < 256; ++v)
                lut[c][v] = c == T::A ? static_cast<uint8_t>(v)
                                      : FromUnit<D>(MapUnit<K>(ToUnit<D>(static_cast<uint8_t>(v)), s[c], o[c], e));
        for (int32_t y = region.y0; y < region.y1; ++y) {
            // A region without width skips the pointer arithmetic but still walks its rows for
            // progress.
            if (region.x1 > region.x0) {
                uint8_t* d = out.Row(y) + (static_cast<int64_t>(region.x0) - out.rect.x0) * 4;
                const uint8_t* a = src.Row(y) + (static_cast<int64_t>(region.x0) - src.rect.x0) * 4;
                for (int32_t x = region.x0; x < region.x1; ++x, d += 4, a += 4) {
                    // All four bytes are read before the first write, so the walk also works in
                    // place with out equal to src.
                    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
                    d[0] = lut[0][a0];
                    d[1] = lut[1][a1];
                    d[2] = lut[2][a2];
                    d[3] = lut[3][a3];
                }
            }
            int64_t row = static_cast<int64_t>(y) - region.y0;
            // Reports rows 0, 32, 64 and so on, counted from the top of the region. The last
            // report comes before the end, so the full height is not announced here.
            if ((row & 31) == 0)
                progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
        }
        return;
    }
    for (int32_t y = region.y0; y < region.y1; ++y) {
        if (region.x1 > region.x0) {
            // Row yields a byte address, so the column offset is scaled by the pixel size before
            // the cast to samples.
            S* d = reinterpret_cast<S*>(out.Row(y) + (static_cast<int64_t>(region.x0) - out.rect.x0) * T::pixelBytes);
            const S* a =
                reinterpret_cast<const S*>(src.Row(y) + (static_cast<int64_t>(region.x0) - src.rect.x0) * T::pixelBytes);
            for (int32_t x = region.x0; x < region.x1; ++x, d += 4, a += 4) {
                // Each channel is read before it is written: out may be src.
                for (int c = 0; c < 4; ++c) {
                    S v = a[c];
                    // Alpha is copied as stored, with no trip through the unit value that could
                    // round or bound it.
                    if (c == T::A)
                        d[c] = v;
                    else
                        d[c] = FromUnit<D>(MapUnit<K>(ToUnit<D>(v), s[c], o[c], e));
                }
            }
        }
        int64_t row = static_cast<int64_t>(y) - region.y0;
        if ((row & 31) == 0)
            progress.Update(static_cast<uint64_t>(row), static_cast<uint64_t>(height));
    }
}

} // namespace

// Turns the run-time format and variant into template arguments once per call, outside the pixel
// loops. A new variant needs a case here, or its band is left unwritten.
void BalanceRowGeneric(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src, const Rect& region,
                       const BalanceParams& params, Image::Progress& progress)
{
    DispatchKernelFormat(f, [&](auto tag) {
        constexpr KernelFormat F = decltype(tag)::format;
        switch (k) {
        case BalanceKernel::Balance: Walk<F, BalanceKernel::Balance>(out, src, region, params, progress); break;
        case BalanceKernel::BalanceClamp: Walk<F, BalanceKernel::BalanceClamp>(out, src, region, params, progress); break;
        case BalanceKernel::BalanceGamma: Walk<F, BalanceKernel::BalanceGamma>(out, src, region, params, progress); break;
        case BalanceKernel::BalanceGammaClamp:
            Walk<F, BalanceKernel::BalanceGammaClamp>(out, src, region, params, progress);
            break;
        }
    });
}

// Returns true when a vector build has rendered the region. The best available one is tried alone:
// if the SSE4.1 build declines, SSE2 is not attempted and the caller falls back to the generic
// walk.
bool BalanceRowSimd(CpuFeatures features, KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src,
                    const Rect& region, const BalanceParams& params, Image::Progress& progress)
{
    if (features & kCpuSSE41)
        return BalanceRunSse41(f, k, out, src, region, params, progress);
    if (features & kCpuSSE2)
        return BalanceRunSse2(f, k, out, src, region, params, progress);
    return false;
}

void BalanceRenderBand(KernelFormat f, BalanceKernel k, const ImageView& out, const ImageView& src, const Rect& region,
                       const BalanceParams& params, Image::Progress& progress)
{
    CpuFeatures features = GetCpuFeatures();
    // After a false result the generic walk covers the whole region again. A vector build must
    // therefore decline before writing anything, or an in-place band would be mapped twice in
    // part.
    if ((features & (kCpuSSE41 | kCpuSSE2)) && BalanceRowSimd(features, f, k, out, src, region, params, progress))
        return;
    BalanceRowGeneric(f, k, out, src, region, params, progress);
}

} // namespace VQ::IP
