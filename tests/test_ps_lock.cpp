// The host-call lock between the editor's thread and other threads: outside
// yield mode a caller waits; in yield mode it wakes the owner, whose message
// loop hands the lock over and takes it back; the owner lets go of it while
// it waits for a parallel loop, also when the loop fails, and while the
// windows' calls run in the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "editor/TestEditor.h"
#include "ps/HostCallLock.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;
using namespace std::chrono_literals;

namespace {

// Threads that each call into the editor once, holding the lock for a few
// milliseconds and checking that nobody else is inside.
struct Callers {
    std::atomic<int> inside{0}, done{0}, overlaps{0};
    std::vector<std::thread> threads;
    void Start(HostCallLock& lock, int n)
    {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, &lock] {
                HostCallLock::Guard guard(&lock);
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                std::this_thread::sleep_for(2ms);
                --inside;
                ++done;
            });
    }
    void Join()
    {
        for (std::thread& t : threads)
            t.join();
    }
};

// In yield mode a caller that finds the lock held wakes the owner; the
// owner's loop yields until all are through and holds the lock again between
// its yields. Several caller counts, so that requests also pile up.
TEST(HostCallLockHandOver, InYieldModeTheOwnerHandsTheLockToEachCaller)
{
    for (int n : {1, 2, 5}) {
        HostCallLock lock;
        std::atomic<int> wakes{0};
        lock.EnterYieldMode([&] { ++wakes; });
        ASSERT_TRUE(lock.InYieldMode());
        Callers callers;
        callers.Start(lock, n);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (callers.done < n && std::chrono::steady_clock::now() < deadline) {
            lock.Yield();
            // Back from a yield the owner holds the lock: nobody is inside.
            EXPECT_EQ(callers.inside.load(), 0) << n;
            std::this_thread::sleep_for(1ms);
        }
        callers.Join();
        EXPECT_EQ(callers.done.load(), n);
        EXPECT_EQ(callers.overlaps.load(), 0) << n;
        // Every caller that found the lock held woke the owner once; one that
        // came while the owner had let go for another went straight in.
        EXPECT_GE(wakes.load(), 1);
        EXPECT_LE(wakes.load(), n);
        // A caller on the owner's thread enters nothing and does not wait.
        EXPECT_FALSE(lock.Enter());
        lock.LeaveYieldMode();
        EXPECT_FALSE(lock.InYieldMode());
        EXPECT_TRUE(lock.TryEnter());
        lock.Leave();
    }
}

// Outside yield mode a caller simply waits for the holder; no wake.
TEST(HostCallLockHandOver, OutsideYieldModeACallerWaitsWithoutWaking)
{
    HostCallLock lock;
    ASSERT_TRUE(lock.Enter());
    Callers callers;
    callers.Start(lock, 2);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(callers.done.load(), 0);
    // Yield outside yield mode hands nothing over.
    lock.Yield();
    EXPECT_EQ(callers.done.load(), 0);
    lock.Leave();
    callers.Join();
    EXPECT_EQ(callers.done.load(), 2);
    EXPECT_EQ(callers.overlaps.load(), 0);
}

// While the owner waits for other threads it lets go of the lock without
// being woken, and holds it in yield mode again afterwards.
TEST(HostCallLockHandOver, ReleaseOnOwnerLetsCallersInWithoutAWake)
{
    HostCallLock lock;
    std::atomic<int> wakes{0};
    lock.EnterYieldMode([&] { ++wakes; });
    {
        HostCallLock::ReleaseOnOwner release(&lock);
        EXPECT_FALSE(lock.InYieldMode());
        Callers callers;
        callers.Start(lock, 3);
        callers.Join();
        EXPECT_EQ(callers.done.load(), 3);
        EXPECT_EQ(callers.overlaps.load(), 0);
    }
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_TRUE(lock.InYieldMode());
    // The owner holds it again: another thread cannot take it.
    std::atomic<bool> took{true};
    std::thread([&] {
        took = lock.TryEnter();
        if (took)
            lock.Leave();
    }).join();
    EXPECT_FALSE(took.load());
    lock.LeaveYieldMode();
}

