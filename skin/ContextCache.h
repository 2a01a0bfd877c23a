// The one process-wide object that every skin plug-in object of a process
// shares: the compute contexts graphs run in (so that devices and the
// programs built on them survive from one render to the next), the device
// state the device choice fills, and the preset store.
//
// The cache hands out contexts without a device; the device choice
// (skin/SkinPlugin.h) opens one in a context when a render may use the GPU,
// and a render given a context without one runs on the CPU.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ip/core/GpuContext.h"
#include "skin/DeviceWarmUp.h"
#include "skin/Presets.h"

namespace VQ::GPGPU {
class Host;
}

namespace VQ::Image::Plugin {

// A spin flag: a 32-bit word taken by a busy atomic exchange, for short
// sections only.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic<uint32_t>& flag) : flag_(flag)
    {
        while (flag_.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~SpinGuard() { flag_.store(0, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic<uint32_t>& flag_;
};

// Device kinds of a context key.
enum DeviceKind : int32_t {
    kDeviceDefault = -1,
    kDeviceCpu = 0,
    kDeviceOpenGL = 1,
    kDeviceOpenCL = 2,
    kDeviceCuda = 3,
};

// Failure bits of the device choice.
enum DeviceFailure : uint32_t {
    kFailedOpenGL = 2,
    kFailedOpenCL = 4,
    kFailedCuda = 8,
};

struct ContextKey {
    // What the context shares with: words copied from the caller's share
    // object, each share type in its own place.
    uintptr_t share[6] = {0, 0, 0, 0, 0, 0};
    int32_t kind = kDeviceDefault;
    uint32_t shareType = 0;
    int32_t device = -1;
    uint8_t purpose = 0;  // 0 render contexts, 1 taken for the device choice

    ContextKey() = default;
    ContextKey(const void* shareObject, uint32_t shareType, int32_t kind, int32_t device, uint8_t purpose);
    friend bool operator==(const ContextKey& a, const ContextKey& b);
};

using ContextList = std::vector<VQ::IP::GPGPUContextPtr>;

class ContextCacheBase {
public:
    ContextCacheBase();
    virtual ~ContextCacheBase();
    ContextCacheBase(const ContextCacheBase&) = delete;
    ContextCacheBase& operator=(const ContextCacheBase&) = delete;

    // Appends the contexts to render with (out is expected empty), making
    // the ones missing.
    virtual void GetContext(ContextList& out, const void* shareObject, uint32_t shareType, int32_t kind,
                            bool allowSecond, bool perDevice);
    VQ::IP::GPGPUContextPtr FindOrCreate(const ContextKey& key);
    // The key of a cached context; the empty key for any other.
    ContextKey KeyOf(const VQ::IP::GPGPUContext* context);
    // The stored count of kind; for kind -1 that of the highest kind with
    // devices. Read without the spin flag.
    uint64_t DeviceCount(int32_t kind) const;
    // One context of the list, locked: a single one waits for its lock when
    // first used; of several, the first free one in list order, polled
    // every millisecond.
    static VQ::IP::GPGPUContext::ScopedLock LockOne(const ContextList& list);
    void SetHostForAll(VQ::GPGPU::Host* host);
    size_t EntryCount();

    // Once per kind and cache: asks the kind's driver how many usable devices
    // it has (OpenCL and CUDA). False when a driver query threw; the kind
    // is not asked again.
    bool ProbeKind(VQ::GPGPU::Host& host, int32_t kind);
    // The usable-device count of a kind after a successful probe, else 0.
    uint64_t KindUsable(VQ::GPGPU::Host& host, int32_t kind);
    // After the about box: bit 0 OpenCL on, bit 1 CUDA on. When a switch
    // differs from the present state every cached context gives its device
    // back (through host, which must outlive nothing but this call) and the
    // device state starts afresh, so the next render probes and opens again
    // with the settings the box wrote. Answers whether anything changed.
    bool ApplyGpuSetting(VQ::GPGPU::Host& host, uint32_t bits);
    // Whether a back end counts as off: its device creation failed, or its
    // probe found no usable device.
    bool KindOff(int32_t kind) const;

    // Device state of the device choice.
    std::atomic<uint32_t> failureBits{0};
    uint8_t lastFailed = 0;
    int32_t deviceTypeSelector = 0;
    uint64_t deviceCounts[4] = {0, 0, 0, 0};
    uint8_t probed[4] = {0, 0, 0, 0};
    uint8_t openclMultiContext = 0;
    uint8_t multiDevice = 1;
    uint8_t secondContext = 1;
    uint8_t crashReportInfo = 1;
    // The devices whose programs a worker builds apart from the previews.
    DeviceWarmUp warmUp;

protected:
    // With the spin flag held.
    VQ::IP::GPGPUContextPtr MakeContext(const ContextKey& key);

    struct Entry {
        ContextKey key;
        VQ::IP::GPGPUContextPtr context;
    };
    std::atomic<uint32_t> spin_{0};
    std::vector<Entry> entries_;

private:
    // Whether the kind's probe answered without a driver exception.
    uint8_t probeOk_[4] = {0, 0, 0, 0};
    // Tells the drivers of the cache's start (1) and end (-1).
    static void NotifyDrivers(int32_t value);
    void AddCrashReportInfo();
};

// The cache of one deliverable: adds the preset store. (The face-model
// factory joins it with the automatic analysis.)
template <class H>
class ContextCache : public ContextCacheBase {
public:
    // The preset store reads the host's own folder when the host names one.
    explicit ContextCache(H* host) : presets(PresetFolderOf(host)) {}
    ~ContextCache() override = default;

    VQ::Skin::Presets::Store presets;

private:
    static std::string PresetFolderOf(H* host)
    {
        if constexpr (requires(H& h) { std::string(h.PresetFolder()); })
            return host ? std::string(host->PresetFolder()) : std::string();
        else
            return std::string();
    }
};

} // namespace VQ::Image::Plugin
