// The GPU run: graphs of test point nodes and of the landed CPU filters
// rendered through PoCL equal their CPU render; a node that does not fit the
// device, a failing device step, a failed build and a cancelled render, on
// the scriptable fake driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "gpgpu/OpenCLDevice.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/colour/BrightnessContrastFilter.h"
#include "ip/core/FilterCache.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "support/FakeGpuTest.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuMixFilter;
using VQ::Test::GpuPointFilter;
using VQ::Test::LayerDifference;
using VQ::Test::MemoryLayerHost;
using VQ::Test::PatternLayer;
using VQ::Testing::FakeDevice;
using VQ::Testing::FakeDriverOps;

int WhiteOf(int bits) { return bits == 8 ? 255 : 0; }

std::shared_ptr<GpuPointFilter> Point(const FilterPtr& in, float gain, float offset)
{
    return std::make_shared<GpuPointFilter>(in, gain, std::array<float, 4>{offset, -offset, offset * 0.5f, 0.0f});
}

// A graph and the nodes a test inspects.
struct Graph {
    FilterPtr top;
    std::vector<std::shared_ptr<GpuPointFilter>> points;
    std::shared_ptr<GpuMixFilter> mix;
};

Graph Chain(const LayerPtr& source, int length, bool fuse)
{
    Graph g;
    FilterPtr n = std::make_shared<FilterLayer>(source.get());
    for (int i = 0; i < length; ++i) {
        auto p = Point(n, 0.8f + 0.1f * i, 0.05f * (i + 1));
        p->fuse = fuse;
        g.points.push_back(p);
        n = p;
    }
    g.top = n;
    return g;
}

LayerPtr RenderOnCpu(const FilterPtr& top, const Rect& r, int bits)
{
    MemoryLayerHost h(2);
    LayerPtr t = VQ::Test::MakeMemoryLayer(r, bits, WhiteOf(bits));
    FilterBase::RenderCpuInto(*top, h, *t);
    return t;
}

LayerPtr RenderOnDevice(const GPGPUContextPtr& context, const FilterPtr& top, const Rect& r, int bits,
                        MemoryLayerHost* host = nullptr)
{
    MemoryLayerHost own(2);
    MemoryLayerHost& h = host ? *host : own;
    LayerPtr t = VQ::Test::MakeMemoryLayer(r, bits, WhiteOf(bits));
    GPGPUContext::ScopedLock lock(context, false);
    FilterBase::RenderGpuInto(*top, h, lock.Lock(), *t);
    return t;
}

// Two copies of the graph build makes, one rendered on the CPU and one on
// the device: the device's copy (its nodes count their CPU renders) and the
// largest difference of the two renders.
template <class Build>
std::pair<Graph, double> DeviceAgainstCpu(const GPGPUContextPtr& context, Build build, const Rect& r, int bits)
{
    Graph cpu, gpu;
    build(cpu);
    build(gpu);
    LayerPtr want = RenderOnCpu(cpu.top, r, bits);
    LayerPtr got = RenderOnDevice(context, gpu.top, r, bits);
    return {gpu, LayerDifference(*want, *got, r)};
}

// --- on PoCL -------------------------------------------------------------------

class GpuRunPocl : public VQ::Testing::OpenCLTest {
protected:
    void SetUp() override
    {
        OpenCLTest::SetUp();
        context = Open();
    }
    GPGPUContextPtr Open()
    {
        auto c = std::make_shared<GPGPUContext>();
        c->host = &host;
        c->ops = &ops;
        c->device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu cache=no");
        return c;
    }
    GPGPUContextPtr context;
};

