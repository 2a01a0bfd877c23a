// A launch the driver answers with anything but "done" did not run: on the
// scriptable fake driver, whose fresh buffers hold a poison byte, every kind
// of node (a plain program, the passes of a separable node, the stages and
// the reduced passes of the Gaussians, a fused group, the mask's solid
// fill, a domain-transform node kept whole, the histogram of automatic levels,
// the minimum and maximum, the edge extension, a blend, a mask) renders on the
// CPU after such an answer, to the CPU render's pixels and never the poisoned
// output, over what its inputs rendered once, with a progress that only rises
// to its total; a refused solid fill of the mask is the node's
// failure; without the fall-back the render ends with the node's error, and an
// interrupted launch ends it as a cancel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeDriver.h"
#include "ip/blend/BlendFilter.h"
#include "ip/blend/MaskFilter.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/colour/AutoBalanceFilter.h"
#include "ip/core/ExtendFilter.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "ip/detail/MinMaxFilter.h"
#include "support/FakeGpuTest.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"
#include "support/ProgressReports.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuPointFilter;
using VQ::Test::LayerDifference;
using VQ::Test::MemoryLayerHost;
using VQ::Test::PatternLayer;

constexpr int kPoison = 0xA5;
constexpr int32_t kRunFailed = 2;

// The nodes a graph of a case is made of, kept for the checks, and the
// layers the graph reads beyond the fixture's.
struct Made {
    FilterPtr top;
    std::vector<std::shared_ptr<GpuPointFilter>> points;
    std::vector<LayerPtr> layers;
};

// Whether a launch is one of the test nodes' (a point or a mix), which the
// fake device computes, by the names of its values.
bool TestNodeLaunch(const std::vector<std::string>& values)
{
    const std::string first = values.empty() ? "" : values[0];
    return first.rfind("gain", 0) == 0 || first.rfind("weight", 0) == 0;
}

// Progress as the application's host shows it: band 0's reports mapped
// through the render's levels, in the order they came.
class ShowingHost : public MemoryLayerHost {
public:
    using MemoryLayerHost::MemoryLayerHost;
    void Progress(uint64_t band, uint64_t done, uint64_t total) override
    {
        if (band == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            state.Map(done, total);
            shown.emplace_back(done, total);
        }
        MemoryLayerHost::Progress(band, done, total);
    }
    std::vector<std::pair<uint64_t, uint64_t>> shown;

private:
    std::mutex mutex_;
};

using Build = std::function<Made(const LayerPtr& image, const LayerPtr& beside)>;

// A mask image whose bounds reach over the rendered region but which has
// no pixels there (it asks for nothing and delivers nothing): the inverted
// mask output is the solid fill over the region.
class NoPixelsHere : public FilterBase {
public:
    explicit NoPixelsHere(const Rect& bounds) : bounds(bounds) { }
    const char* Name() const override { return "noPixelsHere"; }
    Rect Bounds() override { return bounds; }
    void AdjustRegion() override { requestedRegion = workingRegion = kEmptyRect; }
    Rect bounds;
};

Made PointChain(const LayerPtr& image, int length, bool fuse)
{
    Made m;
    FilterPtr n = std::make_shared<FilterLayer>(image.get());
    for (int i = 0; i < length; ++i) {
        auto p = std::make_shared<GpuPointFilter>(n, 0.7f + 0.15f * i,
                                                  std::array<float, 4>{0.05f * (i + 1), -0.03f, 0.02f * i, 0.0f});
        p->fuse = fuse;
        m.points.push_back(p);
        n = p;
    }
    m.top = n;
    return m;
}

class LaunchAnswers : public VQ::Test::FakeGpuTest {
protected:
    void SetUp() override
    {
        FakeGpuTest::SetUp();
        fake.poison = kPoison;
        // The fake device computes the test's point and mix nodes only; the
        // filters' own launches write nothing.
        fake.kernel = [](VQ::Testing::FakeProgram&, const Rect&, VQ::GPGPU::Buffer* out, VQ::GPGPU::Buffer* const* in,
                         uint64_t count, const KernelParam* params) {
            const std::string first = params && params[0].name ? params[0].name : "";
            if (first.rfind("gain", 0) == 0 || first.rfind("weight", 0) == 0)
                VQ::Test::FakeNodeLaunch(out, in, count, params);
        };
    }

    LayerPtr Render(FilterBase& top, bool onDevice, ShowingHost* shown = nullptr)
    {
        ShowingHost own(2);
        ShowingHost& h = shown ? *shown : own;
        LayerPtr t = VQ::Test::MakeMemoryLayer(kRect, 8, 255);
        if (!onDevice) {
            FilterBase::RenderCpuInto(top, h, *t);
            return t;
        }
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(top, h, lock.Lock(), *t);
        return t;
    }

