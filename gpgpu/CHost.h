// The host object a trampoline of the exported table hands to the driver in
// place of an outside caller's host: every operation is forwarded to the
// caller's object, and an error that object records is raised here as an
// exception, so that it travels through the driver like any other.
#pragma once
#include "gpgpu/GpuHost.h"

namespace VQ::GPGPU {

class C_Host final : public Host {
public:
    explicit C_Host(Host* outer) : outer(outer) {}

    void* AllocMemory(uint64_t bytes) override;
    uint8_t* LockMemory(void* block) override;
    void BeginHostAccess(void* block) override;
    void EndHostAccess(void* block) override;
    void FreeMemory(void* block) override;
    void ParallelFor(LoopFunction callback, void* user, uint64_t count) override;
    uint64_t ThreadCount() override;
    void SetThreadCount(uint64_t count) override;
    uint32_t ProcessorCount() override;
    void ProgressStep(uint64_t a, uint64_t b, uint64_t c) override;
    void ProgressSet(uint64_t a, uint64_t b, uint64_t c) override;

    // The caller's host; not owned.
    Host* outer;
};

} // namespace VQ::GPGPU
