#include "ps/PreviewDraw.h"

#include <algorithm>

#include "ps/ImageModes.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

namespace VQ::Host::PS {

namespace {
constexpr int32_t kTile = 256;

uint8_t* At(const Layer& l, int32_t top, int32_t left)
{
    return l.data + (int64_t(top) - l.rect.y0) * l.rowStride + (int64_t(left) - l.rect.x0) * l.colBytes;
}
} // namespace

void DrawPreviewPixels(Host& host, VRect& view, const VRect& region, const VRect& destination, const Layer& shown,
                       const Layer& selection, void* platformContext, const SetOriginFn& setOrigin)
{
    FilterRecord* f = host.filterRecord;
    auto display = f ? reinterpret_cast<DisplayPixelsProc>(f->displayPixels) : nullptr;
    if (!display || !shown.data || IsEmptyRect(region)) {
        view.bottom = view.top;
        view.right = view.left;
        return;
    }
    PSPixelMap map = shown.PixelMap();
    map.bounds = region;
    map.baseAddr = At(shown, region.top, region.left);
    PSPixelMask masks[2]{};
    int count = 0;
    // The selection is read at 8 bits for the preview whatever the
    // document's depth, one byte per pixel.
    if (selection.data && selection.bits == 8)
        masks[count++] = {nullptr, At(selection, region.top, region.left), selection.rowStride, selection.colBytes, 0};
    const int32_t colour = ModeColourPlanes(shown.mode, shown.planes);
    if (shown.planes > colour) {
        masks[count++] = {nullptr, static_cast<uint8_t*>(map.baseAddr) + int64_t(colour) * shown.planeBytes,
                          map.rowBytes, map.colBytes, 0};
    }
    if (count == 2)
        masks[0].next = &masks[1];
    map.masks = count ? masks : nullptr;

    HostCallLock::Guard guard(&host.lock);
    view = destination;
    if (!host.IsHiDpi() || !setOrigin) {
        VRect source = region;
        display(&map, &source, destination.top, destination.left, platformContext);
        return;
    }
    for (int32_t row = region.top; row < region.bottom; row += kTile) {
        for (int32_t column = region.left; column < region.right; column += kTile) {
            VRect tile{row, column, std::min(row + kTile, region.bottom), std::min(column + kTile, region.right)};
            PSPixelMap part = map;
            PSPixelMask partMasks[2] = {masks[0], masks[1]};
            part.bounds = tile;
            part.baseAddr = At(shown, row, column);
            for (int i = 0; i < count; ++i) {
                const int64_t dy = row - region.top, dx = column - region.left;
                partMasks[i].maskData = static_cast<uint8_t*>(masks[i].maskData) + dy * masks[i].rowBytes +
                                        dx * masks[i].colBytes;
            }
            if (count == 2)
                partMasks[0].next = &partMasks[1];
            part.masks = count ? partMasks : nullptr;
            const VPoint before =
                setOrigin(destination.left + column - region.left, destination.top + row - region.top);
            display(&part, &tile, 0, 0, platformContext);
            setOrigin(before.h, before.v);
        }
    }
}

} // namespace VQ::Host::PS
