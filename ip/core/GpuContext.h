// A compute context in which graphs run on a device, and the scoped lock a
// render holds while it uses one. A context without a driver has no device:
// a render handed such a context runs on the CPU.
#pragma once
#include <memory>
#include <mutex>

namespace VQ::GPGPU {
class Host;
}

namespace VQ::IP {

class GPGPUContext {
public:
    // The back end's table and device; both null until a device is opened.
    const void* driver = nullptr;
    void* device = nullptr;
    // The host the driver calls back (memory, threads, progress).
    VQ::GPGPU::Host* gpuHost = nullptr;

    bool HasDriver() const { return driver != nullptr; }
    std::mutex& Mutex() { return mutex_; }

    // Holds one context for a render. Built over a context it takes the lock
    // when the context is first asked for, or is handed one already locked.
    class ScopedLock {
    public:
        ScopedLock() = default;
        ScopedLock(std::shared_ptr<GPGPUContext> context, bool alreadyLocked)
            : context_(std::move(context)), locked_(alreadyLocked && context_)
        {
        }
        ScopedLock(ScopedLock&& other) noexcept : context_(std::move(other.context_)), locked_(other.locked_)
        {
            other.locked_ = false;
        }
        ScopedLock& operator=(ScopedLock&& other) noexcept
        {
            if (this != &other) {
                Release();
                context_ = std::move(other.context_);
                locked_ = other.locked_;
                other.locked_ = false;
            }
            return *this;
        }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock() { Release(); }

        // The context, locked; null for an empty lock.
        GPGPUContext* Get()
        {
            if (context_ && !locked_) {
                context_->mutex_.lock();
                locked_ = true;
            }
            return context_.get();
        }
        bool Empty() const { return !context_; }
        bool Locked() const { return locked_; }
        void Release()
        {
            if (context_ && locked_)
                context_->mutex_.unlock();
            locked_ = false;
            context_.reset();
        }

    private:
        std::shared_ptr<GPGPUContext> context_;
        bool locked_ = false;
    };

private:
    std::mutex mutex_;
};

using GPGPUContextPtr = std::shared_ptr<GPGPUContext>;

} // namespace VQ::IP
