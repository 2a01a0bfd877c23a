// The host object every compute-driver operation takes first: memory blocks,
// the parallel loop, thread counts, progress with cancellation, and the error
// slot through which errors cross the exported C table. HostWrap implements
// it over a deliverable's host.
#pragma once
#include <cstdint>
#include <string>

#include "base/HostServices.h"

namespace VQ::GPGPU {

class Host {
public:
    // The parallel loop's callback: (host, index, count, extra, user). The
    // result is not used.
    using LoopFunction = int64_t (*)(Host* host, uint64_t index, uint64_t count, uint64_t extra, void* user);

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    // Frees errorText.
    virtual ~Host();
    // A block of at least n bytes; throws std::bad_alloc.
    virtual void* AllocMemory(uint64_t bytes) = 0;
    // The block's first byte (the base class: the handle itself).
    virtual uint8_t* LockMemory(void* block);
    virtual void BeginHostAccess(void* block);
    virtual void EndHostAccess(void* block);
    virtual void FreeMemory(void* block) = 0;
    // callback(host, i, count, extra, user) for every i below count (0: the
    // host's thread count). The base class calls callback(this, 0, 1, 0,
    // user) once on the calling thread.
    virtual void ParallelFor(LoopFunction callback, void* user, uint64_t count);
    virtual uint64_t ThreadCount();
    virtual void SetThreadCount(uint64_t count);
    virtual uint32_t ProcessorCount();
    // Progress; throws VQ::Interrupted when the user has cancelled. What the
    // three values mean is the host's.
    virtual void ProgressStep(uint64_t a, uint64_t b, uint64_t c);
    virtual void ProgressSet(uint64_t a, uint64_t b, uint64_t c);

    // The error slot of the C boundary: a message (a heap copy, or null) and
    // a DriverError code. SetError replaces both; a message that cannot be
    // copied is dropped and the code becomes 1 (out of memory).
    void SetError(const char* message, int32_t code) noexcept;
    // Throws what the slot records: 1 std::bad_alloc, 2 VQ::Interrupted, 3 the
    // text as std::string, 4 VQ::Exception, 5 and 6 std::runtime_error; any
    // other code returns. The text is consumed, the code stays.
    void RaiseError();

    // Laid out after the virtual table, in this order: an outside caller's
    // host object has the same layout.
    char* errorText = nullptr;
    int32_t errorCode = 0;
};

// A host over plain process memory (blocks aligned to 64 bytes), for callers
// that have no deliverable's host to hand the drivers.
class PlainMemoryHost : public Host {
public:
    void* AllocMemory(uint64_t bytes) override;
    void FreeMemory(void* block) override;
};

template <class H>
class HostWrap : public Host {
public:
    explicit HostWrap(H& host) : host_(&host) {}

    void* AllocMemory(uint64_t n) override
    {
        auto* b = new AlignedBuffer;
        try {
            b->Allocate(n);
        } catch (...) {
            delete b;
            throw;
        }
        return b;
    }
    uint8_t* LockMemory(void* block) override { return block ? static_cast<AlignedBuffer*>(block)->Data() : nullptr; }
    void BeginHostAccess(void*) override {}
    void EndHostAccess(void*) override {}
    void FreeMemory(void* block) override { delete static_cast<AlignedBuffer*>(block); }
    void ParallelFor(LoopFunction fn, void* user, uint64_t n) override
    {
        Adapter a{this, fn, user};
        ::VQ::Host::System::Thread::thread(host_->threadCount, &Adapter::Run, &a, n);
    }
    uint64_t ThreadCount() override { return ::VQ::Host::System::ThreadCountOrProcessors(host_->threadCount); }
    void SetThreadCount(uint64_t n) override { ::VQ::Host::System::StoreThreadCount(host_->threadCount, n); }
    uint32_t ProcessorCount() override { return static_cast<uint32_t>(host_->ProcessorCount()); }
    void ProgressStep(uint64_t band, uint64_t, uint64_t) override { host_->CheckInterrupt(band); }
    void ProgressSet(uint64_t band, uint64_t done, uint64_t total) override { host_->Progress(band, done, total); }

private:
    struct Adapter {
        Host* self;
        LoopFunction fn;
        void* user;
        static int Run(uint64_t i, uint64_t n, uint64_t, void* p)
        {
            auto* a = static_cast<Adapter*>(p);
            a->fn(a->self, i, n, i, a->user);
            return 0;
        }
    };
    H* host_;
};

} // namespace VQ::GPGPU
