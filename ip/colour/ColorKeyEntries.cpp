// Placeholder entries of the colour-key SIMD builds: each counts the call and
// declines the band, so the drivers fall through to the scalar walkers. The
// vector builds replace these definitions.
#include "ip/colour/ColorKeyEntries.h"

#include <atomic>

namespace VQ::IP {

namespace {
std::atomic<uint64_t> g_calls[kSimdBuildCount];

inline bool Decline(SimdBuild b)
{
    g_calls[static_cast<int>(b)].fetch_add(1, std::memory_order_relaxed);
    return false;
}
} // namespace

template <SimdBuild B, ColorKeyMode M, KernelFormat F>
bool ColorKeyEntry(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&,
                   const ColorKeyRange*)
{
    return Decline(B);
}

template <SimdBuild B, ColorKeyMode M, KernelFormat F>
bool ColorKeyCCEntry(const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&,
                     const ColorKeyRange*, float, float, float)
{
    return Decline(B);
}

template <SimdBuild B, KernelFormat F>
bool CCEntry(const ImageView&, const ImageView&, const Rect&, Image::Progress&, float, float, float)
{
    return Decline(B);
}

// Every build, mode and format, instantiated here for the drivers.
#define VQ_CK_FORMATS(X, B, M)                                                                                    \
    X(B, M, AbgrF) X(B, M, Abgr8) X(B, M, AbgrS16) X(B, M, ArgbF) X(B, M, Argb8) X(B, M, ArgbU15) X(B, M, ArgbS16) \
        X(B, M, BgraF) X(B, M, Bgra8) X(B, M, BgraU15) X(B, M, BgraS16) X(B, M, RgbaF) X(B, M, Rgba8)              \
            X(B, M, RgbaU16) X(B, M, RgbaS16)
#define VQ_CK_KEY(B, M, F)                                                                                          \
    template bool ColorKeyEntry<SimdBuild::B, ColorKeyMode::M, KernelFormat::F>(                                    \
        const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, const ColorKeyRange*);
#define VQ_CK_CC(B, M, F)                                                                                           \
    template bool ColorKeyCCEntry<SimdBuild::B, ColorKeyMode::M, KernelFormat::F>(                                  \
        const ImageView&, const ImageView&, const ImageView&, const Rect&, Image::Progress&, const ColorKeyRange*,  \
        float, float, float);
#define VQ_CC(B, M, F)                                                                                              \
    template bool CCEntry<SimdBuild::B, KernelFormat::F>(const ImageView&, const ImageView&, const Rect&,           \
                                                         Image::Progress&, float, float, float);
#define VQ_CK_BUILD(B)                                                                                              \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKey)                                                                           \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyInv)                                                                        \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMask)                                                                       \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMaskInv)                                                                    \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMaskAlpha)                                                                  \
    VQ_CK_FORMATS(VQ_CK_KEY, B, ColorKeyMaskAlphaInv)                                                               \
    VQ_CK_FORMATS(VQ_CK_CC, B, ColorKeyCC)                                                                          \
    VQ_CK_FORMATS(VQ_CK_CC, B, ColorKeyCCInv)                                                                       \
    VQ_CK_FORMATS(VQ_CC, B, none)

VQ_CK_BUILD(Sse41)
VQ_CK_BUILD(Ssse3)
VQ_CK_BUILD(Sse2)

namespace Testing {
uint64_t ColorKeyEntryCalls(SimdBuild build) { return g_calls[static_cast<int>(build)].load(); }
void ResetColorKeyEntryCalls()
{
    for (auto& c : g_calls)
        c.store(0);
}
} // namespace Testing

} // namespace VQ::IP