TEST_F(GpuRunPocl, PointChainsEqualTheirCpuRender)
{
    struct Case {
        Rect rect;
        int bits;
        int length;
    } cases[] = {
        {{0, 0, 37, 21}, 8, 1},  {{5, 3, 69, 4}, 8, 3},   {{-3, 2, -2, 52}, 8, 3},
        {{0, 0, 37, 21}, 32, 3}, {{7, -4, 40, 9}, 32, 1}, {{0, 0, 64, 1}, 32, 3},
    };
    for (const Case& c : cases) {
        for (bool fuse : {false, true}) {
            LayerPtr src = PatternLayer(c.rect, c.bits, c.length);
            LayerPtr want = RenderOnCpu(Chain(src, c.length, fuse).top, c.rect, c.bits);
            Graph g = Chain(src, c.length, fuse);
            LayerPtr got = RenderOnDevice(context, g.top, c.rect, c.bits);
            const std::string what = std::to_string(c.bits) + " bits, " + std::to_string(c.length) + " nodes, " +
                                     std::to_string(c.rect.x1 - c.rect.x0) + "x" +
                                     std::to_string(c.rect.y1 - c.rect.y0) + (fuse ? ", fused" : "");
            EXPECT_LE(LayerDifference(*want, *got, c.rect), c.bits == 8 ? 1.0 : 1e-5) << what;
            for (const auto& p : g.points)
                EXPECT_EQ(p->cpuRenders.load(), 0) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
            // Fused, the chain ran as one group of all its nodes.
            EXPECT_EQ(g.top->fusedNodes.size(), fuse && c.length > 1 ? size_t(c.length) : 0u) << what;
        }
    }
}

// A point node whose shared header ends a definition with a blank and
// another with a carriage return, each followed by a line that begins with
// "float4": the fused group's text must still spell float4 as float4.
class LineEndPointFilter : public GpuPointFilter {
public:
    LineEndPointFilter(const FilterPtr& input, float gain, float offset)
        : GpuPointFilter(input, gain, {offset, -offset, offset * 0.5f, 0.0f})
    {
        key = "gpuPointLineEnds";
    }
    VQ::IP::ProgramSource ProgramSource(VQ::IP::Host*, GPGPUContext*, const PixelFormat&) override
    {
        static const VQ::Test::ChunkTable t({VQ::Test::KernelHeader() +
                                                 "#define PS \n"
                                                 "float4 PointScaled(float4 v, float g) { return v * g; }\r\n"
                                                 "#define PU\r\n"
                                                 "float4 PointShifted(float4 v, float4 o) { return v + o; }\r\n",
                                             VQ::Test::PointKernel()});
        return VQ::IP::ProgramSource("GpuPointLineEnds", t.Table());
    }
};

TEST_F(GpuRunPocl, AFusedGroupWhoseSourceEndsLinesWithBlanksOrCarriageReturnsStillFuses)
{
    const Rect r{3, -2, 41, 17};
    for (int bits : {8, 32}) {
        LayerPtr src = PatternLayer(r, bits, 3);
        auto chain = [&] {
            std::vector<std::shared_ptr<LineEndPointFilter>> points;
            FilterPtr n = std::make_shared<FilterLayer>(src.get());
            for (int i = 0; i < 3; ++i) {
                points.push_back(std::make_shared<LineEndPointFilter>(n, 0.8f + 0.1f * i, 0.05f * (i + 1)));
                n = points.back();
            }
            return points;
        };
        LayerPtr want = RenderOnCpu(chain().back(), r, bits);
        const auto points = chain();
        LayerPtr got = RenderOnDevice(context, points.back(), r, bits);
        EXPECT_LE(LayerDifference(*want, *got, r), bits == 8 ? 1.0 : 1e-5) << bits;
        EXPECT_EQ(points.back()->fusedNodes.size(), 3u) << bits;
        for (const auto& p : points)
            EXPECT_EQ(p->cpuRenders.load(), 0) << bits;
        EXPECT_FALSE(context->GpuFailed()) << bits;
    }
}

TEST_F(GpuRunPocl, GraphsMixingDeviceNodesWithCpuFiltersEqualTheirCpuRender)
{
    const Rect r{0, 0, 45, 30};
    for (int bits : {8, 32}) {
        for (bool fuse : {false, true}) {
            LayerPtr src = PatternLayer(r, bits, 3);
            auto build = [&](Graph& g) {
                FilterPtr leaf = std::make_shared<FilterLayer>(src.get());
                // Below the blur a pair of points that fuse when asked.
                auto a = Point(leaf, 0.9f, 0.02f);
                auto a2 = Point(a, 1.0f, -0.01f);
                auto blur = std::make_shared<GaussianBlurFilter>(a2, BlurSigma{2.0f, 1.5f, 0.0f}, 0, 0);
                // Gains at most 1 after the first device node: a level of
                // rounding difference is not magnified into two.
                auto b = Point(blur, 0.95f, -0.03f);
                auto bc = std::make_shared<BrightnessContrastFilter>(b, 0.1f, -0.2f, true);
                auto c = Point(bc, 0.7f, 0.1f);
                g.points = {a, a2, b, c};
                for (const auto& p : g.points)
                    p->fuse = fuse;
                g.top = c;
            };
            const std::string what = std::to_string(bits) + (fuse ? " bits, fused" : " bits");
            const auto [gpu, difference] = DeviceAgainstCpu(context, build, r, bits);
            // Fused, the test points hand float values on to the brightness
            // and contrast map where the CPU stores each node's result in 8
            // bits: three roundings against one can part by two levels.
            EXPECT_LE(difference, bits == 8 ? (fuse ? 2.0 : 1.0) : 1e-5) << what;
            for (const auto& p : gpu.points)
                EXPECT_EQ(p->cpuRenders.load(), 0) << what;
            EXPECT_EQ(gpu.points[1]->fusedNodes.size(), fuse ? 2u : 0u) << what;
            EXPECT_FALSE(context->GpuFailed()) << what;
        }
    }
}

