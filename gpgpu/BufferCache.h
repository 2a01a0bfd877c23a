// The temporary-buffer cache every device back end owns: freed scratch
// buffers are kept for reuse, within a byte budget the caller sets per render
// (Control 1061). No lock of its own: it is used only inside the operations
// on its device, which the caller's compute context serialises.
#pragma once
#include <cstdint>
#include <list>

#include "gpgpu/DriverOps.h"

namespace VQ::GPGPU {

class BufferCache {
public:
    using FreeCallback = void (*)(Host* host, void* device, Buffer* buffer);

    explicit BufferCache(FreeCallback freeCallback) : freeCallback_(freeCallback) {}
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // Frees every entry, oldest first; then nothing is counted as held.
    void Flush();
    // True when the buffer is already an entry (the cache is freeing it
    // itself); otherwise keeps it, remembering host and device, and answers
    // false.
    bool AddPending(Host* host, void* device, Buffer* buffer);
    // The oldest entry of that rect, layout and kind, taken out of the cache;
    // on a miss, frees old entries to make room for the new buffer and
    // answers null.
    Buffer* Take(const IP::Rect& rect, const IP::PixelFormat& format, int32_t kind);
    // Frees entries, oldest first, until bytes are freed (force) or the
    // held bytes fit the budget with bytes to spare; true when bytes were
    // freed.
    bool Trim(uint64_t bytes, bool force);
    // Counts a new buffer's bytes as held, then trims.
    bool Add(const Buffer* buffer);
    bool SetBudget(uint64_t bytes);

    uint64_t Budget() const { return budget_; }
    uint64_t BytesHeld() const { return bytesHeld_; }
    uint64_t Count() const { return entries_.size(); }
    bool Contains(const Buffer* buffer) const;

    // Bytes of a buffer as the cache counts them: height times |rowStride|.
    static uint64_t SizeOf(const Buffer* buffer);

private:
    // Frees the oldest entry: the entry leaves the list before the callback
    // runs, so a callback that throws cannot leave it listed for a second
    // free. Returns its size.
    uint64_t FreeOldest();

    std::list<Buffer*> entries_;
    FreeCallback freeCallback_;
    Host* host_ = nullptr;
    void* device_ = nullptr;
    uint64_t bytesHeld_ = 0;
    uint64_t budget_ = 0;
    // The buffer being freed by the cache: AddPending answers true for it.
    Buffer* freeing_ = nullptr;
};

} // namespace VQ::GPGPU
