// Test fixtures: an application host with counters, layers in any of the
// fifteen kernel formats, and small graph nodes.
#pragma once
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "ip/core/Filter.h"
#include "ip/core/HostWrapper.h"

namespace VQ::Test {

using namespace VQ::IP;

// An application host whose wrapper counts the layers it allocates.
struct TestHost {
    VQ::Host::App::Host app;
    HostWrapper<VQ::Host::App::Host> wrapper{app};
    explicit TestHost(uint64_t threads = 0) { app.threadCount.store(threads); }
    VQ::IP::Host& host() { return wrapper; }
};

// A LayerImplement over owned memory in any depth, white and channel order,
// as a host like the image editor would hand over.
class MemoryLayer : public LayerImplement {
public:
    // order: memory position of R, G, B, A.
    MemoryLayer(const Rect& r, int bits, int white, std::array<int32_t, 4> order = {0, 1, 2, 3}, int channels = 4,
                bool bottomUp = false);
    void AllocateLikeInRect(const LayerImplement& other, const Rect& r) override;
    void AllocateLike(const LayerImplement& other) override { AllocateLikeInRect(other, other.rect); }
    void Allocate(const Rect& r, int bits, int channels) override;
    int AllocateSize(int w, int h, int bits) override
    {
        Allocate({0, 0, w, h}, bits, 4);
        return valid;
    }
    bool Crop(const Rect& r) override;
    void ViewOf(const LayerImplement& other, const Rect& r) override;
    int Release() override;
    void Scale(float& x, float& y) const override { x = y = 1.0f; }
    int HasAlpha() const override { return 1; }
    bool IsBottomUp() const override { return bottomUp_; }
    bool IsFloat() const override { return bitsPerChannel == 32; }
    void ClearRect(const Rect& r) override;
    void CopyOverlap(const LayerImplement& other) override;
    bool ChannelMap(int32_t map[4]) const override
    {
        std::memcpy(map, order_.data(), sizeof(int32_t) * 4);
        return true;
    }

private:
    // A layer allocated like another, or viewing it, has its channel order
    // and row direction.
    void TakeLayout(const LayerImplement& other);
    std::vector<uint8_t> memory_;
    std::array<int32_t, 4> order_;
    bool bottomUp_;
};

LayerPtr MakeMemoryLayer(const Rect& r, int bits, int white, std::array<int32_t, 4> order = {0, 1, 2, 3},
                         int channels = 4, bool bottomUp = false);

// An application layer of the given size, filled by fn(x, y, channel).
template <class Fn>
std::unique_ptr<VQ::Host::App::Layer> MakeAppLayer(VQ::Host::App::Host& host, const Rect& r, int bits, Fn fn)
{
    auto l = std::make_unique<VQ::Host::App::Layer>(&host);
    l->Allocate(r, bits);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                uint8_t* p = l->PixelAddress(x, y) + c * (bits / 8);
                double v = fn(x, y, c);
                if (bits == 8)
                    *p = static_cast<uint8_t>(v);
                else if (bits == 16) {
                    uint16_t s = static_cast<uint16_t>(v);
                    std::memcpy(p, &s, 2);
                } else {
                    float f = static_cast<float>(v);
                    std::memcpy(p, &f, 4);
                }
            }
    return l;
}

// Channel c of pixel (x, y) of an 8-bit layer.
inline uint8_t At8(const Layer& l, int32_t x, int32_t y, int c) { return l.PixelAddress(x, y)[c]; }

// Bytes of two layers over rect r compare equal.
bool SamePixels(const Layer& a, const Layer& b, const Rect& r);

// A stand-in input for tests of a node's parameters, names and graph answers:
// nodes refuse to be built over nothing.
inline FilterPtr Blank() { return std::make_shared<ClearFilter>(); }

} // namespace VQ::Test
