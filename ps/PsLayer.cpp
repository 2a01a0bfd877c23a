/*
 * Describes a rectangle of image samples by a base pointer and three strides (row, pixel, plane),
 * so the same code serves interleaved and planar pixels. The memory is either the layer's own
 * buffer, laid out by Lay, or borrowed from the editor's filter record or another layer. The
 * allocating and binding methods first call Reset and then fill in the description; copying,
 * clearing and cropping work on the overlap of rectangles in image coordinates. The data pointer
 * stands at the top left of rect, while bounds keeps the larger image the piece belongs to. Null
 * data means there are no pixels.
 */
#include "ps/PsLayer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/Exception.h"
#include "ps/ImageModes.h"
#include "ps/PsHost.h"

namespace VQ::Host::PS {

namespace {
// Disjoint inputs give a zero-sized rectangle, never a negative one: x ranges 0 to 10 and 20 to 30
// give x0 = 20 and x1 = max(20, 10) = 20.
VQ::IP::Rect Overlap(const VQ::IP::Rect& a, const VQ::IP::Rect& b)
{
    VQ::IP::Rect o;
    o.x0 = std::max(a.x0, b.x0);
    o.y0 = std::max(a.y0, b.y0);
    o.x1 = std::max(o.x0, std::min(a.x1, b.x1));
    o.y1 = std::max(o.y0, std::min(a.y1, b.y1));
    return o;
}
// Channel c of every pixel of o from plane from[c] of source to plane to[c]
// of target, a pixel's four samples read before any is written (so a layer
// may be rearranged in place). Offsets are worked out once and the samples
// moved as values of their size: the 16-bit pixels of every tile go alpha
// first and back this way, and a call per sample cost a 24-megapixel
// document about a second.
template <class T>
void MoveChannels(Layer& target, const int32_t to[4], const Layer& source, const int32_t from[4], const VQ::IP::Rect& o)
{
    int64_t get[4], put[4];
    for (int c = 0; c < 4; ++c) {
        get[c] = int64_t(from[c]) * source.planeBytes;
        put[c] = int64_t(to[c]) * target.planeBytes;
    }
    const int64_t sc = source.colBytes, tc = target.colBytes, w = int64_t(o.x1) - o.x0;
    for (int32_t y = o.y0; y < o.y1; ++y) {
        const uint8_t* s = source.PixelAddress(o.x0, y);
        uint8_t* t = target.PixelAddress(o.x0, y);
        for (int64_t x = 0; x < w; ++x, s += sc, t += tc) {
            T v[4];
            for (int c = 0; c < 4; ++c)
                std::memcpy(&v[c], s + get[c], sizeof(T));
            for (int c = 0; c < 4; ++c)
                std::memcpy(t + put[c], &v[c], sizeof(T));
        }
    }
}
} // namespace

Layer::Layer(Host* host) : host_(host) {}

Layer::~Layer() { Reset(); }

// Leaves scale, bits, planes and alpha as they were. Bind relies on this: it works out bounds from
// the scale that SetSamplingRate stored before.
void Layer::Reset()
{
    buffer.Release();
    data = nullptr;
    rect = bounds = {0, 0, 0, 0};
    rowStride = colBytes = planeBytes = 0;
    mode = 0;
    order = kEditorOrder;
}

// Works from rect, bits and planes, which the caller must have set after a Reset. For 100 by 50
// pixels of three 16-bit planes, the interleaved strides are plane 2, column 6 and row 600; the
// planar ones are column 2, row 200 and plane 10000. Both take 30000 bytes.
void Layer::Lay(bool planar)
{
    const int64_t b = bits / 8, w = int64_t(rect.x1) - rect.x0, h = int64_t(rect.y1) - rect.y0, n = planes;
    int64_t row, col, plane, size;
    if (planar) {
        col = b;
        row = w * b;
        plane = h * w * b;
        size = n * plane;
    } else {
        plane = b;
        col = n * b;
        row = w * n * b;
        size = h * row;
    }
    // The strides are kept in 32 bits, so the check must come before the narrowing casts. In the
    // planar form a whole plane has to fit, not just a row.
    if (row > INT32_MAX || plane > INT32_MAX || size < 0)
        throw std::bad_alloc();
    rowStride = static_cast<int32_t>(row);
    colBytes = static_cast<int32_t>(col);
    planeBytes = static_cast<int32_t>(plane);
    // An empty rectangle allocates nothing and leaves data null, which the copying and clearing
    // methods test for.
    if (size > 0) {
        buffer.Bind(host_);
        buffer.Allocate(static_cast<uint64_t>(size));
        data = buffer.Data();
    }
}

// A negative n derives the plane count from the mode and adds one alpha plane if the document or
// the plug-in has alpha. An explicit n is taken as it stands and alpha stays false, even for four
// planes.
void Layer::AllocateForMode(const VRect& r, int32_t m, int32_t n, bool planar)
{
    Reset();
    bits = ModeBits(m);
    alpha = false;
    if (n < 0) {
        n = ModeColourPlanes(m, host_ && host_->filterRecord ? host_->filterRecord->planes : 3);
        if ((host_ && host_->FilterCaseHasTransparency()) || (host_ && host_->HasAlpha())) {
            alpha = true;
            ++n;
        }
    }
    planes = n;
    // An inverted rectangle would give Lay negative widths or heights, so it becomes the empty one
    // at the origin.
    const VRect used = IsEmptyRect(r) ? VRect{0, 0, 0, 0} : r;
    rect = bounds = ToIp(used);
    scale = host_ ? host_->renderScale.load() : 1.0f;
    mode = m;
    Lay(planar);
}

// Any depth other than 16 or 32 takes the 8-bit modes, and any plane count other than 1 takes RGB.
// Four planes at 16 bits thus become plugInModeRGB48 with planes = 4.
void Layer::Allocate(const VQ::IP::Rect& r, int b, int n)
{
    int32_t m;
    const bool grey = n == 1;
    if (b == 16)
        m = grey ? plugInModeGray16 : plugInModeRGB48;
    else if (b == 32)
        m = grey ? plugInModeGray32 : plugInModeRGB96;
    else
        m = grey ? plugInModeGrayScale : plugInModeRGBColor;
    AllocateForMode(ToEditor(r), m, n, host_ && host_->WantsPlanarLayout());
}

void Layer::AllocateLikeInRect(const Layer& model, const VQ::IP::Rect& r)
{
    const bool planar = model.IsPlanar();
    Reset();
    bounds = model.bounds;
    scale = model.scale;
    bits = model.bits;
    planes = model.planes;
    alpha = model.alpha;
    mode = model.mode;
    order = model.order;
    rect = r;
    // Each inverted side is closed up at its own start, keeping the corner: x from 5 to 3 becomes
    // 5 to 5.
    if (VQ::IP::IsEmpty(r))
        rect = {r.x0, r.y0, std::max(r.x0, r.x1), std::max(r.y0, r.y1)};
    Lay(planar);
}

// The view owns no memory, so source must outlive it and must not be reset, cropped or reordered
// meanwhile.
void Layer::ViewOf(const Layer& source, const VQ::IP::Rect& r)
{
    Reset();
    rowStride = source.rowStride;
    colBytes = source.colBytes;
    planeBytes = source.planeBytes;
    bounds = source.bounds;
    scale = source.scale;
    bits = source.bits;
    planes = source.planes;
    alpha = source.alpha;
    mode = source.mode;
    order = source.order;
    rect = Overlap(r, source.rect);
    // The strides are the source's, but data moves to the first pixel of the clipped rectangle,
    // because addresses are counted from rect.
    data = source.data ? source.PixelAddress(rect.x0, rect.y0) : nullptr;
}

// Pixels outside the overlap keep their values. Depths are never converted: a difference throws.
void Layer::CopyOverlap(const Layer& source)
{
    if (!data || !source.data)
        return;
    if (bits != source.bits || (IsPlanar() && !source.IsPlanar()))
        throw VQ::Exception("Input format mismatch.");
    const VQ::IP::Rect o = Overlap(rect, source.rect);
    if (VQ::IP::IsEmpty(o))
        return;
    const size_t w = size_t(o.x1 - o.x0);
    if (order != source.order) {
        if (planes != 4 || source.planes != 4)
            throw VQ::Exception("Input format mismatch.");
        // Going from editor order to alpha first, from is 0, 1, 2, 3 and to is 1, 2, 3, 0: the
        // first colour moves from plane 0 to plane 1, and alpha from plane 3 to plane 0.
        int32_t to[4], from[4];
        ChannelMap(to);
        source.ChannelMap(from);
        if (bits == 8)
            MoveChannels<uint8_t>(*this, to, source, from, o);
        else if (bits == 16)
            MoveChannels<uint16_t>(*this, to, source, from, o);
        else if (bits == 32)
            MoveChannels<uint32_t>(*this, to, source, from, o);
        else
            for (int32_t y = o.y0; y < o.y1; ++y)
                for (int32_t x = o.x0; x < o.x1; ++x) {
                    // The clamp keeps each copy within the four bytes of a sample; a depth below 8
                    // bits copies nothing.
                    const size_t b = size_t(std::clamp(bits / 8, 0, 4));
                    uint8_t sample[4][4];
                    for (int c = 0; c < 4; ++c)
                        std::memcpy(sample[c], source.PixelAddress(x, y, from[c]), b);
                    for (int c = 0; c < 4; ++c)
                        std::memcpy(PixelAddress(x, y, to[c]), sample[c], b);
                }
        return;
    }
    // Planes are counted by this layer, so source needs at least as many. The moves use memmove
    // because a view and its source share memory.
    if (IsPlanar()) {
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t y = o.y0; y < o.y1; ++y)
                std::memmove(PixelAddress(o.x0, y, p), source.PixelAddress(o.x0, y, p), w * size_t(colBytes));
        return;
    }
    if (colBytes == source.colBytes) {
        for (int32_t y = o.y0; y < o.y1; ++y)
            std::memmove(PixelAddress(o.x0, y), source.PixelAddress(o.x0, y), w * size_t(colBytes));
        return;
    }
    // Pixels of different width share their leading bytes. From 8-bit RGBA to RGB three bytes are
    // taken and alpha is dropped; the other way, the fourth byte keeps what it held.
    const size_t common = size_t(std::min(colBytes, source.colBytes));
    for (int32_t y = o.y0; y < o.y1; ++y) {
        uint8_t* d = PixelAddress(o.x0, y);
        const uint8_t* s = source.PixelAddress(o.x0, y);
        for (size_t x = 0; x < w; ++x)
            std::memmove(d + x * size_t(colBytes), s + x * size_t(source.colBytes), common);
    }
}

