// The OpenCL programs of the balance and point colour filters on PoCL
// against the CPU render of the same graph, alone and fused.
#include <gtest/gtest.h>

#include "ip/colour/AutoBalanceFilter.h"
#include "ip/colour/BalanceFilter.h"
#include "ip/colour/BrightnessContrastFilter.h"
#include "ip/colour/EdgesFilter.h"
#include "ip/colour/HSVCCFilter.h"
#include "ip/colour/RampFilter.h"
#include "ip/colour/TintFilter.h"
#include "ip/core/ExtendFilter.h"
#include "ip/detail/SharpenFilter.h"
#include "gpgpu/OpenCLDevice.h"
#include "support/GpuFilterCompare.h"

namespace {

using namespace VQ::IP;
using namespace VQ::Test::GpuFilters;
using VQ::Test::FormatLayer;
using VQ::Test::GpuFormat;
using VQ::Test::kArgb;
using VQ::Test::kBgra;
using VQ::Test::kRgba;

template <class T, class... A>
FilterPtr Make(A&&... a)
{
    return std::make_shared<T>(std::forward<A>(a)...);
}

// A histogram with its mass spread over the middle levels.
Histogram256 MiddleHeavy()
{
    Histogram256 h;
    for (int i = 0; i < 256; ++i) {
        h.bins[i] = static_cast<uint32_t>(1 + (i > 40 && i < 200 ? 20 : 0));
        h.count += h.bins[i];
    }
    return h;
}

TintParams Tints(int mode)
{
    TintParams t;
    const float amounts[4] = {0.1f, 0.35f, 0.6f, 0.9f};
    const float colours[4][3] = {{0.1f, 0.0f, 0.3f}, {0.8f, 0.2f, 0.1f}, {0.2f, 0.9f, 0.4f}, {1.0f, 1.0f, 0.7f}};
    for (int i = 0; i < 4; ++i) {
        t.amount[i] = amounts[i];
        for (int c = 0; c < 3; ++c)
            t.color[i][c] = colours[i][c];
    }
    t.mode = mode;
    return t;
}

RampFilter::Params Ramp(bool solid)
{
    RampFilter::Params p{0.3f, 0.7f, {0.9f, 0.1f, 0.2f}, {0.2f, 0.8f, 0.1f}, {0.1f, 0.3f, 0.9f}, {1.0f, 1.0f, 0.0f},
                         {-2.0f, 0.5f}, {11.0f, 3.0f}};
    if (solid)
        for (float* c : {p.color2, p.color3, p.color4})
            for (int i = 0; i < 3; ++i)
                c[i] = p.color1[i];
    return p;
}

std::vector<FilterCase> Cases()
{
    return {
        {"balance", 1, "balance", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.1f, 0.8f, -0.1f, 1.2f, 1.0f, false); }},
        {"balance clamp", 1, "balanceclamp", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.1f, 0.8f, -0.1f, 1.2f, 1.0f, true); }},
        {"balance gamma", 1, "balancegamma", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.0f, 0.9f, 0.05f, 1.1f, 2.2f, false); }},
        {"balance gamma clamp", 1, "balancegammaclamp", [](const Sources& s) { return Make<BalanceFilter>(s[0], 0.2f, 0.7f, 0.0f, 1.0f, 0.45f, true); }},
        {"brightness/contrast", 1, "balance", [](const Sources& s) { return Make<BrightnessContrastFilter>(s[0], 0.2f, 0.3f, false); }},
        {"balance RGB gamma", 1, "balancegamma",
         [](const Sources& s) {
             const float fl[3] = {0.0f, 0.1f, 0.2f}, fh[3] = {1.0f, 0.9f, 0.8f}, tl[3] = {0.0f, 0.05f, 0.1f},
                         th[3] = {1.0f, 1.1f, 0.7f};
             return Make<BalanceRGBFilter>(s[0], 0.0f, 1.0f, 0.1f, 0.9f, fl, fh, tl, th, 1.5f, false);
         }},
        // The histogram gathered on the device: the levels map equals the
        // CPU's only if every bin does.
        {"auto balance", 1, "autobalance", [](const Sources& s) { return Make<AutoBalanceFilter>(s[0], 0.1f, 0.9f, 0.05f, 0.95f, false); }},
        {"auto balance clamp, dark", 1, "autobalance",
         [](const Sources& s) { return Make<AutoBalanceFilter>(s[0], 0.2f, 0.7f, 0.0f, 1.0f, true); }, 1e-5, 0, {0.3}},
        {"auto balance, stored histogram", 1, "balanceclamp",
         [](const Sources& s) {
             auto a = std::make_shared<AutoBalanceFilter>(s[0], 0.05f, 0.95f, 0.1f, 0.9f, true);
             a->SetHistogram(MiddleHeavy());
             return FilterPtr(a);
         }},
        // On signed layers edge lengths beyond twice white are limited to
        // the largest sample before white minus them is taken.
        {"edges", 2, "edgesinv", [](const Sources& s) { return Make<EdgesFilter>(s[0], s[1], false, 0.3f); }},
        {"edges inverted", 2, "edges", [](const Sources& s) { return Make<EdgesFilter>(s[0], s[1], true, 0.0f); }},
        {"HSV correction", 1, "hsvcc", [](const Sources& s) { return Make<HSVCCFilter>(s[0], 0.3f, -0.2f, 0.15f); }},
        {"HSV correction, turn back", 1, "hsvcc", [](const Sources& s) { return Make<HSVCCFilter>(s[0], -0.8f, 0.4f, -0.3f); }},
        {"HSV value only", 1, "balance", [](const Sources& s) { return Make<HSVCCFilter>(s[0], 0.0f, 0.0f, 0.5f); }},
        {"tint", 1, "tint", [](const Sources& s) { return Make<TintFilter>(s[0], Tints(TintLinear)); }},
        {"tint held", 1, "tintconst", [](const Sources& s) { return Make<TintFilter>(s[0], Tints(TintConst)); }},
        {"tint smoothstep", 1, "tintsmoothstep", [](const Sources& s) { return Make<TintFilter>(s[0], Tints(TintSmoothstep)); }},
        {"ramp", 0, "ramp", [](const Sources&) { return Make<RampFilter>(Ramp(false)); }},
        {"solid", 0, "solid", [](const Sources&) { return Make<RampFilter>(Ramp(true)); }},
        // The render reaches beyond the graph's bounds: the core extends the
        // graph's edges.
        {"edge extension", 1, "extend", [](const Sources& s) { return Make<SharpenFilter>(s[0], 0.5f); }, 1e-5, 0, {}, 1.0,
         true},
        // Generators and point colour filters fused: a ramp and the edges of
        // two images, tinted and turned in hue.
        {"point chain fused", 1, "tint",
         [](const Sources& s) {
             auto edges = Make<EdgesFilter>(s[0], Make<RampFilter>(Ramp(false)), true, 0.1f);
             return Make<HSVCCFilter>(Make<TintFilter>(edges, Tints(TintSmoothstep)), 0.25f, 0.1f, 0.0f);
         },
         1e-5, 4},
        // Two maps and a power curve fused into one kernel; two members share
        // one program text. The CPU rounds both intermediate images, the
        // fused kernel neither, and the later slopes carry a step on: two
        // steps.
        {"balance chain fused", 1, "balance",
         [](const Sources& s) {
             auto a = Make<BalanceFilter>(s[0], 0.1f, 0.8f, 0.0f, 1.0f, 1.0f, true);
             auto b = Make<BalanceFilter>(a, 0.0f, 1.0f, 0.0f, 1.0f, 1.8f, true);
             return Make<BrightnessContrastFilter>(b, -0.1f, 0.2f, true);
         },
         1e-5, 3},
    };
}

