#include "ps/HostBuffer.h"

#include <new>

#include "base/HostServices.h"
#include "ps/PsHost.h"

#if defined(__SANITIZE_ADDRESS__)
#define VQ_PS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_PS_ASAN 1
#endif
#endif
#ifndef VQ_PS_ASAN
#define VQ_PS_ASAN 0
#endif
#if VQ_PS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace VQ::Host::PS {

namespace {
// Image-sized buffers (a layer of a photograph) are kept for reuse while a
// render runs; buffers from this size on that find none of their size give
// the kept ones back first.
constexpr uint64_t kKeptBytes = VQ::AlignedBuffer::kReusedBlockBytes;
constexpr uint64_t kKeptGoBytes = uint64_t(1) << 20;

// The editor takes 64 bytes more than asked, to align, in whole 64s.
uint64_t RequestFor(uint64_t size) { return (size + 127) & ~uint64_t(63); }

// Under AddressSanitizer a kept buffer stays unaddressable, so that a use
// after its owner let go of it is still reported.
void Poison(uint8_t* p, uint64_t n)
{
#if VQ_PS_ASAN
    __asan_poison_memory_region(p, n);
#else
    (void)p, (void)n;
#endif
}
void Unpoison(uint8_t* p, uint64_t n)
{
#if VQ_PS_ASAN
    __asan_unpoison_memory_region(p, n);
#else
    (void)p, (void)n;
#endif
}
} // namespace

namespace {
// Gives an editor buffer back on whatever thread lets go of it.
void GiveBack(const BufferProcs* procs, HostCallLock* lock, BufferID id, uint8_t* data, uint64_t size)
{
    if (!procs || !procs->freeProc) {
        // Nothing to give it back with (the editor's procedures went away):
        // the editor keeps it.
    } else if (!lock) {
        procs->freeProc(id);
    } else if (lock->InYieldMode() && lock->OnOwner()) {
        procs->freeProc(id);
        lock->DrainDeferredReleases();
    } else if (lock->TryEnter()) {
        procs->freeProc(id);
        if (!lock->InYieldMode())
            lock->DrainDeferredReleases();
        lock->Leave();
    } else {
        // Another thread is inside the editor: freed at the next drain.
        lock->Defer(id, data, size, procs);
    }
}

void GiveBackKept(HostCallLock* lock)
{
    for (const HostCallLock::Kept& k : lock->TakeAllKept()) {
        Unpoison(k.data, k.request - 64);
        GiveBack(k.procs, lock, k.id, k.data, k.request - 64);
    }
}
} // namespace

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
    const uint32_t request = static_cast<uint32_t>(RequestFor(size));
    if (lock_ && size >= kKeptBytes) {
        HostCallLock::Kept k{};
        if (lock_->TakeKept(request, k)) {
            Unpoison(k.data, request - 64);
            id_ = k.id;
            data_ = k.data;
            fromEditor_ = true;
            return;
        }
    }
    if (lock_ && size >= kKeptGoBytes) {
        // The render has moved on to other sizes: what it kept goes back
        // before the editor is asked for more, so the peak stays as it was.
        GiveBackKept(lock_);
    }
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

KeepHostBuffers::KeepHostBuffers(Host* host) : lock_(host ? &host->lock : nullptr)
{
    if (lock_)
        lock_->StartKeeping();
}

KeepHostBuffers::~KeepHostBuffers()
{
    if (lock_ && lock_->StopKeeping())
        GiveBackKept(lock_);
}

void HostBuffer::Release()
{
    if (fromEditor_ && id_) {
        BufferID id = id_;
        id_ = nullptr;
        fromEditor_ = false;
        const uint64_t request = RequestFor(size_);
        if (lock_ && size_ >= kKeptBytes && procs_ && procs_->freeProc &&
            lock_->Keep({id, data_, request, procs_})) {
            // A render runs on: the next buffer of this size takes it.
            Poison(data_, request - 64);
        } else {
            GiveBack(procs_, lock_, id, data_, size_);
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
