#include "ps/HostBuffer.h"

#include <new>

#include "base/HostServices.h"
#include "ps/PsHost.h"

namespace VQ::Host::PS {

HostBuffer::HostBuffer(Host* host) { Bind(host); }

HostBuffer::HostBuffer(Host* host, uint64_t size)
{
    Bind(host);
    Allocate(size);
}

void HostBuffer::Bind(Host* host)
{
    Release();
    procs_ = host && host->filterRecord ? host->filterRecord->bufferProcs : nullptr;
    lock_ = host ? &host->lock : nullptr;
    pool_ = host ? &host->pool : nullptr;
}

void HostBuffer::Allocate(uint64_t size)
{
    // A buffer the plug-in could not give back is not taken at all.
    if (!procs_ || !procs_->allocateProc || !procs_->lockProc || !procs_->freeProc)
        throw std::bad_alloc();
    Release();
    if (size == 0)
        return;
    // The editor takes a 32-bit size, with 64 bytes of room to align: a
    // larger request would be cut and then overrun.
    if (size > UINT32_MAX || ((size + 127) & ~uint64_t(63)) > UINT32_MAX)
        throw std::bad_alloc();
    size_ = size;
    if (pool_) {
        if (uint8_t* p = pool_->Allocate(size)) {
            data_ = p;
            fromEditor_ = false;
            return;
        }
    }
    if (lock_) {
        uint8_t* reused = nullptr;
        uint64_t reusedSize = size;
        if (BufferID id = lock_->TakeDeferredBuffer(reused, reusedSize)) {
            id_ = id;
            data_ = reused;
            fromEditor_ = true;
            return;
        }
    }
    const uint32_t request = static_cast<uint32_t>((size + 127) & ~uint64_t(63));
    for (;;) {
        {
            HostCallLock::Guard guard(lock_);
            BufferID id = nullptr;
            if (procs_->allocateProc && procs_->allocateProc(request, &id) == noErr && id) {
                Ptr p = procs_->lockProc ? procs_->lockProc(id, true) : nullptr;
                if (p) {
                    id_ = id;
                    fromEditor_ = true;
                    data_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
                    AdviseHugePages(data_, size);
                    return;
                }
                if (procs_->freeProc)
                    procs_->freeProc(id);
            }
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            size_ = 0;
            throw std::bad_alloc();
        }
        handler();
    }
}

void HostBuffer::Release()
{
    if (fromEditor_ && id_) {
        BufferID id = id_;
        id_ = nullptr;
        fromEditor_ = false;
        if (!procs_ || !procs_->freeProc) {
            // Nothing to give it back with (the editor's procedures went
            // away): the editor keeps it.
        } else if (!lock_) {
            procs_->freeProc(id);
        } else if (lock_->InYieldMode() && lock_->OnOwner()) {
            procs_->freeProc(id);
            lock_->DrainDeferredReleases();
        } else if (lock_->TryEnter()) {
            procs_->freeProc(id);
            if (!lock_->InYieldMode())
                lock_->DrainDeferredReleases();
            lock_->Leave();
        } else {
            // Another thread is inside the editor: freed at the next drain.
            lock_->Defer(id, data_, size_, procs_);
        }
    } else if (data_ && pool_) {
        pool_->Release(data_);
    }
    id_ = nullptr;
    fromEditor_ = false;
    data_ = nullptr;
    size_ = 0;
}

} // namespace VQ::Host::PS