class PointColorGpu : public GpuFilterTest {
};

} // namespace

TEST_F(PointColorGpu, EveryFilterInEveryFormatEqualsItsCpuRender) { CheckEveryFormat(Cases()); }

TEST_F(PointColorGpu, TiledRendersEqualTheWholeCpuRender) { CheckTiled(Cases()); }

namespace {

// The OpenCL table with a device that reports OpenCL 1.0 and no local
// atomics, as an old device would.
int32_t OldDeviceInfo(VQ::GPGPU::Host* host, void* device, int32_t key, void* inout)
{
    if (key == VQ::GPGPU::kInfoDeviceVersion && inout) {
        auto* v = static_cast<int32_t*>(inout);
        v[0] = 1, v[1] = 0, v[2] = 1, v[3] = 1, v[4] = 1;
        return 1;
    }
    if (key == VQ::GPGPU::kInfoHasExtension)
        return 0;
    return VQ::GPGPU::OpenCLDriver().GetInfo(host, device, key, inout);
}

const VQ::GPGPU::DriverOps& OldDeviceOps()
{
    static const VQ::GPGPU::DriverOps ops = [] {
        VQ::GPGPU::DriverOps o = VQ::GPGPU::OpenCLDriver();
        o.GetInfo = &OldDeviceInfo;
        return o;
    }();
    return ops;
}

// A render of a graph whose image has no pixels (its request missed the
// source): the edge extension has nothing to repeat and gives transparent
// black, as on the CPU, whether it is the top node or the run adds it above
// a neighbourhood filter. Launching over the missing image crashed the
// device's library.
TEST_F(PointColorGpu, AnImageWithoutPixelsExtendsToTransparentBlack)
{
    for (const Format& f : {kFormats[0], kFormats[1]})
        for (bool sharpen : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (sharpen ? " sharpen" : " extension"));
            LayerPtr source = MakeMemoryLayer({2, 2, 2, 2}, f.bits, f.white, f.order);
            auto graph = [&]() -> FilterPtr {
                FilterPtr in = std::make_shared<FilterLayer>(source.get());
                return sharpen ? Make<SharpenFilter>(in, 0.5f) : MakeExtendFilter(in);
            };
            const Rect r{-1, 0, 6, 3};
            LayerPtr got = MakeMemoryLayer(r, f.bits, f.white, f.order);
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        Put(*got, x, y, c, 0.5);
            RenderGpu(graph(), *got);
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        EXPECT_EQ(Get(*got, x, y, c), 0.0) << x << "," << y << " channel " << c;
        }
}

} // namespace

