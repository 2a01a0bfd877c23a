// The GPU run's hooks that no filter uses yet, shown with test nodes on the
// scriptable fake driver: device choices 2 (the CPU after the driver's
// Activate) and 3 (the node's own device render), a node's cached result, an
// input that keeps its device result, the output's storage switched around
// WantsGpuImage, in-place renders on a plain-buffer device, downloads after
// a device failure (half floats, other channel orders), and the two device
// passes of a separable node.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "ip/core/GpuContext.h"
#include "support/FakeGpuTest.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"
#include "support/OpenCLTestSupport.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuPointFilter;
using VQ::Test::LayerDifference;
using VQ::Test::MemoryLayerHost;
using VQ::Test::PatternLayer;
using VQ::Testing::FakeDevice;
using VQ::Testing::FakeDriverOps;

// A point node whose device choice, wishes and held result the test sets.
class HookedPoint : public GpuPointFilter {
public:
    HookedPoint(const FilterPtr& in, float gain, float offset)
        : GpuPointFilter(in, gain, std::array<float, 4>{offset, -offset, offset * 0.5f, 0.0f})
    {
        fuse = false;
    }
    int choice = 1;
    bool keeps = false;
    bool wantsImage = false;
    bool extraFails = false;
    RenderResult held;
    int extraRenders = 0;

    int ChooseDevice(GPGPUContext* c) override { return FilterBase::ChooseDevice(c) == 0 ? 0 : choice; }
    bool KeepsGpuResult() const override { return keeps; }
    bool WantsGpuImage(GPGPUContext*) override { return wantsImage; }
    RenderResult CachedResult() override { return held; }
    void RenderGpuExtra(VQ::IP::Host&, GPGPUContext*, Layer*, RenderResult& result,
                        std::vector<RenderResult>* ins) override
    {
        ++extraRenders;
        if (extraFails)
            throw VQ::Exception("HookedPoint", "the device render failed");
        ASSERT_NE(ins, nullptr);
        VQ::Test::FakePointKernel(result.gpuLayer->buffer, (*ins)[0].gpuLayer->buffer, gain, offset.data());
    }
};

// A separable node whose device passes note what they were given, and the
// progress index they found.
class NotedPasses : public FilterSeparable {
public:
    struct Pass {
        int pass;
        VQ::GPGPU::Buffer* target;
        Rect rect;
        PixelFormat format;
        std::vector<VQ::GPGPU::Buffer*> inputs;
        uint64_t progressIndex;
    };
    std::vector<Pass> passes;
    bool secondFails = false;

    void RenderBand(const Rect&, uint64_t, int64_t) override {}
    void RenderColumnBand(const Rect&, uint64_t, int64_t) override {}
    void LaunchGpuPass1(VQ::IP::Host& h, GPGPULayer&, VQ::GPGPU::Buffer* target,
                        const std::vector<VQ::GPGPU::Buffer*>& ins) override
    {
        Note(h, 1, target, ins);
    }
    void LaunchGpuPass2(VQ::IP::Host& h, GPGPULayer&, VQ::GPGPU::Buffer* target,
                        const std::vector<VQ::GPGPU::Buffer*>& ins) override
    {
        Note(h, 2, target, ins);
        if (secondFails)
            throw VQ::Exception("NotedPasses", "pass 2 failed");
    }
    void Note(VQ::IP::Host& h, int pass, VQ::GPGPU::Buffer* target, const std::vector<VQ::GPGPU::Buffer*>& ins)
    {
        passes.push_back({pass, target, target->rect, target->format, ins, h.GetProgressState()->level[0].index});
    }
};

struct Chain {
    FilterPtr top;
    std::vector<std::shared_ptr<HookedPoint>> points;
};

Chain MakeChain(const LayerPtr& source, int length)
{
    Chain c;
    FilterPtr n = std::make_shared<FilterLayer>(source.get());
    for (int i = 0; i < length; ++i) {
        auto p = std::make_shared<HookedPoint>(n, 0.8f + 0.1f * i, 0.05f * (i + 1));
        c.points.push_back(p);
        n = p;
    }
    c.top = n;
    return c;
}