TEST_F(GpuRunPocl, ANodeWithoutProgramRendersOnTheCpuBetweenDeviceNodes)
{
    const Rect r{3, 1, 40, 26};
    LayerPtr src = PatternLayer(r, 8, 1);
    Graph cpu = Chain(src, 3, false), gpu = Chain(src, 3, false);
    gpu.points[1]->hasProgram = false;
    LayerPtr want = RenderOnCpu(cpu.top, r, 8);
    LayerPtr got = RenderOnDevice(context, gpu.top, r, 8);
    EXPECT_LE(LayerDifference(*want, *got, r), 1.0);
    EXPECT_EQ(gpu.points[0]->cpuRenders.load(), 0);
    EXPECT_EQ(gpu.points[1]->cpuRenders.load(), 1);
    EXPECT_EQ(gpu.points[2]->cpuRenders.load(), 0);
}

TEST_F(GpuRunPocl, ARenderLeavesNoBufferOnTheDevice)
{
    auto* device = static_cast<VQ::GPGPU::OpenCLDevice*>(context->device);
    const size_t before = device->liveBuffers.size();
    const Rect r{0, 0, 33, 17};
    LayerPtr src = PatternLayer(r, 8, 2);
    {
        Graph g = Chain(src, 3, false);
        RenderOnDevice(context, g.top, r, 8);
    }
    ops.ReleaseCaches(&host, context->device);
    EXPECT_EQ(device->liveBuffers.size(), before);
}

// A render cancelled at any point gives back every buffer it made on the
// device: after the driver's caches are released the count is where it was.
TEST_F(GpuRunPocl, ACancelledRenderLeavesNoBufferOnTheDevice)
{
    auto* device = static_cast<VQ::GPGPU::OpenCLDevice*>(context->device);
    const Rect r{0, 0, 26, 15};
    LayerPtr src = PatternLayer(r, 8, 4);
    ops.ReleaseCaches(&host, context->device);
    const size_t before = device->liveBuffers.size();
    for (uint64_t after : {1u, 2u, 3u}) {
        {
            auto p1 = Point(std::make_shared<FilterLayer>(src.get()), 0.9f, 0.0f);
            auto p2 = Point(p1, 1.1f, 0.01f);
            auto p3 = Point(p1, 0.7f, 0.02f);
            auto mix = std::make_shared<GpuMixFilter>(p2, p3, 0.5f);
            for (auto& p : {p1, p2, p3})
                p->fuse = false;
            MemoryLayerHost h(2);
            h.cancelAfter = after;
            EXPECT_THROW(RenderOnDevice(context, mix, r, 8, &h), VQ::Interrupted) << after;
        }
        ops.ReleaseCaches(&host, context->device);
        EXPECT_EQ(device->liveBuffers.size(), before) << after;
    }
}

// --- on the fake driver ----------------------------------------------------------

class GpuRunFake : public VQ::Test::FakeGpuTest {
protected:
};