// Without local atomics the histogram is gathered by one work item per 256
// pixels of a row; a later node of the same context takes that program
// without asking the device again.
TEST_F(PointColorGpu, AnOldDeviceGathersTheHistogramWithoutGroups)
{
    VQ::Testing::PlainHost host;
    auto context = std::make_shared<GPGPUContext>();
    context->host = &host;
    context->ops = &OldDeviceOps();
    context->device = context->ops->CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
    ASSERT_TRUE(context->device);
    const Rect r{0, 0, 300, 7};
    for (int round = 0; round < 3; ++round) {
        // The second node meets the device's own answers, local atomics
        // included; the third, on a 15-bit layer, takes the single-item
        // program built to bin by its white.
        if (round == 1)
            context->ops = &VQ::GPGPU::OpenCLDriver();
        const Format& f = round == 2 ? kFormats[4] : kFormats[0];
        SCOPED_TRACE(f.name);
        LayerPtr source = Source(r, f, 3, 0.6);
        auto make = [&] {
            return std::make_shared<AutoBalanceFilter>(std::make_shared<FilterLayer>(source.get()), 0.1f, 0.9f, 0.0f,
                                                       1.0f, false);
        };
        LayerPtr want = MakeMemoryLayer(r, f.bits, f.white, f.order), got = MakeMemoryLayer(r, f.bits, f.white, f.order);
        MemoryLayerHost h(2);
        FilterBase::RenderCpuInto(*make(), h, *want);
        auto node = make();
        {
            GPGPUContext::ScopedLock lock(context, false);
            FilterBase::RenderGpuInto(*node, h, lock.Lock(), *got);
        }
        EXPECT_FALSE(node->threadedHistogram);
        EXPECT_TRUE(node->histogramProgram && node->histogramProgram->handle);
        EXPECT_EQ(context->programs.count("AutoBalance"), 0u);
        EXPECT_EQ(context->programs.count("AutoBalance:-D WHITE15"), 0u);
        EXPECT_TRUE(context->programs.count("AutoBalance_NOTHREAD:-D NOTHREAD"));
        EXPECT_EQ(context->programs.count("AutoBalance_NOTHREAD:-D NOTHREAD -D WHITE15"), round == 2 ? 1u : 0u);
        Histogram256 cpu;
        AutoBalanceFilter::GatherHistogram(h, cpu, *source);
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(node->histogram.bins[b], cpu.bins[b]) << "bin " << b;
        EXPECT_LE(Worst(*want, *got, r), f.steps);
    }
}

