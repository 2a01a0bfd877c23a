// The cosine-series blur's CUDA road on the stand-in driver reports its
// passes on the innermost progress level as its OpenCL road does
// (test_gauss_gpu_progress): the node's pass count, a step after the pass
// along rows when the pass along columns follows, and one at the end; a
// level the caller keeps is only moved on.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ip/blur/GaussianBlur.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "support/MemoryHost.h"
#include "support/TestLayers.h"
#include "tests/cudastub/CudaEngineTest.h"

namespace {

using namespace VQ::IP;

class CudaProgress : public VQ::Testing::CudaEngineTest { };

TEST_F(CudaProgress, TheCosineSeriesBlurCountsItsPasses)
{
    auto context = OpenEngineContext();
    ops.BeginUse(&host, context->device);
    const Rect out{0, 0, 40, 24};
    const Rect in{-16, -16, 56, 40};
    LayerPtr image = VQ::Test::MakeMemoryLayer(in, 8, 255);
    const PixelFormat f;
    VQ::GPGPU::Buffer* input = ops.CreateTempBuffer(&host, context->device, &in, &f, 2);
    struct Case {
        int32_t selector;
        bool kept;
        Host::ProgressState::Level want;
    } cases[] = {
        {0, false, {2, 2, 1, 0}},
        {1, false, {1, 1, 1, 0}},
        {2, false, {1, 1, 1, 0}},
        {0, true, {9, 9, 3, 1}},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.selector) + (c.kept ? " kept" : "");
        auto node = std::make_shared<GaussianBlurFilter>(std::make_shared<FilterLayer>(image.get()),
                                                         BlurSigma{3.0f, 2.5f, 0}, 0, 0);
        node->passSelector = c.selector;
        VQ::Test::MemoryLayerHost h(1);
        if (c.kept)
            h.state.level[0] = {7, 9, 3, 1};
        node->BuildProgram(h, context.get(), f);
        ASSERT_TRUE(node->program && node->program->handle) << what;
        GPGPULayer output(context.get());
        output.rect = out;
        output.format = f;
        output.buffer = ops.CreateTempBuffer(&host, context->device, &out, &f, 2);
        const int launches = stub.LaunchCount();
        node->RenderGpu(h, output, {input});
        EXPECT_GT(stub.LaunchCount(), launches) << what;
        EXPECT_EQ(h.state.level[0].index, c.want.index) << what;
        EXPECT_EQ(h.state.level[0].count, c.want.count) << what;
        EXPECT_EQ(h.state.level[0].weight, c.want.weight) << what;
        output.FreeBuffer();
        node->program.reset();
    }
    ops.FreeBuffer(&host, context->device, input);
    ops.EndUse(&host, context->device);
}

} // namespace
