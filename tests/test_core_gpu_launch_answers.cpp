// A launch the driver answers with anything but "done" did not run: on the
// scriptable fake driver, whose fresh buffers hold a poison byte, every kind
// of node (a plain program, the passes of a separable node, the stages and
// the reduced passes of the Gaussians, a fused group, the mask's solid
// fill) renders on the CPU after such an answer, to the CPU render's pixels and
// never the poisoned output; a refused solid fill of the mask is the node's
// failure; without the fall-back the render ends with the node's error, and an
// interrupted launch ends it as a cancel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "ip/blend/MaskFilter.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "support/FakeGpuTest.h"
#include "support/GpuTestNodes.h"
#include "support/MemoryHost.h"

namespace {

using namespace VQ::IP;
using VQ::Test::GpuPointFilter;
using VQ::Test::LayerDifference;
using VQ::Test::MemoryLayerHost;
using VQ::Test::PatternLayer;

constexpr int kPoison = 0xA5;
constexpr int32_t kRunFailed = 2;

// The nodes a graph of a case is made of, kept for the checks.
struct Made {
    FilterPtr top;
    std::vector<std::shared_ptr<GpuPointFilter>> points;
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

    LayerPtr Render(FilterBase& top, bool onDevice)
    {
        MemoryLayerHost h(2);
        LayerPtr t = VQ::Test::MakeMemoryLayer(kRect, 8, 255);
        if (!onDevice) {
            FilterBase::RenderCpuInto(top, h, *t);
            return t;
        }
        GPGPUContext::ScopedLock lock(context, false);
        FilterBase::RenderGpuInto(top, h, lock.Lock(), *t);
        return t;
    }

    // The launches of the graph's device render when every one runs.
    int LaunchesOf(const Build& build)
    {
        fake.answer = nullptr;
        fake.counts.clear();
        Made m = build(image, beside);
        Render(*m.top, true);
        return fake.Count("RunProgram");
    }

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
};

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
    };
}

TEST_F(LaunchAnswers, ARefusedLaunchOfEveryKindOfNodeRendersTheCpuPixels)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        fake.info.erase(1051);
        fake.info.erase(1026);
        if (c.fusion) {
            fake.info[1051] = 1;
            fake.info[1026] = 1;
        }
        const LayerPtr want = Render(*c.build(image, beside).top, false);
        fake.launches.clear();
        const int launches = LaunchesOf(c.build);
        ASSERT_GE(launches, 1);
        if (!c.values.empty()) {
            EXPECT_EQ(fake.launches, c.values);
        }
        for (int refuse = 1; refuse <= (c.everyLaunch ? 1 : launches); ++refuse) {
            const std::string what = std::string(c.what) + ", launch " + std::to_string(refuse) + " of " +
                                     std::to_string(launches) + " refused";
            fake.counts.clear();
            fake.refused = 0;
            const bool every = c.everyLaunch;
            fake.answer = [refuse, every](const VQ::Testing::FakeProgram&, int n) {
                return every || n == refuse ? kRunFailed : 0;
            };
            Made m = c.build(image, beside);
            LayerPtr got;
            EXPECT_NO_THROW(got = Render(*m.top, true)) << what;
            if (!got)
                continue;
            EXPECT_GE(fake.refused, 1) << what;
            EXPECT_EQ(LayerDifference(*want, *got, kRect), 0.0) << what;
            // A member after the group's own launch was refused runs on the
            // device; a plain node whose launch was refused, on the CPU.
            int onCpu = 0;
            for (const auto& p : m.points)
                onCpu += p->cpuRenders.load();
            EXPECT_EQ(onCpu, m.points.empty() || c.fusion ? 0 : 1) << what;
            if (!c.fusion) {
                EXPECT_TRUE(context->GpuFailed()) << what;
            }
        }
        fake.answer = nullptr;
    }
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
