// An application host for viewer tests: its render turns each pixel's
// colours round (alpha kept), read from the same position of the source, so
// a result shows which source pixels it came from, and it records every
// rectangle it was asked to render.
#pragma once
#include <mutex>
#include <vector>

#include "app/core/AppHost.h"

namespace VQ::Testing {

class InvertingHost : public VQ::Host::App::Host {
public:
    using Rect = VQ::IP::Rect;
    using Layer = VQ::Host::App::Layer;

    std::mutex lock;
    std::vector<Rect> renders;

    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&, int) override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            renders.push_back(output.rect);
        }
        Invert(input, output);
    }
    // The render's pixels: colours turned round, alpha kept (8-bit RGBA).
    static void Invert(const Layer& input, Layer& output)
    {
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x) {
                const uint8_t* s = input.PixelAddress(x, y);
                uint8_t* d = output.PixelAddress(x, y);
                d[0] = uint8_t(255 - s[0]), d[1] = uint8_t(255 - s[1]), d[2] = uint8_t(255 - s[2]), d[3] = s[3];
            }
    }
    // The rectangles rendered since the last call.
    std::vector<Rect> TakeRenders()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Rect> r;
        r.swap(renders);
        return r;
    }
};

} // namespace VQ::Testing
