// The engine's host interfaces implemented over a deliverable's host class and
// image buffer. Each deliverable instantiates these for its own types.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>

#include "host/Exception.h"
#include "ip/core/Filter.h"
#include "ip/core/Host.h"
#include "base/HostServices.h"
#include "ip/core/KernelFormat.h"

namespace VQ::IP {

// A block of host memory over an AlignedBuffer.
template <class H>
class MemoryWrapper : public MemoryImplement {
public:
    uint8_t* Data() override { return buffer_.Data(); }
    uint64_t Size() override { return buffer_.Size(); }
    void Free() override { buffer_.Free(); }
    void Allocate(uint64_t n) override { buffer_.Allocate(n); }

private:
    AlignedBuffer buffer_;
};

// A LayerImplement over the host's image buffer L. After every change of the
// buffer the public fields are synchronised from it.
template <class L>
class LayerWrapper : public LayerImplement {
public:
    using HostType = typename L::HostType;

    LayerWrapper(Host* wrapper, HostType* host, const L* hostLayer) : wrapper_(wrapper), buffer_(host)
    {
        rect = bounds = {0, 0, 0, 0};
        if (hostLayer)
            buffer_.ViewOf(*hostLayer, hostLayer->rect);
        Sync();
    }
    ~LayerWrapper() override { buffer_.Reset(); }

    L& Buffer() { return buffer_; }

    void AllocateLikeInRect(const LayerImplement& other, const Rect& r) override
    {
        buffer_.AllocateLikeInRect(BufferOf(other), r);
        Sync();
        CopyKind(other);
    }
    void AllocateLike(const LayerImplement& other) override
    {
        buffer_.AllocateLike(BufferOf(other));
        Sync();
        CopyKind(other);
    }
    void Allocate(const Rect& r, int bits, int channels) override
    {
        if (bits == 32 && channels == 1) {
            // One float per pixel, held in an 8-bit x 4 allocation.
            buffer_.Allocate(r, 8);
            Sync();
            bitsPerChannel = 32;
            channelCount = 1;
            white = 1;
            return;
        }
        buffer_.Allocate(r, bits);
        Sync();
    }
    int AllocateSize(int width, int height, int bits) override
    {
        buffer_.AllocateSize(width, height, bits);
        return Sync();
    }
    bool Crop(const Rect& r) override
    {
        // Cropping changes the area, not the kind of samples: a layer of one
        // float per pixel must not come back as 8-bit x 4.
        const int32_t bits = bitsPerChannel, channels = channelCount, w = white;
        buffer_.Crop(r);
        const bool ok = Sync();
        bitsPerChannel = bits;
        channelCount = channels;
        white = w;
        return ok;
    }
    void ViewOf(const LayerImplement& other, const Rect& r) override
    {
        buffer_.ViewOf(BufferOf(other), r);
        Sync();
        CopyKind(other);
    }
    int Release() override
    {
        buffer_.Reset();
        return Sync();
    }
    void Scale(float& x, float& y) const override { x = y = buffer_.scale; }
    int HasAlpha() const override { return buffer_.alpha ? 1 : 0; }
    bool IsFloat() const override { return buffer_.bits == 32 || bitsPerChannel == 32; }
    void ClearRect(const Rect& r) override { buffer_.ClearRect(r); }
    // The engine's copy contract (CheckLayerCopy) holds whatever the other
    // layer's implementation: checked on the layers' own formats, since a
    // buffer of 8-bit x 4 may hold one float per pixel.
    void CopyOverlap(const LayerImplement& other) override
    {
        if (!data || !other.data)
            return;
        auto* o = dynamic_cast<const LayerWrapper*>(&other);
        if (o && CheckLayerCopy(*this, other) == LayerCopy::Bytes && buffer_.bits == o->buffer_.bits &&
            buffer_.channels == o->buffer_.channels) {
            buffer_.CopyOverlap(o->buffer_);
            return;
        }
        CopyLayerOverlap(*this, other);
    }
    bool ChannelMap(int32_t map[4]) const override { return buffer_.ChannelMap(map); }

private:
    static const L& BufferOf(const LayerImplement& other)
    {
        if (auto* o = dynamic_cast<const LayerWrapper*>(&other))
            return o->buffer_;
        throw Exception("LayerWrapper", "layer of another host");
    }
    void CopyKind(const LayerImplement& other)
    {
        bitsPerChannel = other.bitsPerChannel;
        channelCount = other.channelCount;
        white = other.white;
    }
    int Sync()
    {
        data = buffer_.data;
        storage = nullptr;
        rect = buffer_.rect;
        bounds = buffer_.bounds;
        rowStride = buffer_.rowStride;
        channelStride = buffer_.bits / 8;
        pixelStride = buffer_.bits / 8 * buffer_.channels;
        valid = data != nullptr;
        bitsPerChannel = buffer_.bits;
        channelCount = buffer_.channels;
        white = buffer_.bits == 8 ? 255 : buffer_.bits == 16 ? 65535 : 1;
        return valid;
    }
    Host* wrapper_;
    L buffer_;
};

// The engine's host over a deliverable's host class H.
template <class H>
class HostWrapper : public Host {
public:
    using LayerType = typename H::LayerType;