    // The launches of the graph's device render when every one runs (only
    // those of the node under test with ownOnly); inputs receives the
    // launches of the test nodes.
    int LaunchesOf(const Build& build, bool ownOnly, int& inputs)
    {
        fake.answer = nullptr;
        fake.counts.clear();
        fake.launches.clear();
        Made m = build(image, beside);
        Render(*m.top, true);
        inputs = InputLaunches();
        const int all = fake.Count("RunProgram");
        return ownOnly ? all - inputs : all;
    }

    // The launches so far of the test nodes, which the fake device computes.
    int InputLaunches() const
    {
        int n = 0;
        for (const auto& l : fake.launches)
            n += TestNodeLaunch(l);
        return n;
    }

    // The device probe's answers for a device that is not a GPU.
    VQ::Testing::ProbeAnswers probe{{1, 2, 24, 1000, 1}};
    const VQ::GPGPU::DriverOps notAGpu = VQ::Testing::WithProbeAnswers(VQ::Testing::FakeDriverOps(), probe);

    const Rect kRect{3, -2, 40, 27};
    LayerPtr image = PatternLayer(kRect, 8, 5);
    // A layer beside the rendered region.
    LayerPtr beside = PatternLayer({40, -2, 52, 27}, 8, 9);
};

struct Case {
    const char* what;
    Build build;
    // Refused: each launch in turn, in a render of its own (false), or every
    // launch (true: a node whose device output a later node reads, which
    // the fake device does not compute).
    bool everyLaunch;
    bool fusion;
    // When given: the names of each launch's values, which tell the
    // program launched.
    std::vector<std::vector<std::string>> values = {};
    // Refused in turn: only the launches of the node under test; its
    // inputs, test nodes the fake device computes, run on the device.
    bool ownLaunchesOnly = false;
    // The device probe answers "not a GPU" (the domain transform then
    // stays whole and makes its distances itself).
    bool notAGpu = false;
};

// A layer larger than the rendered region on every side, so that margins
// read pixels that exist.
const Rect kAround{-40, -30, 80, 60};

// A point node over its own layer, as an input of the node under test: the
// fake device computes it.
std::shared_ptr<GpuPointFilter> InputPoint(Made& m, int seed)
{
    m.layers.push_back(PatternLayer(kAround, 8, seed));
    auto p = std::make_shared<GpuPointFilter>(std::make_shared<FilterLayer>(m.layers.back().get()), 0.8f + 0.05f * seed,
                                              std::array<float, 4>{0.02f * seed, -0.01f, 0.03f, 0.0f});
    p->fuse = false;
    m.points.push_back(p);
    return p;
}

// A domain-transform blur over points: its image, then a guide and an edge
// image as asked (without a guide the image guides it).
Made DomainTransformOverPoints(bool guide, bool edges)
{
    Made m;
    auto dt = std::make_shared<DomainTransformBlurFilter>(InputPoint(m, 1), DomainTransformParams(3.0f, 2.0f, 0.4f, 2),
                                                          guide);
    if (guide)
        dt->AddInput(InputPoint(m, 2));
    if (edges) {
        dt->AddInput(InputPoint(m, 3));
        dt->edgeScale = 0.75f;
    }
    m.top = dt;
    return m;
}

