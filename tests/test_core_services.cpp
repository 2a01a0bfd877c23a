// Host services: the parallel-for, processor features, aligned buffers,
// progress, the host wrappers over the application host, and the small
// shared utilities.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host/ProxyProgress.h"
#include "host/Utilities.h"
#include "base/HostServices.h"
#include "support/TestNodes.h"

#if defined(__SANITIZE_ADDRESS__)
// The allocation-failure tests ask for more memory than exists; the
// allocator must answer null as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using namespace VQ::IP;
using namespace VQ::Test;
namespace Sys = VQ::Host::System;

namespace {

// --- parallel-for ----------------------------------------------------------

enum class Throw { None, BadAlloc, Interrupted, Runtime, Message };

struct BandPlan {
    std::vector<Throw> throws;  // per band
    std::vector<std::string> messages;
    std::mutex lock;
    std::vector<uint64_t> seen;
    std::map<uint64_t, std::thread::id> threads;
    std::atomic<bool> argsOk{true};
    uint64_t expectedCount = 0;
};

int Band(uint64_t i, uint64_t n, uint64_t again, void* user)
{
    auto* p = static_cast<BandPlan*>(user);
    if (i != again || n != p->expectedCount || i >= n)
        p->argsOk = false;
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->seen.push_back(i);
        p->threads[i] = std::this_thread::get_id();
    }
    switch (i < p->throws.size() ? p->throws[i] : Throw::None) {
    case Throw::None: break;
    case Throw::BadAlloc: throw std::bad_alloc();
    case Throw::Interrupted: throw VQ::Interrupted();
    case Throw::Runtime: throw std::runtime_error("runtime");
    case Throw::Message: throw VQ::Exception(p->messages.at(i));
    }
    return 0;
}

enum class Outcome { None, BadAlloc, Interrupted, Message, RuntimeError };

const char* const kGenericThreadMessage = "VQ::Host::System::Thread::thread: An unknown error occurred in a thread.";

