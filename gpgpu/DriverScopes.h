// Scoped records that pair an acquiring table operation with its release
// (BeginUse and EndUse, SaveContext and RestoreContext, BeginAccess and
// EndAccess, a buffer and FreeBuffer, a device and DestroyDevice, an event
// and its release), so that a failed render still gives back what it took.
// They let the operations' exceptions pass; the releases run on unwinding,
// where a release that throws is dropped (a destructor must not throw).
#pragma once
#include <memory>

#include "gpgpu/DriverOps.h"

namespace VQ::GPGPU {

// BeginUse on construction (when asked to and ops, host and device are set);
// on release ReleaseCaches (when asked) and EndUse.
class DeviceLock {
public:
    DeviceLock(const DriverOps* ops, Host* host, void* device, bool acquire, bool releaseCaches);
    ~DeviceLock();
    // Ends the use early; the destructor then does nothing.
    void Release();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    const DriverOps* ops;
    Host* host;
    void* device;
    bool releaseCaches;
};

// Owns a device made by the owner through CreateDevice.
class DeviceRef {
public:
    DeviceRef(const DriverOps* ops, Host* host) : ops(ops), host(host) {}
    ~DeviceRef();
    void Reset();
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;

    const DriverOps* ops;
    Host* host;
    void* device = nullptr;
};

// Owns a buffer the owner made; FreeBuffer on release.
class BufferRef {
public:
    BufferRef(const DriverOps* ops, Host* host, void* device, Buffer* buffer = nullptr)
        : ops(ops), host(host), device(device), buffer(buffer)
    {
    }
    ~BufferRef();
    void Reset();
    // Hands the buffer over without freeing it.
    Buffer* Detach()
    {
        Buffer* b = buffer;
        buffer = nullptr;
        return b;
    }
    BufferRef(const BufferRef&) = delete;
    BufferRef& operator=(const BufferRef&) = delete;

    const DriverOps* ops;
    Host* host;
    void* device;
    Buffer* buffer;
};

// BeginAccess on construction, EndAccess on End or destruction.
class BufferAccess {
public:
    BufferAccess(const DriverOps* ops, Host* host, void* device, Buffer* buffer);
    ~BufferAccess();
    void End();
    BufferAccess(const BufferAccess&) = delete;
    BufferAccess& operator=(const BufferAccess&) = delete;

    const DriverOps* ops;
    Host* host;
    void* device;
    Buffer* buffer;
};

// Saves the thread's current context and restores it on release.
class ContextGuard {
public:
    ContextGuard() = default;
    ContextGuard(const DriverOps* ops, Host* host);
    ~ContextGuard();
    // Restores the old pair's context and saves the new pair's; nothing when
    // the pair is unchanged.
    void Reset(const DriverOps* ops, Host* host);
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

    const DriverOps* ops = nullptr;
    Host* host = nullptr;
    void* saved = nullptr;

private:
    void Restore();
};

// Owns an event or marker (GetInfo 1055); released through GetInfo 1056.
class EventRef {
public:
    EventRef(const DriverOps* ops, Host* host, void* device) : ops(ops), host(host), device(device) {}
    ~EventRef();
    void Reset();
    EventRef(const EventRef&) = delete;
    EventRef& operator=(const EventRef&) = delete;

    const DriverOps* ops;
    Host* host;
    void* device;
    void* event = nullptr;
};

// A shared owner of one driver buffer: the last holder frees it through the
// table's FreeBuffer (the launchers' scratch buffers).
using TmpBuffer = std::shared_ptr<BufferRef>;
TmpBuffer MakeTmpBuffer(const DriverOps* ops, Host* host, void* device, Buffer* buffer);

// The table's RunProgram with the same arguments.
int32_t RunProgram(const DriverOps* ops, Host* host, void* device, void* program, const IP::Rect* region,
                   Buffer* output, Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters);

} // namespace VQ::GPGPU
