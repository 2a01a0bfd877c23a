// The plug-in object over its host: the shared object's life over the
// instances, the context cache's keys, lookups and locks, the regions a
// render needs, and the fixed answers of the host interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "skin/ContextCache.h"
#include "skin/SkinParameters.h"
#include "support/SkinTestHost.h"

namespace {

using namespace VQ::Image::Plugin;
using VQ::IP::GPGPUContext;
using VQ::Test::SkinTestHost;
using VQ::Test::TestSkinPlugin;
using Global = SkinGlobalData<SkinTestHost>;

// The shared object and its count are static, so they outlive a test. Each test here must end with
// its plug-ins destroyed, or the null check that opens this one fails.
TEST(SkinPluginLife, InstancesShareOneObjectThatTheLastOneFrees)
{
    ASSERT_EQ(Global::object, nullptr);
    {
        // Held by pointer so that reset() can destroy it inside the scope and the checks after it
        // see the state with no instance left.
        auto a = std::make_unique<TestSkinPlugin>();
        auto* shared = Global::object;
        ASSERT_NE(shared, nullptr);
        {
            TestSkinPlugin b;
            EXPECT_EQ(Global::object, shared);
            EXPECT_EQ(Global::instances, 2);
            EXPECT_EQ(b.PresetStore(), a->PresetStore());
        }
        // The end of b takes the count from 2 to 1, which must not free the object that a still
        // uses.
        EXPECT_EQ(Global::object, shared);
        a.reset();
        EXPECT_EQ(Global::object, nullptr);
        EXPECT_EQ(Global::instances, 0);
    }
    TestSkinPlugin c;
    EXPECT_NE(Global::object, nullptr);
    // A first instance after the last one starts from an empty cache. The new address is not
    // compared with the old one, since the allocator may hand the same memory out again.
    EXPECT_EQ(Global::object->EntryCount(), 0u);
    EXPECT_EQ(Global::object->DeviceCount(-1), 0u);
}

TEST(SkinPluginLife, AFailedSharedObjectLeavesTheCountAsItWas)
{
    SkinTestHost::failSharedObject = true;
    EXPECT_THROW(TestSkinPlugin(), std::bad_alloc);
    // The flag is static as well: left set, it would make the next plug-in constructed throw too.
    SkinTestHost::failSharedObject = false;
    EXPECT_EQ(Global::instances, 0);
    EXPECT_EQ(Global::object, nullptr);
    {
        TestSkinPlugin p;
        // Had the failed construction kept its count, this would read 2 and the object would
        // outlive p.
        EXPECT_EQ(Global::instances, 1);
        ASSERT_NE(Global::object, nullptr);
    }
    EXPECT_EQ(Global::object, nullptr);
}

TEST(SkinPluginHost, FixedAnswers)
{
    TestSkinPlugin p;
    int64_t major = 0, minor = 0;
    p.GetVersion(major, minor);
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(p.GetVersionString(), "6.0.2");
    EXPECT_EQ(p.GetPluginKey(), "Velura Legacy");
    EXPECT_EQ(p.GetPluginName(), "Velura Legacy");
    EXPECT_EQ(p.GetProductId(), "velura");
    EXPECT_FALSE(p.IsValidDevice(0));
    EXPECT_FALSE(p.IsValidDevice(-3));
    EXPECT_TRUE(p.IsValidDevice(1));
    std::vector<LayerRequest> requests;
    VQ::Host::Param::Parameters params;
    p.DefineParameters(params);
    p.GetLayers(params, requests);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].layer, 2);
    EXPECT_EQ(p.GetDeviceMode(params), 3);
    // With the defaults the mode is 3; this one switch is enough to bring it to 0.
    params.SetBool(false, VQ::Skin::kUseGPU);
    EXPECT_EQ(p.GetDeviceMode(params), 0);
    // No driver: the GPU is never available and renders run on the CPU.
    EXPECT_FALSE(p.GpuAvailable());
}

TEST(SkinPluginHost, RegionsARenderNeeds)
{
    TestSkinPlugin p;
    VQ::Host::Param::Parameters params;
    p.DefineParameters(params);
    const VQ::IP::Rect image{0, 0, 800, 600};
    std::vector<LayerRequest> requests;
    VQ::IP::Rect need = p.GetLayersInRect(params, {100, 100, 200, 200}, image, requests);
    EXPECT_TRUE(requests.empty());
    // The smoothing and edge windows reach well beyond the tile, within the image.
    EXPECT_LT(need.x0, 100);
    EXPECT_GT(need.x1, 200);
    EXPECT_GE(need.x0, 0);
    EXPECT_LE(need.x1, 800);
    params.SetInt(2, VQ::Skin::kMask);
    need = p.GetLayersInRect(params, {100, 100, 200, 200}, image, requests);
    // The list was still empty after the first call, so the one request comes from the mask
    // choice: value 2 asks for layer 3.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].layer, 3);
    EXPECT_FALSE(IsEmpty(requests[0].rect));

    EXPECT_EQ(p.PassThroughInput(params, image), 255);
    params.SetText("Nothing", VQ::Skin::kPreset);
    EXPECT_EQ(p.PassThroughInput(params, image), 255);
}

