#include "base/HostServices.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cpuid.h>

#if defined(__SANITIZE_ADDRESS__)
#define VQ_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQ_HAS_ASAN 1
#endif
#endif
#ifndef VQ_HAS_ASAN
#define VQ_HAS_ASAN 0
#endif
#if VQ_HAS_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/Exception.h"
#include "host/Utilities.h"

namespace VQ {

namespace {

void NativeCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

uint64_t NativeXgetbv(uint32_t index)
{
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

inline uint32_t Bit(uint32_t reg, int bit) { return (reg >> bit) & 1u; }

std::atomic<uint32_t> gFeatureLock{0};
uint8_t gFeaturesComputed = 0;
CpuFeatures gFeatures = 0;
// Once detected the word never changes: later reads find it here, flagged in
// the high half, without taking the lock (kernels read it per row and band).
std::atomic<uint64_t> gPublishedFeatures{0};
std::atomic<uint64_t> gOverride{0};  // bit 32 set: override active

} // namespace

CpuFeatures DetectCpuFeatures(CpuidFunction cpuid, XgetbvFunction xgetbv)
{
    uint32_t r[4];
    cpuid(0, 0, r);
    uint32_t maxLeaf = r[0];
    if (maxLeaf == 0)
        return 0;
    cpuid(1, 0, r);
    uint32_t ecx1 = r[2];
    uint32_t ecx81 = 0, edx81 = 0;
    cpuid(0x80000000u, 0, r);
    if (r[0] >= 0x80000001u) {
        cpuid(0x80000001u, 0, r);
        ecx81 = r[2];
        edx81 = r[3];
    }
    uint32_t ebx7 = 0, ecx7 = 0;
    if (maxLeaf >= 7) {
        cpuid(7, 0, r);
        ebx7 = r[1];
        ecx7 = r[2];
    }
    uint32_t w = 0x67;
    w |= Bit(edx81, 31) << 3;
    w |= Bit(edx81, 30) << 4;
    w |= Bit(ecx1, 0) << 7;
    w |= Bit(ecx1, 9) << 8;
    w |= Bit(ecx81, 6) << 9;
    w |= Bit(ecx1, 19) << 10;
    w |= Bit(ecx1, 20) << 11;
    w |= Bit(ecx1, 23) << 12;
    w |= Bit(ecx81, 5) << 13;
    w |= Bit(ecx1, 25) << 14;
    w |= Bit(ecx1, 12) << 15;
    w |= Bit(ecx81, 16) << 16;
    w |= Bit(ecx1, 29) << 17;
    w |= Bit(ecx1, 1) << 18;
    w |= Bit(ecx81, 11) << 19;
    if (Bit(ecx1, 27) && Bit(ecx1, 28)) {
        w |= 1u << 20;
        w |= Bit(ebx7, 5) << 21;
        w |= Bit(ebx7, 16) << 22;
    }
    w |= Bit(ebx7, 28) << 23;
    w |= Bit(ebx7, 17) << 24;
    w |= Bit(ebx7, 30) << 25;
    w |= Bit(ebx7, 31) << 26;
    w |= Bit(ebx7, 21) << 27;
    w |= Bit(ecx7, 1) << 28;
    if (w & (1u << 20)) {
        uint64_t xcr0 = xgetbv(0);
        if ((xcr0 & 6) != 6)
            w &= 0xFFFFFu;
        if ((xcr0 & 0xE0) != 0xE0)
            w &= 0x3FFFFFu;
    }
    return w;
}

CpuFeatures DetectCpuFeatures() { return DetectCpuFeatures(&NativeCpuid, &NativeXgetbv); }

CpuFeatures GetCpuFeatures()
{
    uint64_t forced = gOverride.load(std::memory_order_acquire);
    if (forced >> 32)
        return static_cast<CpuFeatures>(forced);
    const uint64_t published = gPublishedFeatures.load(std::memory_order_acquire);
    if (published >> 32)
        return static_cast<CpuFeatures>(published);
    while (gFeatureLock.exchange(1, std::memory_order_acquire) != 0) {
    }
    CpuFeatures w;
    if (!gFeaturesComputed) {
        w = DetectCpuFeatures();
        gFeatures = w;
        gFeaturesComputed = 1;
        gPublishedFeatures.store((1ull << 32) | w, std::memory_order_release);
    } else {
        w = gFeatures;
    }
    gFeatureLock.store(0, std::memory_order_release);
    return w;
}

namespace Testing {
void SetCpuFeaturesOverride(CpuFeatures word) { gOverride.store((1ull << 32) | word, std::memory_order_release); }
void ClearCpuFeaturesOverride() { gOverride.store(0, std::memory_order_release); }
} // namespace Testing

namespace Host::System {

uint64_t MaxThreadCount()
{
    // The processor set rarely changes while a program runs; asking the
    // system on every band count would cost a system call per node.
    static const uint64_t kMax = kThreadsPerProcessor * static_cast<uint64_t>(std::max(ProcessorCount(), 1));
    return kMax;
}

uint64_t ThreadCountOrProcessors(ThreadCountField& field)
{
    uint64_t n = field.load(std::memory_order_relaxed);
    if (n == 0) {
        n = static_cast<uint64_t>(ProcessorCount());
        field.store(n, std::memory_order_relaxed);
    }
    return std::min(n, MaxThreadCount());
}

void StoreThreadCount(ThreadCountField& field, uint64_t value) { field.store(value, std::memory_order_relaxed); }
void ThreadStateInit(ThreadCountField& field) { field.store(0, std::memory_order_relaxed); }

namespace {

struct BandRecord {
    BandFunction fn = nullptr;
    void* user = nullptr;
    uint64_t index = 0;
    uint64_t count = 0;
    // How the band ended. Taking the current exception allocates nothing,
    // so recording a failure cannot itself fail (a text copied here could
    // run out of memory on a worker, where nothing would catch it).
    std::exception_ptr failure;
};

// The worker entry: runs one band and keeps how it ended.
void RunBand(BandRecord& r) noexcept
{
    try {
        r.fn(r.index, r.count, r.index, r.user);
    } catch (...) {
        r.failure = std::current_exception();
    }
}

// One call's bands: whoever takes part (the calling thread and any worker)
// takes the next band until none is left.
struct BandJob {
    BandRecord* records = nullptr;
    uint64_t count = 0;
    // Band 0 is the caller's; the others go to whoever comes first.
    std::atomic<uint64_t> next{1};
    // Workers inside the job (counted while they may still touch it).
    std::atomic<uint64_t> active{0};
    std::mutex mutex;
    std::condition_variable done;
    uint64_t finished = 0;  // under mutex