// A render wholly beyond the graph's bounds, across a gap: every pixel
// repeats the nearest corner of the graph's image, as on the CPU.
TEST_F(PointColorGpu, ARenderAcrossAGapRepeatsTheNearestCorner)
{
    for (const Format& f : {kFormats[0], kFormats[1]}) {
        SCOPED_TRACE(f.name);
        LayerPtr source = Source({0, 0, 4, 4}, f, 1);
        auto graph = [&] { return Make<SharpenFilter>(std::make_shared<FilterLayer>(source.get()), 0.5f); };
        LayerPtr corner = MakeMemoryLayer({3, 3, 4, 4}, f.bits, f.white, f.order);
        MemoryLayerHost h(1);
        FilterBase::RenderCpuInto(*graph(), h, *corner);
        const Rect r{10, 10, 13, 12};
        LayerPtr got = MakeMemoryLayer(r, f.bits, f.white, f.order);
        RenderGpu(graph(), *got);
        EXPECT_TRUE(Built("extend"));
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(Get(*got, x, y, c), Get(*corner, 3, 3, c), f.bits == 8 ? 1.0 / 255 + 1e-9 : 1e-6)
                        << x << "," << y << " channel " << c;
    }
}

namespace {

// Every sample value of a depth, one a pixel: its brightest colour in each
// colour channel in turn, the other two a little darker; alpha white.
LayerPtr EverySample(const GpuFormat& f, int32_t lowest, int32_t highest)
{
    const int32_t n = highest - lowest + 1, w = 256;
    const Rect r{0, 0, w, (n + w - 1) / w};
    LayerPtr l = FormatLayer(r, f);
    for (int32_t i = 0; i < r.x1 * r.y1; ++i) {
        const int32_t v = lowest + std::min(i, n - 1);
        uint8_t* p = l->PixelAddress(i % w, i / w);
        for (int c = 0; c < 4; ++c) {
            int32_t s = c == 3 ? f.white : c == i % 3 ? v : std::max(lowest, v - 1 - i % 7);
            if (f.bits == 8)
                p[f.order[c]] = static_cast<uint8_t>(s);
            else {
                const uint16_t u = static_cast<uint16_t>(s);
                std::memcpy(p + 2 * f.order[c], &u, 2);
            }
        }
    }
    return l;
}

} // namespace

// The histogram gathered on the device holds every sample of every integer
// depth in the bin the CPU gives it: its brightest colour sample, negative
// ones as 0, times 255 over the layer's white, truncated (at most 255).
// On a context that converts the 16-bit encodings on the device and on one
// that does not.
TEST_F(PointColorGpu, TheDeviceHistogramBinsEverySampleAsTheCpu)
{
    const struct {
        GpuFormat format;
        int32_t lowest, highest;
    } depths[] = {
        {{"Rgba8", 8, 255, kRgba, false}, 0, 255},          {{"Bgra8", 8, 255, kBgra, false}, 0, 255},
        {{"RgbaU16", 16, 65535, kRgba, false}, 0, 65535},   {{"BgraU15", 16, 0x8000, kBgra, false}, 0, 0x8000},
        {{"ArgbU15", 16, 0x8000, kArgb, false}, 0, 0x8000}, {{"RgbaS16", 16, 0x4000, kRgba, false}, -32768, 32767},
        {{"ArgbS16", 16, 0x4000, kArgb, false}, -32768, 32767},
    };
    for (const auto& d : depths)
        for (bool convert : {false, true}) {
            GpuFormat f = d.format;
            f.convert = convert;
            SCOPED_TRACE(std::string(f.name) + (convert ? ", converting context" : ", plain context"));
            LayerPtr source = EverySample(f, d.lowest, d.highest);
            const Rect r = *source->Rect();
            // The bins worked out from the samples written.
            uint32_t want[256] = {};
            const int32_t n = d.highest - d.lowest + 1;
            for (int32_t i = 0; i < r.x1 * r.y1; ++i) {
                const int64_t v = std::max(0, d.lowest + std::min(i, n - 1));
                ++want[std::min<int64_t>(255, v * 255 / f.white)];
            }
            Histogram256 cpu;
            MemoryLayerHost h(2);
            AutoBalanceFilter::GatherHistogram(h, cpu, *source);
            auto node = std::make_shared<AutoBalanceFilter>(std::make_shared<FilterLayer>(source.get()), 0.1f, 0.9f,
                                                            0.0f, 1.0f, false);
            RenderDevice(node, r, f);
            EXPECT_FALSE(Context(convert)->GpuFailed());
            EXPECT_EQ(node->histogram.count, static_cast<uint32_t>(r.x1 * r.y1));
            int wrong = 0;
            for (int b = 0; b < 256; ++b) {
                EXPECT_EQ(cpu.bins[b], want[b]) << "CPU bin " << b;
                if (node->histogram.bins[b] != want[b] && ++wrong <= 4)
                    ADD_FAILURE() << "device bin " << b << ": " << node->histogram.bins[b] << ", want " << want[b];
            }
            EXPECT_EQ(wrong, 0);
        }
}
