// What the GPU filter tests share: the device pixel formats the OpenCL
// back end serves (8-bit in two channel orders, unsigned 16-bit with white
// 65535 and 0x8000, signed 16-bit with white 0x4000, float),
// scrambled source layers, a table of filter cases, and a fixture with one
// PoCL device per test program (its programs are built once) that renders a
// case on the CPU and on the device, whole or in tiles, and compares.
//
// Tolerances: 8-bit and 16-bit within one step (the device works in float
// and rounds once where the CPU build may truncate a term); float within
// 1e-5 relative, or what a case states.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ip/core/GpuContext.h"
#include "ip/core/HostServices.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"
#include "support/TestLayers.h"

namespace VQ::Test::GpuFilters {

using namespace VQ::IP;
using VQ::Test::MakeMemoryLayer;
using VQ::Test::MemoryLayerHost;
using VQ::Testing::ScopedEnv;
using VQ::Testing::TempFolder;

// A device pixel format as the tests lay it out in host memory.
struct Format {
    const char* name;
    int bits;
    int white;
    std::array<int32_t, 4> order;
    // Steps a result may differ by at least: the device holds white-0x8000
    // layers converted to another 16-bit form and back, each conversion
    // rounding; measured, a result moves by up to three of the layer's
    // steps (1e-4 of white).
    double steps = 1.0;
};
// Signed 16-bit layers (white 0x4000) carry values from -2 to almost +2 x
// white, as the processor's kernels keep them.
const Format kFormats[] = {
    {"Rgba8", 8, 255, {0, 1, 2, 3}},
    {"RgbaF", 32, 0, {0, 1, 2, 3}},
    {"Bgra8", 8, 255, {2, 1, 0, 3}},
    {"RgbaU16", 16, 65535, {0, 1, 2, 3}},
    {"BgraU15", 16, 0x8000, {2, 1, 0, 3}, 3.0},
    {"RgbaS16", 16, 0x4000, {0, 1, 2, 3}},
};
static_assert(sizeof kFormats / sizeof kFormats[0] == 6, "CheckTiled names the signed format by its place");

// A sample at channel c (memory position) in units of white.
inline double Get(const Layer& l, int32_t x, int32_t y, int c)
{
    const uint8_t* p = l.PixelAddress(x, y);
    switch (l.BitsPerChannel()) {
    case 8: return p[c] / 255.0;
    case 16: {
        uint16_t v;
        std::memcpy(&v, p + 2 * c, 2);
        if (l.WhiteValue() == 0x4000)
            return static_cast<int16_t>(v) / 16384.0;
        return v / static_cast<double>(l.WhiteValue());
    }
    default: {
        float f;
        std::memcpy(&f, p + 4 * c, 4);
        return f;
    }
    }
}

// A sample in the layer's own steps (levels for integers).
inline double Steps(const Layer& l, int32_t x, int32_t y, int c)
{
    const double v = Get(l, x, y, c);
    return l.BitsPerChannel() == 8 ? v * 255.0 : l.BitsPerChannel() == 16 ? v * l.WhiteValue() : v;
}

inline void Put(const Layer& l, int32_t x, int32_t y, int c, double v)
{
    uint8_t* p = l.PixelAddress(x, y);
    switch (l.BitsPerChannel()) {
    case 8: p[c] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); break;
    case 16: {
        if (l.WhiteValue() == 0x4000) {
            const int16_t s = static_cast<int16_t>(std::lround(std::clamp(v * 16384.0, -32768.0, 32767.0)));
            std::memcpy(p + 2 * c, &s, 2);
            break;
        }
        const uint16_t s = static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * l.WhiteValue()));
        std::memcpy(p + 2 * c, &s, 2);
        break;
    }
    default: {
        const float f = static_cast<float>(v);
        std::memcpy(p + 4 * c, &f, 4);
    }
    }
}

// A scrambled pattern over 0..1 (float layers also get a few values beyond
// it, signed 16-bit layers a third of theirs over -2..+2), different per
// seed, so neighbourhoods hold real medians.
inline LayerPtr Source(const Rect& r, const Format& f, int seed, double gain = 1.0)
{
    LayerPtr l = MakeMemoryLayer(r, f.bits, f.white, f.order);
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                             static_cast<uint32_t>(c) * 83492791u ^ static_cast<uint32_t>(seed) * 2654435761u;
                h ^= h >> 16;
                h *= 0x7feb352du;
                h ^= h >> 15;
                h *= 0x846ca68bu;
                h ^= h >> 16;
                double v = (h & 0xffff) / 65535.0;
                if (f.bits == 32 && (h >> 16) % 29 == 0)
                    v = v * 3.0 - 1.0;
                if (f.white == 0x4000 && (h >> 16) % 3 == 0)
                    v = v * 4.0 - 2.0;
                Put(*l, x, y, c, v * gain);
            }
    return l;
}

