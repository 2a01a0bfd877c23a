#include "ui/SkinUI.h"

#include <algorithm>

namespace VQ::Host::Param {

ThumbnailGeometry FitThumbnail(int64_t imageWidth, int64_t imageHeight)
{
    ThumbnailGeometry g;
    if (imageWidth <= 0 || imageHeight <= 0)
        return g;
    // Sides are worked in integers: a float scale times the width can fall a
    // pixel short of the box, and a very long image must not give a side of 0.
    const int64_t longSide = std::max(imageWidth, imageHeight);
    auto fit = [longSide](int64_t side, int box) {
        return static_cast<int>(std::max<int64_t>(1, side * box / longSide));
    };
    g.scale = static_cast<float>(double(kThumbnailSide) / double(longSide));
    g.width = fit(imageWidth, kThumbnailSide);
    g.height = fit(imageHeight, kThumbnailSide);
    const int longThumb = std::max(g.width, g.height);
    g.smallWidth = static_cast<int>(std::max<int64_t>(1, int64_t(g.width) * kSmallIconSide / longThumb));
    g.smallHeight = static_cast<int>(std::max<int64_t>(1, int64_t(g.height) * kSmallIconSide / longThumb));
    return g;
}

SnapshotButtonState SnapshotButtonRule(int slot, bool slotStored)
{
    SnapshotButtonState s;
    s.save = slot >= 1 && slot <= 3;
    s.view = s.load = s.save && slotStored;
    return s;
}

} // namespace VQ::Host::Param