TEST(ParallelFor, FailurePrecedenceTable)
{
    struct Case {
        const char* name;
        uint64_t n;
        std::map<uint64_t, Throw> throws;
        Outcome outcome;
        std::string message;
    };
    using T = Throw;
    const Case cases[] = {
        {"one band, fine", 1, {}, Outcome::None, ""},
        {"fifteen bands, fine", 15, {}, Outcome::None, ""},
        {"band 2 out of memory beats band 0 cancelled", 4, {{0, T::Interrupted}, {2, T::BadAlloc}}, Outcome::BadAlloc, ""},
        {"highest failing band decides", 3, {{1, T::BadAlloc}, {2, T::Interrupted}}, Outcome::Interrupted, ""},
        {"runtime_error gives the generic message", 4, {{1, T::Runtime}}, Outcome::Message, kGenericThreadMessage},
        {"band 0 alone counts", 4, {{0, T::Runtime}}, Outcome::Message, kGenericThreadMessage},
        {"band 0 cancelled alone", 4, {{0, T::Interrupted}}, Outcome::Interrupted, ""},
        // A VQ::Exception keeps its own text.
        {"message carried", 4, {{3, T::Message}}, Outcome::Message, "band 3 says"},
        {"message carried from band 0", 2, {{0, T::Message}}, Outcome::Message, "band 0 says"},
        {"later runtime_error replaces a message", 4, {{1, T::Message}, {3, T::Runtime}}, Outcome::Message,
         kGenericThreadMessage},
        {"later message replaces runtime_error", 4, {{1, T::Runtime}, {3, T::Message}}, Outcome::Message,
         "band 3 says"},
        // One band fails as many do: the caller never sees what the thread
        // count was.
        {"one band, runtime_error", 1, {{0, T::Runtime}}, Outcome::Message, kGenericThreadMessage},
        {"one band, message", 1, {{0, T::Message}}, Outcome::Message, "band 0 says"},
        {"one band, out of memory", 1, {{0, T::BadAlloc}}, Outcome::BadAlloc, ""},
        {"one band, cancelled", 1, {{0, T::Interrupted}}, Outcome::Interrupted, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BandPlan plan;
        plan.expectedCount = c.n;
        plan.throws.assign(c.n, Throw::None);
        plan.messages.assign(c.n, "");
        for (auto [band, t] : c.throws) {
            plan.throws[band] = t;
            plan.messages[band] = "band " + std::to_string(band) + " says";
        }
        Sys::ThreadCountField field{7};
        Outcome got = Outcome::None;
        std::string message;
        try {
            Sys::Thread::thread(field, &Band, &plan, c.n);
        } catch (const std::bad_alloc&) {
            got = Outcome::BadAlloc;
        } catch (const VQ::Interrupted&) {
            got = Outcome::Interrupted;
        } catch (const VQ::Exception& e) {
            got = Outcome::Message;
            message = e.what();
        } catch (const std::runtime_error&) {
            got = Outcome::RuntimeError;
        }
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(message, c.message);
        // Every band ran to its end, each once, whatever failed.
        std::sort(plan.seen.begin(), plan.seen.end());
        ASSERT_EQ(plan.seen.size(), c.n);
        for (uint64_t i = 0; i < c.n; ++i)
            EXPECT_EQ(plan.seen[i], i);
        EXPECT_TRUE(plan.argsOk);
        // Band 0 runs on the caller (hosts report progress from it); the
        // caller and the workers share the others: never more threads than
        // bands.
        EXPECT_EQ(plan.threads[0], std::this_thread::get_id());
        std::set<std::thread::id> distinct;
        for (auto& [i, id] : plan.threads)
            distinct.insert(id);
        EXPECT_LE(distinct.size(), c.n);
    }
}

TEST(ParallelFor, ZeroBandsTakesTheHostCount)
{
    BandPlan plan;
    Sys::ThreadCountField field{3};
    plan.expectedCount = 3;
    Sys::Thread::thread(field, &Band, &plan, 0);
    EXPECT_EQ(plan.seen.size(), 3u);

    // A count never set is the number of logical processors, stored on first use.
    Sys::ThreadCountField unset;
    Sys::ThreadStateInit(unset);
    const uint64_t processors = static_cast<uint64_t>(Sys::ProcessorCount());
    BandPlan all;
    all.expectedCount = processors;
    Sys::Thread::thread(unset, &Band, &all, 0);
    EXPECT_EQ(all.seen.size(), processors);
    EXPECT_EQ(unset.load(), processors);
    Sys::StoreThreadCount(unset, 0);
    EXPECT_EQ(Sys::ThreadCountOrProcessors(unset), processors);
    Sys::StoreThreadCount(unset, 5);
    EXPECT_EQ(Sys::ThreadCountOrProcessors(unset), 5u);
}

TEST(ParallelFor, ThreadCountIsClampedToAFewPerProcessor)
{
    const uint64_t max = Sys::kThreadsPerProcessor * static_cast<uint64_t>(Sys::ProcessorCount());
    EXPECT_EQ(Sys::MaxThreadCount(), max);
    struct Case {
        uint64_t stored, requested, bands;
    };
    const Case cases[] = {
        {3, 0, 3},                 // the host's count
        {max, 0, max},             // the most, as stored
        {max + 1, 0, max},         // one too many
        {uint64_t(1) << 40, 0, max},  // a count from a broken settings file
        {3, 1000000, max},         // an explicit band count is clamped too
        {3, max, max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " stored, " + std::to_string(c.requested) + " requested");
        Sys::ThreadCountField field{c.stored};
        if (c.requested == 0) {
            EXPECT_EQ(Sys::ThreadCountOrProcessors(field), c.bands);
        }
        BandPlan plan;
        plan.expectedCount = c.bands;
        Sys::Thread::thread(field, &Band, &plan, c.requested);
        EXPECT_EQ(plan.seen.size(), c.bands);
        EXPECT_TRUE(plan.argsOk);
    }
    // The host answers the clamped count too.
    TestHost t(uint64_t(1) << 40);
    EXPECT_EQ(t.host().ThreadCount(), max);
}

// A band that starts a parallel-for of its own: every inner band of every
// outer band runs once, whether the outer band is on the caller or a worker,
// and an inner failure reaches the outer caller as thrown.
struct Nested {
    static constexpr uint64_t kOuter = 6, kInner = 5;
    std::array<std::array<std::atomic<int>, kInner>, kOuter> runs{};
    uint64_t failingOuter = kOuter;  // none
};
struct InnerCall {
    Nested* nested;
    uint64_t outer;
};

int InnerBand(uint64_t i, uint64_t, uint64_t, void* user)
{
    auto* c = static_cast<InnerCall*>(user);
    c->nested->runs[c->outer][i]++;
    if (c->outer == c->nested->failingOuter && i == 3)
        throw VQ::Exception("inner band 3 failed");
    return 0;
}

int OuterBand(uint64_t i, uint64_t, uint64_t, void* user)
{
    InnerCall call{static_cast<Nested*>(user), i};
    Sys::ThreadCountField field{Nested::kInner};
    Sys::Thread::thread(field, &InnerBand, &call, Nested::kInner);
    return 0;
}

TEST(ParallelFor, BandsMayCallItAgain)
{
    for (uint64_t failing : {Nested::kOuter, uint64_t(0), uint64_t(4)}) {
        SCOPED_TRACE(failing);
        Nested nested;
        nested.failingOuter = failing;
        Sys::ThreadCountField field{Nested::kOuter};
        std::string message;
        try {
            Sys::Thread::thread(field, &OuterBand, &nested, Nested::kOuter);
        } catch (const VQ::Exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, failing < Nested::kOuter ? "inner band 3 failed" : "");
        for (uint64_t o = 0; o < Nested::kOuter; ++o)
            for (uint64_t i = 0; i < Nested::kInner; ++i)
                EXPECT_EQ(nested.runs[o][i].load(), 1) << o << "/" << i;
    }
}

// The preview's render thread, the batch and the user-interface thread may
// each be inside a parallel-for at once, with calls of every size, many of
// them short: each call runs exactly its own bands, band 0 on its caller.
struct OneCall {
    std::array<std::atomic<int>, 16> runs{};
    std::thread::id band0;
};

int CountBand(uint64_t i, uint64_t, uint64_t, void* user)
{
    auto* c = static_cast<OneCall*>(user);
    c->runs[i]++;
    if (i == 0)
        c->band0 = std::this_thread::get_id();
    return 0;
}

TEST(ParallelFor, SeveralCallersAtOnce)
{
    constexpr int kCallers = 4, kCalls = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            for (int k = 0; k < kCalls; ++k) {
                const uint64_t n = 1 + (k * 7 + t) % 16;
                OneCall call;
                Sys::ThreadCountField field{n};
                Sys::Thread::thread(field, &CountBand, &call, n);
                for (uint64_t i = 0; i < call.runs.size(); ++i)
                    wrong += call.runs[i].load() != (i < n ? 1 : 0);
                wrong += call.band0 != std::this_thread::get_id();
            }
        });
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A child forked while the parallel-for's workers exist (a test that runs a
// case in a copy of itself) has none of them: its parallel-for starts its
// own, runs every band, and the child ends normally with the workers idle.
struct Company {
    std::array<std::atomic<int>, 6> runs{};
    std::array<std::thread::id, 6> thread{};
    std::atomic<int> started{0};
};

