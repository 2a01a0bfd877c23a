// A compute context in which graphs run on a device: the driver table and
// device it binds, the programs built for that device (keyed by text), the
// pixel format images live in on the device, the render's flags, and the
// recursive lock a render holds through ScopedLock.
//
// Everything in a context is read and written only by the thread that holds
// its lock. A context without a table renders on the CPU.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ip/core/GpuTypes.h"
#include "ip/core/LayerFormat.h"

namespace VQ::GPGPU {
class Host;
struct DriverOps;
}

namespace VQ::IP {

class Layer;

class GPGPUContext {
public:
    GPGPUContext() = default;
    GPGPUContext(const GPGPUContext&) = delete;
    GPGPUContext& operator=(const GPGPUContext&) = delete;
    // Drops the programs (freed on the device while the table is there),
    // then closes the device.
    ~GPGPUContext();

    // The driver host every driver call receives first.
    VQ::GPGPU::Host* host = nullptr;
    // Null when the context has no device.
    const VQ::GPGPU::DriverOps* ops = nullptr;
    void* device = nullptr;
    const VQ::GPGPU::DriverOps* shareOps = nullptr;
    void* shareDevice = nullptr;
    // Program cache: a null value records a build under that key that did not
    // finish; it stays until Reset.
    std::map<std::string, std::shared_ptr<GPGPUProgram>> programs;
    std::string keyPrefix;
    uint32_t setupWord = 0;
    PixelFormat format;
    uint64_t shareInfo[2] = {0, 0};
    void* shareContext = nullptr;
    int32_t shareType = 0;
    bool noDevice = false;
    bool gpuEnabled = true;
    bool cpuFallback = true;
    bool convertFormats = false;
    bool scaleValues = false;
    bool releaseCaches = false;
    bool gpuFailed = false;
    bool swizzle = false;

    bool HasDriver() const { return ops != nullptr; }
    std::recursive_mutex& Mutex() { return lock_; }

    // Drops the programs and closes the device; flags and format stay.
    void Reset();
    // The layer's format as device copies describe host memory: clamped when
    // the device keeps the layer's own order swizzled, or values are scaled.
    PixelFormat LayerFormat(const Layer& layer) const;
    float PixelScale() const;
    // The identifier as the driver's obfuscated sources spell it; unchanged
    // when not obfuscated or when the driver has no such mapping.
    std::string MapIdentifier(const std::string& name, bool obfuscated) const;
    // Finds keyPrefix + key. Absent: false, program unchanged. Present: the
    // program becomes the stored value (null for a failed build); with
    // throwOnFailure a failed build throws "Previous build failure: <key>".
    bool FindProgram(std::shared_ptr<GPGPUProgram>& program, const std::string& key, bool throwOnFailure);
    // Chooses the device format for a render into a target of this format.
    void SetTargetFormat(const PixelFormat& target);
    bool GpuFailed() const { return gpuFailed; }
    void SetGpuFailed(bool failed) { gpuFailed = failed; }

    // Driver answers; 0 without a table.
    int32_t Info(int32_t key, void* inout = nullptr) const;

    // Holds one context for a render. Locking enters the context's lock once;
    // moving hands the held lock over.
    class ScopedLock {
    public:
        ScopedLock() = default;
        // locked: the caller already holds the context's lock and hands it
        // over (callers that do not, pass false).
        ScopedLock(std::shared_ptr<GPGPUContext> context, bool locked)
            : context_(std::move(context)), locked_(locked && context_)
        {
        }
        ScopedLock(ScopedLock&& other) noexcept : context_(std::move(other.context_)), locked_(other.locked_)
        {
            other.locked_ = false;
        }
        ScopedLock& operator=(ScopedLock&& other) noexcept
        {
            if (this != &other) {
                Unlock();
                context_ = std::move(other.context_);
                locked_ = other.locked_;
                other.locked_ = false;
            }
            return *this;
        }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock() { Unlock(); }

        // The context, locked; null for an empty lock.
        GPGPUContext* Lock()
        {
            if (context_ && !locked_) {
                context_->lock_.lock();
                locked_ = true;
            }
            return context_.get();
        }
        // Leaves the lock when held, then lets the context go.
        void Unlock()
        {
            if (context_ && locked_)
                context_->lock_.unlock();
            locked_ = false;
            context_.reset();
        }
        GPGPUContext* Get() { return Lock(); }
        void Release() { Unlock(); }
        bool Empty() const { return !context_; }
        bool Locked() const { return locked_; }

    private:
        std::shared_ptr<GPGPUContext> context_;
        bool locked_ = false;
    };

private:
    std::recursive_mutex lock_;
};

using GPGPUContextPtr = std::shared_ptr<GPGPUContext>;

// Device work needs a context with a driver table that allows it.
inline bool UsableContext(const GPGPUContext* c) { return c && c->ops && c->gpuEnabled; }

// MapIdentifier of the context, for PrepareSource overrides handed only the
// host and the context.
std::string MapIdentifier(void* host, GPGPUContext* context, const std::string& name, bool obfuscated);

} // namespace VQ::IP
