/*
 * Keeps compute contexts in a list searched by key, together with what the drivers said about
 * their devices. ProbeKind fills the device counts, which GetContext then uses to decide how many
 * contexts a render gets, and LockOne picks a free one from those. ApplyGpuSetting empties the
 * list and the probe results so that both fill again. Lookups and insertions take the spin flag,
 * while the probes write the counts without it.
 */
#include "skin/ContextCache.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "gpgpu/DriverOps.h"
#include "gpgpu/GpuHost.h"
#include "host/CrashReport.h"
#include "skin/DeviceChoice.h"

namespace VQ::Image::Plugin {

using VQ::IP::GPGPUContext;
using VQ::IP::GPGPUContextPtr;

ContextKey::ContextKey(const void* shareObject, uint32_t type, int32_t k, int32_t d, uint8_t p)
    : kind(k), shareType(type), device(d), purpose(p)
{
    // The words behind the pointer are copied, except for types 0, 10 and 11, where the pointer
    // itself is the identity. Another object holding the same words therefore finds the same
    // context. For the other listed types the object must hold one, two or four pointer-sized
    // words, according to the case; null leaves zeros.
    const auto* words = static_cast<const uintptr_t*>(shareObject);
    switch (type) {
    case 0:
    case 10:
    case 11:
        share[0] = reinterpret_cast<uintptr_t>(shareObject);
        break;
    case 3:
    case 6:
        if (words)
            share[1] = words[0], share[2] = words[1];
        break;
    case 7:
    case 8:
    case 9:
        if (words)
            for (int i = 0; i < 4; ++i)
                share[1 + i] = words[i];
        break;
    case 12:
        if (words)
            share[5] = words[0];
        break;
    default:
        break;
    }
}

bool operator==(const ContextKey& a, const ContextKey& b)
{
    // The share array has no padding, so comparing its bytes compares its values; the whole struct
    // could carry padding of undefined content after purpose.
    return std::memcmp(a.share, b.share, sizeof a.share) == 0 && a.kind == b.kind && a.shareType == b.shareType &&
           a.device == b.device && a.purpose == b.purpose;
}

ContextCacheBase::ContextCacheBase()
{
    NotifyDrivers(1);
    if (crashReportInfo) {
        crashReportInfo = 0;
        AddCrashReportInfo();
    }
    SpinGuard guard(spin_);
    openclMultiContext = 0;
    deviceTypeSelector = 0;
    multiDevice = 1;
    secondContext = 1;
}

ContextCacheBase::~ContextCacheBase()
{
    NotifyDrivers(-1);
    entries_.clear();
}

void ContextCacheBase::NotifyDrivers(int32_t value)
{
    // The drivers accept the notice and do nothing with it; the cache works
    // without any driver.
    for (const VQ::GPGPU::DriverOps* ops : {Drivers().openCL, Drivers().cuda}) {
        if (!ops || !ops->Control)
            continue;
        // The destructor comes through here too, and an exception leaving a destructor would end
        // the process.
        try {
            ops->Control(nullptr, nullptr, VQ::GPGPU::kControlNothing, value, nullptr);
        } catch (...) {
        }
    }
}

void ContextCacheBase::AddCrashReportInfo()
{
    // Only a bound crash reporter takes the names; without one nothing is
    // asked of the drivers (the adapter's name costs a device).
    if (!VQ::CrashReport::Loaded())
        return;
    // The drivers' calls get a host of plain memory: the cache has no
    // plug-in object of its own.
    VQ::GPGPU::PlainMemoryHost host;
    std::vector<std::string> adapters;
    try {
        if (const VQ::GPGPU::DriverOps* ops = Drivers().openCL) {
            const char* name = nullptr;
            if (ops->GetInfo(&host, nullptr, VQ::GPGPU::kInfoDeviceText, &name) > 0 && name && *name)
                adapters.emplace_back(name);
        }
    } catch (...) {
    }
    VQ::CrashReport::SystemInfo(adapters);
}

bool ContextCacheBase::ProbeKind(VQ::GPGPU::Host& host, int32_t kind)
{
    // Other kinds have no probe. KindUsable(-1) passes here and then gets the count of the highest
    // kind that has devices.
    if (kind < 0 || kind > 3)
        return true;
    if (probed[kind])
        return probeOk_[kind] != 0;
    // Marked as asked, with a bad outcome, before any driver is called: if a query throws, later
    // calls return false at once, until ApplyGpuSetting clears these arrays.
    probed[kind] = 1;
    probeOk_[kind] = 0;
    try {
        if (kind == kDeviceOpenCL) {
            const VQ::GPGPU::DriverOps* ops = Drivers().openCL;
            if (ops) {
                int32_t selector = deviceTypeSelector;
                // The driver counts GPUs and accelerators; a device type
                // named for this process is counted by opening it.
                deviceCounts[kind] = OpenCLDeviceWord().empty()
                                         ? uint64_t(std::max(0, ops->GetInfo(&host, nullptr,
                                                                             VQ::GPGPU::kInfoDeviceCount, &selector)))
                                         : CountNamedOpenCLDevice(host, *ops);
                if (openclMultiContext && deviceCounts[kind] > 0 &&
                    ops->GetInfo(&host, nullptr, VQ::GPGPU::kInfoThreadSafe, nullptr) < 1)
                    openclMultiContext = multiDevice = 0;
            }
        } else if (kind == kDeviceCuda) {
            const VQ::GPGPU::DriverOps* ops = Drivers().cuda;
            if (ops) {
                int32_t selector = deviceTypeSelector;
                // A negative answer is raised to 0 first, because -1 cast to uint64_t would be a
                // count of 18446744073709551615.
                deviceCounts[kind] =
                    uint64_t(std::max(0, ops->GetInfo(&host, nullptr, VQ::GPGPU::kInfoDeviceCount, &selector)));
                if (deviceCounts[kind] > 0 && ops->GetInfo(&host, nullptr, VQ::GPGPU::kInfoCopyOverlap, nullptr) < 1)
                    secondContext = 0;
            }
        }
    } catch (...) {
        // The kind stays unusable for the life of the cache.
        deviceCounts[kind] = 0;
        return false;
    }
    probeOk_[kind] = 1;
    return true;
}

uint64_t ContextCacheBase::KindUsable(VQ::GPGPU::Host& host, int32_t kind)
{
    return ProbeKind(host, kind) ? DeviceCount(kind) : 0;
}

bool ContextCacheBase::KindOff(int32_t kind) const
{
    const uint32_t bit = kind == kDeviceCuda ? kFailedCuda : kind == kDeviceOpenCL ? kFailedOpenCL : kFailedOpenGL;
    return (failureBits.load() & bit) || (kind >= 0 && kind < 4 && probed[kind] && deviceCounts[kind] == 0);
}

bool ContextCacheBase::ApplyGpuSetting(VQ::GPGPU::Host& host, uint32_t bits)
{
    // Off is compared with on, so unequal means agreement. With both back ends on and bits = 3,
    // false != true holds twice and nothing happens; bits = 2 gives false != false for OpenCL, and
    // the reset goes ahead.
    const bool cudaOff = KindOff(kDeviceCuda);
    const bool openClOff = KindOff(kDeviceOpenCL);
    // Both switches agree with the present state: nothing to do.
    if (openClOff != ((bits & 1) != 0) && cudaOff != ((bits & 2) != 0))
        return false;
    std::vector<Entry> dropped;
    {
        SpinGuard guard(spin_);
        for (Entry& e : entries_) {
            // A context a render holds keeps its device and host until that
            // render lets it go; it is no longer handed out.
            std::unique_lock<std::recursive_mutex> lock(e.context->Mutex(), std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            e.context->host = &host;
            e.context->Reset();
            e.context->noDevice = false;
        }
        dropped.swap(entries_);
    }
    // The list was emptied under the flag but is released after it, so that freeing contexts does
    // not keep other threads spinning. Contexts still in use live on through their holders' shared
    // pointers.
    dropped.clear();
    failureBits = 0;
    lastFailed = 0;
    for (int k = 0; k < 4; ++k) {
        deviceCounts[k] = 0;
        probed[k] = 0;
        probeOk_[k] = 0;
    }
    if (crashReportInfo) {
        crashReportInfo = 0;
        AddCrashReportInfo();
    }
    SpinGuard guard(spin_);
    multiDevice = 1;
    secondContext = 1;
    return true;
}

GPGPUContextPtr ContextCacheBase::MakeContext(const ContextKey& key)
{
    // Adds without looking for an equal key. Callers search first, under the same hold of the
    // flag, or two threads could each add one.
    auto context = std::make_shared<GPGPUContext>();
    entries_.push_back({key, context});
    return context;
}

uint64_t ContextCacheBase::DeviceCount(int32_t kind) const
{
    if (kind >= 0 && kind < 4)
        return deviceCounts[kind];
    // From CUDA down to the CPU: counts of {0, 1, 2, 0} give 2, the OpenCL count.
    for (int k = 3; k >= 0; --k)
        if (deviceCounts[k] != 0)
            return deviceCounts[k];
    return 0;
}

void ContextCacheBase::GetContext(ContextList& out, const void* shareObject, uint32_t shareType, int32_t kind,
                                  bool allowSecond, bool perDevice)
{
    SpinGuard guard(spin_);
    if (shareType == 0) {
        const uint64_t count = DeviceCount(kind);
        if (count > 1 && multiDevice && perDevice) {
            // One context per device, numbered from 0. With count = 2 the keys differ only in
            // device, 0 and 1, and each is made if the list lacks it.
            for (uint64_t i = 0; i < count; ++i) {
                const ContextKey key(shareObject, 0, kind, static_cast<int32_t>(i), 0);
                const size_t before = out.size();
                for (const Entry& e : entries_)
                    if (e.key == key)
                        out.push_back(e.context);
                if (out.size() == before)
                    out.push_back(MakeContext(key));
            }
            return;
        }
    }
    const ContextKey key(shareObject, shareType, kind, -1, 0);
    for (const Entry& e : entries_)
        if (e.key == key)
            out.push_back(e.context);
    if (out.empty()) {
        out.push_back(MakeContext(key));
        // The second context is stored under the same key as the first, so later calls with this
        // key return both from the search above, whatever allowSecond says then. FindOrCreate
        // returns just the first.
        if (shareType == 0 && multiDevice && allowSecond && secondContext)
            out.push_back(MakeContext(key));
    }
}

GPGPUContextPtr ContextCacheBase::FindOrCreate(const ContextKey& key)
{
    SpinGuard guard(spin_);
    for (const Entry& e : entries_)
        if (e.key == key)
            return e.context;
    return MakeContext(key);
}

ContextKey ContextCacheBase::KeyOf(const GPGPUContext* context)
{
    SpinGuard guard(spin_);
    for (const Entry& e : entries_)
        if (e.context.get() == context)
            return e.key;
    return ContextKey();
}

size_t ContextCacheBase::EntryCount()
{
    SpinGuard guard(spin_);
    return entries_.size();
}

void ContextCacheBase::SetHostForAll(VQ::GPGPU::Host* host)
{
    SpinGuard guard(spin_);
    for (Entry& e : entries_)
        e.context->host = host;
}

GPGPUContext::ScopedLock ContextCacheBase::LockOne(const ContextList& list)
{
    if (list.empty())
        return {};
    if (list.size() == 1)
        return GPGPUContext::ScopedLock(list.front(), false);
    // try_lock does not wait for a busy context, so one long render does not hold up a caller
    // while another context is free. The true passed on says that the mutex is already taken. The
    // mutex is recursive: a thread that holds it gets it again.
    for (;;) {
        for (const GPGPUContextPtr& c : list) {
            if (c && c->Mutex().try_lock())
                return GPGPUContext::ScopedLock(c, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace VQ::Image::Plugin
