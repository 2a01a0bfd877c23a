/*
 * One recursive mutex serialises calls into the editor, and yield mode lets the owner keep it for
 * long stretches yet lend it out on request. A thread that finds it taken in that mode posts
 * request_, runs the wake callback and blocks; the owner's Yield unlocks and waits for grant_,
 * which shows that the other thread got in. Buffers whose release would have to wait are listed
 * under deferredLock_ until a drain frees them or another allocation reuses them.
 */
#include "ps/HostCallLock.h"

#include <chrono>
#include <new>

namespace VQ::Host::PS {

HostCallLock::HostCallLock() : owner_(std::this_thread::get_id()) {}

HostCallLock::~HostCallLock() { DrainDeferredReleases(); }

HostCallLock::Guard::Guard(HostCallLock* lock) : lock_(lock)
{
    if (lock_)
        entered_ = lock_->Enter();
}

HostCallLock::Guard::~Guard()
{
    // Stays false for the owner in yield mode, whose long-held lock an extra Leave would drop.
    if (entered_)
        lock_->Leave();
}

HostCallLock::ReleaseOnOwner::ReleaseOnOwner(HostCallLock* lock) : lock_(lock)
{
    if (lock_ && lock_->yieldMode_ && lock_->OnOwner()) {
        // The flag falls while the lock is still held, so threads arriving afterwards lock plainly
        // and post no request that the waiting owner would leave unanswered.
        lock_->yieldMode_ = false;
        lock_->main_.unlock();
        released_ = true;
    }
}

HostCallLock::ReleaseOnOwner::~ReleaseOnOwner()
{
    if (released_) {
        lock_->main_.lock();
        lock_->yieldMode_ = true;
    }
}

bool HostCallLock::Enter()
{
    if (yieldMode_ && OnOwner())
        return false;
    if (yieldMode_) {
        if (!main_.try_lock()) {
            // Ask the owner to let go, then wait for the lock.
            request_.release();
            {
                // Holding wakeLock_ through the call keeps LeaveYieldMode from clearing the
                // callback while it runs.
                std::lock_guard<std::mutex> guard(wakeLock_);
                if (wake_)
                    wake_();
            }
            main_.lock();
            grant_.release();
        }
        return true;
    }
    main_.lock();
    return true;
}

void HostCallLock::Leave() { main_.unlock(); }

bool HostCallLock::TryEnter() { return main_.try_lock(); }

void HostCallLock::EnterYieldMode(std::function<void()> wake)
{
    main_.lock();
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        wake_ = std::move(wake);
    }
    // Set last, so a thread that sees the flag finds the callback in place.
    yieldMode_ = true;
}

void HostCallLock::LeaveYieldMode()
{
    if (!yieldMode_ || !OnOwner())
        return;
    DrainDeferredReleases();
    yieldMode_ = false;
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        wake_ = nullptr;
    }
    main_.unlock();
}

void HostCallLock::Yield()
{
    if (!yieldMode_ || !OnOwner() || !request_.try_acquire())
        return;
    do {
        DrainDeferredReleases();
        main_.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Waits until the requester holds the lock, or the owner could win it straight back. The
        // lock call below then blocks until that thread leaves.
        grant_.acquire();
        main_.lock();
    } while (request_.try_acquire());
}

void HostCallLock::Defer(BufferID id, uint8_t* data, uint64_t size, const BufferProcs* procs)
{
    std::lock_guard<std::mutex> guard(deferredLock_);
    deferredProcs_ = procs;
    try {
        deferred_.push_back({id, data, size});
    } catch (const std::bad_alloc&) {
        // Kept aside without allocating; past that many the editor keeps
        // the buffer, since a release cannot wait for a thread that may be
        // waiting for it.
        if (spareCount_ < spare_.size())
            spare_[spareCount_++] = id;
    }
}

void HostCallLock::DrainDeferredReleases()
{
    // Apart from the destructor, callers hold main_ here, because freeProc enters the editor.
    std::lock_guard<std::mutex> guard(deferredLock_);
    if (deferredProcs_ && deferredProcs_->freeProc) {
        for (const Deferred& d : deferred_)
            deferredProcs_->freeProc(d.id);
        for (size_t i = 0; i < spareCount_; ++i)
            deferredProcs_->freeProc(spare_[i]);
    }
    deferred_.clear();
    spareCount_ = 0;
}

BufferID HostCallLock::TakeDeferredBuffer(uint8_t*& data, uint64_t& size)
{
    if (yieldMode_ && OnOwner()) {
        DrainDeferredReleases();
        return nullptr;
    }
    if (main_.try_lock()) {
        if (!yieldMode_)
            DrainDeferredReleases();
        main_.unlock();
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(deferredLock_);
    size_t best = deferred_.size();
    for (size_t i = 0; i < deferred_.size(); ++i) {
        const uint64_t s = deferred_[i].size;
        // Halving s avoids the overflow of doubling size: a request of 100 takes 100 to 199, since
        // 199 / 2 is 99 but 200 / 2 is 100. The smallest fit wins.
        if (s >= size && s / 2 < size && (best == deferred_.size() || s < deferred_[best].size))
            best = i;
    }
    if (best == deferred_.size())
        return nullptr;
    const Deferred d = deferred_[best];
    deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(best));
    data = d.data;
    size = d.size;
    return d.id;
}

size_t HostCallLock::DeferredCount()
{
    std::lock_guard<std::mutex> guard(deferredLock_);
    return deferred_.size() + spareCount_;
}

} // namespace VQ::Host::PS
