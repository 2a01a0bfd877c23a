// Replaces the global allocator of the test program whose one source file
// includes this, so that its tests can make chosen allocations fail: the
// program defines VQ::Testing::RefuseAllocation, which operator new asks
// before each allocation. The nothrow form is never refused: libraries
// loaded with the program (the toolkit, the image codecs) allocate with it
// and free through the replaced delete, so it must come from the same
// allocator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/HostServices.h"

namespace VQ::Testing {

// Whether the allocation about to be made fails; defined by the program.
bool RefuseAllocation();

namespace RefusingAllocatorDetail {
// The window the calling thread opened (0: none), and whether the thread is
// one of the parallel-for's workers.
inline thread_local long tOpened = 0;
inline thread_local bool tPoolWorker = false;
} // namespace RefusingAllocatorDetail

// While open, the allocations of the work that opened it are counted: those
// of the thread that opened it and of the parallel-for's workers, which run
// its bands; the one numbered refuseAt (from 1) fails. Other threads (a
// read-ahead, a device's warm-up, a driver's own workers) go uncounted, so
// the count does not move with how far they got meanwhile. counted holds
// the allocations since the window opened. MarkPoolWorkers must have run.
struct CountedRefusal {
    std::atomic<long> counted{0};
    std::atomic<long> refuseAt{0};
    std::atomic<long> refused{0};

    // On the thread whose work is counted.
    void Open()
    {
        const long w = windows_.fetch_add(1) + 1;
        RefusingAllocatorDetail::tOpened = w;
        window_.store(w);
    }
    // On any thread.
    void Close() { window_.store(0); }
    bool IsOpen() const { return window_.load() != 0; }

    bool Refuse()
    {
        const long w = window_.load(std::memory_order_relaxed);
        if (w == 0 || (RefusingAllocatorDetail::tOpened != w && !RefusingAllocatorDetail::tPoolWorker))
            return false;
        if (counted.fetch_add(1) + 1 != refuseAt.load())
            return false;
        refused.fetch_add(1);
        return true;
    }

private:
    std::atomic<long> window_{0};
    std::atomic<long> windows_{0};
};

// Marks every worker the parallel-for's pool can have (starting those it
// lacks): one band per worker, each held until all have started, so that no
// thread takes two. Band 0 is the caller's own and is not marked. Answers
// whether every band started.
inline bool MarkPoolWorkers()
{
    struct Meeting {
        std::mutex lock;
        std::condition_variable all;
        uint64_t arrived = 0, bands = 0;
        std::chrono::steady_clock::time_point until;
    } meeting;
    meeting.bands = VQ::Host::System::MaxThreadCount();
    meeting.until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto band = [](uint64_t i, uint64_t, uint64_t, void* user) -> int {
        Meeting& m = *static_cast<Meeting*>(user);
        if (i != 0)
            RefusingAllocatorDetail::tPoolWorker = true;
        std::unique_lock<std::mutex> l(m.lock);
        if (++m.arrived == m.bands)
            m.all.notify_all();
        // A pool that cannot start a worker runs its bands on the caller,
        // one after another: then nobody else comes, and the bands give up.
        m.all.wait_until(l, m.until, [&] { return m.arrived == m.bands; });
        return 0;
    };
    VQ::Host::System::ThreadCountField threads{0};
    VQ::Host::System::Thread::thread(threads, band, &meeting, meeting.bands);
    return meeting.arrived == meeting.bands;
}

namespace RefusingAllocatorDetail {
// The C allocator behind the replacement operators, reached through pointers
// so that the pair reads as one allocator, not as new matched with free.
inline void* (*volatile gAllocate)(std::size_t) = &std::malloc;
inline void (*volatile gRelease)(void*) = &std::free;
} // namespace RefusingAllocatorDetail

} // namespace VQ::Testing

void* operator new(std::size_t n)
{
    if (VQ::Testing::RefuseAllocation())
        throw std::bad_alloc();
    void* p = VQ::Testing::RefusingAllocatorDetail::gAllocate(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return VQ::Testing::RefusingAllocatorDetail::gAllocate(n ? n : 1);
}
void operator delete(void* p) noexcept { VQ::Testing::RefusingAllocatorDetail::gRelease(p); }
void operator delete(void* p, std::size_t) noexcept { VQ::Testing::RefusingAllocatorDetail::gRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { VQ::Testing::RefusingAllocatorDetail::gRelease(p); }
