// Pixel memory of the plug-in: a block of the host's memory pool while one
// is filled, else an editor buffer, raised to a 64-byte boundary. An editor
// buffer whose release would wait for another thread inside the editor is
// deferred to the host-call lock's list instead.
#pragma once
#include <cstdint>
#include <utility>

#include "ps/PsApi.h"

namespace VQ::Host::PS {

class Host;
class HostCallLock;
class MemoryPool;

class HostBuffer {
public:
    HostBuffer() = default;
    // Bound to host's buffer procedures, lock and pool; empty.
    explicit HostBuffer(Host* host);
    HostBuffer(Host* host, uint64_t size);
    HostBuffer(const BufferProcs* procs, HostCallLock* lock, MemoryPool* pool)
        : procs_(procs), lock_(lock), pool_(pool) {}
    ~HostBuffer() { Release(); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    void Bind(Host* host);
    // Throws std::bad_alloc without buffer procedures, for sizes the editor's
    // 32-bit size cannot carry, and when the editor has no memory left.
    void Allocate(uint64_t size);
    void Release();

    void Swap(HostBuffer& other) noexcept
    {
        std::swap(procs_, other.procs_);
        std::swap(id_, other.id_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(lock_, other.lock_);
        std::swap(pool_, other.pool_);
        std::swap(fromEditor_, other.fromEditor_);
    }

    uint8_t* Data() const { return data_; }
    uint64_t Size() const { return size_; }
    bool FromEditor() const { return fromEditor_; }

private:
    const BufferProcs* procs_ = nullptr;
    BufferID id_ = nullptr;
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    HostCallLock* lock_ = nullptr;
    MemoryPool* pool_ = nullptr;
    bool fromEditor_ = false;
};

} // namespace VQ::Host::PS
