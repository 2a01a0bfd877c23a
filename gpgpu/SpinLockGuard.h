// A scoped holder of a process-wide spin flag: taken by a busy loop of atomic
// exchanges, given back by the destructor on every exit. The back ends guard
// their settings files and device lists with one flag each.
#pragma once
#include <atomic>

namespace VQ {

class SpinLockGuard {
public:
    explicit SpinLockGuard(std::atomic<int>& flag) : flag_(&flag)
    {
        while (flag.exchange(1, std::memory_order_acquire) != 0) {
        }
        owned_ = true;
    }
    ~SpinLockGuard()
    {
        if (owned_)
            flag_->store(0, std::memory_order_release);
    }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    std::atomic<int>* flag_;
    bool owned_ = false;
};

} // namespace VQ