    // Runs the next band; false when every band is taken.
    bool RunOne() noexcept
    {
        const uint64_t i = next.fetch_add(1);
        if (i >= count)
            return false;
        RunBand(records[i]);
        std::lock_guard<std::mutex> lock(mutex);
        if (++finished == count)
            done.notify_all();
        return true;
    }
};

// The worker threads of every parallel-for in the process. A render runs a
// parallel-for per pass of every node, and a preview render's passes are
// short: starting and joining a dozen threads for each one cost more than
// many of the passes themselves. Workers start when a call asks for more
// bands than there are workers (at most MaxThreadCount - 1), then wait for
// the next call; they live as long as the process. A call that cannot start
// a worker or queue its bands runs them on its own thread.
class WorkerPool {
public:
    // The pool, made on first use; null while there is no memory for it.
    // Never destroyed: workers wait on it until the process ends, and a
    // parallel-for during the exit of another static object still runs. (The
    // plug-in module is linked to stay mapped, so its idle workers never
    // outlive their code.)
    static WorkerPool* Instance() noexcept
    {
        WorkerPool* p = pool_.load(std::memory_order_acquire);
        if (p)
            return p;
        WorkerPool* fresh = nullptr;
        try {
            fresh = new WorkerPool;
        } catch (...) {
            return nullptr;
        }
        if (!pool_.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
            delete fresh;
            return p;
        }
        // A forked child has none of the parent's workers, and its copy of
        // the pool may hold a lock taken by a thread that does not exist
        // there: the child starts a pool of its own on its first call.
        static const int registered = pthread_atfork(nullptr, nullptr, &ForgetInChild);
        (void)registered;
        return fresh;
    }