int CompanyBand(uint64_t i, uint64_t, uint64_t, void* user)
{
    auto* c = static_cast<Company*>(user);
    c->runs[i]++;
    c->thread[i] = std::this_thread::get_id();
    c->started++;
    // Until a worker has taken another band, or two seconds.
    for (int k = 0; c->started.load() < 2 && k < 2000; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// 0: every band ran once, some on another thread; 1: a band missing;
// 2: all on the calling thread.
int RunWithCompany()
{
    Company c;
    Sys::ThreadCountField field{6};
    Sys::Thread::thread(field, &CompanyBand, &c, 6);
    int elsewhere = 0;
    for (int i = 0; i < 6; ++i) {
        if (c.runs[i].load() != 1)
            return 1;
        elsewhere += c.thread[i] != std::this_thread::get_id();
    }
    return elsewhere > 0 ? 0 : 2;
}

TEST(ParallelFor, AForkedChildStartsWorkersOfItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads after a fork of a threaded process";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the forked child hung once on a loaded machine:
    // a parent's worker still inside the sanitizer's allocator as the fork
    // happens can leave it locked in the child, whose runtime has no threads
    // to release it. The Release build runs the test.
    GTEST_SKIP() << "AddressSanitizer's runtime is not fork-safe while other threads allocate";
#endif
    ASSERT_EQ(RunWithCompany(), 0);  // the parent's workers exist now
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
        std::exit(RunWithCompany());  // static objects end with the workers idle
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- processor features ----------------------------------------------------

struct FakeCpu {
    std::map<uint32_t, std::array<uint32_t, 4>> leaves;
    uint64_t xcr0 = 0;
    int xgetbvCalls = 0;
    std::set<uint32_t> asked;
};
FakeCpu* gFake = nullptr;

void FakeCpuid(uint32_t leaf, uint32_t, uint32_t regs[4])
{
    gFake->asked.insert(leaf);
    auto it = gFake->leaves.find(leaf);
    for (int i = 0; i < 4; ++i)
        regs[i] = it == gFake->leaves.end() ? 0 : it->second[i];
}
uint64_t FakeXgetbv(uint32_t)
{
    ++gFake->xgetbvCalls;
    return gFake->xcr0;
}

constexpr uint32_t B(int bit) { return 1u << bit; }

TEST(CpuFeatures, DetectTable)
{
    struct Case {
        const char* name;
        uint32_t maxLeaf, ecx1, edx1, extMax, ecx81, edx81, ebx7, ecx7;
        uint64_t xcr0;
        uint32_t expected;
        bool readsXcr0;
    };
    const uint32_t base = 0x67;
    const uint32_t avx = B(27) | B(28);  // OSXSAVE and AVX
    const Case cases[] = {
        {"no leaves", 0, ~0u, ~0u, 0x80000001u, ~0u, ~0u, ~0u, ~0u, 7, 0, false},
        {"leaf 1 bits; leaf 7 not consulted below 7", 1,
         B(0) | B(9) | B(19) | B(20) | B(23) | B(25) | B(12) | B(29) | B(1), 0, 0, 0, 0, ~0u, ~0u, 7,
         base | B(7) | B(8) | B(10) | B(11) | B(12) | B(14) | B(15) | B(17) | B(18), false},
        {"leaf 1 EDX is not consulted", 1, 0, ~0u, 0, 0, 0, 0, 0, 7, base, false},
        {"extended leaves", 1, 0, 0, 0x80000001u, B(6) | B(5) | B(16) | B(11), B(31) | B(30), 0, 0, 7,
         base | B(3) | B(4) | B(9) | B(13) | B(16) | B(19), false},
        {"extended leaf 0x80000001 not reported", 1, 0, 0, 0x80000000u, ~0u, ~0u, 0, 0, 7, base, false},
        {"AVX + AVX2 + FMA", 7, avx | B(12), 0, 0, 0, 0, B(5), 0, 0x7, base | B(15) | B(20) | B(21), true},
        {"YMM state not enabled: bits 20-22 clear", 7, avx | B(12), 0, 0, 0, 0, B(5) | B(16), 0, 0x3, base | B(15),
         true},
        {"no OSXSAVE: no AVX bits, XCR0 not read", 7, B(28) | B(12), 0, 0, 0, 0, B(5) | B(16), 0, 0x7,
         base | B(15), false},
        {"AVX-512 without ZMM state", 7, avx, 0, 0, 0, 0, B(5) | B(16) | B(28) | B(17), B(1), 0x7,
         base | B(20) | B(21), true},
        {"AVX-512 with ZMM state", 7, avx, 0, 0, 0, 0, B(5) | B(16) | B(28) | B(17) | B(30) | B(31) | B(21), B(1),
         0xE7, base | B(20) | B(21) | B(22) | B(23) | B(24) | B(25) | B(26) | B(27) | B(28), true},
    };
    for (const Case& c : cases) {
        FakeCpu cpu;
        cpu.leaves[0] = {c.maxLeaf, 0, 0, 0};
        cpu.leaves[1] = {0, 0, c.ecx1, c.edx1};
        cpu.leaves[7] = {0, c.ebx7, c.ecx7, 0};
        cpu.leaves[0x80000000u] = {c.extMax, 0, 0, 0};
        cpu.leaves[0x80000001u] = {0, 0, c.ecx81, c.edx81};
        cpu.xcr0 = c.xcr0;
        gFake = &cpu;
        EXPECT_EQ(VQ::DetectCpuFeatures(&FakeCpuid, &FakeXgetbv), c.expected) << c.name;
        EXPECT_EQ(cpu.xgetbvCalls > 0, c.readsXcr0) << c.name;
        gFake = nullptr;
    }
}

TEST(CpuFeatures, CachedWordAndTestOverride)
{
    const VQ::CpuFeatures real = VQ::DetectCpuFeatures();
    EXPECT_EQ(VQ::GetCpuFeatures(), real);
    {
        VQ::Testing::ScopedCpuFeatures generic(0);
        EXPECT_EQ(VQ::GetCpuFeatures(), 0u);
        // The forced word holds on every thread.
        VQ::CpuFeatures onThread = 1;
        std::thread([&] { onThread = VQ::GetCpuFeatures(); }).join();
        EXPECT_EQ(onThread, 0u);
    }
    {
        VQ::Testing::ScopedCpuFeatures sse2(0x67);
        EXPECT_EQ(VQ::GetCpuFeatures(), 0x67u);
    }
    EXPECT_EQ(VQ::GetCpuFeatures(), real);
    // Many threads at once all see the same word.
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { same += VQ::GetCpuFeatures() == real; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(same.load(), 8);
}

// --- aligned buffers -------------------------------------------------------

int gHandlerCalls = 0;
void GiveUpHandler()
{
    ++gHandlerCalls;
    std::set_new_handler(nullptr);  // nothing to free: the next failure throws
}

TEST(AlignedBuffer, SizesAlignmentAndFailure)
{
    VQ::AlignedBuffer b;
    b.Allocate(1);
    ASSERT_NE(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 64, 0u);
    std::memset(b.Data(), 0xAB, 64);  // the block is rounded up to 64 bytes
    b.Allocate(100);
    EXPECT_EQ(b.Size(), 100u);
    std::memset(b.Data(), 0xCD, 128);
    b.Allocate(0);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);

    VQ::AlignedBuffer other;
    other.Allocate(10);
    uint8_t* p = other.Data();
    b.Swap(other);
    EXPECT_EQ(b.Data(), p);
    EXPECT_EQ(b.Size(), 10u);
    EXPECT_EQ(other.Data(), nullptr);

    // A failed allocation leaves the buffer empty (size 0), the old block freed.
    std::new_handler previous = std::set_new_handler(nullptr);
    for (uint64_t huge : {uint64_t(1) << 62, UINT64_MAX}) {
        b.Allocate(64);
        EXPECT_THROW(b.Allocate(huge), std::bad_alloc);
        EXPECT_EQ(b.Data(), nullptr);
        EXPECT_EQ(b.Size(), 0u);
    }
    // With a new-handler installed, the allocation calls it and tries again.
    gHandlerCalls = 0;
    std::set_new_handler(&GiveUpHandler);
    EXPECT_THROW(b.Allocate(uint64_t(1) << 62), std::bad_alloc);
    EXPECT_EQ(gHandlerCalls, 1);
    EXPECT_EQ(b.Size(), 0u);
    std::set_new_handler(previous);
}

// While a render runs, a freed image-sized block goes to the next allocation
// of its page-rounded size; any other size from 1 MB on first frees what is
// kept (so the kept blocks never add to the peak), and the last render's end
// frees the rest. Smaller blocks and blocks freed outside a render are never
// kept.
TEST(AlignedBuffer, LargeBlocksAreReusedWithinRendersOnly)
{
    const uint64_t big = VQ::AlignedBuffer::kReusedBlockBytes + 1000;  // capacity: whole pages
    const uint64_t bigCapacity = (big + 4095) / 4096 * 4096;
    ASSERT_EQ(VQ::KeptBlockBytes(), 0u);
    {
        VQ::AlignedBuffer b;
        b.Allocate(big);
        b.Free();
        EXPECT_EQ(VQ::KeptBlockBytes(), 0u) << "no render runs";
    }
    {
        VQ::KeepFreedBlocks render;
        VQ::AlignedBuffer a, b, small;
        a.Allocate(big);
        uint8_t* first = a.Data();
        std::memset(first, 0x5A, big);
        small.Allocate(1000);
        small.Free();
        EXPECT_EQ(VQ::KeptBlockBytes(), 0u) << "small blocks go back at once";
        a.Free();
        EXPECT_EQ(VQ::KeptBlockBytes(), bigCapacity);
        // A size within the same last page takes the block, as it was left.
        b.Allocate(big + 8);
        EXPECT_EQ(b.Data(), first);
        EXPECT_EQ(b.Size(), big + 8);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 64, 0u);
        EXPECT_EQ(b.Data()[big - 1], 0x5A);
        EXPECT_EQ(VQ::KeptBlockBytes(), 0u);
        {
            VQ::KeepFreedBlocks nested;
            b.Free();
        }
        EXPECT_EQ(VQ::KeptBlockBytes(), bigCapacity) << "an outer render still runs";
        // Another size finds nothing of its own: the kept block is freed first.
        a.Allocate(big + 8192);
        EXPECT_EQ(VQ::KeptBlockBytes(), 0u);
        std::memset(a.Data(), 1, big + 8192);
        a.Free();
        b.Allocate(big);
        a.Allocate(big);
        b.Free();
        a.Free();
        EXPECT_EQ(VQ::KeptBlockBytes(), 2 * bigCapacity);
        // A pass's scratch leaves them; a tile-sized layer (left to the C
        // library) frees them first.
        small.Allocate(100000);
        EXPECT_EQ(VQ::KeptBlockBytes(), 2 * bigCapacity);
        small.Allocate(uint64_t(2) << 20);
        EXPECT_EQ(VQ::KeptBlockBytes(), 0u);
        small.Free();
        EXPECT_EQ(VQ::KeptBlockBytes(), 0u) << "blocks under the reuse size are not kept";
        a.Allocate(big);
        a.Free();
        EXPECT_EQ(VQ::KeptBlockBytes(), bigCapacity);
    }
    EXPECT_EQ(VQ::KeptBlockBytes(), 0u) << "the last render frees what it kept";
}

// --- progress --------------------------------------------------------------

TEST(Progress, MappingTable)
{
    using L = Host::ProgressState::Level;
    struct Case {
        const char* name;
        L levels[4];
        uint64_t done, total, expectedDone, expectedTotal;
    };
    const Case cases[] = {
        {"one level", {{}, {2, 4, 1, 0}, {}, {}}, 50, 100, 2500, 4000},
        {"innermost level too", {{1, 2, 1, 0}, {2, 4, 1, 0}, {}, {}}, 50, 100, 2750, 4000},
        {"weight", {{}, {1, 4, 2, 0}, {}, {}}, 50, 100, 2000, 4000},
        {"total 0 reads as 0 of 1", {{}, {2, 4, 1, 0}, {}, {}}, 7, 0, 2000, 4000},
        {"index past the count", {{}, {5, 4, 1, 0}, {}, {}}, 50, 100, 4000, 4000},
        {"counts of at most 1 change nothing", {{0, 1, 9, 0}, {3, 0, 9, 0}, {}, {}}, 50, 100, 50, 100},
        {"all four levels", {{0, 2, 1, 0}, {1, 2, 1, 0}, {0, 2, 1, 0}, {1, 2, 1, 0}}, 1, 2, 1312, 2000},
    };
    for (const Case& c : cases) {
        Host::ProgressState s;
        for (int i = 0; i < 4; ++i)
            s.level[i] = c.levels[i];
        uint64_t done = c.done, total = c.total;
        s.Map(done, total);
        EXPECT_EQ(done, c.expectedDone) << c.name;
        EXPECT_EQ(total, c.expectedTotal) << c.name;
    }
}

TEST(Progress, ApplicationHostShowsBandZeroAndCancels)
{
    TestHost t(4);
    std::vector<std::pair<uint64_t, uint64_t>> shown;
    t.app.refreshProgress = [&](uint64_t d, uint64_t n) { shown.emplace_back(d, n); };
    t.app.progressState.level[1] = {2, 4, 1, 0};
    t.host().Progress(0, 50, 100);
    EXPECT_EQ(t.app.Done(), 2500u);
    EXPECT_EQ(t.app.Total(), 4000u);
    t.host().Progress(2, 90, 100);  // only band 0 is shown
    VQ::Image::HostProgress<Host>(t.host(), 1).Update(99, 100);
    EXPECT_EQ(shown, (std::vector<std::pair<uint64_t, uint64_t>>{{2500, 4000}}));
    // A step is counted only while no total is set.
    t.host().CheckInterrupt(0);
    EXPECT_EQ(t.app.Done(), 2500u);

    TestHost fresh(4);
    fresh.host().CheckInterrupt(0);
    fresh.host().CheckInterrupt(3);
    EXPECT_EQ(fresh.app.Done(), 1u);

    t.app.Cancel();
    EXPECT_THROW(t.host().CheckInterrupt(5), VQ::Interrupted);
    EXPECT_THROW(VQ::Image::HostProgress<Host>(t.host(), 2).Update(1, 2), VQ::Interrupted);
    EXPECT_EQ(shown.size(), 1u);
    VQ::Image::Progress base;
    base.Update(1, 2);  // the base sink does nothing
}

TEST(Progress, BackgroundProgress)
{
    VQ::Host::Param::BackgroundProgress p;
    int wakes = 0;
    p.wake = [&] { ++wakes; };
    p.Report(0);
    p.Report(0);
    p.Report(1);
    EXPECT_EQ(p.done.load(), 2u);
    EXPECT_EQ(wakes, 1);  // one wake until the viewer takes it
    p.Set(1, 7, 9);
    EXPECT_EQ(p.total.load(), 0u);
    p.Set(0, 3, 9);
    EXPECT_EQ(p.done.load(), 3u);
    EXPECT_EQ(p.total.load(), 9u);
    p.Report(0);  // a total is set: Report leaves done alone
    EXPECT_EQ(p.done.load(), 3u);
    p.cancelled = 1;
    EXPECT_THROW(p.Report(1), VQ::Interrupted);
    EXPECT_THROW(p.Set(2, 0, 0), VQ::Interrupted);

    // A preview render's host forwards to the viewer, mapped.
    VQ::Host::Param::BackgroundProgress viewer;
    TestHost t(2);
    t.app.viewerProgress = &viewer;
    t.app.progressState.level[1] = {2, 4, 1, 0};
    t.host().Progress(0, 50, 100);
    EXPECT_EQ(viewer.done.load(), 2500u);
    EXPECT_EQ(viewer.total.load(), 4000u);
    viewer.cancelled = 1;
    EXPECT_THROW(t.host().CheckInterrupt(3), VQ::Interrupted);
}

// --- host wrappers ---------------------------------------------------------

TEST(HostWrapper, LayersOfTheApplicationHost)
{
    TestHost t(2);
    LayerPtr none = t.host().WrapLayer(nullptr);
    EXPECT_FALSE(none->IsValid());
    EXPECT_EQ(*none->Rect(), (Rect{0, 0, 0, 0}));
    EXPECT_EQ(*none->Bounds(), (Rect{0, 0, 0, 0}));
    EXPECT_EQ(none->Data(), nullptr);

    auto app = MakePatternAppLayer(t.app, {2, 3, 7, 6});
    LayerPtr wrapped = t.host().WrapLayer(app.get());
    EXPECT_EQ(wrapped->Data(), app->data);  // a view, not a copy
    EXPECT_EQ(*wrapped->Rect(), (Rect{2, 3, 7, 6}));
    EXPECT_EQ(wrapped->WhiteValue(), 255);
    EXPECT_EQ(Layer::Format(*wrapped).order, 27);
    EXPECT_EQ(Layer::Format(*wrapped).flags, 0);

    struct Case {
        int bits, channels;
        int32_t reportedBits, reportedChannels, white, pixelStride, channelStride;
        bool isFloat;
    };
    const Case cases[] = {
        {32, 1, 32, 1, 1, 4, 1, true},       // one float per pixel in an 8-bit x 4 allocation
        {16, 3, 16, 4, 65535, 8, 2, false},  // the channel count asked for is not used
        {8, 4, 8, 4, 255, 4, 1, false},
        {32, 4, 32, 4, 1, 16, 4, true},
    };
    for (const Case& c : cases) {
        LayerPtr l = t.host().NewLayer();
        l->Allocate({0, 0, 5, 3}, c.bits, c.channels);
        EXPECT_EQ(l->BitsPerChannel(), c.reportedBits) << c.bits << "/" << c.channels;
        EXPECT_EQ(l->ChannelCount(), c.reportedChannels) << c.bits << "/" << c.channels;
        EXPECT_EQ(l->WhiteValue(), c.white) << c.bits << "/" << c.channels;
        EXPECT_EQ(l->PixelStride(), c.pixelStride) << c.bits << "/" << c.channels;
        EXPECT_EQ(l->ChannelStride(), c.channelStride) << c.bits << "/" << c.channels;
        EXPECT_EQ(l->IsFloat(), c.isFloat) << c.bits << "/" << c.channels;
        EXPECT_TRUE(l->IsValid());
        EXPECT_EQ(l->RowStride(), 5 * c.pixelStride);
        // A layer allocated like it reports the same kind.
        LayerPtr like = t.host().NewLayer();
        like->AllocateLikeInRect(*l, {1, 1, 3, 2});
        EXPECT_EQ(like->BitsPerChannel(), c.reportedBits);
        EXPECT_EQ(like->ChannelCount(), c.reportedChannels);
        EXPECT_EQ(*like->Rect(), (Rect{1, 1, 3, 2}));
    }

    // ViewOf clamps to the other's rect; Crop keeps the overlap's pixels.
    LayerPtr view = t.host().NewLayer();
    view->ViewOf(*wrapped, {0, 4, 5, 10});
    EXPECT_EQ(*view->Rect(), (Rect{2, 4, 5, 6}));
    EXPECT_EQ(view->Data(), wrapped->PixelAddress(2, 4));
    LayerPtr copy = t.host().NewLayer();
    copy->AllocateLike(*wrapped);
    copy->CopyOverlap(*wrapped);
    EXPECT_TRUE(copy->Crop({4, 4, 9, 8}));
    EXPECT_EQ(*copy->Rect(), (Rect{4, 4, 9, 8}));
    EXPECT_TRUE(SamePixels(*copy, *wrapped, {4, 4, 7, 6}));
    EXPECT_EQ(copy->Release(), 0);
    EXPECT_FALSE(copy->IsValid());

    // Cropping keeps what kind of layer it is.
    LayerPtr single = t.host().NewLayer();
    single->Allocate({0, 0, 4, 4}, 32, 1);
    const float value = 0.25f;
    std::memcpy(single->PixelAddress(2, 2), &value, 4);
    EXPECT_TRUE(single->Crop({2, 2, 6, 6}));
    EXPECT_EQ(single->BitsPerChannel(), 32);
    EXPECT_EQ(single->ChannelCount(), 1);
    EXPECT_EQ(single->WhiteValue(), 1);
    EXPECT_EQ(single->PixelStride(), 4);
    EXPECT_TRUE(single->IsFloat());
    float kept;
    std::memcpy(&kept, single->PixelAddress(2, 2), 4);
    EXPECT_EQ(kept, value);

    VQ::IP::Memory m = t.host().NewMemoryOfSize(100);
    EXPECT_EQ(m->Size(), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->Data()) % 64, 0u);

    auto node = std::make_shared<FilterLayerWrapper<VQ::Host::App::Layer>>(t.host(), app.get());
    EXPECT_EQ(node->Bounds(), (Rect{2, 3, 7, 6}));
    EXPECT_EQ(node->SourceLayer()->Data(), app->data);
    EXPECT_STREQ(node->Name(), "layer");
}

TEST(HostWrapper, ThreadCountAndConstWrapper)
{
    TestHost t(0);
    EXPECT_EQ(t.host().ThreadCount(), uint64_t(Sys::ProcessorCount()));
    t.host().SetThreadCount(3);
    EXPECT_EQ(t.host().ThreadCount(), 3u);
    EXPECT_EQ(t.host().ProcessorCount(), Sys::ProcessorCount());

    VQ::Host::App::Host app;
    ConstHostWrapper<VQ::Host::App::Host> prep(app);
    try {
        prep.GetProgressState();
        ADD_FAILURE() << "no exception";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "ConstHostWrapper: unimplemented");
    }
    BandPlan plan;
    plan.expectedCount = 4;
    prep.ParallelFor(&Band, &plan, 4);
    EXPECT_TRUE(plan.seen.empty());  // runs no band
    EXPECT_EQ(prep.ThreadCount(), 0u);
    EXPECT_EQ(prep.ProcessorCount(), 0);
    app.Cancel();
    prep.CheckInterrupt(0);
    prep.Progress(0, 1, 2);
    EXPECT_FALSE(prep.NewLayer()->IsValid());
}

