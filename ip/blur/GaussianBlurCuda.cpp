// The cosine-series blur on a CUDA device: the four stages of program
// "GaussBlur" (ip/blur/GaussBlur.cu) filter along the columns of their
// output, so the pass along rows runs over a transposed copy of the window
// and its result is transposed back. Each pass takes ten float buffers of
// four channels: five carries (a row per block of 32 output rows, and one
// more) and five sums (a row per chunk of the first window).
#include <algorithm>
#include <string>

#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverRects.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/blur/GaussianBlur.h"
#include "ip/core/GpuSteps.h"
#include "ip/core/CudaModules.h"
#include "ip/core/GpuProgram.h"

namespace VQ::Kernels {
extern const VQ::GPGPU::SourceChunk CudaGaussBlur[];
}

namespace VQ::IP {

namespace {

using VQ::GPGPU::Buffer;

// The stage kernels' block width: columns per thread block, rows per block.
constexpr int kStageWidth = 32;

Rect Transposed(const Rect& r)
{
    Rect t;
    VQ::GPGPU::TransposeRect(r, t);
    return t;
}

} // namespace

VQ::IP::ProgramSource GaussianBlurFilter::CudaStageProgram(int stage)
{
    using namespace VQ::CU;
    static const LaunchRoutine kLaunches[5] = {&LaunchGaussBlock0, &LaunchGaussBlock1, &LaunchGaussBlock2,
                                               &LaunchGaussBlock3, &LaunchGaussBlock3Hi};
    static const char* const kEntries[5] = {"GaussBlock0", "GaussBlock1", "GaussBlock2", "GaussBlock3",
                                            "GaussBlock3_Hi"};
    if (stage < 0 || stage > 4)
        return {};
    return CudaProgramSource("GaussBlur", VQ::Kernels::CudaGaussBlur, kLaunches[stage], kEntries[stage]);
}

void GaussianBlurFilter::BuildProgramCuda(Host& host, GPGPUContext* context, const PixelFormat& f)
{
    // The stages take the derivative order with each launch. Without its
    // module the node stays on the CPU.
    if (blockWidth != kStageWidth || CudaStageProgram(0).IsEmpty())
        return;
    GPGPUContext* owner = (program && program->context) ? program->context : context;
    for (int stage = 0; stage < 3; ++stage)
        BuildProgramSlot(context, blockPrograms[stage], owner, CudaStageProgram(stage), nullptr, false);
    TransposeProgram transpose;
    transpose.program = transposeProgram;
    transpose.Build(host, context, f);
    transposeProgram = transpose.program;
    // The node's own handle last: a node has a program only when all built.
    BuildProgramSlot(context, program, owner, CudaStageProgram(3), nullptr, false);
}

// in holds exactly the window the CPU filter reads (RenderGpu cuts it): the
// lines' ends are the window's.
void GaussianBlurFilter::RenderGpuCuda(Host& host, GPGPULayer& output, Buffer* in, const Rect& window, bool runX,
                                       bool runY)
{
    GPGPUContext* context = output.context;
    const Rect out = output.rect;
    if (!transposeProgram || !transposeProgram->handle)
        throw Exception(Name(), "no GPU program");
    // The transposition takes its 16 x 16 blocks over the target.
    auto transpose = [&](Buffer* from, Buffer* to) {
        RunOnDevice(transposeProgram, to, {from}, {KernelParam{}}, Name());
    };
    std::shared_ptr<GPGPULayer> middle;
    if (runX) {
        // The pass along rows writes the rows the pass along columns reads.
        const Rect rows = runY ? Rect{out.x0, window.y0, out.x1, window.y1} : out;
        auto across = NewDeviceLayer(context, Transposed(window), output.format, false, Name());
        auto blurred = NewDeviceLayer(context, Transposed(rows), output.format, false, Name());
        transpose(in, across->buffer);
        RunStages(context, blurred->buffer, across->buffer, sigma.sigmaX, derivativeX, 1);
        across.reset();
        if (runY) {
            middle = NewDeviceLayer(context, rows, output.format, false, Name());
            transpose(blurred->buffer, middle->buffer);
            in = middle->buffer;
            // The passes count as on OpenCL: one step between them.
            EndGpuPass(host);
        } else {
            transpose(blurred->buffer, output.buffer);
        }
    }
    if (runY)
        RunStages(context, output.buffer, in, sigma.sigmaY, derivativeY, 1);
}

} // namespace VQ::IP
