// The temporary-buffer cache: oldest entries are freed first, and a buffer
// leaves the list before its free callback runs.
#include "gpgpu/BufferCache.h"
#include "gpgpu/DriverOps.h"

#include <algorithm>
#include <cmath>

namespace VQ::GPGPU {

namespace {
uint64_t Positive(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

bool SameLayout(const IP::PixelFormat& a, const IP::PixelFormat& b)
{
    // The clamp flag is a launch matter and the usage is the caller's: a
    // buffer differing only there is the same storage.
    return a.channels == b.channels && a.scale == b.scale && a.type == b.type && a.order == b.order &&
           a.flags == b.flags && a.white == b.white;
}
} // namespace

uint64_t BufferCache::SizeOf(const Buffer* b)
{
    uint64_t stride = b->rowStride < 0 ? static_cast<uint64_t>(-(b->rowStride + 1)) + 1
                                       : static_cast<uint64_t>(b->rowStride);
    // Images keep no row stride of their own; counted as nothing, a cache of
    // images would hold any number of them whatever its budget.
    if (stride == 0)
        stride = Positive(int64_t(b->rect.x1) - b->rect.x0) * static_cast<uint64_t>(FormatPixelBytes(b->format));
    return Positive(int64_t(b->rect.y1) - b->rect.y0) * stride;
}

BufferCache::~BufferCache()
{
    try {
        Flush();
    } catch (...) {
        // The device is going away; a buffer that fails to free is lost.
    }
}

bool BufferCache::Contains(const Buffer* buffer) const
{
    return std::find(entries_.begin(), entries_.end(), buffer) != entries_.end();
}

uint64_t BufferCache::FreeOldest()
{
    Buffer* b = entries_.front();
    const uint64_t s = SizeOf(b);
    bytesHeld_ -= std::min(s, bytesHeld_);
    entries_.pop_front();
    // The back end's FreeBuffer offers the buffer to AddPending again; it
    // must learn that the cache itself is freeing it.
    freeing_ = b;
    try {
        freeCallback_(host_, device_, b);
    } catch (...) {
        freeing_ = nullptr;
        throw;
    }
    freeing_ = nullptr;
    return s;
}

void BufferCache::Flush()
{
    while (!entries_.empty())
        FreeOldest();
    bytesHeld_ = 0;
}

bool BufferCache::AddPending(Host* host, void* device, Buffer* buffer)
{
    if (buffer == freeing_ || Contains(buffer))
        return true;
    host_ = host;
    device_ = device;
    entries_.push_back(buffer);
    return false;
}

Buffer* BufferCache::Take(const IP::Rect& rect, const IP::PixelFormat& format, int32_t kind)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        Buffer* b = *it;
        if (b->rect == rect && b->kind == kind && SameLayout(b->format, format)) {
            entries_.erase(it);
            return b;
        }
    }
    const uint64_t need = Positive(int64_t(rect.y1) - rect.y0) * format.channels *
                          Positive(int64_t(rect.x1) - rect.x0) * static_cast<uint64_t>(ElementBytes(format.type));
    uint64_t freed = 0;
    while (!entries_.empty() && need + bytesHeld_ > budget_) {
        freed += FreeOldest();
        if (freed >= need)
            break;
    }
    return nullptr;
}

bool BufferCache::Trim(uint64_t bytes, bool force)
{
    uint64_t freed = 0;
    while (!entries_.empty()) {
        if (!force && budget_ >= bytes + bytesHeld_)
            break;
        freed += FreeOldest();
        if (freed >= bytes)
            break;
    }
    return freed >= bytes;
}

bool BufferCache::Add(const Buffer* buffer)
{
    bytesHeld_ += SizeOf(buffer);
    return Trim(0, false);
}

bool BufferCache::SetBudget(uint64_t bytes)
{
    budget_ = bytes;
    return Trim(0, false);
}

} // namespace VQ::GPGPU
