// C_Host: each operation goes to the caller's host, whose recorded error is
// then raised here.
#include "gpgpu/CHost.h"

namespace VQ::GPGPU {

// Each method calls the same operation on outer and then outer->RaiseError(), so a failure
// surfaces as an exception before control goes back to the driver. Results wait in a local because
// the check has to come between the call and the return; when it throws, the value is dropped.
void* C_Host::AllocMemory(uint64_t bytes)
{
    void* r = outer->AllocMemory(bytes);
    outer->RaiseError();
    return r;
}
uint8_t* C_Host::LockMemory(void* block)
{
    uint8_t* r = outer->LockMemory(block);
    outer->RaiseError();
    return r;
}
void C_Host::BeginHostAccess(void* block)
{
    outer->BeginHostAccess(block);
    outer->RaiseError();
}
void C_Host::EndHostAccess(void* block)
{
    outer->EndHostAccess(block);
    outer->RaiseError();
}
// Can throw like the other operations although it releases memory, so cleanup code that calls it
// has to allow for that.
void C_Host::FreeMemory(void* block)
{
    outer->FreeMemory(block);
    outer->RaiseError();
}
void C_Host::ParallelFor(LoopFunction callback, void* user, uint64_t count)
{
    // The error is looked at once, after the whole loop has returned.
    outer->ParallelFor(callback, user, count);
    outer->RaiseError();
}
uint64_t C_Host::ThreadCount()
{
    uint64_t r = outer->ThreadCount();
    outer->RaiseError();
    return r;
}
void C_Host::SetThreadCount(uint64_t count)
{
    outer->SetThreadCount(count);
    outer->RaiseError();
}
uint32_t C_Host::ProcessorCount()
{
    uint32_t r = outer->ProcessorCount();
    outer->RaiseError();
    return r;
}
void C_Host::ProgressStep(uint64_t a, uint64_t b, uint64_t c)
{
    outer->ProgressStep(a, b, c);
    outer->RaiseError();
}
void C_Host::ProgressSet(uint64_t a, uint64_t b, uint64_t c)
{
    outer->ProgressSet(a, b, c);
    outer->RaiseError();
}

} // namespace VQ::GPGPU