// Rearranges into a new buffer rather than in place, so borrowed memory stays unchanged and the
// layer owns its pixels afterwards. Without data the order is left alone.
void Layer::Reorder(int32_t code)
{
    if (code == order || !data)
        return;
    if (planes != 4)
        throw VQ::Exception("Input format mismatch.");
    Layer copy(host_);
    copy.AllocateLikeInRect(*this, rect);
    // This copies the order too, so the new order must be set after it and before CopyOverlap,
    // which compares the two.
    copy.order = code;
    copy.CopyOverlap(*this);
    // The old buffer goes to the copy and is released with it.
    buffer.Swap(copy.buffer);
    data = copy.data;
    rowStride = copy.rowStride;
    colBytes = copy.colBytes;
    planeBytes = copy.planeBytes;
    order = code;
    copy.data = nullptr;
}

void Layer::ClearRect(const VQ::IP::Rect& r)
{
    const VQ::IP::Rect o = Overlap(rect, r);
    if (!data || VQ::IP::IsEmpty(o))
        return;
    const size_t w = size_t(o.x1 - o.x0);
    if (IsPlanar()) {
        for (int32_t p = 0; p < planes; ++p)
            for (int32_t y = o.y0; y < o.y1; ++y)
                std::memset(PixelAddress(o.x0, y, p), 0, w * size_t(colBytes));
        return;
    }
    for (int32_t y = o.y0; y < o.y1; ++y)
        std::memset(PixelAddress(o.x0, y), 0, w * size_t(colBytes));
}