TEST_F(GpuRunFake, ANodeOverHalfTheDeviceMemoryRendersOnTheCpuWithDownloadAndUpload)
{
    // 32 x 16 8-bit images are 2048 bytes: a point node holds two (4096),
    // the mix three (6144); half the device is 5000 bytes.
    fake.info[1006] = 10000;
    const Rect r{0, 0, 32, 16};
    LayerPtr a = PatternLayer(r, 8, 1), b = PatternLayer(r, 8, 2);
    auto build = [&](Graph& g) {
        auto pa = Point(std::make_shared<FilterLayer>(a.get()), 0.9f, 0.05f);
        auto pb = Point(std::make_shared<FilterLayer>(b.get()), 1.2f, -0.1f);
        g.mix = std::make_shared<GpuMixFilter>(pa, pb, 0.25f);
        auto pc = Point(g.mix, 0.8f, 0.1f);
        for (auto& p : {pa, pb, pc})
            p->fuse = false;
        g.points = {pa, pb, pc};
        g.top = pc;
    };
    const auto [gpu, difference] = DeviceAgainstCpu(context, build, r, 8);
    EXPECT_EQ(difference, 0.0);
    EXPECT_EQ(gpu.mix->cpuRenders.load(), 1);
    for (const auto& p : gpu.points)
        EXPECT_EQ(p->cpuRenders.load(), 0);
    // Two sources and the mix's result go up; both point results come down
    // for the mix, and the last result into the target.
    EXPECT_EQ(fake.Count("WrapHostMemory"), 3);
    EXPECT_EQ(fake.Count("CopyBuffer"), 3);
    EXPECT_EQ(fake.Count("RunProgram"), 3);
    EXPECT_FALSE(context->GpuFailed());
}

TEST_F(GpuRunFake, FailingDeviceStepsFallBackToTheCpuWithIdenticalPixels)
{
    const Rect r{2, 5, 29, 18};
    for (const char* op : {"RunProgram", "CreateTempBuffer", "WrapHostMemory"}) {
        for (int when : {-1, 1}) {
            fake.failAt.clear();
            fake.failAt[op] = when;
            fake.counts.clear();
            LayerPtr src = PatternLayer(r, 8, 4);
            LayerPtr want = RenderOnCpu(Chain(src, 3, false).top, r, 8);
            Graph g = Chain(src, 3, false);
            LayerPtr got;
            ASSERT_NO_THROW(got = RenderOnDevice(context, g.top, r, 8)) << op;
            EXPECT_EQ(LayerDifference(*want, *got, r), 0.0) << op << " " << when;
            EXPECT_TRUE(context->GpuFailed()) << op << " " << when;
            int onCpu = 0;
            for (const auto& p : g.points)
                onCpu += p->cpuRenders.load();
            EXPECT_GE(onCpu, 1) << op << " " << when;
            if (when < 0 && std::string(op) == "RunProgram") {
                EXPECT_EQ(onCpu, 3);
            }
        }
    }
}

TEST_F(GpuRunFake, ImagesBeyondTheDeviceLimitsRenderOnTheCpu)
{
    struct Case {
        int32_t key, limit;
        Rect rect;
        int launches;
    } cases[] = {
        {1003, 10, {0, 0, 16, 8}, 0},   // outputs wider than the device writes
        {1003, 10, {0, 0, 8, 16}, 0},   // or higher
        {1002, 10, {0, 0, 16, 8}, 0},   // inputs wider than the device reads
        {1003, 16, {0, 0, 16, 16}, 2},  // at the limit: on the device
    };
    for (const Case& c : cases) {
        fake.info.erase(1002);
        fake.info.erase(1003);
        fake.info[c.key] = c.limit;
        fake.counts.clear();
        LayerPtr src = PatternLayer(c.rect, 8, 2);
        LayerPtr want = RenderOnCpu(Chain(src, 2, false).top, c.rect, 8);
        Graph g = Chain(src, 2, false);
        LayerPtr got = RenderOnDevice(context, g.top, c.rect, 8);
        EXPECT_EQ(LayerDifference(*want, *got, c.rect), 0.0) << c.key;
        EXPECT_EQ(fake.Count("RunProgram"), c.launches) << c.key << " " << c.limit;
        EXPECT_FALSE(context->GpuFailed());
    }
}

TEST_F(GpuRunFake, ASecondConsumerTakesTheSharedResultWithoutARender)
{
    const Rect r{0, 0, 14, 9};
    LayerPtr src = PatternLayer(r, 8, 1);
    auto build = [&](Graph& g) {
        auto p1 = Point(std::make_shared<FilterLayer>(src.get()), 0.9f, 0.0f);
        auto p2 = Point(p1, 1.1f, 0.01f);
        auto p3 = Point(p1, 0.7f, 0.02f);
        g.mix = std::make_shared<GpuMixFilter>(p2, p3, 0.5f);
        for (auto& p : {p1, p2, p3})
            p->fuse = false;
        g.points = {p1, p2, p3};
        g.top = g.mix;
    };
    const auto [gpu, difference] = DeviceAgainstCpu(context, build, r, 8);
    EXPECT_EQ(difference, 0.0);
    EXPECT_EQ(fake.Count("RunProgram"), 4);  // p1 once, p2, p3, the mix
    EXPECT_EQ(fake.Count("WrapHostMemory"), 1);
}