LayerPtr RenderOnCpu(const FilterPtr& top, const Rect& r)
{
    MemoryLayerHost h(2);
    LayerPtr t = VQ::Test::MakeMemoryLayer(r, 8, 255);
    FilterBase::RenderCpuInto(*top, h, *t);
    return t;
}

class GpuHooks : public VQ::Test::FakeGpuTest {
protected:
    LayerPtr Render(const FilterPtr& top, const Rect& r)
    {
        MemoryLayerHost h(2);
        LayerPtr t = VQ::Test::MakeMemoryLayer(r, 8, 255);
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(*top, h, lock.Lock(), *t);
        return t;
    }
    // A result held both ways over the host layer's rectangle: the host
    // layer as given, and a device buffer of the type with every pixel the
    // same bytes.
    RenderResult HeldResult(const Rect& r, LayerPtr layer, PixelFormat::Type type, const void* pixel, size_t pixelBytes)
    {
        RenderResult result;
        result.layer = std::move(layer);
        result.gpuLayer = std::make_shared<GPGPULayer>(context.get());
        GPGPULayer& g = *result.gpuLayer;
        g.rect = r;
        g.format.type = type;
        g.buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &g.format, 2);
        for (int32_t y = 0; y < r.y1 - r.y0; ++y)
            for (int32_t x = 0; x < r.x1 - r.x0; ++x)
                std::memcpy(g.buffer->data + y * g.buffer->rowStride + x * pixelBytes, pixel, pixelBytes);
        return result;
    }
    // A device buffer of the fake over r holding the pixels of l.
    std::shared_ptr<GPGPULayer> DeviceCopy(const Layer& l, const Rect& r)
    {
        auto g = std::make_shared<GPGPULayer>(context.get());
        g->rect = r;
        g->format = Layer::Format(l);
        g->buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &g->format, 2);
        for (int32_t y = r.y0; y < r.y1; ++y)
            std::memcpy(g->buffer->data + (y - r.y0) * g->buffer->rowStride, l.PixelAddress(r.x0, y),
                        static_cast<size_t>(r.x1 - r.x0) * 4);
        return g;
    }
};

// Choice 2 renders on the CPU with the device made current first; choice 3
// renders on the device through the node's own render, in place of a launch;
// in the middle of a chain and as its top node.
TEST_F(GpuHooks, DeviceChoicesTwoAndThree)
{
    const Rect r{3, 2, 30, 19};
    struct Case {
        int choice;
        size_t at;
        int launches, cpu, extra, activations;
    } cases[] = {
        {2, 1, 2, 1, 0, 1},
        {2, 2, 2, 1, 0, 1},
        {3, 1, 2, 0, 1, 0},
        {3, 2, 2, 0, 1, 0},
    };
    for (const Case& c : cases) {
        fake.counts.clear();
        LayerPtr src = PatternLayer(r, 8, c.choice);
        LayerPtr want = RenderOnCpu(MakeChain(src, 3).top, r);
        Chain g = MakeChain(src, 3);
        g.points[c.at]->choice = c.choice;
        LayerPtr got = Render(g.top, r);
        const std::string what = std::to_string(c.choice) + " at " + std::to_string(c.at);
        EXPECT_EQ(LayerDifference(*want, *got, r), 0.0) << what;
        EXPECT_EQ(fake.Count("RunProgram"), c.launches) << what;
        EXPECT_EQ(g.points[c.at]->cpuRenders.load(), c.cpu) << what;
        EXPECT_EQ(g.points[c.at]->extraRenders, c.extra) << what;
        EXPECT_EQ(fake.Count("Activate"), c.activations) << what;
        EXPECT_FALSE(context->GpuFailed()) << what;
    }
}

