// What the tests of the filters' OpenCL programs share: one PoCL context per
// test program (programs are built once and shared by every case), layers
// in the device formats the GPU run serves, filled with patterns that cover
// each channel's range, renders of one graph on the CPU and on the device,
// and the comparison of the two in each format's own units.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "gpgpu/DriverOps.h"
#include "ip/core/Filter.h"
#include "ip/core/GpuContext.h"
#include "ip/core/HostServices.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"
#include "support/TestLayers.h"

namespace VQ::Test {

// A layer format: bits per channel, white (0 for float), memory position of
// R, G, B and A, and whether the device needs its values converted (the
// 16-bit encodings whose white is not the type's maximum).
struct GpuFormat {
    const char* name;
    int bits;
    int white;
    std::array<int32_t, 4> order;
    bool convert;
};

inline const std::array<int32_t, 4> kRgba{0, 1, 2, 3}, kBgra{2, 1, 0, 3}, kArgb{1, 2, 3, 0}, kAbgr{3, 2, 1, 0};

// The fifteen kernel formats, all of which the device run serves: 8-bit and
// float in every order and 16 bits with white 65535 as the device keeps
// them; signed 16-bit (white 0x4000) and 15-bit (white 0x8000) through
// converted values. The first entries are the ones the smaller cases take.
inline const std::vector<GpuFormat>& GpuFormats()
{
    static const std::vector<GpuFormat> f = {
        {"Rgba8", 8, 255, kRgba, false},      {"Bgra8", 8, 255, kBgra, false},
        {"Argb8", 8, 255, kArgb, false},      {"RgbaF", 32, 0, kRgba, false},
        {"BgraF", 32, 0, kBgra, false},       {"RgbaU16", 16, 65535, kRgba, false},
        {"ArgbS16", 16, 0x4000, kArgb, true}, {"BgraU15", 16, 0x8000, kBgra, true},
        {"Abgr8", 8, 255, kAbgr, false},      {"AbgrF", 32, 0, kAbgr, false},
        {"AbgrS16", 16, 0x4000, kAbgr, true}, {"RgbaS16", 16, 0x4000, kRgba, true},
        {"ArgbU15", 16, 0x8000, kArgb, true}, {"ArgbF", 32, 0, kArgb, false},
        {"BgraS16", 16, 0x4000, kBgra, true},
    };
    return f;
}

// Channel c (0 R .. 3 A) of pixel (x, y) as a value with white = 1.
inline double UnitAt(const Layer& l, const GpuFormat& f, int32_t x, int32_t y, int c)
{
    const uint8_t* p = l.PixelAddress(x, y) + f.order[static_cast<size_t>(c)] * (f.bits / 8);
    if (f.bits == 32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (f.bits == 8)
        return *p / 255.0;
    if (f.white == 0x4000) {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v / 16384.0;
    }
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v / static_cast<double>(f.white);
}

// Stores a value with white = 1 (integers rounded and clamped to 0..white).
inline void StoreUnit(const Layer& l, const GpuFormat& f, int32_t x, int32_t y, int c, double v)
{
    uint8_t* p = l.PixelAddress(x, y) + f.order[static_cast<size_t>(c)] * (f.bits / 8);
    if (f.bits == 32) {
        const float s = static_cast<float>(v);
        std::memcpy(p, &s, 4);
        return;
    }
    const double w = f.bits == 8 ? 255.0 : f.white;
    const long k = std::lround(std::clamp(v, 0.0, 1.0) * w);
    if (f.bits == 8) {
        *p = static_cast<uint8_t>(k);
    } else if (f.white == 0x4000) {
        const int16_t s = static_cast<int16_t>(k);
        std::memcpy(p, &s, 2);
    } else {
        const uint16_t s = static_cast<uint16_t>(k);
        std::memcpy(p, &s, 2);
    }
}

inline LayerPtr FormatLayer(const Rect& r, const GpuFormat& f)
{
    return MakeMemoryLayer(r, f.bits, f.bits == 8 ? 255 : f.white, f.order);
}

// A layer whose channels run through the whole range in steps that differ by
// channel and seed; fn, when given, replaces the pattern.
inline LayerPtr PatternLayerIn(const Rect& r, const GpuFormat& f, int seed,
                               const std::function<double(int32_t, int32_t, int)>& fn = {})
{
    LayerPtr l = FormatLayer(r, f);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c)
                StoreUnit(*l, f, x, y, c,
                          fn ? fn(x, y, c) : ((x * 37 + y * 91 + c * 53 + seed * 29) % 256) / 255.0);
    return l;
}

// The largest difference of two layers over r: in stored levels for
// integer formats, relative to max(1, |a|) for float.
inline double FormatDifference(const Layer& a, const Layer& b, const GpuFormat& f, const Rect& r,
                               std::string* where = nullptr)
{
    double worst = 0;
    const double w = f.bits == 8 ? 255.0 : f.white;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const double u = UnitAt(a, f, x, y, c), v = UnitAt(b, f, x, y, c);
                double d = f.bits == 32 ? std::fabs(u - v) / std::max(1.0, std::fabs(u))
                                        : std::round(std::fabs(u - v) * w);
                if (std::isnan(u) != std::isnan(v))
                    d = 1e9;
                else if (std::isnan(u))
                    d = 0;
                if (d > worst) {
                    worst = d;
                    if (where)
                        *where = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                                 std::to_string(c) + ": " + std::to_string(u) + " vs " + std::to_string(v);
                }
            }
    return worst;
}