void Layer::Crop(const VQ::IP::Rect& r)
{
    if (r == rect)
        return;
    Layer fresh(host_);
    fresh.AllocateLikeInRect(*this, r);
    // A new layout by the crop's own rule, planar when this one was.
    fresh.CopyOverlap(*this);
    // Members are taken over only now, so an exception from the allocation or the copy leaves this
    // layer as it was. Bounds, scale, mode and order are unchanged by a crop.
    buffer.Swap(fresh.buffer);
    data = fresh.data;
    rect = fresh.rect;
    rowStride = fresh.rowStride;
    colBytes = fresh.colBytes;
    planeBytes = fresh.planeBytes;
    fresh.data = nullptr;
}

// Borrows the editor's memory, so Reset lets go of the pointer without freeing it. Needs a host
// with a filter record.
void Layer::Bind(void* base, const VRect& r, int32_t planeCount, int32_t rowBytes, bool output)
{
    Reset();
    const FilterRecord* f = host_->filterRecord;
    bits = host_->DocumentBits();
    alpha = host_->FilterCaseHasTransparency();
    planes = planeCount;
    bounds = ToIp(ScaleRect(host_->GetFilterRect(), scale));
    rect = ToIp(r);
    mode = host_->progressRedirected ? ModeEightBit(f->imageMode) : f->imageMode;
    rowStride = rowBytes;
    planeBytes = bits / 8;
    colBytes = bits / 8 * planes;
    // The interleaved strides above stand unless the editor reports positive ones for the layout
    // it was asked for.
    if (f->supportsAlternateLayouts && f->wantLayout) {
        const int32_t pb = output ? f->outPlaneBytes : f->inPlaneBytes;
        const int32_t cb = output ? f->outColumnBytes : f->inColumnBytes;
        if (pb > 0)
            planeBytes = pb;
        if (cb > 0)
            colBytes = cb;
    }
    data = static_cast<uint8_t*>(base);
}

