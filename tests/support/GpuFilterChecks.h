// What the tests of the filters' device programs share: one PoCL context per
// test program (each program is built once and reused by every case), the
// pixel formats a device render serves, layers filled with a pattern in any
// of them, renders on the CPU, on the device and on the device in tiles, and
// the difference of two results (levels for integer samples, relative for
// float).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ip/core/Filter.h"
#include "ip/core/GpuContext.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"
#include "support/TestLayers.h"

namespace VQ::Test {

// A layer format: bits, white value and the memory positions of R, G, B, A.
struct LayerKind {
    const char* name;
    int bits;
    int white;
    std::array<int32_t, 4> order;
};

// The signed 16-bit format (white 0x4000): a device render brings its
// samples back clamped to -white .. white, where the CPU keeps them up to
// 32767, so only filters whose results stay within white are compared in it.
inline const LayerKind& SignedKind()
{
    static const LayerKind k{"RGBA S16", 16, 0x4000, {0, 1, 2, 3}};
    return k;
}

// 8-bit and float in two channel orders, and the unsigned 16-bit encodings.
inline const std::vector<LayerKind>& DeviceKinds()
{
    static const std::vector<LayerKind> k = {
        {"RGBA 8", 8, 255, {0, 1, 2, 3}},       {"BGRA 8", 8, 255, {2, 1, 0, 3}},
        {"RGBA float", 32, 0, {0, 1, 2, 3}},    {"ARGB float", 32, 0, {1, 2, 3, 0}},
        {"ARGB U15", 16, 0x8000, {1, 2, 3, 0}}, {"RGBA U16", 16, 0xFFFF, {0, 1, 2, 3}},
    };
    return k;
}

// The white of a kind's samples, as a count of levels (1 for float).
inline double WhiteLevels(const LayerKind& k) { return k.bits == 32 ? 1.0 : k.white; }

inline double RawSample(const Layer& l, int32_t x, int32_t y, int c)
{
    const uint8_t* p = l.PixelAddress(x, y) + static_cast<int64_t>(c) * l.ChannelStride();
    if (l.BitsPerChannel() == 8)
        return *p;
    if (l.BitsPerChannel() == 16) {
        if (l.WhiteValue() == 0x4000) {
            int16_t s;
            std::memcpy(&s, p, 2);
            return s;
        }
        uint16_t u;
        std::memcpy(&u, p, 2);
        return u;
    }
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

inline void StoreRaw(const Layer& l, int32_t x, int32_t y, int c, double v)
{
    uint8_t* p = l.PixelAddress(x, y) + static_cast<int64_t>(c) * l.ChannelStride();
    if (l.BitsPerChannel() == 8) {
        *p = static_cast<uint8_t>(v);
    } else if (l.BitsPerChannel() == 16) {
        if (l.WhiteValue() == 0x4000) {
            const int16_t s = static_cast<int16_t>(v);
            std::memcpy(p, &s, 2);
        } else {
            const uint16_t u = static_cast<uint16_t>(v);
            std::memcpy(p, &u, 2);
        }
    } else {
        const float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
    }
}

// A layer of the kind over r whose samples are fn(x, y, channel) in 0..1
// (times the white, rounded, for integer samples).
template <class Fn>
LayerPtr FilledLayer(const LayerKind& k, const Rect& r, Fn fn)
{
    LayerPtr l = MakeMemoryLayer(r, k.bits, k.white, k.order);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const double v = fn(x, y, c);
                StoreRaw(*l, x, y, c, k.bits == 32 ? v : std::lround(v * k.white));
            }
    return l;
}

// A pattern with edges, ramps and noise-like detail, different per channel.
inline double Pattern(int32_t x, int32_t y, int c, int seed = 0)
{
    const uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                       static_cast<uint32_t>(c + 7 * seed) * 83492791u;
    const double noise = static_cast<double>((h >> 8) % 1000) / 1000.0;
    const double edge = ((x / 5 + y / 7 + c) % 2) ? 0.8 : 0.15;
    return 0.5 * edge + 0.5 * noise;
}

// Largest difference of two layers of one kind over r: in levels for integer
// samples, relative to max(1, |a|) for float.
inline double Difference(const Layer& a, const Layer& b, const Rect& r)
{
    double worst = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const double u = RawSample(a, x, y, c), v = RawSample(b, x, y, c);
                const double d = a.BitsPerChannel() == 32 ? std::fabs(u - v) / std::max(1.0, std::fabs(u)) : std::fabs(u - v);
                if (!(d <= worst))
                    worst = std::isnan(d) ? INFINITY : d;
            }
    return worst;
}