// A node's own device render that fails sends it to the CPU like a failed
// launch: the same pixels, gpuFailed set.
TEST_F(GpuHooks, AFailingDeviceRenderOfChoiceThreeFallsBackToTheCpu)
{
    const Rect r{0, 0, 17, 9};
    LayerPtr src = PatternLayer(r, 8, 4);
    LayerPtr want = RenderOnCpu(MakeChain(src, 2).top, r);
    Chain g = MakeChain(src, 2);
    g.points[0]->choice = 3;
    g.points[0]->extraFails = true;
    LayerPtr got = Render(g.top, r);
    EXPECT_EQ(LayerDifference(*want, *got, r), 0.0);
    EXPECT_EQ(g.points[0]->extraRenders, 1);
    EXPECT_EQ(g.points[0]->cpuRenders.load(), 1);
    EXPECT_TRUE(context->GpuFailed());
}

// What a node holds is handed out without rendering it: a device copy as it
// is, a host layer as a view. A node whose result already has host memory
// (the target's) renders on the CPU instead.
TEST_F(GpuHooks, ACachedResultIsHandedOutWithoutARender)
{
    const Rect r{0, 0, 21, 12};
    LayerPtr src = PatternLayer(r, 8, 1);
    LayerPtr held = PatternLayer(r, 8, 9);
    // What the consumer makes of the held pixels.
    LayerPtr fromHeld =
        RenderOnCpu(std::make_shared<HookedPoint>(std::make_shared<FilterLayer>(held.get()), 0.8f, 0.05f), r);
    for (bool onDevice : {true, false}) {
        fake.counts.clear();
        Chain g = MakeChain(src, 2);
        // The held node sits below a consumer equal to the chain's first
        // point: the consumer sees the held pixels.
        auto consumer = std::make_shared<HookedPoint>(g.points[1], 0.8f, 0.05f);
        if (onDevice)
            g.points[1]->held.gpuLayer = DeviceCopy(*held, r);
        else
            g.points[1]->held.layer = held;
        LayerPtr got = Render(consumer, r);
        const char* what = onDevice ? "device copy" : "host layer";
        EXPECT_EQ(LayerDifference(*fromHeld, *got, r), 0.0) << what;
        EXPECT_EQ(g.points[1]->cpuRenders.load(), 0) << what;
        // The point below runs (the run asks for its inputs first), the
        // held node does not, the consumer does.
        EXPECT_EQ(fake.Count("RunProgram"), 2) << what;
        // A held host layer goes up for the consumer; a device copy does not.
        EXPECT_EQ(fake.Count("WrapHostMemory"), onDevice ? 1 : 2) << what;
        g.points[1]->held = RenderResult();
    }
    // The top node's result is the target's host memory: held host pixels
    // are not viewed there, and the node renders on the CPU.
    fake.counts.clear();
    Chain g = MakeChain(src, 2);
    g.points[1]->held.layer = held;
    LayerPtr want = RenderOnCpu(MakeChain(src, 2).top, r);
    LayerPtr got = Render(g.top, r);
    EXPECT_EQ(LayerDifference(*want, *got, r), 0.0);
    EXPECT_EQ(g.points[1]->cpuRenders.load(), 1);
    EXPECT_EQ(fake.Count("RunProgram"), 1);
}

// A consumer finishes the device work on the buffer of an input whose node
// keeps its device result, once, before it lets the input go.
TEST_F(GpuHooks, AnInputThatKeepsItsDeviceResultIsFinishedByItsConsumer)
{
    const Rect r{0, 0, 12, 10};
    LayerPtr src = PatternLayer(r, 8, 2);
    size_t finished[2] = {0, 0};
    for (bool keeps : {false, true}) {
        fake.finished.clear();
        Chain g = MakeChain(src, 3);
        g.points[1]->keeps = keeps;
        Render(g.top, r);
        finished[keeps] = fake.finished.size();
    }
    EXPECT_EQ(finished[1], finished[0] + 1);
}

