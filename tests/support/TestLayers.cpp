/*
 * Keeps a layer's pixels in a byte vector, or borrows those of another layer, and describes them
 * by a data pointer and strides. Allocate settles the layout of owned memory, which
 * AllocateLikeInRect and Crop build on, while ViewOf copies the layout of the layer it looks into.
 * Addresses count from the top left corner of rect, so a negative rowStride serves bottom-up
 * layers. A view must not outlive the memory it points into.
 */
#include "support/TestLayers.h"

#include "ip/core/KernelFormat.h"

#include <algorithm>

namespace VQ::Test {

MemoryLayer::MemoryLayer(const Rect& r, int bits, int w, std::array<int32_t, 4> order, int channels, bool bottomUp)
    : order_(order), bottomUp_(bottomUp)
{
    Allocate(r, bits, channels);
    // Set after Allocate, which resets white to the default of the depth.
    white = w;
}

void MemoryLayer::Allocate(const Rect& r, int bits, int channels)
{
    // Widened to 64 bits before subtracting, so extreme corners cannot overflow; an inverted
    // rectangle counts as empty.
    int64_t w = std::max<int64_t>(0, int64_t(r.x1) - r.x0), h = std::max<int64_t>(0, int64_t(r.y1) - r.y0);
    bitsPerChannel = bits;
    channelCount = channels;
    channelStride = bits / 8;
    pixelStride = channelStride * channels;
    int64_t stride = w * pixelStride;
    memory_.assign(static_cast<size_t>(stride * h + 64), 0);
    rect = bounds = r;
    white = bits == 8 ? 255 : bits == 16 ? 65535 : 1;
    if (bottomUp_) {
        // Rows stored bottom-up: the first row is the last in memory.
        rowStride = static_cast<int32_t>(-stride);
        // With 3 rows of 40 bytes, data starts at byte 80 and rowStride is -40, so the third row
        // lies at byte 0.
        data = memory_.data() + (h > 0 ? (h - 1) * stride : 0);
    } else {
        rowStride = static_cast<int32_t>(stride);
        data = memory_.data();
    }
    valid = w > 0 && h > 0;
    if (!valid)
        data = nullptr;
}

void MemoryLayer::TakeLayout(const LayerImplement& other)
{
    int32_t map[4];
    if (other.ChannelMap(map))
        std::copy(map, map + 4, order_.begin());
    bottomUp_ = other.IsBottomUp();
}

void MemoryLayer::AllocateLikeInRect(const LayerImplement& other, const Rect& r)
{
    TakeLayout(other);
    int keepWhite = other.white;
    Allocate(r, other.bitsPerChannel, other.channelCount);
    // Allocate has just put its defaults into white and bounds. A 16-bit source whose white is
    // 32768 would otherwise turn into one of 65535.
    white = keepWhite;
    bounds = other.bounds;
}

bool MemoryLayer::Crop(const Rect& r)
{
    if (r == rect)
        return valid;
    // r may reach beyond the old rect; pixels there stay zero from the fresh allocation.
    MemoryLayer fresh(r, bitsPerChannel, white, order_, channelCount, bottomUp_);
    fresh.bounds = bounds;
    fresh.CopyOverlap(*this);
    // Swapping vectors leaves their buffers where they are, so fresh.data stays correct for the
    // memory this layer now owns.
    std::swap(memory_, fresh.memory_);
    data = fresh.data;
    rect = fresh.rect;
    rowStride = fresh.rowStride;
    valid = fresh.valid;
    return valid;
}

void MemoryLayer::ViewOf(const LayerImplement& other, const Rect& r)
{
    memory_.clear();
    TakeLayout(other);
    Rect c;
    c.x0 = std::max(r.x0, other.rect.x0);
    // Never below x0, so rectangles apart give an empty one: 10 to 20 against 0 to 5 becomes 10 to
    // 10.
    c.x1 = std::max(c.x0, std::min(r.x1, other.rect.x1));
    c.y0 = std::max(r.y0, other.rect.y0);
    c.y1 = std::max(c.y0, std::min(r.y1, other.rect.y1));
    bitsPerChannel = other.bitsPerChannel;
    channelCount = other.channelCount;
    channelStride = other.channelStride;
    pixelStride = other.pixelStride;
    rowStride = other.rowStride;
    white = other.white;
    bounds = other.bounds;
    rect = c;
    data = other.data ? other.data + (int64_t(c.y0) - other.rect.y0) * other.rowStride +
                            (int64_t(c.x0) - other.rect.x0) * other.pixelStride
                      : nullptr;
    valid = data != nullptr;
}

int MemoryLayer::Release()
{
    memory_.clear();
    data = nullptr;
    rect = bounds = {0, 0, 0, 0};
    valid = 0;
    return 0;
}

void MemoryLayer::ClearRect(const Rect& r)
{
    Rect o = rect;
    IntersectRect(o, r);
    if (!data || IsEmpty(o))
        return;
    // Cleared row by row, since a view's rows lie further apart than its width. On a view this
    // zeroes the viewed layer's own pixels.
    for (int32_t y = o.y0; y < o.y1; ++y)
        std::memset(data + (int64_t(y) - rect.y0) * rowStride + (int64_t(o.x0) - rect.x0) * pixelStride, 0,
                    size_t(o.x1 - o.x0) * size_t(pixelStride));
}

void MemoryLayer::CopyOverlap(const LayerImplement& other) { CopyLayerOverlap(*this, other); }

LayerPtr MakeMemoryLayer(const Rect& r, int bits, int white, std::array<int32_t, 4> order, int channels, bool bottomUp)
{
    return std::make_shared<Layer>(std::make_unique<MemoryLayer>(r, bits, white, order, channels, bottomUp));
}

bool SamePixels(const Layer& a, const Layer& b, const Rect& r)
{
    // Rows are compared singly, so the layers may differ in row stride or direction, but r must
    // lie inside both and their pixel strides must agree.
    for (int32_t y = r.y0; y < r.y1; ++y)
        if (std::memcmp(a.PixelAddress(r.x0, y), b.PixelAddress(r.x0, y), size_t(r.x1 - r.x0) * size_t(a.PixelStride())) != 0)
            return false;
    return true;
}

} // namespace VQ::Test
