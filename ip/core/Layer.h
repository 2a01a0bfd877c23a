// Image layers as the filter graph sees them. The geometry fields are public
// data that kernels read inline; storage is the host's business.
#pragma once
#include <cstdint>
#include <memory>

#include "ip/core/LayerFormat.h"
#include "ip/core/ImageView.h"

namespace VQ::IP {

class LayerImplement {
public:
    uint8_t* data = nullptr;  // pixel (rect.x0, rect.y0); null without pixels
    void* storage = nullptr;  // host-side storage, null for the application's layers
    Rect rect{0, 0, 0, 0};
    Rect bounds{0, 0, 0, 0};
    int32_t rowStride = 0;
    int32_t pixelStride = 0;
    int32_t channelStride = 0;
    int32_t bitsPerChannel = 0;
    int32_t channelCount = 0;
    int32_t white = 0;
    uint8_t valid = 0;

    virtual ~LayerImplement() = default;
    // Called before the CPU run renders into the layer or reads it in place.
    virtual void Prepare() {}
    virtual void Reserved() {}
    virtual void AllocateLikeInRect(const LayerImplement& other, const Rect& r) = 0;
    virtual void AllocateLike(const LayerImplement& other) = 0;
    virtual void Allocate(const Rect& r, int bits, int channels) = 0;
    virtual int AllocateSize(int width, int height, int bits) = 0;
    virtual bool Crop(const Rect& r) = 0;
    virtual void ViewOf(const LayerImplement& other, const Rect& r) = 0;
    virtual int Release() = 0;
    virtual void Scale(float& x, float& y) const = 0;
    virtual int HasAlpha() const = 0;
    // Host-specific queries; the application's layers answer false to all.
    virtual bool IsPremultiplied() const { return false; }
    virtual bool IsReadOnly() const { return false; }
    virtual bool IsPlanar() const { return false; }
    virtual bool IsBottomUp() const { return false; }
    virtual bool IsHostTiled() const { return false; }
    virtual bool IsFloat() const = 0;
    // GPU interop; unused by the application's layers.
    virtual bool HasExternalBuffer() const { return false; }
    virtual bool ExternalIsImage() const { return false; }
    virtual int ExternalDevice() const { return 0; }
    virtual int ExternalFormat() const { return 0; }
    virtual void ExternalBuffers(void** a, void** b, void** c, int* d, int* e) const
    {
        *a = *b = *c = nullptr;
        *d = *e = 0;
    }
    virtual void Clear() { ClearRect(rect); }
    virtual void ClearRect(const Rect& r) = 0;
    virtual void CopyOverlap(const LayerImplement& other) = 0;
    virtual bool ChannelMap(int32_t map[4]) const = 0;
};

// An owning handle of one LayerImplement, with the accessors kernels use.
class Layer {
public:
    explicit Layer(std::unique_ptr<LayerImplement> impl) : impl_(std::move(impl)) {}
    LayerImplement& Impl() { return *impl_; }
    const LayerImplement& Impl() const { return *impl_; }

    uint8_t* Data() const { return impl_->data; }
    void* Storage() const { return impl_->storage; }
    const VQ::IP::Rect* Rect() const { return &impl_->rect; }
    const VQ::IP::Rect* Bounds() const { return &impl_->bounds; }
    VQ::IP::Rect* MutableBounds() { return &impl_->bounds; }
    int32_t RowStride() const { return impl_->rowStride; }
    int32_t PixelStride() const { return impl_->pixelStride; }
    int32_t ChannelStride() const { return impl_->channelStride; }
    int32_t BitsPerChannel() const { return impl_->bitsPerChannel; }
    int32_t ChannelCount() const { return impl_->channelCount; }
    int32_t WhiteValue() const { return impl_->white; }
    bool IsValid() const { return impl_->valid != 0; }
    int32_t Width() const { return impl_->rect.x1 - impl_->rect.x0; }
    int32_t Height() const { return impl_->rect.y1 - impl_->rect.y0; }
    uint8_t* PixelAddress(int32_t x, int32_t y) const
    {
        return impl_->data + (static_cast<int64_t>(x) - impl_->rect.x0) * impl_->pixelStride +
               (static_cast<int64_t>(y) - impl_->rect.y0) * impl_->rowStride;
    }
    // Memory position of channel i (R, G, B, A); entry 0 is thereby the
    // channel-order code (0 RGBA, 1 ARGB, 2 BGRA, 3 ABGR).
    int32_t ChannelIndex(int i) const
    {
        int32_t map[4];
        return impl_->ChannelMap(map) ? map[i] : i;
    }

    void Prepare() { impl_->Prepare(); }
    bool ChannelMap(int32_t map[4]) const { return impl_->ChannelMap(map); }
    bool IsFloat() const { return impl_->IsFloat(); }
    bool IsBottomUp() const { return impl_->IsBottomUp(); }
    int HasAlpha() const { return impl_->HasAlpha(); }
    void Scale(float& x, float& y) const { impl_->Scale(x, y); }
    void Clear() { impl_->Clear(); }
    void ClearRect(const VQ::IP::Rect& r) { impl_->ClearRect(r); }
    void CopyOverlap(const Layer& other) { impl_->CopyOverlap(other.Impl()); }
    void ViewOf(const Layer& other, const VQ::IP::Rect& r) { impl_->ViewOf(other.Impl(), r); }
    bool Crop(const VQ::IP::Rect& r) { return impl_->Crop(r); }
    int Release() { return impl_->Release(); }
    void Allocate(const VQ::IP::Rect& r, int bits, int channels) { impl_->Allocate(r, bits, channels); }
    void AllocateLike(const Layer& other) { impl_->AllocateLike(other.Impl()); }
    void AllocateLikeInRect(const Layer& other, const VQ::IP::Rect& r) { impl_->AllocateLikeInRect(other.Impl(), r); }
    int AllocateSize(int w, int h, int bits) { return impl_->AllocateSize(w, h, bits); }
    void ExternalBuffers(void** a, void** b, void** c, int* d, int* e) const { impl_->ExternalBuffers(a, b, c, d, e); }

    static PixelFormat Format(const Layer& layer) { return LayerFormat(layer); }

private:
    std::unique_ptr<LayerImplement> impl_;
};

using LayerPtr = std::shared_ptr<Layer>;

} // namespace VQ::IP
