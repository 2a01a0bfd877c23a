// The domain-transform blur's block set: on a CUDA device the eleven
// programs of the "DomainTransform" module with their launch callbacks; on
// OpenCL and CUDA alike the block launch over the planar picture and the two
// distance images (six sum launches once, five block launches per iteration;
// the kernels are DomainTransform.cu and the block section of
// DomainTransform.cl, one design).
#include <cmath>
#include <string>
#include <vector>

#include "gpgpu/CudaCallbacks.h"
#include "gpgpu/DriverOps.h"
#include "gpgpu/DriverScopes.h"
#include "ip/blur/DomainTransformBlur.h"
#include "ip/core/CudaModules.h"
#include "ip/core/GpuContext.h"
#include "ip/core/GpuProgram.h"
#include "ip/core/GpuSteps.h"
#include "ip/core/RectPredicates.h"

namespace VQ::IP {

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::BufferRef;

KernelParam Pair(const char* name, int32_t a, int32_t b) { return KernelParam::Ints(name, a, b, 0, 0, 2); }

} // namespace

// Every kernel goes through the one build lambda. The X and Y sums share their launch callbacks
// pairwise, and so do block 2 and block 4, because each pair differs in direction but not in the
// shape of its launch. Any context that is not CUDA, or has no driver table, leaves all slots as
// they are.
void DomainTransformBlurFilter::BuildCudaBlockSet(GPGPUContext* context)
{
    if (!context || !context->ops || GpuBackendOf(context) != GpuBackend::Cuda)
        return;
    // The node's program object has to exist before the first build, since its context is handed
    // to every slot below. A context it already holds is kept, not replaced by the argument.
    if (!program)
        program = GPGPUProgram::MakeShared();
    if (!program->context)
        program->context = context;
    GPGPUContext* own = program->context;
    const std::string blockOptions = BlockOptions(false);
    auto build = [&](std::shared_ptr<GPGPUProgram>& slot, const char* kernel, LaunchRoutine launch, bool block,
                     int32_t mask) {
        // Only the block kernels get the block geometry as options; the sums are built without
        // any.
        BuildProgramSlot(context, slot, own,
                         CudaProgramSource("DomainTransform", VQ::Kernels::CudaDomainTransform, launch, kernel),
                         block ? blockOptions.c_str() : nullptr, false, mask);
    };
    build(sumX1Program, "DTBlurSumX1", &VQ::CU::LaunchDTBlurSum1, false, 0);
    build(sumX2Program, "DTBlurSumX2", &VQ::CU::LaunchDTBlurSum2, false, 0);
    build(sumX3Program, "DTBlurSumX3", &VQ::CU::LaunchDTBlurSum3, false, 15);
    build(sumY1Program, "DTBlurSumY1", &VQ::CU::LaunchDTBlurSum1, false, 0);
    build(sumY2Program, "DTBlurSumY2", &VQ::CU::LaunchDTBlurSum2, false, 0);
    build(sumY3Program, "DTBlurSumY3", &VQ::CU::LaunchDTBlurSum3, false, 1);
    build(block5Program, "DTBlurBlock5", &VQ::CU::LaunchDTBlurBlock5, true, 15);
    build(block4Program, "DTBlurBlock4", &VQ::CU::LaunchDTBlurBlock2, true, 3);
    build(block3Program, "DTBlurBlock3", &VQ::CU::LaunchDTBlurBlock3, true, 7);
    build(block2Program, "DTBlurBlock2", &VQ::CU::LaunchDTBlurBlock2, true, 3);
    // The node's own program last: holding it means holding the whole set.
    build(program, "DTBlurBlock1", &VQ::CU::LaunchDTBlurBlock1, true, 31);
}