    explicit HostWrapper(H& host) : host_(&host) {}
    H& TheHost() const { return *host_; }

    std::unique_ptr<LayerImplement> WrapLayerImplement(void* hostLayer) override
    {
        return std::make_unique<LayerWrapper<LayerType>>(this, host_, static_cast<const LayerType*>(hostLayer));
    }
    std::unique_ptr<LayerImplement> NewLayerImplement() override
    {
        return std::make_unique<LayerWrapper<LayerType>>(this, host_, nullptr);
    }
    std::unique_ptr<MemoryImplement> NewMemoryImplement() override { return std::make_unique<MemoryWrapper<H>>(); }
    ProgressState* GetProgressState() override { return host_->GetProgressState(); }
    std::recursive_mutex& RenderLock() override { return host_->renderLock; }
    int ParallelFor(::VQ::Host::System::BandFunction fn, void* user, uint64_t n) override
    {
        ::VQ::Host::System::Thread::thread(host_->threadCount, fn, user, n);
        return 0;
    }
    uint64_t ThreadCount() override { return ::VQ::Host::System::ThreadCountOrProcessors(host_->threadCount); }
    void SetThreadCount(uint64_t n) override { ::VQ::Host::System::StoreThreadCount(host_->threadCount, n); }
    int ProcessorCount() override { return host_->ProcessorCount(); }
    void CheckInterrupt(uint64_t band) override { host_->CheckInterrupt(band); }
    void Progress(uint64_t band, uint64_t done, uint64_t total) override { host_->Progress(band, done, total); }

protected:
    H* host_;
};

// For preparing a graph only: it makes layers but runs nothing.
template <class H>
class ConstHostWrapper : public HostWrapper<H> {
public:
    using HostWrapper<H>::HostWrapper;
    Host::ProgressState* GetProgressState() override { throw Exception("ConstHostWrapper", "unimplemented"); }
    int ParallelFor(::VQ::Host::System::BandFunction, void*, uint64_t) override { return 0; }
    uint64_t ThreadCount() override { return 0; }
    void SetThreadCount(uint64_t) override {}
    int ProcessorCount() override { return 0; }
    void CheckInterrupt(uint64_t) override {}
    void Progress(uint64_t, uint64_t, uint64_t) override {}
};

// A layer node that owns a wrapped host layer.
template <class L>
class FilterLayerWrapper : public FilterLayer {
public:
    FilterLayerWrapper(Host& host, L* hostLayer) : handle_(host.WrapLayer(hostLayer)) { layer = handle_.get(); }
    ~FilterLayerWrapper() override { layer = nullptr; }

private:
    LayerPtr handle_;
};

} // namespace VQ::IP