TEST(ExportWxImageRgb, DepthsConvertToEightBit)
{
    struct Case {
        int bits;
        double r, g, b;
        unsigned char er, eg, eb;
    };
    const Case cases[] = {
        {8, 0, 128, 255, 0, 128, 255},
        {16, 0, 65535, 32768, 0, 255, 128},
        {16, 257, 65534, 128, 1, 255, 0},
        {32, 0.5, 2.0, -1.0, 128, 255, 0},
        {32, NAN, 1.0 / 255, 0.998, 0, 1, 254},
    };
    for (const Case& c : cases) {
        VQ::Host::App::Host host;
        const Rect r{2, 3, 5, 5};
        auto l = MakeAppLayer(host, r, c.bits, [&](int32_t x, int32_t y, int ch) -> double {
            if (x == 3 && y == 4)
                return ch == 0 ? c.r : ch == 1 ? c.g : ch == 2 ? c.b : 0;
            return 0;
        });
        wxImage img(3, 2);
        img.SetRGB(wxRect(0, 0, 3, 2), 9, 9, 9);
        l->ExportWxImageRgb(img);
        EXPECT_EQ(img.GetRed(1, 1), c.er) << c.bits;
        EXPECT_EQ(img.GetGreen(1, 1), c.eg) << c.bits;
        EXPECT_EQ(img.GetBlue(1, 1), c.eb) << c.bits;
        EXPECT_EQ(img.GetRed(0, 0), 0) << c.bits;
        EXPECT_FALSE(img.HasAlpha());
    }
    VQ::Host::App::Layer empty;
    wxImage img(2, 2);
    img.SetRGB(wxRect(0, 0, 2, 2), 9, 9, 9);
    empty.ExportWxImageRgb(img);
    EXPECT_EQ(img.GetRed(0, 0), 9);
}