// The plug-in host's parallel loop in yield mode: its workers call into the
// editor (they take the lock) while the owner waits, and the lock comes back
// to the owner in yield mode whether the loop ends normally or by an
// exception; outside yield mode the loop leaves the lock alone.
TEST(HostCallLockHandOver, TheParallelLoopLetsGoOfTheLockAndTakesItBack)
{
    struct Case {
        bool yieldMode;
        bool fail;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        Host host;
        if (c.yieldMode)
            host.lock.EnterYieldMode([] {});
        struct Work {
            HostCallLock* lock;
            bool fail;
            std::atomic<int> calls{0};
        } work{&host.lock, c.fail};
        auto band = [](uint64_t index, uint64_t, uint64_t, void* user) -> int {
            auto* w = static_cast<Work*>(user);
            // Workers other than the owner call into the editor.
            HostCallLock::Guard guard(w->lock);
            ++w->calls;
            if (w->fail && index == 2)
                throw std::runtime_error("band failed");
            return 0;
        };
        bool threw = false;
        try {
            host.ParallelFor(band, &work, 8);
        } catch (const std::exception&) {
            threw = true;
        } catch (...) {
            threw = true;
        }
        EXPECT_EQ(threw, c.fail);
        EXPECT_GE(work.calls.load(), c.fail ? 1 : 8);
        EXPECT_EQ(host.lock.InYieldMode(), c.yieldMode);
        std::atomic<bool> took{false};
        std::thread([&] {
            took = host.lock.TryEnter();
            if (took)
                host.lock.Leave();
        }).join();
        // In yield mode the owner holds the lock again; otherwise it is free.
        EXPECT_EQ(took.load(), !c.yieldMode);
        if (c.yieldMode)
            host.lock.LeaveYieldMode();
    }
}

// The shared windows' calls into the plug-in on the window's thread in yield
// mode (the preparation of a render and of its region, the preview's render)
// reach the engine's device and render locks, which a preview render holds
// while it waits for the host-call lock: the window's thread lets go of the
// host-call lock for them, and holds it in yield mode again afterwards.
TEST(HostCallLockHandOver, TheWindowsCallsIntoTheEngineLetGoOfTheLock)
{
    struct Probe : Host {
        // Whether another thread found the lock free, per entry point.
        int prepared = -1, regioned = -1, rendered = -1;
        int FreeElsewhere()
        {
            std::atomic<bool> took{false};
            std::thread([&] {
                took = lock.TryEnter();
                if (took)
                    lock.Leave();
            }).join();
            return took ? 1 : 0;
        }
        void PrepareRender(VQ::Host::Param::Parameters*, const VRect&) override { prepared = FreeElsewhere(); }
        void PrepareRegion(VQ::Host::Param::Parameters*, const VRect&) override { regioned = FreeElsewhere(); }
        void Render(VQ::Host::Param::Parameters*, const Layer&, Layer&, const Layer&,
                    const std::vector<Layer*>*) override
        {
            rendered = FreeElsewhere();
        }
        using Host::PrepareRegion;
        using Host::PrepareRender;
        using Host::Render;
    };
    Probe host;
    host.lock.EnterYieldMode([] {});
    VQ::Host::Param::Parameters set;
    const VQ::IP::Rect r{3, 5, 40, 21};
    host.PrepareRender(&set, r);
    host.PrepareRegion(&set, r);
    Layer input(&host), output(&host);
    host.Render(set, input, output, nullptr, nullptr);
    EXPECT_EQ(host.prepared, 1);
    EXPECT_EQ(host.regioned, 1);
    EXPECT_EQ(host.rendered, 1);
    EXPECT_TRUE(host.lock.InYieldMode());
    EXPECT_EQ(host.FreeElsewhere(), 0);
    host.lock.LeaveYieldMode();
}

} // namespace
