// The parallel-for when memory runs out: a worker that cannot be started or
// a queue that cannot grow leaves the bands to the calling thread, and no
// band is skipped. This program replaces the global allocator so that one
// chosen allocation of the calling thread fails.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "host/Exception.h"
#include "base/HostServices.h"
#include "support/RefusingAllocator.h"

namespace {
std::atomic<long> gCountdown{-1};  // allocations of the armed thread left before one fails
std::thread::id gArmedThread;
} // namespace

// Set on a thread whose every later allocation fails.
thread_local bool tNoMemory = false;

bool VQ::Testing::RefuseAllocation()
{
    return tNoMemory ||
           (gCountdown.load() >= 0 && std::this_thread::get_id() == gArmedThread && gCountdown.fetch_sub(1) == 0);
}

namespace {

constexpr int kBands = 6;
struct Seen {
    std::array<std::atomic<int>, kBands> runs{};
    std::array<std::thread::id, kBands> thread{};
    std::atomic<int> started{0};
    bool waitForCompany = false;
};

int Band(uint64_t i, uint64_t, uint64_t, void* user)
{
    auto* s = static_cast<Seen*>(user);
    s->runs[i]++;
    s->thread[i] = std::this_thread::get_id();
    s->started++;
    // Until another band has started (a worker took it), or two seconds.
    for (int k = 0; s->waitForCompany && s->started.load() < 2 && k < 2000; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST(ParallelFor, EveryBandRunsOnceWhateverAllocationFails)
{
    // Allocation 0 of a call is its band records; the ones after it start
    // the pool, its workers and its queue: whichever of them fails, the
    // call runs every band exactly once and returns.
    for (long failing : {1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L}) {
        Seen seen;
        VQ::Host::System::ThreadCountField field{kBands};
        gArmedThread = std::this_thread::get_id();
        gCountdown = failing;
        VQ::Host::System::Thread::thread(field, &Band, &seen, kBands);
        gCountdown = -1;
        for (int i = 0; i < kBands; ++i)
            EXPECT_EQ(seen.runs[i].load(), 1) << "band " << i << ", failing " << failing;
    }
    // With memory, bands run on the workers beside the calling thread.
    Seen seen;
    seen.waitForCompany = true;
    VQ::Host::System::ThreadCountField field{kBands};
    VQ::Host::System::Thread::thread(field, &Band, &seen, kBands);
    int elsewhere = 0;
    for (int i = 0; i < kBands; ++i) {
        EXPECT_EQ(seen.runs[i].load(), 1) << "band " << i;
        elsewhere += seen.thread[i] != std::this_thread::get_id();
    }
    EXPECT_GT(elsewhere, 0);
}

// A band that fails on a thread whose memory ran out: the failure it throws
// was made before, and from then on no allocation of that thread succeeds.
struct Exhausted {
    std::exception_ptr failure;
    uint64_t failingBand;
    std::atomic<int> finished{0};
};

int ExhaustedBand(uint64_t i, uint64_t, uint64_t, void* user)
{
    auto* e = static_cast<Exhausted*>(user);
    if (i == e->failingBand) {
        tNoMemory = true;
        e->finished++;
        std::rethrow_exception(e->failure);
    }
    e->finished++;
    return 0;
}

TEST(ParallelFor, RecordingABandsFailureNeedsNoMemory)
{
    // Keeping the failure must not allocate: on a worker an allocation that
    // fails there has nobody to catch it and ends the process.
    for (uint64_t failing : {1u, 3u, 0u}) {
        Exhausted e;
        // Longer than a short string: copying its text would allocate.
        e.failure = std::make_exception_ptr(VQ::Exception("band failed when its memory ran out"));
        e.failingBand = failing;
        VQ::Host::System::ThreadCountField field{4};
        std::string message;
        try {
            VQ::Host::System::Thread::thread(field, &ExhaustedBand, &e, 4);
        } catch (const VQ::Exception& x) {
            tNoMemory = false;
            message = x.what();
        }
        tNoMemory = false;
        EXPECT_EQ(message, "band failed when its memory ran out") << failing;
        EXPECT_EQ(e.finished.load(), 4) << failing;
    }
}

} // namespace
