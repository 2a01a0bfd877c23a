#include "skin/ContextCache.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace VQ::Image::Plugin {

using VQ::IP::GPGPUContext;
using VQ::IP::GPGPUContextPtr;

ContextKey::ContextKey(const void* shareObject, uint32_t type, int32_t k, int32_t d, uint8_t p)
    : kind(k), shareType(type), device(d), purpose(p)
{
    const auto* words = static_cast<const uintptr_t*>(shareObject);
    switch (type) {
    case 0:
    case 10:
    case 11:
        share[0] = reinterpret_cast<uintptr_t>(shareObject);
        break;
    case 3:
    case 6:
        if (words)
            share[1] = words[0], share[2] = words[1];
        break;
    case 7:
    case 8:
    case 9:
        if (words)
            for (int i = 0; i < 4; ++i)
                share[1 + i] = words[i];
        break;
    case 12:
        if (words)
            share[5] = words[0];
        break;
    default:
        break;
    }
}

bool operator==(const ContextKey& a, const ContextKey& b)
{
    return std::memcmp(a.share, b.share, sizeof a.share) == 0 && a.kind == b.kind && a.shareType == b.shareType &&
           a.device == b.device && a.purpose == b.purpose;
}

ContextCacheBase::ContextCacheBase()
{
    // The drivers are told of a new cache here once they exist; without
    // them the cache works on its own.
    SpinGuard guard(spin_);
    openclMultiContext = 0;
    deviceTypeSelector = 0;
    multiDevice = 1;
    secondContext = 1;
}

ContextCacheBase::~ContextCacheBase() { entries_.clear(); }

GPGPUContextPtr ContextCacheBase::MakeContext(const ContextKey& key)
{
    auto context = std::make_shared<GPGPUContext>();
    entries_.push_back({key, context});
    return context;
}

uint64_t ContextCacheBase::DeviceCount(int32_t kind) const
{
    if (kind >= 0 && kind < 4)
        return deviceCounts[kind];
    for (int k = 3; k >= 0; --k)
        if (deviceCounts[k] != 0)
            return deviceCounts[k];
    return 0;
}

void ContextCacheBase::GetContext(ContextList& out, const void* shareObject, uint32_t shareType, int32_t kind,
                                  bool allowSecond, bool perDevice)
{
    SpinGuard guard(spin_);
    if (shareType == 0) {
        const uint64_t count = DeviceCount(kind);
        if (count > 1 && multiDevice && perDevice) {
            for (uint64_t i = 0; i < count; ++i) {
                const ContextKey key(shareObject, 0, kind, static_cast<int32_t>(i), 0);
                const size_t before = out.size();
                for (const Entry& e : entries_)
                    if (e.key == key)
                        out.push_back(e.context);
                if (out.size() == before)
                    out.push_back(MakeContext(key));
            }
            return;
        }
    }
    const ContextKey key(shareObject, shareType, kind, -1, 0);
    for (const Entry& e : entries_)
        if (e.key == key)
            out.push_back(e.context);
    if (out.empty()) {
        out.push_back(MakeContext(key));
        if (shareType == 0 && multiDevice && allowSecond && secondContext)
            out.push_back(MakeContext(key));
    }
}

GPGPUContextPtr ContextCacheBase::FindOrCreate(const ContextKey& key)
{
    SpinGuard guard(spin_);
    for (const Entry& e : entries_)
        if (e.key == key)
            return e.context;
    return MakeContext(key);
}

ContextKey ContextCacheBase::KeyOf(const GPGPUContext* context)
{
    SpinGuard guard(spin_);
    for (const Entry& e : entries_)
        if (e.context.get() == context)
            return e.key;
    return ContextKey();
}

size_t ContextCacheBase::EntryCount()
{
    SpinGuard guard(spin_);
    return entries_.size();
}

void ContextCacheBase::SetHostForAll(VQ::GPGPU::Host* host)
{
    SpinGuard guard(spin_);
    for (Entry& e : entries_)
        e.context->host = host;
}

GPGPUContext::ScopedLock ContextCacheBase::LockOne(const ContextList& list)
{
    if (list.empty())
        return {};
    if (list.size() == 1)
        return GPGPUContext::ScopedLock(list.front(), false);
    for (;;) {
        for (const GPGPUContextPtr& c : list) {
            if (c && c->Mutex().try_lock())
                return GPGPUContext::ScopedLock(c, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace VQ::Image::Plugin
