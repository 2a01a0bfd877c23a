// The viewer's progress and cancellation sink, and the background form of it
// that a preview render reports to.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "host/Exception.h"

namespace VQ::Host {

class ProxyProgress {
public:
    virtual ~ProxyProgress() = default;
    virtual void Report(uint64_t band) = 0;
    virtual void Set(uint64_t band, uint64_t done, uint64_t total) = 0;
};

namespace Param {

// Written by the render thread, read by the user-interface thread; the
// fields are atomic so that a read is never torn.
class BackgroundProgress : public ProxyProgress {
public:
    std::atomic<uint8_t> cancelled{0};
    std::atomic<uint8_t> wakePosted{0};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    // Wakes the user-interface event loop; the viewer sets it.
    std::function<void()> wake;

    void Report(uint64_t band) override
    {
        if (cancelled.load())
            throw Interrupted();
        if (band != 0 || total.load() != 0)
            return;
        done.fetch_add(1);
        PostWake();
    }
    void Set(uint64_t band, uint64_t d, uint64_t t) override
    {
        if (cancelled.load())
            throw Interrupted();
        if (band != 0)
            return;
        done.store(d);
        total.store(t);
        PostWake();
    }

private:
    void PostWake()
    {
        if (wakePosted.exchange(1) == 0 && wake)
            wake();
    }
};

} // namespace Param
} // namespace VQ::Host