    void Run(BandRecord* records, uint64_t n) noexcept
    {
        BandJob job;
        job.records = records;
        job.count = n;
        bool queued = false;
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&job);
            queued = true;
            Grow(std::min(n - 1, MaxThreadCount() - 1));
        } catch (...) {
            // No memory for the queue: the bands run here.
        }
        if (queued)
            for (uint64_t i = 1; i < n; ++i)
                work_.notify_one();
        // Band 0 is the calling thread's own: hosts show progress and ask
        // the user about a cancel from band 0, on the thread that called.
        RunBand(records[0]);
        {
            std::lock_guard<std::mutex> lock(job.mutex);
            ++job.finished;
        }
        while (job.RunOne()) {
        }
        if (queued) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = std::find(queue_.begin(), queue_.end(), &job);
            if (it != queue_.end())
                queue_.erase(it);
        }
        // No worker reaches the job once it left the queue; those inside
        // finish their bands and step out.
        std::unique_lock<std::mutex> lock(job.mutex);
        job.done.wait(lock, [&] { return job.finished == job.count && job.active.load() == 0; });
    }

private:
    // Runs in the child of a fork, where only the forking thread exists:
    // an atomic store, nothing that could take a lock.
    static void ForgetInChild() noexcept { pool_.store(nullptr, std::memory_order_relaxed); }

    // With mutex_ held.
    void Grow(uint64_t wanted) noexcept
    {
        while (threads_ < wanted) {
            try {
                std::thread(&WorkerPool::Main, this).detach();
            } catch (...) {
                return;
            }
            ++threads_;
        }
    }

    void Main() noexcept
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty(); });
            // The oldest call with a band left; calls whose bands are all
            // taken leave the queue.
            BandJob* job = nullptr;
            for (auto it = queue_.begin(); it != queue_.end();) {
                if ((*it)->next.load() < (*it)->count) {
                    job = *it;
                    break;
                }
                it = queue_.erase(it);
            }
            if (!job)
                continue;
            job->active.fetch_add(1);
            lock.unlock();
            while (job->RunOne()) {
            }
            {
                std::lock_guard<std::mutex> inside(job->mutex);
                job->active.fetch_sub(1);
                job->done.notify_all();
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<BandJob*> queue_;
    uint64_t threads_ = 0;
    static std::atomic<WorkerPool*> pool_;
};

std::atomic<WorkerPool*> WorkerPool::pool_{nullptr};

// Rethrows a band's failure as the caller sees it on any band count: out of
// memory, a cancel and the engine's own exceptions as they are, anything
// else as the parallel-for's generic failure.
[[noreturn]] void Rethrow(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const Exception&) {
        throw;
    } catch (...) {
    }
    throw Exception("VQ::Host::System::Thread::thread", "An unknown error occurred in a thread.");
}

} // namespace

void Thread::thread(ThreadCountField& field, BandFunction fn, void* user, uint64_t n)
{
    n = n == 0 ? ThreadCountOrProcessors(field) : std::min(n, MaxThreadCount());
    if (n < 2) {
        BandRecord only;
        only.fn = fn;
        only.user = user;
        only.count = 1;
        RunBand(only);
        if (only.failure)
            Rethrow(only.failure);
        return;
    }
    // One record per band; the vector is the only allocation a call needs.
    std::vector<BandRecord> records(n);
    for (uint64_t i = 0; i < n; ++i) {
        records[i].fn = fn;
        records[i].user = user;
        records[i].index = i;
        records[i].count = n;
    }
    if (WorkerPool* pool = WorkerPool::Instance())
        pool->Run(records.data(), n);
    else
        for (BandRecord& r : records)
            RunBand(r);
    // The failing band with the highest index decides.
    for (uint64_t i = n; i-- > 0;)
        if (records[i].failure)
            Rethrow(records[i].failure);
}

} // namespace Host::System

