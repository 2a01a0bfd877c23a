// What the tests of the filters' OpenCL programs share: one PoCL context per
// test program (programs are built once and shared by every case), layers
// in the device formats the GPU run serves, filled with patterns that cover
// each channel's range, renders of one graph on the CPU and on the device,
// and the comparison of the two in each format's own units; and, for the
// families tested from a table of filter cases (GpuFilters below), the run
// of every case in every format, whole and in tiles.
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

#include "gpgpu/DriverOps.h"
#include "ip/core/Filter.h"
#include "ip/core/GpuContext.h"
#include "base/HostServices.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"
#include "support/TestLayers.h"

namespace VQ::Test {

// A layer format: bits per channel, white (0 for float), memory position of
// R, G, B and A, whether the device needs its values converted (the 16-bit
// encodings whose white is not the type's maximum), and the steps a result
// may differ by at least.
struct GpuFormat {
    const char* name;
    int bits;
    int white;
    std::array<int32_t, 4> order;
    bool convert;
    double steps = 1.0;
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

// The sample at memory position m (0..3) of pixel (x, y) as a value with
// white = 1.
inline double SampleAt(const Layer& l, int32_t x, int32_t y, int m)
{
    const uint8_t* p = l.PixelAddress(x, y);
    switch (l.BitsPerChannel()) {
    case 8: return p[m] / 255.0;
    case 16: {
        uint16_t v;
        std::memcpy(&v, p + 2 * m, 2);
        if (l.WhiteValue() == 0x4000)
            return static_cast<int16_t>(v) / 16384.0;
        return v / static_cast<double>(l.WhiteValue());
    }
    default: {
        float f;
        std::memcpy(&f, p + 4 * m, 4);
        return f;
    }
    }
}

// Stores a value with white = 1 at memory position m (integers rounded and
// clamped to 0..white).
inline void StoreSample(const Layer& l, int32_t x, int32_t y, int m, double v)
{
    uint8_t* p = l.PixelAddress(x, y);
    switch (l.BitsPerChannel()) {
    case 8: p[m] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); break;
    case 16: {
        const uint16_t s = static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * l.WhiteValue()));
        std::memcpy(p + 2 * m, &s, 2);
        break;
    }
    default: {
        const float f = static_cast<float>(v);
        std::memcpy(p + 4 * m, &f, 4);
    }
    }
}

// Channel c (0 R .. 3 A) of pixel (x, y) as a value with white = 1.
inline double UnitAt(const Layer& l, const GpuFormat& f, int32_t x, int32_t y, int c)
{
    return SampleAt(l, x, y, f.order[static_cast<size_t>(c)]);
}

// Stores a value with white = 1 in channel c (0 R .. 3 A).
inline void StoreUnit(const Layer& l, const GpuFormat& f, int32_t x, int32_t y, int c, double v)
{
    StoreSample(l, x, y, f.order[static_cast<size_t>(c)], v);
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
// integer layers, relative to max(1, |a|) for float; where, when given, names
// the first place of the largest (channels in the order given).
inline double LayerDifference(const Layer& a, const Layer& b, const Rect& r, const std::array<int32_t, 4>& order,
                              std::string* where = nullptr)
{
    double worst = 0;
    const int bits = a.BitsPerChannel();
    const double w = bits == 8 ? 255.0 : a.WhiteValue();
    for (int32_t y = r.y0; y < r.y1; ++y)
        for (int32_t x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 4; ++c) {
                const int m = order[static_cast<size_t>(c)];
                const double u = SampleAt(a, x, y, m), v = SampleAt(b, x, y, m);
                double d = bits == 32 ? std::fabs(u - v) / std::max(1.0, std::fabs(u)) : std::round(std::fabs(u - v) * w);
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

inline double FormatDifference(const Layer& a, const Layer& b, const GpuFormat& f, const Rect& r,
                               std::string* where = nullptr)
{
    return LayerDifference(a, b, r, f.order, where);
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
    GPGPUContextPtr Context(bool convert = false)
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

    // Whether the suite's plain context holds a built program whose key
    // holds part (any case).
    bool Built(const char* part)
    {
        for (const auto& [key, program] : Context(false)->programs) {
            std::string lower = key;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (program && program->handle && lower.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};


// The table-driven runs of the point, colour and detail programs: every case
// in every format of kFormats, whole over odd sizes and in tiles, against
// the CPU render as this processor runs it and the generic build, all on
// the suite's plain context (white-0x8000 layers are converted on the host).
//
// Tolerances: 8-bit and 16-bit within one step (the device works in float
// and rounds once where the CPU build may truncate a term); float within
// 1e-5 relative, or what a case states.
namespace GpuFilters {

using namespace VQ::IP;
using VQ::Test::MakeMemoryLayer;
using VQ::Test::MemoryLayerHost;
using Format = GpuFormat;

// Signed 16-bit layers (white 0x4000) carry values from -2 to almost +2 x
// white, as the processor's kernels keep them. The white-0x8000 layers
// are held converted to another 16-bit form and back, each conversion
// rounding; measured, a result moves by up to three of the layer's steps
// (1e-4 of white).
inline const Format kFormats[] = {
    {"Rgba8", 8, 255, kRgba, false},       {"RgbaF", 32, 0, kRgba, false},
    {"Bgra8", 8, 255, kBgra, false},       {"RgbaU16", 16, 65535, kRgba, false},
    {"BgraU15", 16, 0x8000, kBgra, false, 3.0}, {"RgbaS16", 16, 0x4000, kRgba, false},
};
static_assert(sizeof kFormats / sizeof kFormats[0] == 6, "CheckTiled names the signed format by its place");

// A sample at memory position c in units of white, and stored.
inline double Get(const Layer& l, int32_t x, int32_t y, int c) { return SampleAt(l, x, y, c); }
inline void Put(const Layer& l, int32_t x, int32_t y, int c, double v)
{
    if (l.BitsPerChannel() == 16 && l.WhiteValue() == 0x4000) {
        const int16_t s = static_cast<int16_t>(std::lround(std::clamp(v * 16384.0, -32768.0, 32767.0)));
        std::memcpy(l.PixelAddress(x, y) + 2 * c, &s, 2);
        return;
    }
    StoreSample(l, x, y, c, v);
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
inline double Worst(const Layer& want, const Layer& got, const Rect& r) { return LayerDifference(want, got, r, kRgba); }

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
    // Whether an 8-bit render is held to the generic build too (not where
    // the device follows the vector builds' own 8-bit arithmetic).
    bool genericEightBit = true;
};

class GpuFilterTest : public VQ::Test::GpuFilterTest {
protected:
    using VQ::Test::GpuFilterTest::RenderCpu;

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
        GPGPUContext::ScopedLock lock(Context(false), false);
        FilterBase::RenderGpuInto(*g, h, lock.Lock(), target);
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
        const bool genericToo = !k.fused && (f.bits != 8 || k.genericEightBit);
        if (genericToo)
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
        if (genericToo) {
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

} // namespace GpuFilters

} // namespace VQ::Test