std::vector<Case> Cases()
{
    return {
        {"a plain program", [](auto image, auto) { return PointChain(image, 3, false); }, false, false},
        {"the passes of a separable node",
         [](auto image, auto) {
             Made m;
             m.top = std::make_shared<GaussianConvolveFilter>(std::make_shared<FilterLayer>(image.get()),
                                                              BlurSigma{2.0f, 1.5f, 0}, 0, 0);
             return m;
         },
         true, false},
        {"the reduced passes of the Gaussian convolution",
         [](auto image, auto) {
             Made m;
             m.top = std::make_shared<GaussianConvolveFilter>(std::make_shared<FilterLayer>(image.get()),
                                                              BlurSigma{9.0f, 5.0f, 0}, 0, 0);
             return m;
         },
         false, false},
        {"the stages of the cosine-series blur",
         [](auto image, auto) {
             Made m;
             m.top = std::make_shared<GaussianBlurFilter>(std::make_shared<FilterLayer>(image.get()),
                                                          BlurSigma{3.0f, 2.5f, 0}, 0, 0);
             return m;
         },
         false, false},
        {"a fused group", [](auto image, auto) { return PointChain(image, 3, true); }, false, true},
        {"the mask's solid fill",
         [](auto image, auto) {
             Made m;
             auto layer = std::make_shared<FilterLayer>(image.get());
             m.top = std::make_shared<MaskFilter>(layer, layer, std::make_shared<NoPixelsHere>(*image->Rect()), true,
                                                  false, false, true);
             return m;
         },
         false,
         false,
         {{"color"}}},
        {"a domain-transform node kept whole",
         [](auto, auto) { return DomainTransformOverPoints(true, false); }, false, false, {}, true, true},
        {"a domain-transform node kept whole with an edge image",
         [](auto, auto) { return DomainTransformOverPoints(true, true); }, false, false, {}, true, true},
        {"a domain-transform node kept whole, guided by its image, with an edge image",
         [](auto, auto) { return DomainTransformOverPoints(false, true); }, false, false, {}, true, true},
        {"the block passes of a domain-transform node between planar converters",
         [](auto, auto) { return DomainTransformOverPoints(true, true); }, true, false, {}, true},
        {"the histogram of automatic levels",
         [](auto, auto) {
             Made m;
             m.top = std::make_shared<AutoBalanceFilter>(InputPoint(m, 4), 0.01f, 0.99f, 0.0f, 1.0f, true);
             return m;
         },
         false, false, {}, true},
        {"the passes of the maximum",
         [](auto, auto) {
             Made m;
             m.top = std::make_shared<MaxFilter>(InputPoint(m, 5), 3, 2);
             return m;
         },
         true, false, {}, true},
        {"the edge extension",
         [](auto, auto) {
             // A layer inside the rendered region, extended over the rest.
             Made m;
             m.layers.push_back(PatternLayer({10, 5, 30, 20}, 8, 11));
             m.top = MakeExtendFilter(std::make_shared<FilterLayer>(m.layers.back().get()));
             return m;
         },
         false, false},
        {"a blend",
         [](auto, auto) {
             Made m;
             m.top = std::make_shared<BlendFilter>(InputPoint(m, 6), InputPoint(m, 7), 1, 0.6f);
             return m;
         },
         false, false, {}, true},
        {"a mask",
         [](auto, auto) {
             Made m;
             m.top = std::make_shared<MaskFilter>(InputPoint(m, 8), InputPoint(m, 9), InputPoint(m, 10), true, true,
                                                  false, true);
             return m;
         },
         false, false, {}, true},
    };
}

TEST_F(LaunchAnswers, ARefusedLaunchOfEveryKindOfNodeRendersTheCpuPixels)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        context = VQ::Test::FakeContext(host, fake);
        // The compact domain-transform launch writes a plain buffer.
        fake.bufferKind = c.notAGpu ? VQ::GPGPU::kKindLinear : 0;
        if (c.notAGpu)
            context->ops = &notAGpu;
        fake.info.erase(1051);
        fake.info.erase(1026);
        if (c.fusion) {
            fake.info[1051] = 1;
            fake.info[1026] = 1;
        }
        const LayerPtr want = Render(*c.build(image, beside).top, false);
        fake.launches.clear();
        int inputLaunches = 0;
        const int launches = LaunchesOf(c.build, c.ownLaunchesOnly, inputLaunches);
        ASSERT_GE(launches, 1);
        if (!c.values.empty()) {
            EXPECT_EQ(fake.launches, c.values);
        }
        for (int refuse = 1; refuse <= (c.everyLaunch ? 1 : launches); ++refuse) {
            const std::string what = std::string(c.what) + ", launch " + std::to_string(refuse) + " of " +
                                     std::to_string(launches) + " refused";
            fake.counts.clear();
            fake.launches.clear();
            fake.refused = 0;
            const bool every = c.everyLaunch, ownOnly = c.ownLaunchesOnly;
            int own = 0;
            fake.answer = [&, refuse, every, ownOnly](const VQ::Testing::FakeProgram&, int n) {
                if (ownOnly && TestNodeLaunch(fake.launches.back()))
                    return 0;
                const int k = ownOnly ? ++own : n;
                return every || k == refuse ? kRunFailed : 0;
            };
            Made m = c.build(image, beside);
            ShowingHost h(2);
            LayerPtr got;
            EXPECT_NO_THROW(got = Render(*m.top, true, &h)) << what;
            if (!got)
                continue;
            EXPECT_GE(fake.refused, 1) << what;
            EXPECT_EQ(LayerDifference(*want, *got, kRect), 0.0) << what;
            // A member after the group's own launch was refused runs on the
            // device; a plain node whose launch was refused, on the CPU; the
            // inputs of the node under test render once, on the device.
            int onCpu = 0;
            for (const auto& p : m.points)
                onCpu += p->cpuRenders.load();
            EXPECT_EQ(onCpu, m.points.empty() || c.fusion || ownOnly ? 0 : 1) << what;
            if (ownOnly) {
                EXPECT_EQ(InputLaunches(), inputLaunches) << what;
            }
            if (!c.fusion) {
                EXPECT_TRUE(context->GpuFailed()) << what;
            }
            // The progress rises to its total, which counts what ran (a
            // render of one pass shows the kernel's own reports).
            const auto& passes = h.state.level[1];
            EXPECT_EQ(passes.index, passes.count) << what;
            if (passes.count > 1) {
                ASSERT_FALSE(h.shown.empty()) << what;
                EXPECT_EQ(VQ::Testing::FirstDrop(h.shown), "") << what;
                EXPECT_EQ(h.shown.back(), std::make_pair(passes.count * 1000, passes.count * 1000))
                    << what << ": " << VQ::Testing::ReportText(h.shown.back());
            }
        }
        fake.answer = nullptr;
    }
    context = VQ::Test::FakeContext(host, fake);
}