void AdviseHugePages(uint8_t* p, uint64_t size)
{
    constexpr uint64_t kHuge = uint64_t(2) << 20;
    if (size < 2 * kHuge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// The freed large blocks kept for reuse, by capacity (whole pages, so that
// sizes that differ within a page share them).
class KeptBlocks {
public:
    static KeptBlocks& Instance()
    {
        // Never destroyed: buffers of static objects may be freed after it.
        static KeptBlocks* blocks = new KeptBlocks;
        return *blocks;
    }
    static uint64_t Capacity(uint64_t rounded) { return (rounded + 4095) & ~uint64_t(4095); }

    // A kept block of exactly this capacity, or null after every kept
    // block was freed (the caller then allocates anew).
    void* Take(uint64_t capacity)
    {
        std::vector<Block> drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = blocks_.size(); i-- > 0;) {
                if (blocks_[i].capacity == capacity) {
                    void* p = blocks_[i].p;
                    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
                    bytes_ -= capacity;
                    Unpoison(p, capacity);
                    return p;
                }
            }
            drop.swap(blocks_);
            bytes_ = 0;
        }
        FreeAll(drop);
        return nullptr;
    }
    // Keeps p (a block of the capacity); false when it cannot be kept, or
    // when no render runs.
    bool Keep(void* p, uint64_t capacity)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (renders_ == 0)
            return false;
        try {
            blocks_.push_back({p, capacity});
        } catch (...) {
            return false;
        }
        bytes_ += capacity;
        Poison(p, capacity);
        return true;
    }
    void FreeKept()
    {
        std::vector<Block> drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (blocks_.empty())
                return;
            drop.swap(blocks_);
            bytes_ = 0;
        }
        FreeAll(drop);
    }
    void RenderStarts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++renders_;
    }
    void RenderEnds()
    {
        std::vector<Block> drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--renders_ > 0)
                return;
            drop.swap(blocks_);
            bytes_ = 0;
        }
        FreeAll(drop);
    }
    uint64_t Bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    struct Block {
        void* p;
        uint64_t capacity;
    };
    static void FreeAll(std::vector<Block>& blocks)
    {
        for (const Block& b : blocks) {
            Unpoison(b.p, b.capacity);
            std::free(b.p);
        }
    }
    // Under AddressSanitizer a kept block stays unaddressable, so that a
    // use after its buffer was freed is still reported.
    static void Poison(void* p, uint64_t n)
    {
#if VQ_HAS_ASAN
        __asan_poison_memory_region(p, n);
#else
        (void)p, (void)n;
#endif
    }
    static void Unpoison(void* p, uint64_t n)
    {
#if VQ_HAS_ASAN
        __asan_unpoison_memory_region(p, n);
#else
        (void)p, (void)n;
#endif
    }
    std::mutex mutex_;
    std::vector<Block> blocks_;
    uint64_t bytes_ = 0;
    uint64_t renders_ = 0;
};

// Allocations from this size on that find no kept block of their own free
// the kept ones first; smaller ones (a pass's scratch) leave them.
constexpr uint64_t kKeptBlocksGoBytes = uint64_t(1) << 20;

} // namespace

KeepFreedBlocks::KeepFreedBlocks() { KeptBlocks::Instance().RenderStarts(); }
KeepFreedBlocks::~KeepFreedBlocks() { KeptBlocks::Instance().RenderEnds(); }
uint64_t KeptBlockBytes() { return KeptBlocks::Instance().Bytes(); }

void AlignedBuffer::Allocate(uint64_t size)
{
    Free();
    if (size == 0)
        return;
    uint64_t rounded = (size + 63) & ~uint64_t(63);
    if (rounded < size)
        throw std::bad_alloc();
    const bool reused = rounded >= kReusedBlockBytes;
    if (!reused && rounded >= kKeptBlocksGoBytes) {
        // The render has moved on to other sizes (a tile's layers): the
        // kept blocks go before this one is taken from the C library.
        KeptBlocks::Instance().FreeKept();
    }
    if (reused) {
        rounded = KeptBlocks::Capacity(rounded);
        if (rounded < size)
            throw std::bad_alloc();
        if (void* p = KeptBlocks::Instance().Take(rounded)) {
            data_ = static_cast<uint8_t*>(p);
            size_ = size;
            return;
        }
    }
    for (;;) {
        void* p = std::aligned_alloc(64, rounded);
        if (p) {
            data_ = static_cast<uint8_t*>(p);
            size_ = size;
            AdviseHugePages(data_, rounded);
            return;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void AlignedBuffer::Free()
{
    if (data_) {
        const uint64_t rounded = (size_ + 63) & ~uint64_t(63);
        if (rounded < kReusedBlockBytes || !KeptBlocks::Instance().Keep(data_, KeptBlocks::Capacity(rounded)))
            std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
}

void AlignedBuffer::Swap(AlignedBuffer& other)
{
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
}

} // namespace VQ
