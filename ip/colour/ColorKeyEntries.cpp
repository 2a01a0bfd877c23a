// The SIMD entries of the colour-key and colour-correction filters. Every
// entry renders its band through its build's kernels (ColorKey_sse41.cpp and
// its AVX2, SSSE3 and SSE2 twins) and reports it handled; the calls are counted per
// build so that tests can see which build a forced feature word ran.
#include "ip/colour/ColorKeyEntries.h"

#include <atomic>
#include <cmath>

#include "ip/colour/ColorKeyVector.h"

namespace VQ::IP {

namespace Kernels {

// Here sigma holds the reciprocal, unlike in ColorKeyKernelParams, which keeps both. The fourth
// element is zeroed in all three arrays, so no uninitialised value reaches a four-lane load.
ColorKeyParamBlock MakeColorKeyParamBlock(const ColorKeyRange& range)
{
    ColorKeyParamBlock p;
    for (int i = 0; i < 3; ++i) {
        p.fgmin[i] = range.fgmin[i];
        p.fgmax[i] = range.fgmax[i];
        p.sigma[i] = InverseSigma(range.sigma[i]);
    }
    p.fgmin[3] = p.fgmax[3] = p.sigma[3] = 0.0f;
    return p;
}

// The cast assigns just the base part of the block, so the bounds and reciprocals come from the
// same code as for the plain key. The correction is stored unconverted, with the hue still in
// turns.
ColorKeyCCParamBlock MakeColorKeyCCParamBlock(const ColorKeyRange& range, const float cc[3])
{
    ColorKeyCCParamBlock p;
    static_cast<ColorKeyParamBlock&>(p) = MakeColorKeyParamBlock(range);
    for (int i = 0; i < 3; ++i)
        p.cc[i] = cc[i];
    p.cc[3] = 0.0f;
    return p;
}

// Splits the rotation into a diagonal and a cross part for lane-wise arithmetic. Multiplying (L,
// a, b) by the first vector and (L, b, a) by the second, then adding, gives (l L, k (c a - s b), k
// (s a + c b)). The zero in the second vector keeps L out of the cross part. The third vector
// holds the plain hue, chroma and lightness values.
CCParamBlock MakeCCParamBlock(const float cc[3])
{
    const float theta = (cc[0] + cc[0]) * 3.1415927f;
    const float c = std::cos(theta), s = std::sin(theta), k = cc[1], l = cc[2];
    return CCParamBlock{{l, k * c, k * c, 0.0f}, {0.0f, -s * k, s * k, 0.0f}, {cc[0], k, l, 0.0f}};
}

} // namespace Kernels

namespace {
// One counter per build, indexed by the enum value, so the values of SimdBuild must stay below
// kSimdBuildCount. Static storage starts them at zero, and atomics let bands on several threads
// count without losing calls.
std::atomic<uint64_t> g_calls[kSimdBuildCount];

template <SimdBuild B>
void Count()
{
    // Relaxed order is enough because the counter publishes no other data.
    g_calls[static_cast<int>(B)].fetch_add(1, std::memory_order_relaxed);
}

// Counts the call, then picks the build's namespace at compile time, while mode and format go on
// as ordinary arguments. The last branch takes every build not named above it, so a new SimdBuild
// value needs its own branch or it would run the SSE2 kernels under its own count. A null cc means
// that no correction is supplied.
template <SimdBuild B>
void KeyBand(ColorKeyMode m, KernelFormat f, const ImageView& out, const ImageView& in0, const ImageView& in1,
             const Rect& band, Image::Progress& progress, const ColorKeyRange& range, const float* cc)
{
    Count<B>();
    if constexpr (B == SimdBuild::Avx2)
        Kernels::Avx2::ColorKeyBand(m, f, out, in0, in1, band, progress, range, cc);
    else if constexpr (B == SimdBuild::Sse41)
        Kernels::Sse41::ColorKeyBand(m, f, out, in0, in1, band, progress, range, cc);
    else if constexpr (B == SimdBuild::Ssse3)
        Kernels::Ssse3::ColorKeyBand(m, f, out, in0, in1, band, progress, range, cc);
    else
        Kernels::Sse2::ColorKeyBand(m, f, out, in0, in1, band, progress, range, cc);
}
} // namespace

// The range is dereferenced without a test and must not be null. The result is always true, so a
// caller that tries builds in turn stops at the first entry it calls.
template <SimdBuild B, ColorKeyMode M, KernelFormat F>
bool ColorKeyEntry(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                   Image::Progress& progress, const ColorKeyRange* range)
{
    KeyBand<B>(M, F, out, in0, in1, band, progress, *range, nullptr);
    return true;
}

// Packs the three correction values into a local array that lives only until the band is done, so
// the kernels may not keep the pointer.
template <SimdBuild B, ColorKeyMode M, KernelFormat F>
bool ColorKeyCCEntry(const ImageView& out, const ImageView& in0, const ImageView& in1, const Rect& band,
                     Image::Progress& progress, const ColorKeyRange* range, float hue, float chroma, float lightness)
{
    const float cc[3] = {hue, chroma, lightness};
    KeyBand<B>(M, F, out, in0, in1, band, progress, *range, cc);
    return true;
}

// There is no AVX2 branch: instantiated for Avx2, this would count as Avx2 but run the SSE2
// kernels. The instantiation list below therefore leaves that combination out.
template <SimdBuild B, KernelFormat F>
bool CCEntry(const ImageView& out, const ImageView& in, const Rect& band, Image::Progress& progress, float hue,
             float chroma, float lightness)
{
    Count<B>();
    const float cc[3] = {hue, chroma, lightness};
    if constexpr (B == SimdBuild::Sse41)
        Kernels::Sse41::CCBand(F, out, in, band, progress, cc);
    else if constexpr (B == SimdBuild::Ssse3)
        Kernels::Ssse3::CCBand(F, out, in, band, progress, cc);
    else
        Kernels::Sse2::CCBand(F, out, in, band, progress, cc);
    return true;
}

// Every build, mode and format, instantiated here for the drivers.
#define VQ_CK_FORMATS(X, B, M)                                                                                    \
    X(B, M, AbgrF) X(B, M, Abgr8) X(B, M, AbgrS16) X(B, M, ArgbF) X(B, M, Argb8) X(B, M, ArgbU15) X(B, M, ArgbS16) \
        X(B, M, BgraF) X(B, M, Bgra8) X(B, M, BgraU15) X(B, M, BgraS16) X(B, M, RgbaF) X(B, M, Rgba8)              \
            X(B, M, RgbaU16) X(B, M, RgbaS16)
// The template bodies are visible only in this source file, so each combination that a driver
// calls must be instantiated here or the link fails. The three instantiation macros share the
// parameters (B, M, F) so that VQ_CK_FORMATS can drive any of them.
#define VQ_CK_KEY(B, M, F)                                                                                          \
    template bool ColorKeyEntry<SimdBuild::B, ColorKeyMode::M, KernelFormat::F>(                                    \
        const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, const ColorKeyRange*);
#define VQ_CK_CC(B, M, F)                                                                                           \
    template bool ColorKeyCCEntry<SimdBuild::B, ColorKeyMode::M, KernelFormat::F>(                                  \
        const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, const ColorKeyRange*,  \
        float, float, float);
// M is accepted for the common macro shape and not used, since the plain correction has no mode.
#define VQ_CC(B, M, F)                                                                                              \
    template bool CCEntry<SimdBuild::B, KernelFormat::F>(const ImageView&, const ImageView&, const Rect&,           \
                                                         Image::Progress&, float, float, float);
// Six modes use the entry without a correction and the two CC modes use the one with it. With 15
// formats this makes 8 * 15 = 120 instantiations per build.
#define VQ_CK_KEY_BUILD(B)                                                                                          \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKey)                                                                           \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyInv)                                                                        \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMask)                                                                       \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMaskInv)                                                                    \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMaskAlpha)                                                                  \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMaskAlphaInv)                                                               \
    VQ_CK_FORMATS(VQ_CK_CC, B, ColorKeyCC)                                                                          \
    VQ_CK_FORMATS(VQ_CK_CC, B, ColorKeyCCInv)
// Adds the 15 correction entries to the 120 key entries. The word none merely fills the unused
// mode parameter.
#define VQ_CK_BUILD(B) VQ_CK_KEY_BUILD(B) VQ_CK_FORMATS(VQ_CC, B, none)

// AVX2 gets the key entries alone; the other three builds also get CCEntry, matching the builds
// that CCFilter::Render tries.
VQ_CK_KEY_BUILD(Avx2)
VQ_CK_BUILD(Sse41)
VQ_CK_BUILD(Ssse3)
VQ_CK_BUILD(Sse2)

namespace Testing {
// Returns the calls since program start or the last reset, counting key and correction entries of
// the build together.
uint64_t ColorKeyEntryCalls(SimdBuild build) { return g_calls[static_cast<int>(build)].load(); }
// The counters are cleared one after another, not as a unit, so a band running meanwhile can leave
// some of them non-zero.
void ResetColorKeyEntryCalls()
{
    for (auto& c : g_calls)
        c.store(0);
}
} // namespace Testing

} // namespace VQ::IP
