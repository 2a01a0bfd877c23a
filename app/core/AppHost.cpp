/*
 * Implements the pixel buffer the engine works on and the host's plain behaviour around it. A
 * Layer addresses pixels by absolute image coordinates, so copying, cropping and viewing work on
 * overlapping rectangles without moving pixels. Whatever replaces or writes pixels here also
 * renews the layer's generation number. The Host half passes rectangles through unchanged,
 * collects layer requests by way of MapRect, and sends progress either to a preview's viewer or to
 * its own counters.
 */
#include "app/core/AppHost.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "host/Exception.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

namespace {
// Disjoint inputs give an inverted rectangle: x spans 0-10 and 20-30 yield x0 = 20, x1 = 10.
// Callers must test IsEmpty before taking a width from it.
VQ::IP::Rect Overlap(const VQ::IP::Rect& a, const VQ::IP::Rect& b)
{
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
} // namespace

void Layer::Allocate(const VQ::IP::Rect& r, int b)
{
    Reset();
    // The difference is taken in 64 bits so that extreme coordinates cannot overflow; an inverted
    // rectangle counts as zero wide.
    int64_t w = std::max<int64_t>(0, static_cast<int64_t>(r.x1) - r.x0);
    int64_t h = std::max<int64_t>(0, static_cast<int64_t>(r.y1) - r.y0);
    int64_t stride = w * (b / 8) * 4;
    // Rounds the row up to a multiple of 64 bytes: 101 pixels of 16 bits take 101 * 2 * 4 = 808
    // bytes, which becomes 832.
    if (alignRows)
        stride = (stride + 63) & ~int64_t(63);
    // rowStride holds 32 bits, so a longer row is refused. Reset has already run, which leaves the
    // layer empty after this throw.
    if (stride > INT32_MAX)
        throw std::bad_alloc();
    buffer.Allocate(static_cast<uint64_t>(stride) * static_cast<uint64_t>(h));
    data = buffer.Data();
    rect = bounds = r;
    rowStride = static_cast<int32_t>(stride);
    bits = b;
    channels = 4;
    alpha = false;
}

void Layer::AllocateLike(const Layer& other) { AllocateLikeInRect(other, other.rect); }

void Layer::AllocateLikeInRect(const Layer& other, const VQ::IP::Rect& r)
{
    Allocate(r, other.bits);
    // Allocate has just set bounds to r and channels to four, so the values of other must follow
    // it. Rows were sized for four channels; with fewer, pixels pack closer and the end of the row
    // stays unused.
    bounds = other.bounds;
    scale = other.scale;
    channels = other.channels;
    alpha = other.alpha || (host_ && host_->HasAlpha());
}

void Layer::ClearRect(const VQ::IP::Rect& r)
{
    VQ::IP::Rect o = Overlap(rect, r);
    if (!data || VQ::IP::IsEmpty(o))
        return;
    // Comes after the early return, so a clear that hits no pixel keeps the generation.
    Touch();
    size_t n = static_cast<size_t>(o.x1 - o.x0) * static_cast<size_t>(PixelBytes());
    for (int32_t y = o.y0; y < o.y1; ++y)
        std::memset(PixelAddress(o.x0, y), 0, n);
}

void Layer::CopyOverlap(const Layer& other)
{
    if (!data || !other.data)
        return;
    // Samples of another depth would be read as this buffer's type: no copy
    // converts depths. Buffers of one depth and another channel count share
    // their first channels; this buffer's further channels become zero.
    if (bits != other.bits || bits <= 0 || bits % 8 != 0 || channels < 1 || other.channels < 1)
        throw VQ::Exception("Input format mismatch.");
    VQ::IP::Rect o = Overlap(rect, other.rect);
    if (VQ::IP::IsEmpty(o))
        return;
    Touch();
    const size_t width = static_cast<size_t>(o.x1 - o.x0);
    if (channels == other.channels) {
        // memmove rather than memcpy, since a view made by ViewOf may share this memory.
        for (int32_t y = o.y0; y < o.y1; ++y)
            std::memmove(PixelAddress(o.x0, y), other.PixelAddress(o.x0, y), width * static_cast<size_t>(PixelBytes()));
        return;
    }
    const size_t pixel = static_cast<size_t>(PixelBytes()), otherPixel = static_cast<size_t>(other.PixelBytes());
    // With 16-bit samples, three channels copied into four give pixel = 8 and otherPixel = 6: six
    // bytes are copied and two zeroed. Four into three copies six and zeroes none.
    const size_t common = std::min(pixel, otherPixel);
    for (int32_t y = o.y0; y < o.y1; ++y) {
        uint8_t* d = PixelAddress(o.x0, y);
        const uint8_t* s = other.PixelAddress(o.x0, y);
        for (size_t x = 0; x < width; ++x) {
            std::memmove(d + x * pixel, s + x * otherPixel, common);
            std::memset(d + x * pixel + common, 0, pixel - common);
        }
    }
}

// The view owns no memory: its own buffer stays empty and data points into other's, so other must
// keep its buffer for as long as the view is used. Taking over rowStride makes each step down
// cross a full row of other.
void Layer::ViewOf(const Layer& other, const VQ::IP::Rect& r)
{
    Reset();
    VQ::IP::Rect c;
    c.x0 = std::max(r.x0, other.rect.x0);
    // Keeps x1 from falling below x0, so a request outside other gives an empty rectangle, not a
    // negative width.
    c.x1 = std::max(c.x0, std::min(r.x1, other.rect.x1));
    c.y0 = std::max(r.y0, other.rect.y0);
    c.y1 = std::max(c.y0, std::min(r.y1, other.rect.y1));
    bits = other.bits;
    channels = other.channels;
    rowStride = other.rowStride;
    bounds = other.bounds;
    scale = other.scale;
    alpha = other.alpha;
    rect = c;
    data = other.data ? other.PixelAddress(c.x0, c.y0) : nullptr;
}

// Depth, channel count, scale, alpha and alignRows survive; only the memory and the geometry go.
void Layer::Reset()
{
    Touch();
    buffer.Free();
    data = nullptr;
    rect = bounds = {0, 0, 0, 0};
    rowStride = 0;
}

void Layer::Crop(const VQ::IP::Rect& r)
{
    if (r == rect)
        return;
    // The new buffer is built completely before this layer changes, so an exception from Allocate
    // or CopyOverlap leaves the old pixels in place. Cropping a view to another rectangle turns it
    // into a layer with memory of its own.
    Layer fresh(host_);
    fresh.alignRows = alignRows;
    fresh.Allocate(r, bits);
    fresh.channels = channels;
    fresh.alpha = alpha;
    fresh.scale = scale;
    fresh.bounds = bounds;
    fresh.CopyOverlap(*this);
    buffer.Swap(fresh.buffer);
    data = fresh.data;
    rect = fresh.rect;
    rowStride = fresh.rowStride;
    Touch();
}

void Layer::Swap(Layer& other)
{
    // Generations are renewed, not exchanged, because both layers now show other pixels. host_
    // stays with its object.
    Touch();
    other.Touch();
    buffer.Swap(other.buffer);
    std::swap(data, other.data);
    std::swap(rect, other.rect);
    std::swap(bounds, other.bounds);
    std::swap(scale, other.scale);
    std::swap(rowStride, other.rowStride);
    std::swap(bits, other.bits);
    std::swap(channels, other.channels);
    std::swap(alpha, other.alpha);
    std::swap(alignRows, other.alignRows);
}

void Host::MapRect(VQ::IP::Rect& result, Param::Parameters*, const VQ::IP::Rect& rect, const VQ::IP::Rect&,
                   std::vector<LayerRequest>&)
{
    result = rect;
}

void Host::MapRectInverse(VQ::IP::Rect& result, Param::Parameters*, const VQ::IP::Rect& rect, const VQ::IP::Rect&,
                          std::vector<LayerRequest>&)
{
    result = rect;
}

void Host::GetLayers(Param::Parameters* set, std::vector<LayerRequest>& requests)
{
    // A rectangle meant to take in any image, so that MapRect reports its requests whatever the
    // position; the mapped result is dropped.
    const VQ::IP::Rect everything{-100000, -100000, 100000, 100000};
    VQ::IP::Rect scratch;
    std::vector<LayerRequest> found;
    MapRect(scratch, set, everything, everything, found);
    for (const LayerRequest& r : found)
        requests.push_back({r.layer, r.rect, 0.0});
}

VQ::IP::Rect Host::GetLayersInRect(VQ::IP::Rect& result, Param::Parameters* set, const VQ::IP::Rect& rect,
                                   const VQ::IP::Rect& request, std::vector<LayerRequest>& requests)
{
    std::vector<LayerRequest> found;
    MapRect(result, set, rect, request, found);
    for (const LayerRequest& r : found)
        requests.push_back({r.layer, r.rect, 0.0});
    return result;
}

void Host::ResetState()
{
    renderScale.store(1.0f);
    messageParent = nullptr;
    currentImage = 0;
    imageBoundsKnown = false;
    preview8Bit.store(false);
    cancelled.store(false);
    viewerProgress = nullptr;
    done_.store(0);
    total_.store(0);
    imageBounds = {0, 0, 0, 0};
}

int Host::ProcessorCount() const { return VQ::Host::System::ProcessorCount(); }

void Host::CheckInterrupt(uint64_t band, uint64_t a, uint64_t b)
{
    // In a preview the viewer alone decides about stopping; the cancelled flag is not looked at.
    if (viewerProgress) {
        viewerProgress->Report(band);
        (void)a;
        (void)b;
        return;
    }
    if (cancelled.load())
        throw Interrupted();
    if (band != 0)
        return;
    std::lock_guard<std::mutex> lock(progressLock_);
    // Steps are counted only while no total is known: three calls report (1, 0), (2, 0), (3, 0).
    // Once Progress has stored a total of 40, its own done value stands and these calls add
    // nothing. refreshProgress runs under a non-recursive lock, so it must not call back into
    // CheckInterrupt or Progress; Done and Total take no lock.
    if (total_.load() == 0) {
        done_.fetch_add(1);
        if (refreshProgress)
            refreshProgress(done_.load(), total_.load());
    }
}

void Host::Progress(uint64_t band, uint64_t done, uint64_t total)
{
    progressState.Map(done, total);
    if (viewerProgress) {
        viewerProgress->Set(band, done, total);
        return;
    }
    if (cancelled.load())
        throw Interrupted();
    if (band != 0)
        return;
    std::lock_guard<std::mutex> lock(progressLock_);
    // A repeated pair is not reported again, which spares the display needless refreshes.
    if (done != done_.load() || total != total_.load()) {
        done_.store(done);
        total_.store(total);
        if (refreshProgress)
            refreshProgress(done, total);
    }
}

} // namespace VQ::Host::App
