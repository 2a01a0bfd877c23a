// The progress the Gaussians' device renders report on their innermost
// level, on the scriptable fake driver: the convolution's reduced passes
// (a sigma above 4) count the node's passes in two steps, the passes at
// reduced resolution and then the resampling back; the cosine-series blur
// counts its passes as the separable nodes do. A level the caller keeps is
// only moved on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeDriver.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/blur/GaussianConvolve.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "support/FakeGpuTest.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"

namespace {

using namespace VQ::IP;
using VQ::Test::MemoryLayerHost;
using VQ::Testing::FakeDriverOps;

class GaussProgress : public VQ::Test::FakeGpuTest {
protected:
    // Renders node on the device into a layer over out from an input
    // buffer over in, noting the innermost level's index at every launch.
    void Render(FilterBase& node, MemoryLayerHost& h, std::vector<uint64_t>& at)
    {
        const PixelFormat f;
        node.program = GPGPUProgram::MakeShared();
        node.program->context = context.get();
        node.BuildProgram(h, context.get(), f);
        ASSERT_TRUE(node.program && node.program->handle);
        GPGPULayer output(context.get()), input(context.get());
        for (auto [l, r] : std::initializer_list<std::pair<GPGPULayer*, Rect>>{{&output, out}, {&input, in}}) {
            l->rect = r;
            l->format = f;
            l->buffer = FakeDriverOps().CreateTempBuffer(&host, &fake, &r, &f, 2);
        }
        fake.kernel = [&](VQ::Testing::FakeProgram&, const Rect&, VQ::GPGPU::Buffer*, VQ::GPGPU::Buffer* const*,
                          uint64_t, const KernelParam*) { at.push_back(h.state.level[0].index); };
        node.RenderGpu(h, output, {input.buffer});
    }
    const Rect out{2, -3, 30, 19};
    const Rect in{-40, -45, 72, 61};
    LayerPtr image = VQ::Test::MakeMemoryLayer(in, 8, 255);
};

TEST_F(GaussProgress, TheReducedPassesOfTheConvolutionReportTwoStepsOfTheNodesPasses)
{
    struct Case {
        BlurSigma sigma;
        std::vector<uint64_t> at; // the level's index at each launch
    } cases[] = {
        {{9.0f, 5.0f, 0}, {0, 0, 1}}, // both passes, the resampling along x
        {{3.0f, 6.0f, 0}, {0, 0, 1}}, // along y
        {{8.5f, 12.0f, 0}, {0, 0, 1, 1}}, // along y, then x
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.sigma.sigmaX) + " " + std::to_string(c.sigma.sigmaY);
        auto node = std::make_shared<GaussianConvolveFilter>(std::make_shared<FilterLayer>(image.get()), c.sigma, 0, 0);
        MemoryLayerHost h(1);
        std::vector<uint64_t> at;
        Render(*node, h, at);
        EXPECT_EQ(at, c.at) << what;
        EXPECT_EQ(h.state.level[0].count, node->PassCount()) << what;
        EXPECT_EQ(h.state.level[0].count, 2u) << what;
        EXPECT_EQ(h.state.level[0].weight, 1u) << what;
        EXPECT_EQ(h.state.level[0].index, 2u) << what;

        // A level the caller keeps is not reset, only moved on.
        auto kept = std::make_shared<GaussianConvolveFilter>(std::make_shared<FilterLayer>(image.get()), c.sigma, 0, 0);
        MemoryLayerHost k(1);
        k.state.level[0] = {7, 9, 3, 1};
        std::vector<uint64_t> keptAt;
        Render(*kept, k, keptAt);
        EXPECT_EQ(k.state.level[0].count, 9u) << what;
        EXPECT_EQ(k.state.level[0].weight, 3u) << what;
        EXPECT_EQ(k.state.level[0].index, 9u) << what;

        // A node that does not report progress leaves the level alone.
        auto quiet =
            std::make_shared<GaussianConvolveFilter>(std::make_shared<FilterLayer>(image.get()), c.sigma, 0, 0);
        quiet->reportsProgress = 0;
        MemoryLayerHost q(1);
        std::vector<uint64_t> quietAt;
        Render(*quiet, q, quietAt);
        EXPECT_EQ(q.state.level[0].index, 0u) << what;
        EXPECT_EQ(q.state.level[0].count, 0u) << what;
    }
}

// The OpenCL road of the cosine-series blur, the count the CUDA road keeps
// too (test_gpgpu_cuda_progress): both passes two steps, one between them.
TEST_F(GaussProgress, TheCosineSeriesBlurCountsItsPasses)
{
    struct Case {
        int32_t selector;
        uint64_t count, index;
        size_t firstStepAt; // launches before the level's first step
    } cases[] = {{0, 2, 2, 4}, {1, 1, 1, 4}, {2, 1, 1, 4}};
    for (const Case& c : cases) {
        auto node = std::make_shared<GaussianBlurFilter>(std::make_shared<FilterLayer>(image.get()),
                                                         BlurSigma{3.0f, 2.5f, 0}, 0, 0);
        node->passSelector = c.selector;
        MemoryLayerHost h(1);
        std::vector<uint64_t> at;
        Render(*node, h, at);
        EXPECT_EQ(h.state.level[0].count, c.count) << c.selector;
        EXPECT_EQ(h.state.level[0].index, c.index) << c.selector;
        ASSERT_GE(at.size(), c.firstStepAt) << c.selector;
        for (size_t i = 0; i < at.size(); ++i)
            EXPECT_EQ(at[i], i < c.firstStepAt ? 0u : 1u) << c.selector << " launch " << i;
    }
}

} // namespace
