// A back end's first-use guard while it is pending: the guard block
// (WriteFirstUseGuard) this process wrote into the back end's settings file
// before its first device, removed once device creation is over, and at the
// latest when the process ends, so that a clean exit never leaves the back
// end switched off. Each back end keeps its own, beside its own process lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "gpgpu/DeviceConfigFile.h"

namespace VQ::GPGPU {

class PendingFirstUseGuard {
public:
    PendingFirstUseGuard(const char* fileName, int32_t version) : fileName_(fileName), version_(version) {}
    ~PendingFirstUseGuard() { Delete(); }
    PendingFirstUseGuard(const PendingFirstUseGuard&) = delete;
    PendingFirstUseGuard& operator=(const PendingFirstUseGuard&) = delete;

    // Writes the guard block when the settings file does not exist yet;
    // names are the back end's identifying keys.
    void Write(std::initializer_list<const char*> names)
    {
        if (WriteFirstUseGuard(fileName_, version_, names))
            pending_ = true;
    }
    // Removes the file again if this process wrote the guard.
    void Delete()
    {
        if (pending_.exchange(false)) {
            DeviceConfigFile file(fileName_, version_);
            file.Delete();
        }
    }
    bool Pending() const { return pending_; }

private:
    const char* fileName_;
    int32_t version_;
    std::atomic<bool> pending_{false};
};

} // namespace VQ::GPGPU