inline LayerPtr RenderCpu(const FilterPtr& top, const LayerKind& k, const Rect& r)
{
    MemoryLayerHost h(3);
    LayerPtr t = MakeMemoryLayer(r, k.bits, k.white, k.order);
    FilterBase::RenderCpuInto(*top, h, *t);
    return t;
}

// Renders on the device in tiles of the given size (the whole rect in one
// when the tile is empty), each tile a render of its own into its part of
// one result.
inline LayerPtr RenderDevice(const GPGPUContextPtr& context, const FilterPtr& top, const LayerKind& k, const Rect& r,
                             int32_t tile = 0)
{
    MemoryLayerHost h(3);
    LayerPtr t = MakeMemoryLayer(r, k.bits, k.white, k.order);
    GPGPUContext::ScopedLock lock(context, false);
    GPGPUContext* c = lock.Lock();
    if (tile <= 0) {
        FilterBase::RenderGpuInto(*top, h, c, *t);
        return t;
    }
    for (int32_t y = r.y0; y < r.y1; y += tile)
        for (int32_t x = r.x0; x < r.x1; x += tile) {
            const Rect part{x, y, std::min(x + tile, r.x1), std::min(y + tile, r.y1)};
            LayerPtr piece = MakeMemoryLayer(part, k.bits, k.white, k.order);
            FilterBase::RenderGpuInto(*top, h, c, *piece);
            for (int32_t yy = part.y0; yy < part.y1; ++yy)
                for (int32_t xx = part.x0; xx < part.x1; ++xx)
                    for (int ch = 0; ch < 4; ++ch)
                        StoreRaw(*t, xx, yy, ch, RawSample(*piece, xx, yy, ch));
        }
    return t;
}

// The OpenCL table with a count of the programs the driver is asked to
// compile; a context over it shares the suite's device.
struct CountedBuilds {
    static inline std::atomic<int> builds{0};
    static void* Build(VQ::GPGPU::Host* h, void* d, const void* source, uint64_t length, const char* options,
                       const KernelParam* constants)
    {
        ++builds;
        return VQ::GPGPU::OpenCLDriver().BuildProgram(h, d, source, length, options, constants);
    }
    static const VQ::GPGPU::DriverOps& Table()
    {
        static const VQ::GPGPU::DriverOps ops = [] {
            VQ::GPGPU::DriverOps o = VQ::GPGPU::OpenCLDriver();
            o.BuildProgram = &Build;
            return o;
        }();
        return ops;
    }
};

// One PoCL device for all the cases of a test program, with its settings and
// caches in a folder of its own.
class PoclSuite : public ::testing::Test {
protected:
    struct Shared : VQ::Testing::GpuSettingsHome {
        GPGPUContextPtr context;
    };
    static Shared*& State()
    {
        static Shared* s = nullptr;
        return s;
    }
    static void SetUpTestSuite()
    {
        if (!VQ::Testing::HasCpuDevice())
            return;
        Shared* s = new Shared;
        const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenCLDriver();
        s->context = std::make_shared<GPGPUContext>();
        s->context->host = &s->host;
        s->context->ops = &ops;
        s->context->device = ops.CreateDevice(&s->host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
        // A device failure must fail the test, not fall back unseen.
        s->context->cpuFallback = false;
        State() = s;
    }
    static void TearDownTestSuite()
    {
        delete State();
        State() = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(State() && State()->context->device)
            << "PoCL (pocl-opencl-icd) is not installed: scripts/install-deps.sh installs it";
    }
public:
    static GPGPUContextPtr Context() { return State()->context; }
};

} // namespace VQ::Test