// Tiles of ws x ws pixels are filtered independently, and the carry buffers pass the filter state
// over tile borders. The sums depend only on the distances, so they are made once and reused; each
// iteration then rebuilds the carries for its own sigma and writes a picture that the next one
// reads.
void DomainTransformBlurFilter::RenderGpuBlocks(Host& host, GPGPULayer& output, const std::vector<Buffer*>& inputs)
{
    if (inputs.size() != 3 || !inputs[0] || !inputs[1] || !inputs[2])
        throw VQ::Exception("domainTransformBlur", "the block launch takes the planar image and two distances");
    if (!output.context || !output.context->ops || !output.buffer)
        throw VQ::Exception("domainTransformBlur", "no device output");
    GPGPUContext* c = output.context;
    const VQ::GPGPU::DriverOps& ops = *c->ops;
    const uint64_t n = iterations;
    const Rect R = output.rect;
    // The launch rect covers the margins of all n iterations at once, so the same rect, tile
    // counts and carry sizes serve every launch.
    const Rect IR = MarginRegion(R, n);
    if (IsEmpty(R) || IsEmpty(IR) || n == 0)
        return;
    Host::ProgressState* st = reportsProgress ? host.GetProgressState() : nullptr;
    if (st && !st->level[0].keep)
        st->level[0] = {0, PassCount(), 1, 0};
    auto step = [&](uint64_t k) {
        if (st)
            st->level[0].index += k;
    };
    auto run = [&](const std::shared_ptr<GPGPUProgram>& p, Buffer* out, std::vector<Buffer*> in,
                   std::vector<KernelParam> params) { RunOnDevice(p, IR, out, in, std::move(params), Name()); };
    auto own = [&](Buffer* b) { return BufferRef(&ops, c->host, c->device, b); };

    const int32_t w = IR.x1 - IR.x0, h = IR.y1 - IR.y0;
    // Tile counts round up: with ws 32, a 1000 x 500 rect gives nx = 1031 / 32 = 32 and ny = 531 /
    // 32 = 16, so r is 1024 and the last tiles reach beyond the rect.
    const int32_t nx = (ws - 1 + w) / ws, ny = (ws - 1 + h) / ws;
    const int32_t r = nx * ws, g = ny;
    const PixelFormat of = output.format;
    PixelFormat f1 = of;
    f1.channels = 1;
    f1.type = PixelFormat::kFloat;
    const int32_t info = c->Info(VQ::GPGPU::kInfoBuffersOnly);

    // The iterations' pictures hold whole four-row groups, as the planar
    // picture does: at a picture's bottom the last group's channels lie in
    // planar rows below the launch rect.
    const Rect groups = AlignRegion(IR, 1, 4, false);
    auto temp = [&](const Rect& rect, const PixelFormat& f) { return NewDeviceBuffer(*c, rect, f, false, Name()); };
    auto plain = [&](const Rect& rect) { return NewDeviceBuffer(*c, rect, f1, true, Name()); };
    // Without this buffer the iterations all write the output itself, which happens only if the
    // info value is 1 and the launch rect equals the output rect. A larger launch rect would not
    // fit the output's.
    BufferRef iterationA = own(n > 1 && (info != 1 || IR != R) ? temp(groups, of) : nullptr);
    BufferRef iterationB = own(n > 2 && iterationA.buffer ? temp(groups, of) : nullptr);
    BufferRef sumX = own(temp(IR, f1)), sumY = own(temp(IR, f1));
    // Carries hold one float line set per tile border, four rows each, with one border more than
    // there are tiles. For 32 x 16 tiles of 32, cx is 512 x 132 and cy is 1024 x 68; the X carries
    // are thus stored with the tile index running down.
    const Rect cx{0, 0, ws * ny, 4 * (nx + 1)}, cy{0, 0, ws * nx, 4 * (ny + 1)};
    BufferRef carryX1 = own(plain(cx)), carryX2 = own(plain(cx)), carryY1 = own(plain(cy)), carryY2 = own(plain(cy)),
              carryX3 = own(plain(cx)), carryY3 = own(plain(cy));
    if (ops.ClearBuffer)
        for (Buffer* b : {carryX1.buffer, carryX2.buffer, carryY1.buffer, carryY2.buffer, carryX3.buffer,
                          carryY3.buffer})
            ops.ClearBuffer(c->host, c->device, &b->rect, b);

    const KernelParam full = KernelParam::Ints("full_rect", IR.x0, IR.y0, IR.x1, IR.y1, 4);
    const KernelParam bounds = Pair("carry_bounds", ws * nx, ws * ny);
    const KernelParam tile = Pair("local", ws, dw);
    {
        const KernelParam size = Pair("size", nx, ny), wide = Pair("global", r, g * dw);
        // One group of ws x dw work-items per tile: 32 x 16 tiles with dw 4 launch 1024 x 64
        // items.
        run(sumX1Program, carryX1.buffer, {inputs[1]}, {wide, tile, full, size, bounds});
        // Works in place on carryX1, with one group per row of tiles. carryX1 is only scratch
        // here: the third launch must turn it into sumX before the iterations overwrite it.
        run(sumX2Program, carryX1.buffer, {}, {Pair("global", ws, dw * ny), tile, size, bounds});
        run(sumX3Program, sumX.buffer, {carryX1.buffer, inputs[1]}, {wide, tile, full, size, bounds});
        run(sumY1Program, carryY1.buffer, {inputs[2]}, {wide, tile, full, size, bounds});
        run(sumY2Program, carryY1.buffer, {}, {Pair("global", ws * nx, dw), tile, size, bounds});
        run(sumY3Program, sumY.buffer, {carryY1.buffer, inputs[2]}, {wide, tile, full, size, bounds});
    }
    // One step here and 1 + 2(n - 1) at the end add up to the 2n of PassCount.
    step(1);

    const KernelParam size = Pair("size", nx + 1, ny + 1);
    const KernelParam rows = Pair("global", r * bw, g), line = Pair("local", ws * bw, 1);
    const float ln2 = std::log(2.0f), sqrt2 = std::sqrt(2.0f);
    Buffer* image = inputs[0];
    for (uint64_t i = 0; i < n; ++i) {
        const float f = IterationFactor(i, n);
        // The feedback as an exponent of two: 2^(a d) equals exp(-sqrt2 d / (f sigma)) for a
        // distance d. With n = 3, i = 0 and sigmaX 10, f is 0.873 and a is about -0.234. Sigmas
        // have to be above zero.
        const KernelParam a = KernelParam::Floats("a", -sqrt2 / ((f * sigmaX) * ln2), -sqrt2 / ((f * sigmaY) * ln2),
                                                  0, 0, 2);
        Buffer* destination = output.buffer;
        if (i + 1 < n) {
            // Counting back from the end makes the last iteration land in the output and keeps
            // source and destination apart: n = 4 writes A, B, A, output, and n = 3 writes B, A,
            // output.
            if (iterationA.buffer && (n - i - 1) % 2 == 1)
                destination = iterationA.buffer;
            else if (iterationB.buffer)
                destination = iterationB.buffer;
        }
        // Fills all six carries from the current picture; "outputs" counts the written buffers,
        // the first argument included.
        run(program, carryX1.buffer,
            {carryX2.buffer, carryY1.buffer, carryY2.buffer, carryX3.buffer, carryY3.buffer, image, inputs[1], inputs[2]},
            {rows, line, KernelParam::Ints("outputs", 6), full, size, bounds, a});
        run(block2Program, carryX1.buffer, {carryX2.buffer, carryX3.buffer, sumX.buffer},
            {Pair("global", ws, dw * ny), tile, KernelParam::Ints("outputs", 3), size, bounds, a});
        // Reads the X carries that block 2 has just updated and brings the Y carries in line with
        // them, so it must run after block 2 and before block 4.
        run(block3Program, carryY1.buffer, {carryY2.buffer, carryX1.buffer, carryX2.buffer, inputs[1], inputs[2]},
            {rows, line, KernelParam::Ints("outputs", 2), full, size, bounds, a});
        run(block4Program, carryY1.buffer, {carryY2.buffer, carryY3.buffer, sumY.buffer},
            {Pair("global", ws * nx, dw), tile, KernelParam::Ints("outputs", 3), size, bounds, a});
        // The only launch of the iteration that writes pixels. It needs both directions' finished
        // carries, and reads the picture again to filter it.
        run(block5Program, destination,
            {carryX1.buffer, carryX2.buffer, carryY1.buffer, carryY2.buffer, image, inputs[1], inputs[2]},
            {rows, line, full, size, bounds, a});
        image = destination;
    }
    step(1 + 2 * (n - 1));
}

} // namespace VQ::IP