// Largest difference over r: steps for integer layers, relative to
// max(1, |want|) for float.
inline double Worst(const Layer& want, const Layer& got, const Rect& r)
{
    double worst = 0;
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const double w = Steps(want, x, y, c), g = Steps(got, x, y, c);
                if (std::isnan(w) && std::isnan(g))
                    continue;
                const double d = want.BitsPerChannel() == 32 ? std::fabs(w - g) / std::max(1.0, std::fabs(w))
                                                             : std::fabs(w - g);
                worst = std::max(worst, std::isnan(d) ? 1e30 : d);
            }
    return worst;
}

using Sources = std::vector<FilterPtr>;

struct FilterCase {
    const char* what;
    int inputs;
    // What the device must have built: a part of a program key.
    const char* program;
    std::function<FilterPtr(const Sources&)> make;
    double floatTolerance = 1e-5;
    // Members of the fused group the top node forms (0: not checked).
    size_t fused = 0;
    // Per input, a factor on the source pattern (1 when not given).
    std::vector<double> gains = {};
    // Steps an integer result may differ by.
    double steps = 1.0;
    // Sources cover only the middle of the render (about half of it each
    // way), so that the render reaches beyond the graph's bounds.
    bool smallSources = false;
    // Whether the render of this processor's vector builds is a reference
    // too (not where their arithmetic differs from the generic build's by
    // more than a step).
    bool vectorReference = true;
    // Whether the case runs on signed 16-bit layers too. The device holds
    // them as floats, so a kernel that decides by its images' channel type
    // takes them for float layers: where the CPU build's arithmetic for the
    // signed depth differs from its float arithmetic (a floor in the depth's
    // own steps, a limit at the largest sample), the device follows the
    // float build.
    bool signedLayers = true;
};

class GpuFilterTest : public ::testing::Test {
protected:
    struct Shared {
        TempFolder folder;
        ScopedEnv data{"XDG_DATA_HOME", (folder.Path() + "/data").c_str()};
        ScopedEnv dataOverride{"VELURA_LOCAL_DATA_DIR", (folder.Path() + "/data").c_str()};
        ScopedEnv cache{"XDG_CACHE_HOME", (folder.Path() + "/cache").c_str()};
        VQ::Testing::PlainHost host;
        GPGPUContextPtr context = std::make_shared<GPGPUContext>();
        Shared()
        {
            const VQ::GPGPU::DriverOps& ops = VQ::GPGPU::OpenCLDriver();
            context->host = &host;
            context->ops = &ops;
            context->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
        }
    };
    // One device for the whole program: its programs are built once.
    static void SetUpTestSuite()
    {
        if (VQ::Testing::HasCpuDevice())
            shared = new Shared;
    }
    static void TearDownTestSuite()
    {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(shared) << "PoCL (pocl-opencl-icd) is not installed: scripts/install-deps.sh installs it";
        ASSERT_TRUE(shared->context->device);
    }
    inline static Shared* shared = nullptr;
    GPGPUContext* Context() { return shared->context.get(); }