TEST_F(LaunchAnswers, WithoutTheFallBackARefusedLaunchEndsTheRenderWithTheNodesError)
{
    context->cpuFallback = false;
    fake.answer = [](const VQ::Testing::FakeProgram&, int) { return kRunFailed; };
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        Made m = c.build(image, beside);
        try {
            Render(*m.top, true);
            ADD_FAILURE() << "the render should have failed";
        } catch (const VQ::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("a launch failed"), std::string::npos) << e.what();
        }
    }
}

// The inverted mask output is the solid fill where the mask image has no
// pixels (a mask image beside the output): a refused fill is the node's
// failure, which the GPU run answers as it answers the other nodes' above,
// and the output keeps what it held.
TEST_F(LaunchAnswers, ARefusedSolidFillOfTheMaskIsTheNodesFailure)
{
    auto layer = [](const LayerPtr& l) { return std::make_shared<FilterLayer>(l.get()); };
    auto node = std::make_shared<MaskFilter>(layer(image), layer(image), layer(beside), true, false, false, true);
    MemoryLayerHost h(1);
    const PixelFormat f;
    node->program = GPGPUProgram::MakeShared();
    node->program->context = context.get();
    node->BuildProgram(h, context.get(), f);
    ASSERT_TRUE(node->solidProgram && node->solidProgram->handle);
    GPGPULayer out(context.get()), in(context.get()), mask(context.get());
    for (auto [l, r] :
         std::initializer_list<std::pair<GPGPULayer*, Rect>>{{&out, kRect}, {&in, kRect}, {&mask, *beside->Rect()}}) {
        l->rect = r;
        l->format = f;
        l->buffer = VQ::Testing::FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &f, 2);
    }
    for (int32_t answer : {0, kRunFailed, 3, -1}) {
        fake.answer = [answer](const VQ::Testing::FakeProgram&, int) { return answer; };
        fake.refused = 0;
        const int launches = fake.Count("RunProgram");
        if (answer == 0) {
            EXPECT_NO_THROW(node->RenderGpu(h, out, {in.buffer, in.buffer, mask.buffer}));
        } else {
            EXPECT_THROW(node->RenderGpu(h, out, {in.buffer, in.buffer, mask.buffer}), VQ::Exception) << answer;
            EXPECT_EQ(fake.refused, 1) << answer;
        }
        ASSERT_EQ(fake.Count("RunProgram"), launches + 1) << answer;
        // The one launch was the fill's: its colour is its only value.
        EXPECT_EQ(fake.launches.back(), std::vector<std::string>{"color"}) << answer;
    }
    node->program.reset();
    node->solidProgram.reset();
}

TEST_F(LaunchAnswers, AnInterruptedLaunchEndsTheRenderAsACancel)
{
    fake.answer = [](const VQ::Testing::FakeProgram&, int) { return 1; };
    Made m = PointChain(image, 2, false);
    EXPECT_THROW(Render(*m.top, true), VQ::Interrupted);
    for (const auto& p : m.points)
        EXPECT_EQ(p->cpuRenders.load(), 0);
}

// The host pixels of an upload stay held by the node until the render ends,
// whatever the driver answers about its copies: a device that reads host
// memory in place may still read them after a synchronous copy.
TEST_F(LaunchAnswers, AnUploadKeepsItsHostPixelsWhateverTheDriverSaysOfItsCopies)
{
    for (int async : {0, 1}) {
        fake.info[1044] = async;
        auto node = std::make_shared<GpuPointFilter>(std::make_shared<FilterLayer>(image.get()), 1.0f,
                                                     std::array<float, 4>{0, 0, 0, 0});
        MemoryLayerHost h(1);
        RenderResult r;
        r.layer = VQ::Test::MakeMemoryLayer(kRect, 8, 255);
        node->SyncToDevice(h, context.get(), nullptr, r, false, true);
        ASSERT_TRUE(r.gpuLayer && r.gpuLayer->buffer) << async;
        EXPECT_EQ(node->cachedResult.layer, r.layer) << async;
        node->cachedResult.ReleaseLayers();
        r.ReleaseLayers();
    }
}

} // namespace
