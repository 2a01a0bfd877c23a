// The temporary-buffer cache, the scoped helpers and the process lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gpgpu/BufferCache.h"
#include "gpgpu/DriverScopes.h"
#include "gpgpu/GpuHost.h"
#include "gpgpu/ProcessLock.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::BufferCache;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

class PlainHost : public VQ::GPGPU::Host {
public:
    void* AllocMemory(uint64_t n) override { return ::operator new(n ? n : 1); }
    void FreeMemory(void* b) override { ::operator delete(b); }
};

// A back end's FreeBuffer as the cache meets it: offer the buffer to the
// cache; when the cache answers that it is freeing it, free it for real.
struct Backend {
    BufferCache* cache = nullptr;
    std::vector<Buffer*> freed;
    bool throwOnFree = false;
};
Backend* gBackend = nullptr;

void FreeBuffer(VQ::GPGPU::Host* host, void* device, Buffer* b)
{
    if (!gBackend->cache->AddPending(host, device, b))
        return;
    gBackend->freed.push_back(b);
    if (gBackend->throwOnFree)
        throw std::runtime_error("free failed");
}

Buffer* Make(int w, int h, int64_t stride, int type = 0)
{
    auto* b = new Buffer;
    b->rect = Rect{0, 0, w, h};
    b->format.type = type;
    b->rowStride = stride;
    b->kind = 2;
    return b;
}

struct CacheTest : ::testing::Test {
    PlainHost host;
    Backend backend;
    // The buffers outlive the cache, whose destructor frees what it holds.
    std::vector<std::unique_ptr<Buffer>> owned;
    BufferCache cache{&FreeBuffer};
    void SetUp() override
    {
        backend.cache = &cache;
        gBackend = &backend;
    }
    Buffer* New(int w, int h, int64_t stride, int type = 0)
    {
        owned.emplace_back(Make(w, h, stride, type));
        return owned.back().get();
    }
    // A buffer made and counted, then given back through FreeBuffer.
    Buffer* Made(int w, int h, int64_t stride)
    {
        Buffer* b = New(w, h, stride);
        cache.Add(b);
        FreeBuffer(&host, this, b);
        return b;
    }
};

