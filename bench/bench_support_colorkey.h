// 24-megapixel RGBA layers of the application host for the colour-key and
// mask benchmarks.
#pragma once
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "app/core/AppHost.h"
#include "ip/core/HostWrapper.h"

namespace VQ::Bench {

// Sets up a host with a chosen thread count and fills wrapped test layers of kWidth by kHeight for
// it. MakeBenchLayer allocates the application's layer, writes its pixels from sines of position
// and seed, and wraps it last.
inline const int kWidth = kW, kHeight = kH;

// wrapper is built from app, so app has to stay declared first.
struct BenchHost {
    VQ::Host::App::Host app;
    VQ::IP::HostWrapper<VQ::Host::App::Host> wrapper{app};
    explicit BenchHost(uint64_t threads) { app.threadCount.store(threads); }
};

// Members are destroyed in reverse order, so layer goes before the app layer it was wrapped from.
struct BenchLayer {
    std::unique_ptr<VQ::Host::App::Layer> app;
    VQ::IP::LayerPtr layer;
};

// A skin-like pattern: smooth colours around a skin tone, a varying alpha.
inline BenchLayer MakeBenchLayer(BenchHost& h, int bits, int seed)
{
    BenchLayer b;
    b.app = std::make_unique<VQ::Host::App::Layer>(&h.app);
    b.app->Allocate({0, 0, kWidth, kHeight}, bits);
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = b.app->PixelAddress(0, y);
        for (int32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                // Alpha spans 0 to 1 and colour 0.25 to 0.85, so v * 255 fits a byte: 0.85 gives
                // 216.
                double v = c == 3 ? 0.5 + 0.5 * std::sin(0.001 * (x + y) + seed)
                                  : 0.55 + 0.3 * std::sin(0.0037 * x * (c + 1) + 0.0023 * y + seed + c);
                if (bits == 8)
                    row[x * 4 + c] = static_cast<uint8_t>(v * 255);
                else {
                    // Any depth but 8 is written as four-byte floats, 16 bytes a pixel.
                    float f = static_cast<float>(v);
                    std::memcpy(row + (x * 4 + c) * 4, &f, 4);
                }
            }
    }
    b.layer = h.wrapper.WrapLayer(b.app.get());
    return b;
}


} // namespace VQ::Bench
