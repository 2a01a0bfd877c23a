/*
 * Takes resources through a driver's operation table and gives them back when a scope ends. Each
 * destructor runs its class's release method through Quietly, which swallows exceptions. A null
 * handle means nothing is held, so releasing twice is harmless. The table and host pointers are
 * borrowed and must outlive any scope that still holds something.
 */
#include "gpgpu/DriverScopes.h"

namespace VQ::GPGPU {

DeviceLock::DeviceLock(const DriverOps* ops, Host* host, void* device, bool acquire, bool releaseCaches)
    : ops(ops), host(host), device(device), releaseCaches(releaseCaches)
{
    // With acquire false no BeginUse is made here, yet Release still calls EndUse, so the calls
    // balance only if the use was begun elsewhere.
    if (acquire && ops && host && device)
        ops->BeginUse(host, device);
}

namespace {
// Runs a release from a destructor: a failure there cannot be thrown, and
// the device keeps a deferred error for its next use.
template <class F>
void Quietly(F&& release) noexcept
{
    try {
        release();
    } catch (...) {
    }
}
} // namespace

DeviceLock::~DeviceLock() { Quietly([this] { Release(); }); }
DeviceRef::~DeviceRef() { Quietly([this] { Reset(); }); }
BufferRef::~BufferRef() { Quietly([this] { Reset(); }); }
BufferAccess::~BufferAccess() { Quietly([this] { End(); }); }
ContextGuard::~ContextGuard() { Quietly([this] { Restore(); }); }
EventRef::~EventRef() { Quietly([this] { Reset(); }); }

void DeviceLock::Release()
{
    if (!ops || !host || !device)
        return;
    // The member is cleared before the table calls, so the destructor does not release again if
    // one of them throws.
    void* d = device;
    device = nullptr;
    if (releaseCaches)
        ops->ReleaseCaches(host, d);
    ops->EndUse(host, d);
}

void DeviceRef::Reset()
{
    if (device) {
        void* d = device;
        device = nullptr;
        ops->DestroyDevice(host, d);
    }
}

void BufferRef::Reset()
{
    if (buffer) {
        Buffer* b = buffer;
        buffer = nullptr;
        ops->FreeBuffer(host, device, b);
    }
}

BufferAccess::BufferAccess(const DriverOps* ops, Host* host, void* device, Buffer* buffer)
    : ops(ops), host(host), device(device), buffer(buffer)
{
    // If this throws, the object was never constructed and its destructor does not run, so no
    // unmatched EndAccess follows.
    ops->BeginAccess(host, device, buffer);
}

void BufferAccess::End()
{
    if (ops && host && buffer) {
        Buffer* b = buffer;
        buffer = nullptr;
        ops->EndAccess(host, device, b);
    }
}

ContextGuard::ContextGuard(const DriverOps* ops, Host* host) : ops(ops), host(host)
{
    if (ops && host)
        saved = ops->SaveContext(host);
}

void ContextGuard::Restore()
{
    if (ops && host && saved)
        ops->RestoreContext(host, saved);
    if (ops || host) {
        ops = nullptr;
        host = nullptr;
        saved = nullptr;
    }
}

void ContextGuard::Reset(const DriverOps* newOps, Host* newHost)
{
    if (newOps == ops && newHost == host)
        return;
    if (ops && host && saved)
        ops->RestoreContext(host, saved);
    ops = newOps;
    host = newHost;
    // Cleared before SaveContext, so if that throws the destructor cannot restore the old pair's
    // context on the new host.
    saved = nullptr;
    if (ops && host)
        saved = ops->SaveContext(host);
}

void EventRef::Reset()
{
    if (event) {
        ops->GetInfo(host, device, kInfoReleaseEvent, &event);
        event = nullptr;
    }
}

TmpBuffer MakeTmpBuffer(const DriverOps* ops, Host* host, void* device, Buffer* buffer)
{
    try {
        return std::make_shared<BufferRef>(ops, host, device, buffer);
    } catch (...) {
        // The shared owner could not be made, so the buffer is freed here: the caller gives up
        // ownership whether this returns or throws.
        ops->FreeBuffer(host, device, buffer);
        throw;
    }
}

int32_t RunProgram(const DriverOps* ops, Host* host, void* device, void* program, const IP::Rect* region,
                   Buffer* output, Buffer* const* inputs, uint64_t count, const IP::KernelParam* parameters)
{
    return ops->RunProgram(host, device, program, region, output, inputs, count, parameters);
}

} // namespace VQ::GPGPU
