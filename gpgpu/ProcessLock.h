// A process-wide lock that one thread may take and another release (a device
// creation keeps it while a first-use guard is pending, and whichever thread
// ends that use gives it back). std::mutex may only be unlocked by its owner,
// so the lock is a flag under a mutex with a condition variable.
#pragma once
#include <condition_variable>
#include <mutex>

namespace VQ::GPGPU {

class ProcessLock {
public:
    // Waits until the lock is free and takes it.
    void Lock();
    // Takes the lock when it is free; false otherwise.
    bool TryLock();
    // Gives the lock back when it is held (by any thread); false when it was
    // not held.
    bool UnlockIfHeld();
    bool IsHeld();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

} // namespace VQ::GPGPU