// Each converted format is a build of its own of every program it meets (its
// layout and white go in as definitions), and PoCL compiles each kernel again
// per launch geometry: the larger tables run every program in the native
// formats and a few programs in the converted ones.

// The tolerance of a device render: a level for integers, 1e-5 relative for
// float.
inline double Tolerance(const GpuFormat& f) { return f.bits == 32 ? 1e-5 : 1.0; }

// One PoCL context for a whole test program, with a switch for converted
// formats. Device failures are not hidden by a CPU fall-back.
class GpuFilterTest : public VQ::Testing::OpenCLTest {
protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() { Contexts().clear(); }

    static std::vector<GPGPUContextPtr>& Contexts()
    {
        static std::vector<GPGPUContextPtr> c;
        return c;
    }
    static VQ::Testing::PlainHost& SharedHost()
    {
        static VQ::Testing::PlainHost h;
        return h;
    }

    // The context of the suite; convert: one that converts values of the
    // 16-bit encodings on the device.
    GPGPUContextPtr Context(bool convert)
    {
        auto& all = Contexts();
        if (all.empty()) {
            for (bool c : {false, true}) {
                auto context = std::make_shared<GPGPUContext>();
                context->host = &SharedHost();
                context->ops = &ops;
                context->device = ops.CreateDevice(&SharedHost(), nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
                context->convertFormats = c;
                context->cpuFallback = false;
                all.push_back(context);
            }
        }
        return all[convert ? 1 : 0];
    }

    // The reference: the generic build, whose arithmetic the programs follow
    // (the instruction-set builds round to nearest even, a level away).
    static LayerPtr RenderCpu(const FilterPtr& top, const Rect& r, const GpuFormat& f)
    {
        VQ::Testing::ScopedCpuFeatures generic(0);
        MemoryLayerHost h(2);
        LayerPtr t = FormatLayer(r, f);
        FilterBase::RenderCpuInto(*top, h, *t);
        return t;
    }

    LayerPtr RenderDevice(const FilterPtr& top, const Rect& r, const GpuFormat& f)
    {
        MemoryLayerHost h(2);
        LayerPtr t = FormatLayer(r, f);
        GPGPUContext::ScopedLock lock(Context(f.convert), false);
        FilterBase::RenderGpuInto(*top, h, lock.Lock(), *t);
        return t;
    }
};

} // namespace VQ::Test
