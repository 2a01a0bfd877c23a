// A small application-side host over in-memory images, enough to drive the
// skin plug-in without any window: a render scale, the interactive flag, the
// image bounds, and the reduced analysis copy of a current image.
#pragma once
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "app/core/AppHost.h"
#include "skin/SkinPlugin.h"

namespace VQ::Test {

class SkinTestHost : public VQ::Host::App::Host {
public:
    float renderScale = 1.0f;
    bool interactive = true;
    // The image the host shows (not owned); its bounds are the image bounds.
    const VQ::Host::App::Layer* image = nullptr;
    int analysisLoads = 0;
    // The preset folder of the plug-in objects made next.
    static inline std::string presetFolder;
    // Set to make the shared object's construction fail (out of memory).
    static inline bool failSharedObject = false;
    std::string PresetFolder() const
    {
        if (failSharedObject)
            throw std::bad_alloc();
        return presetFolder;
    }

    VQ::IP::Rect GetImageBounds() const { return image ? image->rect : VQ::IP::Rect{0, 0, 0, 0}; }

    // The current image over rect at scale s (nearest sample), 8 bits.
    void LoadAnalysisImage(VQ::Host::App::Layer& layer, const VQ::IP::Rect& rect, float s)
    {
        ++analysisLoads;
        layer.Reset();
        if (!image || !image->data || rect.x1 <= rect.x0 || rect.y1 <= rect.y0 || image->bits != 8)
            return;
        layer.Allocate(rect, 8);
        layer.scale = s;
        for (int32_t y = rect.y0; y < rect.y1; ++y)
            for (int32_t x = rect.x0; x < rect.x1; ++x) {
                const int32_t sx = std::clamp(static_cast<int32_t>(x / s), image->rect.x0, image->rect.x1 - 1);
                const int32_t sy = std::clamp(static_cast<int32_t>(y / s), image->rect.y0, image->rect.y1 - 1);
                std::memcpy(layer.PixelAddress(x, y), image->PixelAddress(sx, sy), 4);
            }
    }
};

using TestSkinPlugin = VQ::Skin::SkinPluginTiled<SkinTestHost, VQ::IP::MaskGetRGB, VQ::Image::Plugin::NoPath>;
using TestSkinPluginAlpha = VQ::Skin::SkinPluginTiled<SkinTestHost, VQ::IP::MaskGetAlpha, VQ::Image::Plugin::NoPath>;

} // namespace VQ::Test
