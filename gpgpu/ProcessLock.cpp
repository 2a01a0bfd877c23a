#include "gpgpu/ProcessLock.h"

namespace VQ::GPGPU {

void ProcessLock::Lock()
{
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return !held_; });
    held_ = true;
}

bool ProcessLock::TryLock()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_)
        return false;
    held_ = true;
    return true;
}

bool ProcessLock::UnlockIfHeld()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_)
            return false;
        held_ = false;
    }
    freed_.notify_one();
    return true;
}

bool ProcessLock::IsHeld()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

} // namespace VQ::GPGPU
