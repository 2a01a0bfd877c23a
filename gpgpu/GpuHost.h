// The host interface the compute drivers call back: memory blocks, the
// parallel-for, thread count and progress. HostWrap implements it over a
// deliverable's host.
#pragma once
#include <cstdint>
#include <string>

#include "ip/core/HostServices.h"

namespace VQ::GPGPU {

class Host {
public:
    // (host, band index, band count, band index, user)
    using BandFunction = int (*)(Host*, uint64_t, uint64_t, uint64_t, void*);

    Host() { ClearError(); }
    virtual ~Host() = default;
    virtual void* AllocMemory(uint64_t n) = 0;
    virtual uint8_t* LockMemory(void* block) = 0;
    virtual void BeginHostAccess(void* block) = 0;
    virtual void EndHostAccess(void* block) = 0;
    virtual void FreeMemory(void* block) = 0;
    virtual int ParallelFor(BandFunction fn, void* user, uint64_t n) = 0;
    virtual uint64_t ThreadCount() = 0;
    virtual void SetThreadCount(uint64_t n) = 0;
    virtual int ProcessorCount() = 0;
    virtual void ProgressStep(uint64_t band) = 0;
    virtual void ProgressSet(uint64_t band, uint64_t done, uint64_t total) = 0;

    // The last driver error, kept for the caller to read.
    void SetError(std::string text, int code)
    {
        errorText = std::move(text);
        errorCode = code;
    }
    void ClearError()
    {
        errorText.clear();
        errorCode = 0;
    }
    std::string errorText;
    int errorCode = 0;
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
    int ParallelFor(BandFunction fn, void* user, uint64_t n) override
    {
        Adapter a{this, fn, user};
        ::VQ::Host::System::Thread::thread(host_->threadCount, &Adapter::Run, &a, n);
        return 0;
    }
    uint64_t ThreadCount() override { return ::VQ::Host::System::ThreadCountOrProcessors(host_->threadCount); }
    void SetThreadCount(uint64_t n) override { ::VQ::Host::System::StoreThreadCount(host_->threadCount, n); }
    int ProcessorCount() override { return host_->ProcessorCount(); }
    void ProgressStep(uint64_t band) override { host_->CheckInterrupt(band); }
    void ProgressSet(uint64_t band, uint64_t done, uint64_t total) override { host_->Progress(band, done, total); }

private:
    struct Adapter {
        Host* self;
        BandFunction fn;
        void* user;
        static int Run(uint64_t i, uint64_t n, uint64_t, void* p)
        {
            auto* a = static_cast<Adapter*>(p);
            return a->fn(a->self, i, n, i, a->user);
        }
    };
    H* host_;
};

} // namespace VQ::GPGPU