TEST_F(GpuRunFake, WithoutCpuFallbackTheFailureEndsTheRender)
{
    context->cpuFallback = false;
    fake.failAt["RunProgram"] = -1;
    const Rect r{0, 0, 8, 8};
    LayerPtr src = PatternLayer(r, 8);
    Graph g = Chain(src, 2, false);
    try {
        RenderOnDevice(context, g.top, r, 8);
        FAIL() << "the render should have failed";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Fake_RunProgram: injected failure");
    }
}

// A point node that delivers one column less than it was asked for, as a
// node with a faulty region rule would: its consumer finds the input short.
class ShortPoint : public GpuPointFilter {
public:
    using GpuPointFilter::GpuPointFilter;
    void AdjustRegion() override
    {
        if (!IsEmpty(workingRegion))
            requestedRegion.x1 = workingRegion.x1 - 1;
    }
};

// A host whose n-th new layer finds no memory.
class ShortOfMemoryHost : public MemoryLayerHost {
public:
    ShortOfMemoryHost() : MemoryLayerHost(2) {}
    std::unique_ptr<LayerImplement> NewLayerImplement() override
    {
        if (++layers == failAt)
            throw std::bad_alloc();
        return MemoryLayerHost::NewLayerImplement();
    }
    int layers = 0;
    int failAt = 0;
};