// The high plane is inclusive: planes 0 to 2 make three.
void Layer::BindInput(const VRect& r)
{
    const FilterRecord* f = host_->filterRecord;
    Bind(f->inData, r, f->inHiPlane - f->inLoPlane + 1, f->inRowBytes, false);
}

void Layer::BindOutput(const VRect& r)
{
    const FilterRecord* f = host_->filterRecord;
    Bind(f->outData, r, f->outHiPlane - f->outLoPlane + 1, f->outRowBytes, true);
}

void Layer::BindMask()
{
    const FilterRecord* f = host_->filterRecord;
    const VRect r = host_->UsesBigCoordinates()
                        ? f->bigDocumentData->maskRect32
                        : VRect{f->maskRect.top, f->maskRect.left, f->maskRect.bottom, f->maskRect.right};
    Bind(f->maskData, r, 1, f->maskRowBytes, false);
    // The mask has one byte per pixel whatever the document's depth, so the depth and strides that
    // Bind took from the document are replaced.
    bits = 8;
    alpha = false;
    colBytes = planeBytes = 1;
}

// The rate is the inverse of the scale in 16.16 fixed point, returned unscaled: s = 0.5 gives
// 131072, that is 2.0. s must be above zero. Without a record only the scale is stored.
float Layer::SetSamplingRate(float s, bool input)
{
    scale = s;
    FilterRecord* f = host_->filterRecord;
    const Fixed rate = static_cast<Fixed>(65536.0f / s);
    if (f) {
        // A rectangle left from the previous request is in the old rate's coordinates, so a new
        // rate empties it.
        if (input ? rate != f->inputRate : rate != f->maskRate) {
            if (host_->UsesBigCoordinates())
                (input ? f->bigDocumentData->inRect32 : f->bigDocumentData->maskRect32) = {0, 0, 0, 0};
            else
                (input ? f->inRect : f->maskRect) = {0, 0, 0, 0};
        }
        f->inputRate = f->maskRate = rate;
    }
    return static_cast<float>(rate);
}

// True when the alpha plane comes from the plug-in alone, so the layer has a plane the document
// lacks.
bool Layer::AddsAlphaPlane() const
{
    return host_ && !host_->FilterCaseHasTransparency() && host_->HasAlpha();
}

// Entries 0 to 2 give the planes of the colours, entry 3 that of alpha. With one or two planes all
// colours read plane 0. Entry 3 may name a plane that does not exist (three planes still give 3),
// so callers check planes first.
bool Layer::ChannelMap(int32_t map[4]) const
{
    if (planes > 2 && order == kAlphaFirst) {
        map[0] = 1, map[1] = 2, map[2] = 3, map[3] = 0;
    } else if (planes > 2) {
        map[0] = 0, map[1] = 1, map[2] = 2, map[3] = 3;
    } else {
        map[0] = 0, map[1] = 0, map[2] = 0, map[3] = 1;
    }
    return true;
}

// The map points into this layer's pixels and is valid only until they are released or replaced.
PSPixelMap Layer::PixelMap() const
{
    PSPixelMap m{};
    m.version = 1;
    m.bounds = EditorRect();
    m.imageMode = mode;
    m.rowBytes = rowStride;
    m.colBytes = colBytes;
    m.planeBytes = planeBytes;
    m.baseAddr = data;
    return m;
}

} // namespace VQ::Host::PS
