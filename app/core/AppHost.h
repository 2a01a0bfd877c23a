// The application's host and image buffer, as far as the engine needs them:
// thread count, cancellation and progress, and a 4-channel pixel buffer.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "host/ProxyProgress.h"
#include "ip/core/Host.h"
#include "ip/core/HostServices.h"
#include "ip/core/Rect.h"

class wxImage;

namespace VQ::Host::App {

class Host;

// The application's image buffer: four channels of 8, 16 or 32 bits.
class Layer {
public:
    using HostType = App::Host;

    explicit Layer(Host* host = nullptr) : host_(host) {}
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    void Allocate(const VQ::IP::Rect& r, int bits);
    void AllocateLike(const Layer& other);
    void AllocateLikeInRect(const Layer& other, const VQ::IP::Rect& r);
    void AllocateSize(int width, int height, int bits) { Allocate({0, 0, width, height}, bits); }
    void ClearRect(const VQ::IP::Rect& r);
    void CopyOverlap(const Layer& other);
    // Becomes a view of other's memory over r clamped to other's rect.
    void ViewOf(const Layer& other, const VQ::IP::Rect& r);
    void Reset();
    int WhiteValue() const { return bits == 8 ? 255 : bits == 16 ? 65535 : 1; }
    bool ChannelMap(int32_t map[4]) const
    {
        map[0] = 0, map[1] = 1, map[2] = 2, map[3] = 3;
        return true;
    }
    // Keeps the pixels of the overlap; a new buffer when the rect changes.
    void Crop(const VQ::IP::Rect& r);
    // Writes channels 0-2 of every pixel as 8-bit RGB into image, which has
    // the buffer's size already; 16-bit and float samples are converted.
    void ExportWxImageRgb(wxImage& image) const;

    Host* host() const { return host_; }
    uint8_t* PixelAddress(int32_t x, int32_t y) const
    {
        return data + (static_cast<int64_t>(y) - rect.y0) * rowStride + (static_cast<int64_t>(x) - rect.x0) * PixelBytes();
    }
    int64_t PixelBytes() const { return static_cast<int64_t>(bits / 8) * channels; }

    AlignedBuffer buffer;
    uint8_t* data = nullptr;
    VQ::IP::Rect rect{0, 0, 0, 0};
    VQ::IP::Rect bounds{0, 0, 0, 0};
    float scale = 1.0f;
    int32_t rowStride = 0;
    int32_t bits = 0;
    int32_t channels = 0;
    bool alpha = false;
    bool alignRows = false;

private:
    Host* host_ = nullptr;
};

class Host : public VQ::Host::System::Host {
public:
    using LayerType = App::Layer;

    Host() = default;
    virtual ~Host() = default;

    int ProcessorCount() const;
    // In a preview render forwards to the viewer; otherwise throws
    // VQ::Interrupted when cancelled and counts a step on band 0.
    void CheckInterrupt(uint64_t band, uint64_t a = 0, uint64_t b = 0);
    void Progress(uint64_t band, uint64_t done, uint64_t total);
    VQ::IP::Host::ProgressState* GetProgressState() { return &progressState; }
    bool HasAlpha() const { return hostAlpha; }

    void Cancel() { cancelled.store(true); }
    uint64_t Done() const { return done_.load(); }
    uint64_t Total() const { return total_.load(); }

    VQ::IP::Host::ProgressState progressState;
    std::atomic<bool> cancelled{false};
    bool hostAlpha = false;
    // Set while the host serves a viewer's preview render.
    VQ::Host::ProxyProgress* viewerProgress = nullptr;
    // Called (under the progress lock) when the shown progress changed.
    std::function<void(uint64_t done, uint64_t total)> refreshProgress;

private:
    std::mutex progressLock_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{0};
};

} // namespace VQ::Host::App
