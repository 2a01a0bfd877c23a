/*
 * Exercises the wrapper that gives GPGPU code a host over the application's own host: aligned
 * memory, banded loops, thread counts, progress and cancelling. Each test makes the application
 * host first and the wrapper over it second, so the wrapper is destroyed first. The loop test
 * sends a record through the untyped user pointer; the bands add to it and the test reads it once
 * ParallelFor has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "gpgpu/GpuHost.h"
#include "support/TestLayers.h"

namespace {

TEST(GpuHostWrap, MemoryBlocksAreAlignedAndFreed)
{
    VQ::Host::App::Host app;
    VQ::GPGPU::HostWrap<VQ::Host::App::Host> wrap(app);
    void* block = wrap.AllocMemory(100);
    ASSERT_NE(block, nullptr);
    uint8_t* p = wrap.LockMemory(block);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    wrap.FreeMemory(block);
    wrap.FreeMemory(nullptr);  // ignored
}

struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> indexSum{0};
    VQ::GPGPU::Host* self = nullptr;
    // Starts true and is only ever cleared, so one wrong call among the four is enough to fail the
    // test.
    std::atomic<bool> selfOk{true};
};

int64_t Band(VQ::GPGPU::Host* h, uint64_t i, uint64_t n, uint64_t j, void* user)
{
    auto* s = static_cast<Seen*>(user);
    if (h != s->self || i != j || n != 4)
        s->selfOk = false;
    s->calls++;
    s->indexSum += i;
    return 0;
}

TEST(GpuHostWrap, ParallelForPassesItselfAndEveryBand)
{
    VQ::Host::App::Host app;
    VQ::GPGPU::HostWrap<VQ::Host::App::Host> wrap(app);
    Seen seen;
    seen.self = &wrap;
    wrap.ParallelFor(&Band, &seen, 4);
    EXPECT_EQ(seen.calls.load(), 4);
    // The sum catches what the count can't: bands 0, 1, 1, 3 would also make four calls, but add
    // up to 5, not 6.
    EXPECT_EQ(seen.indexSum.load(), 0u + 1 + 2 + 3);
    EXPECT_TRUE(seen.selfOk.load());
}

TEST(GpuHostWrap, ThreadCountDefaultsToProcessorsAndProgressReachesHost)
{
    VQ::Host::App::Host app;
    VQ::GPGPU::HostWrap<VQ::Host::App::Host> wrap(app);
    EXPECT_EQ(wrap.ThreadCount(), static_cast<uint64_t>(wrap.ProcessorCount()));
    wrap.SetThreadCount(3);
    EXPECT_EQ(wrap.ThreadCount(), 3u);
    wrap.ProgressSet(0, 5, 10);
    EXPECT_EQ(app.Done(), 5u);
    app.Cancel();
    EXPECT_THROW(wrap.ProgressStep(1, 0, 0), VQ::Interrupted);
}

} // namespace
