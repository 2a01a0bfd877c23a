#include "ip/core/ImageView.h"

#include <algorithm>

#include "ip/core/Layer.h"

namespace VQ::IP {

Rect ClipViewRect(const KernelView& view, const Rect& clip)
{
    // 32-bit wrap-around is what the kernels expect of the subtraction.
    auto sub = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); };
    Rect r{sub(view.rect.x0, view.offset.x0), sub(view.rect.y0, view.offset.y0), sub(view.rect.x1, view.offset.x1),
           sub(view.rect.y1, view.offset.y1)};
    if (IsInfinite(r))
        return clip;
    if (IsInfinite(clip))
        return r;
    return {std::max(r.x0, clip.x0), std::max(r.y0, clip.y0), std::min(r.x1, clip.x1), std::min(r.y1, clip.y1)};
}

ImageView ImageView::FromLayer(const Layer& layer)
{
    ImageView v;
    v.rect = *layer.Rect();
    v.data = layer.Data();
    v.stride = static_cast<int64_t>(layer.RowStride());
    return v;
}

} // namespace VQ::IP