// The output's storage follows what the node writes: a node that writes
// the driver's own storage given a buffer object has it made an image over
// the buffer (or, without images from buffers, renders into a stand-in that
// is copied over); a node that asks for a buffer object writes into one and
// hands it on as an image.
TEST_F(GpuHooks, TheOutputStorageFollowsWhatTheNodeWrites)
{
    const Rect r{1, 1, 23, 14};
    struct Case {
        const char* what;
        int32_t tempKind, bufferKind, imagesFromBuffers;
        bool wantsImage;
        std::vector<std::pair<int32_t, int32_t>> storage;  // (kind, mode) on the middle node's output
        int temps, buffers;                                // allocations in the whole render
    } cases[] = {
        {"driver storage, buffer object given, images from buffers", 4, 0, 1, false, {{4, 5}}, 3, 0},
        {"driver storage, buffer object given, no images from buffers", 4, 0, 0, false, {}, 6, 0},
        {"driver storage is an image", 2, 4, 1, false, {}, 3, 0},
        {"buffer object asked for", 2, 4, 1, true, {{4, 4}}, 2, 1},
        {"buffer object asked for, the driver gives another kind", 2, 2, 1, true, {}, 2, 2},
    };
    for (const Case& c : cases) {
        fake.counts.clear();
        fake.storage.clear();
        fake.tempKind = c.tempKind;
        fake.bufferKind = c.bufferKind;
        fake.info[1028] = c.imagesFromBuffers;
        LayerPtr src = PatternLayer(r, 8, 3);
        LayerPtr want = RenderOnCpu(MakeChain(src, 3).top, r);
        Chain g = MakeChain(src, 3);
        // Only the middle node is looked at: the others' storage kinds are
        // the same in every case but the first two.
        g.points[1]->wantsImage = c.wantsImage;
        LayerPtr got = Render(g.top, r);
        EXPECT_EQ(LayerDifference(*want, *got, r), 0.0) << c.what;
        std::vector<std::pair<int32_t, int32_t>> deviceStorage;
        for (auto s : fake.storage)
            if (s.first != VQ::GPGPU::kKindHost)
                deviceStorage.push_back(s);
        // With driver storage that is a buffer object, every node's output
        // is switched.
        const size_t switched = (c.tempKind == 4 && c.imagesFromBuffers) ? 3 : c.storage.size();
        EXPECT_EQ(deviceStorage.size(), switched) << c.what;
        if (!c.storage.empty() && !deviceStorage.empty()) {
            EXPECT_EQ(deviceStorage[0], c.storage[0]) << c.what;
        }
        EXPECT_EQ(fake.Count("CreateTempBuffer"), c.temps) << c.what;
        EXPECT_EQ(fake.Count("CreateBuffer"), c.buffers) << c.what;
        EXPECT_FALSE(context->GpuFailed()) << c.what;
    }
    fake.tempKind = fake.bufferKind = 0;
}

// On a device that works on plain buffers, a pixel-wise chain renders in
// its first node's buffer; elsewhere each node has a buffer of its own.
TEST_F(GpuHooks, OnAPlainBufferDeviceAChainRendersInPlace)
{
    const Rect r{0, 0, 19, 11};
    fake.tempKind = VQ::GPGPU::kKindImage;
    for (int plain : {1, 0}) {
        fake.counts.clear();
        fake.info[1000] = plain;
        LayerPtr src = PatternLayer(r, 8, 5);
        LayerPtr want = RenderOnCpu(MakeChain(src, 3).top, r);
        Chain g = MakeChain(src, 3);
        LayerPtr got = Render(g.top, r);
        EXPECT_EQ(LayerDifference(*want, *got, r), 0.0) << plain;
        EXPECT_EQ(fake.Count("CreateTempBuffer"), plain ? 1 : 3) << plain;
        EXPECT_EQ(fake.Count("RunProgram"), 3) << plain;
    }
    fake.info[1000] = 0;
    fake.tempKind = 0;
}

