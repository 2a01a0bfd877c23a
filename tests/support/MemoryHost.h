// A host whose layers are MemoryLayers, so that graphs over layers of any
// white value and channel order run end to end. It records progress calls
// and can cancel after a number of band-0 reports.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "host/Exception.h"
#include "ip/core/HostWrapper.h"
#include "support/TestLayers.h"

namespace VQ::Test {

class MemoryLayerHost : public VQ::IP::Host {
public:
    explicit MemoryLayerHost(uint64_t threadCount = 0) { threads.store(threadCount); }
    std::unique_ptr<LayerImplement> WrapLayerImplement(void*) override { return NewLayerImplement(); }
    std::unique_ptr<LayerImplement> NewLayerImplement() override
    {
        return std::make_unique<MemoryLayer>(Rect{0, 0, 0, 0}, 8, 255);
    }
    std::unique_ptr<MemoryImplement> NewMemoryImplement() override
    {
        return std::make_unique<MemoryWrapper<MemoryLayerHost>>();
    }
    ProgressState* GetProgressState() override { return &state; }
    int ParallelFor(BandFunction fn, void* user, uint64_t n) override
    {
        ::VQ::Host::System::Thread::thread(threads, fn, user, n);
        return 0;
    }
    uint64_t ThreadCount() override { return ::VQ::Host::System::ThreadCountOrProcessors(threads); }
    void SetThreadCount(uint64_t n) override { ::VQ::Host::System::StoreThreadCount(threads, n); }
    int ProcessorCount() override { return 4; }
    void CheckInterrupt(uint64_t) override {}
    void Progress(uint64_t band, uint64_t done, uint64_t total) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls.push_back({band, done, total});
        }
        if (band == 0)
            ++progressCalls;
        if (cancelAfter && progressCalls.load() >= cancelAfter)
            throw VQ::Interrupted();
    }

    struct Call {
        uint64_t band, done, total;
    };
    ::VQ::Host::System::ThreadCountField threads{0};
    ProgressState state;
    std::vector<Call> calls;
    std::atomic<uint64_t> progressCalls{0};
    uint64_t cancelAfter = 0;  // band-0 progress reports before a cancel; 0 never

private:
    std::mutex mutex_;
};

} // namespace VQ::Test
