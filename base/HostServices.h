// Services the hosts give the engine and the kernels use directly: the
// fork/join parallel-for, the thread count, the processor-feature word and
// 64-byte aligned pixel buffers.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace VQ {

using CpuFeatures = uint32_t;

enum CpuFeatureBits : uint32_t {
    kCpuSSE2 = 0x40,
    kCpuSSE3 = 0x80,
    kCpuSSSE3 = 0x100,
    kCpuSSE41 = 0x400,
    kCpuFMA = 0x8000,
    kCpuAVX = 0x100000,
    kCpuAVX2 = 0x200000,
    kCpuAVX2FMA = 0x208000,
};

// One CPUID query: regs receives EAX, EBX, ECX, EDX.
using CpuidFunction = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
using XgetbvFunction = uint64_t (*)(uint32_t index);

// Reads the processor (or the given stand-ins for CPUID and XGETBV).
CpuFeatures DetectCpuFeatures();
CpuFeatures DetectCpuFeatures(CpuidFunction cpuid, XgetbvFunction xgetbv);
// The word, computed once per process; safe from any thread.
CpuFeatures GetCpuFeatures();

// The word runs the AVX2 builds (compiled with AVX2 and FMA, and taking
// SSE4.1 for granted).
inline bool RunsAvx2Build(CpuFeatures word)
{
    return (word & kCpuSSE41) && (word & kCpuAVX) && (word & kCpuAVX2FMA) == kCpuAVX2FMA;
}

namespace Testing {
// Forces the word GetCpuFeatures answers, so that every instruction-set build
// can be run and compared on one machine. Tests only.
void SetCpuFeaturesOverride(CpuFeatures word);
void ClearCpuFeaturesOverride();

class ScopedCpuFeatures {
public:
    explicit ScopedCpuFeatures(CpuFeatures word) { SetCpuFeaturesOverride(word); }
    ~ScopedCpuFeatures() { ClearCpuFeaturesOverride(); }
    ScopedCpuFeatures(const ScopedCpuFeatures&) = delete;
    ScopedCpuFeatures& operator=(const ScopedCpuFeatures&) = delete;
};
} // namespace Testing

namespace Host::System {

using ThreadCountField = std::atomic<uint64_t>;

// The band function of the parallel-for: (band index, band count, band index, user).
using BandFunction = int (*)(uint64_t, uint64_t, uint64_t, void*);

// The most threads (and bands) a parallel-for runs: a few per logical
// processor. More only cost start-up time and memory, and a count read from
// a settings file or a host could otherwise ask for millions.
constexpr uint64_t kThreadsPerProcessor = 4;
uint64_t MaxThreadCount();

// The stored count, at most MaxThreadCount.
uint64_t ThreadCountOrProcessors(ThreadCountField& field);
void StoreThreadCount(ThreadCountField& field, uint64_t value);
void ThreadStateInit(ThreadCountField& field);

// The non-polymorphic system part every host has.
struct Host {
    Host() { ThreadStateInit(threadCount); }
    ThreadCountField threadCount{0};
    // Held by a render on this host from its request to its end (one render
    // per host at a time; see VQ::IP::Host::RenderLock).
    std::recursive_mutex renderLock;
};

struct Thread {
    // Runs fn on n bands (0: the host's thread count; at most
    // MaxThreadCount): band 0 on the calling thread, the others on the
    // process's worker threads, started when a call first needs them and
    // kept for later calls (a forked child starts its own), and on the
    // calling thread once band 0 is done (all of them when no worker can be
    // started).
    // All bands run to their end before the call returns; then a failure
    // is rethrown, the failing band with the highest index deciding:
    // std::bad_alloc, VQ::Interrupted and VQ::Exception as thrown, anything
    // else as VQ::Exception "VQ::Host::System::Thread::thread: An unknown
    // error occurred in a thread.", on one band as on many.
    static void thread(ThreadCountField& field, BandFunction fn, void* user, uint64_t n);
};

} // namespace Host::System

// Image-sized blocks are walked across rows (column passes, transposes): with
// 4 KB pages every row is a TLB miss and every first touch a fault. Asks the
// kernel for large pages over the 2 MB-aligned part of [p, p + size); it may
// decline, which changes nothing. Blocks under 4 MB are left alone.
void AdviseHugePages(uint8_t* p, uint64_t size);

// A 64-byte aligned block whose length is rounded up to a multiple of 64.
//
// While a render runs (a KeepFreedBlocks object lives), image-sized blocks
// (kReusedBlockBytes and more) are kept when freed and handed to the next
// allocation of the same page-rounded size, instead of fresh pages that the
// kernel would fault in and clear. Smaller blocks (tiles) stay with the C
// library, whose heap serves them below its largest mapping threshold (32
// MB). The kept blocks never raise the peak: an allocation of 1 MB or more
// that finds none of its size frees every kept block before asking the C
// library, and the last render to end frees them all, so nothing is held
// between renders. A reused block holds whatever was in it (as any
// allocation may).
//
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    ~AlignedBuffer() { Free(); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    // Retries through the installed new-handler; throws std::bad_alloc when
    // there is none, leaving the buffer empty.
    void Allocate(uint64_t size);
    void Free();
    void Swap(AlignedBuffer& other);
    uint8_t* Data() const { return data_; }
    uint64_t Size() const { return size_; }

    static constexpr uint64_t kReusedBlockBytes = uint64_t(32) << 20;

private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// Keeps freed large blocks for reuse while any such object lives (one per
// render, nested or side by side); the last one to go frees them.
class KeepFreedBlocks {
public:
    KeepFreedBlocks();
    ~KeepFreedBlocks();
    KeepFreedBlocks(const KeepFreedBlocks&) = delete;
    KeepFreedBlocks& operator=(const KeepFreedBlocks&) = delete;
};

// The bytes of the blocks kept for reuse now.
uint64_t KeptBlockBytes();

} // namespace VQ