// Half floats on the device come down into a float layer: directly, or
// after a device failure as they are, through 16-bit host memory, and turned
// into floats on the host. Values exact in half precision.
TEST_F(GpuHooks, HalfFloatsComeDownThroughSixteenBitsAfterADeviceFailure)
{
    const Rect r{2, 1, 7, 4};
    const uint16_t halves[4] = {0x3800, 0x3400, 0x3C00, 0x3000};  // 0.5, 0.25, 1, 0.125
    const float values[4] = {0.5f, 0.25f, 1.0f, 0.125f};
    MemoryLayerHost h(2);
    auto node = std::make_shared<GpuPointFilter>(std::make_shared<FilterLayer>(), 1.0f, std::array<float, 4>{});
    // Into a float layer, and into a layer that has no memory yet.
    for (bool allocated : {true, false}) {
        for (bool failed : {false, true}) {
            fake.counts.clear();
            LayerPtr target = allocated ? VQ::Test::MakeMemoryLayer(r, 32, 0) : h.NewLayer();
            RenderResult result = HeldResult(r, target, PixelFormat::kHalf, halves, 8);
            context->SetGpuFailed(failed);
            node->SyncToHost(h, context.get(), nullptr, result, true, true);
            const std::string what = std::to_string(allocated) + " " + std::to_string(failed);
            ASSERT_EQ(result.layer->BitsPerChannel(), 32) << what;
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int c = 0; c < 4; ++c)
                        EXPECT_EQ(VQ::Test::ValueAt(*result.layer, x, y, c), values[c])
                            << what << " " << x << "," << y;
            EXPECT_EQ(fake.Count("CopyBuffer"), failed ? 2 : 1) << what;
        }
    }
    context->SetGpuFailed(false);
}

// A download into a layer of another channel order puts every channel where
// the layer keeps it, also after a device failure, for a swap of channels
// (BGRA) as for a rotation (ARGB).
TEST_F(GpuHooks, ADownloadAfterAFailureKeepsTheLayersChannelOrder)
{
    const Rect r{0, 0, 3, 2};
    const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    MemoryLayerHost h(2);
    auto node = std::make_shared<GpuPointFilter>(std::make_shared<FilterLayer>(), 1.0f, std::array<float, 4>{});
    struct Case {
        const char* name;
        std::array<int32_t, 4> positions;  // of R, G, B, A in memory
    } cases[] = {{"BGRA", {2, 1, 0, 3}}, {"ARGB", {1, 2, 3, 0}}};
    for (const Case& c : cases) {
        for (bool failed : {false, true}) {
            fake.counts.clear();
            RenderResult result =
                HeldResult(r, VQ::Test::MakeMemoryLayer(r, 32, 0, c.positions), PixelFormat::kFloat, rgba, 16);
            context->SetGpuFailed(failed);
            node->SyncToHost(h, context.get(), nullptr, result, true, true);
            // After a failure the device's pixels come down as they are and
            // the host puts the channels in place: a second copy.
            EXPECT_EQ(fake.Count("CopyBuffer"), failed ? 2 : 1) << c.name;
            for (int32_t y = r.y0; y < r.y1; ++y)
                for (int32_t x = r.x0; x < r.x1; ++x)
                    for (int ch = 0; ch < 4; ++ch)
                        EXPECT_EQ(VQ::Test::ValueAt(*result.layer, x, y, c.positions[static_cast<size_t>(ch)]),
                                  rgba[ch])
                            << c.name << " " << failed << " channel " << ch;
        }
    }
    context->SetGpuFailed(false);
}