// What is not the device's failure is not answered by a CPU render: a
// region mismatch between two device nodes ends the render with the CPU
// road's message, and so does a host out of memory at any point of the
// run, without the render's gpuFailed and without a node rendered on the
// CPU or a download.
TEST_F(GpuRunFake, FaultsOutsideTheDeviceStepsReachTheCallerInsteadOfACpuRender)
{
    const Rect r{3, 1, 27, 12};
    LayerPtr src = PatternLayer(r, 8, 3);
    auto shortChain = [&](std::vector<std::shared_ptr<GpuPointFilter>>& points) {
        auto a = std::make_shared<ShortPoint>(std::make_shared<FilterLayer>(src.get()), 0.9f,
                                              std::array<float, 4>{0.1f, 0.0f, 0.0f, 0.0f});
        auto b = Point(a, 1.1f, 0.02f);
        a->fuse = b->fuse = false;
        points = {a, b};
        return b;
    };
    std::vector<std::shared_ptr<GpuPointFilter>> points;
    for (bool onDevice : {false, true}) {
        fake.counts.clear();
        FilterPtr top = shortChain(points);
        try {
            if (onDevice)
                RenderOnDevice(context, top, r, 8);
            else
                RenderOnCpu(top, r, 8);
            FAIL() << "the short input went unnoticed, on the device: " << onDevice;
        } catch (const VQ::Exception& e) {
            EXPECT_STREQ(e.what(), "Input region mismatch.") << onDevice;
        }
        if (onDevice) {
            EXPECT_FALSE(context->GpuFailed());
            EXPECT_EQ(fake.Count("RunProgram"), 1);
            EXPECT_EQ(fake.Count("CopyBuffer"), 0);
            for (const auto& p : points)
                EXPECT_EQ(p->cpuRenders.load(), 0);
        }
    }

    // A node of two consumers under a mix: its result gets host and device
    // copies; every new layer of the run may be the one that fails.
    int layersOfARender = 0;
    for (int failAt = 1;; ++failAt) {
        fake.counts.clear();
        auto p1 = Point(std::make_shared<FilterLayer>(src.get()), 0.9f, 0.0f);
        auto p2 = Point(p1, 1.1f, 0.01f);
        auto p3 = Point(p1, 0.7f, 0.02f);
        auto mix = std::make_shared<GpuMixFilter>(p2, p3, 0.5f);
        for (auto& p : {p1, p2, p3})
            p->fuse = false;
        ShortOfMemoryHost h;
        h.failAt = failAt;
        bool failed = false;
        try {
            RenderOnDevice(context, mix, r, 8, &h);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        const std::string what = "new layer " + std::to_string(failAt);
        EXPECT_FALSE(context->GpuFailed()) << what;
        for (const auto& p : {p1, p2, p3})
            EXPECT_EQ(p->cpuRenders.load(), 0) << what;
        EXPECT_EQ(mix->cpuRenders.load(), 0) << what;
        if (!failed) {
            layersOfARender = h.layers;
            break;
        }
        ASSERT_LT(failAt, 100);
    }
    // The run made layers (each input's record, the shared node's copies),
    // so the loop met failures on the device road.
    EXPECT_GE(layersOfARender, 5);
}

TEST_F(GpuRunFake, AFailedBuildIsRememberedUntilTheContextIsReset)
{
    fake.failAt["BuildProgram"] = 1;
    const Rect r{0, 0, 12, 7};
    LayerPtr src = PatternLayer(r, 8, 6);
    LayerPtr want = RenderOnCpu(Chain(src, 2, false).top, r, 8);
    for (int render = 0; render < 2; ++render) {
        Graph g = Chain(src, 2, false);
        LayerPtr got = RenderOnDevice(context, g.top, r, 8);
        EXPECT_EQ(LayerDifference(*want, *got, r), 0.0);
        EXPECT_EQ(g.points[0]->cpuRenders.load() + g.points[1]->cpuRenders.load(), 2);
    }
    EXPECT_EQ(fake.Count("BuildProgram"), 1);
    std::shared_ptr<GPGPUProgram> p;
    try {
        context->FindProgram(p, "GpuPoint", true);
        FAIL() << "a failed build is reported";
    } catch (const VQ::Exception& e) {
        EXPECT_STREQ(e.what(), "Previous build failure: GpuPoint");
    }
    EXPECT_TRUE(context->FindProgram(p, "GpuPoint", false));
    EXPECT_EQ(p, nullptr);

    // A reset closes the device and forgets; the next device builds again.
    context->Reset();
    EXPECT_EQ(fake.Count("DestroyDevice"), 1);
    EXPECT_FALSE(context->FindProgram(p, "GpuPoint", false));
    context->ops = &FakeDriverOps();
    context->device = &fake;
    Graph g = Chain(src, 2, false);
    RenderOnDevice(context, g.top, r, 8);
    EXPECT_EQ(fake.Count("BuildProgram"), 2);
    EXPECT_EQ(g.points[0]->cpuRenders.load() + g.points[1]->cpuRenders.load(), 0);
}

TEST_F(GpuRunFake, ACancelledRenderLeavesNoBufferBehind)
{
    const Rect r{0, 0, 20, 11};
    LayerPtr src = PatternLayer(r, 8, 7);
    for (uint64_t after : {1u, 2u, 3u, 4u}) {
        // A diamond: the first point's result is shared by two consumers.
        auto p1 = Point(std::make_shared<FilterLayer>(src.get()), 0.9f, 0.0f);
        auto p2 = Point(p1, 1.1f, 0.01f);
        auto p3 = Point(p1, 0.7f, 0.02f);
        auto mix = std::make_shared<GpuMixFilter>(p2, p3, 0.5f);
        auto top = Point(mix, 1.0f, 0.0f);
        for (auto& p : {p1, p2, p3, top})
            p->fuse = false;
        MemoryLayerHost h(2);
        h.cancelAfter = after;
        EXPECT_THROW(RenderOnDevice(context, top, r, 8, &h), VQ::Interrupted) << after;
        EXPECT_EQ(fake.liveBuffers, 0) << after;
    }
    EXPECT_EQ(fake.Count("BeginUse"), fake.Count("EndUse") / 2);
}

TEST_F(GpuRunFake, TheCacheBudgetIsTheSmallerOfHalfTheDeviceAndThePeak)
{
    // 16 x 16 8-bit images are 1024 bytes; a chain of points holds two at
    // once, so the graph's peak is 2048 bytes.
    constexpr uint64_t kPeak = 2048;
    struct Case {
        uint64_t nodeBudget;
        int64_t deviceMemory, largestAllocation; // -1: no answer
        uint64_t sent;
    } cases[] = {
        {0, 1 << 20, -1, kPeak},     // half the device is far above the peak
        {0, 3000, -1, 1500},         // half the device is below it
        {0, 1 << 20, 1200, 1200},    // the largest allocation bounds it
        {0, 3000, 1400, 1400},       // the smaller of the two device bounds
        {1700, 1000, -1, 1700},      // the node's own budget, not the device's
        {5000, 1000, 1600, 1600},    // the node's, within the largest allocation
        {9000, 1 << 20, -1, kPeak},  // the node's, above the peak
        {0, -1, -1, kPeak},          // the device does not say: only the peak
    };
    const Rect r{0, 0, 16, 16};
    LayerPtr src = PatternLayer(r, 8);
    for (const Case& c : cases) {
        fake.info.erase(1006);
        fake.info.erase(1009);
        if (c.deviceMemory >= 0)
            fake.info[1006] = c.deviceMemory;
        if (c.largestAllocation >= 0)
            fake.info[1009] = c.largestAllocation;
        fake.cacheBudgets.clear();
        Graph g = Chain(src, 2, false);
        g.top->gpuMemoryBudget = c.nodeBudget;
        RenderOnDevice(context, g.top, r, 8);
        ASSERT_EQ(fake.cacheBudgets.size(), 1u) << c.nodeBudget << " " << c.deviceMemory;
        EXPECT_EQ(fake.cacheBudgets[0], c.sent) << c.nodeBudget << " " << c.deviceMemory << " " << c.largestAllocation;
    }
}

// The fake table, except that the domain-transform programs do not build.
void* RefuseDomainTransform(VQ::GPGPU::Host* h, void* d, const void* source, uint64_t n, const char* options,
                            const KernelParam* constants)
{
    if (std::strstr(static_cast<const char*>(source), "domain-transform"))
        throw VQ::Exception("Fake_BuildProgram", "injected failure");
    return FakeDriverOps().BuildProgram(h, d, source, n, options, constants);
}

// The fake driver's table with the domain transform's builds refused.
const VQ::GPGPU::DriverOps& RefusingDomainTransform()
{
    static const VQ::GPGPU::DriverOps table = [] {
        VQ::GPGPU::DriverOps o = FakeDriverOps();
        o.BuildProgram = &RefuseDomainTransform;
        return o;
    }();
    return table;
}

// A domain-transform node kept whole for the device that reaches the run
// without a device program is expanded on the spot and renders on the CPU
// like one expanded beforehand.
TEST_F(GpuRunFake, AnUnexpandedDomainTransformIsExpandedOnTheSpot)
{
    context->ops = &RefusingDomainTransform();
    const Rect r{0, 0, 31, 19};
    LayerPtr src = PatternLayer(r, 8, 8);
    auto build = [&] {
        auto dt = std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(src.get()),
                                                              DomainTransformParams(3, 2, 0.4f, 2), true);
        auto p = Point(dt, 0.9f, 0.01f);
        p->fuse = false;
        return std::make_pair(dt, p);
    };
    auto [cpuDt, cpuTop] = build();
    LayerPtr want = RenderOnCpu(cpuTop, r, 8);
    auto [dt, top] = build();
    ASSERT_FALSE(dt->IsExpanded());
    MemoryLayerHost h(2);
    LayerPtr got = VQ::Test::MakeMemoryLayer(r, 8, 255);
    RenderResult record(*got);
    {
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RunGraphGpu(top, h, lock.Lock(), record);
    }
    EXPECT_TRUE(dt->IsExpanded());
    EXPECT_EQ(LayerDifference(*want, *got, r), 0.0);
    EXPECT_EQ(top->cpuRenders.load(), 0);
    // Rendering it on the CPU unexpanded is refused in words.
    auto [lone, unused] = build();
    LayerPtr out = VQ::Test::MakeMemoryLayer(r, 8, 255);
    try {
        lone->RenderCpu(h, *out, {src.get()});
        FAIL() << "an unexpanded node renders nothing";
    } catch (const VQ::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("expansion"), std::string::npos) << e.what();
    }
}

