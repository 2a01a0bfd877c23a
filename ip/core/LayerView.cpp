#include "ip/core/LayerView.h"

#include "host/Exception.h"

namespace VQ::IP {

namespace {

// Geometry over another layer's memory.
class ViewImplement : public LayerImplement {
public:
    ViewImplement(const LayerImplement& o, const Rect& r) : order_{0, 1, 2, 3}
    {
        Rect c = r;
        IntersectRect(c, o.rect);
        if (IsEmpty(c) || !o.data)
            c = {o.rect.x0, o.rect.y0, o.rect.x0, o.rect.y0};
        hasMap_ = o.ChannelMap(order_);
        alpha_ = o.HasAlpha();
        float sx = 1, sy = 1;
        o.Scale(sx, sy);
        scaleX_ = sx, scaleY_ = sy;
        bitsPerChannel = o.bitsPerChannel;
        channelCount = o.channelCount;
        channelStride = o.channelStride;
        pixelStride = o.pixelStride;
        rowStride = o.rowStride;
        white = o.white;
        bounds = o.bounds;
        rect = c;
        data = (o.data && !IsEmpty(c)) ? o.data + (static_cast<int64_t>(c.y0) - o.rect.y0) * o.rowStride +
                                             (static_cast<int64_t>(c.x0) - o.rect.x0) * o.pixelStride
                                       : nullptr;
        valid = data != nullptr;
    }
    void AllocateLikeInRect(const LayerImplement&, const Rect&) override { Refuse(); }
    void AllocateLike(const LayerImplement&) override { Refuse(); }
    void Allocate(const Rect&, int, int) override { Refuse(); }
    int AllocateSize(int, int, int) override { Refuse(); }
    bool Crop(const Rect&) override { Refuse(); }
    void ViewOf(const LayerImplement&, const Rect&) override { Refuse(); }
    int Release() override
    {
        data = nullptr;
        valid = 0;
        return 0;
    }
    void Scale(float& x, float& y) const override { x = scaleX_, y = scaleY_; }
    int HasAlpha() const override { return alpha_; }
    bool IsFloat() const override { return bitsPerChannel == 32; }
    void ClearRect(const Rect&) override { Refuse(); }
    void CopyOverlap(const LayerImplement&) override { Refuse(); }
    bool ChannelMap(int32_t map[4]) const override
    {
        for (int i = 0; i < 4; ++i)
            map[i] = order_[i];
        return hasMap_;
    }

private:
    [[noreturn]] static void Refuse() { throw Exception("layer view", "read-only"); }
    int32_t order_[4];
    bool hasMap_ = false;
    int alpha_ = 0;
    float scaleX_ = 1, scaleY_ = 1;
};

} // namespace

LayerPtr MakeLayerView(const Layer& layer, const Rect& r)
{
    return std::make_shared<Layer>(std::make_unique<ViewImplement>(layer.Impl(), r));
}

} // namespace VQ::IP
