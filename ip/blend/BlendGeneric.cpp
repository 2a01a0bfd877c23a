// The blend dispatch point: the instruction-set entries a band is offered to,
// and the generic build behind them.
#include "ip/blend/BlendEntries.h"
#include "ip/blend/BlendGenericKernels.h"

namespace VQ::IP {

namespace BlendGeneric {
// The limits the generic stores saturate to; kept out of the kernels'
// translation units so that they stay loads there (see BlendGenericKernels.h).
const float kBlendRangeU8[2] = {static_cast<float>(DepthTraits<Depth::U8>::lo),
                                static_cast<float>(DepthTraits<Depth::U8>::hi)};
const float kBlendRangeS16[2] = {static_cast<float>(DepthTraits<Depth::S16>::lo),
                                 static_cast<float>(DepthTraits<Depth::S16>::hi)};
const float kBlendRangeU15[2] = {static_cast<float>(DepthTraits<Depth::U15>::lo),
                                 static_cast<float>(DepthTraits<Depth::U15>::hi)};
const float kBlendRangeU16[2] = {static_cast<float>(DepthTraits<Depth::U16>::lo),
                                 static_cast<float>(DepthTraits<Depth::U16>::hi)};
} // namespace BlendGeneric

BlendColorF BlendSetLum(const BlendColorF& colour, const float& luminosity)
{
    return BlendSetLumInline(colour, luminosity);
}

BlendColorF BlendSetSat(const BlendColorF& colour, const float& saturation)
{
    return BlendSetSatInline(colour, saturation);
}

float BlendSoftLightChannel(const void*, float cb, float cs, float ab, float f)
{
    return BlendSoftLightChannelInline(cb, cs, ab, f);
}

BlendEntryChain BlendEntriesFor(KernelFormat f, CpuFeatures word)
{
    static constexpr BlendEntryFn sse41[kKernelFormatCount] = {
        BlendEntrySse41_AbgrF,   BlendEntrySse41_Abgr8,   BlendEntrySse41_AbgrS16, BlendEntrySse41_ArgbF,
        BlendEntrySse41_Argb8,   BlendEntrySse41_ArgbU15, BlendEntrySse41_ArgbS16, BlendEntrySse41_BgraF,
        BlendEntrySse41_Bgra8,   BlendEntrySse41_BgraU15, BlendEntrySse41_BgraS16, BlendEntrySse41_RgbaF,
        BlendEntrySse41_Rgba8,   BlendEntrySse41_RgbaU16, BlendEntrySse41_RgbaS16};
    static constexpr BlendEntryFn ssse3[kKernelFormatCount] = {
        BlendEntrySsse3_AbgrF,   BlendEntrySsse3_Abgr8,   BlendEntrySsse3_AbgrS16, BlendEntrySsse3_ArgbF,
        BlendEntrySsse3_Argb8,   BlendEntrySsse3_ArgbU15, BlendEntrySsse3_ArgbS16, BlendEntrySsse3_BgraF,
        BlendEntrySsse3_Bgra8,   BlendEntrySsse3_BgraU15, BlendEntrySsse3_BgraS16, BlendEntrySsse3_RgbaF,
        BlendEntrySsse3_Rgba8,   BlendEntrySsse3_RgbaU16, BlendEntrySsse3_RgbaS16};
    // SSE2 alone: the 8-bit formats have a build of their own; the SSSE3
    // build of the others uses nothing beyond SSE2.
    static constexpr BlendEntryFn sse2[kKernelFormatCount] = {
        BlendEntrySsse3_AbgrF,   BlendEntrySse2_Abgr8,    BlendEntrySsse3_AbgrS16, BlendEntrySsse3_ArgbF,
        BlendEntrySse2_Argb8,    BlendEntrySsse3_ArgbU15, BlendEntrySsse3_ArgbS16, BlendEntrySsse3_BgraF,
        BlendEntrySse2_Bgra8,    BlendEntrySsse3_BgraU15, BlendEntrySsse3_BgraS16, BlendEntrySsse3_RgbaF,
        BlendEntrySse2_Rgba8,    BlendEntrySsse3_RgbaU16, BlendEntrySsse3_RgbaS16};
    const int i = static_cast<int>(f);
    BlendEntryChain chain;
    if (word & kCpuSSE41)
        chain.entry[chain.count++] = sse41[i];
    if (word & kCpuSSSE3)
        chain.entry[chain.count++] = ssse3[i];
    if (word & kCpuSSE2)
        chain.entry[chain.count++] = sse2[i];
    return chain;
}

void BlendRenderGeneric(KernelFormat f, const ImageView& out, const ImageView& in0, const ImageView& in1,
                        const Rect& band, Image::Progress& progress, int32_t mode, float opacity)
{
    DispatchKernelFormat(f, [&](auto tag) {
        BlendGeneric::BlendRenderGenericFormat<decltype(tag)::format>(out, in0, in1, band, progress, mode, opacity);
    });
}

void BlendRenderBand(KernelFormat f, const ImageView& out, const ImageView& in0, const ImageView& in1,
                     const Rect& band, Image::Progress& progress, int32_t mode, float opacity)
{
    // Cursors are formed from a layer's rectangle: one that holds pixels
    // must have a finite one, or the offsets to the band have no meaning.
    for (const ImageView* v : {&out, &in0, &in1})
        if (v->data && IsInfinite(v->rect))
            throw Exception("Blend", "a layer that holds pixels has no finite rectangle");
    // A layer without pixels covers nothing, whatever its rectangle says:
    // the kernels read transparent black for it everywhere.
    auto readable = [](const ImageView& v) {
        ImageView r = v;
        if (!r.data)
            r.rect = kEmptyRect;
        return r;
    };
    const ImageView v0 = readable(in0), v1 = readable(in1);
    const BlendEntryChain chain = BlendEntriesFor(f, GetCpuFeatures());
    for (int i = 0; i < chain.count; ++i)
        if (chain.entry[i](out, v0, v1, band, progress, mode, opacity))
            return;
    BlendRenderGeneric(f, out, v0, v1, band, progress, mode, opacity);
}

} // namespace VQ::IP