// A domain-transform node kept whole whose device render failed renders on
// the CPU; a device buffer object its result holds is brought up to date
// and handed on as the driver's own storage (mode 4), another kind of
// buffer only brought up to date.
TEST_F(GpuRunFake, AFallenBackDomainTransformHandsItsBufferObjectOnAsDeviceStorage)
{
    context->ops = &RefusingDomainTransform();
    const Rect r{2, 1, 27, 16};
    LayerPtr src = PatternLayer(r, 8, 6);
    auto build = [&] {
        return std::make_shared<DomainTransformBlurFilter>(std::make_shared<FilterLayer>(src.get()),
                                                           DomainTransformParams(3, 2, 0.4f, 2), true);
    };
    LayerPtr want = RenderOnCpu(build(), r, 8);
    for (int32_t kind : {VQ::GPGPU::kKindLinear, VQ::GPGPU::kKindImage}) {
        fake.storage.clear();
        auto dt = build();
        ASSERT_FALSE(dt->IsExpanded());
        MemoryLayerHost h(2);
        PixelFormat f;
        dt->Request(r, f);
        RenderResult result;
        result.layer = VQ::Test::MakeMemoryLayer(r, 8, 255);
        result.gpuLayer = std::make_shared<GPGPULayer>(context.get());
        result.gpuLayer->rect = r;
        result.gpuLayer->format = f;
        result.gpuLayer->buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &f, 2);
        result.gpuLayer->buffer->kind = kind;
        std::vector<RenderResult> none;
        uint8_t ok = 1;
        {
            GPGPUContext::ScopedLock lock(context, false);
            EXPECT_TRUE(dt->RunGpuFused(h, lock.Lock(), nullptr, result, ok, 0, none));
        }
        EXPECT_TRUE(dt->IsExpanded()) << kind;
        EXPECT_EQ(LayerDifference(*want, *result.layer, r), 0.0) << kind;
        // The device copy holds the CPU render.
        LayerPtr device = VQ::Test::MakeMemoryLayer(r, 8, 255);
        for (int32_t y = r.y0; y < r.y1; ++y)
            std::memcpy(device->PixelAddress(r.x0, y),
                        result.gpuLayer->buffer->data + (y - r.y0) * result.gpuLayer->buffer->rowStride,
                        static_cast<size_t>(r.x1 - r.x0) * 4);
        EXPECT_EQ(LayerDifference(*want, *device, r), 0.0) << kind;
        // Uploads switch host records (kind 0); only the result's buffer has
        // the kind under test.
        const auto handedOn = std::count(fake.storage.begin(), fake.storage.end(),
                                         std::pair<int32_t, int32_t>{kind, 4});
        EXPECT_EQ(handedOn, kind == VQ::GPGPU::kKindLinear ? 1 : 0) << kind;
        result.ReleaseLayers();
    }
}