// --- shared utilities ------------------------------------------------------

std::atomic<int> gEntries{0};
std::atomic<bool> gSlowDone{false};
void CountEntry(void*) { ++gEntries; }
void SlowEntry(void*)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gSlowDone = true;
}
void ThrowingEntry(void*) { throw std::runtime_error("dropped"); }

TEST(Utilities, ThreadHandle)
{
    Sys::ThreadHandle h;
    EXPECT_FALSE(h.Running());
    h.Join();  // nothing runs: returns at once
    gSlowDone = false;
    h.Start(&SlowEntry, nullptr);
    EXPECT_TRUE(h.Running());
    h.Start(&CountEntry, nullptr);  // joins the running thread first
    EXPECT_TRUE(gSlowDone.load());
    h.Join();
    EXPECT_FALSE(h.Running());
    EXPECT_EQ(h.ExitCode(), 0u);
    h.Join();
    EXPECT_EQ(gEntries.load(), 1);
    {
        Sys::ThreadHandle started(&ThrowingEntry, nullptr);  // the exception is dropped
        EXPECT_TRUE(started.Running());
    }
    Sys::ThreadHandle counting(&CountEntry, nullptr);
    counting.Join();
    EXPECT_EQ(gEntries.load(), 2);
}

TEST(Utilities, TranslateExceptionAndPaths)
{
    EXPECT_EQ(VQ::Translate(nullptr), "");
    EXPECT_EQ(VQ::Translate(""), "");
    EXPECT_EQ(VQ::Translate("Smoothing Amount"), "Smoothing Amount");
    EXPECT_EQ(VQ::TranslateHash(""), 0xcbf29ce484222325ull);  // FNV-1a offset basis
    EXPECT_EQ(VQ::TranslateHash("a"), 0xaf63dc4c8601ec8cull);

    EXPECT_STREQ(VQ::Exception("Previous build failure", "key").what(), "Previous build failure: key");
    EXPECT_STREQ(VQ::Exception("what", "").what(), "what: ");
    VQ::Exception copy = VQ::Exception("Missing input.");
    EXPECT_STREQ(copy.what(), "Missing input.");

    struct PathCase {
        std::string path, name, expected;
    };
    const PathCase paths[] = {
        {"/data/Velura", "Presets", "/data/Velura/Presets"},
        {"/data/Velura/", "Presets", "/data/Velura/Presets"},
        {"", "Presets", "Presets"},
    };
    for (const PathCase& p : paths) {
        std::string s = p.path;
        VQ::AppendPathComponent(s, p.name);
        EXPECT_EQ(s, p.expected);
    }
    std::string s = "/a";
    VQ::AppendSeparator(s);
    VQ::AppendSeparator(s);
    EXPECT_EQ(s, "/a/");
    VQ::WideStringClear(s);
    EXPECT_EQ(s, "");

    std::string folder = "unchanged";
    EXPECT_FALSE(VQ::GetShellFolder(folder, 5));
    EXPECT_FALSE(VQ::GetShellFolder(folder, -1));
    struct FolderCase {
        int kind;
        const char* variable;
    };
    const FolderCase folders[] = {{0, "VELURA_DOCUMENTS_DIR"},
                                  {1, "VELURA_LOCAL_DATA_DIR"},
                                  {2, "VELURA_COMMON_DATA_DIR"},
                                  {3, "VELURA_PUBLIC_DOCUMENTS_DIR"},
                                  {4, "VELURA_COMMON_DATA_DIR"}};
    for (const FolderCase& f : folders) {
        const std::string value = std::string("/tmp/velura-folder-") + std::to_string(f.kind);
        setenv(f.variable, value.c_str(), 1);
        EXPECT_TRUE(VQ::GetShellFolder(folder, f.kind)) << f.kind;
        EXPECT_EQ(folder, value) << f.kind;
        unsetenv(f.variable);
    }

    // The code of this test lives in the test program itself.
    std::string module = VQ::GetModuleOfAddress(reinterpret_cast<const void*>(&CountEntry));
    EXPECT_EQ(module, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(VQ::GetProgramFolder(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

} // namespace
