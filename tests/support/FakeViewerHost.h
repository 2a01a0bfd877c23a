// The application host stripped to what a viewer test watches: it counts
// preparations and renders, and lets the test step into each render (to
// paint the output, block on a Gate, or throw) on the render thread; and a
// second holder of the viewer lock.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/core/AppHost.h"

namespace VQ::Testing {

// Blocks a render until the test opens it.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Another thread holds the viewer lock, as the render thread does during a
// batch, until the object goes.
class LockHolder {
public:
    explicit LockHolder(std::recursive_mutex& m)
        : thread_([&] {
              std::lock_guard<std::recursive_mutex> hold(m);
              held_ = true;
              gate_.Wait();
          })
    {
        // Bounded, so that a lock nobody releases fails the test instead of
        // hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!held_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder()
    {
        gate_.Open();
        thread_.join();
    }

private:
    Gate gate_;
    std::atomic<bool> held_{false};
    std::thread thread_;
};

class FakeViewerHost : public VQ::Host::App::Host {
public:
    using Layer = VQ::Host::App::Layer;

    // Called for every render with the output view; may throw.
    std::function<void(FakeViewerHost&, Layer& output)> onRender;
    std::atomic<int> renders{0};
    std::atomic<int> prepares{0};
    std::atomic<bool> renderStarted{false};

    void PrepareRegion(VQ::Host::Param::Parameters*, const VQ::IP::Rect&) override { ++prepares; }
    void Render(VQ::Host::Param::Parameters*, const Layer&, Layer& output, const Layer&, int) override
    {
        ++renders;
        renderStarted = true;
        if (onRender)
            onRender(*this, output);
    }
};

} // namespace VQ::Testing
