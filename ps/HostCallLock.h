// The lock that every call into the image editor holds. The editor's thread
// (the owner) calls it freely; other threads enter its critical section.
// While a plug-in window runs modally, the owner holds the lock in yield
// mode and hands it over for a moment when another thread asks (the wake
// callback makes the owner's message loop call Yield).
//
// Editor buffers whose release would have to wait for the lock are kept in
// a list of deferred releases, freed at the next drain or reused by a
// thread that needs memory of about that size.
#pragma once
#include <array>
#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "ps/PsApi.h"

namespace VQ::Host::PS {

class HostCallLock {
public:
    HostCallLock();
    ~HostCallLock();
    HostCallLock(const HostCallLock&) = delete;
    HostCallLock& operator=(const HostCallLock&) = delete;

    bool OnOwner() const { return std::this_thread::get_id() == owner_; }
    bool InYieldMode() const { return yieldMode_; }

    // Holds the lock for its scope (nothing on the owner in yield mode).
    class Guard {
    public:
        explicit Guard(HostCallLock* lock);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        HostCallLock* lock_;
        bool entered_ = false;
    };
    // Lets go of the lock while the owner waits for other threads that may
    // need it (yield mode on the owner only).
    class ReleaseOnOwner {
    public:
        explicit ReleaseOnOwner(HostCallLock* lock);
        ~ReleaseOnOwner();
        ReleaseOnOwner(const ReleaseOnOwner&) = delete;
        ReleaseOnOwner& operator=(const ReleaseOnOwner&) = delete;

    private:
        HostCallLock* lock_;
        bool released_ = false;
    };

    // The non-scoped acquire: false only on the owner in yield mode, where
    // nothing is entered; true otherwise, and Leave must follow.
    bool Enter();
    void Leave();
    bool TryEnter();

    void EnterYieldMode(std::function<void()> wake);
    void LeaveYieldMode();
    void Yield();

    // Deferred releases of editor buffers.
    void Defer(BufferID id, uint8_t* data, uint64_t size, const BufferProcs* procs);
    void DrainDeferredReleases();
    // A deferred buffer of size z <= s < 2z to reuse, or null; data and size
    // are set to the buffer's.
    BufferID TakeDeferredBuffer(uint8_t*& data, uint64_t& size);
    size_t DeferredCount();

private:
    struct Deferred {
        BufferID id;
        uint8_t* data;
        uint64_t size;
    };
    std::recursive_mutex main_;
    std::mutex deferredLock_;
    std::counting_semaphore<10000> request_{0};
    std::counting_semaphore<10000> grant_{0};
    std::thread::id owner_;
    std::vector<Deferred> deferred_;
    // Releases the list had no memory to take: a buffer is given back from
    // a destructor, which must not fail, while memory is short. Freed at
    // the next drain; never reused.
    static constexpr size_t kSpareDeferrals = 64;
    std::array<BufferID, kSpareDeferrals> spare_{};
    size_t spareCount_ = 0;
    const BufferProcs* deferredProcs_ = nullptr;
    // Other threads read the flag and call the wake callback while the
    // owner enters and leaves yield mode.
    std::mutex wakeLock_;
    std::function<void()> wake_;
    std::atomic<bool> yieldMode_{false};
};

} // namespace VQ::Host::PS
