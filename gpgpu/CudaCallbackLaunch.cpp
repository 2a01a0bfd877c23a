/*
 * Builds a kernel's argument list from a short description and launches the kernel once.
 * LaunchWith first settles block and grid through Dims, then walks the descriptions in order,
 * keeps what each one needs in a local container and pushes its address onto the list that
 * LaunchKernel receives. Filter values are taken by position through one shared cursor, so the
 * descriptions have to follow the order of the filter's parameters.
 */
#include "gpgpu/CudaCallbackLaunch.h"

#include <array>
#include <deque>
#include <vector>

#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaLaunchKit.h"
#include "gpgpu/CudaProgram.h"

namespace VQ::CU {

namespace {

// Default64 and Dims16 return at once because their helpers take the parameters themselves; the
// other shapes break out to the shared override step at the end.
LaunchDims Dims(Geometry g, const GPGPU::CUDADevice& device, const IP::Rect* region, const KernelParam* parameters)
{
    LaunchDims d;
    switch (g) {
    case Geometry::Default64: return DefaultLaunchDims(region, parameters);
    case Geometry::Dims16: return LaunchDims16(region, parameters);
    case Geometry::Own32x4: d = OwnLaunchDims(region, 32, 4); break;
    case Geometry::Own64: d = OwnLaunchDims(region, 64, 1); break;
    case Geometry::Own128: d = OwnLaunchDims(region, 128, 1); break;
    case Geometry::Own128r: {
        // One row per block where the compute version (major x 100 + minor)
        // lies from 300 to 349, four otherwise.
        const int32_t version = device.ComputeVersion();
        // Compute version 3.5 gives 3 x 100 + 5 = 305 and one row per block; 5.0 gives 500 and
        // four rows.
        const bool early = version >= 300 && version <= 349;
        d = OwnLaunchDims(region, 128, early ? 1 : 4);
        break;
    }
    case Geometry::Own256: d = OwnLaunchDims(region, 256, 1); break;
    }
    // Without a parameter list the block and grid chosen above stand as they are.
    if (parameters)
        ApplyLaunchParams(parameters, d.block, d.grid);
    return d;
}

} // namespace

int32_t LaunchWith(Geometry geometry, std::initializer_list<ArgSpec> arguments, GPGPU::Host* host, void* dev,
                   void* prog, const IP::Rect* region, GPGPU::Buffer* output, GPGPU::Buffer* const* inputs,
                   uint64_t count, const IP::KernelParam* parameters)
{
    GPGPU::CUDADevice& device = *static_cast<GPGPU::CUDADevice*>(dev);
    const GPGPU::CUDAProgram& program = *static_cast<const GPGPU::CUDAProgram*>(prog);
    const Binding bound(output, inputs, count);
    const LaunchDims dims = Dims(geometry, device, region, parameters);
    const float scale = program.pixelScale;
    const bool clamp = program.pixelClamp;

    // Everything the argument list points at lives until the launch returns;
    // texture objects are destroyed with their records on every way out.
    std::deque<Texture> textures;
    std::deque<CudaBufferData> records;
    // A deque does not move its elements when it grows at the end, so addresses already in the
    // list stay valid; a vector could relocate them.
    std::deque<uint64_t> pointers;
    std::deque<std::array<int32_t, 4>> values;
    std::deque<ScratchArg> scratch;
    std::vector<void*> list;
    // Values and Scratch entries both advance this cursor. For {Out(), Tex(0), Val(1),
    // ScratchBuffer()} the first parameter feeds Val(1) and the second sizes the scratch buffer;
    // the output and texture entries consume none.
    const KernelParam* cursor = parameters;
    for (const ArgSpec& a : arguments) {
        switch (a.kind) {
        case ArgKind::OutRecord:
        case ArgKind::InRecord: {
            records.emplace_back();
            CudaBufferData::Set(records.back(), a.kind == ArgKind::OutRecord ? bound.Out() : bound.In(a.n), scale,
                                clamp);
            list.push_back(&records.back());
            break;
        }
        case ArgKind::OutPointer:
        case ArgKind::InPointer: {
            const Buffer* b = a.kind == ArgKind::OutPointer ? bound.Out() : bound.In(a.n);
            // The list needs the address of a variable that holds the device address, hence the
            // copy. The cast requires a buffer made by this back end.
            pointers.push_back(static_cast<const GPGPU::CUDABuffer*>(b)->devicePointer);
            list.push_back(&pointers.back());
            break;
        }
        case ArgKind::ClampPoint:
        case ArgKind::ClampLinear:
        case ArgKind::BorderPoint: {
            textures.emplace_back();
            const int32_t filter = a.kind == ArgKind::ClampLinear ? CU_TR_FILTER_MODE_LINEAR : CU_TR_FILTER_MODE_POINT;
            if (a.kind == ArgKind::BorderPoint)
                textures.back().SetBorder(bound.In(a.n), device.major, filter, false, scale, clamp);
            else
                textures.back().SetClamp(bound.In(a.n), device.major, filter, false, scale, clamp);
            list.push_back(&textures.back().record);
            break;
        }
        case ArgKind::Values: {
            values.push_back({0, 0, 0, 0});
            switch (a.n) {
            case 1: NextParam(values.back().data(), cursor); break;
            case 2: NextParam2(values.back().data(), cursor); break;
            case 3: NextParam3(values.back().data(), cursor); break;
            default: NextParam4(values.back().data(), cursor); break;
            }
            list.push_back(values.back().data());
            break;
        }
        case ArgKind::Scratch: {
            scratch.emplace_back();
            // The scratch size depends on the launch dimensions, which is why dims is computed
            // before the loop.
            ScratchArg::Create(scratch.back(), dims, host, dev, cursor);
            if (scratch.back().owner && scratch.back().owner->buffer)
                device.MarkUsed(scratch.back().owner->buffer);
            list.push_back(&scratch.back().pointer);
            break;
        }
        }
    }
    LaunchKernel(device, program, dims, list);
    return 0;
}

} // namespace VQ::CU