    // The CPU render of the case over target's rect, in the builds a
    // feature word chooses (0: the generic build).
    void RenderCpu(const FilterCase& k, const std::vector<LayerPtr>& in, Layer& target, VQ::CpuFeatures features)
    {
        VQ::Testing::ScopedCpuFeatures builds(features);
        Sources s;
        for (const LayerPtr& l : in)
            s.push_back(std::make_shared<FilterLayer>(l.get()));
        FilterPtr g = k.make(s);
        MemoryLayerHost h(2);
        FilterBase::RenderCpuInto(*g, h, target);
    }
    void RenderGpu(const FilterPtr& g, Layer& target)
    {
        MemoryLayerHost h(2);
        GPGPUContext::ScopedLock lock(shared->context, false);
        FilterBase::RenderGpuInto(*g, h, lock.Lock(), target);
    }
    bool Built(const char* part)
    {
        for (const auto& [key, program] : Context()->programs) {
            std::string lower = key;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (program && program->handle && lower.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    void Check(const FilterCase& k, const Format& f, const Rect& r, const Rect& tile)
    {
        SCOPED_TRACE(std::string(k.what) + " " + f.name + " " + std::to_string(r.x1 - r.x0) + "x" +
                     std::to_string(r.y1 - r.y0) + (tile.x1 - tile.x0 < r.x1 - r.x0 ? " tiled" : ""));
        Rect sr = r;
        if (k.smallSources) {
            const int32_t w = r.x1 - r.x0, h = r.y1 - r.y0;
            sr = {r.x0 + w / 4, r.y0 + h / 4, r.x0 + w / 4 + (w + 1) / 2, r.y0 + h / 4 + (h + 1) / 2};
        }
        std::vector<LayerPtr> in;
        for (int i = 0; i < k.inputs; ++i)
            in.push_back(Source(sr, f, i + 1, static_cast<size_t>(i) < k.gains.size() ? k.gains[static_cast<size_t>(i)] : 1.0));
        // The reference is the CPU render as this processor runs it (its
        // vector builds round to nearest, as the device does); a single
        // filter is also held to the generic build. A chain is not: where the
        // generic build truncates a stored intermediate, the step is carried
        // on by the steeper maps after it.
        LayerPtr want = MakeMemoryLayer(r, f.bits, f.white, f.order);
        RenderCpu(k, in, *want, VQ::GetCpuFeatures());
        LayerPtr generic = MakeMemoryLayer(r, f.bits, f.white, f.order);
        if (!k.fused)
            RenderCpu(k, in, *generic, 0);
        Sources s;
        for (const LayerPtr& l : in)
            s.push_back(std::make_shared<FilterLayer>(l.get()));
        FilterPtr g = k.make(s);
        LayerPtr got = MakeMemoryLayer(r, f.bits, f.white, f.order);
        for (int32_t y = r.y0; y < r.y1; y += tile.y1 - tile.y0)
            for (int32_t x = r.x0; x < r.x1; x += tile.x1 - tile.x0) {
                const Rect t{x, y, std::min(r.x1, x + tile.x1 - tile.x0), std::min(r.y1, y + tile.y1 - tile.y0)};
                LayerPtr part = MakeMemoryLayer(t, f.bits, f.white, f.order);
                RenderGpu(g, *part);
                for (int32_t v = t.y0; v < t.y1; ++v)
                    std::memcpy(got->PixelAddress(t.x0, v), part->PixelAddress(t.x0, v),
                                static_cast<size_t>(t.x1 - t.x0) * static_cast<size_t>(f.bits / 2));
            }
        EXPECT_FALSE(Context()->GpuFailed());
        if (k.fused) {
            EXPECT_EQ(g->fusedNodes.size(), k.fused);
        }
        // An extension is made only where the render reaches beyond the
        // sources.
        if (!(k.smallSources && sr.x0 == r.x0 && sr.x1 == r.x1 && sr.y0 == r.y0 && sr.y1 == r.y1)) {
            EXPECT_TRUE(Built(k.program)) << "no program built for " << k.program;
        }
        const double tolerance = f.bits == 32 ? k.floatTolerance : std::max(k.steps, f.steps);
        if (k.vectorReference) {
            EXPECT_LE(Worst(*want, *got, r), tolerance);
        }
        if (!k.fused) {
            EXPECT_LE(Worst(*generic, *got, r), tolerance) << "against the generic build";
        }
    }

    // Every case in every format over odd sizes: one pixel, a small odd
    // block, a single long row.
    void CheckEveryFormat(const std::vector<FilterCase>& cases)
    {
        const Rect sizes[] = {{0, 0, 1, 1}, {5, -2, 12, 1}, {0, 0, 1000, 1}};
        for (const FilterCase& k : cases)
            for (const Format& f : kFormats)
                for (const Rect& r : sizes)
                    if (f.white != 0x4000 || k.signedLayers)
                        Check(k, f, r, r);
    }
    // Every case rendered in tiles whose neighbourhoods reach into each
    // other, 8-bit, float and signed 16-bit.
    void CheckTiled(const std::vector<FilterCase>& cases)
    {
        const Rect r{-3, 4, 20, 17};
        for (const FilterCase& k : cases)
            for (const Format& f : {kFormats[0], kFormats[1], kFormats[5]})
                if (f.white != 0x4000 || k.signedLayers)
                    Check(k, f, r, {0, 0, 8, 5});
    }
};

} // namespace VQ::Test::GpuFilters