TEST_F(CacheTest, WithoutABudgetEachAddFreesTheOldest)
{
    Buffer* a = Made(4, 4, 16);
    EXPECT_EQ(cache.Count(), 1u);
    Buffer* b = New(4, 4, 16);
    cache.Add(b);
    ASSERT_EQ(backend.freed.size(), 1u);
    EXPECT_EQ(backend.freed[0], a);
    EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(CacheTest, TakeMatchesRectLayoutAndKindButNotClampOrUsage)
{
    cache.SetBudget(1 << 20);
    Buffer* a = Made(8, 8, 32);
    a->usage = 0;
    PixelFormat f = a->format;
    f.clamp = 1;
    EXPECT_EQ(cache.Take(Rect{0, 0, 8, 8}, f, 4), nullptr);   // another kind
    EXPECT_EQ(cache.Take(Rect{0, 0, 8, 9}, f, 2), nullptr);   // another rect
    PixelFormat white = f;
    white.white = 0x8000;
    EXPECT_EQ(cache.Take(Rect{0, 0, 8, 8}, white, 2), nullptr);
    EXPECT_EQ(cache.Take(Rect{0, 0, 8, 8}, f, 2), a);
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_TRUE(backend.freed.empty());
}

TEST_F(CacheTest, AMissFreesOldEntriesUntilTheNewBufferFits)
{
    // Three buffers of 8 x 64 = 512 bytes each in a budget of 1536.
    cache.SetBudget(1536);
    Buffer* a = Made(16, 8, 64);
    Buffer* b = Made(16, 8, 64);
    Made(16, 8, 64);
    EXPECT_EQ(cache.BytesHeld(), 1536u);
    EXPECT_TRUE(backend.freed.empty());
    // Need 16 x 16 x 4 = 1024 bytes: the two oldest go.
    PixelFormat f;
    EXPECT_EQ(cache.Take(Rect{0, 0, 16, 16}, f, 2), nullptr);
    EXPECT_EQ(backend.freed, (std::vector<Buffer*>{a, b}));
    EXPECT_EQ(cache.BytesHeld(), 512u);
    // A rect of negative width needs nothing: nothing more is freed.
    EXPECT_EQ(cache.Take(Rect{5, 0, 1, 16}, f, 2), nullptr);
    EXPECT_EQ(backend.freed.size(), 2u);
}

TEST_F(CacheTest, ImagesWithoutARowStrideCountTheirPixels)
{
    // Device images carry row stride 0: 16 x 8 pixels of four 8-bit
    // channels are 512 bytes, and a budget of 1024 holds two of them.
    cache.SetBudget(1024);
    Buffer* a = Made(16, 8, 0);
    Made(16, 8, 0);
    EXPECT_EQ(cache.BytesHeld(), 1024u);
    EXPECT_TRUE(backend.freed.empty());
    Made(16, 8, 0);
    EXPECT_EQ(backend.freed, (std::vector<Buffer*>{a}));
    EXPECT_EQ(cache.BytesHeld(), 1024u);
    EXPECT_EQ(BufferCache::SizeOf(a), 512u);
}

TEST_F(CacheTest, ForcedTrimFreesWhatIsAsked)
{
    cache.SetBudget(1 << 20);
    Buffer* a = Made(64, 16, 256);  // 4096 bytes
    Made(64, 16, 256);
    EXPECT_TRUE(cache.Trim(1000, true));
    EXPECT_EQ(backend.freed, (std::vector<Buffer*>{a}));
    EXPECT_FALSE(cache.Trim(100000, true));
    EXPECT_EQ(cache.Count(), 0u);
    cache.Flush();
    EXPECT_EQ(cache.BytesHeld(), 0u);
}

TEST_F(CacheTest, AddPendingOfAListedBufferChangesNothing)
{
    cache.SetBudget(1 << 20);
    Buffer* a = Made(4, 4, 16);
    EXPECT_TRUE(cache.AddPending(&host, this, a));
    EXPECT_EQ(cache.Count(), 1u);
    cache.Flush();
    EXPECT_EQ(backend.freed, (std::vector<Buffer*>{a}));
}

TEST_F(CacheTest, AFreeThatThrowsLeavesNothingListedToFreeTwice)
{
    cache.SetBudget(1 << 20);
    Buffer* a = Made(4, 4, 16);
    Buffer* b = Made(4, 4, 16);
    backend.throwOnFree = true;
    EXPECT_THROW(cache.Flush(), std::runtime_error);
    backend.throwOnFree = false;
    cache.Flush();
    // Each buffer reached the back end's real free exactly once.
    EXPECT_EQ(backend.freed, (std::vector<Buffer*>{a, b}));
}

// ---- scoped helpers --------------------------------------------------------

std::vector<std::string>* gCalls = nullptr;
void BeginUse(VQ::GPGPU::Host*, void*) { gCalls->push_back("BeginUse"); }
void EndUse(VQ::GPGPU::Host*, void*) { gCalls->push_back("EndUse"); }
void ReleaseCaches(VQ::GPGPU::Host*, void*) { gCalls->push_back("ReleaseCaches"); }
void Free(VQ::GPGPU::Host*, void*, Buffer*)
{
    gCalls->push_back("FreeBuffer");
    throw std::runtime_error("free failed");
}
void* Save(VQ::GPGPU::Host*)
{
    gCalls->push_back("Save");
    return reinterpret_cast<void*>(0x10);
}
void Restore(VQ::GPGPU::Host*, void* c)
{
    gCalls->push_back(c == reinterpret_cast<void*>(0x10) ? "Restore" : "Restore?");
}

TEST(DriverScopes, AFailedRenderStillReleasesInOrder)
{
    std::vector<std::string> calls;
    gCalls = &calls;
    VQ::GPGPU::DriverOps ops{};
    ops.BeginUse = &BeginUse;
    ops.EndUse = &EndUse;
    ops.ReleaseCaches = &ReleaseCaches;
    ops.FreeBuffer = &Free;
    ops.SaveContext = &Save;
    ops.RestoreContext = &Restore;
    PlainHost host;
    int device = 0;
    Buffer buffer;
    try {
        VQ::GPGPU::ContextGuard guard(&ops, &host);
        VQ::GPGPU::DeviceLock lock(&ops, &host, &device, true, true);
        VQ::GPGPU::BufferRef ref(&ops, &host, &device, &buffer);
        throw std::runtime_error("render failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "render failed");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"Save", "BeginUse", "FreeBuffer", "ReleaseCaches", "EndUse", "Restore"}));
    // Without a device nothing is begun or ended.
    calls.clear();
    { VQ::GPGPU::DeviceLock lock(&ops, &host, nullptr, true, true); }
    EXPECT_TRUE(calls.empty());
}

// ---- the process lock ------------------------------------------------------

TEST(ProcessLock, AnotherThreadMayReleaseIt)
{
    VQ::GPGPU::ProcessLock lock;
    lock.Lock();
    EXPECT_FALSE(lock.TryLock());
    std::thread other([&] { EXPECT_TRUE(lock.UnlockIfHeld()); });
    other.join();
    EXPECT_FALSE(lock.UnlockIfHeld());
    // A waiter gets it once the holder's thread, or any other, lets go.
    lock.Lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        lock.Lock();
        got = true;
        lock.UnlockIfHeld();
    });
    std::thread releaser([&] { lock.UnlockIfHeld(); });
    releaser.join();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(lock.IsHeld());
}

} // namespace
