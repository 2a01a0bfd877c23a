// The row context that every blend row kernel reads, in the generic build and
// in the instruction-set builds alike: two layer views and a parameter record.
//
// The views are read by separately compiled builds, so their layout is fixed
// (checked below); the first four fields are those of a KernelView, which is
// what lets ClipViewRect clip a band against a view.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ip/core/ImageView.h"

namespace VQ::IP {

struct BlendLayerView {
    Rect rect = kEmptyRect;           // the layer's rectangle, not clipped to the band
    uint8_t* pixel = nullptr;         // the pixel to read next; a position only outside rect
    int64_t stride = 0;               // bytes from row to row, negative for bottom-up rows
    Rect shift{0, 0, 0, 0};           // subtracted from rect when clipping; always zero here
    const uint8_t* outside = nullptr; // read wherever the layer does not cover a position

    static BlendLayerView& Copy(BlendLayerView& destination, const BlendLayerView& source)
    {
        destination = source;
        return destination;
    }
    KernelView AsKernelView() const { return KernelView{rect, pixel, stride, shift}; }
};

static_assert(offsetof(BlendLayerView, rect) == 0 && offsetof(BlendLayerView, pixel) == 16 &&
                  offsetof(BlendLayerView, stride) == 24 && offsetof(BlendLayerView, shift) == 32 &&
                  offsetof(BlendLayerView, outside) == 48 && sizeof(BlendLayerView) == 56,
              "BlendLayerView is shared by separately compiled builds: its layout is fixed");
static_assert(offsetof(BlendLayerView, pixel) == offsetof(KernelView, position) &&
                  offsetof(BlendLayerView, stride) == offsetof(KernelView, stride) &&
                  offsetof(BlendLayerView, shift) == offsetof(KernelView, offset),
              "a BlendLayerView starts like a KernelView");

// The parameter block every row kernel reads: the opacity once per pixel of
// a four-pixel step, then four copies for the single-pixel code. All eight
// floats are set, so that no build reads an unset slot whichever copy its
// code takes.
struct alignas(16) BlendParams {
    float opacity4[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float scalar[4] = {1.0f, 1.0f, 1.0f, 1.0f};

    static BlendParams Of(float opacity)
    {
        return {{opacity, opacity, opacity, opacity}, {opacity, opacity, opacity, opacity}};
    }
};
static_assert(sizeof(BlendParams) == 32 && alignof(BlendParams) == 16);

template <class Params = BlendParams>
struct alignas(16) BlendRowContext {
    BlendLayerView backdrop;  // the node's first input (the second for Behind)
    BlendLayerView source;    // the node's second input (the first for Behind)
    Params params;
};

} // namespace VQ::IP

namespace VQ::IP {
static_assert(offsetof(BlendRowContext<>, params) % 16 == 0, "the vector steps read the opacity as one aligned load");
} // namespace VQ::IP

// The row walk's arithmetic on positions and rectangles, shared by the generic
// and every vector build. Internal linkage: each instruction-set build keeps
// its own copy, so the linker never hands one build another's code.
namespace VQ::IP::BlendWalk {

// Positions outside a layer are carried as integers, never as pointers, so
// that stepping them past the layer's memory is defined.
static inline uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
static inline uintptr_t Step(uintptr_t a, int64_t bytes) { return a + static_cast<uintptr_t>(bytes); }
static inline const uint8_t* At(uintptr_t a) { return reinterpret_cast<const uint8_t*>(a); }

// The common region with one layer's clip: an infinite clip leaves it, an
// infinite inner rectangle takes the clip.
static inline void Narrow(Rect& inner, const Rect& clip)
{
    if (IsInfinite(clip))
        return;
    if (IsInfinite(inner)) {
        inner = clip;
        return;
    }
    inner = {inner.x0 > clip.x0 ? inner.x0 : clip.x0, inner.y0 > clip.y0 ? inner.y0 : clip.y0,
             inner.x1 < clip.x1 ? inner.x1 : clip.x1, inner.y1 < clip.y1 ? inner.y1 : clip.y1};
}

static inline bool Covers(const Rect& r, int32_t x, int32_t y)
{
    return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
}


// Where a band's walk starts: the output cursor on the band's top-left pixel,
// the layer cursors as the context holds them, and the common region that
// both layers cover (empty, at the band's corner, when they share none).
struct WalkStart {
    int64_t width, height;
    uintptr_t dst, pb, ps;
    Rect inner;
};

template <class Ctx>
static inline WalkStart StartWalk(const ImageView& out, const Ctx& ctx, const Rect& band, int64_t pixelBytes)
{
    WalkStart w;
    w.width = band.x1 > band.x0 ? static_cast<int64_t>(band.x1) - band.x0 : 0;
    w.height = static_cast<int64_t>(band.y1) - band.y0;
    w.dst = Step(Address(out.data), out.stride * (static_cast<int64_t>(band.y0) - out.rect.y0) +
                                        pixelBytes * (static_cast<int64_t>(band.x0) - out.rect.x0));
    w.pb = Address(ctx.backdrop.pixel);
    w.ps = Address(ctx.source.pixel);
    w.inner = band;
    Narrow(w.inner, ClipViewRect(ctx.backdrop.AsKernelView(), band));
    Narrow(w.inner, ClipViewRect(ctx.source.AsKernelView(), band));
    if (w.inner.x1 <= w.inner.x0 || w.inner.y1 <= w.inner.y0)
        w.inner = {band.x0, band.y0, band.x0, band.y0};
    return w;
}

// Ends the walk's row y: the cursors move from the row's last pixel to the
// next row's first, the context's layer cursors follow them, and progress is
// told after every 32nd row of the band, starting with the first.
template <class Ctx, class ProgressT>
static inline void EndRow(uintptr_t& dst, uintptr_t& pb, uintptr_t& ps, const ImageView& out, Ctx& ctx,
                          int64_t rowBytes, int32_t y, const Rect& band, int64_t height, ProgressT& progress)
{
    dst = Step(dst, out.stride - rowBytes);
    pb = Step(pb, ctx.backdrop.stride - rowBytes);
    ps = Step(ps, ctx.source.stride - rowBytes);
    ctx.backdrop.pixel = reinterpret_cast<uint8_t*>(pb);
    ctx.source.pixel = reinterpret_cast<uint8_t*>(ps);
    const int64_t k = static_cast<int64_t>(y) - band.y0;
    if ((k & 31) == 0)
        progress.Update(static_cast<uint64_t>(k), static_cast<uint64_t>(height));
}

} // namespace VQ::IP::BlendWalk