// A separable node on the device: a split node runs its own pass into the
// output; a whole node runs pass 1 into an intermediate over the output's
// columns and the input's rows (the axes exchanged when the first flag says
// so), in the input's format (the output's when the second flag says so),
// and pass 2 from it and the input into the output; level 0 of the progress
// counts the passes. The intermediate is freed also when a pass fails.
TEST_F(GpuHooks, ASeparableNodeRunsItsDevicePassesThroughAnIntermediate)
{
    MemoryLayerHost h(2);
    const Rect out{4, 3, 15, 9}, in{1, -2, 19, 13};
    PixelFormat outFormat, inFormat;
    inFormat.type = PixelFormat::kFloat;
    GPGPULayer output(context.get()), input(context.get());
    output.rect = out;
    output.format = outFormat;
    output.buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &out, &outFormat, 2);
    input.rect = in;
    input.format = inFormat;
    input.buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &in, &inFormat, 2);
    const int buffers = fake.liveBuffers;
    struct Case {
        int32_t selector;
        uint8_t transposed, outputFormat;
        Rect middle;
    } cases[] = {
        {0, 0, 0, {4, -2, 15, 13}},
        {0, 1, 0, {-2, 4, 13, 15}},
        {0, 0, 1, {4, -2, 15, 13}},
        {1, 0, 0, out},
        {2, 0, 0, out},
    };
    for (const Case& c : cases) {
        auto node = std::make_shared<NotedPasses>();
        node->passSelector = c.selector;
        node->gpuFlag0 = c.transposed;
        node->gpuFlag1 = c.outputFormat;
        h.state = {};
        node->RenderGpu(h, output, {input.buffer});
        const std::string what = std::to_string(c.selector) + " " + std::to_string(c.transposed) + " " +
                                 std::to_string(c.outputFormat);
        EXPECT_EQ(h.state.level[0].count, c.selector == 0 ? 2u : 1u) << what;
        EXPECT_EQ(h.state.level[0].index, c.selector == 0 ? 2u : 1u) << what;
        EXPECT_EQ(fake.liveBuffers, buffers) << what;
        if (c.selector != 0) {
            ASSERT_EQ(node->passes.size(), 1u) << what;
            EXPECT_EQ(node->passes[0].pass, c.selector) << what;
            EXPECT_EQ(node->passes[0].target, output.buffer) << what;
            EXPECT_EQ(node->passes[0].inputs, std::vector<VQ::GPGPU::Buffer*>{input.buffer}) << what;
            continue;
        }
        ASSERT_EQ(node->passes.size(), 2u) << what;
        const NotedPasses::Pass& p1 = node->passes[0];
        const NotedPasses::Pass& p2 = node->passes[1];
        EXPECT_EQ(p1.pass, 1) << what;
        EXPECT_EQ(p1.rect, c.middle) << what;
        EXPECT_EQ(p1.format.type, c.outputFormat ? outFormat.type : inFormat.type) << what;
        EXPECT_NE(p1.target, output.buffer) << what;
        EXPECT_EQ(p1.inputs, std::vector<VQ::GPGPU::Buffer*>{input.buffer}) << what;
        EXPECT_EQ(p1.progressIndex, 0u) << what;
        EXPECT_EQ(p2.pass, 2) << what;
        EXPECT_EQ(p2.target, output.buffer) << what;
        EXPECT_EQ(p2.inputs, (std::vector<VQ::GPGPU::Buffer*>{p1.target, input.buffer})) << what;
        EXPECT_EQ(p2.progressIndex, 1u) << what;
    }
    // A level the caller keeps is not reset, only moved on.
    auto kept = std::make_shared<NotedPasses>();
    h.state = {};
    h.state.level[0] = {7, 9, 3, 1};
    kept->RenderGpu(h, output, {input.buffer});
    EXPECT_EQ(h.state.level[0].count, 9u);
    EXPECT_EQ(h.state.level[0].index, 9u);
    // A node that does not report progress leaves it alone.
    auto quiet = std::make_shared<NotedPasses>();
    quiet->reportsProgress = 0;
    h.state = {};
    quiet->RenderGpu(h, output, {input.buffer});
    EXPECT_EQ(h.state.level[0].index, 0u);
    EXPECT_EQ(h.state.level[0].count, 0u);

    auto failing = std::make_shared<NotedPasses>();
    failing->secondFails = true;
    EXPECT_THROW(failing->RenderGpu(h, output, {input.buffer}), VQ::Exception);
    EXPECT_EQ(fake.liveBuffers, buffers);
}

} // namespace