TEST(ContextCache, KeysCompareEveryFieldAndEachShareTypeInItsPlace)
{
    const uintptr_t words[4] = {1, 2, 3, 4};
    EXPECT_EQ(ContextKey(nullptr, 0, 2, -1, 0), ContextKey(nullptr, 0, 2, -1, 0));
    EXPECT_FALSE(ContextKey(nullptr, 0, 2, -1, 0) == ContextKey(nullptr, 0, 2, -1, 1));
    EXPECT_FALSE(ContextKey(nullptr, 0, 2, -1, 0) == ContextKey(nullptr, 0, 2, 0, 0));
    // 3 is binary 0011 and 12 is 1100: two types each, none in common, over the same words. The
    // keys must differ by which types are shared, not just by the values.
    EXPECT_FALSE(ContextKey(words, 3, 2, -1, 0) == ContextKey(words, 12, 2, -1, 0));
    EXPECT_FALSE(ContextKey(words, 7, 2, -1, 0) == ContextKey(words, 3, 2, -1, 0));
    EXPECT_EQ(ContextKey(words, 7, 2, -1, 0).share[4], 4u);
    // Type bits without words leave the slot at zero instead of reading through the null pointer.
    EXPECT_EQ(ContextKey(nullptr, 7, 2, -1, 0).share[1], 0u);
    const ContextKey empty;
    EXPECT_EQ(empty.kind, -1);
    EXPECT_EQ(empty.device, -1);
}

TEST(ContextCache, LookupsReuseWhatTheyMade)
{
    ContextCacheBase cache;
    ContextList first, second;
    cache.GetContext(first, nullptr, 0, -1, false, true);
    ASSERT_EQ(first.size(), 1u);
    cache.GetContext(second, nullptr, 0, -1, false, true);
    // The lists hold shared pointers, so equality means the very same contexts, not similar ones.
    EXPECT_EQ(second, first);
    EXPECT_EQ(cache.EntryCount(), 1u);
    EXPECT_EQ(cache.KeyOf(first[0].get()).device, -1);
    GPGPUContext stranger;
    // A context the cache did not make gets the default key, with kind and device -1.
    EXPECT_EQ(cache.KeyOf(&stranger), ContextKey());

    // A second context on one device, for callers that allow it; kept.
    ContextCacheBase two;
    ContextList a, b;
    two.GetContext(a, nullptr, 0, 2, true, false);
    EXPECT_EQ(a.size(), 2u);
    two.GetContext(b, nullptr, 0, 2, true, false);
    EXPECT_EQ(b, a);

    // One context per device when several are counted; not for one device.
    ContextCacheBase devices;
    devices.deviceCounts[kDeviceOpenCL] = 3;
    ContextList per;
    devices.GetContext(per, nullptr, 0, kDeviceOpenCL, false, true);
    ASSERT_EQ(per.size(), 3u);
    EXPECT_EQ(devices.KeyOf(per[2].get()).device, 2);
    EXPECT_EQ(devices.DeviceCount(-1), 3u);
    // The three contexts made for devices 0 to 2 are still cached, but a lookup with a count of 1
    // uses device -1 and so does not pick up one of them.
    devices.deviceCounts[kDeviceOpenCL] = 1;
    ContextList single;
    devices.GetContext(single, nullptr, 0, kDeviceOpenCL, false, true);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(devices.KeyOf(single[0].get()).device, -1);

    // The device choice's own contexts live under purpose 1.
    auto c = cache.FindOrCreate(ContextKey(nullptr, 0, -1, -1, 1));
    EXPECT_EQ(cache.FindOrCreate(ContextKey(nullptr, 0, -1, -1, 1)), c);
    EXPECT_NE(c, first[0]);
}

// Holds a context's lock on a thread of its own until released: the lock
// is recursive, so a render elsewhere must be another thread.
class HeldElsewhere {
public:
    // Returns only once the other thread owns the lock, so a test can rely on the context being
    // busy. The context is captured by reference and must outlive this object.
    explicit HeldElsewhere(GPGPUContext& c)
        : thread_([this, &c] {
              c.Mutex().lock();
              held_ = true;
              while (!release_)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              // Unlocked by the thread that locked it, as a mutex requires; Release() just raises
              // the flag and waits.
              c.Mutex().unlock();
          })
    {
        while (!held_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldElsewhere() { Release(); }
    void Release()
    {
        release_ = true;
        // After an explicit Release() the destructor calls it again; the thread is then no longer
        // joinable and is not joined twice.
        if (thread_.joinable())
            thread_.join();
    }

private:
    // Declared before the thread because members are initialised in this order, and the thread
    // uses both flags as soon as it starts.
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

TEST(ContextCache, LockOneTakesAFreeContextAndWaitsWhenAllAreBusy)
{
    ContextList list{std::make_shared<GPGPUContext>(), std::make_shared<GPGPUContext>()};
    EXPECT_TRUE(ContextCacheBase::LockOne({}).Empty());
    HeldElsewhere first(*list[0]);
    {
        // The scope gives context 1 back before the second holder is built; otherwise that
        // constructor would wait forever.
        auto lock = ContextCacheBase::LockOne(list);
        EXPECT_TRUE(lock.Locked());
        EXPECT_EQ(lock.Get(), list[1].get());
    }
    auto second = std::make_unique<HeldElsewhere>(*list[1]);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto lock = ContextCacheBase::LockOne(list);
        // Context 0 stays held by first throughout, so the waiter can only succeed with context 1.
        got = lock.Get() == list[1].get();
    });
    // Time for the waiter to reach the lock. If it starts late, the check below still passes, so a
    // slow machine cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    second.reset();
    waiter.join();
    EXPECT_TRUE(got.load());
    // Context 0 must be free before Get() below, which would otherwise block on it.
    first.Release();
    // A single context is locked when first used.
    auto single = ContextCacheBase::LockOne({list[0]});
    EXPECT_FALSE(single.Locked());
    // Called for its side effect: this is the call that takes the lock.
    single.Get();
    EXPECT_TRUE(single.Locked());
    // The lock is recursive: another thread must find it held.
    bool free = true;
    std::thread([&] {
        free = list[0]->Mutex().try_lock();
        if (free)
            list[0]->Mutex().unlock();
    }).join();
    EXPECT_FALSE(free);
}

} // namespace