TEST_F(GpuRunFake, TheResultCacheServesDeviceRendersAndRefillsOnlyWhatMoved)
{
    const Rect whole{0, 0, 60, 20};
    LayerPtr src = PatternLayer(whole, 8, 5);
    FilterCache::Store store;
    // source -> cached point -> cache -> two consumers -> mix.
    auto build = [&](Graph& g, FilterCache::Store* s) {
        auto cached = Point(std::make_shared<FilterLayer>(src.get()), 0.9f, 0.02f);
        FilterPtr below = cached;
        if (s)
            below = std::make_shared<FilterCache>(s, cached);
        auto a = Point(below, 1.0f, 0.01f), b = Point(below, 0.8f, 0.0f);
        g.mix = std::make_shared<GpuMixFilter>(a, b, 0.5f);
        for (auto& p : {cached, a, b})
            p->fuse = false;
        g.points = {cached, a, b};
        g.top = g.mix;
    };
    struct Step {
        Rect region;
        int cachedLaunches;  // renders of the node below the cache
        int width;           // of its last launch
    } steps[] = {{{0, 0, 40, 20}, 1, 40}, {{0, 0, 40, 20}, 0, 0}, {{10, 0, 50, 20}, 1, 10}};
    for (const Step& st : steps) {
        Graph ref, g;
        build(ref, nullptr);
        build(g, &store);
        LayerPtr want = RenderOnCpu(ref.top, st.region, 8);
        fake.launches.clear();
        fake.regions.clear();
        LayerPtr got = RenderOnDevice(context, g.top, st.region, 8);
        EXPECT_EQ(LayerDifference(*want, *got, st.region), 0.0);
        // The node below the cache launches first (when it runs at all),
        // then the two consumers and the mix.
        const int launches = static_cast<int>(fake.regions.size());
        EXPECT_EQ(launches, st.cachedLaunches + 3) << st.region.x0;
        if (st.cachedLaunches) {
            EXPECT_EQ(fake.regions[0].x1 - fake.regions[0].x0, st.width) << st.region.x0;
        }
        ASSERT_NE(store.layer, nullptr);
        EXPECT_NE(store.layer->Data(), nullptr);
    }
}

} // namespace
